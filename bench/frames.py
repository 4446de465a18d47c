"""Many frames: reading a run of 4096 x 4096 frames, the loop users write
today against zebfile's stack readers and the raw limit.

    scripts/bench frames [--rounds N] [--frames 16] [--side 4096]

The frames (realistic compressed detector frames made by zebfile.write) are
read warm from the page cache. Every contender's result is checked against
the frames before timing. Contenders run interleaved, round by round, in an
order that rotates each round; the table shows medians and the median of the
per-round ratios against (a).
"""

import argparse
import concurrent.futures
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import libzeb
import zebfile
from bench import realistic_frame

CORES = os.process_cpu_count() or 1


def make_frames(folder, count, side):
    rng = np.random.default_rng(11)
    paths, raw_paths, frames = [], [], []
    for k in range(count):
        image = realistic_frame(side, rng)
        path, raw = folder / f"frame_{k}.zeb", folder / f"frame_{k}.int32"
        zebfile.write(path, image)
        image.tofile(raw)
        paths.append(str(path))
        raw_paths.append(str(raw))
        frames.append(image)
    return paths, raw_paths, np.stack(frames)


def read_raw(path, out):
    with open(path, "rb", buffering=0) as stream:
        view = memoryview(out).cast("B")
        done = 0
        while done < len(view):
            done += stream.readinto(view[done:])


