// Compressed-pixel kernels. Each decodes differences straight from a
// contiguous window of the input, and stops when the window holds less
// than one step's bytes or the image has fewer pixels left than a step
// decodes; the scalar kernel decodes down to the last pixel. Every kernel
// decodes whenever `kernel_window` bytes are in the window.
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

// The most bytes one step of any kernel reads: 16 differences of 4 bytes.
inline constexpr int64_t kernel_window = 64;

// Decodes pixels j, j+1, ... (j > width) and returns the index of the first
// pixel left undecoded. Advances src past the differences it used. The
// scalar and AVX-512 kernels start at any pixel; the SSSE3 and AVX2 kernels
// need j to start a table byte's group of four (j - width - 1 a multiple of
// 4), and stop at the start of one.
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

// Every kernel this CPU can run (capped by LIBZEB_KERNEL), portable scalar
// first, widest last.
std::span<const KernelInfo> available_kernels();

// The fastest available kernel for this width.
Kernel best_kernel(int64_t width);

}  // namespace zeb
