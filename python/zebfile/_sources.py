"""Where frames come from: a local path, a URL that fsspec can open
(s3://, http(s)://, memory://, file://, ...) or an open binary file object.

This is the one module that knows fsspec; the readers ask it for bytes (a
whole file, or a range at its start) and hand them to the core's in-memory
decoding. fsspec is imported only when a URL is used.

What goes over the wire is kept small: a header is one range request at
the start of the object, a whole frame one plain request, and many frames
are fetched at once on fsspec's event loop while the frames that have
arrived are handed on (decoded) in threads.

Errors name the URL, as local errors name the file: FileNotFoundError,
PermissionError, or OSError saying the status, each with ``filename`` set to
the URL. A URL's ``user:password@`` part is shown masked everywhere, the
storage options are never shown, and the store's own exception is not
chained (its text may carry either).
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import errno
import os
import re
import secrets
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any

#: Frames fetched at once in a stack read. Each fetched frame waits in
#: memory until it is decoded, so this also bounds the bytes held. Few
#: enough that frames arrive one after another rather than all together at
#: the end, so that decoding overlaps the fetching (on loopback, 4 beat 8
#: and 16 clearly against lighttpd, and matched 8 against an S3 server).
FETCHES_AT_ONCE = 4

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*(::|://)")
_USERINFO = re.compile(r"(?<=://)[^/@\s'\"]*@")

Options = dict[str, Any] | None


def is_url(source: object) -> bool:
    """Whether ``source`` is a URL (a ``scheme://`` or fsspec's chained ``a::b``)."""
    return isinstance(source, str) and _URL.match(source) is not None


def is_file_object(source: object) -> bool:
    return not isinstance(source, (str, bytes, os.PathLike)) and hasattr(source, "read")


def is_local(source: object) -> bool:
    """Whether ``source`` is a local path (not a URL, not a file object)."""
    return isinstance(source, (str, bytes, os.PathLike)) and not is_url(source)


def mask(text: str) -> str:
    """``text`` with the ``user:password@`` part of every URL in it masked."""
    return _USERINFO.sub("***@", text)


def name_of(source: object) -> str:
    """How messages name ``source``: a path or masked URL, or a file object's name."""
    if isinstance(source, (str, bytes, os.PathLike)):
        return mask(os.fsdecode(source))
    fs, path = getattr(source, "fs", None), getattr(source, "path", None)
    if fs is not None and isinstance(path, str):
        return mask(fs.unstrip_protocol(path))
    name = getattr(source, "name", None)
    return mask(os.fsdecode(name)) if isinstance(name, (str, bytes, os.PathLike)) else "<file object>"


def _fsspec() -> Any:
    try:
        import fsspec
    except ImportError as error:
        raise ImportError(
            "reading from a URL needs the Python package fsspec, which is not installed "
            "(Debian: python3-fsspec; pip: fsspec; for s3:// also s3fs, for http(s):// also aiohttp)",
            name="fsspec") from error
    return fsspec


def filesystem(url: str, options: Options) -> tuple[Any, str]:
    """The fsspec file system serving ``url`` and the path it knows the URL by."""
    fsspec = _fsspec()
    try:
        return fsspec.core.url_to_fs(url, **(options or {}))
    except ImportError:
        raise
    except Exception as error:
        translated = translate(error, url, options)
    raise translated from None


def local_path(source: object, options: Options = None) -> str | bytes | os.PathLike[Any] | None:
    """The local path to read ``source`` from, or None when it is read as bytes.

    A ``file://`` URL (or any URL fsspec serves from the local file system)
    becomes its path, so it is read as a local file is.
    """
    if is_local(source):
        return source  # type: ignore[return-value]
    if not is_url(source):
        return None
    fs, path = filesystem(source, options)  # type: ignore[arg-type]
    if "file" in _protocols(fs) and "::" not in source:  # type: ignore[operator]
        return path
    return None


def _protocols(fs: Any) -> tuple[str, ...]:
    protocol = fs.protocol
    return (protocol,) if isinstance(protocol, str) else tuple(protocol)


# ---------------------------------------------------------------------------
# Errors


def _status(error: BaseException) -> int | None:
    """The HTTP status an exception (or one it was raised from) carries."""
    seen: set[int] = set()
    current: BaseException | None = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        status = getattr(current, "status", None)
        if isinstance(status, int):
            return status
        response = getattr(current, "response", None)
        if isinstance(response, dict):
            status = response.get("ResponseMetadata", {}).get("HTTPStatusCode")
            if isinstance(status, int):
                return status
        current = current.__cause__ or current.__context__
    return None


def _scrubbed(text: str, options: Options) -> str:
    """``text`` without credentials: URLs masked, and no storage option value."""
    text = mask(text)
    for value in _option_values(options):
        text = text.replace(value, "***")
    return text


def _option_values(options: Any) -> Iterable[str]:
    if isinstance(options, dict):
        for value in options.values():
            yield from _option_values(value)
    elif isinstance(options, (list, tuple)):
        for value in options:
            yield from _option_values(value)
    elif isinstance(options, str) and len(options) >= 4:
        yield options


def translate(error: BaseException, url: str, options: Options) -> OSError:
    """The store's exception as FileNotFoundError, PermissionError or OSError
    naming the (masked) URL."""
    name = mask(url)
    status = _status(error)
    if isinstance(error, FileNotFoundError) or status in (404, 410):
        return FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)
    if isinstance(error, PermissionError) or status in (401, 403):
        return PermissionError(errno.EACCES, f"access denied (status {status})" if status else
                               os.strerror(errno.EACCES), name)
    detail = _scrubbed(str(error), options) or type(error).__name__
    if status is not None:
        return OSError(errno.EIO, f"the server answered with status {status}: {detail}", name)
    return OSError(errno.EIO, f"{type(error).__name__}: {detail}", name)


