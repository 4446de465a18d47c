"""Every compressed-pixel kernel the CPU has gives the scalar kernel's result,
on good files and on every kind of fault, near group and buffer boundaries."""

import pathlib
import subprocess

import numpy as np

import zebfile
from zebfile import encode

WIDTHS = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33]
HEIGHTS = [1, 2, 3, 5, 17]


def mixed_image(rng, height, width):
    steps = rng.choice([3, 300, 70000, 2**31], size=(height, width)) * rng.uniform(-1, 1, (height, width))
    return (np.cumsum(steps.astype(np.int64), axis=1) & 0xFFFFFFFF).astype(np.uint32).view(np.int32)


def set_code(data, width, code_index, code):
    """Returns the file with the code of pixel width + 1 + code_index replaced."""
    damaged = bytearray(data)
    at = 40 + code_index // 4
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
            table_cut = zebfile.assemble(
                width=width, height=height, compressed=1, table=data[40:40 + table_length - 1],
                pixels=data[44 + table_length:],
            )
            yield f"{width}x{height}-short-table", table_cut
            for cut in (1, 2, 3, 5, 8, 13, 17, 31):
                if cut < len(data) - 44 - table_length:
                    yield f"{width}x{height}-cut-{cut}", data[:-cut]


def large_corpus(rng):
    image = mixed_image(rng, 301, 1031)
    data = encode(image)
    yield "large", data
    for cut in (1, 7, 100_000):
        yield f"large-cut-{cut}", data[:-cut]


CRASHERS = sorted(str(path) for path in (pathlib.Path(__file__).parent / "crashers").glob("*.zeb"))


def test_kernels_agree_with_scalar(tmp_path, zeb_tools, tool_env):
    rng = np.random.default_rng(5)
    paths = list(CRASHERS)
    for name, data in [*corpus(rng), *large_corpus(rng)]:
        path = tmp_path / f"{name}.zeb"
        path.write_bytes(data)
        paths.append(str(path))
    result = subprocess.run([zeb_tools / "zebcheck", *paths], capture_output=True, text=True, timeout=600,
                            env=tool_env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.endswith("; 0 disagreements\n")
    assert f"{len(paths)} files" in result.stdout
    if "avx2" in pathlib.Path("/proc/cpuinfo").read_text():
        assert " avx2" in result.stdout
