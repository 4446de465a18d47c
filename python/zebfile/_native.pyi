# The compiled module zebfile._native: the decoding core with the
# interpreter lock released. Its public face is zebfile.read and
# zebfile.stack; these are their building blocks.
from collections.abc import Buffer

import numpy as np
import numpy.typing as npt

def read_file(path: bytes, out: npt.NDArray[np.int32] | None = None) -> tuple[dict[str, int], npt.NDArray[np.int32]]: ...
def decode_bytes(data: Buffer, out: npt.NDArray[np.int32] | None = None) -> tuple[dict[str, int], npt.NDArray[np.int32]]: ...
def read_layout(path: bytes) -> dict[str, int]: ...