# ---------------------------------------------------------------------------
# Fetching


def _wait(future: concurrent.futures.Future[Any]) -> Any:
    """The future's result, waiting in short steps so that Ctrl-C gets through;
    an interrupt cancels the work."""
    try:
        while True:
            try:
                return future.result(timeout=0.1)
            except concurrent.futures.TimeoutError:
                continue
    except BaseException:
        future.cancel()
        raise


def _fetch_one(source: object, options: Options, start: int | None, end: int | None) -> bytes:
    """Bytes [start, end) of one source (all of it with both None), untranslated."""
    if is_file_object(source):
        return _read_file_object(source, end)
    if is_local(source):
        with open(source, "rb") as stream:  # type: ignore[arg-type]
            return stream.read() if end is None else stream.read(end)
    fs, path = filesystem(source, options)  # type: ignore[arg-type]
    if getattr(fs, "async_impl", False):
        import asyncio
        return _wait(asyncio.run_coroutine_threadsafe(fs._cat_file(path, start=start, end=end), fs.loop))
    return fs.cat_file(path, start=start, end=end)


def _read_file_object(stream: Any, end: int | None) -> bytes:
    """A file object's bytes from where it stands; a head read (``end`` given)
    puts it back where it was when it can seek."""
    if end is None:
        return bytes(stream.read())
    seekable = getattr(stream, "seekable", lambda: False)()
    where = stream.tell() if seekable else None
    data = bytes(stream.read(end))
    if where is not None:
        stream.seek(where)
    return data


def fetch(source: object, options: Options = None, *, head: int | None = None) -> bytes:
    """The bytes of ``source``: all of them, or with ``head`` at most its first
    ``head`` bytes in one range request. Store errors name the URL."""
    try:
        data = _fetch_one(source, options, 0 if head is not None else None, head)
    except ImportError:
        raise
    except Exception as error:
        if not is_url(source):
            raise
        if head is not None and _status(error) == 416:
            return b""  # an empty object has no first bytes to give
        translated = translate(error, source, options)  # type: ignore[arg-type]
    else:
        # A server that ignores the range sends everything; keep what was asked for.
        return data if head is None else data[:head]
    raise translated from None


def fetch_each(sources: Sequence[object], options: Options, handle: Callable[[int, bytes], object], *,
               head: int | None = None, workers: int = 1,
               report: Callable[[int], object] | None = None) -> None:
    """Fetches many sources at once and calls ``handle(index, data)`` for each
    as it arrives, in ``workers`` threads (so decoding overlaps the fetching).

    Fetches run on fsspec's event loop (or in threads for a file system
    without one), at most ``FETCHES_AT_ONCE`` of them holding bytes at a
    time. The calling thread waits in short steps: on Ctrl-C or the first
    failure every fetch still running is cancelled, and the error is raised
    once the threads have stopped. ``report(done)`` follows each handled one.
    """
    import asyncio

    pending = iter(range(len(sources)))
    fetching: dict[concurrent.futures.Future[bytes], int] = {}
    handling: set[concurrent.futures.Future[object]] = set()
    failure: BaseException | None = None
    done = 0
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, workers), thread_name_prefix="zebfile-fetch")

    def start_next() -> None:
        index = next(pending, None)
        if index is None:
            return
        source = sources[index]
        if is_url(source):
            fs, path = filesystem(source, options)  # type: ignore[arg-type]
            if getattr(fs, "async_impl", False):
                coroutine = fs._cat_file(path, start=0 if head else None, end=head)
                fetching[asyncio.run_coroutine_threadsafe(coroutine, fs.loop)] = index
                return
        fetching[pool.submit(_fetch_one, source, options, 0 if head else None, head)] = index

    try:
        for _ in range(FETCHES_AT_ONCE):
            start_next()
        while (fetching or handling) and failure is None:
            ready, _ = concurrent.futures.wait([*fetching, *handling], timeout=0.1,
                                               return_when=concurrent.futures.FIRST_COMPLETED)
            for future in ready:
                if future in handling:
                    handling.discard(future)  # type: ignore[arg-type]
                    future.result()
                    done += 1
                    if report is not None:
                        report(done)
                    start_next()
                    continue
                index = fetching.pop(future)  # type: ignore[arg-type]
                error = future.exception()
                if error is not None and head is not None and _status(error) == 416:
                    handling.add(pool.submit(handle, index, b""))
                    continue
                if error is not None:
                    source = sources[index]
                    failure = translate(error, source, options) if is_url(source) else error  # type: ignore[arg-type]
                    break
                data = future.result()
                handling.add(pool.submit(handle, index, data if head is None else data[:head]))
    finally:
        # The rest is cancelled on any way out: an error, Ctrl-C, or a failure.
        for future in [*fetching, *handling]:
            future.cancel()
        pool.shutdown(wait=True, cancel_futures=True)
    if failure is not None:
        raise failure


