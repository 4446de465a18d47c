"""Writing frames to the formats other tools open: TIFF, HDF5, Zarr, NPY and
a PNG preview.

Every writer streams: it takes the frames as an iterable of 2-D int32 arrays
and writes each before asking for the next, so a stack larger than memory
passes through one frame (or one batch) at a time. The zeb header goes along
as metadata wherever the format has room for it: one value per field for a
single frame, one list per field (a value per frame) for a stack, and
``source``, the file name(s) read.

Outputs are written under a temporary name in the output's folder and
renamed into place once complete (see `replacing`).
"""

from __future__ import annotations

import contextlib
import importlib
import os
import secrets
import shutil
from collections.abc import Iterable, Iterator
from types import ModuleType
from typing import Any

import numpy as np

from . import _sources

FORMATS = {
    ".tif": "tiff",
    ".tiff": "tiff",
    ".h5": "hdf5",
    ".hdf5": "hdf5",
    ".zarr": "zarr",
    ".npy": "npy",
    ".png": "png",
}

#: The dataset name in HDF5 files.
HDF5_DATASET = "data"


def require(module: str, needed_for: str) -> ModuleType:
    """Imports an optional package, or raises ImportError saying what needs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        package = module.split(".")[0]
        raise ImportError(
            f"{needed_for} needs the Python package {package}, which is not installed "
            f"(Debian: python3-{package}; pip: {package})",
            name=package,
        ) from error


def format_of(path: str | os.PathLike[str]) -> str:
    """The output format its extension names: tiff, hdf5, zarr, npy or png."""
    extension = os.path.splitext(os.fspath(path).rstrip(os.sep))[1].lower()
    if extension not in FORMATS:
        known = ", ".join(FORMATS)
        raise ValueError(f"{os.fspath(path)}: unknown output type {extension or '(no extension)'!r}; use one of {known}")
    return FORMATS[extension]


def _is_zarr_store(path: str) -> bool:
    return any(os.path.exists(os.path.join(path, name)) for name in ("zarr.json", ".zarray", ".zgroup"))


def check_replaceable(path: str | os.PathLike[str]) -> None:
    """Raises before any work if ``path`` exists as something a write must not replace.

    A file replaces a file; a Zarr store (a folder) replaces an empty folder
    or another Zarr store, never a folder of other things.
    """
    path = os.fspath(path)
    if format_of(path) == "zarr":
        if os.path.isdir(path) and os.listdir(path) and not _is_zarr_store(path):
            raise IsADirectoryError(f"{path} is a folder that is not a Zarr store; not replacing it")
        if os.path.lexists(path) and not os.path.isdir(path):
            raise FileExistsError(f"{path} exists and is not a folder; not replacing it with a Zarr store")
    elif os.path.isdir(path):
        raise IsADirectoryError(f"{path} is a folder")


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(path)


@contextlib.contextmanager
def replacing(path: str | os.PathLike[str], *, folder: bool = False) -> Iterator[str]:
    """Yields a temporary path beside ``path``; renames it to ``path`` on success.

    The temporary file (or, with ``folder``, the empty folder) is made before
    the yield, so a folder that is missing or not writable fails at once.
    Any exception (KeyboardInterrupt included) removes it again, so ``path``
    is either untouched or complete. A folder (a Zarr store) that replaces an
    older one swaps places with it first and the old one is removed after
    the rename.
    """
    path = os.path.abspath(os.fspath(path))
    parent, name = os.path.split(path)
    while True:
        stem = os.path.join(parent, f".{name}.{secrets.token_hex(6)}")
        temporary = stem + ".tmp"
        try:
            if folder:
                os.mkdir(temporary)
            else:
                # O_EXCL: never write through a file or link someone else made.
                os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            break
        except FileExistsError:
            continue
    try:
        yield temporary
        if os.path.isdir(temporary) and os.path.isdir(path):
            old = stem + ".old"
            os.rename(path, old)
            try:
                os.rename(temporary, path)
            except BaseException:
                os.rename(old, path)
                raise
            _remove(old)
        else:
            os.replace(temporary, path)
    except BaseException:
        _remove(temporary)
        raise


def _json_ready(metadata: dict[str, Any]) -> dict[str, Any]:
    return {key: value.tolist() if isinstance(value, np.ndarray) else value for key, value in metadata.items()}


def write_tiff(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any]) -> None:
    tifffile = require("tifffile", "writing TIFF")
    nbytes = 4 * int(np.prod(shape, dtype=np.int64))
    # Classic TIFF addresses 4 GiB; leave room for the tags and description.
    with tifffile.TiffWriter(path, bigtiff=nbytes > 2**32 - 2**25) as tiff:
        if len(shape) == 2:
            tiff.write(next(iter(frames)), photometric="minisblack", metadata=_json_ready(metadata))
        else:
            tiff.write(iter(frames), shape=shape, dtype=np.int32, photometric="minisblack",
                       metadata=_json_ready(metadata))


def write_hdf5(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any]) -> None:
    h5py = require("h5py", "writing HDF5")
    with h5py.File(path, "w") as file:
        chunks = (1, *shape[1:]) if len(shape) == 3 and 0 not in shape else None
        dataset = file.create_dataset(HDF5_DATASET, shape=shape, dtype=np.int32, chunks=chunks)
        for key, value in metadata.items():
            if key == "source":
                value = np.array(value, dtype=h5py.string_dtype())
            dataset.attrs[key] = value
        if len(shape) == 2:
            dataset[...] = next(iter(frames))
        else:
            for index, frame in enumerate(frames):
                dataset[index] = frame


def write_zarr(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any]) -> None:
    zarr = require("zarr", "writing Zarr")
    chunks = (1, *shape[1:]) if len(shape) == 3 else shape
    array = zarr.create_array(store=path, shape=shape, chunks=tuple(max(1, c) for c in chunks),
                              dtype=np.int32, attributes=_json_ready(metadata))
    if len(shape) == 2:
        array[...] = next(iter(frames))
    else:
        for index, frame in enumerate(frames):
            array[index] = frame


def write_npy(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any]) -> None:
    # A .npy file holds pixels only; the header has nowhere to go. Frames are
    # appended with plain writes (a memory map would keep every written page
    # in the process's resident memory until the end).
    with open(path, "wb") as out:
        np.lib.format.write_array_header_1_0(out, {"descr": "<i4", "fortran_order": False, "shape": shape})
        for frame in frames:
            out.write(np.ascontiguousarray(frame, dtype="<i4").data)
            if len(shape) == 2:
                break


def write_png(path: str, frames: Iterable[np.ndarray], shape: tuple[int, ...], metadata: dict[str, Any]) -> None:
    if len(shape) != 2:
        raise ValueError("a PNG preview shows one frame")
    title = metadata.get("source")
    save_preview(path, next(iter(frames)), title=os.path.basename(title) if isinstance(title, str) else None)


def save_preview(path: str | os.PathLike[str], image: np.ndarray, *, title: str | None = None) -> None:
    """Saves a PNG of one frame with a colour bar on a log scale.

    Detector frames span several decades (a background of a few hundred
    counts, spots of millions), which a linear scale shows as a black square.
    The scale starts at the frame's minimum (values below 1 show as 1); a
    frame with nothing above 1 gets a linear scale instead.
    """
    require("matplotlib", "the PNG preview")
    from matplotlib.colors import LogNorm, Normalize
    from matplotlib.figure import Figure

    image = np.asarray(image)
    if not image.size:
        raise ValueError(f"a {image.shape[-1]} x {image.shape[0]} frame has no pixels to preview")
    figure = Figure(figsize=(6, 5), dpi=100)  # no pyplot: no GUI back end, no global state
    axes = figure.subplots()
    if image.max() > 1:
        low = max(int(image.min()), 1)
        shown = axes.imshow(image.clip(min=low), norm=LogNorm(vmin=low, vmax=image.max()), cmap="magma",
                            interpolation="nearest")
    else:
        shown = axes.imshow(image, norm=Normalize(vmin=0, vmax=1), cmap="magma", interpolation="nearest")
    figure.colorbar(shown, ax=axes, label="counts")
    if title:
        axes.set_title(title)
    figure.savefig(path, format="png", bbox_inches="tight")


WRITERS = {"tiff": write_tiff, "hdf5": write_hdf5, "zarr": write_zarr, "npy": write_npy, "png": write_png}


def save(path: str | os.PathLike[str], frames: Iterable[np.ndarray], shape: tuple[int, ...],
         metadata: dict[str, Any] | None = None, *, storage_options: dict[str, Any] | None = None) -> None:
    """Writes frames to ``path`` in the format its extension names.

    ``shape`` is (height, width) for one frame, (frames, height, width) for a
    stack; ``frames`` yields that many 2-D int32 arrays in order. The output
    appears under ``path`` only once complete.

    ``path`` may be a URL (``s3://bucket/out.zarr``) for a Zarr store,
    written through zarr's fsspec store with ``storage_options``.
    """
    kind = format_of(path)
    if _sources.is_url(path):
        if kind != "zarr":
            raise ValueError(f"{_sources.mask(str(path))}: only a Zarr store can be written to a URL")
        zarr = require("zarr", "writing Zarr")
        with _sources.replacing_url(str(path), storage_options, markers=("zarr.json", ".zarray", ".zgroup")) as temporary:
            store = zarr.storage.FsspecStore.from_url(temporary, storage_options=storage_options, read_only=False)
            write_zarr(store, frames, tuple(shape), dict(metadata or {}))
        return
    check_replaceable(path)
    with replacing(path, folder=kind == "zarr") as temporary:
        WRITERS[kind](temporary, frames, tuple(shape), dict(metadata or {}))
