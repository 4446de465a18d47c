"""Nothing leaks across many calls on good and bad files, reading and
writing, and threads can read at once."""

import os
import threading

import numpy as np
import pytest

import libzeb
import zebfile
from zebfile import _native, encode
from zebfile.testing import assemble

SANITIZED = bool(os.environ.get("LIBZEB_SANITIZE"))


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture
def mixed_files(tmp_path, zeb_path):
    image = np.arange(-300, 300, dtype=np.int32).reshape(20, 30) * 977
    good = encode(image)
    codes = np.zeros(30 * 19 - 1, dtype=np.uint8)  # one per pixel after the first row and one more
    codes[-1] = 3
    return {
        "compressed": zeb_path(good),
        "raw": zeb_path(encode(image & 0xFFFF, compressed=False, bytes_per_pixel=2)),
        "missing": str(tmp_path / "missing.zeb"),
        "directory": str(tmp_path),
        "cut header": zeb_path(good[:20]),
        "short table": zeb_path(good[:40] + good[41:]),
        "code 3": zeb_path(encode(image, codes=codes)),
        "cut section": zeb_path(good[:-5]),
        "negative width": zeb_path(assemble(width=-1, height=2)),
        "too many pixels": zeb_path(assemble(width=2**16, height=2**16)),
        "negative table length": zeb_path(assemble(width=1, height=1, table_length=-1)),
        "embedded NUL": str(tmp_path / "a\0b"),
    }


def read_all(files):
    for path in files.values():
        try:
            libzeb.zebreader(path)
        except (OSError, ValueError, MemoryError):
            pass


def test_no_descriptor_or_memory_growth(mixed_files):
    outcomes = {}
    for name, path in mixed_files.items():
        try:
            libzeb.zebreader(path)
            outcomes[name] = "ok"
        except (OSError, ValueError, MemoryError) as error:
            outcomes[name] = type(error).__name__
    assert list(outcomes.values()).count("ok") == 2, outcomes  # every other file is a distinct error path

    assert_no_growth(lambda: read_all(mixed_files), warm_up=200, runs=3000)


def assert_no_growth(call, warm_up, runs):
    for _ in range(warm_up):
        call()
    descriptors, resident = open_descriptors(), resident_bytes()
    for _ in range(runs):
        call()
    assert open_descriptors() == descriptors
    if not SANITIZED:  # AddressSanitizer's quarantine holds freed memory back on purpose
        assert resident_bytes() - resident < 2 << 20


def write_all(folder):
    """Every way a write ends: done, refused, failed, abandoned."""
    image = np.arange(600, dtype=np.int64).reshape(20, 30)
    outcomes = []
    for attempt in (
        lambda: zebfile.write(folder / "good.zeb", image),
        lambda: zebfile.write(folder / "raw.zeb", image, compressed=False, bytes_per_pixel=1),
        lambda: zebfile.write(folder / "missing" / "a.zeb", image),
        lambda: _native.write(os.fsencode(folder / "fifo"), image, (1, 30, 20, 32, 4, 1)),
        lambda: zebfile.write(folder / "a\0b", image),
        lambda: _native.write(os.fsencode(folder / "stopped.zeb"), image, (1, 30, 20, 32, 4, 1),
                              after_step=stop_at_written),
        lambda: replace(folder / "replaced", folder=False, commit=True),
        lambda: replace(folder / "store", folder=True, commit=True),
        lambda: replace(folder / "abandoned", folder=True, commit=False),
    ):
        try:
            attempt()
            outcomes.append("ok")
        except (OSError, ValueError, KeyboardInterrupt) as error:
            outcomes.append(type(error).__name__)
    return outcomes


def stop_at_written(step):
    if step == "written":
        raise KeyboardInterrupt


def replace(path, folder, commit):
    with _native.Replacement(path, folder=folder) as replacement:
        if folder:
            os.mkdir(os.path.join(replacement.temporary, "0"))
        else:
            with open(replacement.temporary, "wb") as out:
                out.write(b"data")
        if not commit:
            raise KeyboardInterrupt
        replacement.commit()


def test_no_descriptor_or_memory_growth_writing(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "store").mkdir()
    assert write_all(tmp_path) == ["ok", "ValueError", "FileNotFoundError", "ValueError", "ValueError",
                                   "KeyboardInterrupt", "ok", "ok", "KeyboardInterrupt"]
    assert_no_growth(lambda: write_all(tmp_path), warm_up=30, runs=200)
    assert sorted(os.listdir(tmp_path)) == ["fifo", "good.zeb", "replaced", "store"]


def test_threads_reading_at_once_get_exact_results(zeb_path):
    rng = np.random.default_rng(3)
    images = [rng.integers(-(2**31), 2**31, size=(37 + k, 41 + 3 * k), dtype=np.int64).astype(np.int32)
              for k in range(8)]
    paths = [zeb_path(encode(image, compressed=k % 2 == 0)) for k, image in enumerate(images)]
    start = threading.Barrier(len(paths))
    failures = []

    def reader(path, image):
        start.wait()
        for _ in range(100):
            header, pixels = libzeb.zebreader(path)
            if not np.array_equal(pixels.reshape(header["height"], header["width"]), image):
                failures.append(path)

    threads = [threading.Thread(target=reader, args=pair) for pair in zip(paths, images)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
