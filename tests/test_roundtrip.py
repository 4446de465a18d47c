"""Images written by zebfile read back exactly."""

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra import numpy as hnp

import zebfile
import zebfile.testing
from zebfile import encode

INT32 = st.integers(-(2**31), 2**31 - 1)


@st.composite
def images(draw, max_side=24):
    height = draw(st.integers(1, max_side))
    width = draw(st.integers(1, max_side))
    # Smooth images give 1-byte differences; mixing in full-range values and
    # large steps gives 2- and 4-byte ones and wraparound.
    base = draw(INT32)
    steps = draw(hnp.arrays(np.int64, (height, width),
                            elements=st.one_of(st.integers(-100, 100), st.integers(-40000, 40000), INT32)))
    image = (base + np.cumsum(steps, axis=1)) & 0xFFFFFFFF
    return image.astype(np.uint32).view(np.int32)


@given(image=images(), compressed=st.sampled_from([1, 7, -1]))
def test_compressed_round_trip(read_bytes, image, compressed):
    data = encode(image, compressed=compressed)
    header, pixels = read_bytes(data)
    assert (header["height"], header["width"], header["compressed"]) == (*image.shape, compressed)
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)


@given(image=images(), bytes_per_pixel=st.integers(1, 4))
def test_raw_round_trip(read_bytes, image, bytes_per_pixel):
    if bytes_per_pixel < 4:
        image = image.astype(np.int64) & ((1 << (8 * bytes_per_pixel)) - 1)
    data = encode(image, compressed=False, bytes_per_pixel=bytes_per_pixel)
    header, pixels = read_bytes(data)
    assert header["bytes_per_pixel"] == bytes_per_pixel
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)


@settings(max_examples=25)
@given(image=images(max_side=12), compressed=st.booleans())
def test_round_trip_through_a_pipe(read_piped, image, compressed):
    _, pixels = read_piped(encode(image, compressed=compressed))
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)


@given(image=images(max_side=10), forced=st.sampled_from([1, 2]))
def test_wider_codes_than_needed_read_the_same(read_bytes, image, forced):
    if image.shape[0] < 2:
        image = np.vstack([image, image])
    codes = np.maximum(zebfile.testing.narrowest_codes(zebfile.testing.differences(image.ravel().astype(np.int64),
                                                                   image.shape[1])), forced)
    _, pixels = read_bytes(encode(image, codes=codes, pad_code=3))
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)


def detector_frame(height, width, seed=1):
    """Smooth background, noise and a few bright spots: all three code widths."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    image = 1000 + 20 * np.sin(x / 37.0) + 15 * np.cos(y / 23.0) + rng.normal(0, 3, (height, width))
    for cy, cx, peak in [(height // 3, width // 4, 60000), (height // 2, width // 2, 5_000_000)]:
        image += peak * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / 8.0)
    return np.round(image).astype(np.int32)


@pytest.mark.parametrize("width, height", [(1031, 997), (1, 900_001), (900_001, 2)])
def test_large_compressed_images_cross_buffer_refills(read_any, width, height):
    image = detector_frame(height, width)
    data = encode(image)
    assert len(data) > 3 * 256 * 1024
    _, pixels = read_any(data)
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)


@pytest.mark.parametrize("bytes_per_pixel", [1, 2, 3, 4])
def test_large_raw_images_cross_buffer_refills(read_any, bytes_per_pixel):
    rng = np.random.default_rng(bytes_per_pixel)
    high = 2**31 if bytes_per_pixel == 4 else 1 << (8 * bytes_per_pixel)
    low = -(2**31) if bytes_per_pixel == 4 else 0
    image = rng.integers(low, high, size=(613, 1009), dtype=np.int64)
    data = encode(image, compressed=False, bytes_per_pixel=bytes_per_pixel)
    _, pixels = read_any(data)
    np.testing.assert_array_equal(pixels.reshape(image.shape), image)
    # Cut inside a pixel near the end: the cut pixel keeps its low bytes.
    cut = data[: len(data) - 1000 * bytes_per_pixel - 1]
    _, pixels = read_any(cut)
    flat = image.ravel()
    whole = flat.size - 1001
    np.testing.assert_array_equal(pixels[:whole], flat[:whole])
    low_bytes = int(flat[whole]) & ((1 << (8 * (bytes_per_pixel - 1))) - 1)
    assert pixels[whole] == low_bytes
    assert not pixels[whole + 1:].any()
