"""A simulated detector: writes a run of frames into a folder at a given rate.

    python examples/simulate_detector.py run/ --frames 200 --rate 50
    python examples/simulate_detector.py run/ --frames 20 --rate 5 --in-place --pieces 8

Frames look like a pixel detector's: a Poisson background, a few bright
diffraction spots that drift from frame to frame, the gaps between modules
marked -1 and a few dead pixels marked -2. By default each frame is written
as zebfile.write writes: under a temporary name, then renamed into place.
With --in-place the frame's file grows in pieces under its final name, with
an fsync after each, as many detectors write. --log FILE records, for each
frame, its path and the moment (time.monotonic) it was complete.
"""

from __future__ import annotations

import argparse
import itertools
import json
import os
import sys
import time
from collections.abc import Iterator

import numpy as np

import zebfile

#: Module layout of the simulated sensor: modules of 256 x 256 pixels with
#: gaps of 4 rows and 2 columns between them.
MODULE, ROW_GAP, COLUMN_GAP = 256, 4, 2


def detector_frames(count: int, shape: tuple[int, int] = (1024, 1024), *, seed: int = 0,
                    start: int = 0) -> Iterator[np.ndarray]:
    """Frames start, start + 1, ... of a simulated run, as int32 arrays.

    The background comes from a few precomputed Poisson fields, so that a
    frame costs far less than a frame period even for large frames; the
    spots make every frame different.
    """
    rng = np.random.default_rng(seed)
    height, width = shape
    backgrounds = [rng.poisson(4, size=shape).astype(np.int32) for _ in range(4)]
    mask = np.zeros(shape, dtype=bool)
    for y in range(MODULE, height, MODULE + ROW_GAP):
        mask[y:y + ROW_GAP] = True
    for x in range(MODULE, width, MODULE + COLUMN_GAP):
        mask[:, x:x + COLUMN_GAP] = True
    dead = rng.integers(0, height * width, size=max(1, height * width // 20000))
    spots = rng.uniform(0, 1, size=(max(3, height * width // 50000), 2)) * (height, width)
    drift = rng.normal(0, 0.5, size=spots.shape)
    for index in range(start, start + count):
        image = backgrounds[index % len(backgrounds)].copy()
        for y, x in (spots + index * drift) % (height, width):
            y0, x0 = int(y), int(x)
            image[max(0, y0 - 2):y0 + 3, max(0, x0 - 2):x0 + 3] += 2000 + 500 * (index % 7)
        image[mask] = -1
        image.flat[dead] = -2
        yield image


def write_in_place(path: str, data: bytes, pieces: int, pause: float = 0.0) -> None:
    """Writes ``data`` to ``path`` in ``pieces`` parts, with an fsync after
    each (and ``pause`` seconds between them), as a detector writes."""
    step = max(1, -(-len(data) // max(pieces, 1)))
    with open(path, "wb") as file:
        for at in range(0, len(data), step):
            if at and pause:
                time.sleep(pause)
            file.write(data[at:at + step])
            file.flush()
            os.fsync(file.fileno())


def simulate(folder: str, frames: int, *, rate: float, shape: tuple[int, int] = (1024, 1024),
             in_place: bool = False, pieces: int = 8, compressed: bool = True, start: int = 0,
             seed: int = 0, log: str | None = None, pattern: str = "frame_{:05d}.zeb",
             prepared: int = 0) -> list[str]:
    """Writes ``frames`` frames into ``folder`` at ``rate`` frames a second
    (as fast as it can when rate is 0) and returns their paths.

    With ``prepared``, that many frames are made before the run starts and
    written in turn, so that a fast rate leaves time for the writing.
    """
    os.makedirs(folder, exist_ok=True)
    period = 1.0 / rate if rate > 0 else 0.0
    images = detector_frames(frames, shape, seed=seed, start=start)
    if prepared:
        cycle = list(itertools.islice(images, prepared))
        images = (cycle[k % len(cycle)] for k in range(frames))
    paths = []
    began = time.monotonic()
    with open(log, "a") if log else open(os.devnull, "w") as record:
        for offset, image in enumerate(images):
            index = start + offset
            path = os.path.join(folder, pattern.format(index))
            due = began + offset * period
            if (wait := due - time.monotonic()) > 0:
                time.sleep(wait)
            if in_place:
                # Pieces spread over a third of a frame period: a slow writer, but one that keeps up.
                write_in_place(path, zebfile.encode(image, compressed=compressed), pieces,
                               pause=period / 3 / max(pieces, 1))
            else:
                zebfile.write(path, image, compressed=compressed)
            print(json.dumps({"path": path, "done": time.monotonic()}), file=record, flush=True)
            paths.append(path)
    return paths


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--rate", type=float, default=10.0, help="frames a second (0: as fast as possible)")
    parser.add_argument("--shape", type=int, nargs=2, default=(1024, 1024), metavar=("HEIGHT", "WIDTH"))
    parser.add_argument("--in-place", action="store_true", help="grow each file in pieces under its final name")
    parser.add_argument("--pieces", type=int, default=8, help="pieces per frame written in place")
    parser.add_argument("--raw", action="store_true", help="raw frames instead of compressed ones")
    parser.add_argument("--start", type=int, default=0, help="index of the first frame")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--log", help="append a JSON line per frame: its path and when it was complete")
    parser.add_argument("--prepared", type=int, default=0, metavar="N",
                        help="make N frames before the run and write them in turn")
    args = parser.parse_args(argv)
    try:
        simulate(args.folder, args.frames, rate=args.rate, shape=tuple(args.shape), in_place=args.in_place,
                 pieces=args.pieces, compressed=not args.raw, start=args.start, seed=args.seed, log=args.log,
                 prepared=args.prepared)
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
