"""Companion package for zeb image files: reading into 2-D images (also into
caller memory and from bytes), headers alone, many frames at once, lazy Dask
stacks, and writing.

The one-file reader is the extension module ``libzeb``; everything beyond
that one call lives here. Helpers that build files by hand for tests are in
``zebfile.testing``.
"""

import sys

from . import _native
from ._format import HEADER_FIELDS
from .read import decode, imread, read_header
from .stack import frame_paths, lazy_stack, read_stack
from .write import encode, write, write_stack

if hasattr(_native, "__version__"):
    __version__: str = _native.__version__
else:  # a native module built before it carried its version
    from importlib.metadata import version

    __version__ = version("libzeb")

# imageio finds the plugin by the file extension once it is registered;
# registering imports the plugin, cheap once imageio itself is loaded, so it
# is done here only then (otherwise by importing zebfile.imageio_plugin).
if "imageio" in sys.modules:
    from . import imageio_plugin as _imageio_plugin  # noqa: F401

__all__ = ["HEADER_FIELDS", "__version__", "decode", "encode", "frame_paths", "imread", "lazy_stack",
           "read_header", "read_stack", "write", "write_stack"]
