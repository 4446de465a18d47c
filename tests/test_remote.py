"""Frames where they are stored: S3, web servers, other fsspec stores and
open files, read through the same functions as local files.

The servers are real (see servers.py): moto's S3 server with s3fs as the
client, and lighttpd, whose access log shows every request and its bytes.
"""

import io
import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap
import time
import traceback
import uuid

import numpy as np
import pytest

import zebfile
import zebfile.cli
from servers import HTTP_PASSWORD, HTTP_USER, S3_SECRET, bad_server, http, s3  # noqa: F401 (fixtures)

fsspec = pytest.importorskip("fsspec")

SHAPE = (24, 33)
NAMES = ["frame_10.zeb", "frame_2.zeb", "frame_1.zeb", "frame_02b.zeb"]
NATURAL = ["frame_1.zeb", "frame_2.zeb", "frame_02b.zeb", "frame_10.zeb"]


def frame(k):
    rng = np.random.default_rng(k)
    return (rng.poisson(40, SHAPE) + (rng.random(SHAPE) < 0.01) * 70_000).astype(np.int32)


def frame_bytes(k, compressed=True):
    return zebfile.encode(frame(k), compressed=compressed)


class Store:
    """One place frames are kept, for every kind the readers take a URL of."""

    def __init__(self, kind, request, tmp_path):
        self.kind = kind
        self.prefix = f"run-{uuid.uuid4().hex[:8]}"
        self.options = None
        if kind == "s3":
            self.server = request.getfixturevalue("s3")
            self.options = self.server.options
        elif kind == "http":
            self.server = request.getfixturevalue("http")
        elif kind == "file":
            self.root = tmp_path

    def put(self, name, data):
        name = f"{self.prefix}/{name}"
        if self.kind in ("s3", "http"):
            return self.server.put(name, data)
        if self.kind == "memory":
            fsspec.filesystem("memory").pipe_file(f"/{name}", data)
            return f"memory:///{name}"
        path = self.root / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
        return path.as_uri()

    def folder(self):
        return self.put("x", b"").rsplit("/", 1)[0] + "/"


KINDS = [pytest.param("s3", marks=pytest.mark.integration), pytest.param("http", marks=pytest.mark.integration),
         "memory", "file"]


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return Store(request.param, request, tmp_path)


def put_run(store):
    """Frames under the names of NAMES (frame k is NAMES[k]) and one other file."""
    urls = {name: store.put(name, frame_bytes(k, compressed=k != 1)) for k, name in enumerate(NAMES)}
    store.put("notes.txt", b"not a frame")
    expected = np.stack([frame(NAMES.index(name)) for name in NATURAL])
    return [urls[name] for name in NATURAL], expected


# --------------------------------------------------------------------------
# Every source kind, every reading function


def test_every_reading_function_takes_a_url(store):
    urls, expected = put_run(store)
    options = store.options
    folder = store.folder()
    assert zebfile.frame_paths(folder, storage_options=options) == urls
    assert zebfile.frame_paths(folder.rstrip("/"), storage_options=options) == urls
    assert zebfile.frame_paths(folder + "frame_[12].zeb", storage_options=options) == urls[:2]
    assert zebfile.frame_paths(folder + "frame_*.zeb", storage_options=options) == urls
    header, image = zebfile.imread(urls[0], storage_options=options)
    np.testing.assert_array_equal(image, expected[0])
    assert zebfile.read_header(urls[3], storage_options=options) == {
        **header, "table_length": zebfile.read_header(io.BytesIO(frame_bytes(0)))["table_length"]}
    for workers in (1, 3):
        headers, stack = zebfile.read_stack(folder, storage_options=options, workers=workers)
        np.testing.assert_array_equal(stack, expected)
        assert [h["compressed"] for h in headers] == [1, 0, 1, 1]
    lazy = zebfile.lazy_stack(urls, storage_options=options)
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), expected)
    other = store.put("other.zeb", zebfile.encode(np.ones((SHAPE[0], SHAPE[1] + 1), np.int32)))
    for read in (zebfile.read_stack, zebfile.lazy_stack):
        with pytest.raises(ValueError, match=re.escape(f"is 34 x 24 pixels, the first frame ({urls[0]}) is 33 x 24")):
            read([*urls, other], storage_options=options)


