"""zebfile's readers: imread into caller memory, decode from bytes, errors
that name the file, and reads that leave the interpreter lock to others."""

import ast
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import libzeb
import zebfile
import zebfile.testing

IMAGE = (np.arange(-60, 60, dtype=np.int32).reshape(10, 12) * 70_001) ^ 0x55


@pytest.fixture
def image_path(zeb_path):
    return zeb_path(zebfile.encode(IMAGE))


@pytest.mark.parametrize("make_out", [
    lambda: np.empty(IMAGE.size, np.int32),
    lambda: np.empty(IMAGE.shape, np.int32),
    lambda: np.empty((4, 3, 10), np.dtype("<i4")),
    lambda: np.empty((3, *IMAGE.shape), np.int32)[1],
    lambda: np.empty((2, IMAGE.size), np.intc)[1],
], ids=["flat", "2-D", "other shape", "stack slice", "row"])
def test_imread_into_out_fills_it_and_returns_a_view(image_path, make_out):
    out = make_out()
    header, image = zebfile.imread(image_path, out=out)
    np.testing.assert_array_equal(image, IMAGE)
    assert image.shape == IMAGE.shape and np.shares_memory(image, out)
    np.testing.assert_array_equal(out.reshape(IMAGE.shape), IMAGE)
    assert header == libzeb.zebreader(image_path)[0]


def test_imread_into_a_memmap_row(tmp_path, image_path):
    rows = np.lib.format.open_memmap(tmp_path / "rows.npy", mode="w+", dtype=np.int32, shape=(2, IMAGE.size))
    zebfile.imread(image_path, out=rows[1])
    rows.flush()
    np.testing.assert_array_equal(np.load(tmp_path / "rows.npy")[1], IMAGE.ravel())


def read_only(size):
    out = np.zeros(size, np.int32)
    out.flags.writeable = False
    return out


def unaligned_int32(size):
    return np.frombuffer(bytearray(4 * size + 1), dtype=np.int32, offset=1, count=size)


@pytest.mark.parametrize("out, message", [
    (np.zeros(IMAGE.size, np.float64), "native int32 values, not float64"),
    (np.zeros(IMAGE.size, np.int64), "native int32 values, not int64"),
    (np.zeros(IMAGE.size, np.uint32), "native int32 values, not uint32"),
    (np.zeros(IMAGE.size, ">i4"), "native int32 values, not >i4"),
    (np.zeros(2 * IMAGE.size, np.int32)[::2], "C-contiguous"),
    (np.zeros(IMAGE.shape, np.int32).T, "C-contiguous"),
    (read_only(IMAGE.size), "read-only"),
    (unaligned_int32(IMAGE.size), "aligned"),
    ([0] * IMAGE.size, "NumPy int32 array, not list"),
], ids=["float64", "int64", "uint32", "big-endian", "strided", "transposed", "read-only", "unaligned", "list"])
def test_unsuitable_out_is_refused_before_the_file_is_opened(tmp_path, out, message):
    before = np.array(out, copy=True)
    missing = str(tmp_path / "missing.zeb")
    with pytest.raises(ValueError, match=message) as raised:
        zebfile.imread(missing, out=out)  # ValueError, not FileNotFoundError: checked first
    assert missing in str(raised.value)
    np.testing.assert_array_equal(np.asarray(out), before)
    with pytest.raises(ValueError, match=message):
        zebfile.decode(zebfile.encode(IMAGE), out=out)


@pytest.mark.parametrize("size", [IMAGE.size - 1, IMAGE.size + 1, 0])
def test_out_of_the_wrong_size_is_refused_after_the_header_and_left_untouched(image_path, size):
    out = np.full(size, -7, np.int32)
    with pytest.raises(ValueError, match=f"out holds {size} values, the 12 x 10 image has 120") as raised:
        zebfile.imread(image_path, out=out)
    assert image_path in str(raised.value)
    assert (out == -7).all()


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)],
                         ids=["bytes", "bytearray", "memoryview", "uint8 array"])
def test_decode_takes_any_bytes_like_object(wrap):
    for options in (dict(), dict(compressed=False, bytes_per_pixel=4)):
        header, image = zebfile.decode(wrap(zebfile.encode(IMAGE, **options)))
        np.testing.assert_array_equal(image, IMAGE)
        assert header["compressed"] == int(not options)


def test_decode_refuses_what_is_not_bytes():
    with pytest.raises(TypeError):
        zebfile.decode("not bytes")
    with pytest.raises(BufferError):
        zebfile.decode(memoryview(zebfile.encode(IMAGE))[::2])


