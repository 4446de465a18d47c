"""Decoding speed of libzeb against the limit and two baselines.

    scripts/bench [--rounds N] [--side 4096] [--no-callgrind]

Images are made by zebfile in a scratch folder and read warm from the page
cache. Every contender's result is checked against the image before timing.
Contenders run interleaved, round by round, in an order that rotates each
round; the table shows medians and the median of the per-round ratios.
"""

import argparse
import ctypes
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
import zebfile.testing
from numpy_baseline import numpy_decode

HERE = pathlib.Path(__file__).resolve().parent


def realistic_frame(side, rng):
    """Detector-like: Poisson background (about 3 % 2-byte differences) and bright spots."""
    y, x = np.mgrid[0:side, 0:side].astype(np.float32)
    background = 800 + 100 * np.sin(x / 300) * np.cos(y / 200)
    image = rng.poisson(background).astype(np.int64)
    for cy, cx, peak in zip(rng.integers(0, side, 300), rng.integers(0, side, 300),
                            rng.integers(10_000, 5_000_000, 300)):
        y0, y1, x0, x1 = max(cy - 6, 0), min(cy + 7, side), max(cx - 6, 0), min(cx + 7, side)
        yy, xx = np.mgrid[y0:y1, x0:x1]
        image[y0:y1, x0:x1] += (peak * np.exp(-((yy - cy) ** 2 + (xx - cx) ** 2) / 3.0)).astype(np.int64)
    return image.astype(np.int32)


def make_images(side, folder):
    rng = np.random.default_rng(1)
    realistic = realistic_frame(side, rng)
    smooth = (1000 + rng.integers(-20, 21, size=(side, side))).astype(np.int32)
    wide = rng.integers(-(2**31), 2**31, size=(side, side), dtype=np.int64).astype(np.int32)
    cases = [
        ("compressed realistic", realistic, dict(compressed=True)),
        ("compressed 1-byte", smooth, dict(compressed=True)),
        ("compressed 4-byte", wide, dict(compressed=True)),
        ("raw 1 byte", realistic & 0xFF, dict(compressed=False, bytes_per_pixel=1)),
        ("raw 2 bytes", realistic & 0xFFFF, dict(compressed=False, bytes_per_pixel=2)),
        ("raw 4 bytes", realistic, dict(compressed=False, bytes_per_pixel=4)),
    ]
    images = []
    for name, image, options in cases:
        path = folder / (name.replace(" ", "_") + ".zeb")
        zebfile.write(path, image, **options)
        if options["compressed"]:
            d = zebfile.testing.differences(image.ravel().astype(np.int64), side)
            share = np.bincount(zebfile.testing.narrowest_codes(d), minlength=3) / d.size
            name += f" ({share[0]:.1%}/{share[1]:.1%}/{share[2]:.2%})"
        images.append((name, str(path), image.ravel()))
    limit_path = folder / "limit.int32"
    realistic.tofile(limit_path)
    return images, str(limit_path)


def load_fread_baseline(folder):
    library = folder / "libfread_baseline.so"
    subprocess.run(["g++", "-O2", "-shared", "-fPIC", str(HERE / "fread_baseline.cpp"), "-o", str(library)],
                   check=True)
    decode = ctypes.CDLL(str(library)).fread_decode
    decode.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int64]
    decode.restype = ctypes.c_int

    def fread_decode(path, count):
        out = np.empty(count, dtype=np.int32)
        if decode(path.encode(), out.ctypes.data, count) != 0:
            raise RuntimeError(f"fread baseline failed on {path}")
        return out

    return fread_decode


def peak_growth(path):
    """Peak resident memory added by one call, in a fresh process.

    VmHWM, not ru_maxrss: the latter carries over the parent's peak across exec.
    """
    code = textwrap.dedent(f"""
        import numpy, libzeb

        def peak():
            with open("/proc/self/status") as status:
                line = next(line for line in status if line.startswith("VmHWM:"))
            return int(line.split()[1]) * 1024

        before = peak()
        header, pixels = libzeb.zebreader({path!r})
        print(peak() - before)
    """)
    return int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              check=True).stdout)


