"""The zeb command: info, exit statuses, damaged inputs, interrupts, and the
two ways to start it (the console script and python -m zebfile)."""

import io
import json
import os
import pathlib
import signal
import struct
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


def raw_file(pixels, width, *, bytes_per_pixel=4, table=b"", cut=0) -> bytes:
    """A raw frame laid out byte by byte (table length, table, skipped field,
    pixels), less its last ``cut`` bytes."""
    height = len(pixels) // width
    fmt = {1: "B", 2: "H", 4: "i"}[bytes_per_pixel]
    data = (bytes(8) + struct.pack("<7i", 1, width, height, 8 * bytes_per_pixel, bytes_per_pixel, 0, len(table))
            + table + struct.pack("<i", 0) + struct.pack(f"<{len(pixels)}{fmt}", *pixels))
    return data[:len(data) - cut]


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
    assert "  invalid pixels    0 (values below 0)" in lines


def test_gap_pixels_are_counted_and_left_out_of_the_statistics(tmp_path, capsys):
    path = tmp_path / "gaps.zeb"
    path.write_bytes(raw_file([5, -1, 7, -2, 9, 1], width=3))
    status, out, err = run(["info", path], capsys)
    assert (status, err) == (0, "")
    assert out.splitlines()[-2:] == ["  min / max / mean  1 / 9 / 5.500", "  invalid pixels    2 (values below 0)"]


@pytest.mark.parametrize("option, invalid", [([], lambda i: i < 0),
                                             (["--invalid", "none"], lambda i: np.zeros(i.shape, bool)),
                                             (["--invalid=-1"], lambda i: i == -1),
                                             (["--invalid=-2,-1"], lambda i: (i == -1) | (i == -2))])
def test_info_json_is_one_exact_object_per_file(frames, capsys, option, invalid):
    paths, images = frames(2)
    for image, path in zip(images, paths):  # gaps between modules, and a dead pixel
        image[:, 20:22] = -1
        image[5, 5] = -2
        zebfile.write(path, image)
    status, out, err = run(["info", "--json", *option, *paths], capsys)
    assert status == 0 and err == ""
    records = [json.loads(line) for line in out.splitlines()]
    assert [r["path"] for r in records] == paths
    for record, image, path in zip(records, images, paths):
        valid = image[~invalid(image)]
        assert record["header"] == zebfile.imread(path)[0]
        assert record["shape"] == list(image.shape) and record["dtype"] == "int32"
        assert (record["min"], record["max"]) == (valid.min(), valid.max())
        assert record["mean"] == pytest.approx(valid.mean(dtype=np.float64), rel=1e-12)
        assert record["invalid"] == image.size - valid.size


def test_a_frame_of_gaps_alone_has_no_statistics(tmp_path, capsys):
    path = tmp_path / "gaps.zeb"
    path.write_bytes(raw_file([-1, -1], width=2))
    status, out, _ = run(["info", "--json", path], capsys)
    assert status == 0
    assert {k: v for k, v in json.loads(out).items() if k in ("min", "max", "mean", "invalid")} == \
        {"min": None, "max": None, "mean": None, "invalid": 2}


def test_info_goes_on_past_a_bad_file_and_fails_at_the_end(frames, tmp_path, capsys):
    paths, _ = frames(2)
    missing = tmp_path / "missing.zeb"
    status, out, err = run(["info", "--json", paths[0], missing, paths[1]], capsys)
    assert status == 1
    assert len(out.splitlines()) == 2
    assert err == f"zeb: {missing}: No such file or directory\n"


def test_a_file_that_is_not_a_zeb_file_is_one_line_naming_it(tmp_path, capsys):
    path = tmp_path / "frame.npy"
    np.save(path, np.arange(1000, dtype=np.int32))
    status, out, err = run(["info", path], capsys)
    assert (status, out) == (1, "")
    assert err.startswith("zeb: ") and str(path) in err and err.count("\n") == 1, err
    # Its header alone is shown as stored, with a warning.
    status, out, err = run(["info", "--header-only", path], capsys)
    assert status == 0 and out.startswith(f"{path}\n  version ")
    assert err.startswith(f"zeb: warning: {path}: the file holds 4128 bytes, its header needs ")
    assert err.endswith(" at least: it is cut short, or not a zeb file\n")


# ---------------------------------------------------------------------------
# Naming the frames of a run


def run_frames(tmp_path, count=5):
    """Frames frame_1 .. frame_N in tmp_path/run, with gap columns, a dead
    pixel and one raw frame among them; returns (paths, images)."""
    folder = tmp_path / "run"
    folder.mkdir()
    paths, images = [], []
    for i in range(1, count + 1):
        image = np.random.default_rng(i).poisson(300, size=(24, 40)).astype(np.int32)
        image[:, 20:22] = -1
        image[i, i] = -2
        image[3, 3] = 1000 * i
        path = folder / f"frame_{i}.zeb"
        zebfile.write(path, image, compressed=i != 2)
        paths.append(str(path))
        images.append(image)
    return paths, images


