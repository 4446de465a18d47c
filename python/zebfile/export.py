"""Writing frames to the formats other tools open: TIFF, HDF5, Zarr, NPY and
a PNG preview.

Every writer streams: it takes the frames as an iterable of 2-D int32 arrays
and writes each before asking for the next, so a stack larger than memory
passes through one frame (or one batch) at a time. Each frame goes out in
row blocks of about `PIECE_BYTES` (HDF5 and Zarr chunks, TIFF strips), so a
frame of any size compresses in pieces and Ctrl-C is seen between them.

The zeb header goes along as metadata wherever the format has room for it:
one value per field for a single frame, one list per field (a value per
frame) for a stack, and ``source``, the file name(s) read. HDF5 keeps the
per-frame lists as 1-D datasets beside ``data`` (attributes are capped at
64 KiB), and a field that is the same for every frame as an attribute.

Invalid pixels (see `zebfile.gaps`) go along as a mask beside the data in
HDF5 and Zarr (``mask``, uint8, 1 = invalid, chunked like the data; chunks
without an invalid pixel are never written, so a mask costs nothing on
frames without gaps), and in a distinct colour in the PNG preview.

Every output is written under a temporary name beside its target and
renamed into place once complete (`zebfile._native.Replacement`: symlinks
followed, permission bits, owner and group of an existing target kept).
While it is written, SIGINT (and SIGTERM when it has a Python handler) is
held and acted on between pieces, never inside HDF5 or Zarr calls (see
`holding_interrupts`): an interrupted save leaves the old output intact and
no temporary behind.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import importlib
import math
import os
import signal
import struct
import threading
import zlib
from collections.abc import Callable, Iterable, Iterator
from types import ModuleType
from typing import Any

import numpy as np

from . import _native, _sources
from .gaps import NEGATIVE, Invalid, invalid_mask

FORMATS = {
    ".tif": "tiff",
    ".tiff": "tiff",
    ".h5": "hdf5",
    ".hdf5": "hdf5",
    ".zarr": "zarr",
    ".npy": "npy",
    ".png": "png",
}

#: The dataset (HDF5) or array (Zarr) names of the pixels and of the mask.
HDF5_DATASET = "data"
MASK = "mask"

#: About this many bytes of a frame go out at a time: an HDF5 or Zarr chunk,
#: a TIFF strip, an NPY write.
PIECE_BYTES = 4 * 2**20

#: The ``compression`` names each format takes; the first is its default
#: (for HDF5, the first whose filter this HDF5 library has: see
#: `default_compression`).
COMPRESSIONS = {
    "hdf5": ("bitshuffle", "lz4", "gzip", "none"),
    "tiff": ("zstd", "zlib", "none"),
    "zarr": ("zstd", "none"),
    "npy": ("none",),
    "png": ("none",),
}

_BITSHUFFLE_FILTER = 32008
_LZ4_FILTER = 32004


def require(module: str, needed_for: str) -> ModuleType:
    """Imports an optional package, or raises ImportError saying what needs it.

    Only a missing package reads "not installed"; a package that is there
    but fails to import (a broken shared library, say) is named with the
    reason. KeyboardInterrupt passes through.
    """
    package = module.split(".")[0]
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as error:
        if error.name is not None and (module == error.name or module.startswith(error.name + ".")):
            raise ImportError(
                f"{needed_for} needs the Python package {package}, which is not installed "
                f"(Debian: python3-{package}; pip: {package})",
                name=package,
            ) from error
        raise ImportError(f"{needed_for} needs the Python package {package}, which failed to import: {error}",
                          name=package) from error
    except Exception as error:
        raise ImportError(f"{needed_for} needs the Python package {package}, which failed to import: "
                          f"{type(error).__name__}: {error}", name=package) from error


def format_of(path: str | os.PathLike[str]) -> str:
    """The output format its extension names: tiff, hdf5, zarr, npy or png."""
    extension = os.path.splitext(os.fspath(path).rstrip(os.sep))[1].lower()
    if extension not in FORMATS:
        known = ", ".join(FORMATS)
        raise ValueError(f"{os.fspath(path)}: unknown output type {extension or '(no extension)'!r}; use one of {known}")
    return FORMATS[extension]


def _is_zarr_store(path: str) -> bool:
    return any(os.path.exists(os.path.join(path, name)) for name in ("zarr.json", ".zarray", ".zgroup"))


def check_replaceable(path: str | os.PathLike[str]) -> None:
    """Raises before any work if ``path`` exists as something a write must not replace.

    A file replaces a file; a Zarr store (a folder) replaces an empty folder
    or another Zarr store, never a folder of other things.
    """
    path = os.fspath(path)
    if format_of(path) == "zarr":
        if os.path.isdir(path) and os.listdir(path) and not _is_zarr_store(path):
            raise IsADirectoryError(f"{path} is a folder that is not a Zarr store; not replacing it")
        if os.path.lexists(path) and not os.path.isdir(path):
            raise FileExistsError(f"{path} exists and is not a folder; not replacing it with a Zarr store")
    elif os.path.isdir(path):
        raise IsADirectoryError(f"{path} is a folder")


# ---------------------------------------------------------------------------
# Interrupts


class _Hold:
    """The signals held while an output is written, for the main thread."""

    def __init__(self) -> None:
        self.active = False
        self.pending: int | None = None
        self.previous: dict[int, Any] = {}

    def record(self, signum: int, frame: Any) -> None:
        if self.pending is None or signum == signal.SIGTERM:
            self.pending = signum

    def deliver(self) -> None:
        signum, self.pending = self.pending, None
        if signum is not None:
            handler = self.previous.get(signum)
            if callable(handler):
                handler(signum, None)
            raise KeyboardInterrupt


_hold = _Hold()


def checkpoint() -> None:
    """Raises a held interrupt: the writers call it between pieces."""
    if _hold.pending is not None and threading.current_thread() is threading.main_thread():
        _hold.deliver()


@contextlib.contextmanager
def holding_interrupts(*, late: str = "raise") -> Iterator[None]:
    """Holds SIGINT, and SIGTERM when a Python handler is set for it, until
    the next `checkpoint`.

    HDF5 and Zarr must not be interrupted inside a call: h5py runs Python
    code in weakref callbacks, where a KeyboardInterrupt is printed and
    dropped, and Zarr finishes a chunk in its own thread after the caller
    has given up. Holding the signal and raising it between pieces keeps
    both whole, and stays within a second because pieces are small.

    ``late`` says what becomes of a signal that arrived after the last
    checkpoint, once the block ends without an exception (the output is in
    place): ``"raise"`` acts on it then, ``"drop"`` drops it (the caller is
    about to report success). Outside the main thread, or within another
    hold, this does nothing.
    """
    if _hold.active or threading.current_thread() is not threading.main_thread():
        yield
        return
    held = [signal.SIGINT] if signal.getsignal(signal.SIGINT) is signal.default_int_handler else []
    if callable(signal.getsignal(signal.SIGTERM)):
        held.append(signal.SIGTERM)
    _hold.previous = {signum: signal.signal(signum, _hold.record) for signum in held}
    _hold.active, _hold.pending = True, None
    completed = False
    try:
        yield
        completed = True
    finally:
        for signum, handler in _hold.previous.items():
            if signal.getsignal(signum) == _hold.record:  # not if the block chose another on purpose
                signal.signal(signum, handler)
        _hold.active = False
        if not completed or late == "drop":
            _hold.pending = None
        elif _hold.pending is not None:
            _hold.deliver()


# ---------------------------------------------------------------------------
# Pieces


def _piece_rows(shape: tuple[int, ...]) -> int:
    """Rows of a frame per piece: about PIECE_BYTES, at least one."""
    height, width = shape[-2:]
    return max(1, min(height, PIECE_BYTES // max(4 * width, 1)))


def _chunk_shape(shape: tuple[int, ...]) -> tuple[int, ...]:
    """HDF5 and Zarr chunks: a piece of one frame, at least 1 along each axis."""
    return tuple(max(1, c) for c in (*([1] if len(shape) == 3 else []), _piece_rows(shape), shape[-1]))


def _checked_frames(frames: Iterable[np.ndarray], shape: tuple[int, ...]) -> Iterator[np.ndarray]:
    """The frames, each checked against the shape and made C-contiguous int32."""
    count = shape[0] if len(shape) == 3 else 1
    iterator = iter(frames)
    for index in range(count):
        checkpoint()
        try:
            frame = next(iterator)
        except StopIteration:
            raise ValueError(f"the frames ended after {index} of {count}") from None
        frame = np.ascontiguousarray(frame, dtype=np.int32)
        if frame.shape != tuple(shape[-2:]):
            raise ValueError(f"frame {index} is {frame.shape[-1]} x {frame.shape[0]} pixels, "
                             f"the output is {shape[-1]} x {shape[-2]}")
        yield frame


def _row_blocks(height: int, rows: int) -> Iterator[slice]:
    for start in range(0, height, rows):
        checkpoint()
        yield slice(start, min(start + rows, height))


def _json_ready(metadata: dict[str, Any]) -> dict[str, Any]:
    return {key: value.tolist() if isinstance(value, np.ndarray) else value for key, value in metadata.items()}


def _workers() -> int:
    return os.process_cpu_count() or 1


def _in_order(pool: concurrent.futures.Executor | None, function: Callable[[Any], bytes],
              items: Iterable[Any]) -> Iterator[bytes]:
    """``map(function, items)`` on the pool's threads, a bounded window ahead.

    An interrupt is seen between results; the pieces in flight finish
    before it propagates (they only compress into memory).
    """
    if pool is None:
        for item in items:
            yield function(item)
        return
    window: list[concurrent.futures.Future[bytes]] = []
    try:
        for item in items:
            window.append(pool.submit(function, item))
            if len(window) > 2 * _workers():
                yield window.pop(0).result()
        while window:
            yield window.pop(0).result()
    finally:
        # Those already running finish (they only compress into memory); a
        # cancelled one is never waited for: a pool shut down meanwhile would
        # never mark it done.
        concurrent.futures.wait([future for future in window if not future.cancel()])


# ---------------------------------------------------------------------------
# Compression


def _hdf5_filter_available(h5py: ModuleType, number: int) -> bool:
    with contextlib.suppress(ModuleNotFoundError):
        # hdf5plugin registers its filters with HDF5 when imported; Debian's
        # hdf5-filter-plugin puts them in HDF5's own plugin folder instead.
        importlib.import_module("hdf5plugin")
    return bool(h5py.h5z.filter_avail(number))


def default_compression(kind: str) -> str:
    """The compression ``save`` uses for a format when none is named.

    HDF5: bitshuffle with LZ4 when the bitshuffle filter is there, else
    byte shuffle with LZ4 when the LZ4 filter is, else byte shuffle with
    gzip (HDF5's own). TIFF: zstd when tifffile can encode it (the standard
    library's on Python 3.14, or imagecodecs), else zlib.
    """
    if kind == "hdf5":
        h5py = require("h5py", "writing HDF5")
        if _hdf5_filter_available(h5py, _BITSHUFFLE_FILTER):
            return "bitshuffle"
        return "lz4" if _hdf5_filter_available(h5py, _LZ4_FILTER) else "gzip"
    if kind == "tiff":
        return "zstd" if _zstd() is not None else "zlib"
    return COMPRESSIONS[kind][0]


def _checked_compression(kind: str, compression: str | None) -> str:
    if compression is None:
        return default_compression(kind)
    if compression not in COMPRESSIONS[kind]:
        names = ", ".join(COMPRESSIONS[kind])
        raise ValueError(f"compression {compression!r} does not apply to {kind.upper()} outputs; use one of {names}")
    return compression


def _hdf5_filters(h5py: ModuleType, compression: str) -> dict[str, Any]:
    if compression == "none":
        return {}
    if compression == "gzip":
        return {"compression": "gzip", "compression_opts": 1, "shuffle": True}
    number = _BITSHUFFLE_FILTER if compression == "bitshuffle" else _LZ4_FILTER
    if not _hdf5_filter_available(h5py, number):
        raise ValueError(f"compression {compression!r} needs the HDF5 {compression} filter, which this HDF5 "
                         "library cannot find (Debian: python3-hdf5plugin or hdf5-filter-plugin; pip: hdf5plugin)")
    if compression == "bitshuffle":
        return {"compression": number, "compression_opts": (0, 2)}  # automatic block size, LZ4
    return {"compression": number, "compression_opts": (0,), "shuffle": True}


def _zstd() -> Callable[[Any], bytes] | None:
    try:
        from compression import zstd  # type: ignore[import-not-found]
    except ImportError:
        try:
            import imagecodecs  # type: ignore[import-not-found]
        except ImportError:
            return None
        return lambda data: imagecodecs.zstd_encode(data, level=1)
    return lambda data: zstd.compress(data, level=1)


def _tiff_encoder(compression: str) -> Callable[[Any], bytes]:
    if compression == "zlib":
        return lambda data: zlib.compress(data, 1)
    if compression == "zstd":
        encode = _zstd()
        if encode is None:
            raise ValueError("TIFF compression 'zstd' needs Python 3.14's compression.zstd or imagecodecs; "
                             "use zlib")
        return encode
    return bytes


# ---------------------------------------------------------------------------
# Writers


def write_tiff(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any], *,
               invalid: Invalid, compression: str) -> None:
    tifffile = require("tifffile", "writing TIFF")
    encode = _tiff_encoder(compression)
    rows = _piece_rows(shape)
    strip_rows = rows
    if len(shape) == 3 and shape[-1] == 1:
        # tifffile reads a stack of 1-pixel-wide frames as one page whose
        # rows are the frames: one strip per frame then.
        rows, strip_rows = shape[-2], 1
    nbytes = 4 * int(np.prod(shape, dtype=np.int64))

    # Compressing is most of the time here; zlib and zstd release the
    # interpreter lock, so the strips share the cores.
    strip_count = math.ceil(shape[-2] / max(rows, 1)) * (shape[0] if len(shape) == 3 else 1)
    several = compression != "none" and strip_count > 1 and _workers() > 1
    pool = concurrent.futures.ThreadPoolExecutor(_workers()) if several else None

    def pieces() -> Iterator[Any]:
        for frame in _checked_frames(frames, shape):
            for block in _row_blocks(shape[-2], rows):
                # A frame may be a view into a buffer reused once the next is
                # asked for: with a pool, each strip is copied (far cheaper
                # than compressing it), so the compression window runs on
                # across frames and overlaps the reading of the next ones
                # instead of draining at every frame's end.
                yield frame[block].copy().data if pool is not None else frame[block].data

    def strips() -> Iterator[bytes]:
        yield from _in_order(pool, encode, pieces())

    # Classic TIFF addresses 4 GiB; leave room for the tags and description.
    with tifffile.TiffWriter(path, bigtiff=nbytes > 2**32 - 2**25) as tiff:
        try:
            tiff.write(strips(), shape=shape, dtype=np.int32, photometric="minisblack", rowsperstrip=strip_rows,
                       compression=None if compression == "none" else compression, metadata=_json_ready(metadata))
        finally:
            if pool is not None:
                pool.shutdown(cancel_futures=True)


def _hdf5_text(h5py: ModuleType, names: Any) -> np.ndarray:
    """File names for HDF5: UTF-8 text, or, when a name is not valid UTF-8
    (it holds surrogate escapes), every name as its file-system bytes."""
    names = np.asarray(names, dtype=object)
    try:
        for name in names.flat:
            name.encode("utf-8")
    except UnicodeEncodeError:
        return np.array([os.fsencode(name) for name in names.flat], dtype=h5py.string_dtype("ascii")).reshape(
            names.shape)
    return names.astype(h5py.string_dtype())


def _fill_chunked(data: Any, mask: Any, frames: Iterable[np.ndarray], shape: tuple[int, ...], invalid: Invalid,
                  encode: Callable[[np.ndarray], bytes] | None = None) -> None:
    """Writes the frames into a chunked array (an h5py dataset or a Zarr
    array) a chunk's rows at a time, and the invalid pixels into ``mask``
    (None: no mask). A mask chunk without an invalid pixel is left unwritten:
    it reads as the fill value 0 and takes no space.

    With ``encode`` (HDF5 only), each chunk is compressed here, on as many
    threads as there are cores, and written straight into the file,
    bypassing HDF5's filter pipeline, which compresses one chunk at a time
    under the interpreter lock.
    """
    rows = _piece_rows(shape)
    pool = concurrent.futures.ThreadPoolExecutor(_workers()) if encode is not None and _workers() > 1 else None

    def whole_chunk(block: np.ndarray) -> np.ndarray:
        # HDF5 stores edge chunks whole: the rows past the frame's end are padding.
        if len(block) == rows:
            return block
        padded = np.zeros((rows, *block.shape[1:]), dtype=block.dtype)
        padded[:len(block)] = block
        return padded

    try:
        for index, frame in enumerate(_checked_frames(frames, shape)):
            where = (index,) if len(shape) == 3 else ()
            invalid_here = None if mask is None else invalid_mask(frame, invalid).view(np.uint8)
            blocks = list(_row_blocks(shape[-2], rows))
            if encode is None:
                for block in blocks:
                    data[(*where, block)] = frame[block]
                    if invalid_here is not None and invalid_here[block].any():
                        mask[(*where, block)] = invalid_here[block]
            else:
                pieces = [(data, block, frame[block]) for block in blocks]
                if invalid_here is not None:
                    pieces += [(mask, block, invalid_here[block]) for block in blocks if invalid_here[block].any()]
                encoded = _in_order(pool, lambda piece: encode(whole_chunk(piece[2])), pieces)
                for (target, block, _), chunk in zip(pieces, encoded):
                    target.id.write_direct_chunk((*where, block.start, 0), chunk)
                    checkpoint()
            checkpoint()
    finally:
        if pool is not None:
            pool.shutdown(cancel_futures=True)


def _byte_shuffled(block: np.ndarray) -> bytes:
    """HDF5's shuffle filter: the first byte of every value, then the second..."""
    return np.ascontiguousarray(block).view(np.uint8).reshape(-1, block.itemsize).T.tobytes()


def _hdf5_chunk_encoder(compression: str) -> Callable[[np.ndarray], bytes] | None:
    """Compresses a chunk as HDF5's shuffle and then deflate or LZ4 filter
    would, or None where only HDF5 can (bitshuffle) or there is nothing to do."""
    if compression == "gzip":
        return lambda block: zlib.compress(_byte_shuffled(block), 1)
    if compression != "lz4":
        return None
    try:
        from numcodecs import LZ4  # type: ignore[import-untyped]
    except ImportError:
        return None
    codec = LZ4()

    def encode(block: np.ndarray) -> bytes:
        # The LZ4 filter's layout: the data's size (8 bytes) and its block
        # size (4), then each block's compressed size (4) and bytes, all
        # big-endian; one block here. numcodecs prefixes 4 bytes of its own.
        # A block that does not shrink is stored as it is, and its size
        # then equals the block size: that is how the reader tells it.
        shuffled = _byte_shuffled(block)
        packed = codec.encode(shuffled)[4:]
        if len(packed) >= len(shuffled):
            packed = shuffled
        return struct.pack(">QII", block.nbytes, block.nbytes, len(packed)) + packed

    return encode


def write_hdf5(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any], *,
               invalid: Invalid, compression: str) -> None:
    h5py = require("h5py", "writing HDF5")
    empty = 0 in shape
    filters = {} if empty else _hdf5_filters(h5py, compression)
    chunks = None if empty else _chunk_shape(shape)
    with h5py.File(path, "w") as file:
        data = file.create_dataset(HDF5_DATASET, shape=shape, dtype=np.int32, chunks=chunks, **filters)
        mask = None
        if invalid is not None:
            mask = file.create_dataset(MASK, shape=shape, dtype=np.uint8, chunks=chunks, fillvalue=0, **filters)
        for key, value in metadata.items():
            if isinstance(value, (list, tuple, np.ndarray)):
                values = np.asarray(value, dtype=object if key == "source" else None)
                if key != "source" and values.size and (values == values.flat[0]).all():
                    data.attrs[key] = values.flat[0]
                else:
                    file.create_dataset(key, data=_hdf5_text(h5py, values) if key == "source" else values)
            else:
                data.attrs[key] = _hdf5_text(h5py, value)[()] if key == "source" else value
        _fill_chunked(data, mask, frames, shape, invalid, None if empty else _hdf5_chunk_encoder(compression))


