"""Pixel decoding, raw and compressed, from hand-made bytes."""

import struct
import tracemalloc

import numpy as np
import pytest

from zebfile import encode
from zebfile.testing import assemble


def i32(*values):
    return struct.pack(f"<{len(values)}i", *values)


def compressed(width, height, table, section, **fields):
    return assemble(width=width, height=height, compressed=1, table=bytes(table), pixels=section,
                    **fields)


def test_two_by_two_example(read_bytes):
    data = compressed(2, 2, [0x00], bytes.fromhex("0A000000 14000000 1E000000 FE"))
    assert read_bytes(data)[1].tolist() == [10, 20, 30, 38]


def test_row_start_uses_the_flat_neighbours(read_bytes):
    # 2 x 3: p3, p4, p5 from the three lowest codes of table byte 0 (all 1-byte).
    # p4 starts row 2: left p3 (end of row 1), above p2, upper-left p1 (end of row 0).
    data = compressed(2, 3, [0x00], i32(1, 2, 3) + struct.pack("<3b", 5, -1, 7))
    p3 = 3 + 2 - 1 + 5
    p4 = p3 + 3 - 2 - 1
    p5 = p4 + p3 - 3 + 7
    assert read_bytes(data)[1].tolist() == [1, 2, 3, p3, p4, p5]


def test_width_one_predicts_from_the_two_pixels_before(read_bytes):
    # With width 1, left and above are both p[j-1], upper-left is p[j-2].
    data = compressed(1, 4, [0b0100], i32(10, 13) + struct.pack("<bh", 1, -300))
    p2 = 13 + 13 - 10 + 1
    p3 = p2 + p2 - 13 - 300
    assert read_bytes(data)[1].tolist() == [10, 13, p2, p3]


@pytest.mark.parametrize(
    "code, difference_bytes, expected",
    [
        (0, b"\x7f", 127), (0, b"\x80", -128), (0, b"\xff", -1),
        (1, b"\x00\x80", -32768), (1, b"\xff\x7f", 32767), (1, b"\x34\x12", 0x1234),
        (2, b"\x00\x00\x00\x80", -(2**31)), (2, b"\x78\x56\x34\x12", 0x12345678),
    ],
)
def test_difference_widths_and_signs(read_bytes, code, difference_bytes, expected):
    # Prediction for p3 is 0 + 0 - 0, so p3 is the difference itself.
    data = compressed(2, 2, [code], i32(0, 0, 0) + difference_bytes)
    assert read_bytes(data)[1].tolist() == [0, 0, 0, expected]


def test_prediction_wraps_around_32_bits(read_bytes):
    # left 2147483647 + above 1 - upper-left 0 + 0 wraps to -2147483648
    data = compressed(2, 2, [0], i32(0, 1, 2**31 - 1) + b"\x00")
    assert read_bytes(data)[1].tolist() == [0, 1, 2**31 - 1, -(2**31)]


@pytest.mark.parametrize(
    "table",
    [[0x00, 0x00], [0x00, 0b11111100], [0x00, 0x00] + [0xFF] * 10],
    ids=["exact", "unused codes are 3", "padded with invalid codes"],
)
def test_three_by_three_uses_only_the_lowest_code_of_the_second_byte(read_bytes, table):
    image = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]])
    data = encode(image)
    body = data[40 + 2:]
    _, pixels = read_bytes(compressed(3, 3, table, body))
    assert pixels.tolist() == list(range(1, 10))


def test_only_the_first_code_of_a_two_by_two_table_is_used(read_bytes):
    data = compressed(2, 2, [0b11111100], i32(10, 20, 30) + b"\xfe")
    assert read_bytes(data)[1].tolist() == [10, 20, 30, 38]


def test_invalid_code_raises_value_error(read_bytes):
    # 5 x 2: codes 0, 1, 2 decode p6, p7, p8; code 3 stands for p9.
    section = i32(1, 2, 3, 4, 5, 6) + b"\x01" + b"\x01\x00" + b"\x01\x00\x00\x00"
    data = compressed(5, 2, [0b11100100], section)
    with pytest.raises(ValueError, match=r"^unrecogonized LUT value 3 for pixel 9 "
                                         r"\(lookup table byte 0, bits 6-7\) \(in '.*image0.zeb'\)$"):
        read_bytes(data)


def test_invalid_code_in_the_tail_byte(read_bytes):
    # 3 x 3: five codes, the fifth is the lowest pair of byte 1.
    data = compressed(3, 3, [0x00, 0x03], i32(*range(4)) + bytes(5))
    with pytest.raises(ValueError, match="^unrecogonized LUT value 3 for pixel 8 "):
        read_bytes(data)


@pytest.mark.parametrize("index", [0, 5, 31, 32, 34])
def test_invalid_code_anywhere_in_a_long_table(read_bytes, index):
    # 9 x 5: 35 codes, a whole 64-bit word of them and three more.
    image = np.arange(45).reshape(5, 9)
    codes = np.zeros(35, dtype=np.uint8)
    codes[-1] = 2  # the last code is used, not padding
    codes[index] = 3
    with pytest.raises(ValueError, match=f"^unrecogonized LUT value 3 for pixel {10 + index} "
                                         rf"\(lookup table byte {index // 4}, bits {2 * (index % 4)}-"):
        read_bytes(encode(image, codes=codes))


