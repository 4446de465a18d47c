"""Writing speed of zebfile against reading back, ndarray.tofile and the
pure-Python writer it replaced.

    scripts/bench writing [--rounds N] [--side 4096] [--stack-side 2048] [--python-rounds 3]

Each file is checked before timing: its bytes equal the Python writer's and
it reads back as the image. Contenders run interleaved, in an order that
rotates each round; the table shows medians of the times (ms) and the
median of the per-round ratios. Targets: write <= 2x read back (compressed),
>= 10x the Python writer, raw within 1.5x of tofile, write_stack with every
core >= 1.8x one worker.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import tempfile
import time

import numpy as np

import libzeb
import python_writer
import zebfile
from bench import realistic_frame


def timed_rounds(contenders, rounds, only_first=None, fresh=()):
    """Times each contender once a round, rotating the order. Contenders
    named in only_first (label -> n) run in the first n rounds only; those
    in fresh (label -> path) write a new file or folder: the old one is
    removed first.

    Every run starts with no dirty pages waiting (os.sync, untimed): else
    whoever runs when the kernel starts throttling writers pays for the
    writes of everyone before."""
    only_first = only_first or {}
    fresh = dict(fresh)
    times = {label: [] for label in contenders}
    labels = list(contenders)
    for round_index in range(rounds):
        shift = round_index % len(labels)
        for label in labels[shift:] + labels[:shift]:
            if round_index >= only_first.get(label, rounds):
                continue
            if label in fresh:
                target = pathlib.Path(fresh[label])
                if target.is_dir():
                    shutil.rmtree(target)
                else:
                    target.unlink(missing_ok=True)
            os.sync()
            start = time.perf_counter()
            contenders[label]()
            times[label].append(time.perf_counter() - start)
    return times


def ratio(times, slow, fast):
    return statistics.median(s / f for s, f in zip(times[slow], times[fast]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--stack-side", type=int, default=2048)
    parser.add_argument("--python-rounds", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(1)
    side = args.side
    realistic = realistic_frame(side, rng)
    wide = rng.integers(-(2**31), 2**31, size=(side, side), dtype=np.int64).astype(np.int32)
    cases = [
        ("compressed realistic", realistic, dict(compressed=True), None),
        ("compressed, replacing", realistic, dict(compressed=True), None),
        ("compressed 4-byte", wide, dict(compressed=True), None),
        # Raw frames from arrays of their own width (uint8 for 1 byte, ...),
        # as detectors and simulations deliver them.
        ("raw 1 byte", (realistic & 0xFF).astype(np.uint8), dict(compressed=False, bytes_per_pixel=1), np.uint8),
        ("raw 2 bytes", (realistic & 0xFFFF).astype(np.uint16), dict(compressed=False, bytes_per_pixel=2),
         np.uint16),
        ("raw 4 bytes", realistic, dict(compressed=False, bytes_per_pixel=4), np.int32),
        ("raw 1 byte from int32", realistic & 0xFF, dict(compressed=False, bytes_per_pixel=1), np.uint8),
    ]

    with tempfile.TemporaryDirectory(dir=os.environ.get("LIBZEB_BENCH_DIR")) as scratch:
        folder = pathlib.Path(scratch)
        print(f"{side} x {side} pixels, {args.rounds} rounds ({args.python_rounds} for the Python writer), "
              f"medians in ms")
        header = (f"{'image':26} {'zebfile':>8} {'read':>8} {'tofile':>8} {'python':>8}  "
                  f"{'x read':>6} {'x tofile':>8} {'x python':>8}")
        print(header)
        print("-" * len(header))
        for name, image, options, raw_dtype in cases:
            path, old_path = folder / "zebfile.zeb", folder / "python.zeb"
            contenders = {
                "zebfile": lambda: zebfile.write(path, image, **options),
                "read": lambda: libzeb.zebreader(str(path)),
                "python": lambda: python_writer.write(old_path, image, **options),
            }
            if raw_dtype == image.dtype:
                contenders["tofile"] = lambda: image.tofile(folder / "tofile.bin")
            elif raw_dtype is not None:
                # The array is wider than the pixels: narrowing is part of the job.
                contenders["tofile"] = lambda: image.astype(raw_dtype).tofile(folder / "tofile.bin")
            for run in contenders.values():
                run()  # warm-up
            if path.read_bytes() != old_path.read_bytes():
                raise SystemExit(f"zebfile and the Python writer disagree on {name}")
            if not np.array_equal(libzeb.zebreader(str(path))[1], image.ravel()):
                raise SystemExit(f"{name} does not read back")
            # New files, as when frames are saved; one row replaces an
            # existing file each time, for which ext4 starts writing the new
            # one back at the rename (its auto_da_alloc).
            fresh = {} if "replacing" in name else {
                "zebfile": path, "python": old_path, "tofile": folder / "tofile.bin"}
            times = timed_rounds(contenders, args.rounds, {"python": args.python_rounds}, fresh)
            med = {label: statistics.median(t) * 1e3 for label, t in times.items()}

            def cell(label):
                return f"{med[label]:8.1f}" if label in med else f"{'-':>8}"

            x_tofile = f"{ratio(times, 'zebfile', 'tofile'):8.2f}" if raw_dtype is not None else f"{'-':>8}"
            x_python = statistics.median(p / z for p, z in zip(times["python"], times["zebfile"]))
            print(f"{name:26} {cell('zebfile')} {cell('read')} {cell('tofile')} {cell('python')}  "
                  f"{ratio(times, 'zebfile', 'read'):6.2f} {x_tofile} {x_python:8.1f}")
        print("(x read = write time / read-back time; x tofile = write time / tofile time; "
              "x python = Python writer time / zebfile time)")

        # write_stack: the same frame shifted, so that every file differs.
        frame = realistic_frame(args.stack_side, rng)
        stack = np.stack([np.roll(frame, 7 * k, axis=1) for k in range(16)])
        cores = os.process_cpu_count() or 1
        contenders = {
            "1 worker": lambda: zebfile.write_stack(folder / "stack1", stack, workers=1),
            f"{cores} workers": lambda: zebfile.write_stack(folder / "stackn", stack),
        }
        for run in contenders.values():
            run()
        for k, path in enumerate(zebfile.write_stack(folder / "check", stack)):
            if not np.array_equal(zebfile.imread(path)[1], stack[k]):
                raise SystemExit(f"write_stack frame {k} does not read back")
        single, many = contenders
        times = timed_rounds(contenders, args.rounds,
                             fresh={single: folder / "stack1", many: folder / "stackn"})
        print(f"\nwrite_stack, 16 compressed realistic frames of {args.stack_side} x {args.stack_side}: "
              f"{single} {statistics.median(times[single]) * 1e3:.0f} ms, "
              f"{many} {statistics.median(times[many]) * 1e3:.0f} ms, "
              f"speed-up {ratio(times, single, many):.2f}x")


if __name__ == "__main__":
    main()
