"""Type-checked by test_typing.py with mypy: typical calls must pass."""

import pathlib

import numpy as np
import numpy.typing as npt

import libzeb
import zebfile

header, pixels = libzeb.zebreader("frame.zeb")
width: int = header["width"]
flat: npt.NDArray[np.int32] = pixels
header2, image = zebfile.imread(pathlib.Path("frame.zeb"))
fields: dict[str, int] = zebfile.read_header(b"frame.zeb")
zebfile.write("copy.zeb", image, compressed=False, bytes_per_pixel=2)
