"""zebfile: the writer's guarantees, header-only reads, imread, type
information and the examples."""

import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, strategies as st
from hypothesis.extra import numpy as hnp

import libzeb
import zebfile

ROOT = pathlib.Path(__file__).resolve().parents[1]


@given(image=hnp.arrays(np.int32, hnp.array_shapes(min_dims=2, max_dims=2, max_side=30)),
       compressed=st.booleans())
def test_write_then_read_is_exact(tmp_path_factory, image, compressed):
    path = tmp_path_factory.mktemp("w") / "image.zeb"
    zebfile.write(path, image, compressed=compressed)
    header, read_back = zebfile.imread(path)
    np.testing.assert_array_equal(read_back, image)
    assert header["compressed"] == int(compressed)


@pytest.mark.parametrize(
    "image, options, message",
    [
        (np.array([[256]]), dict(compressed=False, bytes_per_pixel=1), "read back as 0 .. 255"),
        (np.array([[-1]]), dict(compressed=False, bytes_per_pixel=2), "read back as 0 .. 65535"),
        (np.array([[1]]), dict(compressed=False, bytes_per_pixel=0), "every pixel must be 0"),
        (np.array([[1]]), dict(compressed=False, bytes_per_pixel=5), "too large"),
        (np.array([[2**31]]), dict(), "fit a signed 32-bit integer"),
        (np.zeros((2, 2, 2), int), dict(), "1-D or 2-D"),
        (np.zeros(6, int), dict(width=4, height=2), "do not make a 4 x 2 image"),
    ],
)
def test_write_refuses_what_would_not_read_back(tmp_path, image, options, message):
    path = tmp_path / "refused.zeb"
    with pytest.raises(ValueError, match=message):
        zebfile.write(path, image, **options)
    assert list(tmp_path.iterdir()) == []  # no file, not even a temporary one


def test_write_replaces_atomically_with_default_permissions(tmp_path):
    path = tmp_path / "frame.zeb"
    zebfile.write(path, np.ones((3, 3), np.int32))
    zebfile.write(path, np.full((2, 5), 7, np.int32))
    assert zebfile.imread(path)[1].shape == (2, 5)
    assert [p.name for p in tmp_path.iterdir()] == ["frame.zeb"]
    umask = os.umask(0)
    os.umask(umask)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


def test_one_dimensional_image_with_width_and_height(tmp_path):
    path = tmp_path / "flat.zeb"
    zebfile.write(path, np.arange(6), width=3, height=2)
    header, image = zebfile.imread(path)
    assert (header["width"], header["height"]) == (3, 2)
    assert image.tolist() == [[0, 1, 2], [3, 4, 5]]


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
    path.write_bytes(zebfile.assemble(width=1, height=1)[:length])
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
    codes = zebfile.narrowest_codes(zebfile.differences(image.ravel().astype(np.int64), 384))
    assert set(np.unique(codes)) == {0, 1, 2}
    assert struct.unpack("<i", (ROOT / "samples" / "detector.zeb").read_bytes()[32:36])[0] == -(-(384 * 319 - 1) // 4)
