"""Stacks that grow a frame at a time while a run is followed (``zeb follow
--to``): a Zarr array resized along its first axis, or an HDF5 dataset
written in SWMR mode, so that h5py readers can read it while it grows.

Either is consistent whenever a reader looks, and after Ctrl-C: it holds
every frame appended so far, and a frame counts as appended only once all
of it is stored. The output is made on the first frame (its shape sizes the
stack) under its final name, since readers follow it there; an existing
output is never overwritten.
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

from .export import HDF5_DATASET, format_of, require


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
        with _uninterrupted():
            self._store(np.ascontiguousarray(image, dtype=np.int32))
        self.frames += 1

    def close(self) -> None:
        pass

    def _create(self, shape: tuple[int, int]) -> None:
        raise NotImplementedError

    def _store(self, image: np.ndarray) -> None:
        raise NotImplementedError


class ZarrStack(GrowingStack):
    def _create(self, shape: tuple[int, int]) -> None:
        zarr = require("zarr", "following a run into a Zarr store")
        from zarr.codecs import BloscCodec

        # LZ4 over bit planes: about as small as zstd for detector counts, at
        # a fraction of its time, which is what keeps up with a fast run.
        self.array = zarr.create_array(store=self.path, shape=(0, *shape), chunks=(1, *shape), dtype=np.int32,
                                       fill_value=0, overwrite=False,
                                       compressors=BloscCodec(cname="lz4", clevel=5, shuffle="bitshuffle"))
        self.writer = self._ahead(self.array)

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

    def _store(self, image: np.ndarray) -> None:
        index = self.frames
        if self.writer is not None:
            self.writer[index] = image
            self.array.resize((index + 1, *image.shape))
        else:
            self.array.resize((index + 1, *image.shape))
            self.array[index] = image


class HDF5Stack(GrowingStack):
    def _create(self, shape: tuple[int, int]) -> None:
        h5py = require("h5py", "following a run into an HDF5 file")
        # SWMR needs the newest file format; "w-" never overwrites.
        self.file = h5py.File(self.path, "w-", libver="latest")
        try:
            self.dataset = self.file.create_dataset(HDF5_DATASET, shape=(0, *shape), maxshape=(None, *shape),
                                                    chunks=(1, *shape), dtype=np.int32)
            self.file.swmr_mode = True
        except BaseException:
            self.file.close()
            raise

    def _store(self, image: np.ndarray) -> None:
        index = self.frames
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
