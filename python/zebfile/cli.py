"""The ``zeb`` command: headers and statistics of zeb files, and conversion
to TIFF, HDF5, Zarr, NPY or a PNG preview.

    zeb info [--each] [--summary] [--header-only] [--invalid RULE] [--json] [--from-file LIST] [INPUT...]
    zeb convert [--workers N] [--quiet] [--compression NAME] [--invalid RULE] [--from-file LIST] INPUT... OUTPUT
    zeb follow [--json] [--until-idle S] [--count N] [--to OUT.zarr|OUT.h5] FOLDER

Exit status: 0 on success, 1 when a file cannot be read or written (one line
on standard error names it), 2 for a usage error, 130 on Ctrl-C. A failed or
interrupted conversion leaves nothing under the output's name.

Inputs may be URLs (s3://bucket/run/, https://host/frame.zeb, ...) and the
output a Zarr store's URL, through fsspec: ``--storage-option KEY=VALUE``
(repeatable) passes options to it, and S3 also takes its credentials and
endpoint from the standard AWS environment variables (AWS_ACCESS_KEY_ID,
AWS_SECRET_ACCESS_KEY, AWS_ENDPOINT_URL, ...).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import glob
import itertools
import json
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Generator, Iterator, Sequence
from typing import Any

import numpy as np

from . import _fanout, _sources, export, gaps, live, stack
from .read import imread, read_header
from .stack import frame_paths, read_headers
from ._format import HEADER_FIELDS

#: Frames are read in batches of about this many bytes, so a stack of any
#: size converts in bounded memory while the workers share each batch.
BATCH_BYTES = 256 * 2**20

READ_ERRORS = (OSError, ValueError, MemoryError)

#: fsspec's options for inputs and outputs that are URLs (s3://, https://,
#: ...), from --storage-option; main() sets them for the command it runs.
STORAGE_OPTIONS: dict[str, Any] | None = None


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


def _read_frame(path: str) -> tuple[dict[str, int], np.ndarray]:
    try:
        return imread(path, storage_options=STORAGE_OPTIONS)
    except READ_ERRORS as error:
        raise InputError(describe(path, error)) from error


def _progress(total: int, quiet: bool, *, leave: bool = False):
    """A tqdm bar on standard error, shown only on a terminal, after a moment.

    Without tqdm the work runs without a bar: it is a convenience, not the work.
    """
    if quiet or not sys.stderr.isatty():
        return contextlib.nullcontext(None)
    try:
        from tqdm import tqdm
    except ImportError:
        return contextlib.nullcontext(None)
    return tqdm(total=total, unit="frame", delay=0.5, file=sys.stderr, leave=leave)


# ---------------------------------------------------------------------------
# zeb info

#: A run's summary shows at most this many warnings; the rest are counted.
WARNINGS_SHOWN = 10


class Statistics:
    """Running min, max and mean of the valid pixels of one frame or a run,
    and the count of the invalid ones. The sum is a Python int, so the mean
    of any number of frames is exact up to its final division."""

    def __init__(self) -> None:
        self.valid = 0
        self.invalid = 0
        self.total = 0
        self.low: int | None = None
        self.high: int | None = None

    def add(self, image: np.ndarray, invalid: gaps.Invalid) -> Statistics:
        mask = gaps.invalid_mask(image, invalid)
        bad = int(np.count_nonzero(mask))
        valid = image[~mask] if bad else image
        if valid.size:
            # int64 holds the sum of any frame: its pixel count fits int32.
            self._take(valid.size, int(valid.sum(dtype=np.int64)), int(valid.min()), int(valid.max()))
        self.invalid += bad
        return self

    def merge(self, other: Statistics) -> None:
        if other.valid:
            self._take(other.valid, other.total, other.low, other.high)
        self.invalid += other.invalid

    def _take(self, count: int, total: int, low: Any, high: Any) -> None:
        self.valid += count
        self.total += total
        self.low = low if self.low is None else min(self.low, low)
        self.high = high if self.high is None else max(self.high, high)

    def record(self) -> dict[str, Any]:
        mean = self.total / self.valid if self.valid else None
        return {"min": self.low, "max": self.high, "mean": mean, "invalid": self.invalid}


def _statistics(image: np.ndarray, invalid: gaps.Invalid = gaps.NEGATIVE) -> Statistics:
    return Statistics().add(image, invalid)


def _short_raw(path: str, header: dict[str, int]) -> str | None:
    """Says so when a raw pixel section ends early (the reader gives zeros
    from there on, by design); None when it is whole or cannot be told."""
    width, height, size = header["width"], header["height"], header["bytes_per_pixel"]
    if header["compressed"] != 0 or width <= 0 or height <= 0 or size <= 0:
        return None
    try:
        held = os.stat(path).st_size
    except (OSError, ValueError):
        return None  # not a local file: its size is not known here
    table = header["table_length"] if "table_length" in header else read_header(path)["table_length"]
    needed = width * height * size
    held = max(0, held - 40 - table)
    if held >= needed:
        return None
    first, part = divmod(held, size)
    where = f"pixel {first} (row {first // width}, column {first % width})"
    tail = (f"{where} keeps only its first {part} of {size} bytes and every later pixel reads as 0" if part
            else f"from {where} on, pixels read as 0")
    return f"{path}: the raw pixel section is cut short ({held} of {needed} bytes): {tail}"


def _implausible(path: str, header: dict[str, int]) -> str | None:
    """For a header read alone: says so when its sizes cannot describe this
    file, which reading the pixels would refuse."""
    width, height = header["width"], header["height"]
    if width < 0 or height < 0:
        return f"{path}: the header gives {width} x {height} pixels: this may not be a zeb file"
    if header["compressed"] == 0:
        return None  # a raw section is measured exactly by _short_raw
    try:
        held = os.stat(path).st_size
    except (OSError, ValueError):
        return None
    # Every pixel takes a byte at least, the first row and one more four.
    count = width * height
    needed = 40 + header["table_length"] + count + 3 * min(count, width + 1)
    if held >= needed:
        return None
    return (f"{path}: the file holds {held} bytes, its header needs {needed} at least: "
            f"it is cut short, or not a zeb file")


class _Warnings:
    """Warnings on standard error, the first ``limit`` of them (None: all);
    the rest are counted by close()."""

    def __init__(self, limit: int | None) -> None:
        self.limit = limit
        self.count = 0

    def __call__(self, *messages: str | None) -> None:
        for message in filter(None, messages):
            if self.limit is None or self.count < self.limit:
                print(f"zeb: warning: {message}", file=sys.stderr)
            self.count += 1

    def close(self) -> None:
        if self.limit is not None and self.count > self.limit:
            print(f"zeb: warning: {self.count - self.limit} more like these", file=sys.stderr)


def _header_range(headers: Sequence[dict[str, int]], key: str) -> int | dict[str, int]:
    values = [header[key] for header in headers]
    low, high = min(values), max(values)
    return low if low == high else {"min": low, "max": high}


def _frame_record(path: str, header: dict[str, int], stats: Statistics | None,
                  invalid: gaps.Invalid, as_json: bool) -> str:
    shape = (header["height"], header["width"])
    path = _sources.name_of(path)  # a URL's password is not printed
    if as_json:
        record: dict[str, Any] = {"path": path, "header": header, "shape": list(shape), "dtype": "int32"}
        if stats is not None:
            record.update(stats.record())
        return json.dumps(record)
    lines = [path, *(f"  {key:18}{value}" for key, value in header.items()),
             f"  {'shape':18}{shape[0]} x {shape[1]} (height x width), int32"]
    if stats is not None:
        lines += _statistics_lines(stats, invalid)
    return "\n".join(lines)


def _statistics_lines(stats: Statistics, invalid: gaps.Invalid) -> list[str]:
    lines = [f"  {'invalid pixels':18}{stats.invalid} ({gaps.describe_invalid(invalid)})"]
    if stats.valid:
        lines.insert(0, f"  {'min / max / mean':18}{stats.low} / {stats.high} / {stats.total / stats.valid:.3f}")
    return lines


def _run_record(paths: Sequence[str], headers: Sequence[dict[str, int]], stats: Statistics | None,
                invalid: gaps.Invalid, as_json: bool, unreadable: int = 0) -> str:
    """The summary of a run: ``headers`` are those of the frames read, the
    unreadable ones (already reported) are counted."""
    fields = {key: _header_range(headers, key) for key in HEADER_FIELDS}
    paths = [_sources.name_of(path) for path in paths]  # a URL's password is not printed
    same = not isinstance(fields["width"], dict) and not isinstance(fields["height"], dict)
    shape = [len(headers), fields["height"], fields["width"]] if same else None
    if as_json:
        record: dict[str, Any] = {"frames": len(headers), "first": paths[0], "last": paths[-1],
                                  "shape": shape, "dtype": "int32", "header": fields}
        if unreadable:
            record["unreadable"] = unreadable
        if stats is not None:
            record.update(stats.record())
        return json.dumps(record)
    lines = [f"run of {len(paths)} frames: {paths[0]} .. {paths[-1]}"]
    if unreadable:
        lines.append(f"  {'unreadable':18}{unreadable} (left out below)")
    lines.append(f"  {'frames':18}{len(headers)}")
    for key, value in fields.items():
        text = f"{value['min']} .. {value['max']} (varies)" if isinstance(value, dict) else value
        lines.append(f"  {key:18}{text}")
    if shape is not None:
        lines.append(f"  {'shape':18}{shape[0]} x {shape[1]} x {shape[2]} (frames x height x width), int32")
    if stats is not None:
        lines += _statistics_lines(stats, invalid)
    return "\n".join(lines)


def _read_some(paths: Sequence[str], header_only: bool,
               invalid: gaps.Invalid) -> list[tuple[dict[str, int] | BaseException, Statistics | None]]:
    """(header, statistics) for each path, or (the error, None)."""
    results: list[tuple[dict[str, int] | BaseException, Statistics | None]] = []
    for path in paths:
        try:
            if header_only:
                results.append((read_header(path, storage_options=STORAGE_OPTIONS), None))
            else:
                header, image = imread(path, storage_options=STORAGE_OPTIONS)
                results.append((header, _statistics(image, invalid)))
        except READ_ERRORS as error:
            results.append((error, None))
    return results


def _one_by_one(paths: Sequence[str], *, each: bool, summary: bool, header_only: bool,
                invalid: gaps.Invalid, as_json: bool, quiet: bool) -> int:
    """Reads the files one by one: a block for each (``each``), a summary of
    those read (``summary``). A file that cannot be read is named and the
    rest are still read; the status is then 1.

    A few files are read at once, in order, keeping only their statistics:
    headers alone by many threads (a remote header is a round trip), whole
    frames by one a core. A summary alone has a progress bar, and shows only
    the first few warnings.
    """
    status = 0
    run = Statistics()
    headers: list[dict[str, int]] = []
    warn = _Warnings(None if each else WARNINGS_SHOWN)
    # Files go to the threads a few at a time: one at a time, handing them
    # over would cost more than reading a local header.
    workers, some = (16, 64) if header_only else (os.process_cpu_count() or 1, 4)
    pool = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="zeb-info")
    try:
        with _progress(len(paths), quiet or each) as bar:
            parts = (paths[start:start + some] for start in range(0, len(paths), some))
            results = itertools.chain.from_iterable(pool.map(
                _read_some, parts, itertools.repeat(header_only), itertools.repeat(invalid), buffersize=2 * workers))
            for path, (header, stats) in zip(paths, results):
                if bar is not None:
                    bar.update(1)
                if isinstance(header, BaseException):
                    print(f"zeb: {describe(path, header)}", file=sys.stderr)
                    status = 1
                    continue
                warn(_short_raw(path, header), _implausible(path, header) if header_only else None)
                if each:
                    print(_frame_record(path, header, stats, invalid, as_json), flush=True)
                if summary:
                    headers.append(header)
                    if stats is not None:
                        run.merge(stats)
    finally:
        pool.shutdown(wait=False, cancel_futures=True)
    warn.close()
    if summary and headers:
        print(_run_record(paths, headers, None if header_only else run, invalid, as_json,
                          unreadable=len(paths) - len(headers)), flush=True)
    return status


def _summary(paths: Sequence[str], *, invalid: gaps.Invalid, as_json: bool, quiet: bool) -> int:
    """The summary of a run, its frames read in batches by all cores in
    bounded memory. The frames must share one shape; the first frame that
    cannot be read ends it."""
    try:
        headers, shape = read_headers(list(paths), storage_options=STORAGE_OPTIONS)
    except READ_ERRORS as error:
        raise InputError(describe(None, error)) from error
    warn = _Warnings(WARNINGS_SHOWN)
    for path, header in zip(paths, headers):
        warn(_short_raw(path, header))
    warn.close()
    run = Statistics()
    for image in stack_frames(paths, shape, workers=None, quiet=quiet):
        run.add(image, invalid)
    print(_run_record(paths, headers, run, invalid, as_json), flush=True)
    return 0


def info(inputs: Sequence[str], *, listed: bool = False, each: bool = False, summary: bool = False,
         header_only: bool = False, invalid: gaps.Invalid = gaps.NEGATIVE, as_json: bool = False,
         quiet: bool = False) -> int:
    """Prints what ``zeb info`` prints; returns the exit status.

    Files named one by one get a block each; a folder, a pattern or a list
    (``listed``: from --from-file) is a run and gets a summary. ``each``
    asks for the blocks, ``summary`` for the summary, whatever the inputs.
    """
    named = not listed and not any(_names_many(name) for name in inputs)
    each, summary = each or (named and not summary), summary or not named
    if named:
        paths = list(inputs)
    else:
        paths, _ = expand_inputs(inputs)
    if each or header_only:
        return _one_by_one(paths, each=each, summary=summary, header_only=header_only,
                           invalid=invalid, as_json=as_json, quiet=quiet)
    return _summary(paths, invalid=invalid, as_json=as_json, quiet=quiet)


# ---------------------------------------------------------------------------
# Inputs, shared by the commands


def _names_many(name: str) -> bool:
    """Whether an input names a run: a folder or a glob pattern (a file whose
    name merely looks like a pattern is itself)."""
    if os.path.isdir(name) or name.endswith("/"):
        return True
    if _sources.is_url(name):  # a folder in a store needs no trailing slash
        return _sources.has_magic(name) or not name.lower().endswith(".zeb")
    return glob.has_magic(name) and not os.path.exists(name)


def _one_frame(inputs: Sequence[str]) -> bool:
    """Whether the inputs name one frame: a single file (or a path that is
    neither a folder nor a pattern, which fails as a missing file)."""
    return len(inputs) == 1 and not _names_many(inputs[0])


def expand_inputs(inputs: Sequence[str]) -> tuple[list[str], bool]:
    """The frame files the inputs name, and whether they make a stack.

    One file is one frame. Folders, quoted glob patterns and several files
    make a stack (even of one frame): each folder or pattern in natural
    order, in the order the inputs are given.
    """
    if _one_frame(inputs):
        return [inputs[0]], False
    try:
        # Files are taken as named, unchecked, so that a list of any length
        # costs no more than a look at each name.
        return [path for name in inputs
                for path in (frame_paths(name, storage_options=STORAGE_OPTIONS) if _names_many(name) else [name])], True
    except READ_ERRORS as error:
        raise InputError(describe(None, error)) from error


def read_list(name: str) -> list[str]:
    """The paths in a list file, one a line (``-``: standard input); blank
    lines are passed over. Paths are taken byte for byte, as the file system
    names them."""
    try:
        if name == "-":
            lines = sys.stdin.buffer.read().splitlines()
        else:
            with open(name, "rb") as stream:
                lines = stream.read().splitlines()
    except OSError as error:
        raise InputError(describe(name, error)) from error
    return [os.fsdecode(line) for line in lines if line.strip()]


def gather_inputs(args: argparse.Namespace) -> None:
    """Adds the paths of --from-file to the command's inputs; a usage error
    when there are none at all."""
    if args.from_file is not None:
        listed = read_list(args.from_file)
        if not listed:
            source = "standard input" if args.from_file == "-" else args.from_file
            raise InputError(f"{source}: the list names no files")
        args.inputs = [*args.inputs, *listed]
    if not args.inputs:
        args.usage.error("give one input or more, or --from-file LIST")


# ---------------------------------------------------------------------------
# zeb convert


def _stack_metadata(paths: list[str]) -> tuple[tuple[int, int], list[dict[str, int]], dict[str, Any]]:
    """Reads every header (36 bytes each; the first frame's layout in full)
    and checks the frames share one shape, before anything is written."""
    try:
        headers, shape = read_headers(paths, storage_options=STORAGE_OPTIONS)
    except READ_ERRORS as error:
        raise InputError(describe(None, error)) from error
    metadata: dict[str, Any] = {key: [h[key] for h in headers] for key in HEADER_FIELDS}
    metadata["source"] = [_sources.name_of(path) for path in paths]
    return shape, headers, metadata


def stack_frames(paths: Sequence[str], shape: tuple[int, int], *, workers: int | None, quiet: bool,
                 headers: Sequence[dict[str, int]] | None = None) -> Generator[np.ndarray]:
    """Yields the frames of ``paths`` in order, read a batch at a time.

    Each frame is a view into a reused batch buffer, valid until the next one
    is asked for. ``headers``, read already, spare reading them again.
    """
    frame_bytes = max(4 * shape[0] * shape[1], 1)
    # At least a frame per worker, so that large frames still decode in parallel.
    readers = _fanout.worker_count(workers, len(paths))
    batch = max(1, min(len(paths), max(readers, BATCH_BYTES // frame_bytes)))
    buffer = np.empty((batch, *shape), dtype=np.int32)
    with _progress(len(paths), quiet, leave=True) as bar:  # the bar stays: it shows the rate reached
        for start in range(0, len(paths), batch):
            chunk = list(paths[start:start + batch])
            out = buffer[:len(chunk)]
            try:
                stack.read_stack(chunk, headers=None if headers is None else list(headers[start:start + batch]),
                                 out=out, workers=workers, storage_options=STORAGE_OPTIONS)
            except READ_ERRORS as error:
                raise InputError(describe(None, error)) from error
            for frame in out:
                if bar is not None:
                    bar.update(1)  # before the yield: the writer asks for no frame past the last
                yield frame


def _size(count: int) -> str:
    for unit in ("bytes", "kB", "MB", "GB"):
        if count < 1000 or unit == "GB":
            return f"{count} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1000  # type: ignore[assignment]
    raise AssertionError


def convert(inputs: Sequence[str], output: str, *, workers: int | None, quiet: bool,
            invalid: gaps.Invalid = gaps.NEGATIVE, compression: str | None = None,
            finished: Callable[[], object] | None = None) -> None:
    """Writes the frames the inputs name to ``output``; ends with one line on
    standard error (frames, shape, output size, time) unless ``quiet``.

    ``finished`` is called as soon as the output is in place, before any
    interrupt held during the write could be acted on.
    """
    started = time.perf_counter()
    paths, is_stack = expand_inputs(inputs)
    if is_stack:
        frame_shape, headers, metadata = _stack_metadata(paths)
        shape: tuple[int, ...] = (len(paths), *frame_shape)
        frames = stack_frames(paths, frame_shape, workers=workers, quiet=quiet, headers=headers)
    else:
        header, image = _read_frame(paths[0])
        shape, metadata = image.shape, {**header, "source": _sources.name_of(paths[0])}
        frames = (frame for frame in [image])
    try:
        # A Ctrl-C that comes once the output is in place changes nothing:
        # the command reports the success it had.
        with export.holding_interrupts(late="drop"), contextlib.closing(frames):  # closing: the bar ends here
            export.save(output, frames, shape, metadata, invalid=invalid, compression=compression,
                        storage_options=STORAGE_OPTIONS)
            if finished is not None:
                finished()
        size = export.output_size(output, storage_options=STORAGE_OPTIONS)
    except InputError:
        raise
    except (OSError, ValueError, ImportError, MemoryError) as error:
        # An OSError may name the temporary file; the user knows the output.
        if isinstance(error, OSError) and error.strerror:
            raise OutputError(f"{output}: {error.strerror}") from error
        raise OutputError(describe(output, error)) from error
    if not quiet:
        count = shape[0] if len(shape) == 3 else 1
        print(f"zeb: wrote {count} frame{'s' if count != 1 else ''} of {shape[-1]} x {shape[-2]} pixels to "
              f"{output} ({_size(size)}) in {time.perf_counter() - started:.2f} s", file=sys.stderr)


# ---------------------------------------------------------------------------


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


def add_storage_option(command: argparse.ArgumentParser) -> None:
    command.add_argument("--storage-option", action="append", type=_storage_option, default=[],
                         metavar="KEY=VALUE", help="an option for fsspec when inputs or the output are URLs "
                         "(repeatable), e.g. endpoint_url=http://127.0.0.1:9000 or anon=true; S3 also takes "
                         "its credentials and endpoint from the AWS environment variables")


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def add_inputs(command: argparse.ArgumentParser) -> None:
    """The inputs of a command: paths, folders, quoted patterns, and --from-file
    (see gather_inputs)."""
    command.add_argument("inputs", nargs="*", metavar="INPUT", help="a file, a folder or a quoted glob pattern")
    command.add_argument("--from-file", metavar="LIST",
                         help="more input paths from LIST, one a line ('-': standard input), so that a "
                         "run of any length needs no shell glob")
    add_storage_option(command)
    command.set_defaults(usage=command)


def _invalid(text: str) -> gaps.Invalid:
    try:
        return gaps.parse_invalid(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_invalid_option(command: argparse.ArgumentParser) -> None:
    command.add_argument("--invalid", type=_invalid, default=gaps.NEGATIVE, metavar="RULE",
                         help="which pixels are gaps or dead, left out of statistics: 'negative' values "
                         "(the default), 'none', or the values given, such as --invalid=-1,-2")


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="zeb", description="Look at zeb image files and convert them.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info_cmd = commands.add_parser(
        "info", help="print the header, shape and statistics of a frame or a whole run",
        description="Prints each file's header, shape, min/max/mean of its valid pixels and the count of "
        "invalid ones, for files named one by one. A folder, a quoted glob pattern or --from-file names "
        "a run, which gets one summary: frames, shape, the header fields (a range where they vary) and "
        "the statistics over every valid pixel of the run, read in batches in bounded memory. A raw "
        "pixel section that ends early (it reads as zeros from there on) is reported on standard error.",
    )
    add_inputs(info_cmd)
    info_cmd.add_argument("--each", action="store_true", help="a block for every frame (of a run: and its summary)")
    info_cmd.add_argument("--summary", action="store_true",
                          help="one summary of files named one by one (with --each: after their blocks)")
    info_cmd.add_argument("--header-only", action="store_true",
                          help="header fields alone: reads each file's first bytes, no pixels")
    add_invalid_option(info_cmd)
    info_cmd.add_argument("--json", action="store_true", help="one JSON object per block, one per line")
    info_cmd.add_argument("--quiet", "-q", action="store_true", help="no progress bar")

    formats = ", ".join(export.FORMATS)
    convert_cmd = commands.add_parser(
        "convert", help="write frames to TIFF, HDF5, Zarr, NPY or a PNG preview",
        description=f"Converts one frame, or a stack of frames, to the format the output's extension "
        f"names ({formats}). One input file is one frame; several files, a folder or a quoted glob "
        f"pattern make a stack, which streams through in bounded memory. A .png is a preview of one "
        f"frame with a colour bar on a log scale.",
    )
    add_inputs(convert_cmd)
    convert_cmd.add_argument("output", metavar="OUTPUT")
    convert_cmd.add_argument("--workers", type=_positive, metavar="N", help="threads reading frames")
    convert_cmd.add_argument("--quiet", "-q", action="store_true", help="no progress bar and no closing line")
    convert_cmd.add_argument("--compression", metavar="NAME",
                             help=f"how the pixels are compressed, by output type (default first: for .h5 "
                             f"the first whose filter is installed): {export.describe_compressions()}")
    convert_cmd.add_argument("--invalid", type=_invalid, default=gaps.NEGATIVE, metavar="RULE",
                             help="which pixels are gaps or dead: 'negative' values (the default), 'none', or "
                             "the values given, such as --invalid=-1,-2; .h5 and .zarr outputs carry them as "
                             "a mask beside the data, a .png preview draws them in their own colour")

    follow_cmd = commands.add_parser("follow", help="print each frame of a run as it lands; --to grows a stack")
    live.add_arguments(follow_cmd)
    return top


def _terminated(signum: int, frame: Any) -> None:
    raise SystemExit(128 + signum)  # unwinds like Ctrl-C, removing a temporary output


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    # Signal handlers belong to the main thread; called from another, main()
    # leaves SIGTERM alone.
    in_main_thread = threading.current_thread() is threading.main_thread()
    on_terminate = signal.signal(signal.SIGTERM, _terminated) if in_main_thread else None
    done = False
    global STORAGE_OPTIONS
    STORAGE_OPTIONS = dict(getattr(args, "storage_option", [])) or None
    try:
        if args.command == "follow":
            return live.run_command(args)
        gather_inputs(args)
        if args.command == "info":
            return info(args.inputs, listed=args.from_file is not None, each=args.each, summary=args.summary,
                        header_only=args.header_only, invalid=args.invalid, as_json=args.json, quiet=args.quiet)
        try:
            kind = export.format_of(args.output)
        except ValueError as error:
            args.usage.error(str(error))
        if kind == "png" and not _one_frame(args.inputs):
            args.usage.error("a .png preview shows one frame: give one input file")
        if args.compression is not None and args.compression not in export.COMPRESSIONS[kind]:
            args.usage.error(f"--compression {args.compression} does not apply to {args.output}; for this "
                             f"output type use one of {', '.join(export.COMPRESSIONS[kind])}")

        def finished() -> None:
            nonlocal done, on_terminate
            done = True
            if argv is None and in_main_thread:
                # Run as the program, with the output in place: nothing is
                # left to interrupt, up to the exit.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                on_terminate = signal.SIG_IGN

        convert(args.inputs, args.output, workers=args.workers, quiet=args.quiet, invalid=args.invalid,
                compression=args.compression, finished=finished)
        return 0
    except (InputError, OutputError) as error:
        print(f"zeb: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        if done:
            return 0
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
