// Compressed-pixel kernels. Each decodes table-byte groups (four
// differences per table byte) straight from a contiguous window of the
// input, and stops when the window holds less than one step's bytes (16 for
// the scalar and SSSE3 kernels, 32 for AVX2) or the image has fewer pixels
// left than a step decodes (the scalar kernel also decodes a last group of
// fewer than four).
//
// The layout has been checked before (no code is 3, the table holds every
// code, the section's size matches them), so the kernels trust their input
// and only read what they are allowed to: at most `end - src` bytes, and
// table bytes for pixels below `count`.
#pragma once

#include <cstdint>
#include <span>

namespace zeb {

// Bytes of one difference, by width code; code 3 is invalid and never
// reaches a kernel (the vector kernels' tables treat it as taking none).
inline constexpr int code_bytes[4] = {1, 2, 4, 0};

// Decodes pixels j, j+1, ... (j starts a table-byte group) and returns the
// index of the first pixel left undecoded. Advances src past the
// differences it used.
using Kernel = int64_t (*)(const uint8_t *&src, const uint8_t *end, const uint8_t *table,
                           uint32_t *p, int64_t width, int64_t j, int64_t count);

struct KernelInfo {
    const char *name;
    Kernel run;
    int64_t min_width;  // vector kernels read the row above as whole vectors
};

// The portable kernel, also used for the last bytes of every section.
int64_t decode_groups_scalar(const uint8_t *&src, const uint8_t *end, const uint8_t *table,
                             uint32_t *p, int64_t width, int64_t j, int64_t count);

// Every kernel this CPU can run, portable scalar first.
std::span<const KernelInfo> available_kernels();

// The fastest available kernel for this width.
Kernel best_kernel(int64_t width);

}  // namespace zeb
