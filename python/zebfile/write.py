"""Writing zeb files: encode() to bytes, write() one file atomically,
write_stack() many frames in parallel.

The encoding and the file handling are native (zebfile._native, built on
the same core as the decoder, with the interpreter lock released); the file
layout is described once, at the top of src/core/layout.hpp. This module
checks the arguments and names what is wrong.
"""

from __future__ import annotations

import operator
import os
import re
import stat
import threading
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _fanout, _native
from ._format import LEADING_SIZE, Path, fs_name, in_file
from ._progress import Progress, check_progress

#: The six header fields in file order (see _format.HEADER_FIELDS).
Fields = tuple[int, int, int, int, int, int]

_INT32 = range(-(2**31), 2**31)


def _header_field(name: str, value: object) -> int:
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {value!r}") from None
    if number not in _INT32:
        raise ValueError(f"{name} {number} does not fit its signed 32-bit header field")
    return number


def _prepare(
    image: npt.ArrayLike,
    *,
    compressed: bool | int,
    width: int | None,
    height: int | None,
    version: int,
    bits_per_pixel: int | None,
    bytes_per_pixel: int | None,
) -> tuple[np.ndarray, Fields]:
    """The pixels as a C-contiguous native-order integer array and the six
    header fields, or the error that names what is wrong. Pixel values are
    checked by the native side, in their own dtype."""
    array = np.asarray(image)
    if array.dtype.kind not in "iub":
        raise TypeError(f"image must hold integers, not {array.dtype}")
    given = {"width": width, "height": height}
    for name, value in given.items():
        if value is not None:
            given[name] = _header_field(name, value)
    if array.ndim == 2:
        for name, actual in (("height", array.shape[0]), ("width", array.shape[1])):
            if given[name] is not None and given[name] != actual:
                raise ValueError(f"{name} {given[name]} does not match the image's shape {array.shape}")
        height, width = array.shape
    elif array.ndim == 1:
        if given["width"] is None or given["height"] is None:
            raise ValueError("a 1-D image needs width and height")
        width, height = given["width"], given["height"]
        if width < 0 or height < 0 or width * height != array.size:
            raise ValueError(f"{array.size} pixels do not make a {width} x {height} image")
    else:
        raise ValueError(f"image must be 1-D or 2-D, not {array.ndim}-D")
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    array = np.ascontiguousarray(array)
    if isinstance(compressed, np.bool_):
        compressed = bool(compressed)
    if bytes_per_pixel is None:
        bytes_per_pixel = 4
    bytes_per_pixel = _header_field("bytes_per_pixel", bytes_per_pixel)
    if bits_per_pixel is None:
        bits_per_pixel = 8 * bytes_per_pixel
    header = (_header_field("version", version), _header_field("width", width), _header_field("height", height),
              _header_field("bits_per_pixel", bits_per_pixel), _header_field("bytes_per_pixel", bytes_per_pixel),
              _header_field("compressed", compressed))
    return array, header


def _prepare_for(path: Path, image: npt.ArrayLike, **options: Any) -> tuple[np.ndarray, Fields]:
    """_prepare for a file: its refusals name the file."""
    try:
        return _prepare(image, **options)
    except (TypeError, ValueError) as error:
        raise type(error)(f"{error}{in_file(path)}") from None


def _encode(array: np.ndarray, header: Fields, *, leading: bytes = bytes(LEADING_SIZE),
            skipped: int = 0, codes: np.ndarray | None = None, pad_code: int = 0,
            table_padding: bytes = b"", trailing: bytes = b"") -> bytes:
    data: bytes = _native.encode(array, header, leading=bytes(leading), skipped=_header_field("skipped", skipped),
                                 codes=codes, pad_code=operator.index(pad_code),
                                 table_padding=bytes(table_padding), trailing=bytes(trailing))
    return data


#: Names of a descriptor this process has open: when it is a regular file
#: (standard output redirected to a file by the shell), the data must go
#: into that open file, not into a new one renamed over it.
_OPEN_DESCRIPTOR = re.compile(rb"/dev/(stdout|stderr|fd/\d+)|/proc/(self|thread-self|\d+)/fd/\d+")


def _written_in_place(name: bytes) -> bool:
    """Whether ``name`` is not a file to replace but a target to write into:
    a terminal, /dev/null, a pipe (such as a FIFO) or an open descriptor
    named through /dev/stdout, /dev/fd/N or /proc/self/fd/N. A new file
    renamed over these would not reach the reader, or would replace the
    pipe itself."""
    try:
        info = os.stat(name)
    except OSError:
        return False  # missing, or an error the native writer reports naming the file
    if stat.S_ISREG(info.st_mode):
        return _OPEN_DESCRIPTOR.fullmatch(os.path.abspath(name)) is not None
    return stat.S_ISCHR(info.st_mode) or stat.S_ISFIFO(info.st_mode)


