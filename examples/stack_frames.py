"""Stacks a folder of zeb frames into one NumPy file, with a progress bar.

    python examples/stack_frames.py FOLDER OUTPUT.npy

Frames are read in name order and must share one shape; the result is an
int32 array of shape (frames, height, width), loadable with np.load.
"""

import pathlib
import sys

import numpy as np
from tqdm import tqdm

import zebfile


def main(folder: str, output: str) -> None:
    paths = sorted(pathlib.Path(folder).glob("*.zeb"))
    if not paths:
        sys.exit(f"no .zeb files in {folder}")
    first = zebfile.read_header(paths[0])
    # Allocated once and filled in place, so memory stays at one stack.
    stack = np.lib.format.open_memmap(output, mode="w+", dtype=np.int32,
                                      shape=(len(paths), first["height"], first["width"]))
    for index, path in enumerate(tqdm(paths, unit="frame")):
        header, image = zebfile.imread(path)
        if image.shape != stack.shape[1:]:
            sys.exit(f"{path} is {image.shape[1]} x {image.shape[0]}, "
                     f"the first frame is {first['width']} x {first['height']}")
        stack[index] = image
    stack.flush()
    print(f"{output}: {stack.shape[0]} frames of {stack.shape[2]} x {stack.shape[1]}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
