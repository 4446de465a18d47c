"""zebfile's writer: the native encoder against the pure-Python one it
replaced, exact refusals, files that keep their permissions and links, and
interrupted writes that leave the old file or the complete new one."""

import contextlib
import importlib.util
import os
import re
import shutil
import tempfile
import pathlib
import stat
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import zebfile
from zebfile import _native

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_python_writer():
    spec = importlib.util.spec_from_file_location("python_writer", ROOT / "bench" / "python_writer.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


python_writer = load_python_writer()

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
DTYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


def value_range(compressed, bytes_per_pixel):
    if compressed or bytes_per_pixel in (None, 4):
        return INT32_MIN, INT32_MAX
    return 0, (1 << (8 * bytes_per_pixel)) - 1 if bytes_per_pixel > 0 else 0


@st.composite
def encode_cases(draw):
    """An image of any integer dtype and every option encode() takes, with
    values the chosen form can hold."""
    compressed = draw(st.sampled_from([0, 1, 7, -1]))
    bytes_per_pixel = draw(st.sampled_from([None, 1, 2, 3, 4] + ([0] if not compressed else [])))
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    low, high = value_range(compressed, bytes_per_pixel)
    if dtype.kind == "b":
        elements = st.booleans() if high >= 1 else st.just(False)
    else:
        info = np.iinfo(dtype)
        elements = st.integers(max(low, info.min), min(high, info.max))
    shape = draw(hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=12))
    image = draw(hnp.arrays(dtype, shape, elements=elements))
    options = dict(
        compressed=compressed,
        bytes_per_pixel=bytes_per_pixel,
        version=draw(st.integers(INT32_MIN, INT32_MAX)),
        leading=draw(st.binary(min_size=8, max_size=8)),
        skipped=draw(st.integers(INT32_MIN, INT32_MAX)),
        table_padding=draw(st.binary(max_size=5)),
        trailing=draw(st.binary(max_size=5)),
        pad_code=draw(st.integers(0, 3)),
    )
    if draw(st.booleans()):
        options["bits_per_pixel"] = draw(st.integers(INT32_MIN, INT32_MAX))
    height, width = shape
    if compressed and draw(st.booleans()):
        count = width * height
        needed = 0 if count == 0 else count - (width if height == 1 else width + 1)
        options["codes"] = draw(hnp.arrays(np.uint8, needed, elements=st.integers(0, 3)))
    return image, options


@settings(max_examples=400)
@given(case=encode_cases())
def test_encode_matches_the_python_writer(case):
    image, options = case
    assert zebfile.encode(image, **options) == python_writer.encode(image, **options)


@pytest.mark.parametrize("dtype", [np.int64, np.int32], ids=["copied and checked", "as it stands"])
@pytest.mark.parametrize("shape", [(300, 1001), (1, 70_001), (70_001, 1), (2, 40_000), (5, 20_000)])
def test_large_images_match_the_python_writer(shape, dtype):
    """Across the encoder's batches, windows and buffer refills, all three code widths."""
    rng = np.random.default_rng(shape[1])
    steps = rng.choice([1, 300, 70_000], size=shape, p=[0.9, 0.08, 0.02]) * rng.integers(-1, 2, size=shape)
    image = (np.cumsum(steps, axis=1) + 1000).astype(dtype)
    for options in (dict(), dict(compressed=False), dict(compressed=False, bytes_per_pixel=3)):
        pixels = image & 0xFFFFFF if options.get("bytes_per_pixel") == 3 else image
        assert zebfile.encode(pixels, **options) == python_writer.encode(pixels, **options)


@given(data=st.data(), dtype=st.sampled_from(DTYPES), compressed=st.booleans())
def test_write_then_read_is_exact(tmp_path_factory, data, dtype, compressed):
    elements = st.booleans() if dtype is np.bool_ else st.integers(0, 127)
    image = data.draw(hnp.arrays(dtype, hnp.array_shapes(min_dims=2, max_dims=2, max_side=20), elements=elements))
    path = tmp_path_factory.mktemp("w") / "image.zeb"
    zebfile.write(path, image, compressed=compressed)
    header, read_back = zebfile.imread(path)
    np.testing.assert_array_equal(read_back, image.astype(np.int32))
    assert header["compressed"] == int(compressed)


@pytest.mark.parametrize("image", [
    np.arange(60, dtype=np.int32).reshape(6, 10)[::2, 1::3],          # strided view
    np.arange(60, dtype=">i4").reshape(6, 10),                          # big-endian
    np.asfortranarray(np.arange(60, dtype=np.int64).reshape(6, 10)),  # column-major
], ids=["strided", "big-endian", "fortran"])
def test_any_memory_layout_writes_the_same(tmp_path, image):
    zebfile.write(tmp_path / "a.zeb", image)
    np.testing.assert_array_equal(zebfile.imread(tmp_path / "a.zeb")[1], image)


