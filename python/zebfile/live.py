"""Following a run: every frame of a folder as soon as it is complete.

A detector writes its frames into a folder while a run goes on, often in
place, the file growing in pieces. A frame's header and lookup table say
exactly how many bytes the file must hold, so a frame is read only once the
file holds all of them: never a half-written frame, and no guessing from
timestamps or sentinel files.

    for path, header, image in zebfile.follow("run/", timeout=60):
        ...

The folder is watched through file-system events (inotify, through
watchdog) where the file system delivers them, and polled where it does not
(NFS, SMB, FUSE mounts) or when ``poll`` is given.
"""

from __future__ import annotations

import argparse
import atexit
import contextlib
import fnmatch
import glob
import json
import math
import os
import queue
import re
import stat
import sys
import threading
import time
import warnings
import weakref
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._format import HEADER_SIZE, HEADER_STRUCT, INT32_STRUCT
from .gaps import invalid_mask
from .read import Path, decode
from .stack import natural_key

Frame = tuple[str, dict[str, int], np.ndarray]


class FollowWarning(UserWarning):
    """A frame that ``follow(..., errors="skip")`` passed over: stuck short,
    damaged or unreadable. The message names the file."""


#: Seconds between two looks at a folder that is polled, unless ``poll`` says.
DEFAULT_POLL = 0.25

# The longest wait in one step, so that a stop request and the staleness of
# a waiting file are seen in time even when no event comes.
_STEP = 0.25

# With events, the whole folder is listed again now and then all the same:
# an event queue that overflowed loses events without saying which.
_RESCAN = 2.0

# File systems whose changes made elsewhere send no inotify events here.
_POLLED_FILESYSTEMS = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "lustre", "gpfs",
                       "beegfs", "glusterfs", "ncpfs", "davfs"}

_AFTER_TABLE = INT32_STRUCT.size  # the field between the table and the pixel section


# ---------------------------------------------------------------------------
# How many bytes a frame needs


def _byte_tables() -> tuple[np.ndarray, np.ndarray]:
    """For each possible table byte: the bytes its four width codes take in
    the pixel section (1, 2 or 4 each), and whether one of them is invalid."""
    codes = (np.arange(256)[:, None] >> np.array([0, 2, 4, 6])) & 3
    return np.array([1, 2, 4, 0])[codes].sum(axis=1), (codes == 3).any(axis=1)


_CODE_BYTES = np.array([1, 2, 4, 0])
_BYTE_COST, _BYTE_INVALID = _byte_tables()


@dataclass
class _Need:
    """What a file needs to be complete: ``size`` bytes, exactly when
    ``exact``, else at least (the header or table is still missing).
    ``damage`` holds the reason when the bytes held already show that the
    frame can never be read."""
    size: int
    exact: bool
    damage: str | None = None


def _damage_in(head: bytes) -> str:
    """The reader's own words for what is wrong with a header or table."""
    try:
        decode(head)
    except ValueError as error:
        return str(error)
    return "the header does not describe a readable image"  # pragma: no cover - decode refuses these