@pytest.mark.parametrize("opener", ["builtin", "bytesio", "fsspec"])
def test_open_files_are_read_from_where_they_stand(tmp_path, opener):
    """A header read puts the file back; a damaged one is named by the file's name."""
    paths = []
    for k in range(3):
        path = tmp_path / f"f{k}.zeb"
        path.write_bytes(b"prefix" + frame_bytes(k))
        paths.append(path)

    def open_(path):
        if opener == "builtin":
            return open(path, "rb")
        if opener == "bytesio":
            return io.BytesIO(path.read_bytes())
        return fsspec.open(path.as_uri(), "rb").open()

    files = [open_(path) for path in paths]
    try:
        for stream in files:
            stream.seek(6)
        header = zebfile.read_header(files[0])
        assert files[0].tell() == 6 and (header["height"], header["width"]) == SHAPE
        np.testing.assert_array_equal(zebfile.imread(files[0])[1], frame(0))
        files[0].seek(6)
        np.testing.assert_array_equal(zebfile.read_stack(files)[1], np.stack([frame(k) for k in range(3)]))
        stream = open_(paths[0])
        files.append(stream)
        stream.seek(7)  # one byte into the frame: damaged, named by the file's name
        with pytest.raises(ValueError) as caught:
            zebfile.imread(stream)
        name = {"builtin": str(paths[0]), "bytesio": "<file object>", "fsspec": paths[0].as_uri()}[opener]
        assert str(caught.value).endswith(f" (in {name!r})")
    finally:
        for stream in files:
            stream.close()


