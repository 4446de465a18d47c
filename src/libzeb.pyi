"""Reads zeb image files."""

import numpy as np
import numpy.typing as npt

__version__: str

def zebreader(path: str | bytes | bytearray, /) -> tuple[dict[str, int], npt.NDArray[np.int32]]:
    """Reads one zeb file: (header dict, 1-D int32 pixels in row-major order).

    For a pathlib.Path p, pass str(p) or os.fsencode(p).
    """