# ---------------------------------------------------------------------------
# Listing


def has_magic(url: str) -> bool:
    # '?' starts a query in a URL, so only '*' and '[' make a pattern.
    return "*" in url or "[" in url


def list_frames(url: str, options: Options = None, suffix: str = ".zeb") -> list[str]:
    """The frame URLs a folder URL (its ``*.zeb`` objects) or a glob pattern
    names, unsorted; a URL of one frame, as it is. None found raises
    FileNotFoundError naming the URL."""
    fs, path = filesystem(url, options)
    try:
        if has_magic(url):
            found = [fs.unstrip_protocol(p) if not is_url(p) else p for p in fs.glob(path)]
            what = "no object matches this pattern"
        elif url.endswith("/") or (not url.lower().endswith(suffix) and fs.isdir(path)):
            found = [entry["name"] for entry in fs.ls(path, detail=True)
                     if entry.get("type") != "directory" and entry["name"].lower().endswith(suffix)]
            found = [fs.unstrip_protocol(p) if not is_url(p) else p for p in found]
            what = f"no {suffix} objects in this folder"
        else:
            return [url]
    except Exception as error:
        translated = translate(error, url, options)
    else:
        if not found:
            raise FileNotFoundError(errno.ENOENT, what, mask(url))
        return _with_userinfo(found, url)
    raise translated from None


def _with_userinfo(found: list[str], url: str) -> list[str]:
    """Listed URLs carry the folder URL's ``user:password@`` (a listing
    gives them without it, and reading them needs it)."""
    userinfo = _USERINFO.search(url)
    if userinfo is None:
        return found
    return [p if _USERINFO.search(p) else p.replace("://", "://" + userinfo.group(0), 1) for p in found]


# ---------------------------------------------------------------------------
# Writing


@contextlib.contextmanager
def replacing_url(url: str, options: Options = None, *, markers: Sequence[str] = ()) -> Iterator[str]:
    """Yields a temporary URL beside ``url`` to write a folder (a Zarr store)
    under; once the block succeeds, the store moves to ``url``.

    An object store has no atomic rename: the move copies every object and
    then deletes the temporary ones, so a failure in the move itself can
    leave part of the store under ``url``; a failure while writing leaves
    nothing there. Anything already at ``url`` that holds none of
    ``markers`` is refused, not replaced.
    """
    fs, path = filesystem(url, options)
    path = path.rstrip("/")
    parent, _, name = path.rpartition("/")
    temporary = f"{parent}/.{name}.{secrets.token_hex(6)}.tmp" if parent else f".{name}.{secrets.token_hex(6)}.tmp"
    try:
        if fs.exists(path) and not any(fs.exists(f"{path}/{marker}") for marker in markers):
            raise FileExistsError(errno.EEXIST, "exists and is not a store this can replace", mask(url))
        yield fs.unstrip_protocol(temporary)
        fs.invalidate_cache()
        if fs.exists(path):
            fs.rm(path, recursive=True)
        # Object by object: a recursive move also tries the folder entries
        # a listing shows, which are no objects of their own on S3.
        written = fs.find(temporary)
        fs.copy(written, [path + name[len(temporary):] for name in written])
        fs.rm(temporary, recursive=True)
    except BaseException as error:
        with contextlib.suppress(Exception):
            fs.invalidate_cache()
            if fs.exists(temporary):
                fs.rm(temporary, recursive=True)
        if not isinstance(error, OSError) or error.filename == mask(url):
            raise
        translated = translate(error, url, options)  # the store's own error may show the options
    else:
        return
    raise translated from None


def total_size(url: str, options: Options = None) -> int:
    """Bytes under ``url``: an object's size, or the sum over a folder's."""
    fs, path = filesystem(url, options)
    fs.invalidate_cache()
    return int(fs.du(path, total=True))