def write_zarr(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any], *,
               invalid: Invalid, compression: str) -> None:
    zarr = require("zarr", "writing Zarr")
    chunks = _chunk_shape(shape)
    compressors: Any = "auto" if compression == "zstd" else None
    group = zarr.create_group(store=path)
    data = group.create_array(HDF5_DATASET, shape=shape, chunks=chunks, dtype=np.int32, compressors=compressors,
                              attributes=_json_ready(metadata))
    mask = None
    if invalid is not None:
        mask = group.create_array(MASK, shape=shape, chunks=chunks, dtype=np.uint8, fill_value=0,
                                  compressors=compressors)
    _fill_chunked(data, mask, frames, shape, invalid)


def write_npy(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any], *,
              invalid: Invalid, compression: str) -> None:
    # A .npy file holds pixels only; the header has nowhere to go. Frames are
    # appended with plain writes (a memory map would keep every written page
    # in the process's resident memory until the end).
    rows = _piece_rows(shape)
    with open(path, "wb") as out:
        np.lib.format.write_array_header_1_0(out, {"descr": "<i4", "fortran_order": False, "shape": shape})
        for frame in _checked_frames(frames, shape):
            for block in _row_blocks(shape[-2], rows):
                out.write(frame[block].astype("<i4", copy=False).data)


