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
import queue
import re
import threading
import uuid
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _native, _sources
from ._progress import Progress, progress_reporter
from .read import Path, decode_named, header_from_bytes, imread, read_header
from .write import HEADER_FIELDS

if TYPE_CHECKING:
    from dask.array.core import Array as DaskArray

Files = Path | Iterable[Path]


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
        return [os.fsdecode(path) if isinstance(path, (bytes, os.PathLike)) else path for path in files]
    if _sources.is_url(files):
        return sorted(_sources.list_frames(files, storage_options), key=natural_key)  # type: ignore[arg-type]
    name = os.fsdecode(files)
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


def _fetched_headers(paths: list[str], storage_options: dict[str, Any] | None) -> list[dict[str, int]]:
    """Every header, fetched at once: one range request of 36 bytes a URL."""
    heads: list[bytes] = [b""] * len(paths)
    _sources.fetch_each(paths, storage_options, heads.__setitem__, head=36)
    return [header_from_bytes(head, _sources.name_of(path)) for head, path in zip(heads, paths)]


def read_headers(paths: list[str], *, storage_options: dict[str, Any] | None = None,
                 ) -> tuple[list[dict[str, int]], tuple[int, int]]:
    """Reads every header and returns them with the frames' (height, width).

    The first frame's layout is checked in full (its shape sizes the stack);
    every other frame must have the same width and height. Frames that are
    not local files are checked on their headers alone.
    """
    if not paths:
        raise ValueError("no frames to read: the list of files is empty")
    fetched = None if all(map(_sources.is_local, paths)) else _fetched_headers(paths, storage_options)
    first = _native.read_layout(os.fsencode(paths[0])) if fetched is None else fetched[0]
    first = {key: first[key] for key in HEADER_FIELDS}
    shape = (first["height"], first["width"])
    headers = [first]
    for index, path in enumerate(paths[1:], 1):
        header = read_header(path) if fetched is None else fetched[index]
        headers.append(_same_shape(header, path, paths[0], shape))
    return headers, shape


def _same_shape(header: dict[str, int], path: Any, first: Any, shape: tuple[int, int]) -> dict[str, int]:
    """The six fields of a frame's header, once its shape is the first frame's."""
    if (header["height"], header["width"]) != shape:
        raise ValueError(
            f"frame '{_sources.name_of(path)}' is {header['width']} x {header['height']} pixels, "
            f"the first frame '{_sources.name_of(first)}' is {shape[1]} x {shape[0]}")
    return {key: header[key] for key in HEADER_FIELDS}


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


def _decode_in_threads(paths: list[str], stack: np.ndarray, workers: int,
                       report: Callable[[int], object]) -> None:
    """Decodes frame i into stack[i] in worker threads.

    The calling thread only waits, in short steps, so Ctrl-C reaches it at
    once. On the first failure or an interrupt the workers stop before their
    next frame and the error is raised here, once every worker has finished.
    """
    next_index = iter(range(len(paths)))
    take = threading.Lock()
    stop = threading.Event()
    finished: queue.SimpleQueue[BaseException | None] = queue.SimpleQueue()

    def work() -> None:
        try:
            while not stop.is_set():
                with take:
                    index = next(next_index, None)
                if index is None:
                    return
                imread(paths[index], out=stack[index])
                finished.put(None)
        except BaseException as error:  # handed to the calling thread
            finished.put(error)

    threads = [threading.Thread(target=work, name=f"zebfile-read-{k}", daemon=True)
               for k in range(workers)]
    for thread in threads:
        thread.start()
    try:
        done = 0
        while done < len(paths):
            try:
                outcome = finished.get(timeout=0.1)
            except queue.Empty:
                continue
            if outcome is not None:
                raise outcome
            done += 1
            report(done)
    finally:
        stop.set()
        for thread in threads:
            thread.join()