@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "Path"])
def test_path_forms(tmp_path, convert):
    name = os.fsencode(tmp_path) + b"/frame\xff.zeb"  # not valid UTF-8: bytes pass through
    path = name if convert is os.fsencode else convert(os.fsdecode(name))
    zebfile.write(path, np.eye(3, dtype=np.int32))
    assert os.listdir(os.fsencode(tmp_path)) == [b"frame\xff.zeb"]


@pytest.mark.parametrize("options, shape", [
    (dict(width=3, height=2), (6,)),
    (dict(width=3), (2, 3)),
    (dict(height=2), (2, 3)),
    (dict(width=np.int64(3), height=2), (2, 3)),
])
def test_width_and_height_that_agree_with_the_image(tmp_path, options, shape):
    path = tmp_path / "image.zeb"
    zebfile.write(path, np.arange(6).reshape(shape), **options)
    header, image = zebfile.imread(path)
    assert (header["width"], header["height"]) == (3, 2)
    assert image.tolist() == [[0, 1, 2], [3, 4, 5]]


REFUSALS = [
    # (image, options, exception, message)
    (np.array([[2**64 - 1, 2**64 - 5, 7]], np.uint64), {}, ValueError,
     r"pixel value 18446744073709551615 at row 0, column 0 \(index 0\) does not fit: "
     r"a compressed file holds -2147483648 \.\. 2147483647"),
    (np.array([[7, 2**32 - 1]], np.uint32), {}, ValueError, "pixel value 4294967295 at row 0, column 1"),
    (np.array([[0, 0], [0, -(2**31) - 1]], np.int64), {}, ValueError, r"-2147483649 at row 1, column 1 \(index 3\)"),
    (np.array([1, 2, 2**40], np.int64), dict(width=1, height=3), ValueError,
     r"1099511627776 at row 2, column 0 \(index 2\)"),
    (np.array([[0, 0, 0], [0, 0, 256]]), dict(compressed=False, bytes_per_pixel=1), ValueError,
     "pixel value 256 at row 1, column 2 .*raw 1-byte pixels read back as 0 .. 255"),
    (np.array([[-1]], np.int8), dict(compressed=False, bytes_per_pixel=2), ValueError,
     "raw 2-byte pixels read back as 0 .. 65535"),
    (np.array([[2**24]]), dict(compressed=False, bytes_per_pixel=3), ValueError, "0 .. 16777215"),
    (np.array([[2**63]], np.uint64), dict(compressed=False), ValueError, "raw 4-byte pixels hold"),
    (np.array([[0, 1]]), dict(compressed=False, bytes_per_pixel=0), ValueError, "bytes_per_pixel 0 store no bytes"),
    (np.array([[1]]), dict(compressed=False, bytes_per_pixel=5), ValueError, "bytes_per_pixel 5 is too large"),
    (np.array([[1.0]]), {}, TypeError, "must hold integers, not float64"),
    (np.array([[1]], object), {}, TypeError, "must hold integers, not object"),
    (np.array([["a"]]), {}, TypeError, "must hold integers"),
    (np.array(5), {}, ValueError, "1-D or 2-D, not 0-D"),
    (np.zeros((2, 2, 2), int), {}, ValueError, "1-D or 2-D, not 3-D"),
    (np.zeros(6, int), dict(width=4, height=2), ValueError, "6 pixels do not make a 4 x 2 image"),
    (np.zeros(6, int), dict(width=6), ValueError, "a 1-D image needs width and height"),
    (np.zeros(6, int), dict(width=-2, height=-3), ValueError, "do not make a -2 x -3 image"),
    (np.zeros((2, 3), int), dict(width=4), ValueError, r"width 4 does not match the image's shape \(2, 3\)"),
    (np.zeros((2, 3), int), dict(height=3, width=3), ValueError, "height 3 does not match"),
    (np.zeros(6, int), dict(width=4.5, height=2), TypeError, "width must be an integer, not 4.5"),
    (np.zeros((2, 3), int), dict(width=3.0), TypeError, "width must be an integer, not 3.0"),
    (np.zeros((1, 1), int), dict(version=2**31), ValueError,
     "version 2147483648 does not fit its signed 32-bit header field"),
    (np.zeros((1, 1), int), dict(bits_per_pixel=-(2**31) - 1), ValueError, "bits_per_pixel -2147483649"),
    (np.zeros((1, 1), int), dict(bytes_per_pixel=2**40), ValueError, "bytes_per_pixel 1099511627776"),
    (np.zeros((1, 1), int), dict(bytes_per_pixel=2**29), ValueError, "bits_per_pixel 4294967296"),
    (np.zeros((1, 1), int), dict(compressed=2**32), ValueError, "compressed 4294967296"),
    (np.zeros((1, 1), int), dict(version="1"), TypeError, "version must be an integer, not '1'"),
    (np.zeros((2**31, 0), np.int8), {}, ValueError, "height 2147483648 does not fit"),
]


