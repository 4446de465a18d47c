"""The zeb command: info, exit statuses, damaged inputs, interrupts, and the
two ways to start it (the console script and python -m zebfile)."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import zebfile
from zebfile import cli

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "samples" / "detector.zeb"
FORMATS = [".tif", ".h5", ".zarr", ".npy", ".png"]


def frame(seed: int, shape=(24, 40)) -> np.ndarray:
    """A small detector-like frame with the extremes of int32 in it."""
    image = np.random.default_rng(seed).poisson(300, size=shape).astype(np.int32)
    image[3, 5] = 2**31 - 1
    image[7, 9] = -(2**31)
    image[10, 11] = 2_000_000
    return image


@pytest.fixture
def frames(tmp_path):
    """Writes frames named frame_1.zeb .. frame_N.zeb into tmp_path/run and returns (paths, images)."""

    def make(count: int, shape=(24, 40)):
        folder = tmp_path / "run"
        folder.mkdir(exist_ok=True)
        images = [frame(i, shape) for i in range(count)]
        paths = []
        for i, image in enumerate(images, start=1):
            path = folder / f"frame_{i}.zeb"
            zebfile.write(path, image)
            paths.append(str(path))
        return paths, images

    return make


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def test_info_prints_header_shape_and_statistics(capsys):
    status, out, err = run(["info", SAMPLE], capsys)
    header, image = zebfile.imread(SAMPLE)
    assert status == 0 and err == ""
    lines = out.splitlines()
    assert lines[0] == str(SAMPLE)
    for key, value in header.items():
        assert f"  {key:18}{value}" in lines
    assert f"{image.shape[0]} x {image.shape[1]}" in out
    assert f"{image.min()} / {image.max()} / {image.mean():.3f}" in out


def test_info_json_is_one_exact_object_per_file(frames, capsys):
    paths, images = frames(2)
    status, out, err = run(["info", "--json", *paths], capsys)
    assert status == 0 and err == ""
    records = [json.loads(line) for line in out.splitlines()]
    assert [r["path"] for r in records] == paths
    for record, image, path in zip(records, images, paths):
        assert record["header"] == zebfile.imread(path)[0]
        assert record["shape"] == list(image.shape) and record["dtype"] == "int32"
        assert (record["min"], record["max"]) == (image.min(), image.max())
        assert record["mean"] == pytest.approx(image.mean(dtype=np.float64), rel=1e-12)


def test_info_goes_on_past_a_bad_file_and_fails_at_the_end(frames, tmp_path, capsys):
    paths, _ = frames(2)
    missing = tmp_path / "missing.zeb"
    status, out, err = run(["info", "--json", paths[0], missing, paths[1]], capsys)
    assert status == 1
    assert len(out.splitlines()) == 2
    assert err == f"zeb: {missing}: No such file or directory\n"


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["info"],
        ["convert", "{frame}"],
        ["convert", "{frame}", "{out}/frame.xyz"],
        ["convert", "{frame}", "{out}/frame"],
        ["convert", "{frame}", "{frame}", "{out}/preview.png"],
        ["convert", "{folder}", "{out}/preview.png"],
        ["convert", "--workers", "0", "{frame}", "{out}/frame.tif"],
        ["frobnicate", "{frame}"],
    ],
)
def test_usage_errors_exit_2_and_write_nothing(frames, tmp_path, capsys, argv):
    paths, _ = frames(2)
    out = tmp_path / "out"
    out.mkdir()
    argv = [a.format(frame=paths[0], folder=tmp_path / "run", out=out) for a in argv]
    with pytest.raises(SystemExit) as exit:
        cli.main(argv)
    assert exit.value.code == 2
    assert "usage: zeb" in capsys.readouterr().err
    assert list(out.iterdir()) == []


def damaged(tmp_path) -> pathlib.Path:
    """A compressed frame cut short in its pixel section."""
    data = zebfile.encode(frame(7))
    path = tmp_path / "damaged.zeb"
    path.write_bytes(data[: len(data) - 100])
    return path


@pytest.mark.parametrize("suffix", FORMATS)
@pytest.mark.parametrize("problem", ["damaged", "missing", "empty"])
def test_unreadable_input_exits_1_naming_it_and_leaves_nothing(tmp_path, capsys, suffix, problem):
    source = {"damaged": damaged(tmp_path), "missing": tmp_path / "missing.zeb",
              "empty": tmp_path / "empty.zeb"}[problem]
    if problem == "empty":
        source.write_bytes(b"")
    out = tmp_path / "out"
    out.mkdir()
    status, stdout, err = run(["convert", source, out / f"frame{suffix}"], capsys)
    assert status == 1
    assert err.startswith("zeb: ") and str(source) in err and err.count("\n") == 1, err
    assert "Traceback" not in err
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("suffix", FORMATS)
def test_unwritable_output_exits_1_naming_it(tmp_path, capsys, suffix):
    target = tmp_path / "no such folder" / f"frame{suffix}"
    status, _, err = run(["convert", SAMPLE, target], capsys)
    assert status == 1
    assert err == f"zeb: {target}: No such file or directory\n"


@pytest.mark.parametrize("suffix", [".tif", ".h5", ".npy"])
def test_a_file_output_never_replaces_a_folder(tmp_path, capsys, suffix):
    target = tmp_path / f"frame{suffix}"
    target.mkdir()
    (target / "keep").write_text("mine")
    status, _, err = run(["convert", SAMPLE, target], capsys)
    assert status == 1 and str(target) in err
    assert (target / "keep").read_text() == "mine"


def test_a_failed_write_removes_its_temporary_and_keeps_the_old_output(tmp_path, capsys, monkeypatch):
    target = tmp_path / "frame.h5"
    assert run(["convert", SAMPLE, target], capsys)[0] == 0
    before = target.read_bytes()

    def fail_midway(path, frames, shape, metadata, **options):
        pathlib.Path(path).write_bytes(b"half")
        raise OSError(28, "No space left on device")

    monkeypatch.setitem(cli.export.WRITERS, "hdf5", fail_midway)
    status, _, err = run(["convert", SAMPLE, target], capsys)
    assert (status, err) == (1, f"zeb: {target}: No space left on device\n")
    assert target.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["frame.h5"]


def test_missing_optional_package_is_named(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "h5py", None)
    status, _, err = run(["convert", SAMPLE, tmp_path / "frame.h5"], capsys)
    assert status == 1
    assert "writing HDF5 needs the Python package h5py" in err
    assert list(tmp_path.iterdir()) == []


def test_console_script_and_module_run_the_same_command(tmp_path):
    zeb = pathlib.Path(sys.executable).with_name("zeb")
    for command in ([str(zeb)], [sys.executable, "-m", "zebfile"]):
        result = subprocess.run([*command, "info", "--json", str(SAMPLE)], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)["header"] == zebfile.imread(SAMPLE)[0]
        result = subprocess.run([*command, "convert", str(tmp_path / "missing.zeb"), str(tmp_path / "x.tif")],
                                capture_output=True, text=True)
        assert result.returncode == 1 and "Traceback" not in result.stderr


# ---------------------------------------------------------------------------
# Stacks


def test_a_damaged_frame_in_a_stack_is_named_and_nothing_is_left(frames, tmp_path, capsys):
    paths, _ = frames(5)
    data = pathlib.Path(paths[2]).read_bytes()
    pathlib.Path(paths[2]).write_bytes(data[:-50])
    out = tmp_path / "out"
    out.mkdir()
    for suffix in (".tif", ".h5", ".zarr", ".npy"):
        status, _, err = run(["convert", "--quiet", tmp_path / "run", out / f"stack{suffix}"], capsys)
        assert status == 1 and paths[2] in err and err.count("\n") == 1, err
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("source", ["empty", "empty/*.zeb"])
def test_a_folder_or_pattern_without_frames_exits_1_naming_it(tmp_path, capsys, source):
    (tmp_path / "empty").mkdir()
    source = str(tmp_path / source)
    status, _, err = run(["convert", source, tmp_path / "stack.h5"], capsys)
    assert status == 1 and source in err and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty"]


def test_frames_of_different_shapes_are_refused_before_writing(frames, tmp_path, capsys):
    paths, _ = frames(3)
    zebfile.write(paths[1], frame(1, shape=(24, 41)))
    status, _, err = run(["convert", "--quiet", *paths, tmp_path / "stack.h5"], capsys)
    assert status == 1
    assert err.startswith("zeb: ") and err.count("\n") == 1
    assert paths[1] in err and "41 x 24" in err and paths[0] in err
    assert not (tmp_path / "stack.h5").exists()


def test_no_progress_bar_when_standard_error_is_not_a_terminal(frames, tmp_path):
    frames(3)
    result = subprocess.run([sys.executable, "-m", "zebfile", "convert", str(tmp_path / "run"),
                             str(tmp_path / "stack.npy")], capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr.startswith("zeb: wrote 3 frames") and result.stderr.count("\n") == 1  # no bar


def test_progress_bar_on_a_terminal_unless_quiet(frames, tmp_path):
    import fcntl
    import pty
    import struct
    import termios

    frames(3)
    for quiet, expect_bar in ((False, True), (True, False)):
        leader, follower = pty.openpty()
        # A terminal of 80 columns: tqdm draws nothing on one of no size.
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        # tqdm shows its bar only after a moment; a slow first frame makes one.
        code = ("import time, zebfile.stack as s, zebfile.cli as c; read = s.read_stack\n"
                "def slow(*a, **k): time.sleep(0.7); return read(*a, **k)\n"
                "s.read_stack = slow; c.BATCH_BYTES = 1\n"
                "raise SystemExit(c.main(__import__('sys').argv[1:]))")
        argv = [sys.executable, "-c", code, "convert", str(tmp_path / "run"), str(tmp_path / "stack.npy")]
        process = subprocess.run(argv + (["--quiet"] if quiet else []), stderr=follower, stdout=subprocess.DEVNULL)
        os.close(follower)
        shown = b""
        try:
            while chunk := os.read(leader, 4096):
                shown += chunk
        except OSError:  # EIO: the terminal's other end is closed
            pass
        os.close(leader)
        assert process.returncode == 0
        assert (b"frame" in shown) == expect_bar, shown


@pytest.mark.parametrize("stop, status, message", [(signal.SIGINT, 130, "zeb: interrupted"),
                                                    (signal.SIGTERM, 128 + signal.SIGTERM, None)])
def test_ctrl_c_or_kill_stops_within_a_second_and_leaves_nothing(tmp_path, stop, status, message):
    folder = tmp_path / "run"
    folder.mkdir()
    data = zebfile.encode(frame(0, shape=(512, 512)))
    for i in range(400):
        (folder / f"frame_{i}.zeb").write_bytes(data)
    out = tmp_path / "out"
    out.mkdir()
    # Zarr compresses each frame, which makes a conversion long enough to interrupt.
    process = subprocess.Popen([sys.executable, "-m", "zebfile", "convert", "--workers", "2", str(folder),
                                str(out / "stack.zarr")], stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not list(out.iterdir()) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)  # wait until the temporary output exists
    assert process.poll() is None, "finished before it could be interrupted; make the stack larger"
    process.send_signal(stop)
    sent = time.monotonic()
    _, err = process.communicate(timeout=30)
    # Within a second on a quiet machine; generous here, as a loaded disk can
    # stall the removal of the temporary output. Finishing the work instead
    # would leave the output and exit with 0, which the checks below catch.
    assert time.monotonic() - sent < 10.0
    assert process.returncode == status
    if message:
        assert err.strip().splitlines()[-1] == message
    assert list(out.iterdir()) == []
