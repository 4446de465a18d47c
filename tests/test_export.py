"""What `zeb convert` and `export.save` write, read back by each format's own
library: the pixels to the bit, the header as metadata, the mask of invalid
pixels, compression, and the output policy (replacement through symlinks,
long names, interrupts between pieces)."""

import json
import os
import pathlib
import signal
import stat
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import zebfile
from zebfile import cli, export

from test_cli import frame

h5py = pytest.importorskip("h5py")
tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")

HEADER = {"version": 3, "width": 40, "height": 24, "bits_per_pixel": 32, "bytes_per_pixel": 4, "compressed": 1}
FILE_SUFFIXES = [".tif", ".h5", ".npy"]
SUFFIXES = [".tif", ".h5", ".zarr", ".npy"]


def read_back(path: pathlib.Path) -> tuple[np.ndarray, dict]:
    """The array and metadata in ``path``, by the library of its format.

    HDF5 metadata is the data's attributes plus the 1-D datasets beside it
    (per-frame values), as lists.
    """
    match path.suffix:
        case ".tif":
            with tifffile.TiffFile(path) as tiff:
                metadata = dict(tiff.shaped_metadata[0])
                metadata.pop("shape")
                return tiff.asarray(), metadata
        case ".h5":
            with h5py.File(path, "r") as file:
                dataset = file[export.HDF5_DATASET]
                metadata = {key: value.tolist() if isinstance(value, np.ndarray) else value
                            for key, value in dataset.attrs.items()}
                for key in file:
                    if key not in (export.HDF5_DATASET, export.MASK):
                        metadata[key] = file[key].asstr()[...].tolist() if key == "source" else file[key][...].tolist()
                return dataset[...], metadata
        case ".zarr":
            array = zarr.open_group(path, mode="r")[export.HDF5_DATASET]
            return array[...], dict(array.attrs)
        case ".npy":
            return np.load(path), {}
    raise AssertionError(path)


def read_mask(path: pathlib.Path) -> np.ndarray | None:
    if path.suffix == ".h5":
        with h5py.File(path, "r") as file:
            return file[export.MASK][...] if export.MASK in file else None
    group = zarr.open_group(path, mode="r")
    return group[export.MASK][...] if export.MASK in group else None


def listing(folder: pathlib.Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir())


def sample() -> pathlib.Path:
    return pathlib.Path(__file__).resolve().parents[1] / "samples" / "detector.zeb"


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_one_frame_reads_back_exactly_with_its_header(tmp_path, suffix):
    image = frame(0)
    source = tmp_path / "frame.zeb"
    zebfile.write(source, image, version=3)
    target = tmp_path / f"frame{suffix}"
    assert cli.main(["convert", "-q", str(source), str(target)]) == 0
    data, metadata = read_back(target)
    assert data.dtype == np.int32
    np.testing.assert_array_equal(data, image)
    if suffix != ".npy":  # a .npy file has no room for metadata
        assert metadata == {**HEADER, "source": str(source)}
    assert listing(tmp_path) == sorted(["frame.zeb", target.name])


def write_run(folder: pathlib.Path, count: int) -> tuple[list[str], list[np.ndarray]]:
    folder.mkdir()
    images, paths = [], []
    for i in range(count):
        images.append(frame(i))
        paths.append(str(folder / f"frame_{i + 1}.zeb"))
        zebfile.write(paths[-1], images[-1], version=i)
    return paths, images


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_a_stack_streams_through_in_batches(tmp_path, monkeypatch, suffix):
    # Frames 1..11 are named so that only natural order puts 10 and 11 last;
    # batches of 4 frames leave a short last batch.
    paths, images = write_run(tmp_path / "run", 11)
    monkeypatch.setattr(cli, "BATCH_BYTES", 4 * images[0].nbytes)
    target = tmp_path / f"stack{suffix}"
    assert cli.main(["convert", "--quiet", "--workers", "2", str(tmp_path / "run"), str(target)]) == 0
    data, metadata = read_back(target)
    np.testing.assert_array_equal(data, np.stack(images))
    if suffix == ".h5":  # a field the same for every frame is one attribute
        assert metadata["width"] == 40 and metadata["compressed"] == 1
    elif suffix != ".npy":
        assert metadata["width"] == [40] * 11 and metadata["compressed"] == [1] * 11
    if suffix != ".npy":
        assert metadata["version"] == list(range(11))
        assert metadata["source"] == paths


