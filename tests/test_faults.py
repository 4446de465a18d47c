"""Reading under faults: stalled and open-ended streams, signals while a
call waits, hostile sizes that must not cost memory, and memory that runs
out.

zebreader holds the interpreter lock while it waits, so each case runs in a
child interpreter; the test process plays the writer and sends the signals.
"""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time
import zlib

import numpy as np
import pytest

from zebfile import encode
from zebfile.testing import assemble

SANITIZED = bool(os.environ.get("LIBZEB_SANITIZE"))
IMAGE = (np.arange(64 * 48, dtype=np.int64).reshape(48, 64) * 7919 % 100_003).astype(np.int32)
COMPRESSED = encode(IMAGE)  # about 5 KiB, mostly 1-byte differences
SMALL = encode(np.array([[1, 2], [3, 5]]))


def start_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def next_line(child, timeout):
    """The child's next line of output, or None when none came within timeout."""
    ready, _, _ = select.select([child.stdout], [], [], timeout)
    return child.stdout.readline().rstrip("\n") if ready else None


def finish(child):
    try:
        out, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
    return out, err


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "frame.zeb"
    os.mkfifo(path)
    return str(path)


# The child reads the FIFO while holding a write end of it open itself (a
# FIFO opened for reading and writing never blocks), so the stream never
# ends: the call returns only if it stops at the end of the image.
HELD_OPEN = """
    import os, sys, time, zlib
    import libzeb
    import numpy  # its own descriptors open before they are counted
    fifo, data = sys.argv[1], open(sys.argv[2], "rb").read()
    writer = os.open(fifo, os.O_RDWR)
    os.write(writer, data)
    start = time.monotonic()
    header, pixels = libzeb.zebreader(fifo)
    print(f"{time.monotonic() - start:.3f}", zlib.crc32(pixels.tobytes()), flush=True)
"""


@pytest.mark.parametrize(
    "data, image",
    [
        (COMPRESSED, IMAGE),
        (encode(IMAGE, compressed=False), IMAGE),
        (encode(IMAGE & 0xFFFF, compressed=False, bytes_per_pixel=2), IMAGE & 0xFFFF),
        (encode(IMAGE, table_padding=b"\xff" * 40_000), IMAGE),
    ],
    ids=["compressed", "raw", "raw 2 bytes", "compressed, padded table"],
)
def test_complete_image_on_a_pipe_held_open_is_returned_at_once(tmp_path, fifo, data, image):
    source = tmp_path / "source.zeb"
    source.write_bytes(data)
    assert len(data) < 60_000  # fits in the pipe's buffer
    child = start_child(HELD_OPEN, fifo, source)
    line = next_line(child, timeout=20)
    child.kill()
    _, err = finish(child)
    assert line is not None, f"the call did not return: {err}"
    seconds, crc = line.split()
    assert float(seconds) < 1.0
    assert int(crc) == zlib.crc32(image.astype(np.int32).tobytes())


STALLED = """
    import os, sys
    import libzeb
    import numpy  # its own descriptors open before they are counted
    fifo, data = sys.argv[1], open(sys.argv[2], "rb").read()
    writer = os.open(fifo, os.O_RDWR)
    os.write(writer, data)
    descriptors = len(os.listdir("/proc/self/fd"))
    print("waiting", flush=True)
    try:
        libzeb.zebreader(fifo)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", len(os.listdir("/proc/self/fd")) == descriptors, flush=True)
"""


@pytest.mark.parametrize("sent", [20, len(COMPRESSED) - 400], ids=["in the header", "in the pixels"])
def test_sigint_ends_a_stalled_read_with_keyboard_interrupt(tmp_path, fifo, sent):
    source = tmp_path / "source.zeb"
    source.write_bytes(COMPRESSED[:sent])
    child = start_child(STALLED, fifo, source)
    assert next_line(child, timeout=20) == "waiting"
    time.sleep(0.3)  # into the blocking read
    assert child.poll() is None
    child.send_signal(signal.SIGINT)
    line = next_line(child, timeout=1.0)
    child.kill()
    _, err = finish(child)
    assert line == "KeyboardInterrupt True", err


# Python runs a handler every 20 ms while the call waits for a writer to
# open the FIFO; the open is retried after each, as Python's own open()
# does. A handler that raises ends the call with its exception.
SIGNAL_DURING_OPEN = """
    import os, signal, sys
    import libzeb
    import numpy  # its own descriptors open before they are counted
    fifo, raise_after = sys.argv[1], int(sys.argv[2])
    calls = 0
    class Stop(Exception):
        pass
    def handler(number, frame):
        global calls
        calls += 1
        if calls == raise_after:
            raise Stop
    signal.signal(signal.SIGALRM, handler)
    descriptors = len(os.listdir("/proc/self/fd"))
    print("opening", flush=True)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    try:
        header, pixels = libzeb.zebreader(fifo)
        outcome = f"read {pixels.size} pixels"
    except Stop:
        outcome = "Stop"
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(outcome, calls >= min(raise_after or 3, 3), len(os.listdir("/proc/self/fd")) == descriptors, flush=True)
"""


