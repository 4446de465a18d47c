"""Real servers on 127.0.0.1 for the tests that read over the network.

Each fixture starts its server on a free port, waits until it answers and,
at the end, stops it by its process id. The benchmarks start them through
the same context managers (``running_s3``, ``running_http``). The S3 server is moto's
(``moto_server``), the web server lighttpd serving a folder with range
requests, with an access log from which the tests count requests and bytes.
A third, in this process, misbehaves on purpose: it stalls, drops the
connection mid-body or answers with an error status.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

HOST = "127.0.0.1"

#: Credentials for the protected folder of the web server (tests check
#: that they never show in a message).
HTTP_USER = "reader"
HTTP_PASSWORD = "pw-never-shown-7d1c"

S3_KEY = "AKIDZEBTESTING"
S3_SECRET = "secret-never-shown-95ab"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def _wait_for_port(port: int, process: subprocess.Popen[bytes], what: str) -> None:
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} ended at start with status {process.returncode}")
        with contextlib.suppress(OSError), socket.create_connection((HOST, port), timeout=0.2):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not start listening on port {port}")


def _stop(process: subprocess.Popen[bytes]) -> None:
    """Stops a server by its process id: politely, then for sure."""
    with contextlib.suppress(ProcessLookupError):
        os.kill(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.kill(process.pid, signal.SIGKILL)
        process.wait()


@contextlib.contextmanager
def _server(command: list[str], port: int, what: str, log: Path) -> Iterator[int]:
    with open(log, "wb") as output:
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        _wait_for_port(port, process, what)
        yield process.pid
    finally:
        _stop(process)


# ---------------------------------------------------------------------------
# S3


@dataclasses.dataclass
class S3:
    endpoint: str
    bucket: str

    @property
    def options(self) -> dict:
        """Storage options for s3fs: the credentials and the endpoint."""
        return {"key": S3_KEY, "secret": S3_SECRET, "endpoint_url": self.endpoint}

    @property
    def environment(self) -> dict[str, str]:
        """The same, as the standard AWS environment variables."""
        return {"AWS_ACCESS_KEY_ID": S3_KEY, "AWS_SECRET_ACCESS_KEY": S3_SECRET,
                "AWS_ENDPOINT_URL": self.endpoint, "AWS_DEFAULT_REGION": "us-east-1"}

    def filesystem(self):
        import s3fs
        return s3fs.S3FileSystem(**self.options)

    def put(self, name: str, data: bytes) -> str:
        """Stores ``data`` as ``name`` in the bucket and returns its URL."""
        self.filesystem().pipe_file(f"{self.bucket}/{name}", data)
        return f"s3://{self.bucket}/{name}"


@contextlib.contextmanager
def running_s3(folder: Path) -> Iterator[S3]:
    """moto's S3 server with an empty bucket; its log goes to ``folder``."""
    port = free_port()
    with _server(["moto_server", "-H", HOST, "-p", str(port)], port, "moto_server", folder / "moto.log"):
        server = S3(f"http://{HOST}:{port}", "frames")
        server.filesystem().mkdir(server.bucket)
        yield server


@pytest.fixture(scope="session")
def s3(tmp_path_factory) -> Iterator[S3]:
    pytest.importorskip("s3fs")
    if shutil.which("moto_server") is None:
        pytest.skip("moto_server is not installed")
    with running_s3(tmp_path_factory.mktemp("moto")) as server:
        yield server


# ---------------------------------------------------------------------------
# HTTP


@dataclasses.dataclass
class Request:
    method: str
    path: str
    status: int
    sent: int  # bytes of the body sent
    range: str


@dataclasses.dataclass
class HTTP:
    url: str
    root: Path
    access_log: Path
    pid: int

    def put(self, name: str, data: bytes) -> str:
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return f"{self.url}/{name}"

    def requests(self) -> list[Request]:
        """Every request logged so far."""
        # lighttpd holds log lines back for a few seconds; SIGHUP (its "reopen
        # the logs") writes them out.
        size = self.access_log.stat().st_size
        os.kill(self.pid, signal.SIGHUP)
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline and self.access_log.stat().st_size == size:
            time.sleep(0.01)
        found = []
        for line in self.access_log.read_text().splitlines():
            method, path, status, sent, range_ = line.split("\t")
            found.append(Request(method, path, int(status), 0 if sent == "-" else int(sent), range_))
        return found

    @contextlib.contextmanager
    def counting(self) -> Iterator[list[Request]]:
        """Yields a list that holds, afterwards, the requests made inside the block."""
        before = len(self.requests())
        made: list[Request] = []
        yield made
        made.extend(self.requests()[before:])


