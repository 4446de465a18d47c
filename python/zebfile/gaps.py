"""Invalid pixels: the gaps between detector modules and dead pixels.

Detectors mark pixels that hold no measurement with negative values (-1 for
the gaps between modules, -2 for dead or masked pixels), which no real count
can take. Statistics, previews and contrast limits leave them out, and the
exports carry them as a mask beside the data.

``invalid`` says which pixels are invalid, wherever a function takes it:
``"negative"`` (the default) for every value below zero; ``None`` for none;
an integer or a sequence of integers for exactly those values; or a callable
that takes the image and returns a boolean array of its shape.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

Invalid = str | int | Sequence[int] | Callable[[np.ndarray], Any] | None

NEGATIVE = "negative"


def invalid_mask(image: npt.ArrayLike, invalid: Invalid = NEGATIVE) -> npt.NDArray[np.bool_]:
    """A boolean array of the image's shape, True where a pixel is invalid."""
    image = np.asarray(image)
    if invalid is None:
        return np.zeros(image.shape, dtype=bool)
    if isinstance(invalid, str):
        if invalid != NEGATIVE:
            raise ValueError(f"invalid must be {NEGATIVE!r}, None, values or a callable, not {invalid!r}")
        return image < 0
    if callable(invalid):
        mask = np.asarray(invalid(image), dtype=bool)
        if mask.shape != image.shape:
            raise ValueError(f"the invalid-pixel callable returned shape {mask.shape}, the image is {image.shape}")
        return mask
    return np.isin(image, np.asarray(invalid, dtype=np.int64))


def parse_invalid(text: str) -> Invalid:
    """The ``invalid`` a command-line word names: ``negative``, ``none``, or
    integer values separated by commas (``-1,-2``).

    Raises ValueError saying what is accepted.
    """
    word = text.strip().lower()
    if word == NEGATIVE:
        return NEGATIVE
    if word == "none":
        return None
    try:
        values = tuple(int(value) for value in word.split(","))
    except ValueError:
        raise ValueError(f"invalid pixels are 'negative', 'none' or integer values separated by commas "
                         f"(such as -1,-2), not {text!r}") from None
    outside = [value for value in values if not -2**31 <= value < 2**31]
    if outside:
        raise ValueError(f"{outside[0]} is no pixel value: pixels are 32-bit integers")
    return values


def describe_invalid(invalid: Invalid) -> str:
    """A few words saying which pixels ``invalid`` makes invalid."""
    if invalid is None:
        return "none counted"
    if isinstance(invalid, str):
        return "values below 0"
    if callable(invalid):
        return f"chosen by {getattr(invalid, '__name__', 'a callable')}"
    values = [invalid] if isinstance(invalid, int) else list(invalid)
    return "values " + ", ".join(str(value) for value in values)
