"""Many frames: the list of files of a run, a parallel stack reader and lazy
Dask stacks.

Frames are decoded by ``zebfile._native`` with the interpreter lock
released, each straight into its slice of the stack, so a thread pool (or
dask's threaded scheduler) decodes as many frames at once as there are cores.
"""

from __future__ import annotations

import errno
import glob
import os
import re
import uuid
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _fanout, _native, _sources
from ._format import HEADER_FIELDS, HEADER_SIZE, Path, fs_name, in_file, parse_header
from ._progress import Progress, progress_reporter
from .read import decode_named, imread, read_header

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray

Files = Path | Iterable[Path]
Headers = Sequence[dict[str, int]]


def natural_key(path: str) -> tuple[Any, ...]:
    """Sorts digit runs by their value, so that frame_2 comes before frame_10."""
    parts = re.split(r"(\d+)", path)
    return tuple(int(part) if index % 2 else part for index, part in enumerate(parts)), path


def frame_paths(files: Files, *, storage_options: dict[str, Any] | None = None) -> list[str]:
    """The frames of a run, as a list of paths.

    ``files`` is a sequence of paths (kept in its order), or one path: a
    folder (its ``*.zeb`` files), a file, or a glob pattern. Folders and
    patterns are listed in natural order (frame_2 before frame_10). A folder
    or pattern with no frames raises FileNotFoundError naming it. URLs (a
    folder ``s3://bucket/run/``, a pattern, one object) list the same way,
    through fsspec with ``storage_options``; an open file is one frame.
    """
    if _sources.is_file_object(files):
        return [files]  # type: ignore[list-item]
    if not isinstance(files, (str, bytes, os.PathLike)):
        return [path if _sources.is_file_object(path) else _checked_name(path) for path in files]
    if _sources.is_url(files):
        return sorted(_sources.list_frames(files, storage_options), key=natural_key)  # type: ignore[arg-type]
    name = _checked_name(files)
    if os.path.isdir(name):
        found = glob.glob(os.path.join(glob.escape(name), "*.zeb"))
        if not found:
            raise FileNotFoundError(errno.ENOENT, "no .zeb files in this folder", name)
    elif os.path.exists(name):
        return [name]
    else:
        found = glob.glob(name)
        if not found:
            raise FileNotFoundError(errno.ENOENT, "no file matches this name or pattern", name)
    return sorted(found, key=natural_key)


def _checked_name(path: Path) -> str:
    fs_name(path)
    return os.fsdecode(path)


def read_headers(paths: list[str], *, workers: int | None = None, storage_options: dict[str, Any] | None = None,
                 ) -> tuple[list[dict[str, int]], tuple[int, int]]:
    """Reads every header and returns them with the frames' (height, width).

    The first frame's layout is checked in full (its shape sizes the stack);
    every other frame must have the same width and height. ``workers`` as
    for ``read_stack``; an error names its frame and file as there. Frames
    that are not local files are checked on their headers alone, fetched
    all at once: one range request of 36 bytes a URL.
    """
    if not paths:
        raise ValueError("no frames to read: the list of files is empty")
    if not all(map(_sources.is_local, paths)):
        return _fetched_headers(paths, storage_options)
    headers: list[dict[str, int]] = [{}] * len(paths)

    def read_first(index: int) -> None:
        headers[0] = _native.read_layout(fs_name(paths[0]))

    def read_other(index: int) -> None:
        headers[index + 1] = _same_shape(read_header(paths[index + 1]), shape, paths[0], paths[index + 1])

    _fanout.run(read_first, 1, workers=1, progress=False, caller="read_headers",
                describe=lambda index: (0, paths[0]))
    shape = (headers[0]["height"], headers[0]["width"])
    _fanout.run(read_other, len(paths) - 1, workers=workers, progress=False, caller="read_headers",
                describe=lambda index: (index + 1, paths[index + 1]))
    return headers, shape


def _same_shape(header: dict[str, int], shape: tuple[int, int], first: Any, path: Any) -> dict[str, int]:
    """The six fields of a frame's header, once its shape is the first frame's."""
    if (header["height"], header["width"]) != shape:
        raise ValueError(f"the frame is {header['width']} x {header['height']} pixels, the first frame "
                         f"({_sources.name_of(first)}) is {shape[1]} x {shape[0]}" + in_file(_sources.name_of(path)))
    return {key: header[key] for key in HEADER_FIELDS}


