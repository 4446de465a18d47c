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
    codes = np.unpackbits(table, bitorder="little").reshape(-1, 2)
    codes = (codes[:, 0] | codes[:, 1] << 1)[:n]
    lengths = np.array([1, 2, 4, 0], dtype=np.int64)[codes]
    starts = 4 * (width + 1) + np.cumsum(lengths) - lengths
    diffs = section[starts].astype(np.int8).astype(np.int32)
    two = codes == 1
    s = starts[two]
    diffs[two] = (section[s].astype(np.uint16) | section[s + 1].astype(np.uint16) << 8).view(np.int16)
    four = codes == 2
    s = starts[four]
    diffs[four] = (section[s].astype(np.uint32) | section[s + 1].astype(np.uint32) << 8
                   | section[s + 2].astype(np.uint32) << 16 | section[s + 3].astype(np.uint32) << 24).view(np.int32)
    q = np.empty(count, dtype=np.uint32)
    q[:width] = raw[:width]
    q[width] = (raw[width:width + 1] - raw[:1])[0]  # array op: wraps without a warning
    q[width + 1:] = q[width] + np.cumsum(diffs.view(np.uint32), dtype=np.uint32)
    return np.cumsum(q.reshape(int(height), width), axis=0, dtype=np.uint32).reshape(-1).view(np.int32)
