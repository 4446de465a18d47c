"""The napari reader: through npe2's reading API (no display), and in a real
viewer under Xvfb."""

import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import zebfile
from zebfile._napari import contrast_limits, get_reader

npe2 = pytest.importorskip("npe2")

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "samples" / "detector.zeb"


def spot_frames(folder: pathlib.Path, count: int, shape=(64, 96)) -> list[np.ndarray]:
    """Frames of a noisy background with one bright spot that moves right frame by frame,
    named so that only natural order keeps frame_10 after frame_9."""
    folder.mkdir()
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    images = []
    for i in range(count):
        cx = 10 + i * (shape[1] - 20) // max(count - 1, 1)
        image = rng.poisson(200, size=shape) + 50_000 * (((y - 32) ** 2 + (x - cx) ** 2) <= 9)
        images.append(image.astype(np.int32))
        zebfile.write(folder / f"frame_{i + 1}.zeb", images[-1])
    return images


@pytest.fixture(scope="module")
def plugins():
    manager = npe2.PluginManager.instance()
    manager.discover()
    assert "libzeb" in manager._manifests, "the napari.manifest entry point is not installed"
    return manager


def test_a_frame_opens_as_an_image_layer_with_its_header(plugins):
    [(data, options, kind)] = npe2.read([str(SAMPLE)], stack=False, plugin_name="libzeb")
    header, image = zebfile.imread(SAMPLE)
    assert kind == "image"
    np.testing.assert_array_equal(data, image)
    assert options["metadata"]["header"] == header
    low, high = options["contrast_limits"]
    background, brightest = np.median(image), image.max()
    assert image.min() <= low < background < high < brightest


def test_npe2_picks_the_reader_by_extension(plugins):
    [(data, _, _)] = npe2.read([str(SAMPLE)], stack=False)
    assert data.shape == (320, 384)


def test_a_folder_opens_as_one_lazy_stack(plugins, tmp_path):
    da = pytest.importorskip("dask.array")
    images = spot_frames(tmp_path / "run", 11)
    [(data, options, kind)] = npe2.read([str(tmp_path / "run")], stack=False, plugin_name="libzeb")
    assert isinstance(data, da.Array) and kind == "image"
    assert data.shape == (11, 64, 96) and data.chunksize == (1, 64, 96)
    np.testing.assert_array_equal(data[10].compute(), images[10])
    assert options["metadata"]["paths"][-1].endswith("frame_11.zeb")
    assert len(options["metadata"]["headers"]) == 11
    assert options["contrast_limits"] == contrast_limits(images[0])


def test_a_folder_reads_each_header_once(plugins, tmp_path, monkeypatch):
    pytest.importorskip("dask")
    spot_frames(tmp_path / "run", 5)
    reads = []
    for module, name in ((zebfile.stack, "read_header"), (zebfile.stack._native, "read_layout")):
        real = getattr(module, name)
        monkeypatch.setattr(module, name, lambda path, real=real: reads.append(path) or real(path))
    [(data, _, _)] = npe2.read([str(tmp_path / "run")], stack=False, plugin_name="libzeb")
    assert len(reads) == 5
    data.compute()
    assert len(reads) == 5


def test_files_opened_as_a_stack(plugins, tmp_path):
    images = spot_frames(tmp_path / "run", 3)
    paths = [str(tmp_path / "run" / f"frame_{i}.zeb") for i in (1, 2, 3)]
    [(data, _, _)] = npe2.read(paths, stack=True, plugin_name="libzeb")
    np.testing.assert_array_equal(np.asarray(data), np.stack(images))


def test_other_paths_are_left_to_other_readers(tmp_path):
    (tmp_path / "empty").mkdir()
    (tmp_path / "notes.txt").write_text("no")
    assert get_reader(str(tmp_path / "notes.txt")) is None
    assert get_reader(str(tmp_path / "empty")) is None
    assert get_reader([str(SAMPLE), str(tmp_path / "notes.txt")]) is None


@pytest.mark.parametrize("image", [np.zeros((4, 4), np.int32), np.full((4, 4), 7, np.int32),
                                   np.zeros((0, 4), np.int32), np.full((4, 4), -1, np.int32)])
