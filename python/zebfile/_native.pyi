# The compiled module zebfile._native: the core (reading, encoding, atomic
# replacement of outputs) with the interpreter lock released. Its public
# face is zebfile's reading, writing and export functions; these are their
# building blocks.
import os
from collections.abc import Buffer, Callable
from types import TracebackType
from typing import Literal, Self

import numpy as np
import numpy.typing as npt

__version__: str

def read_file(path: bytes, out: npt.NDArray[np.int32] | None = None) -> tuple[dict[str, int], npt.NDArray[np.int32]]: ...
def decode_bytes(data: Buffer, out: npt.NDArray[np.int32] | None = None) -> tuple[dict[str, int], npt.NDArray[np.int32]]: ...
def read_layout(path: bytes) -> dict[str, int]: ...
def encode(
    pixels: npt.NDArray[np.integer] | npt.NDArray[np.bool_],
    header: tuple[int, int, int, int, int, int],
    *,
    leading: bytes,
    skipped: int,
    codes: npt.NDArray[np.uint8] | None,
    pad_code: int,
    table_padding: bytes,
    trailing: bytes,
) -> bytes: ...
def write(
    path: bytes,
    pixels: npt.NDArray[np.integer] | npt.NDArray[np.bool_],
    header: tuple[int, int, int, int, int, int],
    *,
    fsync: bool = False,
    stop: object | None = None,
    after_step: Callable[[str], object] | None = None,
) -> None: ...

class Replacement:
    """Replaces an output (a file, or with folder=True a folder) atomically:
    write the new output under ``temporary``, then commit()."""

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, folder: bool = False) -> None: ...
    @property
    def temporary(self) -> str: ...
    @property
    def committed(self) -> bool: ...
    def commit(self, *, fsync: bool = False) -> None: ...
    def discard(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> Literal[False]: ...
