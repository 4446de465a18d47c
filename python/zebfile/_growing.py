"""Stacks that grow a frame at a time while a run is followed (``zeb follow
--to``), laid out as ``zeb convert`` lays out a stack, so that both read the
same way: ``data`` (frames, height, width) int32, ``mask`` beside it (uint8,
1 = invalid pixel, see `zebfile.gaps`), and the header fields and
``source`` per frame. In Zarr, a group holding the two arrays, the fields
as lists in ``data``'s attributes; in HDF5, written in SWMR mode so that
h5py readers can read it while it grows, the two datasets and one 1-D
dataset per field.

Either is consistent whenever a reader looks, and after Ctrl-C: ``data``
holds every frame appended so far, and a frame counts as appended only once
all of it is stored. ``data`` grows last, so ``mask`` and the per-frame
fields are never shorter than it while a frame is being stored, and are of
its length once it is. The output is made on the first frame (its shape
sizes the stack) under its final name, since readers follow it there; an
existing output is never overwritten.
"""

from __future__ import annotations

import contextlib
import os
import queue
import signal
import threading
from collections.abc import Iterator
from typing import Any

import numpy as np

from ._format import HEADER_FIELDS
from .export import HDF5_DATASET, MASK, format_of, require
from .gaps import NEGATIVE, invalid_mask

#: What a stack keeps per frame besides the pixels.
FRAME_FIELDS = (*HEADER_FIELDS, "source")


@contextlib.contextmanager
def _uninterrupted() -> Iterator[None]:
    """Holds Ctrl-C and SIGTERM back while a frame is stored, and lets them
    through after it, so an interrupt never leaves half a frame."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    held: list[int] = []
    previous = {number: signal.signal(number, lambda number, frame: held.append(number))
                for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        if held:
            signal.raise_signal(held[0])


class GrowingStack:
    """A stack of (frames, height, width) int32 frames that grows on disk."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.shape: tuple[int, int] | None = None  # once made
        self.expected: tuple[int, int] | None = None  # once a frame was checked
        self.frames = 0

    def check(self, source: str, image: np.ndarray) -> None:
        """Raises ValueError, naming ``source``, for a frame of a shape other
        than the first one's."""
        if self.expected is None:
            self.expected = image.shape
        elif image.shape != self.expected:
            height, width = self.expected
            raise ValueError(f"{source}: the frame is {image.shape[1]} x {image.shape[0]} pixels, the stack "
                             f"{self.path} holds frames of {width} x {height}")

    def append(self, source: str, header: dict[str, int], image: np.ndarray) -> None:
        """Appends a frame; ``source`` names it in errors."""
        self.check(source, image)
        if self.shape is None:
            with _uninterrupted():
                self._create(image.shape)
            self.shape = image.shape
        image = np.ascontiguousarray(image, dtype=np.int32)
        fields = {key: int(header[key]) for key in HEADER_FIELDS} | {"source": source}
        with _uninterrupted():
            self._store(image, invalid_mask(image, NEGATIVE).view(np.uint8), fields)
        self.frames += 1

    def close(self) -> None:
        pass

    def _create(self, shape: tuple[int, int]) -> None:
        raise NotImplementedError

    def _store(self, image: np.ndarray, mask: np.ndarray, fields: dict[str, Any]) -> None:
        raise NotImplementedError


class ZarrStack(GrowingStack):
    def _create(self, shape: tuple[int, int]) -> None:
        zarr = require("zarr", "following a run into a Zarr store")
        from zarr.codecs import BloscCodec

        # LZ4 over bit planes: about as small as zstd for detector counts, at
        # a fraction of its time, which is what keeps up with a fast run.
        compressors = BloscCodec(cname="lz4", clevel=5, shuffle="bitshuffle")
        group = zarr.create_group(store=self.path, overwrite=False)
        self.fields: dict[str, list[Any]] = {key: [] for key in FRAME_FIELDS}
        self.mask = group.create_array(MASK, shape=(0, *shape), chunks=(1, *shape), dtype=np.uint8, fill_value=0,
                                       compressors=compressors)
        self.array = group.create_array(HDF5_DATASET, shape=(0, *shape), chunks=(1, *shape), dtype=np.int32,
                                        fill_value=0, compressors=compressors, attributes=self.fields)
        self.writers = (self._ahead(self.array), self._ahead(self.mask))

    @staticmethod
    def _ahead(array: Any) -> Any:
        """A handle on the same store that believes the array is already
        longer: through it, a frame's chunk is stored before the array is
        resized to take it in, so a reader never sees a frame that is not
        there yet. Where this zarr cannot make one, frames are stored after
        the resize instead."""
        try:
            from zarr import Array
            from zarr.core.array import AsyncArray

            metadata = array.metadata.update_shape((2**62, *array.shape[1:]))
            return Array(AsyncArray(metadata=metadata, store_path=array.store_path))
        except (ImportError, AttributeError, TypeError, ValueError):
            return None

    def _store(self, image: np.ndarray, mask: np.ndarray, fields: dict[str, Any]) -> None:
        index = self.frames
        shape = (index + 1, *image.shape)
        for key, value in fields.items():
            self.fields[key].append(value)
        # A chunk of the mask with no invalid pixel is never written: it reads as 0.
        pieces = [(self.array, image, self.writers[0])] + ([(self.mask, mask, self.writers[1])] if mask.any() else [])
        if all(ahead is not None for _, _, ahead in pieces):
            for _, values, ahead in pieces:
                ahead[index] = values
            self.mask.resize(shape)
            self.array = self.array.update_attributes(self.fields)
            self.array.resize(shape)
        else:
            self.mask.resize(shape)
            self.array = self.array.update_attributes(self.fields)
            self.array.resize(shape)
            for array, values, _ in pieces:
                array[index] = values