def bytes_needed(fd: int, held: int) -> _Need:
    """The size the file on ``fd`` (holding ``held`` bytes) must reach.

    Read from the header and, for a compressed frame, from the width codes
    of the lookup table: the first row and one more pixel take four bytes
    each, every other pixel the one, two or four bytes its code gives. A raw
    frame takes width * height * bytes_per_pixel.
    """
    minimum = HEADER_SIZE + _AFTER_TABLE
    if held < HEADER_SIZE:
        return _Need(minimum, exact=False)
    head = os.pread(fd, HEADER_SIZE, 0)
    if len(head) < HEADER_SIZE:
        return _Need(minimum, exact=False)
    _, _, width, height, _, bytes_per_pixel, compressed, table_length = HEADER_STRUCT.unpack_from(head)
    pixels = width * height
    compressed_rows = compressed != 0 and pixels > 0 and height >= 2
    codes = pixels - width - 1 if compressed_rows else 0
    table_used = (codes + 3) // 4
    if (width < 0 or height < 0 or pixels > 2**31 - 1 or table_length < table_used
            or (compressed == 0 and bytes_per_pixel > 4)):
        return _Need(held, exact=True, damage=_damage_in(head))
    section_at = HEADER_SIZE + table_length + _AFTER_TABLE
    if held < section_at:
        return _Need(section_at, exact=False)
    if compressed == 0:
        section = pixels * max(bytes_per_pixel, 0)
    elif pixels == 0:
        section = 0
    elif height == 1:
        section = 4 * width
    else:
        table = np.frombuffer(os.pread(fd, table_used, HEADER_SIZE), dtype=np.uint8)
        if len(table) < table_used:  # cut since it was measured: look again later
            return _Need(section_at, exact=False)
        whole, tail = divmod(codes, 4)
        last = (int(table[-1]) >> (2 * np.arange(tail))) & 3 if tail else np.zeros(0, dtype=np.int64)
        # A count of each byte value, then a table lookup: a few times faster
        # than looking up every byte of a large table.
        values = np.bincount(table[:whole], minlength=256)
        if values[_BYTE_INVALID].any() or (last == 3).any():
            return _Need(held, exact=True, damage=_damage_in(os.pread(fd, section_at, 0)))
        section = 4 * (width + 1) + int(values @ _BYTE_COST) + int(_CODE_BYTES[last].sum())
    return _Need(section_at + section, exact=True)


# ---------------------------------------------------------------------------
# Watching the folder


def _mount_type(folder: str, mounts: str | None = None) -> str:
    """The file-system type of the mount that holds ``folder``, or "";
    ``mounts`` is a mount table in the form of /proc/self/mounts (by default, that)."""
    if mounts is None:
        try:
            with open("/proc/self/mounts", encoding="utf-8", errors="replace") as table:
                mounts = table.read()
        except OSError:
            return ""
    real = os.path.realpath(folder)
    best, kind = "", ""
    for line in mounts.splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        # Mount points escape spaces and the like as octal (\040).
        point = re.sub(r"\\([0-7]{3})", lambda code: chr(int(code[1], 8)), fields[1])
        inside = real == point or real.startswith(point.rstrip("/") + "/")
        if inside and len(point) >= len(best):
            best, kind = point, fields[2]
    return kind


def needs_polling(folder: str, mounts: str | None = None) -> bool:
    """Whether changes to ``folder`` may come without inotify events: network
    and FUSE file systems, where another machine or a user-space server
    writes."""
    kind = _mount_type(folder, mounts)
    return kind in _POLLED_FILESYSTEMS or kind.startswith("fuse")


class _Poller:
    """Lists the whole folder once every interval, counted from the start of
    the last listing (so the time spent reading frames does not stretch it)."""

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self.listed_at = time.monotonic()

    def wait(self, seconds: float, stop: threading.Event) -> set[str] | None:
        due = self.listed_at + self.interval
        if (early := due - time.monotonic()) > 0:
            stop.wait(min(seconds, early))
            if time.monotonic() < due:
                return set()  # woken for a deadline of the caller's: only the waiting files are looked at
        self.listed_at = time.monotonic()
        return None

    def close(self) -> None:
        pass