@pytest.mark.parametrize("image, options, exception, message", REFUSALS)
def test_refusals_come_before_anything_is_written(tmp_path, image, options, exception, message):
    with pytest.raises(exception, match=message):
        zebfile.encode(image, **options)
    path = tmp_path / "frame.zeb"
    path.write_bytes(b"old")
    with pytest.raises(exception, match=message):
        zebfile.write(path, image, **options)
    assert [p.name for p in tmp_path.iterdir()] == ["frame.zeb"]  # no temporary left
    assert path.read_bytes() == b"old"


@pytest.mark.parametrize("options, message", [
    (dict(codes=np.zeros(3)), "codes must be integers"),
    (dict(codes=[0, 0, 0, 4]), "width code 4 at position 3 is not 0 .. 3"),
    (dict(codes=[0, -1, 0, 0]), "width code -1 at position 1"),
    (dict(codes=[0, 0, 0]), "3 codes given, the image needs 2"),
    (dict(codes=[[0, 0], [0, 0]]), "codes must be one-dimensional"),
    (dict(codes=[0, 0, 0, 0], compressed=False), "codes apply to compressed files only"),
    (dict(pad_code=4), "pad_code 4 is not a width code"),
    (dict(leading=b"1234"), "leading bytes must be 8 bytes, not 4"),
    (dict(skipped=2**31), "skipped 2147483648 does not fit"),
])
def test_encode_refuses_inconsistent_test_options(options, message):
    with pytest.raises((ValueError, TypeError), match=message):
        zebfile.encode(np.zeros((2, 3), np.int32), **options)


@pytest.mark.parametrize("dtype, options, good, bad", [
    (np.int16, dict(compressed=False, bytes_per_pixel=2), 7, -1),
    (np.int32, dict(compressed=False, bytes_per_pixel=2), 7, -1),
    (np.int64, dict(compressed=True), 7, 2**40),
], ids=["int16 as raw 2-byte", "int32 as raw 2-byte", "int64 compressed"])
def test_values_written_are_the_values_checked(tmp_path, dtype, options, good, bad):
    """Another thread writes to the array while it is written to disk: the
    array stays writable, and each file holds exactly the values checked."""
    image = np.full((512, 1024), good, dtype)
    view = image[:]  # made before any write starts
    path = tmp_path / "frame.zeb"
    stop = threading.Event()
    refused_assignments, flips = [], 0

    def racer():
        nonlocal flips
        while not stop.is_set():
            view[200:220] = bad  # large enough for NumPy to let go of the lock
            try:
                image[200:220] = good
            except ValueError as error:  # "assignment destination is read-only"
                refused_assignments.append(str(error))
                view[200:220] = good
            flips += 1
            time.sleep(0)  # lets the writer in between flips

    thread = threading.Thread(target=racer)
    thread.start()
    written = refused = 0
    try:
        for _ in range(40):
            try:
                zebfile.write(path, image, **options)
            except ValueError as error:
                assert f"pixel value {bad} at row 2" in str(error)
                refused += 1
                continue
            written += 1
            np.testing.assert_array_equal(zebfile.imread(path)[1], np.full((512, 1024), good))
    finally:
        stop.set()
        thread.join()
    assert refused_assignments == []
    assert flips > 0 and written > 0, (flips, written, refused)
    assert os.listdir(tmp_path) == ["frame.zeb"]


IMPOSSIBLE_SIZE = """
import os, resource, sys
import numpy as np
import zebfile
folder = sys.argv[1]
image = np.zeros((46341, 46341), np.uint8)  # 2.1 GB, never touched
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))
for compressed in (True, False):
    for call in (lambda: zebfile.encode(image, compressed=compressed, bytes_per_pixel=1),
                 lambda: zebfile.write(os.path.join(folder, "big.zeb"), image,
                                       compressed=compressed, bytes_per_pixel=1)):
        try:
            call()
        except BaseException as error:
            print(type(error).__name__, error)
"""


@pytest.mark.skipif(bool(os.environ.get("LIBZEB_SANITIZE")),
                    reason="AddressSanitizer reserves far more address space than the cap")