@pytest.mark.parametrize("raise_after, outcome", [(0, f"read {IMAGE.size} pixels"), (5, "Stop")],
                         ids=["handler returns", "handler raises"])
def test_signal_handler_running_while_open_waits(fifo, raise_after, outcome):
    child = start_child(SIGNAL_DURING_OPEN, fifo, raise_after)
    assert next_line(child, timeout=20) == "opening"
    if raise_after == 0:
        time.sleep(0.3)  # several handler calls while open() waits
        writer = os.open(fifo, os.O_WRONLY)
        os.write(writer, COMPRESSED)
        os.close(writer)
    out, err = finish(child)
    assert out == f"{outcome} True True\n", err


def sparse_file(path, table_length, header, pixels):
    """A file whose lookup table is a hole: it takes no disk space."""
    with open(path, "wb") as out:
        out.write(header[:32] + table_length.to_bytes(4, "little"))
        out.seek(36 + table_length)
        out.write(b"\0\0\0\0" + pixels)


PEAK_GROWTH = """
    import resource, subprocess, sys
    import libzeb
    import numpy  # its own descriptors open before they are counted
    warm_up, writer_source, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    libzeb.zebreader(warm_up)  # NumPy's one-time set-up
    if writer_source:
        subprocess.Popen(["sh", "-c", 'cat "$0" > "$1" 2>/dev/null', writer_source, paths[0]])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    results = [libzeb.zebreader(path)[1].tolist() for path in paths]
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024, results)
"""


def peak_growth(*args):
    """Peak memory growth (bytes) of a child reading the files, and what it read."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(PEAK_GROWTH), *map(str, args)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    growth, results = result.stdout.split(" ", 1)
    return int(growth), results.strip()


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's own memory hides the figure")
def test_unused_table_bytes_cost_no_memory(tmp_path):
    table_length = 2**31 - 1
    raw = tmp_path / "raw.zeb"
    sparse_file(raw, table_length, assemble(width=1, height=1), (123).to_bytes(4, "little"))
    compressed = tmp_path / "compressed.zeb"
    sparse_file(compressed, table_length, SMALL, SMALL[41:])
    # A 2 x 2 image uses the lowest code of the first table byte: a hole, so 0.
    assert SMALL[40] & 3 == 0
    assert os.stat(raw).st_blocks * 512 < 1 << 20
    growth, results = peak_growth(raw, "", raw, compressed)
    assert results == "[[123], [1, 2, 3, 5]]"
    assert growth < 16 << 20


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's own memory hides the figure")
@pytest.mark.parametrize(
    "header, pixels, expected",
    [(assemble(width=1, height=1), (7).to_bytes(4, "little"), "[[7]]"),
     (SMALL, SMALL[41:], "[[1, 2, 3, 5]]")],
    ids=["raw", "compressed"],
)
def test_unused_table_bytes_on_a_stream_cost_no_memory(tmp_path, fifo, header, pixels, expected):
    source = tmp_path / "source.zeb"
    sparse_file(source, 256 << 20, header, pixels)
    growth, results = peak_growth(source, source, fifo)
    assert results == expected
    assert growth < 16 << 20


# Under a cap on address space, the table this header claims cannot be
# held: every reader must say which file it is about.
OUT_OF_MEMORY = """
    import os, resource, sys
    import libzeb, zebfile
    from zebfile import _native
    path = sys.argv[1]
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))
    for read in (libzeb.zebreader, zebfile.imread, lambda p: _native.read_layout(os.fsencode(p))):
        try:
            read(path)
        except BaseException as error:
            print(type(error).__name__, error)
"""


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves far more address space than the cap")
def test_out_of_memory_names_the_file_in_both_modules(tmp_path):
    path = tmp_path / "big.zeb"
    width, height = 46341, 46340
    table_length = (width * height - width - 1 + 3) // 4
    assert table_length == 536_848_900
    sparse_file(path, table_length, assemble(width=width, height=height, compressed=1), b"")
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(OUT_OF_MEMORY), str(path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3, result.stdout
    for line in lines:
        assert line.startswith("MemoryError ") and line.endswith(f"(in {str(path)!r})"), line
