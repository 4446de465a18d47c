"""Following a run while a (simulated) detector writes it: zebfile.follow,
``zeb follow`` and its growing stacks."""

import importlib.util
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from hypothesis import given, strategies as st

import zebfile
import zebfile.testing
from zebfile import cli
from zebfile.live import _Events, _watcher, bytes_needed, needs_polling

ROOT = pathlib.Path(__file__).resolve().parents[1]
_spec = importlib.util.spec_from_file_location("simulate_detector", ROOT / "examples" / "simulate_detector.py")
detector = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(detector)

SHAPE = (96, 80)


@pytest.fixture(params=["events", "poll"])
def poll(request, tmp_path):
    """Both ways of watching: inotify events, and polling at 50 ms."""
    if request.param == "events":
        watcher = _watcher(str(tmp_path), None)
        watcher.close()
        if not isinstance(watcher, _Events):
            pytest.skip("no inotify events here (no watchdog, or a network file system)")
        return None
    return 0.05


MOUNTS = """/dev/vda / ext4 rw 0 0
server:/export /mnt/data nfs4 rw,relatime 0 0
/dev/vdb /mnt/data/local ext4 rw 0 0
me@host: /mnt/data\\040remote fuse.sshfs rw 0 0
tmpfs /mnt/datalake tmpfs rw 0 0
"""


@pytest.mark.parametrize("folder, polled", [
    ("/mnt/data/run", True),
    ("/mnt/data", True),
    ("/mnt/data/local/run", False),  # a local disk mounted inside the NFS share
    ("/mnt/data remote/run", True),  # the mount table escapes the space
    ("/mnt/datalake/run", False),  # a name that only starts like the share's
    ("/home/run", False),
])
def test_network_and_fuse_mounts_are_polled(folder, polled):
    assert needs_polling(folder, MOUNTS) is polled


def in_background(target, *args, **kwargs):
    thread = threading.Thread(target=target, args=args, kwargs=kwargs, daemon=True)
    thread.start()
    return thread


def frames(count, start=0, shape=SHAPE):
    return list(detector.detector_frames(count, shape, start=start, seed=1))


def test_frames_written_in_place_are_read_only_when_whole(tmp_path, poll):
    """In small pieces, with fsync and pauses between them: a frame read early
    would fail (compressed) or come back with zeros at its end (raw)."""
    images = frames(6)
    written = {}

    def write():
        for index, image in enumerate(images):
            compressed = index % 2 == 0
            path = str(tmp_path / f"frame_{index}.zeb")
            written[path] = image
            detector.write_in_place(path, zebfile.encode(image, compressed=compressed), pieces=40, pause=0.002)

    writer = in_background(write)
    seen = [(path, image) for path, _, image in zebfile.follow(tmp_path, count=len(images), timeout=10, poll=poll)]
    writer.join()
    assert [path for path, _ in seen] == [str(tmp_path / f"frame_{i}.zeb") for i in range(6)]
    for path, image in seen:
        np.testing.assert_array_equal(image, written[path])


@given(height=st.integers(0, 7), width=st.integers(0, 7), compressed=st.booleans(),
       bytes_per_pixel=st.sampled_from([1, 2, 4]), trailing=st.binary(max_size=5), data=st.data())
def test_bytes_needed_is_the_exact_size_and_no_prefix_is_complete(tmp_path, height, width, compressed,
                                                                  bytes_per_pixel, trailing, data):
    limit = 2 ** (8 * bytes_per_pixel - 1) if not compressed else 2**31
    image = np.asarray(data.draw(st.lists(st.integers(-limit if compressed else 0, limit - 1),
                                          min_size=height * width, max_size=height * width)), dtype=np.int64)
    encoded = zebfile.encode(image.reshape(height, width), compressed=compressed,
                             bytes_per_pixel=None if compressed else bytes_per_pixel)
    whole = encoded + trailing
    path = tmp_path / "frame.zeb"
    for held in sorted({*range(0, len(encoded), 3), len(encoded) - 1, len(encoded), len(whole)}):
        if held < 0:
            continue
        path.write_bytes(whole[:held])
        fd = os.open(path, os.O_RDONLY)
        try:
            need = bytes_needed(fd, held)
        finally:
            os.close(fd)
        assert need.damage is None
        if held < len(encoded):
            assert need.size > held, (held, len(encoded))
        else:
            assert (need.size, need.exact) == (len(encoded), True)


