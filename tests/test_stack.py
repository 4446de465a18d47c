"""Many frames: the list of files, read_stack and lazy_stack."""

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

import zebfile
import zebfile.stack
import zebfile.testing

SHAPE = (6, 7)


def frame(k):
    return (np.arange(np.prod(SHAPE), dtype=np.int32).reshape(SHAPE) * 1009 + k * 100_003) ^ (k << 20)


def write_frames(folder, count, name="frame_{}.zeb"):
    paths = []
    for k in range(count):
        path = folder / name.format(k)
        zebfile.write(path, frame(k), compressed=k % 3 != 2)
        paths.append(str(path))
    return paths


def expected(count):
    return np.stack([frame(k) for k in range(count)])


def reading_threads():
    return [thread for thread in threading.enumerate() if thread.name.startswith("zebfile-read")]


@pytest.fixture
def frames(tmp_path):
    return write_frames(tmp_path, 12)


# --------------------------------------------------------------------------
# The list of files


def test_folders_and_patterns_are_in_natural_order(tmp_path):
    names = ["frame_10.zeb", "frame_2.zeb", "frame_1.zeb", "frame_02b.zeb", "frame_100.zeb", "Frame_3.zeb"]
    for name in names:
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "notes.txt").write_bytes(b"")
    (tmp_path / ".frame_0.zeb.tmp").write_bytes(b"")
    (tmp_path / ".hidden.zeb").write_bytes(b"")
    natural = ["Frame_3.zeb", "frame_1.zeb", "frame_2.zeb", "frame_02b.zeb", "frame_10.zeb", "frame_100.zeb"]
    for files in (tmp_path, str(tmp_path), os.fsencode(tmp_path)):
        assert [pathlib.Path(p).name for p in zebfile.frame_paths(files)] == natural
    assert [pathlib.Path(p).name for p in zebfile.frame_paths(str(tmp_path / "frame_1*.zeb"))] == \
        ["frame_1.zeb", "frame_10.zeb", "frame_100.zeb"]


def test_sequences_keep_their_order_and_a_file_is_a_run_of_one(tmp_path):
    given = [tmp_path / "b.zeb", str(tmp_path / "a.zeb"), os.fsencode(tmp_path / "c.zeb")]
    assert zebfile.frame_paths(given) == [str(tmp_path / name) for name in ("b.zeb", "a.zeb", "c.zeb")]
    assert zebfile.frame_paths(iter(given[:1])) == [str(tmp_path / "b.zeb")]
    single = tmp_path / "[odd] name.zeb"  # not taken as a pattern: the file exists
    single.write_bytes(b"")
    assert zebfile.frame_paths(single) == [str(single)]


@pytest.mark.parametrize("files, message", [
    ("{tmp}", "no .zeb files in this folder"),
    ("{tmp}/*.zeb", "no file matches"),
    ("{tmp}/frame_1.zeb", "no file matches"),
])
def test_nothing_found_is_an_error_naming_what_was_looked_at(tmp_path, files, message):
    files = files.format(tmp=tmp_path)
    with pytest.raises(FileNotFoundError, match=message) as raised:
        zebfile.frame_paths(files)
    assert raised.value.filename == files
    with pytest.raises(ValueError, match="no frames"):
        zebfile.read_stack([])


# --------------------------------------------------------------------------
# read_stack


@pytest.mark.parametrize("workers", [None, 1, 2, 5, 64])
def test_read_stack_reads_every_frame_into_its_slice(tmp_path, frames, workers):
    headers, stack = zebfile.read_stack(tmp_path, workers=workers)
    np.testing.assert_array_equal(stack, expected(len(frames)))
    assert stack.dtype == np.int32 and stack.flags.c_contiguous
    assert headers == [zebfile.imread(path)[0] for path in frames]
    assert reading_threads() == []


def test_read_stack_fills_out_on_disk(tmp_path, frames):
    target = tmp_path / "stack.npy"
    out = np.lib.format.open_memmap(target, mode="w+", dtype=np.int32, shape=(len(frames), *SHAPE))
    _, stack = zebfile.read_stack(frames, out=out, workers=2)
    assert stack is out
    out.flush()
    del out, stack
    np.testing.assert_array_equal(np.load(target), expected(len(frames)))


