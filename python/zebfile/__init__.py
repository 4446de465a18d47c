"""Companion package for zeb image files: reading into 2-D images, headers
alone, and writing.

The one-file reader is the extension module ``libzeb``; everything beyond
that one call lives here.
"""

from .read import imread, read_header
from .write import HEADER_FIELDS, assemble, differences, encode, narrowest_codes, write, write_stack

__all__ = ["HEADER_FIELDS", "assemble", "differences", "encode", "imread", "narrowest_codes", "read_header", "write", "write_stack"]