def write_png(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any], *,
              invalid: Invalid, compression: str) -> None:
    if len(shape) != 2:
        raise ValueError("a PNG preview shows one frame")
    title = metadata.get("source")
    image = next(_checked_frames(frames, shape))
    save_preview(path, image, title=os.path.basename(title) if isinstance(title, str) else None, invalid=invalid,
                 _replace=False)


WRITERS = {"tiff": write_tiff, "hdf5": write_hdf5, "zarr": write_zarr, "npy": write_npy, "png": write_png}


# ---------------------------------------------------------------------------
# The preview

#: The preview's pixels along the frame's longer side: about what the figure shows.
PREVIEW_PIXELS = 600

#: The colour of invalid pixels in the preview: outside the colour map's range.
INVALID_COLOUR = "#00c8ff"


def reduce_for_preview(image: np.ndarray, invalid: Invalid = NEGATIVE) -> tuple[np.ndarray, np.ndarray, int]:
    """Block maxima of the valid pixels, so that bright spots survive.

    Returns (maxima, invalid, block): the frame cut into ``block`` x
    ``block`` tiles (fewer at the right and bottom edges), each tile's
    largest valid value, and whether more than half of the tile is invalid
    (then it is drawn as invalid).
    """
    height, width = image.shape
    block = max(1, math.ceil(max(height, width) / PREVIEW_PIXELS))
    row_starts = np.arange(0, height, block)
    column_starts = np.arange(0, width, block)
    maxima = np.empty((len(row_starts), len(column_starts)), dtype=np.int64)
    invalid_count = np.empty(maxima.shape, dtype=np.int64)
    band = max(1, PIECE_BYTES // max(4 * width * block, 1)) * block  # rows at a time: bounded memory
    whole = invalid_mask(image, invalid) if callable(invalid) else None  # a callable may need the whole frame
    for start in range(0, height, band):
        checkpoint()
        rows = image[start:start + band]
        bad = invalid_mask(rows, invalid) if whole is None else whole[start:start + band]
        valid_only = np.where(bad, np.iinfo(np.int32).min, rows)
        starts = np.arange(0, len(rows), block)
        band_rows = slice(start // block, start // block + len(starts))
        maxima[band_rows] = np.maximum.reduceat(np.maximum.reduceat(valid_only, starts, axis=0), column_starts,
                                                axis=1)
        invalid_count[band_rows] = np.add.reduceat(np.add.reduceat(bad.astype(np.int32), starts, axis=0),
                                                   column_starts, axis=1)
    tile_rows = np.minimum(row_starts + block, height) - row_starts
    tile_columns = np.minimum(column_starts + block, width) - column_starts
    return maxima, 2 * invalid_count > np.outer(tile_rows, tile_columns), block


def _plain_title(title: str) -> str:
    # A file name that is not valid UTF-8 arrives with surrogate escapes,
    # which no font can draw.
    return title.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def save_preview(path: str | os.PathLike[str], image: np.ndarray, *, title: str | None = None,
                 invalid: Invalid = NEGATIVE, _replace: bool = True) -> None:
    """Saves a PNG of one frame with a colour bar on a log scale.

    Detector frames span several decades (a background of a few hundred
    counts, spots of millions), which a linear scale shows as a black square.
    The scale starts at the smallest valid value (values below 1 show as 1);
    a frame with nothing above 1 gets a linear scale instead. A large frame
    is first reduced to block maxima of about the figure's own resolution,
    so spots stay visible and the drawing stays fast. Invalid pixels (see
    `zebfile.gaps`) are drawn in `INVALID_COLOUR` with a legend. The title
    is shown as it is (a ``$`` is not typesetting).
    """
    image = np.asarray(image)
    if image.ndim != 2 or not image.size:
        raise ValueError(f"a {image.shape[-1]} x {image.shape[0]} frame has no pixels to preview"
                         if image.ndim == 2 else f"a preview shows one 2-D frame, not shape {image.shape}")
    if _replace:
        check_replaceable(path)
        with holding_interrupts(), _native.Replacement(path) as replacement:
            save_preview(replacement.temporary, image, title=title, invalid=invalid, _replace=False)
            checkpoint()
            replacement.commit()
        return
    require("matplotlib", "the PNG preview")
    from matplotlib.colors import LogNorm, Normalize
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    maxima, bad, block = reduce_for_preview(image, invalid)
    shown_values = np.ma.masked_array(maxima, mask=bad)
    figure = Figure(figsize=(6, 5), dpi=100)  # no pyplot: no GUI back end, no global state
    axes = figure.subplots()
    extent = (-0.5, image.shape[1] - 0.5, image.shape[0] - 0.5, -0.5)  # axes in the frame's own pixels
    colours = _colour_map()
    valid = shown_values.compressed()
    top = int(valid.max()) if valid.size else 0
    if top > 1:
        low = max(int(valid.min()), 1)
        shown = axes.imshow(shown_values.clip(min=low), norm=LogNorm(vmin=low, vmax=top), cmap=colours,
                            interpolation="nearest", extent=extent)
    else:
        shown = axes.imshow(shown_values, norm=Normalize(vmin=0, vmax=1), cmap=colours, interpolation="nearest",
                            extent=extent)
    label = "counts" if block == 1 else f"counts (maximum of each {block} x {block} block)"
    figure.colorbar(shown, ax=axes, label=label)
    count = int(invalid_mask(image, invalid).sum()) if invalid is not None else 0
    if count:
        axes.legend(handles=[Patch(color=INVALID_COLOUR, label=f"invalid ({count:,} pixels)")], loc="upper right",
                    fontsize="small", framealpha=0.8)
    if title:
        axes.set_title(_plain_title(title), parse_math=False)
    checkpoint()
    figure.savefig(path, format="png", bbox_inches="tight")


def _colour_map() -> Any:
    from matplotlib import colormaps

    colours = colormaps["magma"].copy()
    colours.set_bad(INVALID_COLOUR)
    return colours


# ---------------------------------------------------------------------------


def save(path: str | os.PathLike[str], frames: Iterable[np.ndarray], shape: tuple[int, ...],
         metadata: dict[str, Any] | None = None, *, invalid: Invalid = NEGATIVE,
         compression: str | None = None, storage_options: dict[str, Any] | None = None) -> None:
    """Writes frames to ``path`` in the format its extension names.

    ``shape`` is (height, width) for one frame, (frames, height, width) for a
    stack; ``frames`` yields that many 2-D int32 arrays in order.
    ``invalid`` says which pixels are invalid (see `zebfile.gaps`; None for
    none): HDF5 and Zarr get a ``mask`` beside the data, the PNG preview
    draws them in their own colour. ``compression`` is one of the names in
    `COMPRESSIONS` for the format, or None for its default.

    The output appears under ``path`` only once complete, replacing what was
    there (through a symlink, keeping an existing file's permission bits,
    owner and group). Ctrl-C while writing leaves the old output as it was;
    one that comes too late to stop the write is raised once the new output
    is in place.

    ``path`` may be a URL (``s3://bucket/out.zarr``) for a Zarr store; see
    `_save_to_url`.
    """
    kind = format_of(path)
    compression = _checked_compression(kind, compression)
    if _sources.is_url(path):
        _save_to_url(str(path), kind, frames, shape, metadata, invalid, compression, storage_options)
        return
    check_replaceable(path)
    with holding_interrupts(), _native.Replacement(path, folder=kind == "zarr") as replacement:
        WRITERS[kind](replacement.temporary, frames, tuple(shape), dict(metadata or {}), invalid=invalid,
                      compression=compression)
        checkpoint()
        replacement.commit()


def _save_to_url(url: str, kind: str, frames: Iterable[np.ndarray], shape: tuple[int, ...],
                 metadata: dict[str, Any] | None, invalid: Invalid, compression: str,
                 storage_options: dict[str, Any] | None) -> None:
    """A Zarr store written through zarr's fsspec store with ``storage_options``,
    under a temporary prefix beside ``url`` and moved there once complete
    (an object store has no atomic rename; see `_sources.replacing_url`)."""
    if kind != "zarr":
        raise ValueError(f"{_sources.mask(url)}: only a Zarr store can be written to a URL")
    zarr = require("zarr", "writing Zarr")
    with _sources.replacing_url(url, storage_options, markers=("zarr.json", ".zarray", ".zgroup")) as temporary:
        store = zarr.storage.FsspecStore.from_url(temporary, storage_options=storage_options, read_only=False)
        write_zarr(store, frames, tuple(shape), dict(metadata or {}), invalid=invalid, compression=compression)


def output_size(path: str | os.PathLike[str], *, storage_options: dict[str, Any] | None = None) -> int:
    """Bytes of an output: a file's size, or the sum over a Zarr folder's files."""
    path = os.fspath(path)
    if _sources.is_url(path):
        return _sources.total_size(path, storage_options)
    if not os.path.isdir(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(folder, name)) for folder, _, names in os.walk(path) for name in names)


def describe_compressions() -> str:
    """One line per format with its compression names, the default first."""
    return "; ".join(f"{kind}: {', '.join(names)}" for kind, names in COMPRESSIONS.items() if len(names) > 1)


__all__ = ["COMPRESSIONS", "FORMATS", "HDF5_DATASET", "MASK", "check_replaceable", "checkpoint",
           "default_compression", "format_of", "holding_interrupts", "output_size", "reduce_for_preview",
           "require", "save", "save_preview"]