def _fetched_headers(paths: list[str], storage_options: dict[str, Any] | None,
                     ) -> tuple[list[dict[str, int]], tuple[int, int]]:
    heads: list[bytes] = [b""] * len(paths)
    _sources.fetch_each(paths, storage_options, heads.__setitem__, head=HEADER_SIZE)
    headers: list[dict[str, int]] = []
    for index, path in enumerate(paths):
        try:
            header = parse_header(heads[index], _sources.name_of(path))
            shape = (header["height"], header["width"]) if index == 0 else shape
            headers.append(_same_shape(header, shape, paths[0], path))
        except ValueError as error:
            raise _fanout.named(error, index, _sources.name_of(path)) from None
    return headers, shape


def _given_shape(headers: Headers, paths: list[str]) -> tuple[int, int]:
    """The frames' (height, width) from headers the caller has read already."""
    if len(headers) != len(paths):
        raise ValueError(f"{len(headers)} headers were given for {len(paths)} frames")
    if not paths:
        raise ValueError("no frames to read: the list of files is empty")
    return headers[0]["height"], headers[0]["width"]


def _check_shape(header: dict[str, int], shape: tuple[int, int], path: str) -> None:
    """Refuses a frame whose header changed between the header pass and its
    decoding: a 3 x 8 frame has the pixel count of a 4 x 6 one, so only its
    shape tells that its pixels do not fit the stack."""
    if (header["height"], header["width"]) != shape:
        raise ValueError(f"the frame is {header['width']} x {header['height']} pixels, it was "
                         f"{shape[1]} x {shape[0]} when the headers were read" + in_file(path))


def _run_name(files: Files, paths: list[str]) -> str:
    if isinstance(files, (str, bytes, os.PathLike)):
        return repr(os.fsdecode(files))
    return f"{paths[0]!r} to {paths[-1]!r}"


def _new_stack(shape: tuple[int, int, int], files: Files, paths: list[str]) -> np.ndarray:
    try:
        return np.empty(shape, dtype=np.int32)
    except MemoryError:
        size = shape[0] * shape[1] * shape[2] * 4
        raise MemoryError(
            f"no memory for a stack of {shape[0]} frames of {shape[2]} x {shape[1]} int32 values "
            f"({size} bytes); pass out=, such as np.lib.format.open_memmap(...), to read it into a file "
            f"(frames {_run_name(files, paths)})") from None


def _checked_stack(out: np.ndarray, shape: tuple[int, int, int]) -> np.ndarray:
    if not isinstance(out, np.ndarray):
        raise ValueError(f"out must be a NumPy int32 array, not {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}, the stack needs {shape}")
    if out.dtype != np.dtype(np.int32) or not out.dtype.isnative:
        raise ValueError(f"out must hold native int32 values, not {out.dtype}")
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("out must be a C-contiguous, writable array")
    return out


def read_stack(files: Files, *, headers: Headers | None = None, out: npt.NDArray[np.int32] | None = None,
               workers: int | None = None, progress: Progress = False,
               storage_options: dict[str, Any] | None = None,
               ) -> tuple[list[dict[str, int]], npt.NDArray[np.int32]]:
    """Reads many frames of one shape into a stack: returns (headers, stack),
    ``stack`` of shape (frames, height, width), int32.

    ``files``: a sequence of paths, a folder (its ``*.zeb`` files) or a glob
    pattern (see ``frame_paths``). Every header is read first, and a frame
    whose width or height differs from the first is refused before any pixel
    is decoded. ``headers``: the headers of these frames as ``read_headers``
    returned them, if the caller has read them already; each frame's shape
    is still checked as it is decoded. ``out``: an existing (frames, height,
    width) int32 array to fill, such as an ``np.memmap`` or
    ``np.lib.format.open_memmap`` of a file, so that a run larger than
    memory streams to disk. ``workers``: threads decoding at once (default:
    one per core, at most one per frame; 1 decodes in the calling thread).
    ``progress``: True shows a tqdm bar; a callable gets (done, total)
    after each frame.

    The first failure stops the remaining work and is raised naming its
    frame and file; the headers returned are those of the pixels decoded.

    URLs are fetched many at once through fsspec (with ``storage_options``),
    each frame decoded as it arrives; there the first frame's header sizes
    the stack and every other frame's is checked when its bytes arrive,
    before it is decoded (one request a frame, not two).
    """
    paths = frame_paths(files, storage_options=storage_options)
    remote = not all(map(_sources.is_local, paths))
    if headers is None and remote:
        height, width = read_headers(paths[:1], storage_options=storage_options)[1]
    elif headers is None:
        headers, (height, width) = read_headers(paths, workers=workers)
    else:
        height, width = _given_shape(headers, paths)
    shape = (len(paths), height, width)
    stack = _new_stack(shape, files, paths) if out is None else _checked_stack(out, shape)
    decoded: list[dict[str, int]] = [{}] * len(paths)
    if remote:
        _fetch_stack(paths, stack, decoded, workers, progress, storage_options)
        return decoded, stack

    def read_frame(index: int) -> None:
        header, _ = imread(paths[index], out=stack[index])
        _check_shape(header, (height, width), paths[index])
        decoded[index] = header

    _fanout.run(read_frame, len(paths), workers=workers, progress=progress, caller="read_stack",
                describe=lambda index: (index, paths[index]))
    return decoded, stack


