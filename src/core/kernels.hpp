// Compressed-pixel kernels. Each decodes whole table-byte groups (four
// differences per table byte) straight from a contiguous window of the
// input, and stops when the window or the image runs short; the caller
// decodes what is left one checked group at a time.
//
// The codes have been checked before (none is 3, the table is long enough),
// so the kernels only read what they are allowed to: at most `end - src`
// bytes, and table bytes for pixels below `count`.
#pragma once

#include <cstdint>
#include <span>

namespace zeb {

// Bytes of one difference, by width code; code 3 is invalid and takes none.
inline constexpr int code_bytes[4] = {1, 2, 4, 0};

// Decodes pixels j, j+1, ... and returns the index of the first pixel left
// undecoded (a multiple of four groups past the start). Advances src past
// the differences it used.
using Kernel = int64_t (*)(const uint8_t *&src, const uint8_t *end, const uint8_t *table,
                           uint32_t *p, int64_t width, int64_t j, int64_t count);

struct KernelInfo {
    const char *name;
    Kernel run;
    int64_t min_width;  // vector kernels read the row above as whole vectors
};

// Every kernel this CPU can run, portable scalar first.
std::span<const KernelInfo> available_kernels();

// The fastest available kernel for this width.
Kernel best_kernel(int64_t width);

}  // namespace zeb