def _write_into(name: bytes, data: bytes, fsync: bool) -> None:
    try:
        # No O_CREAT: if the name has gone since it was looked at, this
        # fails instead of making a file that was never renamed into place.
        descriptor = os.open(name, os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC)
        with open(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            if fsync and stat.S_ISREG(os.fstat(descriptor).st_mode):
                os.fsync(descriptor)
    except OSError as error:
        raise type(error)(error.errno, error.strerror, os.fsdecode(name)) from None


def encode(
    image: npt.ArrayLike,
    *,
    compressed: bool | int = True,
    width: int | None = None,
    height: int | None = None,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
    leading: bytes = bytes(8),
    codes: npt.ArrayLike | None = None,
    pad_code: int = 0,
    table_padding: bytes = b"",
    skipped: int = 0,
    trailing: bytes = b"",
) -> bytes:
    """Returns the bytes of a zeb file holding ``image``.

    Takes what write() takes (without the path), plus options for making
    unusual and damaged files in tests: ``leading`` (the 8 leading bytes),
    ``codes`` (width codes to use instead of the narrowest, one per pixel
    after the first row and one more; narrower than needed keeps the low
    bytes, 3 stores none), ``pad_code`` (fills the unused pairs of the last
    table byte), ``table_padding`` (appended to the table), ``skipped`` (the
    field after the table) and ``trailing`` (appended to the file).
    """
    array, header = _prepare(image, compressed=compressed, width=width, height=height,
                             version=version, bits_per_pixel=bits_per_pixel,
                             bytes_per_pixel=bytes_per_pixel)
    if codes is not None:
        codes = np.asarray(codes)
        if codes.dtype.kind not in "iub":
            raise TypeError(f"codes must be integers, not {codes.dtype}")
        outside = np.flatnonzero((codes < 0) | (codes > 3))
        if outside.size:
            raise ValueError(f"width code {codes.flat[outside[0]]} at position {outside[0]} is not 0 .. 3")
        codes = np.ascontiguousarray(codes, dtype=np.uint8)
    return _encode(array, header, leading=leading, skipped=skipped, codes=codes, pad_code=pad_code,
                   table_padding=table_padding, trailing=trailing)


def write(
    path: str | os.PathLike[str],
    image: npt.ArrayLike,
    *,
    compressed: bool | int = True,
    width: int | None = None,
    height: int | None = None,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
    fsync: bool = False,
) -> None:
    """Writes ``image`` to ``path`` as a zeb file.

    ``image`` is a 2-D integer array (height, width), or 1-D with ``width``
    and ``height``. Compressed files (the default) hold any int32 value and
    use the narrowest difference code for each pixel. Raw files store
    ``bytes_per_pixel`` bytes a pixel (default 4); ``bits_per_pixel``
    defaults to 8 * ``bytes_per_pixel``. A value the file cannot hold exactly
    raises ValueError with the value and its position, before anything is
    written.

    The file is written under a temporary name in the same folder and renamed
    over ``path``: whatever happens (an error, KeyboardInterrupt, a killed
    process), ``path`` holds the old file or the complete new one, and no
    temporary file is left behind (only a lost machine can leave one). An
    existing file's permission bits are kept; a symbolic link stays and the
    file it points to is replaced. With ``fsync=True`` the data and the
    rename are on the disk when this returns, so they survive a power cut
    too; without it the operating system writes them back later.

    A name that is not a file to replace (a FIFO, a terminal, /dev/null,
    /dev/stdout) is written into as it stands. A name with a NUL in it
    raises ValueError: the system would cut it there.
    """
    name = fs_name(path)
    array, header = _prepare_for(path, image, compressed=compressed, width=width, height=height,
                                 version=version, bits_per_pixel=bits_per_pixel,
                                 bytes_per_pixel=bytes_per_pixel)
    if _written_in_place(name):
        _write_into(name, _encode(array, header), bool(fsync))
        return
    _native.write(name, array, header, fsync=bool(fsync))


def write_stack(
    folder: str | os.PathLike[str],
    stack: npt.ArrayLike,
    *,
    pattern: str = "frame_{:05d}.zeb",
    workers: int | None = None,
    progress: Progress = False,
    compressed: bool | int = True,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
    fsync: bool = False,
) -> list[str]:
    """Writes each frame of an (n, height, width) stack to its own file in
    ``folder`` (made if missing), named ``pattern.format(index)``, and
    returns the paths.

    Frames are written by ``workers`` threads (default: one per CPU this
    process may use) with the interpreter lock released, each as write()
    writes one file. ``progress``: True shows a tqdm bar, a callable gets
    (done, total). The first failure stops the rest and is raised naming
    its frame; frames already written stay, each complete. Ctrl-C stops
    the writes within a second.
    """
    frames = np.asarray(stack)
    if frames.ndim != 3:
        raise ValueError(f"stack must be 3-D (frames, height, width), not {frames.ndim}-D")
    count = frames.shape[0]
    _fanout.worker_count(workers, count)
    check_progress(progress)
    fs_name(folder)
    fs_name(pattern)
    names = [pattern.format(index) for index in range(count)]
    if len(set(names)) != count:
        raise ValueError(f"pattern {pattern!r} gives two frames the same name")

    def prepare(frame: np.ndarray) -> tuple[np.ndarray, Fields]:
        return _prepare(frame, compressed=compressed, width=None, height=None, version=version,
                        bits_per_pixel=bits_per_pixel, bytes_per_pixel=bytes_per_pixel)

    prepare(frames[0] if count else np.zeros(frames.shape[1:], frames.dtype))  # fail early
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    paths = [os.path.join(folder, name) for name in names]
    stop = threading.Event()

    def write_frame(index: int) -> None:
        array, header = prepare(frames[index])
        _native.write(os.fsencode(paths[index]), array, header, fsync=bool(fsync), stop=stop)

    _fanout.run(write_frame, count, workers=workers, progress=progress, caller="write_stack",
                describe=lambda index: (index, paths[index]), stop=stop)
    return paths
