import faulthandler
import os
import pathlib
import signal
import subprocess

import pytest
from hypothesis import HealthCheck, settings

import libzeb

# Timing health checks would fail examples on a busy machine, not on a fault.
settings.register_profile(
    "libzeb", deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
settings.load_profile("libzeb")

# A session started in the background of a non-interactive shell inherits
# SIGINT ignored, and passes that on to every child it starts: Python in such
# a child installs no KeyboardInterrupt handler, and the Ctrl-C tests would
# test nothing. A Python-level handler here makes each child start with the
# default again.
signal.signal(signal.SIGINT, signal.default_int_handler)


# pytest-timeout fails a test that overruns its limit, but only once the test
# gets back to running Python: a loop in C++ that holds the interpreter lock
# never does, and the whole session would hang. A little after the limit, this
# C-level watchdog prints every thread's stack and ends the session instead.
_watchdog_stream = None


def pytest_configure(config):
    global _watchdog_stream
    # A copy of the real stderr: while a test runs, fd 2 is pytest's capture file.
    _watchdog_stream = os.fdopen(os.dup(2), "w")


def pytest_unconfigure(config):
    _watchdog_stream.close()


def pytest_timeout_set_timer(item, settings):
    faulthandler.dump_traceback_later(settings.timeout + max(5.0, settings.timeout / 10),
                                      exit=True, file=_watchdog_stream)


def pytest_timeout_cancel_timer(item):
    faulthandler.cancel_dump_traceback_later()


def pytest_enter_pdb(config, pdb):
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def zeb_path(tmp_path):
    """Writes bytes to a fresh file and returns its path as str."""
    counter = iter(range(1_000_000))

    def make(data: bytes, name: str | None = None) -> str:
        path = tmp_path / (name or f"image{next(counter)}.zeb")
        path.write_bytes(data)
        return str(path)

    return make


@pytest.fixture
def read_bytes(zeb_path):
    """Reads a file made of the given bytes through zebreader."""

    def read(data: bytes):
        return libzeb.zebreader(zeb_path(data))

    return read


@pytest.fixture
def read_piped(tmp_path):
    """Reads bytes through a FIFO, where the reader cannot know the file size.

    The writer is a child process: zebreader holds the interpreter lock while
    it reads, so a writer thread in this process could not run.
    """

    def read(data: bytes):
        source = tmp_path / "source.zeb"
        source.write_bytes(data)
        fifo = tmp_path / "pipe.zeb"
        if not fifo.exists():
            os.mkfifo(fifo)
        # 2>/dev/null: cat complains of a broken pipe when the reader stops early.
        writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1" 2>/dev/null', source, fifo])
        try:
            return libzeb.zebreader(str(fifo))
        finally:
            writer.wait()

    return read


@pytest.fixture(params=["file", "pipe"])
def read_any(request, read_bytes, read_piped):
    """Both ways in: a regular file (size known) and a pipe (size unknown)."""
    return read_bytes if request.param == "file" else read_piped


ROOT = pathlib.Path(__file__).resolve().parents[1]


def build_tools(folder, *options):
    """Builds the C++ tools into build/FOLDER and returns that folder. In the
    sanitizer run (LIBZEB_SANITIZE set) they are built with the same sanitizers."""
    sanitize = os.environ.get("LIBZEB_SANITIZE", "")
    build = ROOT / "build" / (f"{folder}-sanitized" if sanitize else folder)
    for command in (
        ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DLIBZEB_MODULE=OFF",
         "-DLIBZEB_TOOLS=ON", f"-DLIBZEB_SANITIZE={sanitize}", *options],
        ["cmake", "--build", str(build)],
    ):
        result = subprocess.run(command, capture_output=True, text=True)
        assert result.returncode == 0, result.stdout + result.stderr
    return build


@pytest.fixture(scope="session")
def zeb_tools():
    """The C++ tools (zebcheck) with every kernel."""
    return build_tools("tools")


@pytest.fixture(scope="session")
def zeb_scalar_tools():
    """The C++ tools built with the portable kernel alone."""
    return build_tools("tools-scalar", "-DLIBZEB_SCALAR_ONLY=ON")


@pytest.fixture
def tool_env():
    """Environment for the C++ tools: leak detection on, which the sanitized
    interpreter itself cannot have (CPython keeps memory until exit)."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=1"
    return env
