"""An imageio v3 plugin for zeb files.

    import imageio.v3 as iio
    from zebfile.imageio_plugin import ZebPlugin

    image = iio.imread("frame.zeb", plugin=ZebPlugin)    # (height, width) int32
    iio.improps("frame.zeb", plugin=ZebPlugin).shape      # from the header alone
    iio.immeta("frame.zeb", plugin=ZebPlugin)             # the header
    iio.imwrite("copy.zeb", image, plugin=ZebPlugin)      # compressed, exact

    iio.imread("https://host/run/frame.zeb", plugin=ZebPlugin)   # over HTTP
    iio.imread(fsspec.open("s3://bucket/frame.zeb").open(), plugin=ZebPlugin)

An http(s) URL is fetched through fsspec (``improps`` and ``immeta`` with one
range request for the header), options for it through
``iio.imopen(url, "r", plugin=ZebPlugin, storage_options={...})``; other
stores through an open file, since imageio takes any other name for a
local path.

A zeb file holds one image: index 0 (or None) reads it, ``...`` reads it as a
batch of one, shaped (1, height, width).
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

import numpy as np

from .export import require

require("imageio", "zebfile.imageio_plugin")

from imageio.core.request import URI_BYTES, URI_FILENAME, InitializationError, IOMode, Request  # noqa: E402
from imageio.core.v3_plugin_api import ImageProperties, PluginV3  # noqa: E402

from . import _sources  # noqa: E402
from .read import imread, read_header  # noqa: E402
from .write import HEADER_FIELDS, encode, write  # noqa: E402


class ZebPlugin(PluginV3):
    """Reads and writes zeb files for imageio's v3 API."""

    def __init__(self, request: Request, *, storage_options: dict[str, Any] | None = None) -> None:
        super().__init__(request)
        uri = request.raw_uri
        # Named in messages; bytes in memory are not spelt out.
        self._name = _sources.name_of(uri) if isinstance(uri, (str, os.PathLike)) else "<bytes or file object>"
        self._path: Any = None
        self._options = storage_options
        if request.mode.io_mode == IOMode.read:
            if _sources.is_url(uri):
                self._path = uri  # fetched by zebfile, not downloaded to a file by imageio
            elif request._uri_type == URI_FILENAME:
                self._path = request.get_local_filename()
            else:
                self._path = request.get_file()
                self._start = self._path.tell() if self._path.seekable() else None
            try:
                self._header = read_header(self._path, storage_options=storage_options)
            except ValueError as error:
                raise InitializationError(f"{self._name} is not a zeb file: {error}") from error

    def _check_index(self, index: Any) -> bool:
        """Whether the result takes a batch axis; refuses indices past the one image."""
        if index is Ellipsis:
            return True
        if index not in (None, 0):
            raise IndexError(f"a zeb file holds one image; index {index} is out of range")
        return False

    def read(self, *, index: Any = None) -> np.ndarray:
        batch = self._check_index(index)
        if self._path is None:
            raise ValueError(f"{self._name} was opened for writing")
        if _sources.is_file_object(self._path) and self._start is not None:
            self._path.seek(self._start)
        image = imread(self._path, storage_options=self._options)[1]
        return image[np.newaxis] if batch else image

    def iter(self) -> Iterator[np.ndarray]:
        yield self.read()

    def properties(self, index: Any = None) -> ImageProperties:
        batch = self._check_index(index)
        shape = (self._header["height"], self._header["width"])
        if min(shape) < 0:
            raise ValueError(f"{self._name}: the header gives a negative size {shape[1]} x {shape[0]}")
        if batch:
            return ImageProperties(shape=(1, *shape), dtype=np.dtype(np.int32), n_images=1, is_batch=True)
        return ImageProperties(shape=shape, dtype=np.dtype(np.int32))

    def metadata(self, index: Any = None, exclude_applied: bool = True) -> dict[str, Any]:
        self._check_index(index)
        header = {key: self._header[key] for key in HEADER_FIELDS}
        header["table_length"] = self._header["table_length"]
        return header

    def write(self, ndimage: Any, *, compressed: bool = True, **options: Any) -> bytes | None:
        """Writes one 2-D integer image (or a batch of one).

        ``options`` are `zebfile.write`'s: ``version``, ``bits_per_pixel``,
        ``bytes_per_pixel``. A file is written under a temporary name and
        renamed; with ``"<bytes>"`` as the target the bytes are returned.
        """
        image = np.asarray(ndimage)
        if image.ndim == 3 and image.shape[0] == 1:
            image = image[0]
        if image.ndim != 2:
            raise ValueError(f"a zeb file holds one 2-D image, not an array of shape {image.shape}")
        if self.request._uri_type == URI_FILENAME:
            write(self.request.get_local_filename(), image, compressed=compressed, **options)
            return None
        data = encode(image, compressed=compressed, **options)
        if self.request._uri_type == URI_BYTES:
            return data
        self.request.get_file().write(data)
        return None