@pytest.mark.parametrize("width, height, table_bytes", [(2, 2, 0), (3, 3, 1), (5, 2, 0), (100, 3, 49)])
def test_table_shorter_than_needed_raises(read_any, width, height, table_bytes):
    needed = -(-(width * (height - 1) - 1) // 4)
    data = compressed(width, height, bytes(table_bytes), bytes(4 * width * height))
    with pytest.raises(ValueError, match=f"lookup table of {table_bytes} bytes is too short: "
                                         f"a {width} x {height} compressed image needs {needed}"):
        read_any(data)


@pytest.mark.parametrize("width", [1, 4])
def test_single_row_compressed_reads_the_row_raw(read_any, width):
    values = [7, -8, 2**31 - 1, -(2**31)][:width]
    # The table is ignored: not even an invalid code matters.
    data = compressed(width, 1, [0xFF], i32(*values) + b"trailing")
    assert read_any(data)[1].tolist() == values


@pytest.mark.parametrize("cut", [1, 4, 11, 12, 13, 14, 16, 17])
def test_compressed_section_cut_short_raises(read_any, cut):
    # 2 x 3: 12 raw bytes, then differences of 1, 2 and 4 bytes (19 in all).
    section = i32(1, 2, 3) + b"\x01" + b"\x02\x00" + b"\x03\x00\x00\x00"
    data = compressed(2, 3, [0b100100], section)
    assert read_any(data)[1].tolist() == [1, 2, 3, 5, 8, 13]
    with pytest.raises(ValueError, match="compressed pixel section"):
        read_any(data[: 41 + len(section) - cut])


@pytest.mark.parametrize("missing", [0, 1])
def test_compressed_section_of_exactly_the_needed_size(read_any, missing):
    # 3 x 2: 16 raw bytes, then differences of 4 and 1 bytes: 21 in all.
    section = i32(1, 2, 3, 4) + b"\x10\x00\x00\x00" + b"\xff"
    data = compressed(3, 2, [0b0010], section)[: 41 + len(section) - missing]
    if missing:
        with pytest.raises(ValueError, match=r"^compressed pixel section at offset 41 needs 21 bytes, "
                                             r"the file holds only 20 \(in '.*'\)$"):
            read_any(data)
    else:
        p4 = 4 + 2 - 1 + 16
        assert read_any(data)[1].tolist() == [1, 2, 3, 4, p4, p4 + 3 - 2 - 1]


def test_short_compressed_section_fails_before_the_pixel_array_is_made(read_bytes):
    image = np.zeros((512, 512), dtype=np.int32)  # a 1 MiB array from a 330 KiB file
    data = encode(image)[:-1]
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="the file holds only"):
            read_bytes(data)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < image.nbytes // 2


RAW_CASES = [
    # (bytes_per_pixel, pixel bytes, expected values)
    (1, b"\x00\x7f\x80\xff", [0, 127, 128, 255]),
    (2, b"\xff\xff\x00\x80\x34\x12\x01\x00", [65535, 32768, 0x1234, 1]),
    (3, b"\xff\xff\xff\x00\x00\x80\x56\x34\x12\x00\x00\x00", [16777215, 0x800000, 0x123456, 0]),
    (4, b"\xff\xff\xff\xff\x00\x00\x00\x80\x78\x56\x34\x12\x01\x00\x00\x00",
     [-1, -(2**31), 0x12345678, 1]),
]


@pytest.mark.parametrize("bytes_per_pixel, section, expected", RAW_CASES)
def test_raw_pixels_are_zero_extended(read_any, bytes_per_pixel, section, expected):
    data = assemble(width=2, height=2, bytes_per_pixel=bytes_per_pixel, pixels=section + b"\xee")
    assert read_any(data)[1].tolist() == expected


@pytest.mark.parametrize("bytes_per_pixel, section, expected", RAW_CASES)
@pytest.mark.parametrize("missing", [1, 2, 5])
def test_raw_section_cut_short_reads_as_zeros(read_any, bytes_per_pixel, section, expected, missing):
    """A cut pixel keeps the bytes that are there in its low-order bytes."""
    kept = section[: len(section) - missing] if missing < len(section) else b""
    data = assemble(width=2, height=2, bytes_per_pixel=bytes_per_pixel, pixels=kept)
    padded = kept + bytes(len(section) - len(kept))
    whole = [int.from_bytes(padded[i:i + bytes_per_pixel], "little", signed=bytes_per_pixel == 4)
             for i in range(0, len(padded), bytes_per_pixel)]
    assert read_any(data)[1].tolist() == whole


@pytest.mark.parametrize("bytes_per_pixel", [0, -1, -(2**31)])
def test_raw_without_pixel_bytes_is_all_zeros(read_any, bytes_per_pixel):
    data = assemble(width=3, height=2, bytes_per_pixel=bytes_per_pixel, pixels=b"\xff" * 24)
    assert read_any(data)[1].tolist() == [0] * 6


@pytest.mark.parametrize("bytes_per_pixel", [5, 8, 2**31 - 1])
def test_raw_pixels_wider_than_32_bits_are_refused(read_bytes, bytes_per_pixel):
    data = assemble(width=1, height=1, bytes_per_pixel=bytes_per_pixel, pixels=bytes(8))
    with pytest.raises(ValueError, match=f"bytes_per_pixel {bytes_per_pixel} is too large"):
        read_bytes(data)


def test_compressed_ignores_bytes_per_pixel(read_bytes):
    data = compressed(2, 2, [0], i32(10, 20, 30) + b"\xfe", bytes_per_pixel=9)
    assert read_bytes(data)[1].tolist() == [10, 20, 30, 38]