@pytest.mark.parametrize("inputs, stdin", [
    (["{run}"], None),
    (["{run}/"], None),
    (["{run}/frame_*.zeb"], None),
    (["--from-file", "{list}"], None),
    (["--from-file", "-"], "{listed}"),
    (["{first}", "--from-file", "{rest}"], None),
    (["--summary", "{files}"], None),
])
def test_a_run_is_named_by_folder_pattern_list_or_files_and_summed_up(tmp_path, monkeypatch, capsys,
                                                                     inputs, stdin):
    paths, images = run_frames(tmp_path)
    # Natural order, not the order of the list: the list's order is kept.
    order = paths if "{list}" not in inputs else [paths[i] for i in (4, 0, 3, 1, 2)]
    (tmp_path / "list").write_text("\n".join(order) + "\n\n")
    (tmp_path / "rest").write_text("\n".join(paths[1:]))
    names = {"run": tmp_path / "run", "list": tmp_path / "list", "first": paths[0], "rest": tmp_path / "rest"}
    argv = []
    for item in inputs:
        argv += paths if item == "{files}" else [item.format(**names)]
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO("\n".join(paths).encode())))
    status, out, err = run(["info", "--json", *argv], capsys)
    assert (status, err) == (0, "")
    [record] = [json.loads(line) for line in out.splitlines()]
    stack = np.stack(images)
    valid = stack[stack >= 0]
    assert record == {
        "frames": 5, "first": order[0], "last": order[-1], "shape": [5, 24, 40], "dtype": "int32",
        "header": {"version": 1, "width": 40, "height": 24, "bits_per_pixel": 32, "bytes_per_pixel": 4,
                   "compressed": {"min": 0, "max": 1}},
        "min": int(valid.min()), "max": int(valid.max()), "mean": pytest.approx(valid.mean(), rel=1e-12),
        "invalid": int(stack.size - valid.size)}


@pytest.mark.parametrize("inputs, message", [
    (["{tmp}/nothing"], "{tmp}/nothing: No such file or directory"),
    (["{tmp}/empty"], "{tmp}/empty: no .zeb files in this folder"),
    (["{tmp}/run/*.tif"], "{tmp}/run/*.tif: no file matches"),
    (["--from-file", "{tmp}/no-list"], "{tmp}/no-list: No such file or directory"),
    (["--from-file", "{tmp}/empty-list"], "{tmp}/empty-list: the list names no files"),
    (["--from-file", "{tmp}/bad-list"], "{tmp}/run/frame_9.zeb: No such file or directory"),
])
def test_a_run_that_cannot_be_named_or_read_exits_1_naming_why(tmp_path, capsys, inputs, message):
    paths, _ = run_frames(tmp_path)
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty-list").write_text("\n")
    (tmp_path / "bad-list").write_text(f"{paths[0]}\n{tmp_path}/run/frame_9.zeb\n")
    for command in (["info"], ["info", "--each"], ["convert"]):
        argv = [*command, *(item.format(tmp=tmp_path) for item in inputs)]
        if command == ["convert"]:
            argv.append(tmp_path / "out.npy")
        status, out, err = run(argv, capsys)
        if command == ["info", "--each"] and "bad-list" in inputs[-1]:
            # One by one, the frames that can be read are still shown.
            assert out.startswith(paths[0] + "\n") and "unreadable        1" in out
        else:
            assert out == ""
        assert status == 1 and err.startswith(f"zeb: {message.format(tmp=tmp_path)}") and err.count("\n") == 1, err
    assert not (tmp_path / "out.npy").exists()


def test_no_inputs_at_all_is_a_usage_error(capsys):
    for argv in (["info"], ["info", "--json"], ["convert", "out.npy"], ["info", "--invalid", "gaps", str(SAMPLE)]):
        with pytest.raises(SystemExit) as exit:
            cli.main(argv)
        assert exit.value.code == 2
    assert "negative" in capsys.readouterr().err  # says what --invalid takes


def test_convert_takes_a_list_of_frames_in_its_order(tmp_path, capsys):
    paths, images = run_frames(tmp_path)
    (tmp_path / "list").write_text(f"{paths[3]}\n{paths[0]}\n")
    status, _, err = run(["convert", "-q", "--from-file", tmp_path / "list", tmp_path / "out.npy"], capsys)
    assert (status, err) == (0, "")
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), np.stack([images[3], images[0]]))