class _Events:
    """Names of the files that changed, from inotify events through watchdog."""

    def __init__(self, folder: str) -> None:
        from watchdog.events import FileSystemEventHandler
        from watchdog.observers import Observer

        names: queue.SimpleQueue[str] = queue.SimpleQueue()

        class Handler(FileSystemEventHandler):
            def on_any_event(self, event: Any) -> None:
                if event.is_directory:
                    return
                for path in (event.src_path, getattr(event, "dest_path", "")):
                    if path:
                        names.put(os.path.basename(os.fsdecode(path)))

        self.names = names
        self.observer = Observer()
        self.observer.schedule(Handler(), folder, recursive=False)
        # The watch is in place when start() returns, before the first listing.
        self.observer.start()
        _watching.add(self)
        self.listed_at = time.monotonic()

    def wait(self, seconds: float, stop: threading.Event) -> set[str] | None:
        if time.monotonic() - self.listed_at >= _RESCAN:
            self.listed_at = time.monotonic()
            return None
        changed: set[str] = set()
        try:
            changed.add(self.names.get(timeout=max(0.0, min(seconds, _STEP))))
        except queue.Empty:
            return changed
        while True:
            try:
                changed.add(self.names.get_nowait())
            except queue.Empty:
                return changed

    def close(self) -> None:
        _watching.discard(self)
        self.observer.stop()
        self.observer.join()


# Watchers of iterators never finished nor closed: stopped at exit, while
# their threads can still be joined (an iterator left open until the
# interpreter is finalised could not stop its threads any more).
_watching: weakref.WeakSet[_Events] = weakref.WeakSet()


@atexit.register
def _stop_watching() -> None:
    for events in list(_watching):
        events.close()


def _watcher(folder: str, poll: float | None) -> _Poller | _Events:
    if poll is not None:
        return _Poller(poll)
    if not needs_polling(folder):
        try:
            return _Events(folder)
        except (ImportError, OSError):
            pass  # no watchdog, or no inotify watches left: polling still works
    return _Poller(DEFAULT_POLL)


# ---------------------------------------------------------------------------
# The files of the run


@dataclass
class _Pending:
    """A frame file seen but not yet complete."""
    ident: tuple[int, int]
    size: int
    grown_at: float
    need: _Need | None = None
    measured_at_size: int = -1


def _ignored(name: str) -> bool:
    # zebfile.write's temporary names start with a dot; other writers end theirs in .tmp.
    return name.startswith(".") or name.endswith(".tmp")


class _Run:
    """The frame files of one folder: which are complete, which wait, which failed."""

    def __init__(self, folder: str, pattern: str, stale: float) -> None:
        self.folder, self.pattern, self.stale = folder, pattern, stale
        self.pending: dict[str, _Pending] = {}
        self.finished: set[str] = set()

    def _matches(self, name: str) -> bool:
        return not _ignored(name) and fnmatch.fnmatchcase(name, self.pattern) and name not in self.finished

    def _listed(self) -> set[str]:
        with os.scandir(self.folder) as entries:
            return {entry.name for entry in entries if self._matches(entry.name)}

    def look(self, changed: set[str] | None, now: float) -> tuple[list[str], list[BaseException]]:
        """Looks at the changed names (every name when None) and at every
        waiting file, in natural order. Returns the names now complete and
        the failures (stuck or damaged files), which are then left alone."""
        names = self._listed() if changed is None else {n for n in changed if self._matches(n)}
        names |= set(self.pending)
        complete: list[str] = []
        failures: list[BaseException] = []
        for name in sorted(names, key=natural_key):
            try:
                state = self._probe(name, now)
            except OSError as error:
                self.pending.pop(name, None)
                if not isinstance(error, FileNotFoundError):
                    failures.append(error)
                    self.finished.add(name)
                continue
            if state is None:
                continue
            need = state.need
            if need is not None and need.damage is not None:
                failures.append(self._damaged(name, state, need.damage))
            elif need is not None and need.exact and state.size >= need.size:
                complete.append(name)
                continue
            elif now - state.grown_at >= self.stale:
                failures.append(ValueError(
                    f"{self.path(name)}: the frame holds {state.size} bytes of the "
                    f"{'' if need is not None and need.exact else 'at least '}{need.size if need else HEADER_SIZE} "
                    f"it needs and has not grown for {self.stale:g} s"))
            else:
                continue
            self.pending.pop(name, None)
            self.finished.add(name)
        return complete, failures

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def _damaged(self, name: str, state: _Pending, reason: str) -> ValueError:
        # A damaged header or table gives no size; a frame that fails to decode had its full size.
        need = state.need
        known = f"{need.size} needed" if need is not None and need.damage is None else "size unknown"
        return ValueError(f"{self.path(name)}: damaged frame ({state.size} bytes held, {known}): {reason}")

    def _probe(self, name: str, now: float) -> _Pending | None:
        """The file's state, measured again; None for what is not a regular
        file (a FIFO, device or socket is never opened: that could block)."""
        info = os.stat(self.path(name))
        if not stat.S_ISREG(info.st_mode):
            self.pending.pop(name, None)
            return None
        ident = (info.st_dev, info.st_ino)
        state = self.pending.get(name)
        if state is None or state.ident != ident or info.st_size < state.size:
            state = self.pending[name] = _Pending(ident, info.st_size, now)
        elif info.st_size > state.size:
            state.size, state.grown_at = info.st_size, now
        need = state.need
        if (need is None or not need.exact) and state.size != state.measured_at_size:
            if need is None or state.size >= need.size:
                with _open_regular(self.path(name), ident) as fd:
                    state.need = bytes_needed(fd, state.size)
            state.measured_at_size = state.size
        return state

    def read(self, name: str) -> Frame | None:
        """Reads a complete frame; the file is done with, read or damaged."""
        state = self.pending.pop(name)
        path = self.path(name)
        assert state.need is not None
        try:
            with _open_regular(path, state.ident) as fd:
                data = _read_exactly(fd, state.need.size)
        except FileNotFoundError:
            return None  # removed, or replaced by a new file: that one is looked at anew
        except OSError:
            self.finished.add(name)
            raise
        self.finished.add(name)
        try:
            header, image = decode(data)
        except ValueError as error:
            raise self._damaged(name, state, str(error)) from None
        return path, header, image


