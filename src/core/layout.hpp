// The zeb image file, everything before the pixel section. The core (this
// folder: reading, encoding, atomic replacement) knows nothing of Python:
// both extension modules, the fuzz target and zebcheck read through
// File/Input, read_layout() and decode_pixels().
//
// File layout (all integers little-endian two's complement):
//
//   offset  size  field
//        0     8  leading bytes, ignored
//        8     4  version            (passed through)
//       12     4  width              pixels per row
//       16     4  height             rows
//       20     4  bits_per_pixel     (passed through)
//       24     4  bytes_per_pixel    size of one raw pixel
//       28     4  compressed         0: raw pixels, anything else: compressed
//       32     4  table length L
//       36     L  lookup table       2-bit width codes, four per byte, low pair first
//     36+L     4  skipped field
//     40+L     -  pixel section; bytes after it are ignored
//
// Raw section: width * height values of bytes_per_pixel bytes, zero-extended
// to 32 bits. A section that ends early reads as zeros from there on.
//
// Compressed section: the first row and the next pixel as int32; every later
// pixel p[j] (flat row-major index, no special case at row starts) as
//   p[j] = p[j-1] + p[j-W] - p[j-W-1] + d      (32-bit wraparound)
// where d is a signed difference of 1, 2 or 4 bytes for width codes 0, 1, 2.
// Code 3 is invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/input.hpp"

namespace zeb {

// Leaves new elements uninitialised: the table is read straight over them,
// so zero-filling it first would be a wasted pass.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <class U>
    void construct(U *at) noexcept {
        ::new (static_cast<void *>(at)) U;
    }
    template <class U, class... Args>
    void construct(U *at, Args &&...args) {
        ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
    }
};

struct Header {
    int32_t version;
    int32_t width;
    int32_t height;
    int32_t bits_per_pixel;
    int32_t bytes_per_pixel;
    int32_t compressed;
};

// Everything before the pixel section, checked so that decode_pixels() can
// trust it: pixel_count fits int32, the table holds exactly the codes the
// compressed section uses and none of them is 3, and section_bytes is the
// size of the section those codes describe.
struct Layout {
    Header header;
    int64_t pixel_count;
    // The table bytes decoding uses: ceil(codes / 4) for a compressed image
    // of two rows or more, none otherwise. The rest of the file's table is
    // passed over, never held.
    std::vector<uint8_t, UninitialisedAllocator<uint8_t>> table;
    // Bytes of the pixel section that decoding reads: exact for a compressed
    // image; width * height * bytes_per_pixel for a raw one, which may be cut.
    int64_t section_bytes;
};

// The checks of the header fields that size an image, shared by the reader
// and the encoder: width and height are not negative, width * height fits
// int32, and a raw pixel takes at most 4 bytes. Returns width * height.
int64_t checked_pixel_count(const Header &h);

// Reads the header, the lookup table and the skipped field. Throws Error for
// a cut or inconsistent file before any pixel memory is needed.
Layout read_layout(Input &in);

// The one report of a compressed section that ends early: `held` of the
// `needed` bytes from offset `at` are there.
[[noreturn]] void fail_compressed_section_short(uint64_t at, int64_t needed, int64_t held);

}  // namespace zeb
