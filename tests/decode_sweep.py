"""The damaged-file sweep of damage_sweep.py, each case read three ways:
zebreader, zebfile.imread and zebfile.decode of the same bytes must return
the same header and pixels or raise the same error with the same message
(imread's naming the file). Run as a child process by test_read.py; prints
the sweep's tally, exits non-zero on a difference.
"""

import hashlib
import sys

import damage_sweep
import libzeb
import zebfile


def outcome(read, *args):
    """The error, or the header and a digest of the pixels: damaged sizes
    make arrays of a gigabyte, and only one may live at a time."""
    try:
        header, pixels = read(*args)
    except damage_sweep.ALLOWED as error:
        # NumPy's own MemoryError subclass becomes a MemoryError naming the file.
        kind = next(kind for kind in type(error).__mro__ if kind.__module__ == "builtins")
        return kind, str(error)
    return header, pixels.size, hashlib.sha256(pixels.ravel().data).hexdigest()


def read_three_ways(path, data, tally):
    with open(path, "wb") as out:
        out.write(data)
    # Messages are compared without the file's name, which decode has not.
    expected, from_bytes, from_file = (
        (result[0], result[1].replace(f" (in {path!r})", "")) if len(result) == 2 else result
        for result in (outcome(libzeb.zebreader, path), outcome(zebfile.decode, data),
                       outcome(zebfile.imread, path)))
    for name, got in (("decode", from_bytes), ("imread", from_file)):
        if got != expected:
            raise AssertionError(f"{name} gave {got}, zebreader {expected}, for {bytes(data[:64])!r}...")
    return read_file(path, data, tally)


read_file = damage_sweep.read
damage_sweep.read = read_three_ways

if __name__ == "__main__":
    damage_sweep.main(sys.argv[1])
