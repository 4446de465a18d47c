"""The module's face: argument handling, its documentation and version, errors
for unreadable paths and for files of another kind, import."""

import errno
import importlib.metadata
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import tomllib

import numpy as np
import pytest

import libzeb
from zebfile import _native, encode

ROOT = pathlib.Path(__file__).resolve().parents[1]

IMAGE = np.array([[1, 2, 3], [4, 5, 70000]])


@pytest.fixture
def image_path(zeb_path):
    return zeb_path(encode(IMAGE))


class StrPath(str):
    pass


class BytesPath(bytes):
    pass


class ByteArrayPath(bytearray):
    pass


@pytest.mark.parametrize(
    "convert",
    [str, os.fsencode, lambda p: bytearray(os.fsencode(p)), StrPath,
     lambda p: BytesPath(os.fsencode(p)), lambda p: ByteArrayPath(os.fsencode(p))],
    ids=["str", "bytes", "bytearray", "str subclass", "bytes subclass", "bytearray subclass"],
)
def test_path_types_read_the_same_file(image_path, convert):
    header, pixels = libzeb.zebreader(convert(image_path))
    assert (header["height"], header["width"]) == IMAGE.shape
    assert pixels.tolist() == IMAGE.ravel().tolist()


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "incompatible function arguments"),
        (("a.zeb", "b.zeb"), {}, "incompatible function arguments"),
        ((), {"arg0": "a.zeb"}, "incompatible function arguments"),
        ((3,), {}, "takes the path as str, bytes or bytearray, not int;"),
        ((None,), {}, "not NoneType;"),
        ((pathlib.Path("a.zeb"),), {},
         r"not PosixPath; for a path object p, pass str\(p\) or os\.fsencode\(p\)$"),
        ((memoryview(b"a.zeb"),), {}, "not memoryview;"),
        (("bad\udcffname.zeb",), {}, r"as UTF-8; pass os\.fsencode\(path\) instead$"),
    ],
    ids=["no argument", "two arguments", "keyword", "int", "None", "pathlib.Path", "memoryview",
         "lone surrogate"],
)
def test_unsupported_arguments_raise_type_error(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        libzeb.zebreader(*args, **kwargs)


def test_file_named_by_undecodable_bytes_is_read(tmp_path):
    name = os.fsencode(str(tmp_path)) + b"/bad\xffname.zeb"
    with open(name, "wb") as out:
        out.write(encode(IMAGE))
    assert libzeb.zebreader(name)[1].tolist() == IMAGE.ravel().tolist()


@pytest.mark.parametrize(
    "name, shown",
    [("frame_0007.zeb", "'frame_0007.zeb'"), ("it's.zeb", '"it\'s.zeb"'),
     (b"bad\xffname.zeb", "'bad\\udcffname.zeb'")],
    ids=["str", "quote in the name", "undecodable bytes"],
)
def test_error_message_names_the_file_as_repr_shows_it(tmp_path, name, shown):
    path = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else str(tmp_path), name)
    with open(path, "wb") as out:
        out.write(encode(IMAGE)[:20])
    with pytest.raises(ValueError) as caught:
        libzeb.zebreader(path)
    folder = repr(str(tmp_path))[1:-1]
    assert str(caught.value) == ("file is cut short in the header at offset 8: 12 of 24 bytes"
                                 f" (in {shown[0]}{folder}/{shown[1:]})")


@pytest.mark.parametrize("convert", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))],
                         ids=["str", "bytes", "bytearray"])
def test_embedded_nul_is_refused_not_cut(image_path, convert):
    # Cut at the NUL, this name would open image_path itself.
    with pytest.raises(ValueError, match="embedded null byte"):
        libzeb.zebreader(convert(image_path + "\0.txt"))


def test_missing_file_raises_file_not_found(tmp_path):
    missing = str(tmp_path / "missing.zeb")
    with pytest.raises(FileNotFoundError) as caught:
        libzeb.zebreader(missing)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == missing
    assert "No such file or directory" in str(caught.value)


def test_directory_raises_is_a_directory(tmp_path):
    with pytest.raises(IsADirectoryError) as caught:
        libzeb.zebreader(str(tmp_path))
    assert caught.value.errno == errno.EISDIR
    assert caught.value.filename == str(tmp_path)


def test_unreadable_file_raises_permission_error():
    # Root opens any file, so as root the read runs as the user nobody, in a
    # folder that nobody may enter (pytest's own temporary folders are private).
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "secret.zeb")
    with open(path, "wb") as out:
        out.write(encode(IMAGE))
    os.chmod(path, 0)
    result = run_python(f"""
        import libzeb
        try:
            libzeb.zebreader({path!r})
        except PermissionError as error:
            print(error.errno, error.filename == {path!r})
    """, user=65534 if os.geteuid() == 0 else None)
    shutil.rmtree(folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{errno.EACCES} True\n"


def test_doc_signature_and_version():
    doc = libzeb.zebreader.__doc__
    for says in ("str, bytes or bytearray", "str(p) or os.fsencode(p)", "Returns (header, pixels)",
                 "1-D NumPy int32 array", "OSError", "ValueError", "MemoryError"):
        assert says in doc
    assert str(inspect.signature(libzeb.zebreader)) == "(path, /)"
    assert libzeb.__doc__ is None
    assert [name for name in vars(libzeb) if not name.startswith("__")] == ["zebreader"]
    # One version, kept in pyproject.toml alone.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert libzeb.__version__ == _native.__version__ == project == importlib.metadata.version("libzeb")


def test_another_kind_of_file_is_said_to_be_one(tmp_path):
    # A .npy file's header text lands in the width and height fields.
    path = tmp_path / "frame.npy"
    np.save(path, np.arange(3))
    with pytest.raises(ValueError) as caught:
        libzeb.zebreader(str(path))
    assert str(caught.value) == (
        "width 1668506980 x height 540682098 = 902131854474044040 pixels is more than a 32-bit"
        f" pixel count can hold; the input may not be a zeb file at all (in {str(path)!r})")


def run_python(code: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, **kwargs)


def test_reimport_returns_the_cached_module():
    result = run_python("""
        import sys
        import libzeb
        first, function = libzeb, libzeb.zebreader
        libzeb.note = "kept"
        del sys.modules["libzeb"]
        import libzeb
        assert libzeb is first and libzeb.note == "kept"
        assert libzeb.zebreader is function
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_import_without_numpy_then_call_raises_and_later_recovers(image_path):
    result = run_python(f"""
        import sys
        sys.modules["numpy"] = None  # makes "import numpy" fail
        import libzeb
        try:
            libzeb.zebreader({image_path!r})
        except ImportError as error:
            print("ImportError", "numpy" in str(error))
        del sys.modules["numpy"]
        header, pixels = libzeb.zebreader({image_path!r})
        print(pixels.tolist())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["ImportError True", str(IMAGE.ravel().tolist())]