def test_an_impossible_size_is_refused_before_any_memory_is_taken(tmp_path):
    result = subprocess.run([sys.executable, "-c", IMPOSSIBLE_SIZE, str(tmp_path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4, result.stdout
    for line in lines:
        assert line.startswith("ValueError width 46341 x height 46341 = 2147488281 pixels is more "
                               "than a 32-bit pixel count can hold"), line
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# Files that keep their owner's intent: one policy for zebfile.write and for
# every output written through _native.Replacement (the exports)


def write_replacing(path, image, **options):
    """Writes as an export does: by name under the temporary, then commit."""
    with _native.Replacement(path) as replacement:
        pathlib.Path(replacement.temporary).write_bytes(zebfile.encode(image))
        replacement.commit(**options)
    assert replacement.committed


@pytest.fixture(params=[zebfile.write, write_replacing], ids=["write", "Replacement"])
def writer(request):
    return request.param


def write_natively(path, image):
    """The core's writer itself: zebfile.write writes into a FIFO or a
    device as it stands before it would get here."""
    _native.write(os.fsencode(path), image, (1, image.shape[1], image.shape[0], 32, 4, 1))


@pytest.fixture(params=[write_natively, write_replacing], ids=["write", "Replacement"])
def native_writer(request):
    return request.param


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444, 0o755])
def test_an_existing_file_keeps_its_permission_bits(tmp_path, umask_022, writer, mode):
    path = tmp_path / "private.zeb"
    zebfile.write(path, np.ones((2, 2), np.int32))
    path.chmod(mode)
    writer(path, np.full((3, 3), 5, np.int32))
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert zebfile.imread(path)[1].shape == (3, 3)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another user")
def test_an_existing_file_keeps_its_owner(tmp_path, writer):
    path = tmp_path / "theirs.zeb"
    zebfile.write(path, np.ones((2, 2), np.int32))
    os.chown(path, 1234, 5678)
    path.chmod(0o2640)  # set-group-id survives too: the mode is set after the owner
    writer(path, np.zeros((2, 2), np.int32))
    info = path.stat()
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (1234, 5678, 0o2640)


def test_a_new_file_gets_what_open_gives_under_the_umask(tmp_path, umask_022, writer):
    writer(tmp_path / "new.zeb", np.ones((2, 2), np.int32))
    with open(tmp_path / "by_open", "wb"):
        pass
    modes = [stat.S_IMODE((tmp_path / name).stat().st_mode) for name in ("new.zeb", "by_open")]
    assert modes == [0o644, 0o644]


@pytest.mark.parametrize("link_kind", ["relative", "absolute", "chain", "dangling"])
def test_a_symlink_is_written_through(tmp_path, writer, link_kind):
    data = tmp_path / "data"
    data.mkdir()
    target = data / "frame.zeb"
    if link_kind != "dangling":
        zebfile.write(target, np.zeros((2, 2), np.int32))
    link = tmp_path / "link.zeb"
    link.symlink_to("data/frame.zeb" if link_kind in ("relative", "dangling") else target)
    if link_kind == "chain":
        first = tmp_path / "first.zeb"
        first.symlink_to("link.zeb")
        link = first
    image = np.arange(6, dtype=np.int32).reshape(2, 3)
    writer(link, image)
    assert link.is_symlink()
    np.testing.assert_array_equal(zebfile.imread(target)[1], image)
    assert sorted(p.name for p in data.iterdir()) == ["frame.zeb"]


def test_a_symlink_loop_is_an_error(tmp_path, writer):
    (tmp_path / "a.zeb").symlink_to("b.zeb")
    (tmp_path / "b.zeb").symlink_to("a.zeb")
    with pytest.raises(OSError) as error:
        writer(tmp_path / "a.zeb", np.zeros((1, 1), np.int32))
    assert error.value.errno == 40  # ELOOP
    assert error.value.filename == str(tmp_path / "a.zeb")


def test_a_name_of_the_longest_length_works(tmp_path, writer):
    limit = os.pathconf(tmp_path, "PC_NAME_MAX")
    path = tmp_path / ("f" * (limit - 4) + ".zeb")
    writer(path, np.ones((2, 2), np.int32))
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


@pytest.mark.parametrize("where, error, message", [
    ("missing/frame.zeb", FileNotFoundError, "No such file or directory"),
    ("folder", IsADirectoryError, "Is a directory"),
    ("file/frame.zeb", NotADirectoryError, "Not a directory"),
    ("fifo", ValueError, "refusing to replace a FIFO with a regular file"),
    ("null", ValueError, "refusing to replace a character device with a regular file"),
    ("keep.zeb\0.new", ValueError, "embedded null byte in path"),
])
def test_refused_targets_are_named_and_left_as_they_are(tmp_path, native_writer, where, error, message):
    (tmp_path / "folder").mkdir()
    (tmp_path / "file").write_bytes(b"")
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "null").symlink_to("/dev/null")
    zebfile.write(tmp_path / "keep.zeb", np.zeros((1, 1), np.int32))
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(error, match=re.escape(message)) as raised:
        native_writer(str(tmp_path / where), np.ones((2, 2), np.int32))
    if error is not ValueError:
        assert raised.value.filename == str(tmp_path / where)
    elif "\0" not in where:
        assert str(raised.value).endswith(f"(in {str(tmp_path / where)!r})")
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert list((tmp_path / "folder").iterdir()) == []
    assert stat.S_ISFIFO((tmp_path / "fifo").stat().st_mode)
    np.testing.assert_array_equal(zebfile.imread(tmp_path / "keep.zeb")[1], [[0]])


