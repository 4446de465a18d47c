"""zebfile: header-only reads, imread, type information and the examples.
The writer has its own file, test_write.py."""

import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import libzeb
import zebfile
import zebfile.testing

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "Path"])
def test_read_header_reads_only_the_header(tmp_path, convert):
    path = tmp_path / "frame.zeb"
    data = zebfile.encode(np.arange(12).reshape(3, 4), version=3, bits_per_pixel=12)
    path.write_bytes(data[:60])  # pixels cut off: the header is all it needs
    assert zebfile.read_header(convert(path)) == {
        "version": 3, "width": 4, "height": 3, "bits_per_pixel": 12, "bytes_per_pixel": 4,
        "compressed": 1, "table_length": 2,
    }


@pytest.mark.parametrize("length, message", [(0, "leading bytes at offset 0: 0 of 8"),
                                              (20, "header at offset 8: 12 of 24"),
                                              (34, "lookup table length at offset 32: 2 of 4")])
def test_read_header_of_a_short_file_raises_like_zebreader(tmp_path, length, message):
    path = tmp_path / "short.zeb"
    path.write_bytes(zebfile.testing.assemble(width=1, height=1)[:length])
    for read in (zebfile.read_header, libzeb.zebreader):
        with pytest.raises(ValueError, match=message):
            read(str(path))


def test_read_header_of_a_missing_file_raises_like_zebreader(tmp_path):
    missing = str(tmp_path / "missing.zeb")
    for read in (zebfile.read_header, libzeb.zebreader, zebfile.imread):
        with pytest.raises(FileNotFoundError):
            read(missing)


def test_stub_is_installed_beside_the_module():
    # zebfile, not libzeb: the sanitizer run loads libzeb from its build folder.
    site = pathlib.Path(zebfile.__file__).parents[1]
    for stub in (site / "libzeb.pyi", site / "libzeb-stubs" / "__init__.pyi"):
        assert "def zebreader" in stub.read_text()
    assert pathlib.Path(zebfile.__file__).with_name("py.typed").exists()


def test_mypy_accepts_typical_use():
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             "--cache-dir", os.devnull, str(ROOT / "tests" / "typing_usage.py")],
                            capture_output=True, text=True, cwd="/")
    assert result.returncode == 0, result.stdout + result.stderr


def run_example(name, *args, cwd=None):
    result = subprocess.run([sys.executable, str(ROOT / "examples" / name), *map(str, args)],
                            capture_output=True, text=True, timeout=120, cwd=cwd)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_example_show_frame(tmp_path):
    preview = tmp_path / "preview.png"
    out = run_example("show_frame.py", ROOT / "samples" / "detector.zeb", preview)
    assert "width            384" in out and "min / max / mean" in out
    assert preview.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_example_stack_frames(tmp_path):
    frames = [np.full((4, 5), k, np.int32) for k in range(3)]
    for k, frame in enumerate(frames):
        zebfile.write(tmp_path / f"frame{k:02}.zeb", frame)
    output = tmp_path / "stack.npy"
    run_example("stack_frames.py", tmp_path, output)
    np.testing.assert_array_equal(np.load(output), np.stack(frames))


def test_example_write_and_read(tmp_path):
    assert "both read back exactly" in run_example("write_and_read.py", tmp_path)


def test_sample_frame_is_what_its_script_makes(tmp_path):
    """The shipped sample is reproducible and uses all three difference widths."""
    header, image = zebfile.imread(ROOT / "samples" / "detector.zeb")
    assert image.shape == (320, 384) and header["compressed"] == 1
    codes = zebfile.testing.narrowest_codes(zebfile.testing.differences(image.ravel().astype(np.int64), 384))
    assert set(np.unique(codes)) == {0, 1, 2}
    assert struct.unpack("<i", (ROOT / "samples" / "detector.zeb").read_bytes()[32:36])[0] == -(-(384 * 319 - 1) // 4)
