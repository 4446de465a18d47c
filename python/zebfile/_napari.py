"""The napari reader, contributed through ``napari.yaml``.

A ``.zeb`` file opens as an image layer; a folder of frames, or several
files opened as a stack, opens as one lazy stack (one Dask chunk per frame)
with a frame slider. The header goes into the layer's metadata.
"""

from __future__ import annotations

import glob
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from . import _sources
from .gaps import invalid_mask
from .read import imread
from .stack import frame_paths, lazy_stack, read_headers

LayerData = tuple[Any, dict[str, Any], str]


def contrast_limits(image: np.ndarray) -> tuple[float, float]:
    """Limits that show a detector frame's background and its bright spots.

    A frame's spots can be ten thousand times its background, so the full
    range shows a black square with a few dots. The 0.5th to 99.5th
    percentiles of the valid pixels spread the background over the grey
    levels and show the spots (well under 1 % of the pixels) saturated
    white. Gap and dead pixels (see ``zebfile.gaps``) are left out: a
    detector's module gaps are often more than 0.5 % of its pixels, and
    counted in they would pull the lower limit down to -1 or -2.
    """
    valid = image[~invalid_mask(image)]
    if not valid.size:
        return 0.0, 1.0
    low, high = (float(v) for v in np.percentile(valid, [0.5, 99.5]))
    if high <= low:
        high = float(valid.max())
    if high <= low:
        high = low + 1
    return low, high


def _is_frame(path: str) -> bool:
    return path.lower().endswith(".zeb") and (_sources.is_url(path) or os.path.isfile(path))


def get_reader(path: str | Sequence[str]) -> Callable[[Any], list[LayerData]] | None:
    """napari's reader hook: a reader for zeb files and folders of them, else None."""
    if not isinstance(path, (str, os.PathLike)):
        return read_stack_layer if path and all(_is_frame(os.fspath(p)) for p in path) else None
    name = os.fspath(path)
    if _sources.is_url(name) and (name.endswith("/") or _sources.has_magic(name)):
        return read_stack_layer  # a folder or pattern of frames in a store
    if os.path.isdir(name):
        return read_stack_layer if glob.glob(os.path.join(glob.escape(name), "*.zeb")) else None
    return read_frame_layer if name.lower().endswith(".zeb") else None


def read_frame_layer(path: str) -> list[LayerData]:
    header, image = imread(path)
    name = os.path.splitext(os.path.basename(path))[0]
    return [(image, {"name": name, "metadata": {"header": header, "path": _sources.name_of(path)},
                     "contrast_limits": contrast_limits(image)}, "image")]


def read_stack_layer(path: str | Sequence[str]) -> list[LayerData]:
    paths = frame_paths(path)
    headers, _ = read_headers(paths)
    stack = lazy_stack(paths, headers=headers)
    # Limits from the first frame alone: computing them over the whole
    # stack would read every frame before the first is shown.
    limits = contrast_limits(np.asarray(stack[0]))
    name = os.path.basename(os.path.normpath(path)) if isinstance(path, str) else "zeb stack"
    shown = [_sources.name_of(p) for p in paths]
    return [(stack, {"name": name, "metadata": {"headers": headers, "paths": shown},
                     "contrast_limits": limits}, "image")]