@pytest.mark.parametrize("out, message", [
    (np.zeros((12, 7, 6), np.int32), r"shape \(12, 7, 6\), the stack needs \(12, 6, 7\)"),
    (np.zeros((11, 6, 7), np.int32), "the stack needs"),
    (np.zeros((12, 6, 7), np.int64), "native int32"),
    (np.zeros((12, 6, 7), ">i4"), "native int32"),
    (np.zeros((12, 7, 6), np.int32).transpose(0, 2, 1), "C-contiguous"),
    ([[[0]]], "NumPy int32 array"),
], ids=["shape", "frames", "int64", "big-endian", "strided", "list"])
def test_read_stack_refuses_an_unsuitable_out(frames, out, message):
    before = np.array(out, copy=True)
    with pytest.raises(ValueError, match=message):
        zebfile.read_stack(frames, out=out)
    np.testing.assert_array_equal(np.asarray(out), before)


def test_a_frame_of_another_shape_is_refused_before_any_pixel_is_decoded(tmp_path, frames):
    odd = tmp_path / "frame_7.zeb"
    zebfile.write(odd, np.zeros((6, 8), np.int32))
    out = np.full((len(frames), *SHAPE), -7, np.int32)
    with pytest.raises(ValueError) as raised:
        zebfile.read_stack(tmp_path, out=out)
    assert str(raised.value) == (f"frame 7 ({odd}): the frame is 8 x 6 pixels, the first frame ({frames[0]}) "
                                 f"is 7 x 6 (in {str(odd)!r})")
    assert (out == -7).all()


@pytest.mark.parametrize("workers", [1, 2])
def test_a_failure_in_the_middle_stops_the_stack_and_names_the_file(tmp_path, frames, workers):
    bad = pathlib.Path(frames[5])
    bad.write_bytes(zebfile.encode(frame(5))[:-10])  # same header, pixel section cut short
    out = np.full((len(frames), *SHAPE), -7, np.int32)
    seen = []
    with pytest.raises(ValueError, match="pixel section") as raised:
        zebfile.read_stack(frames, out=out, workers=workers, progress=lambda done, total: seen.append(done))
    assert f"(in {str(bad)!r})" in str(raised.value)
    assert reading_threads() == []
    if workers == 1:
        np.testing.assert_array_equal(out[:5], expected(5))
        assert (out[6:] == -7).all() and seen == [1, 2, 3, 4, 5]


def test_a_missing_frame_is_an_os_error_naming_it(tmp_path, frames):
    missing = str(tmp_path / "gone.zeb")
    with pytest.raises(FileNotFoundError) as raised:
        zebfile.read_stack([*frames, missing])
    assert raised.value.filename == missing


def test_progress_reports_every_frame(frames, capsys):
    seen = []
    zebfile.read_stack(frames, workers=3, progress=lambda done, total: seen.append((done, total)))
    assert seen == [(k, len(frames)) for k in range(1, len(frames) + 1)]
    zebfile.read_stack(frames, progress=True)
    assert f"{len(frames)}/{len(frames)}" in capsys.readouterr().err


def test_workers_must_be_positive(frames):
    with pytest.raises(ValueError, match="workers must be at least 1, not 0"):
        zebfile.read_stack(frames, workers=0)