def test_contrast_limits_of_flat_frames_are_a_valid_range(image):
    low, high = contrast_limits(image)
    assert low < high


def test_contrast_limits_leave_gap_and_dead_pixels_out():
    image = np.random.default_rng(4).poisson(200, size=(200, 300)).astype(np.int32)
    image[:, 140:160] = -1  # the gap between two modules: 6.7 % of the pixels
    image[50, 50:60] = -2  # dead pixels
    image[100, 100] = 60_000  # a spot
    low, high = contrast_limits(image)
    valid = image[image >= 0]
    assert valid.min() <= low < np.median(valid) < high <= valid.max()


VIEWER_SCRIPT = r"""
import json, sys
import numpy as np
import napari

def image_box(shot):
    # The canvas around the image is black; the image fills the box of lit rows and columns.
    lit = shot[..., :3].max(axis=2) > 8
    rows, cols = np.flatnonzero(lit.any(axis=1)), np.flatnonzero(lit.any(axis=0))
    return rows[0], rows[-1] + 1, cols[0], cols[-1] + 1

def grey_at(shot, box, fy, fx):
    top, bottom, left, right = box
    y, x = int(top + fy * (bottom - top)), int(left + fx * (right - left))
    return int(shot[y - 1:y + 2, x - 1:x + 2, :3].mean())

sample, folder = sys.argv[1:3]
viewer = napari.Viewer(show=True)
found = {}
[layer] = viewer.open(sample, plugin="libzeb")
shot = viewer.screenshot(canvas_only=True, flash=False)
box = image_box(shot)
h, w = layer.data.shape
top, bottom, left, right = box
region = shot[top:bottom, left:right, :3].max(axis=2)
found["frame"] = {
    "header": layer.metadata["header"],
    "spot": grey_at(shot, box, 200.5 / h, 300.5 / w),       # the large spot at row 200, column 300
    "background": int(np.median(region)),
    "white_share": float((region >= 250).mean()),
}
viewer.layers.clear()
[layer] = viewer.open(folder, plugin="libzeb")
steps = []
for step in (0, layer.data.shape[0] - 1):
    viewer.dims.set_current_step(0, step)
    shot = viewer.screenshot(canvas_only=True, flash=False)
    box = image_box(shot)
    steps.append([grey_at(shot, box, 32.5 / 64, fx) for fx in (10.5 / 96, 85.5 / 96)])
found["stack"] = {"ndim": layer.data.ndim, "slider": int(viewer.dims.nsteps[0]), "steps": steps}
print(json.dumps(found))
viewer.close()
"""


@pytest.mark.integration
def test_a_real_viewer_shows_the_frame_and_the_stack(tmp_path):
    if not shutil.which("xvfb-run"):
        pytest.skip("xvfb-run is not installed")
    pytest.importorskip("napari")
    spot_frames(tmp_path / "run", 11)
    script = tmp_path / "view.py"
    script.write_text(VIEWER_SCRIPT)
    # Debian's PyQt5 comes without QtSvg, which napari's window needs; its PyQt6 has it.
    # (QT_API is set here, not taken from os.environ: qtpy writes it there on import.)
    qt = "pyqt6" if importlib.util.find_spec("PyQt6") else "pyqt5"
    env = {**os.environ, "QT_API": qt}
    result = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, str(script),
                             str(SAMPLE), str(tmp_path / "run")],
                            capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    found = json.loads(result.stdout.strip().splitlines()[-1])

    shown = found["frame"]
    assert shown["header"] == zebfile.imread(SAMPLE)[0]
    assert shown["spot"] >= 250  # the bright spot is white ...
    assert 20 <= shown["background"] <= 200  # ... over a background that is neither black nor white
    assert shown["white_share"] < 0.05  # and only the spots are white: not a white square either

    stack = found["stack"]
    assert (stack["ndim"], stack["slider"]) == (3, 11)
    (first_left, first_right), (last_left, last_right) = stack["steps"]
    assert first_left >= 250 > first_right  # frame 1: the spot on the left
    assert last_right >= 250 > last_left  # frame 11, moved by the slider: the spot on the right