#: Bytes kept for a frame's file name in an HDF5 stack.
_NAME_BYTES = 4096  # the longest path Linux opens


class HDF5Stack(GrowingStack):
    def _create(self, shape: tuple[int, int]) -> None:
        h5py = require("h5py", "following a run into an HDF5 file")
        # SWMR needs the newest file format; "w-" never overwrites.
        self.file = h5py.File(self.path, "w-", libver="latest")
        try:
            # Every dataset exists before SWMR starts: none can be added after.
            # SWMR readers cannot read variable-length strings written while
            # they look, so file names take a fixed length (the longest path
            # the system opens), which deflate makes cheap again.
            self.fields = {key: self.file.create_dataset(key, shape=(0,), maxshape=(None,), chunks=(1024,),
                                                         dtype=np.int64) for key in HEADER_FIELDS}
            self.fields["source"] = self.file.create_dataset(
                "source", shape=(0,), maxshape=(None,), chunks=(64,), compression="gzip", compression_opts=1,
                dtype=h5py.string_dtype(length=_NAME_BYTES))
            # A mask chunk is written only for a frame with an invalid pixel,
            # and is mostly zeros: deflate makes it small at little cost.
            self.mask = self.file.create_dataset(MASK, shape=(0, *shape), maxshape=(None, *shape),
                                                 chunks=(1, *shape), dtype=np.uint8, fillvalue=0,
                                                 compression="gzip", compression_opts=1)
            self.dataset = self.file.create_dataset(HDF5_DATASET, shape=(0, *shape), maxshape=(None, *shape),
                                                    chunks=(1, *shape), dtype=np.int32)
            self.file.swmr_mode = True
        except BaseException:
            self.file.close()
            raise

    def _store(self, image: np.ndarray, mask: np.ndarray, fields: dict[str, Any]) -> None:
        index = self.frames
        # A name that is not valid UTF-8 (surrogate escapes) is stored with
        # its undecodable bytes replaced: HDF5 text is UTF-8.
        name = os.fsencode(fields["source"]).decode("utf-8", "replace").encode("utf-8")
        if len(name) > _NAME_BYTES:
            raise ValueError(f"{fields['source']}: the file name is longer than the {_NAME_BYTES} bytes "
                             f"{self.path} keeps for one")
        fields["source"] = name
        for key, value in fields.items():
            self.fields[key].resize(index + 1, axis=0)
            self.fields[key][index] = value
            self.fields[key].flush()
        self.mask.resize(index + 1, axis=0)
        if mask.any():
            self.mask[index] = mask
        self.mask.flush()
        self.dataset.resize(index + 1, axis=0)
        self.dataset[index] = image
        self.dataset.flush()

    def close(self) -> None:
        if self.shape is not None:
            self.file.close()


class InBackground:
    """Appends to a stack on a thread of its own, so that storing a frame
    (compressing and writing it) overlaps reading the next one.

    ``append`` checks the frame's shape at once and waits only when
    ``depth`` frames are already waiting; ``close`` stores every frame
    handed over, then closes the stack. A failure to store is raised, once,
    by the next ``append`` or by ``close``; no frame is stored after it.
    """

    def __init__(self, stack: GrowingStack, depth: int = 4) -> None:
        self.stack = stack
        self.frames: queue.Queue[tuple[str, dict[str, int], np.ndarray] | None] = queue.Queue(depth)
        self.error: BaseException | None = None
        self.reported = False
        self.thread = threading.Thread(target=self._store, name="zebfile-stack", daemon=True)
        self.thread.start()

    def _store(self) -> None:
        while (frame := self.frames.get()) is not None:
            if self.error is None:
                try:
                    self.stack.append(*frame)
                except BaseException as error:
                    self.error = error

    def _raise(self) -> None:
        # Raised once; after it, nothing more is stored.
        if self.error is not None and not self.reported:
            self.reported = True
            raise self.error

    def append(self, source: str, header: dict[str, int], image: np.ndarray) -> None:
        self._raise()
        self.stack.check(source, image)
        while True:
            try:
                # In steps, so that Ctrl-C gets through while the queue is full.
                self.frames.put((source, header, image), timeout=0.2)
                return
            except queue.Full:
                self._raise()

    def close(self) -> None:
        self.frames.put(None)
        self.thread.join()
        self.stack.close()
        self._raise()


def open_stack(path: str) -> GrowingStack:
    """A growing stack for ``path`` (.zarr or .h5/.hdf5); made on the first
    frame. Raises FileExistsError for an existing output, ValueError for
    another kind."""
    kind = format_of(path)
    stacks = {"zarr": ZarrStack, "hdf5": HDF5Stack}
    if kind not in stacks:
        raise ValueError(f"{path}: a growing stack is a Zarr store (.zarr) or an HDF5 file (.h5), not {kind}")
    if os.path.lexists(path):
        raise FileExistsError(17, "exists; a followed run goes to a new output", path)
    require("zarr" if kind == "zarr" else "h5py", f"following a run into {path}")
    return stacks[kind](path)
