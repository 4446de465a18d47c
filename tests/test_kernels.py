"""Every compressed-pixel kernel the CPU has gives the scalar kernel's result,
on good files and on every kind of fault, near group and buffer boundaries;
each one, forced by LIBZEB_KERNEL, gives both modules the result of a
per-pixel decoder written here."""

import collections
import json
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import zebfile
import zebfile.testing
from zebfile import encode
from zebfile._format import HEADER_SIZE

WIDTHS = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33]
HEIGHTS = [1, 2, 3, 5, 17]


def mixed_image(rng, height, width):
    steps = rng.choice([3, 300, 70000, 2**31], size=(height, width)) * rng.uniform(-1, 1, (height, width))
    return (np.cumsum(steps.astype(np.int64), axis=1) & 0xFFFFFFFF).astype(np.uint32).view(np.int32)


def set_code(data, width, code_index, code):
    """Returns the file with the code of pixel width + 1 + code_index replaced."""
    damaged = bytearray(data)
    at = HEADER_SIZE + code_index // 4
    shift = 2 * (code_index % 4)
    damaged[at] = (damaged[at] & ~(3 << shift)) | (code << shift)
    return bytes(damaged)


def corpus(rng):
    for height in HEIGHTS:
        for width in WIDTHS:
            image = mixed_image(rng, height, width)
            data = encode(image)
            yield f"{width}x{height}", data
            yield f"{width}x{height}-wide", encode(image, codes=np.full(max(width * (height - 1) - 1, 0), 2)
                                                   if height > 1 else None)
            codes = width * (height - 1) - 1
            if codes <= 0:
                continue
            table_length = -(-codes // 4)
            assert data[32:36] == table_length.to_bytes(4, "little")
            for index in sorted({0, 3, 4, 7, 8, codes // 2, codes - 1}):
                if index < codes:
                    yield f"{width}x{height}-code3-at-{index}", set_code(data, width, index, 3)
            table_cut = zebfile.testing.assemble(
                width=width, height=height, compressed=1, table=data[HEADER_SIZE:HEADER_SIZE + table_length - 1],
                pixels=data[HEADER_SIZE + 4 + table_length:],
            )
            yield f"{width}x{height}-short-table", table_cut
            for cut in (1, 2, 3, 5, 8, 13, 17, 31):
                if cut < len(data) - HEADER_SIZE - 4 - table_length:
                    yield f"{width}x{height}-cut-{cut}", data[:-cut]


def runs_image(rng, height, width):
    """Mostly 1-byte differences, as a detector gives, with a band of rows of
    4-byte ones: long runs of one width, broken at random places."""
    steps = rng.choice([3, 300, 70000], p=[0.97, 0.02, 0.01], size=(height, width)) * rng.uniform(-1, 1, (height, width))
    steps[height // 2:height // 2 + 20] = rng.choice([-1, 1], (20, width)) * 2.0**30
    return (np.cumsum(steps.astype(np.int64), axis=1) & 0xFFFFFFFF).astype(np.uint32).view(np.int32)


def large_corpus(rng):
    image = mixed_image(rng, 301, 1031)
    data = encode(image)
    yield "large", data
    for cut in (1, 7, 100_000):
        yield f"large-cut-{cut}", data[:-cut]
    # A table larger than the read buffer, checked across its refills, with
    # a code 3 found only near its end.
    height, width = 1000, 1100
    data = encode(runs_image(rng, height, width))
    yield "runs", data
    late = width * (height - 1) - 1 - 5
    damaged = bytearray(data)
    damaged[36 + late // 4] |= 3 << (2 * (late % 4))
    yield "runs-code3-late", bytes(damaged)
    yield "runs-cut", data[:-100_000]


def written(folder, named_files):
    """Writes (name, bytes) pairs as files; returns {path: bytes}."""
    files = {}
    for name, data in named_files:
        path = folder / f"{name}.zeb"
        path.write_bytes(data)
        files[str(path)] = data
    return files


CRASHERS = sorted(str(path) for path in (pathlib.Path(__file__).parent / "crashers").glob("*.zeb"))


def test_kernels_agree_with_scalar(tmp_path, zeb_tools, tool_env):
    rng = np.random.default_rng(5)
    paths = [*CRASHERS, *written(tmp_path, [*corpus(rng), *large_corpus(rng)])]
    result = subprocess.run([zeb_tools / "zebcheck", *paths], capture_output=True, text=True, timeout=600,
                            env=tool_env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.endswith("; 0 disagreements\n")
    assert f"{len(paths)} files" in result.stdout
    flags = pathlib.Path("/proc/cpuinfo").read_text()
    if " avx2" in flags:
        assert " avx2" in result.stdout
    if all(f" {flag}" in flags for flag in ("avx512f", "avx512bw", "avx512vl", "avx512vbmi", "avx512vbmi2", "bmi2",
                                            "popcnt")):
        assert " avx512" in result.stdout


KERNELS = ["scalar", "ssse3", "avx2", "avx512"]


def offered_kernels(zeb_tools, tool_env):
    """The kernels this machine runs, as zebcheck lists them."""
    env = {key: value for key, value in tool_env.items() if key != "LIBZEB_KERNEL"}
    result = subprocess.run([zeb_tools / "zebcheck"], capture_output=True, text=True, env=env, check=True)
    return result.stdout.split("kernels: ")[1].split(";")[0].split()


def test_forcing_a_kernel_caps_every_vector_path(zeb_tools, tool_env):
    offered = offered_kernels(zeb_tools, tool_env)
    for index, kernel in enumerate(offered):
        result = subprocess.run([zeb_tools / "zebcheck"], capture_output=True, text=True,
                                env={**tool_env, "LIBZEB_KERNEL": kernel}, check=True)
        assert f"kernels: {' '.join(offered[:index + 1])};" in result.stdout


# An independent decoder, one pixel at a time, straight from the format:
# the scalar kernel must agree with it where no vector kernel exists to be
# compared with.

DIFFERENCE_BYTES = {0: 1, 1: 2, 2: 4}


def to_int32(value):
    return (value + 2**31) % 2**32 - 2**31


def reference_decode(data):
    """(int32 pixel bytes, None), or (None, the start of the expected message)."""
    if len(data) < 40:
        return None, "file is cut short in the "
    _, width, height, _, bytes_per_pixel, compressed, table_length = struct.unpack_from("<7i", data, 8)
    count = width * height
    codes = count - width - 1 if compressed and count and height > 1 else 0
    if table_length < -(-codes // 4):
        return None, f"lookup table of {table_length} bytes is too short"
    if len(data) < 40 + table_length:
        return None, "lookup table of " if table_length > len(data) - 36 else "file is cut short in the "
    table, at = data[36:36 + table_length], 40 + table_length
    if not compressed:
        size = max(bytes_per_pixel, 0)
        section = data[at:at + count * size].ljust(count * size, b"\0")
        return b"".join(section[i:i + size].ljust(4, b"\0") for i in range(0, len(section), size or 1)) \
            if size else bytes(4 * count), None
    code = [(table[t // 4] >> (2 * (t % 4))) & 3 for t in range(codes)]
    if 3 in code:
        return None, f"unrecogonized LUT value 3 for pixel {width + 1 + code.index(3)} "
    first = min(count, width + 1 if height > 1 else width)
    needed = 4 * first + sum(DIFFERENCE_BYTES[c] for c in code)
    if len(data) - at < needed:
        return None, f"compressed pixel section at offset {at} needs {needed} bytes, the file holds only " \
                     f"{len(data) - at}"
    p = list(struct.unpack_from(f"<{first}i", data, at))
    pos = at + 4 * first
    for c in code:
        d = int.from_bytes(data[pos:pos + DIFFERENCE_BYTES[c]], "little", signed=True)
        pos += DIFFERENCE_BYTES[c]
        j = len(p)
        p.append(to_int32(p[j - 1] + p[j - width] - p[j - width - 1] + d))
    return struct.pack(f"<{count}i", *p), None


def fnv1a(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def test_scalar_kernel_agrees_with_a_per_pixel_decoder(tmp_path, zeb_scalar_tools, tool_env):
    rng = np.random.default_rng(9)
    files = written(tmp_path, [*corpus(rng), ("large", encode(mixed_image(rng, 97, 1031)))])
    for crasher in CRASHERS:
        files[crasher] = pathlib.Path(crasher).read_bytes()
    result = subprocess.run([zeb_scalar_tools / "zebcheck", "--outcomes", *files], capture_output=True,
                            text=True, timeout=600, env=tool_env)
    assert result.returncode == 0, result.stdout + result.stderr
    *lines, summary = result.stdout.splitlines()
    assert summary == f"{len(files)} files, kernels: scalar; 0 disagreements"
    outcomes = dict(line.split("\t") for line in lines)
    assert outcomes.keys() == files.keys()
    kinds = collections.Counter()
    for path, data in files.items():
        pixels, message = reference_decode(data)
        if pixels is not None:
            assert outcomes[path] == f"ok {fnv1a(pixels):016x}", path
        else:
            assert outcomes[path].startswith(f"error 0: {message}"), (path, outcomes[path])
        kinds[message.split(" ")[0] if message else "ok"] += 1
    # Every kind of fault in the corpus was met.
    assert kinds.keys() == {"ok", "unrecogonized", "lookup", "compressed"}, kinds


# Reads each file with both modules, by path and (zebfile) from bytes, in a
# process of its own, and prints per file what each way gave.
READ_ALL = textwrap.dedent("""
    import json, sys, zlib
    import libzeb, zebfile

    def outcome(read, source):
        try:
            return "ok %08x" % zlib.crc32(read(source)[1].tobytes())
        except Exception as error:
            return f"{type(error).__name__}: {error}"

    results = {}
    for path in sys.argv[1:]:
        with open(path, "rb") as file:
            data = file.read()
        results[path] = [outcome(libzeb.zebreader, path), outcome(zebfile.imread, path),
                         outcome(zebfile.decode, data)]
    print(json.dumps(results))
""")


def read_in_subprocess(paths, kernel):
    env = {**os.environ, "LIBZEB_KERNEL": kernel}
    result = subprocess.run([sys.executable, "-c", READ_ALL, *paths], capture_output=True, text=True, env=env,
                            timeout=600)
    return result


@pytest.mark.parametrize("kernel", KERNELS)
def test_each_kernel_reads_like_a_per_pixel_decoder(tmp_path, zeb_tools, tool_env, kernel):
    if kernel not in offered_kernels(zeb_tools, tool_env):
        pytest.skip(f"this CPU has no {kernel} kernel")
    rng = np.random.default_rng(13)
    files = written(tmp_path, [*corpus(rng), ("wide-rows", encode(mixed_image(rng, 23, 1031)))])
    result = read_in_subprocess(list(files), kernel)
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout)
    for path, data in files.items():
        pixels, message = reference_decode(data)
        expected = f"ok {zlib.crc32(pixels):08x}" if pixels is not None else f"ValueError: {message}"
        for got in outcomes[path]:
            assert got.startswith(expected), (path, got)


def test_a_kernel_that_cannot_run_is_refused(tmp_path, zeb_tools, tool_env):
    """Asking for a kernel that does not exist, or that this CPU lacks, fails
    every decoding call and zebcheck with a message naming the variable."""
    offered = offered_kernels(zeb_tools, tool_env)
    path = tmp_path / "image.zeb"
    path.write_bytes(encode(mixed_image(np.random.default_rng(1), 5, 40)))
    for value in ["fastest", "AVX2", "neon", *(kernel for kernel in KERNELS if kernel not in offered)]:
        result = read_in_subprocess([str(path)], value)
        assert result.returncode == 0, result.stderr
        for got in json.loads(result.stdout)[str(path)]:
            assert got.startswith(f"RuntimeError: LIBZEB_KERNEL={value} "), got
        check = subprocess.run([zeb_tools / "zebcheck", str(path)], capture_output=True, text=True,
                               env={**tool_env, "LIBZEB_KERNEL": value})
        assert (check.returncode, check.stderr.split(" ")[:2]) == (2, ["zebcheck:", f"LIBZEB_KERNEL={value}"])