class _open_regular:
    """Opens a regular file without blocking (a FIFO put in its place since
    it was looked at is refused, not waited on), checking it is still the
    file that was measured."""

    def __init__(self, path: str, ident: tuple[int, int]) -> None:
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            info = os.fstat(self.fd)
            if not stat.S_ISREG(info.st_mode) or (info.st_dev, info.st_ino) != ident:
                raise FileNotFoundError(2, "the file was replaced while it was read", path)
        except BaseException:
            os.close(self.fd)
            raise

    def __enter__(self) -> int:
        return self.fd

    def __exit__(self, *exc: object) -> None:
        os.close(self.fd)


def _read_exactly(fd: int, size: int) -> bytearray:
    data = bytearray(size)
    view = memoryview(data)
    done = 0
    while done < size:
        got = os.preadv(fd, [view[done:]], done)
        if got == 0:
            break
        done += got
    del view
    return data[:done] if done < size else data


# ---------------------------------------------------------------------------
# The iterator


def _folder_and_pattern(folder_or_pattern: Path) -> tuple[str, str]:
    name = os.fsdecode(folder_or_pattern)
    if os.path.isdir(name):
        folder, pattern = name, "*.zeb"
    elif not glob.has_magic(name) and not os.path.exists(name):
        raise FileNotFoundError(2, "no such folder to follow", name)
    else:
        folder, pattern = os.path.split(name)
        folder = folder or "."
        if glob.has_magic(folder):
            raise ValueError(f"{name}: only the file name may hold wildcards, not the folder")
    if not os.path.isdir(folder):
        raise FileNotFoundError(2, "no such folder to follow", folder)
    return folder, pattern


def _seconds(name: str, value: float | None, *, zero: bool) -> float | None:
    if value is None:
        return None
    number = float(value)
    if math.isnan(number) or number < 0 or (number == 0 and not zero):
        raise ValueError(f"{name} must be a positive number of seconds, not {value!r}")
    return number


