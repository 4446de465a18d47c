#include "core/layout.hpp"

#include "core/cpu.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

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

// Every table code is checked and counted a 64-bit word (32 codes) at a
// time: `low` counts codes with their low bit set (1: 2 bytes), `high` those
// with their high bit set (2: 4 bytes); a code with both is 3, invalid.
struct CodeBits {
    uint64_t low = 0, high = 0;
};

constexpr uint64_t low_bit_of_each_code = 0x5555555555555555;

uint64_t invalid_codes(uint64_t word) { return word & (word >> 1) & low_bit_of_each_code; }

// Returns the index of the first word that holds a code 3, or `words`.
[[gnu::always_inline]] inline int64_t count_code_bits(const uint8_t *table, int64_t words,
                                                      CodeBits &bits) {
    for (int64_t w = 0; w < words; ++w) {
        uint64_t v;
        std::memcpy(&v, table + 8 * w, 8);
        if (invalid_codes(v))
            return w;
        bits.low += uint64_t(std::popcount(v & low_bit_of_each_code));
        bits.high += uint64_t(std::popcount(v & ~low_bit_of_each_code));
    }
    return words;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt")))
int64_t count_code_bits_popcnt(const uint8_t *table, int64_t words, CodeBits &bits) {
    return count_code_bits(table, words, bits);
}
#endif

int64_t count_words(const uint8_t *table, int64_t words, CodeBits &bits) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu().popcnt)
        return count_code_bits_popcnt(table, words, bits);
#endif
    return count_code_bits(table, words, bits);
}

[[noreturn]] void fail_invalid_code(uint64_t word, int64_t word_index, int64_t first_pixel) {
    const int64_t t = 32 * word_index + std::countr_zero(invalid_codes(word)) / 2;
    const int shift = int(2 * (t & 3));
    // "unrecogonized", misspelt: callers match this prefix as it stands.
    fail("unrecogonized LUT value 3 for pixel ", first_pixel + t, " (lookup table byte ", t >> 2,
         ", bits ", shift, "-", shift + 1, ")");
}

// Codes the compressed section uses: one per pixel after the first row and
// one more.
int64_t code_count(const Header &h, int64_t pixel_count) {
    if (h.compressed == 0 || pixel_count == 0 || h.height < 2)
        return 0;
    return pixel_count - int64_t(h.width) - 1;
}

// Bytes taken by the compressed section, after checking that every code it
// uses is valid. Codes are read from the lowest bit pair up.
int64_t compressed_section_bytes(const Layout &layout) {
    const int64_t width = layout.header.width;
    if (layout.pixel_count == 0)
        return 0;
    if (layout.header.height == 1)
        return 4 * width;
    const int64_t codes = code_count(layout.header, layout.pixel_count);
    const uint8_t *table = layout.table.data();
    const int64_t words = codes / 32;
    CodeBits bits;
    const int64_t bad = count_words(table, words, bits);
    if (bad < words) {
        uint64_t word;
        std::memcpy(&word, table + 8 * bad, 8);
        fail_invalid_code(word, bad, width + 1);
    }
    // The last codes, padded with zeros (code 0) to a whole word, take the
    // same path; the codes of the last byte past the image are masked off.
    uint64_t last = 0;
    if (const size_t tail = layout.table.size() - size_t(8 * words); tail > 0)
        std::memcpy(&last, table + 8 * words, tail);
    last &= (uint64_t(1) << (2 * (codes % 32))) - 1;
    if (count_code_bits(reinterpret_cast<const uint8_t *>(&last), 1, bits) == 0)
        fail_invalid_code(last, words, width + 1);
    // Each code takes 1 byte, one more for a low bit, three more for a high one.
    return 4 * (width + 1) + codes + int64_t(bits.low + 3 * bits.high);
}

}  // namespace

