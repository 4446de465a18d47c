"""Reading zeb files: headers alone, or whole images shaped (height, width),
from a path or from bytes in memory, into a new array or into caller memory.

Files are read by ``zebfile._native`` with the interpreter lock released, so
threads read at once. Every error names the file: an OSError through its
``filename``, a ValueError or MemoryError in its message.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native, _sources
from ._format import HEADER_SIZE, Path, fs_name, in_file, parse_header


def read_header(path: Path, *, storage_options: dict[str, Any] | None = None) -> dict[str, int]:
    """Returns the six header fields and ``table_length`` without reading pixels.

    ``path`` may also be a URL (one range request of 36 bytes) or an open
    binary file (read from where it stands, and put back there if it can
    seek). Raises what ``imread`` raises for a file that cannot be opened
    (OSError subclasses) or that ends inside the first 36 bytes (ValueError).
    """
    if not _sources.is_local(path):
        return parse_header(_sources.fetch(path, storage_options, head=HEADER_SIZE), _sources.name_of(path))
    fs_name(path)  # refuses a NUL with the same message as the other readers
    with open(path, "rb") as stream:
        head = stream.read(HEADER_SIZE)
    return parse_header(head, path)


def _shaped(header: dict[str, int], pixels: np.ndarray) -> np.ndarray:
    return pixels.reshape(header["height"], header["width"])


def imread(path: Path, *, out: npt.NDArray[np.int32] | None = None,
           storage_options: dict[str, Any] | None = None) -> tuple[dict[str, int], npt.NDArray[np.int32]]:
    """Reads a zeb file as (header, image), the image shaped (height, width).

    With ``out`` (a C-contiguous, writable, native int32 array of
    height * width elements, any shape), the pixels are decoded straight into
    it and the image is a view of ``out``. An unsuitable ``out`` is refused
    with a ValueError before the file is opened, a wrong size as soon as the
    header is read; either way ``out`` is left untouched.

    ``path`` may also be a URL fsspec can open (fetched in one request;
    ``storage_options`` go to fsspec) or an open binary file (read from where
    it stands to its end).
    """
    local = _sources.local_path(path, storage_options)
    if local is None:
        return decode_named(_sources.fetch(path, storage_options), out, _sources.name_of(path))
    header, pixels = _native.read_file(fs_name(local), out)
    return header, _shaped(header, pixels)


def decode(data: Any, *, out: npt.NDArray[np.int32] | None = None) -> tuple[dict[str, int], npt.NDArray[np.int32]]:
    """Decodes the bytes of a zeb file already in memory (any bytes-like
    object), with the same result, checks and errors as ``imread`` of a file
    holding those bytes."""
    header, pixels = _native.decode_bytes(data, out)
    return header, _shaped(header, pixels)


def decode_named(data: Any, out: npt.NDArray[np.int32] | None, name: str) -> tuple[dict[str, int], npt.NDArray[np.int32]]:
    """``decode`` of bytes fetched from ``name``, its errors ending in
    ``(in 'name')`` as a local file's do."""
    try:
        return decode(data, out=out)
    except (ValueError, MemoryError) as error:
        failure = type(error)(f"{error}{in_file(name)}")
    raise failure from None