TEMPORARY_NAME = re.compile(r"\.zeb-[0-9a-f]{12}\.tmp")


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing a store"])
@pytest.mark.parametrize("fsync", [False, True])
def test_a_folder_replaces_a_folder_whole(tmp_path, existing, fsync):
    store = tmp_path / "data" / "run.zarr"
    store.parent.mkdir()
    if existing:
        (store / "0" / "1").mkdir(parents=True)
        (store / "0" / "1" / "chunk").write_bytes(b"old")
        (store / ".zattrs").write_text("{}")
        store.chmod(0o750)
    link = tmp_path / "run.zarr"
    link.symlink_to("data/run.zarr")
    with _native.Replacement(os.fsencode(link), folder=True) as replacement:
        temporary = pathlib.Path(replacement.temporary)
        assert temporary.parent == store.parent and TEMPORARY_NAME.fullmatch(temporary.name)
        assert temporary.is_dir() and list(temporary.iterdir()) == []
        (temporary / "0").mkdir()
        (temporary / "0" / "chunk").write_bytes(b"new")
        assert not replacement.committed
        replacement.commit(fsync=fsync)
        assert replacement.committed
    assert link.is_symlink()
    assert sorted(p.name for p in store.parent.iterdir()) == ["run.zarr"]  # old tree gone
    assert [str(p.relative_to(store)) for p in sorted(store.rglob("*"))] == ["0", "0/chunk"]
    assert (store / "0" / "chunk").read_bytes() == b"new"
    if existing:
        assert stat.S_IMODE(store.stat().st_mode) == 0o750


@pytest.mark.parametrize("folder", [False, True], ids=["file", "folder"])
@pytest.mark.parametrize("leave", ["KeyboardInterrupt", "error", "no commit", "discard", "dropped"])
def test_a_replacement_not_committed_leaves_no_trace(tmp_path, folder, leave):
    path = tmp_path / "out"
    if folder:
        path.mkdir()
        (path / "old").write_bytes(b"old")
    else:
        path.write_bytes(b"old")
    raised = {"KeyboardInterrupt": KeyboardInterrupt, "error": OSError}.get(leave)
    if leave == "dropped":  # never entered, never committed: the temporary goes with the object
        temporary = pathlib.Path(_native.Replacement(path, folder=folder).temporary)
        assert not temporary.exists() and [p.name for p in tmp_path.iterdir()] == ["out"]
        return
    with pytest.raises(raised) if raised else contextlib.nullcontext():
        with _native.Replacement(str(path), folder=folder) as replacement:
            temporary = pathlib.Path(replacement.temporary)
            if folder:
                (temporary / "deep" / "er").mkdir(parents=True)
                (temporary / "deep" / "er" / "chunk").write_bytes(b"new")
            else:
                temporary.write_bytes(b"new")
            if raised:
                raise raised
            if leave == "discard":
                replacement.discard()
    replacement.discard()  # a second time, and with the temporary gone: nothing happens
    assert not replacement.committed
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    assert (path / "old" if folder else path).read_bytes() == b"old"
    if leave == "discard":
        with pytest.raises(ValueError, match="discarded"):
            replacement.commit()


def test_a_committed_replacement_stays(tmp_path):
    path = tmp_path / "out.npy"
    replacement = _native.Replacement(path)
    with open(replacement.temporary, "wb") as out:  # np.save would add ".npy" to a name
        np.save(out, np.arange(3))
    replacement.commit()
    replacement.discard()
    with pytest.raises(ValueError, match="committed already"):
        replacement.commit()
    del replacement
    np.testing.assert_array_equal(np.load(path), np.arange(3))
    assert [p.name for p in tmp_path.iterdir()] == ["out.npy"]


def test_an_output_removed_meanwhile_is_made_as_open_makes_it(tmp_path, umask_022):
    path = tmp_path / "out.tif"
    path.write_bytes(b"old")
    with _native.Replacement(path) as replacement:
        pathlib.Path(replacement.temporary).write_bytes(b"new")
        path.unlink()
        replacement.commit()
    assert path.read_bytes() == b"new" and stat.S_IMODE(path.stat().st_mode) == 0o644


def test_a_writer_that_makes_the_file_anew_still_gets_the_old_mode(tmp_path):
    path = tmp_path / "out.tif"
    path.write_bytes(b"old")
    path.chmod(0o640)
    with _native.Replacement(path) as replacement:
        os.unlink(replacement.temporary)  # as some libraries do before writing
        pathlib.Path(replacement.temporary).write_bytes(b"new")
        replacement.commit()
    assert path.read_bytes() == b"new" and stat.S_IMODE(path.stat().st_mode) == 0o640