def test_decode_gives_what_reading_a_file_gives_for_damaged_files(tmp_path):
    """The damaged-file sweep, each case read three ways: zebreader, imread
    and decode must return the same pixels or raise the same error."""
    sweep = pathlib.Path(__file__).with_name("decode_sweep.py")
    result = subprocess.run([sys.executable, str(sweep), str(tmp_path)], capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    tally = ast.literal_eval(result.stdout)
    assert tally["returned"] > 100 and tally["ValueError"] > 100 and tally.get("MemoryError", 0) > 0


def damaged_files(tmp_path, zeb_path):
    good = zebfile.encode(IMAGE)
    return [
        ("missing", str(tmp_path / "missing.zeb"), FileNotFoundError),
        ("directory", str(tmp_path), IsADirectoryError),
        ("cut header", zeb_path(good[:20]), ValueError),
        ("cut section", zeb_path(good[:-3]), ValueError),
        ("name not UTF-8", zeb_path(good[:-3], name="cut\udcff.zeb"), ValueError),
        ("negative width", zeb_path(zebfile.testing.assemble(width=-1, height=2)), ValueError),
        ("negative table length", zeb_path(zebfile.testing.assemble(width=1, height=1, table_length=-1)), MemoryError),
    ]


def test_every_error_names_the_file(tmp_path, zeb_path):
    for name, path, kind in damaged_files(tmp_path, zeb_path):
        for read in (zebfile.imread, lambda p: zebfile.imread(p, out=np.empty(IMAGE.size, np.int32)),
                     lambda p: zebfile.read_stack([p])):
            with pytest.raises(kind) as raised:
                read(path)
            if isinstance(raised.value, OSError):
                assert raised.value.filename == path, name
            else:
                assert f"(in {path!r})" in str(raised.value), name


def test_no_memory_for_the_pixels_is_a_memory_error_naming_the_file(zeb_path):
    path = zeb_path(zebfile.testing.assemble(width=2**15, height=2**15, compressed=0, bytes_per_pixel=0))
    # 4 GiB of pixels, refused by an address-space limit in a child process
    # (or, under AddressSanitizer, by its own allocation limit).
    code = textwrap.dedent("""
        import os, resource, sys, zebfile
        if not os.environ.get("LIBZEB_SANITIZE"):
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        try:
            zebfile.imread(sys.argv[1])
        except MemoryError as error:
            print(error)
    """)
    result = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert f"(in {path!r})" in result.stdout


def test_path_forms_and_embedded_nul(image_path):
    for form in (image_path, os.fsencode(image_path), pathlib.Path(image_path)):
        np.testing.assert_array_equal(zebfile.imread(form)[1], IMAGE)
    with pytest.raises(ValueError, match="embedded null byte"):
        zebfile.imread(image_path + "\0x")


def test_a_python_thread_runs_while_a_frame_is_read(tmp_path):
    """The reader waits on a pipe that this thread fills, a chunk at a time,
    in Python: with the interpreter lock held by the reader, this would hang."""
    image = np.random.default_rng(5).integers(0, 4000, size=(1024, 1024), dtype=np.int32)
    data = zebfile.encode(image)
    fifo = tmp_path / "frame.zeb"
    os.mkfifo(fifo)
    result = {}
    reader = threading.Thread(target=lambda: result.update(read=zebfile.imread(fifo)), daemon=True)
    reader.start()
    with open(fifo, "wb") as pipe:
        for start in range(0, len(data), 4096):
            pipe.write(data[start:start + 4096])
            pipe.flush()
    reader.join(timeout=60)
    assert not reader.is_alive()
    np.testing.assert_array_equal(result["read"][1], image)


def test_ctrl_c_abandons_a_read_blocked_on_a_pipe(tmp_path):
    fifo = tmp_path / "stalled.zeb"
    os.mkfifo(fifo)
    # The writer opens the pipe and sends half a header, then stalls.
    writer = subprocess.Popen(["sh", "-c", 'exec 3> "$0"; printf 12345678abcd >&3; sleep 30', str(fifo)])
    main = threading.get_ident()
    timer = threading.Timer(0.5, signal.pthread_kill, (main, signal.SIGINT))
    try:
        timer.start()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            zebfile.imread(fifo)
        assert time.monotonic() - start < 10
    finally:
        timer.cancel()
        writer.kill()
        writer.wait()
