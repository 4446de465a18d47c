# The compiled module zebfile._native: the decoding core with the
# interpreter lock released. Its public face is zebfile.read and
# zebfile.stack; these are their building blocks.
from collections.abc import Buffer, Callable

import numpy as np
import numpy.typing as npt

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