def peak_anonymous_growth(paths, workers):
    """Peak growth of anonymous resident memory (the page cache aside) while
    read_stack fills an np.memmap of a file, in a fresh process."""
    code = textwrap.dedent(f"""
        import os, tempfile, threading, numpy as np, zebfile

        def anonymous():
            with open("/proc/self/status") as status:
                line = next(line for line in status if line.startswith("RssAnon:"))
            return int(line.split()[1]) * 1024

        paths = {paths!r}
        header = zebfile.read_header(paths[0])
        folder = os.path.dirname(paths[0])
        with tempfile.NamedTemporaryFile(dir=folder, suffix=".npy") as target:
            out = np.lib.format.open_memmap(target.name, mode="w+", dtype=np.int32,
                                            shape=(len(paths), header["height"], header["width"]))
            before, peaks, done = anonymous(), [0], threading.Event()

            def sample():
                while not done.is_set():
                    peaks.append(max(peaks.pop(), anonymous()))
                    done.wait(0.001)

            sampler = threading.Thread(target=sample)
            sampler.start()
            zebfile.read_stack(paths, out=out, workers={workers})
            done.set()
            sampler.join()
            print(max(peaks[0], anonymous()) - before)
    """)
    return int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              check=True).stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--frames", type=int, default=16)
    parser.add_argument("--side", type=int, default=4096)
    args, _ = parser.parse_known_args()  # options meant for the other sections are ignored

    with tempfile.TemporaryDirectory(dir=os.environ.get("LIBZEB_BENCH_DIR")) as scratch:
        folder = pathlib.Path(scratch)
        paths, raw_paths, expected = make_frames(folder, args.frames, args.side)
        shape = expected.shape
        touched = np.ones(shape, np.int32)  # for the contenders that fill existing memory
        expected_sum = expected.sum(axis=0)
        pool = concurrent.futures.ThreadPoolExecutor(CORES)

        def loop_in_one_thread():
            for index, path in enumerate(paths):
                zebfile.imread(path, out=touched[index])
            return touched

        def raw_limit_one_thread():
            for index, path in enumerate(raw_paths):
                read_raw(path, touched[index])
            return touched

        def raw_limit_every_core():
            list(pool.map(read_raw, raw_paths, touched))
            return touched

        def zebreader_stacked():
            return np.stack([pixels.reshape(shape[1:]) for _, pixels in (libzeb.zebreader(p) for p in paths)])

        import dask.array
        # Named, so that dask does not hash a gigabyte of pixels on every use.
        in_memory = dask.array.from_array(expected, chunks=(1, *shape[1:]), name="frames-in-memory")

        def dask_sum_in_memory():
            # What dask's reduction costs with no reading at all: the floor of (f).
            return in_memory.sum(axis=0).compute(scheduler="threads")

        contenders = {
            "(a) [zebreader(p) for p in files]": (lambda: [libzeb.zebreader(p) for p in paths], "list"),
            "(b) the same + np.stack": (zebreader_stacked, "stack"),
            "(c) imread(p, out=stack[i]), one thread": (loop_in_one_thread, "stack"),
            "(d) read_stack(files, workers=1)": (lambda: zebfile.read_stack(paths, workers=1)[1], "stack"),
            f"(e) read_stack(files), {CORES} workers": (lambda: zebfile.read_stack(paths)[1], "stack"),
            f"(e') read_stack(files, out=stack), {CORES} workers":
                (lambda: zebfile.read_stack(paths, out=touched)[1], "stack"),
            "(f) lazy_stack(files).sum(axis=0).compute()":
                (lambda: zebfile.lazy_stack(paths).sum(axis=0).compute(scheduler="threads"), "sum"),
            "(f') read_stack(files)[1].sum(axis=0)": (lambda: zebfile.read_stack(paths)[1].sum(axis=0), "sum"),
            "(f'') dask's sum of the stack already in memory": (dask_sum_in_memory, "sum"),
            "(g) limit: readinto raw int32 files, one thread": (raw_limit_one_thread, "stack"),
            f"(g') limit: readinto raw int32 files, {CORES} threads": (raw_limit_every_core, "stack"),
        }
        for label, (run, kind) in contenders.items():
            result = run()  # warm-up and check
            if kind == "list":
                result = np.stack([pixels.reshape(shape[1:]) for _, pixels in result])
            if not np.array_equal(result, expected_sum if kind == "sum" else expected):
                raise SystemExit(f"{label} read the frames wrongly")
            del result

        labels = list(contenders)
        times = {label: [] for label in labels}
        for round_index in range(args.rounds):
            shift = round_index % len(labels)
            for label in labels[shift:] + labels[:shift]:
                start = time.perf_counter()
                result = contenders[label][0]()
                times[label].append(time.perf_counter() - start)
                del result

        def ratio(label, base):
            return statistics.median(b / t for b, t in zip(times[base], times[label]))

        pixels = shape[0] * shape[1] * shape[2]
        first = labels[0]
        print(f"{shape[0]} frames of {shape[2]} x {shape[1]} (realistic, compressed), {args.rounds} rounds, "
              f"{CORES} cores; medians")
        header = f"{'contender':55} {'s':>7} {'frames/s':>9} {'ns/pixel':>9} {'x (a)':>7}"
        print(header)
        print("-" * len(header))
        for label in labels:
            median = statistics.median(times[label])
            print(f"{label:55} {median:7.3f} {shape[0] / median:9.1f} {median * 1e9 / pixels:9.3f} "
                  f"{ratio(label, first):7.2f}")
        print()
        e, d, c = labels[4], labels[3], labels[2]
        print("targets (per-round ratios, medians):")
        print(f"  read_stack() every core vs (a): {ratio(e, first):.2f}x (>= 2.8), "
              f"vs (b): {ratio(e, labels[1]):.2f}x (>= 3.5)")
        print(f"  imread(out=) one thread vs one zebreader call a frame (a): {ratio(c, first):.2f}x (>= 1.35)")
        print(f"  read_stack() {CORES} workers vs workers=1: {ratio(e, d):.2f}x (>= 1.8)")
        raw_one, raw_every, stack_out = labels[9], labels[10], labels[5]
        print(f"  imread(out=) one thread vs readinto of the raw int32 files, one thread: "
              f"{ratio(c, raw_one):.2f}x (>= 1.3)")
        print(f"  read_stack(out=) {CORES} workers vs readinto of the raw int32 files, {CORES} threads: "
              f"{ratio(stack_out, raw_every):.2f}x (>= 1.0)")
        print(f"  lazy_stack sum vs read_stack + sum: {1 / ratio(labels[6], labels[7]):.2f}x the time (<= 1.5); "
              f"dask's sum of the stack in memory alone: {1 / ratio(labels[8], labels[7]):.2f}x")
        growth = peak_anonymous_growth(paths, CORES)
        print(f"  peak anonymous memory growth of read_stack(out=memmap), {CORES} workers: "
              f"{growth / 2**20:.1f} MiB (< 64 MiB + one read buffer per worker)")
        pool.shutdown()


if __name__ == "__main__":
    main()
