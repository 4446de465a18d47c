"""The ``zeb`` command: headers and statistics of zeb files, and conversion
to TIFF, HDF5, Zarr, NPY or a PNG preview.

    zeb info [--json] FILE...
    zeb convert [--workers N] [--quiet] INPUT... OUTPUT

Files may be URLs (s3://bucket/run/, https://host/frame.zeb, ...), read
through fsspec; ``--storage-option KEY=VALUE`` (repeatable) passes options
to it, and S3 takes its credentials and endpoint from the standard AWS
environment variables (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
AWS_ENDPOINT_URL, ...).

Exit status: 0 on success, 1 when a file cannot be read or written (one line
on standard error names it), 2 for a usage error, 130 on Ctrl-C. A failed or
interrupted conversion leaves nothing under the output's name.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import json
import os
import signal
import sys
import threading
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from . import _sources, export, stack
from .read import imread
from .stack import frame_paths, read_headers
from ._format import HEADER_FIELDS

#: Frames are read in batches of about this many bytes, so a stack of any
#: size converts in bounded memory while the workers share each batch.
BATCH_BYTES = 256 * 2**20

READ_ERRORS = (OSError, ValueError, MemoryError)


class InputError(Exception):
    """A frame could not be read; the message names the file."""


class OutputError(Exception):
    """The output could not be written; the message names it."""


def describe(path: str | os.PathLike[str] | None, error: BaseException) -> str:
    """One line naming the file and what went wrong.

    The reading functions name their file (an OSError in ``filename``, other
    errors in the message); ``path`` is named when the error does not.
    """
    filename = getattr(error, "filename", None) or path
    if isinstance(error, OSError) and error.strerror and filename is not None:
        return f"{_sources.name_of(filename)}: {error.strerror}"
    text = str(error) or type(error).__name__
    if path is not None and _sources.name_of(path) not in text:
        return f"{_sources.name_of(path)}: {text}"
    return text


def _read_frame(path: str, storage_options: dict[str, Any] | None = None) -> tuple[dict[str, int], np.ndarray]:
    try:
        return imread(path, storage_options=storage_options)
    except READ_ERRORS as error:
        raise InputError(describe(path, error)) from error


def _progress(total: int, quiet: bool):
    """A tqdm bar on standard error, shown only on a terminal, after a moment.

    Without tqdm the work runs without a bar: it is a convenience, not the work.
    """
    if quiet or not sys.stderr.isatty():
        return contextlib.nullcontext(None)
    try:
        from tqdm import tqdm
    except ImportError:
        return contextlib.nullcontext(None)
    return tqdm(total=total, unit="frame", delay=0.5, file=sys.stderr, leave=False)


# ---------------------------------------------------------------------------
# zeb info


def _statistics(image: np.ndarray) -> dict[str, Any]:
    if not image.size:
        return {"min": None, "max": None, "mean": None}
    return {"min": int(image.min()), "max": int(image.max()), "mean": float(image.mean(dtype=np.float64))}


def info(paths: Sequence[str], as_json: bool, storage_options: dict[str, Any] | None = None) -> int:
    status = 0
    for path in paths:
        try:
            header, image = _read_frame(path, storage_options)
        except InputError as error:
            print(f"zeb: {error}", file=sys.stderr)
            status = 1
            continue
        stats = _statistics(image)
        path = _sources.name_of(path)  # a URL's password is not printed
        if as_json:
            record = {"path": path, "header": header, "shape": list(image.shape), "dtype": str(image.dtype), **stats}
            print(json.dumps(record))
        else:
            print(path)
            for key, value in header.items():
                print(f"  {key:18}{value}")
            print(f"  {'shape':18}{image.shape[0]} x {image.shape[1]} (height x width), {image.dtype}")
            if image.size:
                print(f"  {'min / max / mean':18}{stats['min']} / {stats['max']} / {stats['mean']:.3f}")
        sys.stdout.flush()
    return status


# ---------------------------------------------------------------------------
# zeb convert


def _one_frame(inputs: Sequence[str]) -> bool:
    """Whether the inputs name one frame: a single file (or a path that is
    neither a folder nor a pattern, which fails as a missing file)."""
    if len(inputs) != 1:
        return False
    if _sources.is_url(inputs[0]):
        return inputs[0].lower().endswith(".zeb") and not _sources.has_magic(inputs[0])
    return os.path.isfile(inputs[0]) or not (os.path.isdir(inputs[0]) or glob.has_magic(inputs[0]))


def expand_inputs(inputs: Sequence[str], storage_options: dict[str, Any] | None = None) -> tuple[list[str], bool]:
    """The frame files the inputs name, and whether they make a stack.

    One file is one frame. A folder, a quoted glob pattern or several files
    make a stack (even of one frame), in natural order for a folder or
    pattern and in the order given for a list.
    """
    if _one_frame(inputs):
        return [inputs[0]], False
    try:
        return frame_paths(inputs[0] if len(inputs) == 1 else list(inputs), storage_options=storage_options), True
    except READ_ERRORS as error:
        raise InputError(describe(None, error)) from error


def _stack_metadata(paths: list[str], storage_options: dict[str, Any] | None = None,
                    ) -> tuple[tuple[int, int], dict[str, Any]]:
    """Reads every header (36 bytes each; the first frame's layout in full)
    and checks the frames share one shape, before anything is written."""
    try:
        headers, shape = read_headers(paths, storage_options=storage_options)
    except READ_ERRORS as error:
        raise InputError(describe(None, error)) from error
    metadata: dict[str, Any] = {key: [h[key] for h in headers] for key in HEADER_FIELDS}
    metadata["source"] = [_sources.name_of(path) for path in paths]
    return shape, metadata


def stack_frames(paths: Sequence[str], shape: tuple[int, int], *, workers: int | None,
                 quiet: bool, storage_options: dict[str, Any] | None = None) -> Iterator[np.ndarray]:
    """Yields the frames of ``paths`` in order, read a batch at a time.

    Each frame is a view into a reused batch buffer, valid until the next one
    is asked for.
    """
    frame_bytes = max(4 * shape[0] * shape[1], 1)
    # At least a frame per worker, so that large frames still decode in parallel.
    readers = workers or os.process_cpu_count() or 1
    batch = max(1, min(len(paths), max(readers, BATCH_BYTES // frame_bytes)))
    buffer = np.empty((batch, *shape), dtype=np.int32)
    with _progress(len(paths), quiet) as bar:
        for start in range(0, len(paths), batch):
            chunk = list(paths[start:start + batch])
            out = buffer[:len(chunk)]
            try:
                stack.read_stack(chunk, out=out, workers=workers, storage_options=storage_options)
            except READ_ERRORS as error:
                raise InputError(describe(None, error)) from error
            for frame in out:
                yield frame
                if bar is not None:
                    bar.update(1)


def convert(inputs: Sequence[str], output: str, *, workers: int | None, quiet: bool,
            storage_options: dict[str, Any] | None = None) -> None:
    paths, is_stack = expand_inputs(inputs, storage_options)
    if is_stack:
        frame_shape, metadata = _stack_metadata(paths, storage_options)
        shape: tuple[int, ...] = (len(paths), *frame_shape)
        frames = stack_frames(paths, frame_shape, workers=workers, quiet=quiet, storage_options=storage_options)
    else:
        header, image = _read_frame(paths[0], storage_options)
        shape, metadata, frames = image.shape, {**header, "source": _sources.name_of(paths[0])}, iter([image])
    try:
        export.save(output, frames, shape, metadata, storage_options=storage_options)
    except InputError:
        raise
    except (OSError, ValueError, ImportError, MemoryError) as error:
        # An OSError may name the temporary file; the user knows the output.
        if isinstance(error, OSError) and error.strerror:
            raise OutputError(f"{output}: {error.strerror}") from error
        raise OutputError(describe(output, error)) from error


# ---------------------------------------------------------------------------


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def _storage_option(text: str) -> tuple[str, Any]:
    """KEY=VALUE; the value is JSON when it reads as JSON (true, 3, {...}),
    else the text itself."""
    key, equals, value = text.partition("=")
    if not equals or not key:
        raise argparse.ArgumentTypeError(f"{text!r} is not KEY=VALUE")
    try:
        return key, json.loads(value)
    except ValueError:
        return key, value


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="zeb", description="Look at zeb image files and convert them.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info_cmd = commands.add_parser("info", help="print each file's header, shape and min/max/mean")
    info_cmd.add_argument("files", nargs="+", metavar="FILE")
    info_cmd.add_argument("--json", action="store_true", help="one JSON object per file, one per line")
    storage_option_help = ("an option for fsspec when files are URLs (repeatable), e.g. "
                           "endpoint_url=http://127.0.0.1:9000 or anon=true")
    info_cmd.add_argument("--storage-option", action="append", type=_storage_option, metavar="KEY=VALUE",
                          help=storage_option_help)

    formats = ", ".join(export.FORMATS)
    convert_cmd = commands.add_parser(
        "convert", help="write frames to TIFF, HDF5, Zarr, NPY or a PNG preview",
        description=f"Converts one frame, or a stack of frames, to the format the output's extension "
        f"names ({formats}). One input file is one frame; several files, a folder or a quoted glob "
        f"pattern make a stack, which streams through in bounded memory. A .png is a preview of one "
        f"frame with a colour bar on a log scale.",
    )
    convert_cmd.add_argument("inputs", nargs="+", metavar="INPUT")
    convert_cmd.add_argument("output", metavar="OUTPUT")
    convert_cmd.add_argument("--workers", type=_positive, metavar="N", help="threads reading frames")
    convert_cmd.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    convert_cmd.add_argument("--storage-option", action="append", type=_storage_option, metavar="KEY=VALUE",
                             help=storage_option_help)
    convert_cmd.set_defaults(usage=convert_cmd)
    return top


def _terminated(signum: int, frame: Any) -> None:
    raise SystemExit(128 + signum)  # unwinds like Ctrl-C, removing a temporary output


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    # Signal handlers belong to the main thread; called from another, main()
    # leaves SIGTERM alone.
    in_main_thread = threading.current_thread() is threading.main_thread()
    on_terminate = signal.signal(signal.SIGTERM, _terminated) if in_main_thread else None
    try:
        storage_options = dict(args.storage_option) if args.storage_option else None
        if args.command == "info":
            return info(args.files, args.json, storage_options)
        try:
            kind = export.format_of(args.output)
        except ValueError as error:
            args.usage.error(str(error))
        if kind == "png" and not _one_frame(args.inputs):
            args.usage.error("a .png preview shows one frame: give one input file")
        convert(args.inputs, args.output, workers=args.workers, quiet=args.quiet, storage_options=storage_options)
        return 0
    except (InputError, OutputError) as error:
        print(f"zeb: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("zeb: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (zeb info | head): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    finally:
        if on_terminate is not None:
            signal.signal(signal.SIGTERM, on_terminate)


if __name__ == "__main__":
    sys.exit(main())