def follow(
    folder_or_pattern: Path,
    *,
    timeout: float | None = None,
    count: int | None = None,
    stale: float = 30.0,
    errors: str = "raise",
    poll: float | None = None,
) -> Iterator[Frame]:
    """Yields ``(path, header, image)`` for each frame of a run as soon as
    its file is complete, while the run goes on.

    ``folder_or_pattern`` is a folder (its ``*.zeb`` files) or a glob
    pattern whose wildcards are in the file name (``run/frame_*.zeb``).
    Frames already there come first, in natural order (frame_2 before
    frame_10); new ones follow as they complete, those completing together
    in natural order. A frame is complete when its file holds every byte
    its header and table call for; it is never read before. Temporary names
    (dot-files, ``*.tmp``) are passed over until renamed into place, and so
    is anything that is not a regular file.

    A file that stays short for ``stale`` seconds, or that is damaged,
    raises ValueError naming it and the bytes it holds and needs; with
    ``errors="skip"`` a ``FollowWarning`` says so instead and the run goes
    on. Iteration stops after ``timeout`` seconds without a new frame, or
    after ``count`` frames; otherwise it follows the folder until stopped
    (Ctrl-C stops it within a second). ``poll`` (seconds) polls the folder
    instead of waiting for file-system events, as is done on NFS and FUSE
    mounts anyway.
    """
    folder, pattern = _folder_and_pattern(folder_or_pattern)
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors must be 'raise' or 'skip', not {errors!r}")
    if count is not None and (not isinstance(count, int) or count < 0):
        raise ValueError(f"count must be a whole number of frames, not {count!r}")
    return follow_frames(folder, pattern, timeout=_seconds("timeout", timeout, zero=True), count=count,
                         stale=_seconds("stale", stale, zero=False) or 0.0, errors=errors,
                         poll=_seconds("poll", poll, zero=False), stop=None)


def follow_frames(folder: str, pattern: str, *, timeout: float | None, count: int | None, stale: float,
                  errors: str, poll: float | None, stop: threading.Event | None) -> Iterator[Frame]:
    """follow()'s generator, with arguments already checked; setting ``stop``
    ends it from another thread within a moment."""
    stop = stop or threading.Event()
    if count == 0:
        return
    run = _Run(folder, pattern, stale)
    watcher = _watcher(folder, poll)
    try:
        changed: set[str] | None = None
        yielded, last_frame_at = 0, time.monotonic()
        while not stop.is_set():
            complete, failures = run.look(changed, time.monotonic())
            for failure in failures:
                _fail(failure, errors)
            for name in complete:
                try:
                    frame = run.read(name)
                except (OSError, ValueError) as error:
                    _fail(error, errors)
                    continue
                if frame is None:
                    continue
                yield frame
                yielded, last_frame_at = yielded + 1, time.monotonic()
                if yielded == count:
                    return
            wait = _STEP
            if timeout is not None:
                left = timeout - (time.monotonic() - last_frame_at)
                if left <= 0:
                    return
                wait = min(wait, left)
            changed = watcher.wait(wait, stop)
    finally:
        watcher.close()


def _fail(error: BaseException, errors: str) -> None:
    if errors == "raise":
        raise error
    text = str(error) if not isinstance(error, OSError) or not error.filename else \
        f"{os.fsdecode(error.filename)}: {error.strerror or error}"
    warnings.warn(f"{text}; passed over", FollowWarning, stacklevel=3)


# ---------------------------------------------------------------------------
# zeb follow


def frame_summary(path: str, image: np.ndarray) -> dict[str, Any]:
    """What ``zeb follow`` prints of a frame: min, max and mean over the
    valid pixels, and the count of gap (negative) pixels."""
    gaps = invalid_mask(image)
    valid = ~gaps
    count = int(np.count_nonzero(valid))
    stats: dict[str, Any] = {"path": path, "name": os.path.basename(path), "shape": list(image.shape)}
    if count:
        # Reductions over the valid pixels in place: no copy of a large frame.
        stats.update(min=int(image.min(where=valid, initial=np.iinfo(image.dtype).max)),
                     max=int(image.max(where=valid, initial=np.iinfo(image.dtype).min)),
                     mean=int(image.sum(where=valid, dtype=np.int64)) / count)
    else:
        stats.update(min=None, max=None, mean=None)
    stats["gaps"] = image.size - count
    return stats