def read_stack(files: Files, *, out: npt.NDArray[np.int32] | None = None, workers: int | None = None,
               progress: Progress = False, storage_options: dict[str, Any] | None = None,
               ) -> tuple[list[dict[str, int]], npt.NDArray[np.int32]]:
    """Reads many frames of one shape into a stack: returns (headers, stack),
    ``stack`` of shape (frames, height, width), int32.

    ``files``: a sequence of paths, a folder (its ``*.zeb`` files) or a glob
    pattern (see ``frame_paths``). Every header is read first, and a frame
    whose width or height differs from the first is refused before any pixel
    is decoded. ``out``: an existing (frames, height, width) int32 array to
    fill, such as an ``np.memmap`` or ``np.lib.format.open_memmap`` of a file,
    so that a run larger than memory streams to disk. ``workers``: threads
    decoding at once (default: one per core, at most one per frame; 1 decodes
    in the calling thread). ``progress``: True shows a tqdm bar; a callable
    gets (done, total) after each frame.

    The first failure stops the remaining work and is raised; every error
    names its file. URLs are fetched many at once through fsspec (with
    ``storage_options``), each frame decoded as it arrives; there the first
    frame's header sizes the stack and every other frame's is checked when
    its bytes arrive, before it is decoded (one request a frame, not two).
    """
    paths = frame_paths(files, storage_options=storage_options)
    remote = not all(map(_sources.is_local, paths))
    headers, (height, width) = read_headers(paths[:1] if remote else paths, storage_options=storage_options)
    shape = (len(paths), height, width)
    if out is None:
        stack = np.empty(shape, dtype=np.int32)
    else:
        stack = _checked_stack(out, shape)
    if workers is None:
        workers = os.process_cpu_count() or 1
    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    workers = min(workers, len(paths))
    report, close = progress_reporter(progress, len(paths), "read_stack")
    try:
        if remote:
            headers += [{}] * (len(paths) - 1)

            def place(index: int, data: bytes) -> None:
                name = _sources.name_of(paths[index])
                if len(data) >= 36:  # shorter: the decoder says what is missing
                    _same_shape(header_from_bytes(data, name), paths[index], paths[0], (height, width))
                headers[index] = decode_named(data, stack[index], name)[0]
            _sources.fetch_each(paths, storage_options, place, workers=workers, report=report)
        elif workers == 1:
            for index, path in enumerate(paths):
                imread(path, out=stack[index])
                report(index + 1)
        else:
            _decode_in_threads(paths, stack, workers, report)
    finally:
        close()
    return headers, stack


def _read_chunk(path: str, shape: tuple[int, int], storage_options: dict[str, Any] | None = None) -> np.ndarray:
    """One chunk of a lazy stack: the frame shaped (1, height, width)."""
    chunk = np.empty((1, *shape), dtype=np.int32)
    imread(path, out=chunk, storage_options=storage_options)
    return chunk


def lazy_stack(files: Files, *, storage_options: dict[str, Any] | None = None) -> DaskArray:
    """A Dask array of shape (frames, height, width), int32, one chunk per
    frame, built from the headers alone (``files`` as for ``read_stack``).

    Each chunk is decoded, with the interpreter lock released, when it is
    computed: on dask's threaded scheduler or on a ``distributed`` cluster
    whose workers can import zebfile and read the files. For URLs each
    task carries the URL and ``storage_options``, never the bytes: the
    workers fetch their frames from the store themselves.
    """
    try:
        from dask.array.core import Array
        from dask.highlevelgraph import HighLevelGraph
    except ImportError as error:
        raise ImportError("lazy_stack needs dask: install dask with its array extra "
                          "(pip install 'dask[array]', or Debian's python3-dask)") from error
    paths = frame_paths(files, storage_options=storage_options)
    _, shape = read_headers(paths, storage_options=storage_options)
    # One task a frame, written out directly: a stack of from_delayed arrays
    # takes a layer per frame, slow to build for thousands of frames. The
    # name is new each call, so a changed file is never served from an
    # earlier result.
    name = f"zeb-frames-{uuid.uuid4().hex}"
    tasks: dict[Any, Any] = {(name, index, 0, 0): (_read_chunk, path, shape, storage_options) for index, path in enumerate(paths)}
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=())
    chunks = ((1,) * len(paths), (shape[0],), (shape[1],))
    return Array(graph, name, chunks=chunks, dtype=np.int32)  # type: ignore[no-untyped-call]