def run_as(user, code, *args, **ids):
    """Runs code in a child interpreter as another user (root only)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=60, user=user, **ids)


GROUP_KEPT = """
import os, sys
import numpy as np
import zebfile
from zebfile import _native
for name in ("by_write.zeb", "by_replacement.zeb"):
    path = os.path.join(sys.argv[1], name)
    if name == "by_write.zeb":
        zebfile.write(path, np.full((2, 2), 9, np.int32))
    else:
        with _native.Replacement(path) as replacement:
            open(replacement.temporary, "wb").write(zebfile.encode(np.full((2, 2), 9)))
            replacement.commit()
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as two other users")
def test_another_users_file_in_a_shared_group_folder_keeps_its_group():
    shared, owner, writer_uid, writer_gid = 24680, 24681, 24682, 24683
    folder = tempfile.mkdtemp()
    try:
        os.chown(folder, 0, shared)
        os.chmod(folder, 0o770)
        for name in ("by_write.zeb", "by_replacement.zeb"):
            path = os.path.join(folder, name)
            zebfile.write(path, np.zeros((2, 2), np.int32))
            os.chown(path, owner, shared)
            os.chmod(path, 0o660)
        result = run_as(writer_uid, GROUP_KEPT, folder, group=writer_gid, extra_groups=[shared])
        assert result.returncode == 0, result.stderr
        for name in ("by_write.zeb", "by_replacement.zeb"):
            info = os.stat(os.path.join(folder, name))
            # The owner cannot be kept by anyone but root; the group can.
            assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (writer_uid, shared, 0o660)
            assert zebfile.imread(os.path.join(folder, name))[1].tolist() == [[9, 9], [9, 9]]
        assert sorted(os.listdir(folder)) == ["by_replacement.zeb", "by_write.zeb"]
    finally:
        shutil.rmtree(folder)


DROP_BOX = """
import errno, os, sys
import numpy as np
import zebfile
from zebfile import _native
drop_box, read_only = sys.argv[1], sys.argv[2]
path = os.path.join(drop_box, "frame.zeb")
def by_replacement(path, fsync):
    with _native.Replacement(path) as replacement:
        open(replacement.temporary, "wb").write(zebfile.encode(np.full((2, 2), 9)))
        replacement.commit(fsync=fsync)
writers = {"write": lambda path, fsync: zebfile.write(path, np.full((2, 2), 9), fsync=fsync),
           "Replacement": by_replacement}
for name, write in writers.items():
    for where, fsync in ((path, True), (os.path.join(read_only, "frame.zeb"), False)):
        try:
            write(where, fsync)
            print(name, "written")
        except PermissionError as error:
            print(name, error.errno == errno.EACCES, error.filename == where, error.strerror)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_a_drop_box_refuses_fsync_before_anything_is_replaced():
    # A folder its writer may add to but not list cannot be opened to sync it.
    drop_box, read_only = tempfile.mkdtemp(), tempfile.mkdtemp()
    try:
        path = os.path.join(drop_box, "frame.zeb")
        zebfile.write(path, np.zeros((2, 2), np.int32))
        os.chown(path, 65534, 65534)
        os.chmod(drop_box, 0o733)
        os.chmod(read_only, 0o755)
        result = run_as(65534, DROP_BOX, drop_box, read_only)
        assert result.returncode == 0, result.stderr
        for line in result.stdout.splitlines()[::2]:  # fsync into the drop box
            assert line.endswith("True True Permission denied (the folder cannot be opened to sync it;"
                                 " nothing was replaced)"), line
        for line in result.stdout.splitlines()[1::2]:  # a folder that may not be written
            assert line.endswith("True True Permission denied"), line
        assert len(result.stdout.splitlines()) == 4, result.stdout
        assert os.listdir(drop_box) == ["frame.zeb"] and os.listdir(read_only) == []
        assert zebfile.imread(path)[1].tolist() == [[0, 0], [0, 0]]
    finally:
        shutil.rmtree(drop_box)
        shutil.rmtree(read_only)


def test_a_full_disk_leaves_the_old_file(tmp_path):
    # The file-size limit stands in for a full disk; Python ignores SIGXFSZ,
    # so the write fails with EFBIG. In a child, to keep the limit there.
    path = tmp_path / "frame.zeb"
    zebfile.write(path, np.ones((2, 2), np.int32))
    script = textwrap.dedent(f"""
        import resource, numpy as np, zebfile
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.RLIM_INFINITY))
        try:
            zebfile.write({str(path)!r}, np.arange(200_000, dtype=np.int32).reshape(400, 500) * 99991)
        except OSError as error:
            print(error.errno, error.filename)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.stdout.split() == ["27", str(path)], result.stderr  # EFBIG
    assert [p.name for p in tmp_path.iterdir()] == ["frame.zeb"]
    np.testing.assert_array_equal(zebfile.imread(path)[1], np.ones((2, 2)))


