"""Companion package for zeb image files: reading into 2-D images (also into
caller memory and from bytes), headers alone, many frames at once, lazy Dask
stacks, and writing.

The one-file reader is the extension module ``libzeb``; everything beyond
that one call lives here.
"""

from .live import FollowWarning, follow
from .read import decode, imread, read_header
from .stack import frame_paths, lazy_stack, read_stack
from .write import HEADER_FIELDS, assemble, differences, encode, narrowest_codes, write, write_stack

__all__ = ["HEADER_FIELDS", "FollowWarning", "assemble", "decode", "differences", "encode", "follow", "frame_paths",
           "imread", "lazy_stack", "narrowest_codes", "read_header", "read_stack", "write", "write_stack"]
