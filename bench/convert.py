"""Converting a run: output size and time of each compression, against the
zeb files' own bytes and against the same conversion uncompressed.

    scripts/bench convert [--rounds N] [--frames 16] [--side 2048]

The frames are realistic compressed detector frames (bench.realistic_frame)
written by zebfile.write and read warm from the page cache; each contender
is `zeb convert` run in this process into a scratch folder on disk. Rounds
interleave the contenders in an order that rotates each round; the table
shows the median time, its ratio to the uncompressed conversion of the
same format (median of the per-round ratios) and the output's size as a
multiple of the input frames' bytes. "before" is the uncompressed output
every format wrote so far, "after" the default.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import tempfile
import time

import numpy as np

import zebfile
from bench import realistic_frame
from zebfile import cli, export


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--frames", type=int, default=16)
    parser.add_argument("--side", type=int, default=2048)
    args, _ = parser.parse_known_args()  # options meant for the other sections are ignored

    hdf5_default = export.default_compression("hdf5")
    tiff_default = export.default_compression("tiff")
    contenders = {
        "h5   before: none": (".h5", "none"),
        f"h5   after: {hdf5_default} (default)": (".h5", None),
        **{f"h5   {name}": (".h5", name) for name in ("lz4", "gzip") if name != hdf5_default},
        "tif  before: none": (".tif", "none"),
        f"tif  after: {tiff_default} (default)": (".tif", None),
        **{f"tif  {name}": (".tif", name) for name in ("zlib",) if name != tiff_default},
        "zarr (zstd, default)": (".zarr", None),
        "npy": (".npy", None),
    }
    with tempfile.TemporaryDirectory(dir=os.environ.get("LIBZEB_BENCH_DIR")) as scratch:
        folder = pathlib.Path(scratch)
        run = folder / "run"
        run.mkdir()
        rng = np.random.default_rng(3)
        frames = []
        for index in range(args.frames):
            frames.append(realistic_frame(args.side, rng))
            zebfile.write(run / f"frame_{index}.zeb", frames[-1])
        input_bytes = sum(p.stat().st_size for p in run.iterdir())
        expected = np.stack(frames)
        del frames

        def convert(label):
            suffix, compression = contenders[label]
            target = folder / f"out{suffix}"
            start = time.perf_counter()
            cli.convert([str(run)], str(target), workers=None, quiet=True, compression=compression)
            seconds = time.perf_counter() - start
            size = export.output_size(target)
            if target.is_dir():
                shutil.rmtree(target)
            else:
                target.unlink()
            return seconds, size

        for label, (suffix, compression) in contenders.items():  # warm-up and check
            target = folder / f"check{suffix}"
            export.save(target, iter(expected), expected.shape, compression=compression)
            if suffix == ".npy":
                assert np.array_equal(np.load(target), expected), label
            shutil.rmtree(target) if target.is_dir() else target.unlink()
            convert(label)

        labels = list(contenders)
        times = {label: [] for label in labels}
        sizes = {}
        for round_index in range(args.rounds):
            shift = round_index % len(labels)
            for label in labels[shift:] + labels[:shift]:
                seconds, sizes[label] = convert(label)
                times[label].append(seconds)

    print(f"{args.frames} frames of {args.side} x {args.side}: {expected.nbytes / 1e6:.0f} MB of int32, "
          f"{input_bytes / 1e6:.1f} MB of zeb files; {args.rounds} rounds, {os.process_cpu_count()} cores")
    print(f"{'':36}{'median s':>10}{'x none':>9}{'MB':>9}{'x zeb':>8}")
    for label in labels:
        suffix = contenders[label][0]
        baseline = next((times[other] for other in labels if contenders[other] == (suffix, "none")), None)
        ratio = (statistics.median(t / b for t, b in zip(times[label], baseline)) if baseline else None)
        print(f"{label:36}{statistics.median(times[label]):10.3f}"
              f"{'' if ratio is None else f'{ratio:9.2f}':>9}{sizes[label] / 1e6:9.1f}{sizes[label] / input_bytes:8.2f}")


if __name__ == "__main__":
    main()
