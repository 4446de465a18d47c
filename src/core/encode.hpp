// The encoder, the mirror of decode: pixels into the file described at the
// top of layout.hpp, written into an Output (a file or memory).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/layout.hpp"
#include "core/output.hpp"

namespace zeb {

// The pixel values a file of this header reads back unchanged, and what
// holds them, for error messages. Throws Error for a header no file can
// hold (checked_pixel_count: a negative size, more pixels than int32
// counts, a raw bytes_per_pixel above 4).
struct PixelRange {
    int64_t low, high;
    std::string holder;  // "a compressed file holds", "raw 2-byte pixels read back as", ...
};
PixelRange pixel_range(const Header &header);

// The caller's pixels as they are: width * height integers of one type in
// row-major order, 1, 2, 4 or 8 bytes each. The encoder only ever copies
// them, a block at a time; it checks the copy and writes the copy, so the
// bytes written are exactly the values checked even if the memory changes
// meanwhile (another thread writing to the array).
struct PixelSource {
    const void *values = nullptr;
    bool is_signed = true;
    int itemsize = 4;
};

struct EncodeOptions {
    Header header{};
    std::array<uint8_t, 8> leading{};
    int32_t skipped = 0;
    // One width code per difference to use instead of the narrowest; a
    // narrower code than needed keeps the low bytes, code 3 stores none.
    // For making damaged files in tests.
    std::span<const uint8_t> forced_codes;
    bool codes_forced = false;
    int pad_code = 0;  // the unused pairs of the last table byte
    std::span<const uint8_t> table_padding;
    std::span<const uint8_t> trailing;
};

// One image laid out as a file: the constructor checks the options and the
// header's sizes before anything is allocated; write() emits the bytes in
// one pass over the pixels, which must outlive the encoder, and throws
// Error naming the first pixel the header's form cannot hold (its value,
// row, column and flat index). Bytes already emitted by then are the
// caller's to discard.
//
// The lookup table comes before the differences it describes, so unless
// the codes are forced, write() leaves room for it, fills it in while it
// writes the differences and patches it in at the end.
class Encoder {
public:
    Encoder(const PixelSource &pixels, const EncodeOptions &options);
    uint64_t size_bound() const { return size_bound_; }
    // Writes the whole file; out must start at offset 0 of it.
    void write(Output &out);

private:
    template <typename T>
    void write_as(Output &out);
    template <bool narrowest>
    void write_differences(Output &out, const uint32_t *window, int64_t first, int64_t n);

    PixelSource pixels_;
    EncodeOptions options_;
    int64_t count_ = 0;
    int64_t raw_count_ = 0;  // compressed: pixels stored as plain int32
    int64_t codes_ = 0;      // compressed: differences, one width code each
    std::vector<uint8_t> table_;
    uint64_t size_bound_ = 0;
};

}  // namespace zeb