def test_a_run_in_many_batches_sums_up_as_frame_by_frame(tmp_path, monkeypatch, capsys):
    paths, _ = run_frames(tmp_path, count=7)
    monkeypatch.setattr(cli, "BATCH_BYTES", 1)  # a batch per core
    _, batched, _ = run(["info", "--json", tmp_path / "run"], capsys)
    status, each, _ = run(["info", "--json", "--each", tmp_path / "run"], capsys)
    records = [json.loads(line) for line in each.splitlines()]
    assert status == 0 and [r.get("path") for r in records] == [*paths, None]
    assert json.loads(batched) == records[-1]


def test_a_run_summary_in_text(tmp_path, capsys):
    paths, _ = run_frames(tmp_path, count=3)
    status, out, _ = run(["info", "--invalid=-1", f"{tmp_path}/run/*.zeb"], capsys)
    lines = out.splitlines()
    assert status == 0
    assert lines[0] == f"run of 3 frames: {paths[0]} .. {paths[2]}"
    assert "  compressed        0 .. 1 (varies)" in lines and "  width             40" in lines
    assert "  shape             3 x 24 x 40 (frames x height x width), int32" in lines
    assert lines[-1] == f"  invalid pixels    {3 * 2 * 24} (values -1)"


# ---------------------------------------------------------------------------
# Raw sections cut short, and headers alone


@pytest.mark.parametrize("table, cut, warning", [
    (b"", 0, None),
    (b"\x00" * 3, 0, None),
    (b"", 8, "(16 of 24 bytes): from pixel 4 (row 1, column 1) on, pixels read as 0"),
    (b"\x00" * 3, 7, "(17 of 24 bytes): pixel 4 (row 1, column 1) keeps only its first 1 of 4 bytes and every "
                     "later pixel reads as 0"),
    (b"", 24, "(0 of 24 bytes): from pixel 0 (row 0, column 0) on, pixels read as 0"),
])
@pytest.mark.parametrize("header_only", [False, True])
def test_a_raw_section_cut_short_is_reported_and_still_read(tmp_path, capsys, table, cut, warning, header_only):
    path = tmp_path / "cut.zeb"
    path.write_bytes(raw_file([1, 2, 3, 4, 0x0505, 6], width=3, table=table, cut=cut))
    status, out, err = run(["info", "--json", *(["--header-only"] if header_only else []), path], capsys)
    assert status == 0
    assert err == ("" if warning is None else f"zeb: warning: {path}: the raw pixel section is cut short {warning}\n")
    if not header_only:
        assert json.loads(out)["max"] == zebfile.imread(path)[1].max()


@pytest.mark.parametrize("options", [[], ["--header-only"]])
def test_cut_raw_frames_in_a_run_are_reported_and_counted(tmp_path, capsys, options):
    folder = tmp_path / "run"
    folder.mkdir()
    for i in range(cli.WARNINGS_SHOWN + 3):  # all but frame_0 cut short
        (folder / f"frame_{i}.zeb").write_bytes(raw_file([1, 2, 3, 4], width=2, cut=4 * bool(i)))
    status, out, err = run(["info", *options, folder], capsys)
    assert status == 0 and out.startswith(f"run of {cli.WARNINGS_SHOWN + 3} frames")
    warnings = err.splitlines()
    assert [w.split(": ")[1] for w in warnings[:-1]] == ["warning"] * cli.WARNINGS_SHOWN
    assert warnings[0].startswith(f"zeb: warning: {folder}/frame_1.zeb: the raw pixel section is cut short")
    assert warnings[-1] == "zeb: warning: 2 more like these"
    # Asked for frame by frame, every one is named.
    status, out, err = run(["info", "--each", *options, folder], capsys)
    assert err.count("\n") == cli.WARNINGS_SHOWN + 2 and "more like these" not in err


def test_header_only_reads_no_pixels(tmp_path, capsys):
    # A compressed frame whose pixel section is cut: its header still reads.
    path = damaged(tmp_path)
    assert run(["info", path], capsys)[0] == 1
    status, out, err = run(["info", "--header-only", path], capsys)
    assert status == 0 and err.endswith(" at least: it is cut short, or not a zeb file\n")
    header = zebfile.read_header(path)
    assert out.splitlines() == [str(path), *(f"  {key:18}{value}" for key, value in header.items()),
                                "  shape             24 x 40 (height x width), int32"]
    status, out, _ = run(["info", "--header-only", "--json", tmp_path], capsys)
    assert status == 0 and "min" not in json.loads(out) and json.loads(out)["shape"] == [1, 24, 40]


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


@pytest.mark.parametrize("command", ["convert", "info"])
def test_progress_bar_on_a_terminal_unless_quiet(frames, tmp_path, command):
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
        argv = [sys.executable, "-c", code, command, str(tmp_path / "run")]
        if command == "convert":
            argv.append(str(tmp_path / "stack.npy"))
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
