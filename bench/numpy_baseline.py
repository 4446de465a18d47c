"""Benchmark baseline, not product code: a vectorised NumPy decoder.

With q[j] = p[j] - p[j-W], the predictor p[j] = p[j-1] + p[j-W] - p[j-W-1] + d[j]
becomes q[j] = q[j-1] + d[j]: q is a running sum of the differences, and each
row is the row above plus its slice of q. Assumes a well-formed file.
"""

import numpy as np


def numpy_decode(path):
    data = np.fromfile(path, dtype=np.uint8)
    version, width, height, bits, bpp, compressed, table_length = data[8:36].view("<i4")
    table = data[36:36 + table_length]
    section = data[40 + table_length:]
    count = int(width) * int(height)
    if compressed == 0:
        if bpp == 4:
            return section[: 4 * count].view("<i4").copy()
        pixels = section[: bpp * count].reshape(count, bpp).astype(np.uint32)
        return (pixels << (8 * np.arange(bpp, dtype=np.uint32))).sum(axis=1, dtype=np.uint32).view(np.int32)
    width = int(width)
    raw = section[: 4 * (width + 1)].view("<u4")
    n = count - width - 1
    codes = _CODES_OF_BYTE[table].reshape(-1)[:n]
    lengths = _CODE_BYTES[codes]
    starts = np.cumsum(lengths, dtype=np.int64)
    starts -= lengths
    starts += 4 * (width + 1)
    diffs = section.view(np.int8)[starts].astype(np.int32)
    for code, byte_count in ((1, 2), (2, 4)):
        s = starts[codes == code]
        value = np.zeros(s.size, dtype=np.uint32)
        for i in range(byte_count):
            value |= section[s + i].astype(np.uint32) << np.uint32(8 * i)
        diffs[codes == code] = value.view(np.int32) if byte_count == 4 else value.astype(np.uint16).view(np.int16)
    q = np.empty(count, dtype=np.uint32)
    q[:width] = raw[:width]
    q[width] = (raw[width:width + 1] - raw[:1])[0]  # array op: wraps without a warning
    np.cumsum(diffs.view(np.uint32), dtype=np.uint32, out=q[width + 1:])
    q[width + 1:] += q[width]
    return np.cumsum(q.reshape(int(height), width), axis=0, dtype=np.uint32).reshape(-1).view(np.int32)


# The four 2-bit codes of each table byte, lowest pair first, and their sizes.
_CODES_OF_BYTE = ((np.arange(256, dtype=np.uint8)[:, None] >> np.array([0, 2, 4, 6], dtype=np.uint8)) & 3).astype(np.uint8)
_CODE_BYTES = np.array([1, 2, 4, 0], dtype=np.int64)
