#include "core/layout.hpp"

#include "core/cpu.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// The table is checked and counted as it is copied out of the input buffer,
// so that its bytes pass through the cache once. A code 3 only marks the
// tally here; it is reported after the rest of the table has been read (a
// cut file says so first) and located again then.
struct CodeTally {
    uint64_t extra = 0;  // bytes the codes take beyond one each
    uint64_t invalid = 0;  // nonzero once a code 3 was seen
};

constexpr uint64_t low_bit_of_each_code = 0x5555555555555555;

uint64_t invalid_codes(uint64_t word) { return word & (word >> 1) & low_bit_of_each_code; }

// Extra bytes of the four codes of one table byte: a code 1 takes one more
// byte than a code 0, a code 2 three more (code 3 is caught apart).
constexpr auto extra_of_byte = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 4; ++k)
            t[b] += uint8_t((b >> (2 * k) & 3) == 1 ? 1 : (b >> (2 * k) & 3) == 2 ? 3 : 0);
    return t;
}();

[[gnu::always_inline]] inline void tally_bytes(const uint8_t *table, size_t n, CodeTally &tally) {
    for (size_t i = 0; i < n; ++i) {
        tally.extra += extra_of_byte[table[i]];
        tally.invalid |= invalid_codes(table[i]);
    }
}

// A 64-bit word (32 codes) a step: one POPCNT for the code 1s and one for
// the code 2s.
[[gnu::always_inline]] inline void copy_and_tally_words(const uint8_t *src, uint8_t *dst,
                                                        size_t n, CodeTally &tally) {
    std::memcpy(dst, src, n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        tally.invalid |= invalid_codes(v);
        tally.extra += uint64_t(std::popcount(v & low_bit_of_each_code)) +
                       3 * uint64_t(std::popcount(v & ~low_bit_of_each_code));
    }
    tally_bytes(src + i, n - i, tally);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt")))
void copy_and_tally_popcnt(const uint8_t *src, uint8_t *dst, size_t n, CodeTally &tally) {
    copy_and_tally_words(src, dst, n, tally);
}

// 32 bytes (128 codes) a step: each nibble's two codes give their extra
// bytes through a 16-entry lookup, and VPSADBW sums them per 8 bytes.
__attribute__((target("avx2")))
void copy_and_tally_avx2(const uint8_t *src, uint8_t *dst, size_t n, CodeTally &tally) {
    const __m256i extra_of_nibble = _mm256_setr_epi8(0, 1, 3, 0, 1, 2, 4, 1, 3, 4, 6, 3, 0, 1, 3, 0,
                                                     0, 1, 3, 0, 1, 2, 4, 1, 3, 4, 6, 3, 0, 1, 3, 0);
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    const __m256i low_bits = _mm256_set1_epi8(0x55);
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero, invalid = zero;
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), v);
        // Within a byte, bit 7 shifted in from the next byte is masked off.
        invalid = _mm256_or_si256(invalid, _mm256_and_si256(_mm256_and_si256(v, _mm256_srli_epi16(v, 1)), low_bits));
        const __m256i extra = _mm256_add_epi8(
            _mm256_shuffle_epi8(extra_of_nibble, _mm256_and_si256(v, low_nibble)),
            _mm256_shuffle_epi8(extra_of_nibble, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble)));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(extra, zero));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), sums);
    tally.extra += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    tally.invalid |= uint64_t(!_mm256_testz_si256(invalid, invalid));
    std::memcpy(dst + i, src + i, n - i);
    tally_bytes(src + i, n - i, tally);
}
#endif

void copy_and_tally(const uint8_t *src, uint8_t *dst, size_t n, CodeTally &tally) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu_allows(Isa::avx2))
        return copy_and_tally_avx2(src, dst, n, tally);
    if (cpu().popcnt)
        return copy_and_tally_popcnt(src, dst, n, tally);
#endif
    copy_and_tally_words(src, dst, n, tally);
}

// `first_code` is the index of the code in bits 0-1 of `word`.
[[noreturn]] void fail_invalid_code(uint64_t word, int64_t first_code, int64_t first_pixel) {
    const int64_t t = first_code + std::countr_zero(invalid_codes(word)) / 2;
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
int64_t compressed_section_bytes(const Layout &layout, CodeTally tally) {
    const int64_t width = layout.header.width;
    if (layout.pixel_count == 0)
        return 0;
    if (layout.header.height == 1)
        return 4 * width;
    const int64_t codes = code_count(layout.header, layout.pixel_count);
    const uint8_t *table = layout.table.data();
    // The codes of the last byte past the image are masked off.
    if (codes % 4 != 0) {
        const uint8_t last = table[codes / 4] & uint8_t((1u << (2 * (codes % 4))) - 1);
        tally_bytes(&last, 1, tally);
    }
    if (tally.invalid) {
        for (int64_t i = 0;; ++i) {
            uint8_t byte = table[i];
            if (i == codes / 4)
                byte &= uint8_t((1u << (2 * (codes % 4))) - 1);
            if (invalid_codes(byte))
                fail_invalid_code(byte, 4 * i, width + 1);
        }
    }
    // Each code takes 1 byte, plus its extra bytes.
    return 4 * (width + 1) + codes + int64_t(tally.extra);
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
    // The bytes whose four codes all belong to the image are checked and
    // counted on the way; the last one, which may hold codes past the image,
    // is masked and counted afterwards.
    const uint64_t table_at = in.offset();
    if (remaining >= 0)
        layout.table.reserve(size_t(table_used));
    const size_t whole = size_t(codes / 4);
    CodeTally tally;
    while (layout.table.size() < size_t(table_used)) {
        const size_t old_size = layout.table.size();
        const size_t want = size_t(table_used) - old_size;
        // What the buffer holds is taken first: asking fill() for more
        // would move it to the buffer's start.
        const size_t got = std::min(in.available() > 0 ? in.available() : in.fill(want), want);
        if (got == 0)
            fail("file is cut short in the lookup table at offset ", table_at, ": ",
                 old_size, " of ", table_length, " bytes");
        layout.table.resize(old_size + got);
        const size_t counted = std::min(got, whole - std::min(whole, old_size));
        copy_and_tally(in.data(), layout.table.data() + old_size, counted, tally);
        std::memcpy(layout.table.data() + old_size + counted, in.data() + counted, got - counted);
        in.advance(got);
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
        layout.section_bytes = compressed_section_bytes(layout, tally);
        const int64_t left = in.remaining();
        if (left >= 0 && left < layout.section_bytes)
            fail_compressed_section_short(in.offset(), layout.section_bytes, left);
    }
    return layout;
}

}  // namespace zeb
