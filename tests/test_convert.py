"""`zeb convert` as a user runs it: outputs through symlinks, odd input
names, the compression and invalid-pixel options, the closing line, and
real signals at random moments with exactly two outcomes."""

import os
import pathlib
import random
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import zebfile
from zebfile import cli, export

from test_cli import frame
from test_export import late_interrupt, listing, read_back, read_mask, snapshot

h5py = pytest.importorskip("h5py")


def run(argv, capsys):
    status = cli.main([os.fspath(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "in.zeb"
    zebfile.write(path, frame(0))
    return path


def test_an_output_through_a_symlink_replaces_the_file_it_names(tmp_path, source, capsys):
    real = tmp_path / "kept" / "real.npy"
    real.parent.mkdir()
    real.write_bytes(b"stale")
    real.chmod(0o600)
    link = tmp_path / "link.npy"
    link.symlink_to(real)
    assert run(["convert", "-q", source, link], capsys)[0] == 0
    assert link.is_symlink()
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    np.testing.assert_array_equal(np.load(real), frame(0))
    assert listing(real.parent) == ["real.npy"]


def test_success_ends_with_one_line_unless_quiet(tmp_path, capsys):
    folder = tmp_path / "run"
    folder.mkdir()
    for i in range(3):
        zebfile.write(folder / f"f_{i}.zeb", frame(i))
    status, out, err = run(["convert", folder, tmp_path / "stack.h5"], capsys)
    size = (tmp_path / "stack.h5").stat().st_size
    assert (status, out) == (0, "")
    assert err.startswith(f"zeb: wrote 3 frames of 40 x 24 pixels to {tmp_path / 'stack.h5'} (")
    assert err.endswith(" s\n") and err.count("\n") == 1
    assert f"({size} bytes)" in err or f"({size / 1000:.1f} kB)" in err
    assert run(["convert", "-q", folder, tmp_path / "again.h5"], capsys) == (0, "", "")


@pytest.mark.parametrize("suffix, name, compression", [(".h5", "gzip", "gzip"), (".h5", "none", None),
                                                       (".tif", "zlib", 8), (".tif", "none", 1)])
def test_compression_is_chosen_by_name(tmp_path, source, capsys, suffix, name, compression):
    target = tmp_path / f"out{suffix}"
    assert run(["convert", "-q", "--compression", name, source, target], capsys)[0] == 0
    np.testing.assert_array_equal(read_back(target)[0], frame(0))
    if suffix == ".h5":
        with h5py.File(target) as file:
            assert file[export.HDF5_DATASET].compression == compression
    else:
        tifffile = pytest.importorskip("tifffile")
        with tifffile.TiffFile(target) as tiff:
            assert tiff.pages[0].compression == compression


@pytest.mark.parametrize("argv", [["--compression", "zstd", "{src}", "{out}/x.h5"],
                                  ["--compression", "gzip", "{src}", "{out}/x.npy"],
                                  ["--invalid", "gaps", "{src}", "{out}/x.h5"]])
def test_option_values_that_do_not_apply_are_usage_errors(tmp_path, source, capsys, argv):
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(SystemExit) as exit:
        cli.main(["convert", *[a.format(src=source, out=out) for a in argv]])
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert argv[1] in err and ("use one of" in err or "comma" in err)
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("invalid, expected", [(None, lambda a: a < 0), ("7,-2", lambda a: (a == 7) | (a == -2)),
                                               ("none", None)])
def test_invalid_option_sets_the_mask(tmp_path, capsys, invalid, expected):
    image = frame(1)
    image[0, :] = -1
    image[5, 5] = 7
    image[6, 6] = -2
    zebfile.write(tmp_path / "gaps.zeb", image)
    target = tmp_path / "gaps.h5"
    options = [] if invalid is None else ["--invalid", invalid]
    assert run(["convert", "-q", *options, tmp_path / "gaps.zeb", target], capsys)[0] == 0
    mask = read_mask(target)
    if expected is None:
        assert mask is None
    else:
        np.testing.assert_array_equal(mask, expected(image))


@pytest.mark.parametrize("suffix", [".png", ".h5", ".tif", ".zarr"])
@pytest.mark.parametrize("name", [b"run_$5_to_$6.zeb", b"run_\xff\xfe.zeb", b"$\\alpha$ {x}_^.zeb"])
def test_any_input_name_converts(tmp_path, suffix, name):
    pytest.importorskip("matplotlib")
    source = os.path.join(os.fsencode(tmp_path), name)
    zebfile.write(os.fsdecode(source), frame(2))
    target = tmp_path / f"out{suffix}"
    result = subprocess.run([sys.executable, "-m", "zebfile", "convert", source, os.fsencode(target)],
                            capture_output=True)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    if suffix == ".h5":
        with h5py.File(target) as file:
            stored = file[export.HDF5_DATASET].attrs["source"]
        assert (os.fsencode(stored) if isinstance(stored, str) else stored) == source
    elif suffix != ".png":
        assert os.fsencode(read_back(target)[1]["source"]) == source


@pytest.mark.parametrize("suffix", [".h5", ".zarr", ".tif", ".npy", ".png"])
def test_ctrl_c_just_after_the_rename_is_a_success(tmp_path, source, capsys, monkeypatch, suffix):
    pytest.importorskip("matplotlib")
    monkeypatch.setattr(export._native, "Replacement", late_interrupt(export._native.Replacement))
    target = tmp_path / f"out{suffix}"
    status, _, err = run(["convert", source, target], capsys)
    assert status == 0 and err.startswith("zeb: wrote 1 frame"), err
    if suffix != ".png":
        np.testing.assert_array_equal(read_back(target)[0], frame(0))
    assert listing(tmp_path) == sorted(["in.zeb", target.name])


@pytest.mark.parametrize("suffix", [".h5", ".zarr", ".tif", ".npy"])
def test_a_signal_at_any_moment_leaves_the_old_output_or_the_new_one(tmp_path, suffix):
    """Real SIGINTs and SIGTERMs at random moments while a stack converts
    over an older output: either the old output is as it was and the exit
    status says interrupted, or the new one is complete and the status is
    0. Never a temporary left, never a success over a half-written file."""
    folder = tmp_path / "run"
    folder.mkdir()
    images = [frame(i, shape=(256, 256)) for i in range(4)]
    for i in range(160):
        (folder / f"frame_{i}.zeb").write_bytes(zebfile.encode(images[i % 4]))
    expected = np.stack([images[i % 4] for i in range(160)])
    out = tmp_path / "out"
    out.mkdir()
    target = out / f"stack{suffix}"
    export.save(target, iter([images[0]]), images[0].shape)
    command = [sys.executable, "-m", "zebfile", "convert", "-q", "--workers", "2", str(folder), str(target)]

    def start_and_wait_for_the_temporary():
        process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while (not any(p.name.startswith(".zeb-") for p in out.iterdir()) and process.poll() is None
               and time.monotonic() < deadline):
            time.sleep(0.002)
        return process

    started = time.monotonic()
    process = start_and_wait_for_the_temporary()
    writing = time.monotonic()
    assert process.communicate(timeout=60) and process.returncode == 0
    work = time.monotonic() - writing  # from the temporary's creation to the exit
    rng = random.Random(16)
    outcomes = {"old": 0, "new": 0}
    while time.monotonic() - started < 15 and sum(outcomes.values()) < 8:
        before = snapshot(out)
        process = start_and_wait_for_the_temporary()
        writing = time.monotonic()
        # Anywhere in the write, the rename and the exit, or just past it;
        # every other try early in the write, so that some surely interrupt.
        time.sleep(rng.uniform(0, (1.2 if sum(outcomes.values()) % 2 else 0.5) * work))
        stop = rng.choice([signal.SIGINT, signal.SIGINT, signal.SIGTERM])
        if process.poll() is None:
            process.send_signal(stop)
        _, err = process.communicate(timeout=30)
        assert listing(out) == [target.name], err
        if process.returncode == 0:
            np.testing.assert_array_equal(read_back(target)[0], expected)
            outcomes["new"] += 1
            work = min(work, time.monotonic() - writing)  # a first run may be slower
        else:
            assert process.returncode == (130 if stop == signal.SIGINT else 128 + signal.SIGTERM), err
            assert "Traceback" not in err and "Exception ignored" not in err, err
            assert snapshot(out) == before
            outcomes["old"] += 1
    assert outcomes["old"], outcomes


def test_the_progress_bar_stays_at_its_end_on_a_terminal(tmp_path):
    import fcntl
    import pty
    import struct
    import termios

    folder = tmp_path / "run"
    folder.mkdir()
    for i in range(3):
        zebfile.write(folder / f"f_{i}.zeb", frame(i))
    # tqdm shows its bar after a moment: slow reads make one.
    code = ("import time, zebfile.stack as s, zebfile.cli as c; read = s.read_stack\n"
            "def slow(*a, **k): time.sleep(0.6); return read(*a, **k)\n"
            "s.read_stack = slow; c.BATCH_BYTES = 1\n"
            "raise SystemExit(c.main(__import__('sys').argv[1:]))")
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    process = subprocess.run([sys.executable, "-c", code, "convert", "--workers", "1", str(folder), str(tmp_path / "out.npy")],
                             stderr=follower, stdout=subprocess.DEVNULL)
    os.close(follower)
    shown = b""
    with __import__("contextlib").suppress(OSError):  # EIO once the other end is closed
        while chunk := os.read(leader, 4096):
            shown += chunk
    os.close(leader)
    assert process.returncode == 0
    *_, last_bar, closing = shown.replace(b"\r\n", b"\n").rstrip(b"\n").split(b"\n")  # the terminal's line ends
    last_bar = last_bar.split(b"\r")[-1]  # the bar's last state
    assert b"3/3" in last_bar and b"100%" in last_bar, shown
    assert closing.startswith(b"zeb: wrote 3 frames"), shown
