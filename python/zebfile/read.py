"""Reading zeb files: headers alone, or whole images shaped (height, width)."""

from __future__ import annotations

import os
import struct

import numpy as np

import libzeb

from .write import HEADER_FIELDS


def read_header(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> dict[str, int]:
    """Returns the six header fields and ``table_length`` without reading pixels.

    Raises what ``libzeb.zebreader`` raises for a file that cannot be opened
    (OSError subclasses) or that ends inside the first 36 bytes (ValueError).
    """
    with open(path, "rb") as stream:
        head = stream.read(36)
    for what, start, size in (("leading bytes", 0, 8), ("header", 8, 24), ("lookup table length", 32, 4)):
        if len(head) < start + size:
            got = max(0, len(head) - start)
            raise ValueError(f"file is cut short in the {what} at offset {start}: {got} of {size} bytes")
    values = struct.unpack("<7i", head[8:36])
    return dict(zip((*HEADER_FIELDS, "table_length"), values))


def imread(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> tuple[dict[str, int], np.ndarray]:
    """Reads a zeb file as (header, image), the image shaped (height, width)."""
    header, pixels = libzeb.zebreader(os.fspath(path))
    return header, pixels.reshape(header["height"], header["width"])
