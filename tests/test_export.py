"""What `zeb convert` writes, read back by each format's own library: the
pixels to the bit and the header as metadata, for one frame and for stacks."""

import json
import pathlib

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


def read_back(path: pathlib.Path) -> tuple[np.ndarray, dict]:
    """The array and metadata in ``path``, by the library of its format."""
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
                return dataset[...], metadata
        case ".zarr":
            array = zarr.open_array(path, mode="r")
            return array[...], dict(array.attrs)
        case ".npy":
            return np.load(path), {}
    raise AssertionError(path)


@pytest.mark.parametrize("suffix", [".tif", ".h5", ".zarr", ".npy"])
def test_one_frame_reads_back_exactly_with_its_header(tmp_path, suffix):
    image = frame(0)
    source = tmp_path / "frame.zeb"
    zebfile.write(source, image, version=3)
    target = tmp_path / f"frame{suffix}"
    assert cli.main(["convert", str(source), str(target)]) == 0
    data, metadata = read_back(target)
    assert data.dtype == np.int32
    np.testing.assert_array_equal(data, image)
    if suffix != ".npy":  # a .npy file has no room for metadata
        assert metadata == {**HEADER, "source": str(source)}
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["frame.zeb", target.name])


def test_png_preview_is_an_image_with_a_colour_bar(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    target = tmp_path / "preview.png"
    assert cli.main(["convert", str(zebfile_sample()), str(target)]) == 0
    picture = image.imread(target)
    assert picture.ndim == 3 and picture.shape[1] > picture.shape[0]  # the bar widens it
    assert len(np.unique(picture.reshape(-1, picture.shape[2]), axis=0)) > 100  # more than a black square


def zebfile_sample() -> pathlib.Path:
    return pathlib.Path(__file__).resolve().parents[1] / "samples" / "detector.zeb"


def test_preview_of_a_frame_without_counts(tmp_path):
    pytest.importorskip("matplotlib")
    export.save_preview(tmp_path / "dark.png", np.zeros((8, 8), np.int32))
    assert (tmp_path / "dark.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(ValueError, match="no pixels"):
        export.save_preview(tmp_path / "empty.png", np.zeros((0, 5), np.int32))


def write_run(folder: pathlib.Path, count: int) -> tuple[list[str], list[np.ndarray]]:
    folder.mkdir()
    images, paths = [], []
    for i in range(count):
        images.append(frame(i))
        paths.append(str(folder / f"frame_{i + 1}.zeb"))
        zebfile.write(paths[-1], images[-1], version=i)
    return paths, images


@pytest.mark.parametrize("suffix", [".tif", ".h5", ".zarr", ".npy"])
def test_a_stack_streams_through_in_batches(tmp_path, monkeypatch, suffix):
    # Frames 1..11 are named so that only natural order puts 10 and 11 last;
    # batches of 4 frames leave a short last batch.
    paths, images = write_run(tmp_path / "run", 11)
    monkeypatch.setattr(cli, "BATCH_BYTES", 4 * images[0].nbytes)
    target = tmp_path / f"stack{suffix}"
    assert cli.main(["convert", "--quiet", "--workers", "2", str(tmp_path / "run"), str(target)]) == 0
    data, metadata = read_back(target)
    np.testing.assert_array_equal(data, np.stack(images))
    if suffix != ".npy":
        assert metadata["version"] == list(range(11))
        assert metadata["width"] == [40] * 11 and metadata["compressed"] == [1] * 11
        assert metadata["source"] == paths


def test_listed_inputs_keep_their_order(tmp_path):
    paths, images = write_run(tmp_path / "run", 3)
    target = tmp_path / "stack.npy"
    assert cli.main(["convert", "-q", paths[2], paths[0], paths[1], str(target)]) == 0
    np.testing.assert_array_equal(np.load(target), np.stack([images[2], images[0], images[1]]))


def test_a_quoted_pattern_makes_a_stack(tmp_path):
    paths, images = write_run(tmp_path / "run", 3)
    target = tmp_path / "stack.npy"
    assert cli.main(["convert", "-q", str(tmp_path / "run" / "frame_[12].zeb"), str(target)]) == 0
    np.testing.assert_array_equal(np.load(target), np.stack(images[:2]))


def test_a_zarr_stack_opens_lazily_with_dask(tmp_path):
    da = pytest.importorskip("dask.array")
    _, images = write_run(tmp_path / "run", 5)
    target = tmp_path / "stack.zarr"
    assert cli.main(["convert", "-q", str(tmp_path / "run"), str(target)]) == 0
    stack = da.from_zarr(str(target))
    assert stack.shape == (5, 24, 40) and stack.chunksize == (1, 24, 40)
    np.testing.assert_array_equal(stack[3].compute(), images[3])
    np.testing.assert_array_equal(stack.max(axis=0).compute(), np.stack(images).max(axis=0))


def test_a_zarr_store_replaces_an_older_one_but_no_other_folder(tmp_path, capsys):
    _, images = write_run(tmp_path / "run", 3)
    sample = str(zebfile_sample())
    target = tmp_path / "out.zarr"
    assert cli.main(["convert", "-q", str(tmp_path / "run"), str(target)]) == 0
    assert cli.main(["convert", sample, str(target)]) == 0
    assert zarr.open_array(target, mode="r").shape == zebfile.imread(sample)[1].shape
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.zarr", "run"]

    precious = tmp_path / "precious.zarr"
    precious.mkdir()
    (precious / "notes.txt").write_text("mine")
    assert cli.main(["convert", sample, str(precious)]) == 1
    assert "not a Zarr store" in capsys.readouterr().err
    assert [p.name for p in precious.iterdir()] == ["notes.txt"]


def test_tiff_description_is_plain_json(tmp_path):
    # Other TIFF readers (Fiji, ImageMagick) see the header as a JSON description.
    target = tmp_path / "frame.tif"
    assert cli.main(["convert", str(zebfile_sample()), str(target)]) == 0
    with tifffile.TiffFile(target) as tiff:
        description = json.loads(tiff.pages[0].description)
    assert description["width"] == 384 and description["shape"] == [320, 384]


def test_a_file_named_like_a_pattern_is_one_frame(tmp_path):
    source = tmp_path / "frame[1].zeb"
    zebfile.write(source, frame(2))
    assert cli.main(["convert", str(source), str(tmp_path / "frame.npy")]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "frame.npy"), frame(2))


@pytest.mark.parametrize("suffix", [".tif", ".h5", ".zarr", ".npy"])
@settings(max_examples=20)
@given(data=hnp.arrays(np.int32, hnp.array_shapes(min_dims=2, max_dims=3, min_side=1, max_side=9)))
def test_save_round_trips_any_int32_frame_or_stack(tmp_path_factory, suffix, data):
    target = tmp_path_factory.mktemp("save") / f"out{suffix}"
    export.save(target, iter(data) if data.ndim == 3 else iter([data]), data.shape, {"version": 1})
    read, metadata = read_back(target)
    assert read.shape == data.shape
    np.testing.assert_array_equal(read, data)