def test_ctrl_c_stops_a_long_stack_read(tmp_path, monkeypatch):
    paths = write_frames(tmp_path, 4) * 100
    real_imread = zebfile.stack.imread

    def slow_imread(path, out):  # a slow disk: 50 ms a frame, the lock released meanwhile
        time.sleep(0.05)
        return real_imread(path, out=out)

    monkeypatch.setattr(zebfile.stack, "imread", slow_imread)
    seen = []
    timer = threading.Timer(0.5, signal.pthread_kill, (threading.get_ident(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            zebfile.read_stack(paths, workers=2, progress=lambda done, total: seen.append(done))
    finally:
        timer.cancel()
    assert time.monotonic() - start < 2.5  # 10 s if it ran to the end
    assert 0 < len(seen) < len(paths)
    assert reading_threads() == []


def test_errors_name_the_frame_and_file_alike_for_reads_and_writes(tmp_path, frames):
    pathlib.Path(frames[5]).write_bytes(b"short")
    with pytest.raises(ValueError) as read_error:
        zebfile.read_stack(frames, workers=2)
    assert str(read_error.value).startswith(f"frame 5 ({frames[5]}): file is cut short")

    stack = expected(4).astype(np.int64)
    stack[2, 1, 1] = 2**40
    with pytest.raises(ValueError) as write_error:
        zebfile.write_stack(tmp_path / "out", stack, workers=2)
    assert str(write_error.value).startswith(f"frame 2 ({tmp_path / 'out' / 'frame_00002.zeb'}): pixel value")

    # Other errors keep their type and attributes and get a note.
    missing = str(tmp_path / "gone.zeb")
    pathlib.Path(frames[5]).write_bytes(zebfile.encode(frame(5)))
    headers, _ = zebfile.stack.read_headers(frames)
    with pytest.raises(FileNotFoundError) as read_error:  # headers given: the decode meets it first
        zebfile.read_stack([*frames, missing], headers=[*headers, headers[0]])
    assert read_error.value.filename == missing and read_error.value.__notes__ == [f"in frame 12 ({missing})"]
    blocked = tmp_path / "blocked"
    (blocked / "frame_00001.zeb").mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as write_error:
        zebfile.write_stack(blocked, expected(3), workers=1)
    assert write_error.value.__notes__ == [f"in frame 1 ({blocked / 'frame_00001.zeb'})"]


def test_headers_given_are_not_read_again(frames, monkeypatch):
    headers, _ = zebfile.stack.read_headers(frames)

    def refuse(*args):
        raise AssertionError("a header was read again")

    monkeypatch.setattr(zebfile.stack, "read_header", refuse)
    monkeypatch.setattr(zebfile.stack._native, "read_layout", refuse)
    read, stack = zebfile.read_stack(frames, headers=headers, workers=2)
    np.testing.assert_array_equal(stack, expected(len(frames)))
    assert read == headers
    pytest.importorskip("dask")
    np.testing.assert_array_equal(zebfile.lazy_stack(frames, headers=headers).compute(), stack)
    with pytest.raises(ValueError, match="11 headers were given for 12 frames"):
        zebfile.read_stack(frames, headers=headers[:-1])


def rewrite_with_the_same_pixel_count(path):
    """Rewrites a 6 x 7 frame as 3 x 14: the pixel count of the header pass, another shape."""
    zebfile.write(path, np.arange(42, dtype=np.int32).reshape(3, 14))


@pytest.mark.parametrize("workers", [1, 2])
def test_read_stack_checks_each_frames_shape_as_it_is_decoded(frames, workers):
    headers, _ = zebfile.stack.read_headers(frames)
    rewrite_with_the_same_pixel_count(frames[4])
    with pytest.raises(ValueError) as raised:
        zebfile.read_stack(frames, headers=headers, workers=workers)
    assert str(raised.value) == (f"frame 4 ({frames[4]}): the frame is 14 x 3 pixels, it was 7 x 6 "
                                 f"when the headers were read (in {frames[4]!r})")


def test_lazy_stack_checks_each_frames_shape_when_computed(frames):
    pytest.importorskip("dask")
    lazy = zebfile.lazy_stack(frames)
    rewrite_with_the_same_pixel_count(frames[4])
    np.testing.assert_array_equal(lazy[:4].compute(), expected(4))
    with pytest.raises(ValueError, match=f"the frame is 14 x 3 pixels, it was 7 x 6 .* \\(in {frames[4]!r}\\)"):
        lazy[4].compute()


def test_no_memory_for_the_stack_is_a_memory_error_naming_the_run(tmp_path):
    if os.environ.get("LIBZEB_SANITIZE"):
        pytest.skip("needs an address-space limit, which the sanitizers' shadow memory does not allow")
    run = tmp_path / "run"
    run.mkdir()
    for k in range(3):  # raw 30000 x 30000 frames, cut after the header: they read as zeros
        (run / f"frame_{k}.zeb").write_bytes(
            zebfile.testing.assemble(width=30000, height=30000, compressed=0, bytes_per_pixel=4))
    code = textwrap.dedent("""
        import resource, sys, zebfile
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        try:
            zebfile.read_stack(sys.argv[1])
        except MemoryError as error:
            print(error)
    """)
    result = subprocess.run([sys.executable, "-c", code, str(run)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "no memory for a stack of 3 frames of 30000 x 30000 int32 values (10800000000 bytes); pass out=, "
        f"such as np.lib.format.open_memmap(...), to read it into a file (frames {str(run)!r})")


def test_no_descriptor_left_open_by_failed_stacks(tmp_path, frames):
    pathlib.Path(frames[3]).write_bytes(b"short")
    descriptors = len(os.listdir("/proc/self/fd"))
    for workers in (1, 2, 3) * 20:
        with pytest.raises(ValueError):
            zebfile.read_stack(frames, workers=workers)
        with pytest.raises(ValueError):
            zebfile.read_stack(frames[:3] + frames[4:] + frames[3:4], workers=workers)
    assert len(os.listdir("/proc/self/fd")) == descriptors


# --------------------------------------------------------------------------
# lazy_stack


def test_lazy_stack_is_one_chunk_per_frame_and_matches_read_stack(tmp_path, frames):
    lazy = zebfile.lazy_stack(tmp_path)
    assert lazy.shape == (len(frames), *SHAPE) and lazy.dtype == np.int32
    assert lazy.chunks == ((1,) * len(frames), (SHAPE[0],), (SHAPE[1],))
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), zebfile.read_stack(tmp_path)[1])
    np.testing.assert_array_equal(lazy.max(axis=0).compute(scheduler="threads"), expected(len(frames)).max(axis=0))


def test_lazy_stack_reads_no_pixels_until_computed(tmp_path, frames):
    pathlib.Path(frames[2]).write_bytes(zebfile.encode(frame(2))[:-10])
    lazy = zebfile.lazy_stack(tmp_path)  # headers only: the damage is not seen yet
    np.testing.assert_array_equal(lazy[:2].compute(), expected(2))
    with pytest.raises(ValueError, match=f"in '{frames[2]}'"):
        lazy.sum().compute()


def test_optional_packages_are_needed_only_when_used(frames):
    code = textwrap.dedent(f"""
        import sys
        sys.modules["dask"] = sys.modules["tqdm"] = None  # as if not installed
        import zebfile
        assert zebfile.read_stack({frames!r})[1].shape == ({len(frames)}, {SHAPE[0]}, {SHAPE[1]})
        for call, name in ((lambda: zebfile.lazy_stack({frames!r}), "dask"),
                           (lambda: zebfile.read_stack({frames!r}, progress=True), "tqdm")):
            try:
                call()
            except ImportError as error:
                assert name in str(error), error
            else:
                raise AssertionError(name)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.mark.integration
def test_lazy_stack_on_a_distributed_cluster(tmp_path, frames, cluster_client):
    lazy = zebfile.lazy_stack(tmp_path)
    maximum, total = cluster_client.compute([lazy.max(axis=0), lazy.sum(axis=0, dtype=np.int64)], sync=True)
    stack = expected(len(frames))
    np.testing.assert_array_equal(maximum, stack.max(axis=0))
    np.testing.assert_array_equal(total, stack.sum(axis=0, dtype=np.int64))


# --------------------------------------------------------------------------
# The examples

ROOT = pathlib.Path(__file__).resolve().parents[1]


def run_example(name, *args):
    return subprocess.run([sys.executable, str(ROOT / "examples" / name), *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def test_example_stack_frames_renames_a_complete_stack_into_place(tmp_path):
    frames = tmp_path / "run"
    frames.mkdir()
    write_frames(frames, 11)
    output = tmp_path / "stack.npy"
    result = run_example("stack_frames.py", frames, output)
    assert result.returncode == 0, result.stderr
    np.testing.assert_array_equal(np.load(output), expected(11))  # natural order: frame_10 last
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run", "stack.npy"]


def test_example_stack_frames_leaves_nothing_behind_on_failure(tmp_path):
    frames = tmp_path / "run"
    frames.mkdir()
    bad = pathlib.Path(write_frames(frames, 5)[3])
    bad.write_bytes(bad.read_bytes()[:-4])
    result = run_example("stack_frames.py", frames, tmp_path / "stack.npy")
    assert result.returncode == 1
    assert f"(in {str(bad)!r})" in result.stderr and "Traceback" not in result.stderr
    assert [p.name for p in tmp_path.iterdir()] == ["run"]


@pytest.mark.integration
def test_example_cluster_projection(tmp_path):
    write_frames(tmp_path, 5)
    output = tmp_path / "projection.png"
    result = run_example("cluster_projection.py", tmp_path, output)
    assert result.returncode == 0, result.stderr
    top = expected(5).max(axis=0)
    assert f"values {top.min()} .. {top.max()}" in result.stdout
    assert output.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(".zeb")) == ["projection.png"]