# ---------------------------------------------------------------------------
# Interrupted writes

OLD = np.zeros((2, 2), np.int32)
NEW = np.random.default_rng(0).integers(INT32_MIN, INT32_MAX, size=(300, 1000), dtype=np.int32)  # 1.2 MB
HEADER = (1, 1000, 300, 32, 4, 1)
STEPS = ["created", "written", "closed", "renamed"]
FSYNC_STEPS = ["created", "written", "synced", "closed", "renamed", "folder synced"]


@pytest.mark.parametrize("fsync", [False, True])
def test_steps_in_order(tmp_path, fsync):
    steps = []
    _native.write(os.fsencode(tmp_path / "a.zeb"), NEW, HEADER, fsync=fsync, after_step=steps.append)
    assert steps == (FSYNC_STEPS if fsync else STEPS)


@pytest.mark.parametrize("fsync, interrupted_after",
                         [(False, step) for step in STEPS] + [(True, step) for step in FSYNC_STEPS])
def test_an_interrupt_after_any_step_leaves_old_or_new(tmp_path, fsync, interrupted_after):
    path = tmp_path / "frame.zeb"
    zebfile.write(path, OLD)

    def interrupt(step):
        if step == interrupted_after:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _native.write(os.fsencode(path), NEW, HEADER, fsync=fsync, after_step=interrupt)
    assert [p.name for p in tmp_path.iterdir()] == ["frame.zeb"]
    renamed = FSYNC_STEPS.index(interrupted_after) >= FSYNC_STEPS.index("renamed")
    np.testing.assert_array_equal(zebfile.imread(path)[1], NEW if renamed else OLD)


def test_a_stop_request_abandons_a_write_in_progress(tmp_path):
    path = tmp_path / "frame.zeb"
    zebfile.write(path, OLD)
    stop = threading.Event()
    # Set once the temporary exists: the writer looks at it every MiB written.
    steps = []
    with pytest.raises(InterruptedError):
        _native.write(os.fsencode(path), NEW, HEADER, stop=stop,
                      after_step=lambda step: (steps.append(step), stop.set()))
    assert steps == ["created"]
    assert [p.name for p in tmp_path.iterdir()] == ["frame.zeb"]
    np.testing.assert_array_equal(zebfile.imread(path)[1], OLD)


RANDOM_INTERRUPTS = """
import os, random, signal, sys, time
import numpy as np
import zebfile

folder = sys.argv[1]
path = os.path.join(folder, "frame.zeb")
rng = np.random.default_rng(0)
# Small images give many short writes; the large one (2 MB of output) is
# interrupted in the middle of the native write as well.
images = [np.full((2, 3), 1, np.int32), rng.integers(0, 9, size=(40, 50), dtype=np.int32),
          rng.integers(-2**31, 2**31, size=(600, 900), dtype=np.int32)]
durations = []
for image in images:
    start = time.perf_counter()
    zebfile.write(path, image)
    durations.append(time.perf_counter() - start)

def interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
current = len(images) - 1
interrupted = completed = 0
random.seed(1)
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    new = random.choice([k for k in range(len(images)) if k != current])
    try:
        # One shot: at most one interrupt an iteration, at a random moment
        # of the write or just after it.
        signal.setitimer(signal.ITIMER_REAL, random.uniform(1e-6, 1.3 * durations[new]))
        zebfile.write(path, images[new])
        signal.setitimer(signal.ITIMER_REAL, 0)
        completed += 1
    except KeyboardInterrupt:
        interrupted += 1
    signal.setitimer(signal.ITIMER_REAL, 0)
    names = os.listdir(folder)
    assert names == ["frame.zeb"], names
    image = zebfile.imread(path)[1]
    if image.shape == images[new].shape and (image == images[new]).all():
        current = new
    else:
        assert image.shape == images[current].shape and (image == images[current]).all()
print(interrupted, completed)
"""