def test_zebfile_does_not_need_fsspec_until_a_url_is_read(tmp_path):
    path = tmp_path / "f.zeb"
    path.write_bytes(frame_bytes(0))
    code = textwrap.dedent(f"""
        import sys
        import zebfile
        assert "fsspec" not in sys.modules, "import zebfile imported fsspec"
        zebfile.imread({str(path)!r}); zebfile.read_stack([{str(path)!r}])
        assert "fsspec" not in sys.modules, "a local read imported fsspec"
        sys.modules["fsspec"] = None  # as if it were not installed
        try:
            zebfile.imread("s3://bucket/f.zeb")
        except ImportError as error:
            assert "fsspec" in str(error) and "install" in str(error), error
        else:
            raise AssertionError("no ImportError")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


# --------------------------------------------------------------------------
# Few bytes over the wire


def in_range_requests_only(requests, head_limit=64 * 1024):
    return all(r.range.startswith("bytes=") and r.sent <= head_limit for r in requests)


@pytest.mark.integration
def test_requests_and_bytes_stay_few(http):
    prefix = f"count-{uuid.uuid4().hex[:8]}"
    big = np.random.default_rng(1).integers(0, 2**20, (300, 400), dtype=np.int32)
    datas = [zebfile.encode(big + k) for k in range(10)]
    urls = [http.put(f"{prefix}/f{k}.zeb", data) for k, data in enumerate(datas)]
    size = len(datas[0])
    assert size > 2 * 64 * 1024

    with http.counting() as made:
        headers = [zebfile.read_header(url) for url in urls]
    assert len(made) == len(urls) and in_range_requests_only(made), made
    assert {(h["height"], h["width"]) for h in headers} == {big.shape}

    with http.counting() as made:
        assert zebfile.cli.main(["info", "--header-only", "--quiet", *urls]) == 0
    assert len(made) == len(urls) and in_range_requests_only(made), made

    with http.counting() as made:
        zebfile.imread(urls[0])
    assert len(made) <= 2 and sum(r.sent for r in made) <= size + 64 * 1024, made

    with http.counting() as made:
        _, stack = zebfile.read_stack(f"{http.url}/{prefix}/")
    np.testing.assert_array_equal(stack[3], big + 3)
    listing = [r for r in made if r.path.endswith("/")]
    frames = [r for r in made if not r.path.endswith("/")]
    assert len(listing) == 1 and len(frames) <= 2 * len(urls), made
    for url, data in zip(urls, datas):
        mine = [r for r in frames if url.endswith(r.path)]
        assert 1 <= len(mine) <= 2 and sum(r.sent for r in mine) <= len(data) + 64 * 1024, mine

    with http.counting() as made:
        lazy = zebfile.lazy_stack(urls)
    assert len(made) == len(urls) and in_range_requests_only(made), made
    with http.counting() as made:
        np.testing.assert_array_equal(lazy[4].compute(), big + 4)
    assert len(made) == 1 and made[0].sent == size


# --------------------------------------------------------------------------
# Errors name the URL, and never the credentials


def assert_no_secret(error):
    shown = "".join(traceback.format_exception(error)) + repr(error) + str(getattr(error, "filename", ""))
    for secret in (HTTP_PASSWORD, S3_SECRET):
        assert secret not in shown


def cut(data):
    return data[:len(data) - 9]


def local_messages(tmp_path, data):
    """What imread and read_stack say of a local file of these bytes, the
    file's name replaced by <NAME>."""
    path = tmp_path / "local.zeb"
    path.write_bytes(data)
    messages = []
    for read in (zebfile.imread, lambda path: zebfile.read_stack([path])):
        with pytest.raises(ValueError) as caught:
            read(path)
        assert str(path) in str(caught.value)
        messages.append(str(caught.value).replace(str(path), "<NAME>"))
    return messages


@pytest.mark.integration
@pytest.mark.parametrize("kind", ["s3", "http", "http-private"])
@pytest.mark.parametrize("damage", [cut, lambda data: data[:30], lambda data: b""], ids=["cut", "in-header", "empty"])
def test_a_damaged_object_is_the_local_error_naming_the_url(request, tmp_path, kind, damage):
    data = damage(frame_bytes(5))
    if kind == "s3":
        server = request.getfixturevalue("s3")
        url, options = server.put(f"cut/{uuid.uuid4().hex}.zeb", data), server.options
        shown = url
    else:
        server = request.getfixturevalue("http")
        name = f"{'private/' if kind == 'http-private' else ''}cut-{uuid.uuid4().hex}.zeb"
        url, options = server.put(name, data), None
        shown = url
        if kind == "http-private":
            url = url.replace("://", f"://{HTTP_USER}:{HTTP_PASSWORD}@")
            shown = url.replace(f"{HTTP_USER}:{HTTP_PASSWORD}@", "***@")
    reads = (lambda: zebfile.imread(url, storage_options=options),
             lambda: zebfile.read_stack([url], storage_options=options))
    for read, expected in zip(reads, local_messages(tmp_path, data)):
        with pytest.raises(ValueError) as caught:
            read()
        assert str(caught.value) == expected.replace("<NAME>", shown)
        assert_no_secret(caught.value)


@pytest.mark.integration
@pytest.mark.parametrize("case, error, says", [
    ("s3 missing", FileNotFoundError, ""),
    ("http missing", FileNotFoundError, ""),
    ("http denied", PermissionError, "403"),
    ("http wrong password", PermissionError, "401"),
    ("status 503", OSError, "503"),
    ("dropped mid-body", OSError, ""),
])
def test_store_failures_raise_os_errors_naming_the_url(request, case, error, says):
    options = None
    if case == "s3 missing":
        server = request.getfixturevalue("s3")
        url, shown, options = f"s3://{server.bucket}/none/{uuid.uuid4().hex}.zeb", None, server.options
    elif case.startswith("http"):
        server = request.getfixturevalue("http")
        url = {"http missing": f"{server.url}/none/missing.zeb",
               "http denied": server.put("secret.denied.zeb", frame_bytes(0)),
               "http wrong password": server.put("private/f.zeb", frame_bytes(0)).replace(
                   "://", f"://{HTTP_USER}:wrong-{HTTP_PASSWORD}@")}[case]
        shown = None
    else:
        server = request.getfixturevalue("bad_server")
        url = f"{server.url}/{'status/503' if case == 'status 503' else 'drop'}/f.zeb"
        shown = None
    shown = shown or zebfile._sources.mask(url)
    out = np.full((2, *SHAPE), 7, dtype=np.int32)
    for read in (lambda: zebfile.imread(url, storage_options=options),
                 lambda: zebfile.read_header(url, storage_options=options),
                 lambda: zebfile.read_stack([url], storage_options=options)):
        with pytest.raises(error) as caught:
            read()
        if error is OSError:
            assert not isinstance(caught.value, (FileNotFoundError, PermissionError))
        assert caught.value.filename == shown
        assert says in caught.value.strerror
        assert_no_secret(caught.value)
    if case == "dropped mid-body":
        with pytest.raises(OSError):
            zebfile.imread(url, out=out[0].ravel())
        assert (out == 7).all()


@pytest.mark.integration
def test_a_folder_or_pattern_with_no_frames_names_the_url(s3):
    prefix = f"empty-{uuid.uuid4().hex[:8]}"
    s3.put(f"{prefix}/notes.txt", b"")
    for files, says in ((f"s3://{s3.bucket}/{prefix}/", "no .zeb objects"),
                        (f"s3://{s3.bucket}/{prefix}/f_*.zeb", "no object matches")):
        with pytest.raises(FileNotFoundError) as caught:
            zebfile.read_stack(files, storage_options=s3.options)
        assert caught.value.filename == files and says in caught.value.strerror


@pytest.mark.integration
@pytest.mark.parametrize("call", ["imread(URL)", "read_stack([URL, URL + '?2', URL + '?3'])"])
def test_ctrl_c_stops_a_stalled_fetch_within_a_second(bad_server, call):
    url = f"{bad_server.url}/stall/f.zeb"
    code = textwrap.dedent(f"""
        import sys, time, zebfile
        from zebfile import imread, read_stack
        URL = {url!r}
        try:
            {call}
        except KeyboardInterrupt:
            print(time.time())  # when the read gave up; the exit itself may take longer
            sys.exit(3)
    """)
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as child:
        try:
            assert bad_server.stalled.wait(60), "the fetch never started"
            time.sleep(0.2)
            interrupted = time.time()
            child.send_signal(signal.SIGINT)
            child.wait(timeout=10)
        finally:
            child.kill()
        output, errors = child.stdout.read(), child.stderr.read()
    assert child.returncode == 3, errors
    took = float(output) - interrupted
    assert took < 1, took


# --------------------------------------------------------------------------
# A cluster with no shared file system


@pytest.mark.integration
def test_a_cluster_reads_its_frames_from_the_store(s3):
    distributed = pytest.importorskip("distributed")
    prefix = f"cluster-{uuid.uuid4().hex[:8]}"
    for k in range(6):
        s3.put(f"{prefix}/f{k}.zeb", frame_bytes(k))
    expected = np.stack([frame(k) for k in range(6)])
    lazy = zebfile.lazy_stack(f"s3://{s3.bucket}/{prefix}/", storage_options=s3.options)
    # Only the URL and the options travel: each task is a few hundred bytes.
    for task in dict(lazy.__dask_graph__()).values():
        assert len(pickle.dumps(task)) < 2048
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        maximum = client.compute(lazy.max(axis=0), sync=True)
        workers = client.run(lambda: os.getpid())
    np.testing.assert_array_equal(maximum, expected.max(axis=0))
    assert os.getpid() not in workers.values()


# --------------------------------------------------------------------------
# The command line, imageio and napari


@pytest.mark.integration
def test_zeb_reads_and_converts_with_the_aws_environment_or_storage_options(s3, tmp_path):
    zarr = pytest.importorskip("zarr")
    prefix = f"cli-{uuid.uuid4().hex[:8]}"
    for name in NAMES:
        s3.put(f"{prefix}/{name}", frame_bytes(NAMES.index(name)))
    expected = np.stack([frame(NAMES.index(name)) for name in NATURAL])
    clean = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}

    def zeb(*args, env):
        return subprocess.run([sys.executable, "-m", "zebfile", *args], env=env, capture_output=True, text=True)

    info = zeb("info", "--json", f"s3://{s3.bucket}/{prefix}/frame_2.zeb", env={**clean, **s3.environment})
    assert info.returncode == 0, info.stderr
    assert '"max": ' + str(frame(1).max()) in info.stdout
    output = f"s3://{s3.bucket}/{prefix}-out/stack.zarr"
    options = [f"--storage-option={key}={value}" for key, value in s3.options.items()]
    for _ in range(2):  # the second replaces the first
        converted = zeb("convert", "-q", *options, f"s3://{s3.bucket}/{prefix}/", output, env=clean)
        assert converted.returncode == 0, converted.stderr
    store = zarr.storage.FsspecStore.from_url(output, storage_options=s3.options, read_only=True)
    array = zarr.open_group(store, mode="r")["data"]
    np.testing.assert_array_equal(array[:], expected)
    assert array.attrs["source"][0].endswith(f"{prefix}/frame_1.zeb")
    listed = s3.filesystem().find(f"{s3.bucket}/{prefix}-out/")
    assert listed and all(name.startswith(f"{s3.bucket}/{prefix}-out/stack.zarr/") for name in listed)

    missing = zeb("info", f"s3://{s3.bucket}/{prefix}/none.zeb", env={**clean, **s3.environment})
    assert missing.returncode == 1
    assert missing.stderr == f"zeb: s3://{s3.bucket}/{prefix}/none.zeb: No such file or directory\n"
    no_options = zeb("info", f"s3://{s3.bucket}/{prefix}/frame_1.zeb", env=clean)
    assert no_options.returncode == 1 and S3_SECRET not in no_options.stderr


