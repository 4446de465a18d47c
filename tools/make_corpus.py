"""Writes the fuzzer's seed corpus: small zeb files of every kind, made by
zebfile, and the fault cases the decoder must reject.

    python tools/make_corpus.py DIR
"""

import pathlib
import sys

import numpy as np

import zebfile
import zebfile.testing

SHAPES = [(1, 1), (2, 2), (3, 3), (2, 5), (3, 9), (4, 17), (1, 4), (6, 1), (5, 8)]


def seeds():
    rng = np.random.default_rng(11)
    for height, width in SHAPES:
        steps = rng.choice([2, 200, 60000, 2**31], size=(height, width)) * rng.uniform(-1, 1, (height, width))
        image = (np.cumsum(steps.astype(np.int64), axis=1) & 0xFFFFFFFF).astype(np.uint32).view(np.int32)
        name = f"{width}x{height}"
        data = zebfile.encode(image)
        yield f"compressed-{name}", data
        yield f"compressed-{name}-cut", data[:-3]
        # Table bytes past the used ones are passed over, whatever they hold.
        yield f"compressed-{name}-padded-table", zebfile.encode(image, table_padding=b"\xff" * 37)
        if height > 1 and width * (height - 1) > 1:
            codes = zebfile.testing.narrowest_codes(zebfile.testing.differences(image.ravel().astype(np.int64), width))
            codes[-1] = 3
            yield f"compressed-{name}-code3", zebfile.encode(image, codes=codes)
            yield f"compressed-{name}-short-table", data[:40] + data[41:]
        for bytes_per_pixel in (1, 2, 3, 4):
            masked = image.astype(np.int64) & ((1 << (8 * bytes_per_pixel)) - 1) if bytes_per_pixel < 4 else image
            raw = zebfile.encode(masked, compressed=False, bytes_per_pixel=bytes_per_pixel)
            yield f"raw{bytes_per_pixel}-{name}", raw
        yield f"raw0-{name}", zebfile.testing.assemble(width=width, height=height, bytes_per_pixel=0)
        yield f"raw4-{name}-table", zebfile.encode(image, compressed=False, table_padding=bytes(range(50)))
    yield "empty", b""
    yield "header-only", zebfile.testing.assemble(width=3, height=3)[:36]


def main(folder):
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    for name, data in seeds():
        (out / f"{name}.zeb").write_bytes(data)
        count += 1
    print(f"wrote {count} seeds to {out}")


if __name__ == "__main__":
    main(sys.argv[1])
