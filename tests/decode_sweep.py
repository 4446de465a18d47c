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
        return type(error), str(error)
    return header, pixels.size, hashlib.sha256(pixels.ravel().data).hexdigest()


def read_three_ways(path, data, tally):
    with open(path, "wb") as out:
        out.write(data)
    expected = outcome(libzeb.zebreader, path)
    from_bytes = outcome(zebfile.decode, data)
    from_file = outcome(zebfile.imread, path)
    if len(from_file) == 2:
        from_file = from_file[0], from_file[1].replace(f" (in '{path}')", "")
    for name, got in (("decode", from_bytes), ("imread", from_file)):
        if got != expected:
            raise AssertionError(f"{name} gave {got}, zebreader {expected}, for {bytes(data[:64])!r}...")
    return read_file(path, data, tally)


read_file = damage_sweep.read
damage_sweep.read = read_three_ways

if __name__ == "__main__":
    damage_sweep.main(sys.argv[1])
