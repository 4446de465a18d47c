"""Reads cut and corrupted zeb files; run as a child process by test_damaged.py,
so that a crash fails that test instead of ending the test run.

Every call must return a consistent result or raise ValueError, OSError or
MemoryError, the last two naming the file. Prints a tally; exits non-zero on anything else.
"""

import collections
import os
import pathlib
import resource
import sys

import numpy as np

import libzeb
import zebfile

# Mutated sizes may ask for gigabytes: let those fail as MemoryError here.
# Under AddressSanitizer, whose shadow memory needs a vast address space,
# its own max_allocation_size_mb does this instead.
if not os.environ.get("LIBZEB_SANITIZE"):
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

ALLOWED = (ValueError, OSError, MemoryError)


def sample_images():
    rng = np.random.default_rng(7)
    smooth = np.cumsum(rng.integers(-3, 4, size=(9, 7)), axis=1) + 500
    smooth[4, 3] = 70000
    smooth[6, 5] = -(2**31)
    yield "compressed", zebfile.encode(smooth), smooth
    yield "raw4", zebfile.encode(smooth, compressed=False), smooth
    small = smooth & 0xFFFF
    yield "raw2", zebfile.encode(small, compressed=False, bytes_per_pixel=2), small
    yield "raw3", zebfile.encode(small, compressed=False, bytes_per_pixel=3), small


def read(path, data, tally):
    with open(path, "wb") as out:
        out.write(data)
    try:
        header, pixels = libzeb.zebreader(path)
    except ALLOWED as error:
        tally[type(error).__name__] += 1
        if not isinstance(error, OSError) and not str(error).endswith(f" (in {path!r})"):
            raise AssertionError(f"message does not name the file: {error}") from error
        return None
    tally["returned"] += 1
    if pixels.shape != (header["width"] * header["height"],) or pixels.dtype != np.int32:
        raise AssertionError(f"pixel array {pixels.shape} does not match header {header}")
    return pixels


def main(folder):
    path = os.path.join(folder, "damaged.zeb")
    tally = collections.Counter()
    rng = np.random.default_rng(2024)
    for name, data, image in sample_images():
        flat = image.ravel()
        for length in range(len(data)):
            pixels = read(path, data[:length], tally)
            if name == "compressed" and pixels is not None and flat.size:
                raise AssertionError(f"{name} cut to {length} bytes was read without error")
            if pixels is not None:
                # A cut raw section keeps every whole pixel that is there.
                whole = max(0, (length - 40) // int(name[-1]))
                np.testing.assert_array_equal(pixels[:whole], flat[:whole])
        for _ in range(150):
            damaged = bytearray(data)
            for _ in range(rng.integers(1, 5)):
                damaged[rng.integers(len(damaged))] = rng.integers(256)
            read(path, bytes(damaged), tally)
        # Damage in the header and table, where sizes come from.
        for _ in range(50):
            damaged = bytearray(data)
            damaged[rng.integers(8, 44)] = rng.integers(256)
            read(path, bytes(damaged), tally)
    # Files the fuzzer once found trouble with.
    for crasher in sorted(pathlib.Path(__file__).with_name("crashers").glob("*.zeb")):
        read(path, crasher.read_bytes(), tally)
    print(dict(sorted(tally.items())))


if __name__ == "__main__":
    main(sys.argv[1])