LIGHTTPD_CONF = """
server.modules = ("mod_access", "mod_auth", "mod_authn_file", "mod_accesslog", "mod_dirlisting")
server.document-root = "{root}"
server.bind = "{host}"
server.port = {port}
server.errorlog = "{error_log}"
dir-listing.activate = "enable"
mimetype.assign = (".zeb" => "application/octet-stream", "" => "application/octet-stream")
url.access-deny = (".denied.zeb")
auth.backend = "plain"
auth.backend.plain.userfile = "{users}"
auth.require = ("/private/" => ("method" => "basic", "realm" => "zeb", "require" => "valid-user"))
accesslog.filename = "{access_log}"
accesslog.format = "%m\\t%U\\t%>s\\t%b\\t%{{Range}}i"
"""


def _lighttpd() -> str:
    return shutil.which("lighttpd") or "/usr/sbin/lighttpd"


@contextlib.contextmanager
def running_http(base: Path, root: Path | None = None) -> Iterator[HTTP]:
    """lighttpd serving ``root`` (default: base/www); its files go to ``base``."""
    if root is None:
        root = base / "www"
        root.mkdir()
    port = free_port()
    users = base / "users"
    users.write_text(f"{HTTP_USER}:{HTTP_PASSWORD}\n")
    conf = base / "lighttpd.conf"
    conf.write_text(LIGHTTPD_CONF.format(root=root, host=HOST, port=port, error_log=base / "error.log",
                                         users=users, access_log=base / "access.log"))
    (base / "access.log").touch()
    with _server([_lighttpd(), "-D", "-f", str(conf)], port, "lighttpd", base / "lighttpd.out") as pid:
        yield HTTP(f"http://{HOST}:{port}", root, base / "access.log", pid)


@pytest.fixture(scope="session")
def http(tmp_path_factory) -> Iterator[HTTP]:
    if not os.path.exists(_lighttpd()):
        pytest.skip("lighttpd is not installed")
    pytest.importorskip("aiohttp")
    with running_http(tmp_path_factory.mktemp("lighttpd")) as server:
        yield server


# ---------------------------------------------------------------------------
# A server that misbehaves


class BadServer:
    """A tiny HTTP server in a thread of this process. Paths choose how it
    misbehaves: /stall/... sends the headers and part of the body, then
    nothing (until the client gives up); /drop/... closes the connection
    halfway through the body; /status/NNN/... answers with status NNN."""

    def __init__(self) -> None:
        self.listener = socket.create_server((HOST, 0))
        self.listener.settimeout(0.1)
        self.url = f"http://{HOST}:{self.listener.getsockname()[1]}"
        self.stalled = threading.Event()  # set once a client waits on a stalled body
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.closing.set()
        self.thread.join()
        self.listener.close()

    def _serve(self) -> None:
        while not self.closing.is_set():
            try:
                connection, _ = self.listener.accept()
            except TimeoutError:
                continue
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection: socket.socket) -> None:
        with connection:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            path = request.split(b" ", 2)[1].decode()
            body = bytes(range(256)) * 4096
            if path.startswith("/status/"):
                status = int(path.split("/")[2])
                connection.sendall(f"HTTP/1.1 {status} Trouble\r\nContent-Length: 0\r\n"
                                   "Connection: close\r\n\r\n".encode())
                return
            connection.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n"
                               "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n".encode())
            connection.sendall(body[:len(body) // 2])
            if path.startswith("/stall/"):
                self.stalled.set()
                self.closing.wait()
            # /drop/: the connection closes here, half the body sent


@pytest.fixture
def bad_server() -> Iterator[BadServer]:
    server = BadServer()
    try:
        yield server
    finally:
        server.close()
