"""Writes a frame from a NumPy array and reads it back, both ways.

    python examples/write_and_read.py [FOLDER]
"""

import pathlib
import sys
import tempfile

import numpy as np

import libzeb
import zebfile


def main(folder: str) -> None:
    rng = np.random.default_rng(0)
    frame = rng.poisson(400, size=(480, 640)).astype(np.int32)
    frame[240, 320] = 3_000_000  # a hot pixel needs a 4-byte difference

    compressed = pathlib.Path(folder) / "frame.zeb"
    zebfile.write(compressed, frame)  # compressed: any int32 values
    raw = pathlib.Path(folder) / "frame-raw16.zeb"
    zebfile.write(raw, frame.clip(0, 65535), compressed=False, bytes_per_pixel=2)

    header, pixels = libzeb.zebreader(str(compressed))  # flat int32 pixels
    image = pixels.reshape(header["height"], header["width"])
    assert np.array_equal(image, frame)

    header16, image16 = zebfile.imread(raw)  # already 2-D
    assert np.array_equal(image16, frame.clip(0, 65535))

    for path in (compressed, raw):
        print(f"{path.name}: {path.stat().st_size} bytes, header {zebfile.read_header(path)}")
    print("both read back exactly")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as scratch:
            main(scratch)
