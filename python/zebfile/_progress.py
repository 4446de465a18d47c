"""Progress reporting shared by the many-frame readers and writers."""

from __future__ import annotations

from collections.abc import Callable

Progress = bool | Callable[[int, int], object] | None


def check_progress(progress: Progress) -> None:
    """Refuses what ``progress`` cannot be, before any work starts."""
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"progress must be True, False or a callable(done, total), not {progress!r}")


def progress_reporter(progress: Progress, total: int, caller: str) -> tuple[Callable[[int], object], Callable[[], object]]:
    """Returns (report(done), close()) for a tqdm bar (``progress=True``), a
    callable that gets (done, total), or nothing (False or None).

    ``caller`` names the function in the error raised when tqdm is missing.
    """
    check_progress(progress)
    if progress is None or progress is False:
        return (lambda done: None), (lambda: None)
    if progress is True:
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError(f"{caller}(progress=True) needs tqdm (Debian: python3-tqdm; pip: tqdm), "
                              "or pass a callable that takes (done, total)") from None
        bar = tqdm(total=total, unit="frame")
        return (lambda done: bar.update(done - bar.n)), bar.close
    return (lambda done: progress(done, total)), (lambda: None)