def test_random_interrupts_leave_old_or_new_and_no_temporary(tmp_path):
    result = subprocess.run([sys.executable, "-c", RANDOM_INTERRUPTS, str(tmp_path), "3"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    interrupted, completed = map(int, result.stdout.split())
    assert interrupted > 10 and completed > 10


# ---------------------------------------------------------------------------
# write_stack


def stack_of(count, height=20, width=30, dtype=np.int32):
    rng = np.random.default_rng(count)
    return rng.integers(-1000, 1000, size=(count, height, width)).astype(dtype)


@pytest.mark.parametrize("workers", [1, 3])
def test_write_stack_writes_each_frame(tmp_path, workers):
    stack = stack_of(7)
    calls = []
    paths = zebfile.write_stack(tmp_path / "out", stack, workers=workers,
                                progress=lambda done, total: calls.append((done, total)))
    assert paths == [str(tmp_path / "out" / f"frame_{k:05d}.zeb") for k in range(7)]
    assert sorted(os.listdir(tmp_path / "out")) == [f"frame_{k:05d}.zeb" for k in range(7)]
    for k, path in enumerate(paths):
        np.testing.assert_array_equal(zebfile.imread(path)[1], stack[k])
    assert calls[-1] == (7, 7) and calls == sorted(calls)


def test_write_stack_options_reach_every_file(tmp_path):
    stack = stack_of(3) & 0xFF
    paths = zebfile.write_stack(tmp_path, stack, pattern="{:d}.zeb", compressed=False, bytes_per_pixel=1,
                                version=9)
    assert [os.path.basename(p) for p in paths] == ["0.zeb", "1.zeb", "2.zeb"]
    for k, path in enumerate(paths):
        assert (pathlib.Path(path).read_bytes() == zebfile.encode(stack[k], compressed=False, bytes_per_pixel=1,
                                                                  version=9))


def test_write_stack_names_the_frame_that_failed(tmp_path):
    stack = stack_of(6, dtype=np.int64)
    stack[4, 2, 3] = 2**40
    with pytest.raises(ValueError,
                       match=r"frame 4 \(.*frame_00004.zeb\): pixel value 1099511627776 at row 2, column 3"):
        zebfile.write_stack(tmp_path, stack, workers=2)
    assert not any(name.endswith(".tmp") for name in os.listdir(tmp_path))
    assert "frame_00004.zeb" not in os.listdir(tmp_path)


@pytest.mark.parametrize("stack, options, exception, message", [
    (np.zeros((2, 3)), {}, ValueError, "stack must be 3-D"),
    (np.zeros((2, 3, 3)), {}, TypeError, "must hold integers"),
    (np.zeros((2, 3, 3), int), dict(pattern="same.zeb"), ValueError, "gives two frames the same name"),
    (np.zeros((2, 3, 3), int), dict(workers=0), ValueError, "workers must be at least 1, not 0"),
    (np.zeros((2, 3, 3), int), dict(progress="yes"), TypeError, "progress must be"),
])
def test_write_stack_refuses(tmp_path, stack, options, exception, message):
    with pytest.raises(exception, match=message):
        zebfile.write_stack(tmp_path / "out", stack, **options)
    assert not (tmp_path / "out").exists() or not os.listdir(tmp_path / "out")


def test_write_stack_progress_bar(tmp_path, capsys):
    pytest.importorskip("tqdm")
    zebfile.write_stack(tmp_path, stack_of(3), progress=True)
    assert "3/3" in capsys.readouterr().err


def test_write_stack_progress_bar_without_tqdm(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(ImportError, match="needs tqdm"):
        zebfile.write_stack(tmp_path, stack_of(3), progress=True)


CTRL_C_STACK = """
import os, signal, sys, threading, time
import numpy as np
import zebfile

folder = sys.argv[1]
frame = np.random.default_rng(0).integers(0, 2**31, size=(512, 1024), dtype=np.int32)
stack = np.broadcast_to(frame, (1000, 512, 1024))  # 2 GB of frames, no memory
def interrupt():
    time.sleep(0.5)
    global sent
    sent = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    zebfile.write_stack(folder, stack, workers=2)
except KeyboardInterrupt:
    print(time.monotonic() - sent, len(os.listdir(folder)))
"""


def test_write_stack_stops_on_ctrl_c_within_a_second(tmp_path):
    result = subprocess.run([sys.executable, "-c", CTRL_C_STACK, str(tmp_path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    seconds, written = result.stdout.split()
    assert float(seconds) < 1.0
    names = os.listdir(tmp_path)
    assert 0 < int(written) == len(names) < 1000
    assert not any(name.endswith(".tmp") for name in names)
    for name in names:  # every file there is complete
        assert zebfile.imread(tmp_path / name)[1].shape == (512, 1024)


def test_encoding_releases_the_interpreter_lock():
    image = np.random.default_rng(0).integers(0, 2**31, size=(2048, 2048), dtype=np.int32)
    ticks = 0
    done = threading.Event()

    def count():
        # Sleeping lets go of the lock, so this thread runs whenever the
        # encoder does not hold it.
        nonlocal ticks
        while not done.is_set():
            time.sleep(0.0005)
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        during = 0
        calls = 10
        for _ in range(calls):
            before = ticks
            zebfile.encode(image)
            during += ticks - before
    finally:
        done.set()
        counter.join()
    # Holding the lock, each call would let the counter in about once; a
    # faster encoder or a slower machine changes how often, not that.
    assert during > 3 * calls
