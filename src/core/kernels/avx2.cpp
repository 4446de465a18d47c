#include "core/kernels/parts.hpp"

#ifdef ZEB_X86
#include <immintrin.h>

#include <algorithm>

namespace zeb::kernels {
namespace {
constexpr GroupTables tables = make_group_tables(Placement::high);
}

// Eight pixels per two table bytes. Needs width >= 8.
__attribute__((target("avx2")))
int64_t decode_avx2(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table, uint32_t *p,
                    int64_t width, int64_t j, int64_t count) {
    const uint8_t *src = src_ref;
    const uint8_t *codes = table + ((j - width - 1) >> 2);
    const __m256i last_lane = _mm256_set1_epi32(7);
    __m256i q = _mm256_set1_epi32(int(q_before(p, width, j)));
    for (;;) {
        // Each step reads two groups of 16 bytes, the second starting where
        // the first group's differences end, and consumes at most 32.
        int64_t steps = std::min((count - j) / 8, int64_t(end - src) / 32);
        if (steps == 0)
            break;
        for (; steps > 0; --steps) {
            const unsigned low = codes[0], high = codes[1];
            codes += 2;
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
            __m256i d = _mm256_srav_epi32(_mm256_shuffle_epi8(bytes, shuffle), shift);
            // Prefix sums within each 128-bit half, then the low half's total
            // carried into the high half.
            d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
            d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
            const __m256i half_totals = _mm256_shuffle_epi32(d, 0xFF);
            d = _mm256_add_epi32(d, _mm256_permute2x128_si256(half_totals, half_totals, 0x08));
            const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j - width));
            d = _mm256_add_epi32(d, q);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + j), _mm256_add_epi32(above, d));
            q = _mm256_permutevar8x32_epi32(d, last_lane);
            src = second + tables.length[high];
            j += 8;
        }
    }
    src_ref = src;
    return j;
}

}  // namespace zeb::kernels
#endif
