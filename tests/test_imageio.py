"""The imageio v3 plugin, through imageio's own functions: found by the
extension once zebfile is imported, or named with plugin=."""

import io
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import zebfile

iio = pytest.importorskip("imageio.v3")
from zebfile.imageio_plugin import ZebPlugin  # noqa: E402

from test_cli import frame  # noqa: E402

# No plugin named: imageio picks it by the .zeb extension.
PLUGINS = [pytest.param({}, id="by-extension"), pytest.param({"plugin": ZebPlugin}, id="plugin=ZebPlugin"),
           pytest.param({"plugin": "zebfile"}, id="plugin=zebfile")]


@pytest.fixture
def frame_file(tmp_path):
    image = frame(0)
    path = tmp_path / "frame.zeb"
    zebfile.write(path, image, version=5)
    return path, image


@pytest.mark.parametrize("plugin", PLUGINS)
def test_imread_improps_immeta(frame_file, plugin):
    path, image = frame_file
    read = iio.imread(path, **plugin)
    assert read.dtype == np.int32
    np.testing.assert_array_equal(read, image)

    props = iio.improps(path, **plugin)
    assert (props.shape, props.dtype, props.n_images, props.is_batch) == ((24, 40), np.int32, None, False)
    assert iio.immeta(path, **plugin) == {**zebfile.imread(path)[0],
                                          "table_length": zebfile.read_header(path)["table_length"]}


@pytest.mark.parametrize("imports", ["import zebfile; import imageio.v3 as iio",
                                     "import imageio.v3 as iio; import zebfile"])
def test_importing_zebfile_registers_the_plugin_in_either_order(frame_file, imports):
    """In a fresh interpreter, .zeb files read and write with no plugin
    named; importing zebfile alone does not load imageio."""
    path, image = frame_file
    copy = path.with_name("copy.zeb")
    code = textwrap.dedent(f"""
        import sys
        import zebfile
        assert "imageio" not in sys.modules
        {imports}
        image = iio.imread({str(path)!r})
        iio.imwrite({str(copy)!r}, image)
        print(iio.improps({str(copy)!r}).shape)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "(24, 40)"
    np.testing.assert_array_equal(zebfile.imread(copy)[1], image)


def test_properties_and_metadata_come_from_the_header_alone(frame_file):
    path, _ = frame_file
    data = path.read_bytes()
    path.write_bytes(data[:-200])  # pixels cut short: the header is intact
    assert iio.improps(path).shape == (24, 40)
    assert iio.immeta(path)["version"] == 5
    with pytest.raises(ValueError):
        iio.imread(path)


def test_one_image_per_file(frame_file):
    path, image = frame_file
    np.testing.assert_array_equal(iio.imread(path, index=...), image[np.newaxis])
    assert iio.improps(path, index=...).shape == (1, 24, 40)
    assert [im.shape for im in iio.imiter(path)] == [(24, 40)]
    with pytest.raises(IndexError, match="one image"):
        iio.imread(path, index=1)


@pytest.mark.parametrize("wrap", [bytes, io.BytesIO], ids=["bytes", "file object"])
def test_bytes_and_file_objects_are_decoded_in_memory(frame_file, wrap, monkeypatch):
    path, image = frame_file
    data = path.read_bytes()
    temporary = []
    real_mkstemp = __import__("tempfile").mkstemp
    monkeypatch.setattr("tempfile.mkstemp", lambda *a, **k: temporary.append(a) or real_mkstemp(*a, **k))
    np.testing.assert_array_equal(iio.imread(wrap(data), plugin=ZebPlugin), image)
    np.testing.assert_array_equal(iio.imread(wrap(data), extension=".zeb"), image)
    with pytest.raises(ValueError) as damaged:
        iio.imread(wrap(data[:-10]), plugin=ZebPlugin)
    assert str(damaged.value).endswith("(in '<bytes>')") and "imageio_" not in str(damaged.value)
    assert temporary == []


@pytest.mark.parametrize("options", [{}, {"compressed": False, "bytes_per_pixel": 4}])
def test_imwrite_round_trips(tmp_path, options):
    image = frame(1)
    path = tmp_path / "written.zeb"
    iio.imwrite(path, image, **options)
    np.testing.assert_array_equal(zebfile.imread(path)[1], image)
    assert [p.name for p in tmp_path.iterdir()] == ["written.zeb"]
    data = iio.imwrite("<bytes>", image, plugin=ZebPlugin, extension=".zeb", **options)
    assert data == zebfile.encode(image, **options)


def test_not_a_zeb_file_is_refused(tmp_path):
    path = tmp_path / "short.zeb"
    path.write_bytes(b"\0" * 10)
    with pytest.raises(OSError, match="can not handle") as refused:
        iio.imread(path, plugin=ZebPlugin)
    assert f"not a zeb file: file is cut short in the header at offset 8: 2 of 24 bytes (in '{path}')" \
        == str(refused.value.__cause__)
    with pytest.raises(OSError) as refused:
        iio.imread(path.read_bytes(), plugin=ZebPlugin)
    assert str(refused.value.__cause__).endswith("(in '<bytes>')")


def test_imwrite_refuses_a_name_with_a_nul(tmp_path):
    keep = tmp_path / "keep.zeb"
    zebfile.write(keep, frame(0))
    before = keep.read_bytes()
    with pytest.raises(ValueError, match="embedded null byte"):
        iio.imwrite(f"{keep}\0.new", frame(1), plugin=ZebPlugin)
    assert keep.read_bytes() == before and os.listdir(tmp_path) == ["keep.zeb"]


def test_imwrite_into_a_fifo_keeps_the_fifo(tmp_path):
    fifo = tmp_path / "pipe.zeb"
    os.mkfifo(fifo)
    received = {}
    reader = threading.Thread(target=lambda: received.update(data=fifo.read_bytes()), daemon=True)
    reader.start()
    iio.imwrite(fifo, frame(2))
    reader.join(timeout=60)
    assert received["data"] == zebfile.encode(frame(2))
    assert fifo.is_fifo() and os.listdir(tmp_path) == ["pipe.zeb"]


def test_imwrite_to_standard_output(tmp_path):
    code = ("import sys, imageio.v3 as iio, zebfile, numpy as np; "
            "iio.imwrite('/dev/stdout', np.load(sys.argv[1]), extension='.zeb')")
    np.save(tmp_path / "image.npy", frame(3))
    piped = subprocess.run([sys.executable, "-c", code, str(tmp_path / "image.npy")], capture_output=True,
                           timeout=120)
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == zebfile.encode(frame(3))
