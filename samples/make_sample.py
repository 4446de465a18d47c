"""Makes samples/detector.zeb, the image the README's first command shows.

A 384 x 320 detector-like frame: a smooth background, Poisson-like noise, a
few bright spots and one saturated one, so that 1-, 2- and 4-byte differences
all occur. Seeded, so the file is the same on every run.

    scripts/env .venv/bin/python samples/make_sample.py
"""

import pathlib

import numpy as np

import zebfile
import zebfile.testing

HEIGHT, WIDTH = 320, 384


def detector_frame(rng):
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    background = 200 + 40 * np.sin(x / 61.0) * np.cos(y / 47.0) + 0.1 * x
    image = rng.poisson(background).astype(np.float64)
    spots = [(60, 90, 3000, 2.5), (200, 300, 25000, 4.0), (250, 60, 800, 1.5), (150, 200, 2_000_000, 1.2)]
    for cy, cx, peak, sigma in spots:
        image += peak * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * sigma**2))
    return np.round(image).astype(np.int32)


def main():
    image = detector_frame(np.random.default_rng(20261212))
    path = pathlib.Path(__file__).with_name("detector.zeb")
    zebfile.write(path, image, version=1, bits_per_pixel=32)
    d = zebfile.testing.differences(image.ravel().astype(np.int64), WIDTH)
    widths = np.bincount(zebfile.testing.narrowest_codes(d), minlength=3)
    print(f"wrote {path}: {WIDTH} x {HEIGHT}, differences of 1/2/4 bytes: {widths.tolist()}")


if __name__ == "__main__":
    main()
