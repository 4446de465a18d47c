"""An imageio v3 plugin for zeb files.

    import imageio.v3 as iio
    import zebfile                                # registers the plugin for .zeb

    image = iio.imread("frame.zeb")                # (height, width) int32
    iio.improps("frame.zeb").shape                 # from the header alone
    iio.immeta("frame.zeb")                        # the header
    iio.imwrite("copy.zeb", image)                 # compressed, exact

imageio chooses a plugin by the file extension among those registered in
``imageio.config``; ``import zebfile`` registers this one there as
``"zebfile"`` for ``.zeb`` (see ``zebfile._imageio``), in either import
order. ``plugin=ZebPlugin`` (or ``plugin="zebfile"``) works without the
extension, for bytes and file objects too.

An http(s) URL is fetched by zebfile through fsspec (``improps`` and
``immeta`` with one range request for the header; options through
``iio.imopen(url, "r", plugin=ZebPlugin, storage_options={...})``). Other
stores go through an open file, ``fsspec.open("s3://bucket/f.zeb").open()``,
since imageio takes any other name for a local path.

A zeb file holds one image: index 0 (or None) reads it, ``...`` reads it as a
batch of one, shaped (1, height, width). Bytes and file objects are decoded
in memory and named ``<bytes>`` in messages.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from typing import Any

import numpy as np

from .export import require

require("imageio", "zebfile.imageio_plugin")

import imageio.config  # noqa: E402
from imageio.core.request import URI_BYTES, URI_FILENAME, InitializationError, IOMode, Request  # noqa: E402
from imageio.core.v3_plugin_api import ImageProperties, PluginV3  # noqa: E402

from . import _sources  # noqa: E402
from ._imageio import register  # noqa: E402
from ._format import HEADER_FIELDS, HEADER_SIZE, in_file, parse_header  # noqa: E402
from .read import decode, imread, read_header  # noqa: E402
from .write import encode, write  # noqa: E402

IN_MEMORY = "<bytes>"


class ZebPlugin(PluginV3):
    """Reads and writes zeb files for imageio's v3 API."""

    def __init__(self, request: Request, *, storage_options: dict[str, Any] | None = None) -> None:
        super().__init__(request)
        self._path: str | None = None
        self._data: bytes | None = None
        self._options = storage_options
        if request.mode.io_mode != IOMode.read:
            return
        try:
            if _sources.is_url(request.raw_uri):
                # Fetched by zebfile (the header in one small range), not
                # downloaded whole by imageio.
                self._path = request.raw_uri
                self._header = read_header(self._path, storage_options=storage_options)
            elif request._uri_type == URI_FILENAME:
                self._path = request.get_local_filename()
                self._header = read_header(self._path)
            else:
                # Bytes, file objects and downloads are read into memory and
                # decoded there: a temporary copy would give messages the
                # name of a file the user never made.
                self._data = request.get_file().read()
                self._header = parse_header(self._data[:HEADER_SIZE], IN_MEMORY)
        except ValueError as error:
            raise InitializationError(f"not a zeb file: {error}") from error

    @property
    def _name(self) -> str:
        uri = self.request.raw_uri
        return _sources.name_of(uri) if isinstance(uri, (str, bytes, os.PathLike)) and self._data is None else IN_MEMORY

    def _check_index(self, index: Any) -> bool:
        """Whether the result takes a batch axis; refuses indices past the one image."""
        if index is Ellipsis:
            return True
        if index not in (None, 0):
            raise IndexError(f"a zeb file holds one image; index {index} is out of range")
        return False

    def read(self, *, index: Any = None) -> np.ndarray:
        batch = self._check_index(index)
        if self._path is not None:
            image = imread(self._path, storage_options=self._options)[1]
        elif self._data is not None:
            try:
                image = decode(self._data)[1]
            except (ValueError, MemoryError) as error:
                raise type(error)(f"{error}{in_file(IN_MEMORY)}") from None
        else:
            raise ValueError(f"{self._name} was opened for writing")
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
        ``bytes_per_pixel``. A file is written as ``zebfile.write`` writes
        it (a new file under a temporary name, renamed; a FIFO or
        /dev/stdout written into); with ``"<bytes>"`` as the target the
        bytes are returned.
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


register(imageio.config)