def _line(stats: dict[str, Any]) -> str:
    height, width = stats["shape"]
    values = "no valid pixels" if stats["mean"] is None else \
        f"min {stats['min']}  max {stats['max']}  mean {stats['mean']:.3f}"
    return f"{stats['name']}  {height} x {width}  {values}  gaps {stats['gaps']}"


def _number(kind: type, *, zero: bool) -> Any:
    """An argparse type: a number above zero (or zero too), so that a wrong
    option is a usage error."""
    def parse(text: str) -> Any:
        value = kind(text)
        if not (value >= 0 if zero else value > 0):  # NaN too
            raise argparse.ArgumentTypeError(f"{text} is not {'zero or ' if zero else ''}a positive number")
        return value
    parse.__name__ = kind.__name__  # argparse names the type in its message
    return parse


def add_arguments(command: argparse.ArgumentParser) -> None:
    """The options of ``zeb follow``."""
    command.add_argument("folder", metavar="FOLDER", help="the run's folder, or a quoted pattern like 'run/*.zeb'")
    command.add_argument("--json", action="store_true", help="one JSON object per frame, one per line")
    command.add_argument("--until-idle", type=_number(float, zero=True), metavar="SECONDS",
                         help="stop after this long without a new frame")
    command.add_argument("--count", type=_number(int, zero=True), metavar="N", help="stop after N frames")
    command.add_argument("--to", metavar="OUT", help="also append each frame to a growing stack: .zarr or .h5")
    command.add_argument("--stale", type=_number(float, zero=False), default=30.0, metavar="SECONDS",
                         help="a frame that stays short this long is an error (default 30)")
    command.add_argument("--skip", action="store_true",
                         help="warn about stuck or damaged frames and go on, instead of stopping")
    command.add_argument("--poll", type=_number(float, zero=False), metavar="SECONDS",
                         help="poll the folder at this interval instead of waiting for events")


def run_command(args: argparse.Namespace) -> int:
    """``zeb follow``: prints a line per frame as it lands; exit status 1,
    with one line naming the file, on a stuck, damaged or unwritable frame."""
    from . import _growing

    stack: _growing.InBackground | None = None
    try:
        frames = follow(args.folder, timeout=args.until_idle, count=args.count, stale=args.stale,
                        errors="skip" if args.skip else "raise", poll=args.poll)
        if args.to:
            stack = _growing.InBackground(_growing.open_stack(args.to))
        with warnings.catch_warnings():
            warnings.simplefilter("always", FollowWarning)
            warnings.showwarning = _warn_line
            for path, header, image in frames:
                if stack is not None:
                    stack.append(path, header, image)
                stats = frame_summary(path, image)
                print(json.dumps(stats) if args.json else _line(stats), flush=True)
        if stack is not None:
            finishing, stack = stack, None
            finishing.close()
    except (OSError, ValueError, ImportError) as error:
        text = str(error)
        if isinstance(error, OSError) and error.filename and error.strerror:
            text = f"{os.fsdecode(error.filename)}: {error.strerror}"
        print(f"zeb: {text}", file=sys.stderr)
        return 1
    finally:
        # Leaving on an error or Ctrl-C: the frames handed over are stored
        # all the same; the error that stopped the run is the one reported.
        if stack is not None:
            with contextlib.suppress(Exception):
                stack.close()
    return 0


def _warn_line(message: Any, category: Any, *rest: Any, **options: Any) -> None:
    print(f"zeb: {message}", file=sys.stderr, flush=True)