def test_order_names_and_what_is_passed_over(tmp_path, poll):
    """Frames already there in natural order, then renamed ones as they
    land, each once; temporary names, other names and a FIFO named like a
    frame are passed over (opening the FIFO would block for good)."""
    images = frames(14)
    for index in (10, 2, 1):
        zebfile.write(tmp_path / f"frame_{index}.zeb", images[index])
    (tmp_path / ".zeb-frame_3.tmp").write_bytes(zebfile.encode(images[3]))
    (tmp_path / "frame_3.zeb.tmp").write_bytes(zebfile.encode(images[3]))
    (tmp_path / "notes.txt").write_text("not a frame")
    os.mkfifo(tmp_path / "frame_0.zeb")

    def write():
        time.sleep(0.2)
        for index in (13, 12, 11):
            zebfile.write(tmp_path / f"frame_{index}.zeb", images[index])
            time.sleep(0.05)
        zebfile.write(tmp_path / "frame_11.zeb", images[11])  # the same frame again: not a new one

    writer = in_background(write)
    seen = [(os.path.basename(path), image) for path, _, image in zebfile.follow(tmp_path, timeout=1.5, poll=poll)]
    writer.join()
    assert [name for name, _ in seen] == ["frame_1.zeb", "frame_2.zeb", "frame_10.zeb",
                                          "frame_13.zeb", "frame_12.zeb", "frame_11.zeb"]
    for name, image in seen:
        np.testing.assert_array_equal(image, images[int(name[6:-4])])


def test_a_pattern_picks_its_frames(tmp_path):
    images = frames(2)
    zebfile.write(tmp_path / "dark_1.zeb", images[0])
    zebfile.write(tmp_path / "scan_1.zeb", images[1])
    [(path, _, image)] = list(zebfile.follow(tmp_path / "scan_*.zeb", timeout=0.3))
    assert path == str(tmp_path / "scan_1.zeb")
    np.testing.assert_array_equal(image, images[1])


