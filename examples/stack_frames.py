"""Stacks a run of zeb frames into one NumPy file, with a progress bar.

    python examples/stack_frames.py FRAMES OUTPUT.npy

FRAMES is a folder (its *.zeb files, in natural order: frame_2 before
frame_10) or a quoted glob pattern. The frames must share one shape; the
result is an int32 array of shape (frames, height, width), loadable with
np.load. The frames are decoded on every core straight into the file, which
is written under a temporary name and renamed once complete: a failed run
leaves no half-written OUTPUT behind.
"""

import os
import sys
import tempfile

import numpy as np

import zebfile


def stack_to_npy(frames: str, output: str) -> tuple[int, int, int]:
    paths = zebfile.frame_paths(frames)
    first = zebfile.read_header(paths[0])  # read_stack checks every other frame against it
    shape = (len(paths), first["height"], first["width"])
    folder, name = os.path.split(os.path.abspath(output))
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    os.close(fd)
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)  # the permissions open() would give
        stack = np.lib.format.open_memmap(temporary, mode="w+", dtype=np.int32, shape=shape)
        zebfile.read_stack(paths, out=stack, progress=True)
        stack.flush()
        del stack
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise
    return shape


def main(frames: str, output: str) -> None:
    try:
        count, height, width = stack_to_npy(frames, output)
    except (OSError, ValueError) as error:
        sys.exit(f"stack_frames: {error}")
    print(f"{output}: {count} frames of {width} x {height}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
