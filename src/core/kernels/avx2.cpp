#include "core/kernels/parts.hpp"

#ifdef ZEB_X86
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace zeb::kernels {
namespace {
constexpr GroupTables tables = make_group_tables(Placement::high);

// Stores pixels j .. j+7 from their differences, and moves on.
[[gnu::always_inline]] __attribute__((target("avx2")))
inline void put(__m256i &q, uint32_t *p, int64_t width, int64_t &j, __m256i d) {
    // Prefix sums within each 128-bit half, then the low half's total
    // carried into the high half.
    d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
    d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
    const __m256i half_totals = _mm256_shuffle_epi32(d, 0xFF);
    d = _mm256_add_epi32(d, _mm256_permute2x128_si256(half_totals, half_totals, 0x08));
    const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j - width));
    d = _mm256_add_epi32(d, q);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + j), _mm256_add_epi32(above, d));
    q = _mm256_permutevar8x32_epi32(d, _mm256_set1_epi32(7));
    j += 8;
}

// The eight differences of two table bytes, as 32-bit lanes. Runs of one
// width skip the lookups: eight 1-byte differences are one sign-extending
// load, eight 4-byte ones a plain load.
[[gnu::always_inline]] __attribute__((target("avx2")))
inline __m256i differences(const uint8_t *&src, unsigned both) {
    if (both == 0) {
        const __m256i d = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src)));
        src += 8;
        return d;
    }
    if (both == 0xAAAA) {
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
        src += 32;
        return d;
    }
    const unsigned low = both & 0xFF, high = both >> 8;
    const uint8_t *second = src + tables.length[low];
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(second)), 1);
    const __m256i shuffle = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tables.shuffle[low]))),
        _mm_load_si128(reinterpret_cast<const __m128i *>(tables.shuffle[high])), 1);
    const __m256i shift = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tables.shift[low]))),
        _mm_load_si128(reinterpret_cast<const __m128i *>(tables.shift[high])), 1);
    src = second + tables.length[high];
    return _mm256_srav_epi32(_mm256_shuffle_epi8(bytes, shuffle), shift);
}
}  // namespace

// Sixteen or eight pixels a step. Needs width >= 8.
__attribute__((target("avx2")))
int64_t decode_avx2(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table, uint32_t *p,
                    int64_t width, int64_t j, int64_t count) {
    const uint8_t *src = src_ref;
    const uint8_t *codes = table + ((j - width - 1) >> 2);
    __m256i q = _mm256_set1_epi32(int(q_before(p, width, j)));
    // Sixteen pixels (four table bytes) a step while the window holds 64
    // bytes. Most differences of a detector frame take one byte, and
    // sixteen running sums of them fit 16 bits: they are summed sixteen at
    // a time, then widened.
    for (;;) {
        int64_t steps = std::min((count - j) / 16, int64_t(end - src) / 64);
        if (steps == 0)
            break;
        for (; steps > 0; --steps) {
            uint32_t four;
            std::memcpy(&four, codes, 4);
            codes += 4;
            if (four == 0) {
                __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
                w = _mm256_add_epi16(w, _mm256_slli_si256(w, 2));
                w = _mm256_add_epi16(w, _mm256_slli_si256(w, 4));
                w = _mm256_add_epi16(w, _mm256_slli_si256(w, 8));
                const __m256i low = _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(w)), q);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + j),
                                    _mm256_add_epi32(low, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j - width))));
                q = _mm256_permutevar8x32_epi32(low, _mm256_set1_epi32(7));
                const __m256i high = _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(w, 1)), q);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + j + 8),
                                    _mm256_add_epi32(high, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j + 8 - width))));
                q = _mm256_permutevar8x32_epi32(high, _mm256_set1_epi32(7));
                j += 16;
                src += 16;
            } else {
                put(q, p, width, j, differences(src, four & 0xFFFF));
                put(q, p, width, j, differences(src, four >> 16));
            }
        }
    }
    // Then eight (two table bytes) while it holds 32: each step reads two
    // groups of 16 bytes, the second starting where the first group's
    // differences end, and consumes at most 32.
    for (;;) {
        int64_t steps = std::min((count - j) / 8, int64_t(end - src) / 32);
        if (steps == 0)
            break;
        for (; steps > 0; --steps) {
            uint16_t both;
            std::memcpy(&both, codes, 2);
            codes += 2;
            put(q, p, width, j, differences(src, both));
        }
    }
    src_ref = src;
    return j;
}

}  // namespace zeb::kernels
#endif