def test_a_writer_killed_mid_file_is_a_stale_frame(tmp_path, poll):
    """The writer dies (SIGKILL) while the second frame is half written."""
    images = frames(3)
    zebfile.write(tmp_path / "frame_0.zeb", images[0])
    data = zebfile.encode(images[1])
    child = subprocess.Popen([sys.executable, "-c", (
        "import sys, time; f = open(sys.argv[1], 'wb'); f.write(sys.stdin.buffer.read()); f.flush();"
        "print('written', flush=True); time.sleep(60)"), str(tmp_path / "frame_1.zeb")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    with child:
        child.stdin.write(data[:len(data) // 2])
        child.stdin.close()
        assert child.stdout.readline() == b"written\n"
        child.kill()
    seen = []
    with pytest.raises(ValueError, match=rf"frame_1\.zeb: the frame holds {len(data) // 2} bytes "
                                         rf"of the {len(data)} it needs and has not grown for 0.5 s"):
        for path, _, _ in zebfile.follow(tmp_path, stale=0.5, timeout=5, poll=poll):
            seen.append(os.path.basename(path))
    assert seen == ["frame_0.zeb"]

    zebfile.write(tmp_path / "frame_2.zeb", images[2])
    with pytest.warns(zebfile.FollowWarning, match=r"frame_1\.zeb: the frame holds .* passed over"):
        seen = [os.path.basename(p) for p, _, _ in
                zebfile.follow(tmp_path, stale=0.5, timeout=1, errors="skip", poll=poll)]
    assert seen == ["frame_0.zeb", "frame_2.zeb"]


def _bad_code():
    image = np.arange(12, dtype=np.int32).reshape(3, 4)
    codes = np.zeros(7, np.uint8)
    codes[5] = 3
    return zebfile.encode(image, codes=codes)


@pytest.mark.parametrize("data, reason", [
    (_bad_code(), r"\(68 bytes held, size unknown\): unrecogonized LUT value 3 for pixel 10 \(lookup table byte 1"),
    (zebfile.testing.assemble(width=-4, height=3), r"\(40 bytes held, size unknown\): width -4 is negative"),
    (zebfile.testing.assemble(width=4, height=3, compressed=1, table=b"\0"),
     r"\(41 bytes held, size unknown\): lookup table of 1 bytes is too short"),
], ids=["invalid-code", "negative-width", "short-table"])
def test_a_damaged_frame(tmp_path, data, reason):
    (tmp_path / "frame_1.zeb").write_bytes(data)
    with pytest.raises(ValueError, match=rf"frame_1\.zeb: damaged frame {reason}"):
        list(zebfile.follow(tmp_path, timeout=1))
    good = frames(1)[0]
    zebfile.write(tmp_path / "frame_2.zeb", good)
    with pytest.warns(zebfile.FollowWarning, match=r"frame_1\.zeb: damaged frame"):
        [(path, _, image)] = list(zebfile.follow(tmp_path, timeout=0.5, errors="skip"))
    np.testing.assert_array_equal(image, good)


@pytest.mark.parametrize("arguments, message", [
    ({"errors": "ignore"}, "errors must be 'raise' or 'skip'"),
    ({"stale": 0}, "stale must be a positive number"),
    ({"poll": -1}, "poll must be a positive number"),
    ({"count": -1}, "count must be a whole number"),
])
def test_arguments_are_checked_at_once(tmp_path, arguments, message):
    with pytest.raises(ValueError, match=message):
        zebfile.follow(tmp_path, **arguments)
    with pytest.raises(FileNotFoundError, match="no such folder"):
        zebfile.follow(tmp_path / "missing")


CTRL_C_CHILD = r"""
import os, sys, threading, time, zebfile
fds = len(os.listdir("/proc/self/fd"))
print("following", flush=True)
try:
    for frame in zebfile.follow(sys.argv[1], poll=float(sys.argv[2]) or None):
        pass
except KeyboardInterrupt:
    stopped = time.monotonic()
    left = len(os.listdir("/proc/self/fd")) - fds
    print(f"interrupted threads={threading.active_count()} fds={left}", flush=True)
    print(stopped)
"""


@pytest.mark.parametrize("poll_every", [0, 0.5], ids=["events", "poll"])
def test_ctrl_c_stops_it_within_a_second_leaving_nothing_open(tmp_path, poll_every):
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, str(tmp_path), str(poll_every)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "following\n"
        time.sleep(0.5)
        sent = time.monotonic()  # the same clock for both processes
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=5)
    finally:
        child.kill()
    report, stopped = out.splitlines()
    assert report == "interrupted threads=1 fds=0"
    assert float(stopped) - sent < 1.0


def test_an_iterator_left_open_at_exit_ends_quietly(tmp_path):
    zebfile.write(tmp_path / "frame_1.zeb", frames(1)[0])
    code = "import sys, zebfile; frames = zebfile.follow(sys.argv[1]); print(next(frames)[0])"
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{tmp_path / 'frame_1.zeb'}\n", "")


def test_zeb_follow_prints_a_line_or_a_json_object_per_frame(tmp_path, capsys):
    images = frames(3)
    for index, image in enumerate(images):
        zebfile.write(tmp_path / f"frame_{index}.zeb", image)
    assert cli.main(["follow", str(tmp_path), "--count", "2"]) == 0
    lines = capsys.readouterr().out.splitlines()
    valid = images[0][images[0] >= 0]
    assert lines == [
        f"frame_0.zeb  96 x 80  min {valid.min()}  max {valid.max()}  mean {valid.mean():.3f}  "
        f"gaps {np.count_nonzero(images[0] < 0)}",
        lines[1]]
    assert lines[1].startswith("frame_1.zeb  96 x 80  min ")

    assert cli.main(["follow", str(tmp_path), "--json", "--until-idle", "0.3"]) == 0
    records = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [r["name"] for r in records] == ["frame_0.zeb", "frame_1.zeb", "frame_2.zeb"]
    last = images[2][images[2] >= 0]
    assert records[2] == {"path": str(tmp_path / "frame_2.zeb"), "name": "frame_2.zeb", "shape": [96, 80],
                          "min": int(last.min()), "max": int(last.max()), "mean": pytest.approx(last.mean()),
                          "gaps": int(np.count_nonzero(images[2] < 0))}


def test_zeb_follow_names_a_damaged_frame(tmp_path, capsys):
    (tmp_path / "frame_1.zeb").write_bytes(_bad_code())
    assert cli.main(["follow", str(tmp_path), "--until-idle", "0.5"]) == 1
    assert capsys.readouterr().err.startswith(f"zeb: {tmp_path / 'frame_1.zeb'}: damaged frame")
    assert cli.main(["follow", str(tmp_path / "missing"), "--until-idle", "0.5"]) == 1
    assert "no such folder to follow" in capsys.readouterr().err


def test_zeb_follow_to_stops_at_a_frame_of_another_shape(tmp_path, capsys):
    pytest.importorskip("h5py")
    run, output = tmp_path / "run", str(tmp_path / "out.h5")
    run.mkdir()
    small, large = frames(1)[0], frames(1, shape=(100, 80))[0]
    zebfile.write(run / "frame_1.zeb", small)
    zebfile.write(run / "frame_2.zeb", large)
    assert cli.main(["follow", str(run), "--to", output, "--until-idle", "0.3"]) == 1
    assert capsys.readouterr().err == (f"zeb: {run / 'frame_2.zeb'}: the frame is 80 x 100 pixels, the stack "
                                       f"{output} holds frames of 80 x 96\n")
    np.testing.assert_array_equal(read_stack(output)[0], small[None])


def test_a_stack_that_fails_in_the_background_says_so(tmp_path):
    """Frames are stored on a thread of their own: its failure must still reach the caller."""
    from zebfile._growing import GrowingStack, InBackground

    class DiskFull(GrowingStack):
        def _create(self, shape):
            pass

        def _store(self, image, mask, fields):
            if self.frames == 1:
                raise OSError(28, "No space left on device", self.path)

    stack = InBackground(DiskFull(str(tmp_path / "out.zarr")))
    image = frames(1)[0]
    zebfile.write(tmp_path / "frame.zeb", image)
    header = zebfile.read_header(tmp_path / "frame.zeb")
    with pytest.raises(OSError, match="No space left"):
        for index in range(20):
            stack.append(f"frame_{index}.zeb", header, image)
        stack.close()
    stack.close()
    assert stack.stack.frames == 1 and not stack.thread.is_alive()


def read_stack(output):
    """The pixels, the mask and the per-frame fields of a stack, read one way
    for both ``zeb follow --to`` and ``zeb convert`` outputs (HDF5 keeps a
    field that is the same for every frame as an attribute of ``data``)."""
    if output.endswith(".zarr"):
        import zarr
        group = zarr.open_group(output, mode="r")
        data = group["data"]
        count = data.shape[0]
        return data[:], group["mask"][:count], {key: list(value)[:count] for key, value in data.attrs.items()}
    import h5py
    with h5py.File(output, "r", libver="latest", swmr=True) as file:
        data = file["data"][()]
        fields = {key: list(file[key].asstr()[:len(data)] if key == "source" else file[key][:len(data)])
                  for key in file if key not in ("data", "mask")}
        fields |= {key: [value.item()] * len(data) for key, value in file["data"].attrs.items()}
        return data, file["mask"][:len(data)], fields


@pytest.mark.parametrize("kind", ["zarr", "h5"])
def test_zeb_follow_to_grows_a_stack_readable_while_written_and_after_ctrl_c(tmp_path, kind):
    pytest.importorskip({"zarr": "zarr", "h5": "h5py"}[kind])
    run, output = tmp_path / "run", str(tmp_path / f"out.{kind}")
    images = frames(12)
    detector.simulate(str(run), 1, rate=0, shape=SHAPE, seed=1)
    child = subprocess.Popen([sys.executable, "-m", "zebfile", "follow", str(run), "--to", output],
                             stdout=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline()
        writer = in_background(detector.simulate, str(run), 11, start=1, rate=20, shape=SHAPE, seed=1,
                               in_place=True)
        sizes, deadline = [], time.monotonic() + 30
        while writer.is_alive() or not sizes or sizes[-1] < 12:
            if os.path.exists(output):
                try:
                    stack = read_stack(output)
                except (OSError, FileNotFoundError, ValueError, KeyError):
                    assert time.monotonic() < deadline, "the stack never became readable"
                    continue  # not yet made
                data, mask, fields = stack
                np.testing.assert_array_equal(data, np.stack(images)[:len(data)])
                np.testing.assert_array_equal(mask, np.stack(images)[:len(data)] < 0)
                assert {len(values) for values in fields.values()} <= {len(data)}
                sizes.append(len(data))
            time.sleep(0.02)
            assert child.poll() is None
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=5)
    finally:
        child.kill()
    assert child.returncode == 130
    assert len([first, *out.splitlines()]) == 12
    assert len(set(sizes)) > 3  # seen while it grew
    # After Ctrl-C, complete, and read exactly as what zeb convert makes of the same run.
    converted = str(tmp_path / f"converted.{kind}")
    assert cli.main(["convert", "--quiet", str(run), converted]) == 0
    (data, mask, fields), (expected_data, expected_mask, expected_fields) = read_stack(output), read_stack(converted)
    np.testing.assert_array_equal(data, np.stack(images))
    np.testing.assert_array_equal(data, expected_data)
    np.testing.assert_array_equal(mask, expected_mask)
    assert mask.any() and fields == expected_fields and len(fields["source"]) == 12
    assert cli.main(["follow", str(run), "--to", output, "--count", "1"]) == 1  # never overwritten
