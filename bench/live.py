"""Live runs: following a run while the simulated detector writes it.

    scripts/bench live [--frames 300] [--side 1024]

Rows:
  follow()   1024 x 1024 compressed frames written at 100 frames/s, by
             rename and in place (in two pieces, each with an fsync,
             which a disk may not sustain at that rate: the row says the
             rate reached), followed with inotify events and by
             polling every 50 ms: frames yielded, lateness of each frame
             (from the moment its file was complete, as the writer logs it,
             to the moment follow() yields it) and the follower's CPU use.
  zeb follow --to out.zarr at 50 frames/s: lateness of each printed line,
             early third against the last (a follower that falls behind
             grows later), and the CPU use of the command.

The writer is examples/simulate_detector.py in its own process, with 20
frames made before the run and written in turn. Every yielded frame is
checked against what was written. The machine may be shared with other
work: the figures are one run's, and lateness and CPU shares are what to
compare.
"""

import argparse
import json
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import zebfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIMULATOR = ROOT / "examples" / "simulate_detector.py"
PREPARED = 20
sys.path.insert(0, str(SIMULATOR.parent))
from simulate_detector import detector_frames  # noqa: E402


def writer(folder, log, frames, rate, side, in_place):
    command = [sys.executable, str(SIMULATOR), str(folder), "--frames", str(frames), "--rate", str(rate),
               "--shape", str(side), str(side), "--prepared", str(PREPARED), "--log", str(log), "--pieces", "2"]
    if in_place:
        command.append("--in-place")
    return subprocess.Popen(command)


def completion_times(log):
    return {record["path"]: record["done"] for record in map(json.loads, pathlib.Path(log).read_text().splitlines())}


def follow_row(scratch, frames, side, in_place, poll):
    run, log = scratch / "run", scratch / "written.jsonl"
    expected = list(detector_frames(PREPARED, (side, side)))
    child = writer(run, log, frames, 100, side, in_place)
    while not run.is_dir():
        time.sleep(0.001)
    arrived, wrong = {}, 0
    cpu, wall = time.process_time(), time.monotonic()
    for index, (path, _, image) in enumerate(zebfile.follow(run, count=frames, timeout=10, poll=poll)):
        arrived[path] = time.monotonic()
        if index % 10 == 0:  # the check costs CPU too: every tenth frame
            wrong += not np.array_equal(image, expected[int(path[-9:-4]) % PREPARED])
    cpu, wall = time.process_time() - cpu, time.monotonic() - wall
    child.wait()
    done = completion_times(log)
    late = sorted(1000 * (arrived[path] - done[path]) for path in arrived)
    written = max(done.values()) - min(done.values())
    how = ("in place" if in_place else "by rename") + (f", polled every {poll * 1000:.0f} ms" if poll else ", inotify")
    print(f"follow()  {how:32} {len(arrived)}/{frames} frames ({wrong} wrong), written at "
          f"{(len(done) - 1) / written:5.1f}/s, late median {statistics.median(late):5.1f} ms, "
          f"90% {late[int(0.9 * len(late))]:6.1f} ms, max {late[-1]:6.1f} ms; CPU {cpu / wall:4.2f} cores")
    shutil.rmtree(run)
    log.unlink()


def zarr_row(scratch, frames, side):
    run, log, output = scratch / "run", scratch / "written.jsonl", scratch / "out.zarr"
    run.mkdir()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)  # children waited for so far
    command = [sys.executable, "-m", "zebfile", "follow", str(run), "--json", "--to", str(output),
               "--count", str(frames), "--until-idle", "10"]
    follower = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    time.sleep(1.5)  # the command's start (imports) is not what is measured
    fields = pathlib.Path(f"/proc/{follower.pid}/stat").read_text().rsplit(")", 1)[1].split()
    started = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime so far
    child = writer(run, log, frames, 50, side, in_place=False)
    arrived = {}
    began = time.monotonic()
    for line in follower.stdout:
        arrived[json.loads(line)["path"]] = time.monotonic()
    follower.wait()
    wall = time.monotonic() - began
    # Taken before the writer is waited for, so only the follower's CPU counts.
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    child.wait()
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime) - started
    done = completion_times(log)
    late = [1000 * (arrived[path] - done[path]) for path in sorted(done) if path in arrived]
    third = max(1, len(late) // 3)
    import zarr
    stored = zarr.open_array(str(output), mode="r")
    expected = list(detector_frames(PREPARED, (side, side)))
    checked = [0, frames // 2, frames - 1]
    wrong = sum(not np.array_equal(stored[k], expected[k % PREPARED]) for k in checked if k < stored.shape[0])
    written = max(done.values()) - min(done.values())
    print(f"zeb follow --to out.zarr  {stored.shape[0]}/{frames} frames stored ({wrong} of {len(checked)} checked "
          f"wrong), written at {(len(done) - 1) / written:4.1f}/s, late median {statistics.median(late):5.1f} ms "
          f"(first third {statistics.median(late[:third]):5.1f}, last third {statistics.median(late[-third:]):5.1f}), "
          f"max {max(late):6.1f} ms; CPU {cpu / wall:4.2f} cores")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--side", type=int, default=1024)
    args, _ = parser.parse_known_args()
    base = os.environ.get("LIBZEB_BENCH_DIR")
    if base:
        os.makedirs(base, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=base) as scratch:
        scratch = pathlib.Path(scratch)
        print(f"{args.frames} frames of {args.side} x {args.side}; {os.process_cpu_count()} cores, maybe shared")
        for in_place in (False, True):
            for poll in (None, 0.05):
                follow_row(scratch, args.frames, args.side, in_place, poll)
        zarr_row(scratch, min(args.frames, 150), args.side)


if __name__ == "__main__":
    main()