def instructions_per_pixel(folder):
    """Instructions of one call, as the difference between two otherwise equal
    runs under callgrind: one reads the frame, the other an empty image."""
    side = 1024
    image = realistic_frame(side, np.random.default_rng(2))
    frame, empty = folder / "callgrind.zeb", folder / "empty.zeb"
    zebfile.write(frame, image)
    zebfile.write(empty, np.zeros((0, 0), np.int32))
    totals = []
    for path in (empty, frame):
        out = folder / "callgrind.out"
        code = f"import libzeb; libzeb.zebreader({str(empty)!r}); libzeb.zebreader({str(path)!r})"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", code],
                       check=True, capture_output=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        lines = out.read_text().splitlines()
        totals.append(int(next(line for line in lines if line.startswith(("summary:", "totals:"))).split()[1]))
    return (totals[1] - totals[0]) / image.size


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=os.environ.get("LIBZEB_BENCH_DIR")) as scratch:
        folder = pathlib.Path(scratch)
        images, limit_path = make_images(args.side, folder)
        fread_decode = load_fread_baseline(folder)
        count = args.side * args.side

        print(f"{args.side} x {args.side} pixels, {args.rounds} rounds, medians; "
              f"compressed shares of 1/2/4-byte differences in brackets")
        header = (f"{'image':42} {'libzeb':>8} {'limit':>8} {'fread':>8} {'numpy':>8}  "
                  f"{'GB/s':>5} {'x limit':>7} {'x fread':>7} {'x numpy':>7} {'peak MiB':>9} {'bound':>6}")
        print(header)
        print("-" * len(header))
        for name, path, expected in images:
            contenders = {
                "libzeb": lambda: libzeb.zebreader(path)[1],
                "limit": lambda: np.fromfile(limit_path, dtype=np.int32),
                "fread": lambda: fread_decode(path, count),
                "numpy": lambda: numpy_decode(path),
            }
            for label, run in contenders.items():
                result = run()  # warm-up and check
                if label != "limit" and not np.array_equal(result, expected):
                    raise SystemExit(f"{label} decoded {name} wrongly")
            times = {label: [] for label in contenders}
            labels = list(contenders)
            for round_index in range(args.rounds):
                # Rotate the order, so that no contender always runs right
                # after the one that leaves the most memory to reclaim.
                shift = round_index % len(labels)
                for label in labels[shift:] + labels[:shift]:
                    run = contenders[label]
                    start = time.perf_counter()
                    run()
                    times[label].append(time.perf_counter() - start)
            med = {label: statistics.median(t) for label, t in times.items()}

            def ratio(other):
                return statistics.median(o / z for o, z in zip(times[other], times["libzeb"]))

            table_bytes = -(-(count - args.side - 1) // 4) if "compressed" in name else 0
            growth = peak_growth(path)
            bound = (4 * count + table_bytes + (1 << 20)) / growth if growth else float("inf")
            print(f"{name:42} " + " ".join(f"{med[label] * 1e9 / count:8.3f}" for label in contenders)
                  + f"  {4 * count / med['libzeb'] / 1e9:5.1f} {ratio('limit'):7.2f} {ratio('fread'):7.1f}"
                  f" {ratio('numpy'):7.1f} {growth / 2**20:9.1f} {'ok' if bound >= 1 else 'OVER':>6}")
        print("(times in ns/pixel; 'x limit' = libzeb speed / limit speed; "
              "'bound' = peak growth within array + table + 1 MiB)")
        if not args.no_callgrind:
            print(f"instructions per pixel, one call, 1024 x 1024 realistic frame (callgrind): "
                  f"{instructions_per_pixel(folder):.2f}")


if __name__ == "__main__":
    main()