def _fetch_stack(paths: list[str], stack: np.ndarray, decoded: list[dict[str, int]], workers: int | None,
                 progress: Progress, storage_options: dict[str, Any] | None) -> None:
    """read_stack's frames from a store: fetched many at once, each checked
    against the first frame's shape and decoded into its slice as it arrives."""
    shape = stack.shape[1:]

    def place(index: int, data: bytes) -> None:
        name = _sources.name_of(paths[index])
        try:
            if len(data) >= HEADER_SIZE:  # shorter: the decoder says what is missing
                _same_shape(parse_header(data, name), shape, paths[0], paths[index])
            decoded[index] = decode_named(data, stack[index], name)[0]
        except Exception as error:
            raise _fanout.named(error, index, name) from None

    report, close = progress_reporter(progress, len(paths), "read_stack")
    try:
        _sources.fetch_each(paths, storage_options, place, workers=_fanout.worker_count(workers, len(paths)),
                            report=report)
    finally:
        close()


def _read_chunk(path: str, shape: tuple[int, int], storage_options: dict[str, Any] | None = None) -> np.ndarray:
    """One chunk of a lazy stack: the frame shaped (1, height, width)."""
    chunk = np.empty((1, *shape), dtype=np.int32)
    header, _ = imread(path, out=chunk, storage_options=storage_options)
    _check_shape(header, shape, path)
    return chunk


def lazy_stack(files: Files, *, headers: Headers | None = None,
               storage_options: dict[str, Any] | None = None) -> DaskArray:
    """A Dask array of shape (frames, height, width), int32, one chunk per
    frame, built from the headers alone (``files`` and ``headers`` as for
    ``read_stack``).

    Each chunk is decoded, with the interpreter lock released, when it is
    computed: on dask's threaded scheduler or on a ``distributed`` cluster
    whose workers can import zebfile and read the files. A frame whose
    shape has changed since the headers were read raises ValueError then.
    For URLs each task carries the URL and ``storage_options``, never the
    bytes: the workers fetch their frames from the store themselves.
    """
    try:
        from dask.array.core import Array
        from dask.highlevelgraph import HighLevelGraph
    except ImportError as error:
        raise ImportError("lazy_stack needs dask: install dask with its array extra "
                          "(pip install 'dask[array]', or Debian's python3-dask)") from error
    paths = frame_paths(files, storage_options=storage_options)
    shape = (read_headers(paths, storage_options=storage_options)[1] if headers is None
             else _given_shape(headers, paths))
    # One task a frame, written out directly: a stack of from_delayed arrays
    # takes a layer per frame, slow to build for thousands of frames. The
    # name is new each call, so a changed file is never served from an
    # earlier result.
    name = f"zeb-frames-{uuid.uuid4().hex}"
    tasks: dict[Any, Any] = {(name, index, 0, 0): (_read_chunk, path, shape, storage_options) for index, path in enumerate(paths)}
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=())
    chunks = ((1,) * len(paths), (shape[0],), (shape[1],))
    return Array(graph, name, chunks=chunks, dtype=np.int32)  # type: ignore[no-untyped-call]
