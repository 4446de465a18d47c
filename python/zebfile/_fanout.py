"""One way to spread per-frame work over threads, for reading and writing
many frames and for the command line.

The work itself (native reads and writes) runs with the interpreter lock
released, so threads give one frame a core. This module owns what every
such loop needs: the worker count and its checks, a calling thread that
only waits in short steps so that Ctrl-C reaches it at once, a stop at the
first failure, progress reports, and errors that name the frame and file.
"""

from __future__ import annotations

import operator
import os
import queue
import threading
from collections.abc import Callable

from ._progress import Progress, progress_reporter

#: How long the calling thread waits at a time: the bound on how late Ctrl-C is seen.
POLL_SECONDS = 0.1


def worker_count(workers: int | None, count: int) -> int:
    """Threads to use for ``count`` items: ``workers`` (default: one per CPU
    this process may use), at most one per item and at least one."""
    if workers is None:
        workers = os.process_cpu_count() or 1
    else:
        workers = operator.index(workers)
        if workers < 1:
            raise ValueError(f"workers must be at least 1, not {workers}")
    return max(1, min(workers, count))


def named(error: BaseException, frame: int, path: str) -> BaseException:
    """The error of one frame, saying which frame and file it is about.

    A plain ValueError or TypeError gets the frame in front of its message
    (its type stays, so callers catch it as before); any other exception
    keeps its type and attributes (an OSError its ``filename``) and gets a
    note.
    """
    if type(error) in (ValueError, TypeError):
        renamed = type(error)(f"frame {frame} ({path}): {error}")
        renamed.__cause__ = error
        renamed.__suppress_context__ = True
        return renamed
    if isinstance(error, Exception):
        error.add_note(f"in frame {frame} ({path})")
    return error


def run(
    func: Callable[[int], object],
    count: int,
    *,
    workers: int | None,
    progress: Progress,
    caller: str,
    describe: Callable[[int], tuple[int, str]],
    stop: threading.Event | None = None,
) -> None:
    """Calls ``func(i)`` for every i in range(count), on up to ``workers``
    threads (1: in the calling thread).

    ``describe(i)`` gives the frame number and file that errors name;
    ``progress`` is True (a tqdm bar), a callable(done, total) or False;
    ``caller`` names the public function in the message when tqdm is
    missing. The first failure, or KeyboardInterrupt, sets ``stop`` (so that
    work that watches it ends early), lets no new item start, and is raised
    here once every thread has finished.
    """
    workers = worker_count(workers, count)
    report, close = progress_reporter(progress, count, caller)
    stop = threading.Event() if stop is None else stop
    try:
        if workers == 1:
            for index in range(count):
                try:
                    func(index)
                except Exception as error:
                    raise named(error, *describe(index))
                report(index + 1)
        else:
            _run_in_threads(func, count, workers, report, describe, stop, caller)
    except BaseException:
        stop.set()
        raise
    finally:
        close()


def _run_in_threads(func: Callable[[int], object], count: int, workers: int,
                    report: Callable[[int], object], describe: Callable[[int], tuple[int, str]],
                    stop: threading.Event, caller: str) -> None:
    next_index = iter(range(count))
    take = threading.Lock()
    finished: queue.SimpleQueue[tuple[int, BaseException | None]] = queue.SimpleQueue()

    def work() -> None:
        index = -1
        try:
            while not stop.is_set():
                with take:
                    index = next(next_index, -1)
                if index < 0:
                    return
                func(index)
                finished.put((index, None))
        except BaseException as error:  # handed to the calling thread
            finished.put((index, error))

    threads = [threading.Thread(target=work, name=f"zebfile-{caller}-{k}", daemon=True) for k in range(workers)]
    for thread in threads:
        thread.start()
    try:
        done = 0
        while done < count:
            try:
                index, error = finished.get(timeout=POLL_SECONDS)
            except queue.Empty:
                continue
            if error is not None:
                stop.set()
                if isinstance(error, Exception):
                    raise named(error, *describe(index))
                raise error
            done += 1
            report(done)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