@pytest.mark.integration
def test_imageio_reads_a_url_and_its_properties_from_one_small_range(http, s3):
    iio = pytest.importorskip("imageio.v3")
    from zebfile.imageio_plugin import ZebPlugin

    data = zebfile.encode(np.random.default_rng(3).integers(0, 2**20, (300, 400), dtype=np.int32))
    url = http.put(f"iio-{uuid.uuid4().hex[:8]}.zeb", data)
    with http.counting() as made:
        props = iio.improps(url, plugin=ZebPlugin)
    assert props.shape == (300, 400) and len(made) == 1 and in_range_requests_only(made), made
    np.testing.assert_array_equal(iio.imread(url, plugin=ZebPlugin), zebfile.decode(data)[1])
    np.testing.assert_array_equal(iio.imread(url), zebfile.decode(data)[1])  # chosen by the extension
    s3_url = s3.put(f"iio/{uuid.uuid4().hex}.zeb", data)
    with fsspec.open(s3_url, "rb", **s3.options) as stream:
        np.testing.assert_array_equal(iio.imread(stream, plugin=ZebPlugin), zebfile.decode(data)[1])


@pytest.mark.integration
def test_the_napari_reader_opens_urls(http):
    from zebfile import _napari

    prefix = f"napari-{uuid.uuid4().hex[:8]}"
    urls = [http.put(f"{prefix}/{name}", frame_bytes(NAMES.index(name))) for name in NATURAL]
    [(image, meta, kind)] = _napari.get_reader(urls[1])(urls[1])
    np.testing.assert_array_equal(image, frame(NAMES.index(NATURAL[1])))
    folder = f"{http.url}/{prefix}/"
    [(stack, meta, kind)] = _napari.get_reader(folder)(folder)
    assert stack.shape == (len(NATURAL), *SHAPE) and meta["name"] == prefix
    np.testing.assert_array_equal(np.asarray(stack[3]), frame(NAMES.index(NATURAL[3])))
    assert _napari.get_reader(f"{http.url}/{prefix}/picture.tif") is None
