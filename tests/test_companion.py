"""zebfile: header-only reads, imread, type information and the examples.
The writer has its own file, test_write.py."""

import importlib.metadata
import os
import pathlib
import struct
import subprocess
import sys
import threading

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


# --------------------------------------------------------------------------
# Names with a NUL in them: the system would stop at the NUL and use another
# file than the one named (keep.zeb for "keep.zeb\0.new").

NUL_CALLS = {
    "write": lambda keep: zebfile.write(f"{keep}\0.new", np.ones((2, 2), np.int32)),
    "write_stack pattern": lambda keep: zebfile.write_stack(keep.parent, np.ones((2, 2, 2), np.int32),
                                                            pattern="keep.zeb\0{}"),
    "write_stack folder": lambda keep: zebfile.write_stack(f"{keep.parent}\0x", np.ones((2, 2, 2), np.int32)),
    "read_header": lambda keep: zebfile.read_header(f"{keep}\0.new"),
    "imread": lambda keep: zebfile.imread(f"{keep}\0.new"),
    "frame_paths": lambda keep: zebfile.frame_paths(f"{keep}\0.new"),
    "frame_paths list": lambda keep: zebfile.frame_paths([keep, f"{keep}\0.new"]),
    "read_stack": lambda keep: zebfile.read_stack([keep, f"{keep}\0.new"]),
}


@pytest.mark.parametrize("call", NUL_CALLS.values(), ids=NUL_CALLS.keys())
def test_a_name_with_a_nul_is_refused(tmp_path, call):
    keep = tmp_path / "keep.zeb"
    zebfile.write(keep, np.zeros((2, 2), np.int32))
    before = keep.read_bytes()
    with pytest.raises(ValueError, match="embedded null byte"):
        call(keep)
    assert keep.read_bytes() == before and os.listdir(tmp_path) == ["keep.zeb"]


# --------------------------------------------------------------------------
# Names that are not files to replace are written into.

STDOUT_WRITE = "import sys, numpy as np, zebfile; zebfile.write('/dev/stdout', np.load(sys.argv[1]))"


@pytest.mark.parametrize("stdout", ["pipe", "file"])
def test_write_to_standard_output(tmp_path, stdout):
    image = np.arange(-6, 6, dtype=np.int32).reshape(3, 4) * 1000
    np.save(tmp_path / "image.npy", image)
    command = [sys.executable, "-c", STDOUT_WRITE, str(tmp_path / "image.npy")]
    if stdout == "pipe":
        result = subprocess.run(command, capture_output=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout == zebfile.encode(image)
    else:  # the shell's "> out.zeb": the file it opened must get the data, not a new file renamed over it
        out = tmp_path / "out.zeb"
        with open(out, "wb") as stream:
            inode = os.fstat(stream.fileno()).st_ino
            result = subprocess.run(command, stdout=stream, stderr=subprocess.PIPE, timeout=60)
        assert result.returncode == 0, result.stderr
        assert out.read_bytes() == zebfile.encode(image) and out.stat().st_ino == inode
    assert sorted(p.name for p in tmp_path.iterdir()) == ["image.npy"] + (["out.zeb"] if stdout == "file" else [])


def test_write_into_a_fifo_and_dev_null(tmp_path):
    image = np.arange(12, dtype=np.int32).reshape(3, 4)
    fifo = tmp_path / "pipe.zeb"
    os.mkfifo(fifo)
    # Refused before the FIFO is opened: with no reader, opening it would wait for ever.
    refused = {}
    attempt = threading.Thread(daemon=True, target=lambda: refused.update(
        error=pytest.raises(ValueError, zebfile.write, fifo, image + 300, compressed=False, bytes_per_pixel=1)))
    attempt.start()
    attempt.join(timeout=30)
    assert "error" in refused and "pixel value 300" in str(refused["error"].value)
    received = {}
    reader = threading.Thread(target=lambda: received.update(data=fifo.read_bytes()), daemon=True)
    reader.start()
    zebfile.write(fifo, image, fsync=True)
    reader.join(timeout=60)
    assert received["data"] == zebfile.encode(image)
    assert fifo.is_fifo() and os.listdir(tmp_path) == ["pipe.zeb"]
    before = os.stat(os.devnull)
    zebfile.write(os.devnull, image)
    after = os.stat(os.devnull)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)


def test_a_file_under_dev_is_still_replaced_by_rename():
    """Only names of open descriptors are written into: /dev/shm is an
    ordinary folder, where a file is replaced whole."""
    if not os.access("/dev/shm", os.W_OK):
        pytest.skip("no writable /dev/shm")
    path = pathlib.Path(f"/dev/shm/zebfile-test-{os.getpid()}.zeb")
    try:
        zebfile.write(path, np.zeros((2, 2), np.int32))
        with open(path, "rb") as old:  # a reader of the old file keeps it whole
            zebfile.write(path, np.ones((2, 3), np.int32))
            assert old.read() == zebfile.encode(np.zeros((2, 2), np.int32))
        assert path.read_bytes() == zebfile.encode(np.ones((2, 3), np.int32))
    finally:
        path.unlink(missing_ok=True)


@pytest.mark.parametrize("image, options, message", [
    (np.zeros((2, 2)), {}, "image must hold integers, not float64"),
    (np.zeros((2, 2, 2), np.int32), {}, "image must be 1-D or 2-D, not 3-D"),
    (np.zeros(4, np.int32), {"width": 3, "height": 2}, "4 pixels do not make a 3 x 2 image"),
])
def test_write_refusals_name_the_file(tmp_path, image, options, message):
    path = tmp_path / "frame.zeb"
    with pytest.raises((TypeError, ValueError)) as raised:
        zebfile.write(path, image, **options)
    assert str(raised.value) == f"{message} (in {str(path)!r})"
    assert not path.exists()


def test_version_and_public_names():
    assert zebfile.__version__ == importlib.metadata.version("libzeb")
    assert not {"assemble", "differences", "narrowest_codes"} & set(zebfile.__all__)
    assert {"assemble", "differences", "narrowest_codes"} <= set(dir(zebfile.testing))
