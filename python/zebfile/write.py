"""Writing zeb files: encode() to bytes, write() one file atomically,
write_stack() many frames in parallel.

The encoding and the file handling are native (zebfile._native, built on
the same core as the decoder, with the interpreter lock released); the file
layout is described once, at the top of src/core/layout.hpp. This module
checks the arguments and names what is wrong. assemble(), differences() and
narrowest_codes() are plain NumPy helpers for tests and tools.
"""

from __future__ import annotations

import concurrent.futures
import operator
import os
import struct
import threading

import numpy as np
import numpy.typing as npt

from . import _native
from ._progress import Progress, progress_reporter

HEADER_FIELDS = ("version", "width", "height", "bits_per_pixel", "bytes_per_pixel", "compressed")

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
    leading: bytes = bytes(8),
) -> bytes:
    """Lays out a file from its parts exactly as given, checking nothing.

    ``table_length`` overrides the stored length L (default: ``len(table)``),
    which makes inconsistent files for tests.
    """
    if len(leading) != 8:
        raise ValueError(f"leading bytes must be 8 bytes, not {len(leading)}")
    if table_length is None:
        table_length = len(table)
    head = struct.pack(
        "<8s7i", leading, version, width, height, bits_per_pixel, bytes_per_pixel,
        compressed, table_length,
    )
    return head + bytes(table) + struct.pack("<i", skipped) + bytes(pixels)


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
) -> tuple[np.ndarray, tuple[int, ...]]:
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
    header = tuple(
        _header_field(name, value)
        for name, value in (("version", version), ("width", width), ("height", height),
                            ("bits_per_pixel", bits_per_pixel), ("bytes_per_pixel", bytes_per_pixel),
                            ("compressed", compressed))
    )
    return array, header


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
    data: bytes = _native.encode(array, header, leading=bytes(leading), skipped=_header_field("skipped", skipped),
                                 codes=codes, pad_code=operator.index(pad_code),
                                 table_padding=bytes(table_padding), trailing=bytes(trailing))
    return data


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
    """
    array, header = _prepare(image, compressed=compressed, width=width, height=height,
                             version=version, bits_per_pixel=bits_per_pixel,
                             bytes_per_pixel=bytes_per_pixel)
    _native.write(os.fsencode(path), array, header, fsync=bool(fsync))


def _frame_error(error: BaseException, index: int, path: str) -> BaseException:
    if type(error) in (ValueError, TypeError):
        named = type(error)(f"frame {index} ({path}): {error}")
        named.__cause__ = error
        return named
    error.add_note(f"while writing frame {index} to {path}")
    return error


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
    workers = (os.process_cpu_count() or 1) if workers is None else operator.index(workers)
    if workers < 1:
        raise ValueError(f"workers {workers} must be at least 1")
    names = [pattern.format(index) for index in range(count)]
    if len(set(names)) != count:
        raise ValueError(f"pattern {pattern!r} gives two frames the same name")

    def prepare(frame: np.ndarray) -> tuple[np.ndarray, tuple[int, ...]]:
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

    report, close = progress_reporter(progress, count, "write_stack")
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="zebfile-write")
    try:
        futures = {pool.submit(write_frame, index): index for index in range(count)}
        pending = set(futures)
        while pending:
            # A timeout, so that KeyboardInterrupt gets through while waiting.
            done, pending = concurrent.futures.wait(
                pending, timeout=0.2, return_when=concurrent.futures.FIRST_EXCEPTION)
            for future in done:
                error = future.exception()
                if error is not None:
                    index = futures[future]
                    raise _frame_error(error, index, paths[index])
            if done:
                report(count - len(pending))
    except BaseException:
        stop.set()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        close()
    return paths
