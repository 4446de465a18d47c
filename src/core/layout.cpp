#include "core/layout.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "core/kernels.hpp"

static_assert(std::endian::native == std::endian::little,
              "the header is read straight into int32 fields");

namespace zeb {
namespace {

// Reads exactly n bytes or reports which field the file ends in.
void read_field(Input &in, void *dst, size_t n, const char *what) {
    const uint64_t at = in.offset();
    const size_t got = in.read(dst, n);
    if (got < n)
        fail("file is cut short in the ", what, " at offset ", at, ": ", got,
             " of ", n, " bytes");
}

int32_t read_int32(Input &in, const char *what) {
    int32_t value;
    read_field(in, &value, sizeof value, what);
    return value;
}

[[noreturn]] void fail_invalid_code(const std::vector<uint8_t> &table, int64_t code_count,
                                    int64_t first_pixel) {
    for (int64_t t = 0; t < code_count; ++t) {
        const int shift = int(2 * (t & 3));
        if (((table[size_t(t >> 2)] >> shift) & 3) == 3)
            fail("unrecogonized LUT value 3 for pixel ", first_pixel + t,
                 " (lookup table byte ", t >> 2, ", bits ", shift, "-", shift + 1, ")");
    }
    throw std::logic_error("fail_invalid_code found no code 3");
}

// Code bits of whole 64-bit words of the table (32 codes each): how many
// codes have their low bit set (1: 2 bytes) or their high bit (2: 4 bytes),
// and a nonzero `invalid` where both are (3).
struct CodeBits {
    uint64_t low = 0, high = 0, invalid = 0;
};

constexpr uint64_t low_bit_of_each_code = 0x5555555555555555;

[[gnu::always_inline]] inline void count_code_bits(const uint8_t *table, int64_t words, CodeBits &bits) {
    for (int64_t w = 0; w < words; ++w) {
        uint64_t v;
        std::memcpy(&v, table + 8 * w, 8);
        bits.invalid |= v & (v >> 1) & low_bit_of_each_code;
        bits.low += uint64_t(std::popcount(v & low_bit_of_each_code));
        bits.high += uint64_t(std::popcount(v & ~low_bit_of_each_code));
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt")))
void count_code_bits_popcnt(const uint8_t *table, int64_t words, CodeBits &bits) {
    count_code_bits(table, words, bits);
}
#endif

// Bytes taken by the compressed section, after checking that every code it
// uses is valid. Codes are read from the lowest bit pair up.
int64_t compressed_section_bytes(const Layout &layout) {
    const int64_t width = layout.header.width;
    const int64_t height = layout.header.height;
    if (layout.pixel_count == 0)
        return 0;
    if (height == 1)
        return 4 * width;
    const int64_t codes = layout.pixel_count - width - 1;
    const uint8_t *table = layout.table.data();
    const int64_t words = codes / 32;
    CodeBits bits;
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("popcnt"))
        count_code_bits_popcnt(table, words, bits);
    else
#endif
        count_code_bits(table, words, bits);
    // Each code takes 1 byte, one more for a low bit, three more for a high one.
    int64_t bytes = 4 * (width + 1) + 32 * words + int64_t(bits.low + 3 * bits.high);
    for (int64_t t = 32 * words; t < codes; ++t) {
        const int code = (table[size_t(t >> 2)] >> (2 * (t & 3))) & 3;
        bits.invalid |= code == 3;
        bytes += code_bytes[code];
    }
    if (bits.invalid)
        fail_invalid_code(layout.table, codes, width + 1);
    return bytes;
}

void check_layout(const Input &in, const Layout &layout) {
    const Header &h = layout.header;
    if (h.compressed == 0) {
        if (h.bytes_per_pixel > 4)
            fail("bytes_per_pixel ", h.bytes_per_pixel,
                 " is too large for a raw pixel: at most 4 bytes fit a 32-bit value");
        return;  // a short raw section reads as zeros, so nothing to compare
    }
    if (layout.pixel_count > 0 && h.height >= 2) {
        const int64_t codes = layout.pixel_count - int64_t(h.width) - 1;
        const int64_t table_needed = (codes + 3) / 4;
        if (int64_t(layout.table.size()) < table_needed)
            fail("lookup table of ", layout.table.size(), " bytes is too short: a ",
                 h.width, " x ", h.height, " compressed image needs ", table_needed);
    }
    const int64_t section = compressed_section_bytes(layout);
    const int64_t remaining = in.remaining();
    if (remaining >= 0 && remaining < section)
        fail("compressed pixel section at offset ", in.offset(), " needs ", section,
             " bytes, the file holds only ", remaining);
}

}  // namespace

Layout read_layout(Input &in) {
    Layout layout{};
    uint8_t leading[8];
    read_field(in, leading, sizeof leading, "leading bytes");
    read_field(in, &layout.header, sizeof layout.header, "header");

    const Header &h = layout.header;
    if (h.width < 0)
        fail("width ", h.width, " is negative");
    if (h.height < 0)
        fail("height ", h.height, " is negative");
    // Both are at most 2^31 - 1, so the product cannot overflow 64 bits.
    layout.pixel_count = int64_t(h.width) * int64_t(h.height);
    if (layout.pixel_count > INT32_MAX)
        fail("width ", h.width, " x height ", h.height, " = ", layout.pixel_count,
             " pixels is more than a 32-bit pixel count can hold");

    const uint64_t table_length_at = in.offset();
    const int32_t table_length = read_int32(in, "lookup table length");
    if (table_length < 0)
        throw Error(ErrorKind::too_large,
                    concat("lookup table length ", table_length, " at offset ",
                           table_length_at, " is negative"));
    const int64_t remaining = in.remaining();
    if (remaining >= 0 && table_length > remaining)
        fail("lookup table of ", table_length, " bytes at offset ", in.offset(),
             " runs past the end of the ", in.offset() + uint64_t(remaining),
             "-byte file");
    // Without a known size, grow the table as its bytes arrive, so a bogus
    // length cannot make us allocate more than the input holds.
    const uint64_t table_at = in.offset();
    const size_t chunk = 1 << 20;
    while (layout.table.size() < size_t(table_length)) {
        const size_t old_size = layout.table.size();
        const size_t want = std::min(chunk, size_t(table_length) - old_size);
        layout.table.resize(old_size + want);
        const size_t got = in.read(layout.table.data() + old_size, want);
        if (got < want)
            fail("file is cut short in the lookup table at offset ", table_at, ": ",
                 old_size + got, " of ", table_length, " bytes");
    }
    read_int32(in, "field after the lookup table");
    layout.pixel_offset = in.offset();
    check_layout(in, layout);
    return layout;
}

}  // namespace zeb