[[noreturn]] void fail_compressed_section_short(uint64_t at, int64_t needed, int64_t held) {
    fail("compressed pixel section at offset ", at, " needs ", needed,
         " bytes, the file holds only ", held);
}

int64_t checked_pixel_count(const Header &h) {
    if (h.width < 0)
        fail("width ", h.width, " is negative");
    if (h.height < 0)
        fail("height ", h.height, " is negative");
    // Both are at most 2^31 - 1, so the product cannot overflow 64 bits.
    const int64_t count = int64_t(h.width) * int64_t(h.height);
    if (count > INT32_MAX)
        fail("width ", h.width, " x height ", h.height, " = ", count,
             " pixels is more than a 32-bit pixel count can hold");
    if (h.compressed == 0 && h.bytes_per_pixel > 4)
        fail("bytes_per_pixel ", h.bytes_per_pixel,
             " is too large for a raw pixel: at most 4 bytes fit a 32-bit value");
    return count;
}

Layout read_layout(Input &in) {
    Layout layout{};
    uint8_t leading[8];
    read_field(in, leading, sizeof leading, "leading bytes");
    read_field(in, &layout.header, sizeof layout.header, "header");

    const Header &h = layout.header;
    try {
        layout.pixel_count = checked_pixel_count(h);
    } catch (const Error &error) {
        // Sizes no zeb file has are what another kind of file read as one
        // gives (a .npy: its header's text as width and height).
        fail(error.what(), "; the input may not be a zeb file at all");
    }

    const uint64_t table_length_at = in.offset();
    const int32_t table_length = read_int32(in, "lookup table length");
    // MemoryError, not ValueError, on purpose: a length past 2 GiB is read
    // as negative, and for the caller it is a size too large to allocate.
    if (table_length < 0)
        throw Error(ErrorKind::too_large,
                    concat("lookup table length ", table_length, " at offset ",
                           table_length_at, " is negative"));
    const int64_t codes = code_count(h, layout.pixel_count);
    const int64_t table_used = (codes + 3) / 4;
    if (table_length < table_used)
        fail("lookup table of ", table_length, " bytes is too short: a ", h.width, " x ",
             h.height, " compressed image needs ", table_used);
    const int64_t remaining = in.remaining();
    if (remaining >= 0 && table_length > remaining)
        fail("lookup table of ", table_length, " bytes at offset ", in.offset(),
             " runs past the end of the ", in.offset() + uint64_t(remaining), "-byte file");

    // Only the codes the image uses are kept. Without a known size they are
    // taken as they arrive, so that a bogus length cannot make us allocate
    // more than the input holds; the rest is passed over in bounded pieces.
    const uint64_t table_at = in.offset();
    const size_t chunk = 1 << 20;
    while (layout.table.size() < size_t(table_used)) {
        const size_t old_size = layout.table.size();
        const size_t want = std::min(chunk, size_t(table_used) - old_size);
        layout.table.resize(old_size + want);
        const size_t got = in.read(layout.table.data() + old_size, want);
        if (got < want)
            fail("file is cut short in the lookup table at offset ", table_at, ": ",
                 old_size + got, " of ", table_length, " bytes");
    }
    const uint64_t unused = uint64_t(table_length - table_used);
    const uint64_t skipped = in.skip(unused);
    if (skipped < unused)
        fail("file is cut short in the lookup table at offset ", table_at, ": ",
             uint64_t(table_used) + skipped, " of ", table_length, " bytes");
    read_int32(in, "field after the lookup table");

    if (h.compressed == 0) {
        layout.section_bytes = h.bytes_per_pixel > 0 ? layout.pixel_count * h.bytes_per_pixel : 0;
    } else {
        layout.section_bytes = compressed_section_bytes(layout);
        const int64_t left = in.remaining();
        if (left >= 0 && left < layout.section_bytes)
            fail_compressed_section_short(in.offset(), layout.section_bytes, left);
    }
    return layout;
}

}  // namespace zeb
