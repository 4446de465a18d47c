"""The napari widget that follows a run, in a real viewer under Xvfb while the
simulated detector writes."""

import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SIMULATOR = ROOT / "examples" / "simulate_detector.py"

VIEWER_SCRIPT = r"""
import json, subprocess, sys, threading, time
import numpy as np
import napari
from qtpy.QtWidgets import QApplication

folder, simulator, saved = sys.argv[1:4]
viewer = napari.Viewer(show=True)
app = QApplication.instance()
_, widget = viewer.window.add_plugin_dock_widget("libzeb", "Follow a run")
threads_before = threading.active_count()
widget.folder.setText(folder)
widget.button.click()
writer = subprocess.Popen([sys.executable, simulator, folder, "--frames", "12", "--rate", "6",
                           "--shape", "64", "96", "--in-place", "--seed", "1"])
seen, moved_at = [], None
end = time.monotonic() + 60
while time.monotonic() < end:
    app.processEvents()
    time.sleep(0.005)
    count = 0 if widget.layer is None else widget.layer.data.shape[0]
    if count and (not seen or seen[-1][0] != count):
        seen.append((count, int(viewer.dims.current_step[0])))
    if count >= 6 and moved_at is None:
        viewer.dims.set_current_step(0, 1)  # the user looks back at frame 1
        moved_at = count
    if count == 12:
        break
writer.wait()
widget.button.click()  # Stop
stopped = time.monotonic()
while time.monotonic() < stopped + 1.5:
    app.processEvents()
    time.sleep(0.01)
subprocess.run([sys.executable, simulator, folder, "--frames", "1", "--start", "12", "--rate", "0",
                "--shape", "64", "96"], check=True)
for _ in range(100):
    app.processEvents()
    time.sleep(0.01)
np.save(saved, np.asarray(widget.layer.data))
print(json.dumps({"seen": seen, "moved_at": moved_at, "slider": int(viewer.dims.current_step[0]),
                  "nsteps": int(viewer.dims.nsteps[0]),
                  "threads": [threads_before, threading.active_count()], "following": widget.following}))
viewer.close()
"""


@pytest.mark.integration
def test_the_widget_grows_one_layer_while_the_detector_writes(tmp_path):
    if not shutil.which("xvfb-run"):
        pytest.skip("xvfb-run is not installed")
    pytest.importorskip("napari")
    spec = importlib.util.spec_from_file_location("simulate_detector", SIMULATOR)
    detector = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(detector)
    (tmp_path / "run").mkdir()
    script = tmp_path / "follow.py"
    script.write_text(VIEWER_SCRIPT)
    qt = "pyqt6" if importlib.util.find_spec("PyQt6") else "pyqt5"
    result = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, str(script),
                             str(tmp_path / "run"), str(SIMULATOR), str(tmp_path / "shown.npy")],
                            capture_output=True, text=True, env={**os.environ, "QT_API": qt}, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    found = json.loads(result.stdout.strip().splitlines()[-1])

    expected = np.stack(list(detector.detector_frames(12, (64, 96), seed=1)))
    np.testing.assert_array_equal(np.load(tmp_path / "shown.npy"), expected)  # and not the one after Stop
    counts = [count for count, _ in found["seen"]]
    assert len(counts) >= 4 and counts == sorted(counts) and counts[-1] == 12  # one layer that grew
    for count, step in found["seen"]:
        if count < found["moved_at"]:
            assert step == count - 1  # the slider kept to the newest frame ...
        elif count > found["moved_at"]:
            assert step == 1  # ... until the user moved it
    assert (found["slider"], found["nsteps"]) == (1, 12)
    assert found["following"] is False
    before, after = found["threads"]
    assert after == before  # the watcher's threads are gone
