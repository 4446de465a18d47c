"""The test session's time limits and the environment's napari."""

import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "samples" / "detector.zeb"

HANGING_TESTS = """
import time

def test_hangs():
    {hang}

def test_after():
    pass
"""


# A hang in Python is failed at the limit and the session goes on; a loop in C
# that never lets Python's signal handler run ends the session a little after
# it, with the hung test's stack, instead of hanging until CI gives up.
@pytest.mark.parametrize("hang, status, expected", [
    ("time.sleep(120)", 1, ["1 failed, 1 passed", "Timeout"]),
    ("sum(range(10**18))", 1, ["Timeout (0:00:06)!", "in test_hangs"]),
])
def test_a_hanging_test_is_stopped_at_its_time_limit(tmp_path, hang, status, expected):
    test_file = tmp_path / "test_hang.py"
    test_file.write_text(HANGING_TESTS.format(hang=hang))
    env = {**os.environ, "PYTHONPATH": str(ROOT / "tests")}
    started = time.monotonic()
    result = subprocess.run([sys.executable, "-m", "pytest", "-c", str(ROOT / "pyproject.toml"),
                             "--rootdir", str(tmp_path), "-p", "conftest", "-p", "no:cacheprovider",
                             "--timeout", "1", str(test_file)],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=60)
    output = result.stdout + result.stderr
    assert result.returncode == status, output
    for text in expected:
        assert text in output
    assert time.monotonic() - started < 30


@pytest.mark.integration
def test_napari_starts_without_choosing_a_qt_binding(tmp_path):
    if not shutil.which("xvfb-run"):
        pytest.skip("xvfb-run is not installed")
    pytest.importorskip("napari")
    script = tmp_path / "view.py"
    script.write_text(
        "import sys, napari\n"
        "viewer = napari.Viewer(show=False)\n"
        "layer, = viewer.open(sys.argv[1], plugin='libzeb')\n"
        "print(layer.data.shape)\n"
        "viewer.close()\n")
    # As a user starts it: no QT_API to pick the binding.
    env = {name: value for name, value in os.environ.items() if name != "QT_API"}
    for command in (["-m", "napari", "--info"], [str(script), str(SAMPLE)]):
        result = subprocess.run(["xvfb-run", "-a", sys.executable, *command],
                                capture_output=True, text=True, env=env, timeout=300)
        assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip().splitlines()[-1] == "(320, 384)"
