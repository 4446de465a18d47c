"""Helpers for tests and tools that make zeb files, unusual and damaged ones
included, and check the encoder's choices with plain NumPy.

Not part of the reading and writing API: ``zebfile.encode`` makes valid
files (and, with its extra options, damaged ones) through the native
encoder; these helpers lay files out by hand, so that a test does not trust
the code it checks.
"""

from __future__ import annotations

import numpy as np

from ._format import INT32_STRUCT, LEADING_SIZE, pack_header

__all__ = ["assemble", "differences", "narrowest_codes"]


def assemble(
    *,
    width: int,
    height: int,
    version: int = 1,
    bits_per_pixel: int = 32,
    bytes_per_pixel: int = 4,
    compressed: int = 0,
    table: bytes = b"",
    table_length: int | None = None,
    skipped: int = 0,
    pixels: bytes = b"",
    leading: bytes = bytes(LEADING_SIZE),
) -> bytes:
    """Lays out a file from its parts exactly as given, checking nothing.

    ``table_length`` overrides the stored length L (default: ``len(table)``),
    which makes inconsistent files for tests.
    """
    if len(leading) != LEADING_SIZE:
        raise ValueError(f"leading bytes must be {LEADING_SIZE} bytes, not {len(leading)}")
    if table_length is None:
        table_length = len(table)
    fields = (version, width, height, bits_per_pixel, bytes_per_pixel, compressed)
    return pack_header(leading, fields, table_length) + bytes(table) + INT32_STRUCT.pack(skipped) + bytes(pixels)


def differences(flat: np.ndarray, width: int) -> np.ndarray:
    """The int32 difference of each pixel from its prediction, from pixel width + 1 on.

    The prediction of p[j] is p[j-1] + p[j-W] - p[j-W-1], with 32-bit wraparound.
    """
    p = np.asarray(flat).astype(np.uint32)
    if p.size <= width + 1:
        return np.zeros(0, np.int32)
    left, above, above_left, here = p[width:-1], p[1:-width], p[:-width - 1], p[width + 1:]
    return (here - (left + above - above_left)).view(np.int32)


def narrowest_codes(differences: np.ndarray) -> np.ndarray:
    """Width code 0, 1 or 2 for each difference: the fewest bytes that hold it."""
    d = np.asarray(differences, dtype=np.int32)
    wider_than_8 = (d < -128) | (d > 127)
    wider_than_16 = (d < -32768) | (d > 32767)
    return wider_than_8.view(np.uint8) + wider_than_16.view(np.uint8)
