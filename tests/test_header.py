"""The header dict and everything in front of the pixel section."""

import struct

import numpy as np
import pytest

import libzeb
from zebfile import HEADER_FIELDS, encode
from zebfile.testing import assemble


def test_header_dict_holds_the_six_fields_in_file_order(read_bytes):
    header, pixels = read_bytes(
        assemble(version=7, width=3, height=2, bits_per_pixel=12, bytes_per_pixel=2,
                 pixels=bytes(12))
    )
    assert list(header) == list(HEADER_FIELDS)
    assert header == {"version": 7, "width": 3, "height": 2, "bits_per_pixel": 12,
                      "bytes_per_pixel": 2, "compressed": 0}
    assert all(type(value) is int for value in header.values())
    assert pixels.dtype == np.int32 and pixels.ndim == 1 and pixels.shape == (6,)
    assert pixels.flags.c_contiguous and pixels.flags.writeable and pixels.flags.owndata


@pytest.mark.parametrize("field", ["version", "bits_per_pixel", "bytes_per_pixel", "compressed"])
def test_header_fields_are_sign_extended(read_bytes, field):
    fields = dict(width=1, height=1, pixels=bytes(4))
    fields[field] = -1  # stored as FF FF FF FF
    data = assemble(**fields)
    assert data.count(b"\xff\xff\xff\xff") == 1
    header, _ = read_bytes(data)
    assert header[field] == -1


@pytest.mark.parametrize("leading", [bytes(8), b"\xff" * 8, b"ABCDEFGH", bytes(range(8))])
def test_leading_bytes_are_ignored(read_bytes, leading):
    header, pixels = read_bytes(encode(np.array([[1, -2], [3, 4]]), leading=leading))
    assert header["width"] == 2
    assert pixels.tolist() == [1, -2, 3, 4]


@pytest.mark.parametrize("table", [b"", b"\x03\xff\x00\x01\x02\x03"])
@pytest.mark.parametrize("skipped", [0, -1, 0x12345678])
def test_raw_image_skips_table_and_skipped_field(read_bytes, table, skipped):
    pixels = struct.pack("<3i", 10, -20, 30)
    data = assemble(width=3, height=1, table=table, skipped=skipped, pixels=pixels)
    assert data.index(pixels) == 40 + len(table)
    _, result = read_bytes(data)
    assert result.tolist() == [10, -20, 30]


def test_any_nonzero_compressed_value_means_compressed(read_bytes):
    image = np.array([[5, 6], [7, 9]])
    one = encode(image, compressed=1)
    seven = encode(image, compressed=7)
    header, pixels = read_bytes(seven)
    assert header["compressed"] == 7
    assert pixels.tolist() == read_bytes(one)[1].tolist() == [5, 6, 7, 9]


def test_bytes_after_the_pixel_section_are_ignored(read_bytes):
    image = np.array([[1, 2, 3], [4, 5, 6]])
    for compressed in (0, 1):
        _, pixels = read_bytes(encode(image, compressed=compressed, trailing=b"\x03" * 100))
        assert pixels.tolist() == [1, 2, 3, 4, 5, 6]


def test_empty_image_reads_nothing_after_the_skipped_field(read_bytes):
    for width, height in [(0, 0), (0, 5), (5, 0)]:
        header, pixels = read_bytes(assemble(width=width, height=height, compressed=1))
        assert (header["width"], header["height"]) == (width, height)
        assert pixels.shape == (0,) and pixels.dtype == np.int32


_GOOD = assemble(width=2, height=1, table=b"\x00" * 6, pixels=bytes(8))

LAYOUT_ERRORS = [
    # (case, file bytes, exception, message pattern)
    ("empty file", b"", ValueError, "cut short in the leading bytes at offset 0: 0 of 8"),
    ("cut in leading bytes", _GOOD[:5], ValueError, "leading bytes at offset 0: 5 of 8"),
    ("cut in header", _GOOD[:20], ValueError, "cut short in the header at offset 8: 12 of 24"),
    ("cut in table length", _GOOD[:34], ValueError, "lookup table length at offset 32: 2 of 4"),
    ("cut in table", _GOOD[:39], ValueError,
     "lookup table of 6 bytes at offset 36 runs past the end of the 39-byte file"),
    ("cut in skipped field", _GOOD[:44], ValueError,
     "field after the lookup table at offset 42: 2 of 4"),
    ("huge table length", assemble(width=1, height=1, table_length=2**31 - 1, pixels=bytes(20)),
     ValueError, "lookup table of 2147483647 bytes at offset 36 runs past the end of the 60-byte file"),
    ("negative table length", assemble(width=1, height=1, table_length=-5, pixels=bytes(4)),
     MemoryError, "lookup table length -5 at offset 32 is negative"),
    ("negative width", assemble(width=-3, height=1), ValueError, "width -3 is negative"),
    ("negative height", assemble(width=3, height=-2**31), ValueError, "height -2147483648 is negative"),
    ("pixel count over int32", assemble(width=46341, height=46341), ValueError,
     r"width 46341 x height 46341 = 2147488281 pixels is more than a 32-bit pixel count"),
    ("pixel count far over int32", assemble(width=2**31 - 1, height=2**31 - 1), ValueError,
     "= 4611686014132420609 pixels"),
]


@pytest.mark.parametrize(
    "data, error, message", [case[1:] for case in LAYOUT_ERRORS], ids=[case[0] for case in LAYOUT_ERRORS]
)
def test_layout_errors(zeb_path, data, error, message):
    path = zeb_path(data)
    with pytest.raises(error, match=message) as caught:
        libzeb.zebreader(path)
    assert str(caught.value).endswith(f" (in {path!r})")


@pytest.mark.parametrize(
    "data, message",
    [
        (_GOOD[:39], "cut short in the lookup table at offset 36: 3 of 6 bytes"),
        (assemble(width=1, height=1, table_length=2**31 - 1, pixels=bytes(20)),
         "cut short in the lookup table at offset 36: 24 of 2147483647 bytes"),
        (_GOOD[:44], "field after the lookup table at offset 42: 2 of 4"),
    ],
    ids=["cut table", "huge table length", "cut skipped field"],
)
def test_layout_errors_without_a_known_file_size(read_piped, data, message):
    with pytest.raises(ValueError, match=message):
        read_piped(data)


def test_largest_pixel_count_is_allowed_before_pixels_are_read(read_bytes):
    """2^31 - 1 pixels pass the count check; the file is too short for them."""
    data = assemble(width=2**31 - 1, height=1, compressed=1)
    with pytest.raises(ValueError, match="compressed pixel section at offset 40 needs 8589934588 bytes"):
        read_bytes(data)
