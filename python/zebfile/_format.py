"""The first 36 bytes of a zeb file as the Python side reads and writes
them, and the way every message names a file.

The decoder and encoder themselves are native (src/core/layout.hpp
describes the whole layout); this module is what the Python code needs
without them: the header's fields and their struct layout, for
``read_header``, the writer's argument checks and the test file builder.
"""

from __future__ import annotations

import os
import struct
from typing import Any

#: The six header fields, in file order, after the 8 leading bytes.
HEADER_FIELDS = ("version", "width", "height", "bits_per_pixel", "bytes_per_pixel", "compressed")

#: Leading bytes, the six fields and the lookup table length L, little-endian.
HEADER_STRUCT = struct.Struct("<8s7i")
HEADER_SIZE = HEADER_STRUCT.size  # 36
LEADING_SIZE = 8

#: One little-endian int32, as the table length and the field after the table are stored.
INT32_STRUCT = struct.Struct("<i")

#: The parts of the first 36 bytes as messages name them: (what, offset, size).
HEADER_PARTS = (("leading bytes", 0, LEADING_SIZE),
                ("header", LEADING_SIZE, 4 * len(HEADER_FIELDS)),
                ("lookup table length", LEADING_SIZE + 4 * len(HEADER_FIELDS), INT32_STRUCT.size))

Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def in_file(path: Path) -> str:
    """The suffix that names a file in a message: `` (in 'name')``, the name
    decoded as the file system does and shown as repr() shows it, exactly as
    the native modules spell it."""
    return f" (in {os.fsdecode(path)!r})"


def fs_name(path: Path) -> bytes:
    """The file system name of ``path`` for the native modules, refusing a
    name with a NUL in it: the operating system would stop reading the name
    there and open or replace a different file than the one named."""
    name = os.fsencode(path)
    if b"\0" in name:
        raise ValueError(f"embedded null byte in path {os.fsdecode(path)!r}")
    return name


def cut_short(what: str, offset: int, got: int, size: int) -> str:
    return f"file is cut short in the {what} at offset {offset}: {got} of {size} bytes"


def parse_header(head: bytes, path: Path) -> dict[str, int]:
    """The six fields and ``table_length`` from a file's first bytes, or the
    ValueError that says in which part the file ends."""
    for what, start, size in HEADER_PARTS:
        if len(head) < start + size:
            got = max(0, len(head) - start)
            raise ValueError(cut_short(what, start, got, size) + in_file(path))
    _, *values = HEADER_STRUCT.unpack_from(head)
    return dict(zip((*HEADER_FIELDS, "table_length"), values))


def pack_header(leading: bytes, fields: Any, table_length: int) -> bytes:
    """The first 36 bytes: 8 leading bytes, the six fields in file order, L."""
    return HEADER_STRUCT.pack(leading, *fields, table_length)