def test_hdf5_takes_per_frame_metadata_of_any_length(tmp_path):
    # Attributes are capped at 64 KiB: 10,000 names of 60 bytes are 600 kB.
    count = 10_000
    names = [f"/data/beamtime/sample_{'x' * 30}/frame_{i:06}.zeb" for i in range(count)]
    metadata = {"version": list(range(count)), "width": [2] * count, "source": names}
    data = np.arange(count * 4, dtype=np.int32).reshape(count, 2, 2)
    target = tmp_path / "run.h5"
    export.save(target, iter(data), data.shape, metadata)
    read, back = read_back(target)
    np.testing.assert_array_equal(read, data)
    assert back == {"version": list(range(count)), "width": 2, "source": names}


def test_png_preview_is_an_image_with_a_colour_bar(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    target = tmp_path / "preview.png"
    assert cli.main(["convert", "-q", str(sample()), str(target)]) == 0
    picture = image.imread(target)
    assert picture.ndim == 3 and picture.shape[1] > picture.shape[0]  # the bar widens it
    assert len(np.unique(picture.reshape(-1, picture.shape[2]), axis=0)) > 100  # more than a black square


def invalid_colour_pixels(path: pathlib.Path) -> int:
    from matplotlib import colors, image

    picture = image.imread(path)[..., :3]
    colour = np.array(colors.to_rgb(export.INVALID_COLOUR), dtype=np.float32)
    return int(np.all(np.abs(picture - colour) < 2 / 255, axis=-1).sum())


def test_preview_draws_invalid_pixels_in_their_own_colour(tmp_path):
    pytest.importorskip("matplotlib")
    image = frame(3, shape=(300, 400))
    image[:, 180:200] = -1  # a gap between modules
    export.save_preview(tmp_path / "gaps.png", image)
    export.save_preview(tmp_path / "counted.png", image, invalid=None)
    assert invalid_colour_pixels(tmp_path / "gaps.png") > 1000
    assert invalid_colour_pixels(tmp_path / "counted.png") == 0


def test_preview_of_a_frame_without_counts(tmp_path):
    pytest.importorskip("matplotlib")
    export.save_preview(tmp_path / "dark.png", np.zeros((8, 8), np.int32))
    assert (tmp_path / "dark.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(ValueError, match="no pixels"):
        export.save_preview(tmp_path / "empty.png", np.zeros((0, 5), np.int32))
    assert listing(tmp_path) == ["dark.png"]


@settings(max_examples=60)
@given(image=hnp.arrays(np.int32, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=40),
                        elements=st.integers(-3, 2**31 - 1)),
       pixels=st.integers(1, 12))
def test_preview_reduction_keeps_the_largest_valid_value_of_each_block(image, pixels):
    original = export.PREVIEW_PIXELS
    export.PREVIEW_PIXELS = pixels
    try:
        maxima, shown_invalid, block = export.reduce_for_preview(image)
    finally:
        export.PREVIEW_PIXELS = original
    height, width = image.shape
    assert maxima.shape == (-(-height // block), -(-width // block)) and max(maxima.shape) <= pixels
    for (row, column), value in np.ndenumerate(maxima):
        tile = image[row * block:(row + 1) * block, column * block:(column + 1) * block]
        valid = tile[tile >= 0]
        if valid.size:
            assert value == valid.max()
        assert shown_invalid[row, column] == (2 * (tile < 0).sum() > tile.size)


@pytest.mark.parametrize("suffix", [".h5", ".zarr"])
@pytest.mark.parametrize("invalid, expected", [("negative", lambda a: a < 0), ((-2, 7), lambda a: (a == -2) | (a == 7)),
                                               (None, None)])
def test_hdf5_and_zarr_carry_a_mask_of_invalid_pixels(tmp_path, monkeypatch, suffix, invalid, expected):
    monkeypatch.setattr(export, "PIECE_BYTES", 40 * 4 * 5)  # chunks of 5 rows: most have no invalid pixel
    data = np.stack([frame(i) for i in range(3)])
    data[0, 2, :] = -1
    data[1, :, 4] = -2
    data[2, 20, 30] = 7
    target = tmp_path / f"gaps{suffix}"
    export.save(target, iter(data), data.shape, invalid=invalid)
    mask = read_mask(target)
    if expected is None:
        assert mask is None
        return
    assert mask.dtype == np.uint8
    np.testing.assert_array_equal(mask, expected(data).astype(np.uint8))
    if suffix == ".h5":
        with h5py.File(target, "r") as file:
            assert file[export.MASK].chunks == file[export.HDF5_DATASET].chunks == (1, 5, 40)
    else:
        group = zarr.open_group(target, mode="r")
        assert group[export.MASK].chunks == group[export.HDF5_DATASET].chunks == (1, 5, 40)


def realistic_frames(count=2, side=512):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
    from bench import realistic_frame

    rng = np.random.default_rng(5)
    return np.stack([realistic_frame(side, rng) for _ in range(count)])


def test_compressed_by_default_and_no_larger_than_the_zeb_files(tmp_path):
    data = realistic_frames()
    zeb_bytes = sum(len(zebfile.encode(f)) for f in data)
    for suffix in (".h5", ".tif"):
        export.save(tmp_path / f"default{suffix}", iter(data), data.shape)
        export.save(tmp_path / f"none{suffix}", iter(data), data.shape, compression="none")
        assert (tmp_path / f"default{suffix}").stat().st_size < 1.2 * zeb_bytes
        assert (tmp_path / f"none{suffix}").stat().st_size > data.nbytes
    with h5py.File(tmp_path / "default.h5") as file:
        assert file[export.HDF5_DATASET].compression is not None
    with tifffile.TiffFile(tmp_path / "default.tif") as tiff:
        assert tiff.pages[0].compression == tifffile.COMPRESSION.ZSTD


@pytest.mark.parametrize("suffix, compression", [(".h5", "gzip"), (".h5", "lz4"), (".tif", "zlib"),
                                                 (".zarr", "none"), (".npy", "none")])
@settings(max_examples=15)
@given(data=hnp.arrays(np.int32, hnp.array_shapes(min_dims=2, max_dims=3, min_side=1, max_side=9)),
       piece=st.sampled_from([1, 40, 4 * 2**20]))
def test_save_round_trips_any_int32_frame_or_stack(tmp_path_factory, suffix, compression, data, piece):
    """Any pixels, whole frames or pieces of a few rows (edge chunks padded)."""
    folder = tmp_path_factory.mktemp("save")
    for chosen in (None, compression):
        target = folder / f"{chosen}{suffix}"
        original, export.PIECE_BYTES = export.PIECE_BYTES, piece
        try:
            export.save(target, iter(data) if data.ndim == 3 else iter([data]), data.shape, {"version": 1},
                        compression=chosen)
        finally:
            export.PIECE_BYTES = original
        read, _ = read_back(target)
        assert read.shape == data.shape
        np.testing.assert_array_equal(read, data)


@pytest.mark.parametrize("suffix, compression", [(".npy", "zstd"), (".tif", "gzip"), (".h5", "zstd"),
                                                 (".png", "zlib")])
def test_a_compression_the_format_lacks_is_refused_naming_the_choices(tmp_path, suffix, compression):
    with pytest.raises(ValueError, match=f"{compression}.*use one of"):
        export.save(tmp_path / f"x{suffix}", iter([frame(0)]), (24, 40), compression=compression)
    assert listing(tmp_path) == []


def test_a_zarr_stack_opens_lazily_with_dask(tmp_path):
    da = pytest.importorskip("dask.array")
    _, images = write_run(tmp_path / "run", 5)
    target = tmp_path / "stack.zarr"
    assert cli.main(["convert", "-q", str(tmp_path / "run"), str(target)]) == 0
    stack = da.from_zarr(str(target), component=export.HDF5_DATASET)
    assert stack.shape == (5, 24, 40) and stack.chunksize == (1, 24, 40)
    np.testing.assert_array_equal(stack[3].compute(), images[3])
    np.testing.assert_array_equal(stack.max(axis=0).compute(), np.stack(images).max(axis=0))


def test_a_zarr_store_replaces_an_older_one_but_no_other_folder(tmp_path, capsys):
    _, images = write_run(tmp_path / "run", 3)
    source = str(sample())
    target = tmp_path / "out.zarr"
    assert cli.main(["convert", "-q", str(tmp_path / "run"), str(target)]) == 0
    assert cli.main(["convert", "-q", source, str(target)]) == 0
    assert read_back(target)[0].shape == zebfile.imread(source)[1].shape
    assert listing(tmp_path) == ["out.zarr", "run"]

    precious = tmp_path / "precious.zarr"
    precious.mkdir()
    (precious / "notes.txt").write_text("mine")
    assert cli.main(["convert", "-q", source, str(precious)]) == 1
    assert "not a Zarr store" in capsys.readouterr().err
    assert [p.name for p in precious.iterdir()] == ["notes.txt"]


def test_tiff_description_is_plain_json(tmp_path):
    # Other TIFF readers (Fiji, ImageMagick) see the header as a JSON description.
    target = tmp_path / "frame.tif"
    assert cli.main(["convert", "-q", str(sample()), str(target)]) == 0
    with tifffile.TiffFile(target) as tiff:
        description = json.loads(tiff.pages[0].description)
    assert description["width"] == 384 and description["shape"] == [320, 384]


def test_a_file_named_like_a_pattern_is_one_frame(tmp_path):
    source = tmp_path / "frame[1].zeb"
    zebfile.write(source, frame(2))
    assert cli.main(["convert", "-q", str(source), str(tmp_path / "frame.npy")]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "frame.npy"), frame(2))


# ---------------------------------------------------------------------------
# The output policy


@pytest.mark.parametrize("suffix", [*FILE_SUFFIXES, ".png"])
def test_a_symlinked_output_is_written_through_keeping_its_mode(tmp_path, suffix):
    pytest.importorskip("matplotlib")
    real = tmp_path / "real" / f"kept{suffix}"
    real.parent.mkdir()
    real.write_bytes(b"old")
    real.chmod(0o600)
    link = tmp_path / f"link{suffix}"
    link.symlink_to(real)
    image = frame(1)
    export.save(link, iter([image]), image.shape)
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    if suffix != ".png":
        np.testing.assert_array_equal(read_back(real)[0], image)
    assert listing(tmp_path) == [f"link{suffix}", "real"] and listing(real.parent) == [real.name]


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("length", [238, 255])
def test_output_names_up_to_the_longest_the_file_system_takes(tmp_path, suffix, length):
    name = "n" * (length - len(suffix)) + suffix
    image = frame(2)
    export.save(tmp_path / name, iter([image]), image.shape)
    np.testing.assert_array_equal(read_back(tmp_path / name)[0], image)
    assert listing(tmp_path) == [name]


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_names_that_are_not_utf8_are_kept(tmp_path, suffix):
    name = os.fsdecode(b"run_\xff_$5_to_$6.zeb")
    image = frame(4)
    target = tmp_path / f"out{suffix}"
    export.save(target, iter([image, image]), (2, *image.shape), {"source": [name, "plain.zeb"]})
    if suffix == ".h5":  # not valid UTF-8: every name as its file-system bytes
        with h5py.File(target, "r") as file:
            assert file["source"][...].tolist() == [os.fsencode(name), b"plain.zeb"]
    elif suffix != ".npy":  # JSON escapes hold the surrogates: os.fsencode gives the bytes back
        assert [os.fsencode(n) for n in read_back(target)[1]["source"]] == [b"run_\xff_$5_to_$6.zeb", b"plain.zeb"]


@pytest.mark.parametrize("problem, message", [
    ("import missing_dependency_of_it", "failed to import: No module named 'missing_dependency_of_it'"),
    ("raise ImportError('libhdf5.so.310: cannot open shared object file')",
     "failed to import: ImportError: libhdf5.so.310: cannot open shared object file"),
    ("raise OSError('undefined symbol: H5Pset_fapl')", "failed to import: OSError: undefined symbol"),
    (None, "which is not installed"),
])
def test_require_says_not_installed_only_when_the_package_is_missing(tmp_path, monkeypatch, problem, message):
    if problem is not None:
        (tmp_path / "fakepackage").mkdir()
        (tmp_path / "fakepackage" / "__init__.py").write_text(problem)
    monkeypatch.syspath_prepend(tmp_path)
    monkeypatch.delitem(sys.modules, "fakepackage", raising=False)
    with pytest.raises(ImportError, match=message) as raised:
        export.require("fakepackage", "writing fakes")
    assert str(raised.value).startswith("writing fakes needs the Python package fakepackage")


def test_require_lets_ctrl_c_through(tmp_path, monkeypatch):
    (tmp_path / "slowpackage.py").write_text("raise KeyboardInterrupt")
    monkeypatch.syspath_prepend(tmp_path)
    with pytest.raises(KeyboardInterrupt):
        export.require("slowpackage", "writing")


def snapshot(folder: pathlib.Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("suffix", [*SUFFIXES, ".png"])
def test_ctrl_c_at_any_point_leaves_the_old_output_or_the_complete_new_one(tmp_path, monkeypatch, suffix):
    """A SIGINT is raised at each checkpoint in turn while a large frame goes
    out in pieces; each time the old output stays exactly as it was, with
    no temporary left. One that comes after the last checkpoint is raised
    once the new output is in place."""
    pytest.importorskip("matplotlib")
    monkeypatch.setattr(export, "PIECE_BYTES", 40 * 4 * 3)  # 3 rows a piece: 8 pieces a frame
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / f"out{suffix}"
    old, new = frame(5), frame(6)
    export.save(target, iter([old]), old.shape)
    before = snapshot(folder)
    real_checkpoint = export.checkpoint
    calls = {"count": 0, "stop": None}

    def checkpoint():
        calls["count"] += 1
        if calls["count"] == calls["stop"]:
            signal.raise_signal(signal.SIGINT)  # held by the writer's handler until a checkpoint
        real_checkpoint()

    monkeypatch.setattr(export, "checkpoint", checkpoint)
    export.save(tmp_path / f"count{suffix}", iter([new]), new.shape)
    points = calls["count"]
    assert points >= 8
    for stop in range(1, points + 1):
        calls.update(count=0, stop=stop)
        with pytest.raises(KeyboardInterrupt):
            export.save(target, iter([new]), new.shape)
        assert snapshot(folder) == before, stop
    if suffix != ".png":  # a late one: the output is complete, the interrupt still raised
        calls.update(count=0, stop=None)
        monkeypatch.setattr(export._native, "Replacement", late_interrupt(export._native.Replacement))
        with pytest.raises(KeyboardInterrupt):
            export.save(target, iter([new]), new.shape)
        np.testing.assert_array_equal(read_back(target)[0], new)
        assert listing(folder) == [target.name]


def late_interrupt(make):
    """A replacement whose commit gets a SIGINT just after the rename."""

    def replacement(*args, **kwargs):
        inner = make(*args, **kwargs)
        commit = inner.commit

        class Late:
            temporary = inner.temporary

            def commit(self, **options):
                commit(**options)
                signal.raise_signal(signal.SIGINT)

            def __enter__(self):
                inner.__enter__()
                return self

            def __exit__(self, *exc):
                return inner.__exit__(*exc)

        return Late()

    return replacement
