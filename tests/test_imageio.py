"""The imageio v3 plugin, through imageio's own functions."""

import io

import numpy as np
import pytest

import zebfile

iio = pytest.importorskip("imageio.v3")
from zebfile.imageio_plugin import ZebPlugin  # noqa: E402

from test_cli import frame  # noqa: E402


@pytest.fixture
def frame_file(tmp_path):
    image = frame(0)
    path = tmp_path / "frame.zeb"
    zebfile.write(path, image, version=5)
    return path, image


def test_imread_improps_immeta(frame_file):
    path, image = frame_file
    read = iio.imread(path, plugin=ZebPlugin)
    assert read.dtype == np.int32
    np.testing.assert_array_equal(read, image)

    props = iio.improps(path, plugin=ZebPlugin)
    assert (props.shape, props.dtype, props.n_images, props.is_batch) == ((24, 40), np.int32, None, False)
    assert iio.immeta(path, plugin=ZebPlugin) == {**zebfile.imread(path)[0], "table_length": zebfile.read_header(path)["table_length"]}


def test_properties_and_metadata_come_from_the_header_alone(frame_file):
    path, _ = frame_file
    data = path.read_bytes()
    path.write_bytes(data[:-200])  # pixels cut short: the header is intact
    assert iio.improps(path, plugin=ZebPlugin).shape == (24, 40)
    assert iio.immeta(path, plugin=ZebPlugin)["version"] == 5
    with pytest.raises(ValueError):
        iio.imread(path, plugin=ZebPlugin)


def test_one_image_per_file(frame_file):
    path, image = frame_file
    np.testing.assert_array_equal(iio.imread(path, plugin=ZebPlugin, index=...), image[np.newaxis])
    assert iio.improps(path, plugin=ZebPlugin, index=...).shape == (1, 24, 40)
    assert [im.shape for im in iio.imiter(path, plugin=ZebPlugin)] == [(24, 40)]
    with pytest.raises(IndexError, match="one image"):
        iio.imread(path, plugin=ZebPlugin, index=1)


def test_bytes_and_file_objects_work_too(frame_file):
    path, image = frame_file
    np.testing.assert_array_equal(iio.imread(path.read_bytes(), plugin=ZebPlugin), image)
    np.testing.assert_array_equal(iio.imread(io.BytesIO(path.read_bytes()), plugin=ZebPlugin), image)


@pytest.mark.parametrize("options", [{}, {"compressed": False, "bytes_per_pixel": 4}])
def test_imwrite_round_trips(tmp_path, options):
    image = frame(1)
    path = tmp_path / "written.zeb"
    iio.imwrite(path, image, plugin=ZebPlugin, **options)
    np.testing.assert_array_equal(zebfile.imread(path)[1], image)
    assert [p.name for p in tmp_path.iterdir()] == ["written.zeb"]
    data = iio.imwrite("<bytes>", image, plugin=ZebPlugin, extension=".zeb", **options)
    assert data == zebfile.encode(image, **options)


def test_not_a_zeb_file_is_refused(tmp_path):
    path = tmp_path / "short.zeb"
    path.write_bytes(b"\0" * 10)
    with pytest.raises(OSError, match="can not handle") as refused:
        iio.imread(path, plugin=ZebPlugin)
    assert f"{path} is not a zeb file: file is cut short" in str(refused.value.__cause__)
    with pytest.raises(OSError) as refused:
        iio.imread(path.read_bytes(), plugin=ZebPlugin)
    assert str(refused.value.__cause__).startswith("<bytes or file object> is not a zeb file")
