"""Frames over the network, on loopback: read_stack from an S3 server
(moto_server) and from a web server (lighttpd) against fetching the same
objects with fsspec's ``cat`` alone, and the requests a header read makes.

    scripts/bench remote [--rounds N] [--frames 16] [--side 4096] [--headers 100]

The frames are realistic compressed detector frames (as in the frames
section). Every contender's result is checked before timing; contenders run
interleaved, in an order that rotates each round, and the ratios are the
medians of the per-round ratios, so a machine shared with other work
affects both sides of each ratio alike. The header row counts requests and
their bytes in lighttpd's access log.
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

import zebfile
from bench import realistic_frame
from writing import ratio, timed_rounds
from zebfile.stack import read_headers

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from servers import running_http, running_s3  # noqa: E402


def make_frames(folder, count, side):
    rng = np.random.default_rng(11)
    names, frames = [], []
    for k in range(count):
        image = realistic_frame(side, rng)
        zebfile.write(folder / f"frame_{k}.zeb", image)
        names.append(f"frame_{k}.zeb")
        frames.append(image)
    return names, np.stack(frames)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--frames", type=int, default=16)
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--headers", type=int, default=100)
    args = parser.parse_args()
    import fsspec

    with tempfile.TemporaryDirectory(dir=os.environ.get("LIBZEB_BENCH_DIR")) as scratch:
        base = pathlib.Path(scratch)
        root = base / "www"
        root.mkdir()
        names, expected = make_frames(root, args.frames, args.side)
        sizes = [os.path.getsize(root / name) for name in names]
        with running_s3(base) as s3, running_http(base, root) as http:
            s3fs_ = s3.filesystem()
            for name in names:
                s3fs_.put_file(str(root / name), f"{s3.bucket}/run/{name}")
            s3_urls = [f"s3://{s3.bucket}/run/{name}" for name in names]
            http_urls = [f"{http.url}/{name}" for name in names]
            s3_cat = fsspec.filesystem("s3", **s3.options)
            http_cat = fsspec.filesystem("http")
            stack = np.empty_like(expected)

            contenders = {
                "S3: fs.cat of the objects": lambda: s3_cat.cat(s3_urls),
                "S3: read_stack(urls, out=)": lambda: zebfile.read_stack(s3_urls, out=stack,
                                                                           storage_options=s3.options),
                "HTTP: fs.cat of the URLs": lambda: http_cat.cat(http_urls),
                "HTTP: read_stack(urls, out=)": lambda: zebfile.read_stack(http_urls, out=stack),
            }
            # Right before fast: each contender's result is checked once.
            for fetched in (s3_cat.cat(s3_urls), http_cat.cat(http_urls)):
                assert sorted(len(data) for data in fetched.values()) == sorted(sizes)
            for urls, options in ((s3_urls, s3.options), (http_urls, None)):
                stack[:] = 0
                zebfile.read_stack(urls, out=stack, storage_options=options)
                np.testing.assert_array_equal(stack, expected)

            labels = list(contenders)
            times = timed_rounds(contenders, args.rounds)

            total = sum(sizes)
            print(f"{args.frames} frames of {args.side} x {args.side} (realistic, compressed, "
                  f"{total / args.frames / 2**20:.1f} MiB each), {args.rounds} rounds, loopback")
            header = f"{'':40} {'median s':>9} {'MiB/s':>8}"
            print(header)
            print("-" * len(header))
            for label in labels:
                median = statistics.median(times[label])
                print(f"{label:40} {median:9.3f} {total / 2**20 / median:8.0f}")
            print()

            print("targets (speed against fs.cat alone; per-round ratios, medians):")
            print(f"  read_stack from S3:   {ratio(times, labels[0], labels[1]):.2f}x (>= 0.8)")
            print(f"  read_stack over HTTP: {ratio(times, labels[2], labels[3]):.2f}x (>= 0.8)")

            # Headers of many files: links to the frames, so that the disk holds them once.
            many = []
            for k in range(args.headers):
                name = f"headers/h_{k}.zeb"
                (root / "headers").mkdir(exist_ok=True)
                os.link(root / names[k % len(names)], root / name)
                many.append(f"{http.url}/{name}")
            for label, read in (("read_header, one file at a time", lambda: [zebfile.read_header(u) for u in many]),
                                ("read_headers (the stack readers' check)", lambda: read_headers(many))):
                with http.counting() as made:
                    took = timed(read)
                largest = max(r.sent for r in made)
                print(f"  {label}, {len(many)} files over HTTP: {len(made)} requests, "
                      f"largest {largest} bytes (<= 65536), {took:.2f} s")


if __name__ == "__main__":
    main()
