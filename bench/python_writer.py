"""The pure-Python zeb writer as it was before the native encoder: the
baseline of bench/writing.py and the oracle the tests compare encode() with.

Kept unchanged apart from this note and its file-layout helpers, which now
come from zebfile.testing (plain NumPy, independent of the native encoder);
not part of the package.
"""

from __future__ import annotations

import os
import secrets

import numpy as np
import numpy.typing as npt

from zebfile.testing import assemble, differences, narrowest_codes

_CODE_BYTES = np.array([1, 2, 4, 0], dtype=np.uint8)


def _flat_pixels(image: npt.ArrayLike, width: int | None, height: int | None):
    array = np.asarray(image)
    if array.dtype.kind not in "iub":
        raise TypeError(f"image must hold integers, not {array.dtype}")
    if array.ndim == 2:
        if width is not None or height is not None:
            if (height, width) != array.shape:
                raise ValueError(f"width {width} and height {height} do not match shape {array.shape}")
        height, width = array.shape
    elif array.ndim == 1:
        if width is None or height is None:
            raise ValueError("a 1-D image needs width and height")
        if width < 0 or height < 0 or width * height != array.size:
            raise ValueError(f"{array.size} pixels do not make a {width} x {height} image")
    else:
        raise ValueError(f"image must be 1-D or 2-D, not {array.ndim}-D")
    flat = array.reshape(-1).astype(np.int64)
    if flat.size and (flat.min() < -(2**31) or flat.max() >= 2**31):
        raise ValueError("pixel values must fit a signed 32-bit integer")
    return flat, int(width), int(height)


def _raw_section(flat: np.ndarray, bytes_per_pixel: int) -> bytes:
    if bytes_per_pixel <= 0:
        if flat.any():
            raise ValueError(f"bytes_per_pixel {bytes_per_pixel} stores no pixel bytes, so every pixel must be 0")
        return b""
    if bytes_per_pixel > 4:
        raise ValueError(f"bytes_per_pixel {bytes_per_pixel} is too large: at most 4 bytes fit a 32-bit value")
    if bytes_per_pixel < 4:
        limit = 1 << (8 * bytes_per_pixel)
        if flat.size and (flat.min() < 0 or flat.max() >= limit):
            raise ValueError(
                f"raw {bytes_per_pixel}-byte pixels read back as 0 .. {limit - 1}; "
                f"values {flat.min()} .. {flat.max()} would not"
            )
    as_bytes = flat.astype("<i4").view(np.uint8).reshape(-1, 4)
    return as_bytes[:, :bytes_per_pixel].tobytes()


def _compressed_section(
    flat: np.ndarray, width: int, height: int, codes: npt.ArrayLike | None, pad_code: int
) -> tuple[bytes, bytes]:
    """Returns (lookup table, pixel section)."""
    if flat.size == 0:
        return b"", b""
    raw_count = width if height == 1 else width + 1
    head = flat[:raw_count].astype("<i4").tobytes()
    d = differences(flat, width)  # empty for a single row
    if codes is None:
        codes = narrowest_codes(d)
    else:
        codes = np.asarray(codes, dtype=np.uint8)
        if codes.shape != d.shape:
            raise ValueError(f"{codes.size} codes given, the image needs {d.size}")
        if codes.size and codes.max() > 3:
            raise ValueError("width codes are 0 .. 3")
    padded = np.full(-(-codes.size // 4) * 4, pad_code, dtype=np.uint8)
    padded[: codes.size] = codes
    quads = padded.reshape(-1, 4)
    table = quads[:, 0] | quads[:, 1] << 2 | quads[:, 2] << 4 | quads[:, 3] << 6
    # Difference k takes the low lengths[k] bytes of its little-endian int32,
    # from offset starts[k] of the section.
    d_bytes = d.astype("<i4").view(np.uint8).reshape(-1, 4)
    lengths = _CODE_BYTES.take(codes)
    ends = np.cumsum(lengths, dtype=np.int64)
    section = np.empty(len(head) + (int(ends[-1]) if ends.size else 0), dtype=np.uint8)
    section[: len(head)] = np.frombuffer(head, dtype=np.uint8)
    starts = ends - lengths + len(head)
    for i in range(4):
        if i == 0 and (codes.size == 0 or codes.max() < 3):
            section[starts] = d_bytes[:, 0]  # every difference has a first byte
            continue
        wider = np.flatnonzero(lengths > i)
        section[starts[wider] + i] = d_bytes[wider, i]
    return table.astype(np.uint8).tobytes(), section.tobytes()


def encode(
    image: npt.ArrayLike,
    *,
    compressed: bool | int = True,
    width: int | None = None,
    height: int | None = None,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
    leading: bytes = bytes(8),
    codes: npt.ArrayLike | None = None,
    pad_code: int = 0,
    table_padding: bytes = b"",
    skipped: int = 0,
    trailing: bytes = b"",
) -> bytes:
    """Returns the bytes of a zeb file holding ``image``.

    ``image`` is 2-D (height, width), or 1-D with ``width`` and ``height``.
    Compressed files use the narrowest width code for each difference unless
    ``codes`` forces them (one per pixel after the first row and one more);
    ``pad_code`` fills the unused pairs of the last table byte,
    ``table_padding`` is appended to the table and ``trailing`` to the file.
    ``compressed`` may be any int; it is stored as given (True as 1).
    """
    flat, width, height = _flat_pixels(image, width, height)
    flag = int(compressed)
    if bytes_per_pixel is None:
        bytes_per_pixel = 4
    if bits_per_pixel is None:
        bits_per_pixel = 8 * bytes_per_pixel
    if flag:
        table, section = _compressed_section(flat, width, height, codes, pad_code)
    else:
        if codes is not None:
            raise ValueError("codes apply to compressed files only")
        table, section = b"", _raw_section(flat, bytes_per_pixel)
    return assemble(
        width=width, height=height, version=version, bits_per_pixel=bits_per_pixel,
        bytes_per_pixel=bytes_per_pixel, compressed=flag, table=table + bytes(table_padding),
        skipped=skipped, pixels=section, leading=leading,
    ) + bytes(trailing)


def write(
    path: str | os.PathLike[str],
    image: npt.ArrayLike,
    *,
    compressed: bool | int = True,
    width: int | None = None,
    height: int | None = None,
    version: int = 1,
    bits_per_pixel: int | None = None,
    bytes_per_pixel: int | None = None,
) -> None:
    """Writes ``image`` to ``path`` as a zeb file.

    ``image`` is a 2-D integer array (height, width), or 1-D with ``width``
    and ``height``. Compressed files (the default) hold any int32 values and
    use the narrowest difference code for each pixel. Raw files store
    ``bytes_per_pixel`` bytes a pixel (default 4); values that would not read
    back the same (negative or too large for fewer than 4 bytes) raise
    ValueError. ``bits_per_pixel`` defaults to 8 * ``bytes_per_pixel``.

    The bytes go to a temporary file in the same folder, renamed into place
    once complete, so a crash never leaves a half-written file under ``path``.
    """
    data = encode(image, compressed=compressed, width=width, height=height, version=version,
                  bits_per_pixel=bits_per_pixel, bytes_per_pixel=bytes_per_pixel)
    path = os.fspath(path)
    folder, name = os.path.split(os.path.abspath(path))
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            # O_EXCL: never write through a file or link someone else made;
            # mode 0o666 lets the umask decide permissions, as open() does.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
