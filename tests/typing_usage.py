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
into = np.empty((2, 4, 4), np.int32)
header3, image3 = zebfile.imread("frame.zeb", out=into[0])
header4, image4 = zebfile.decode(b"bytes of a file")
paths: list[str] = zebfile.frame_paths(["a.zeb", pathlib.Path("b.zeb"), b"c.zeb"])
headers, stack = zebfile.read_stack("run/*.zeb", out=into, workers=2, progress=lambda done, total: None)
