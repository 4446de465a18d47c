/*
 * Decodes compressed pixels four per step with SSSE3. Each lookup-table byte selects a shuffle
 * mask, a sign mask and a length from the shared low-placement group tables. The shuffled
 * differences are sign-extended, prefix-summed and added to the running q and to the row above.
 * The loop stops once fewer than four pixels or 16 input bytes remain, then returns the next pixel
 * index and moves src_ref past the bytes it used.
 */
#include "core/kernels/parts.hpp"

#ifdef ZEB_X86
#include <immintrin.h>

#include <algorithm>

namespace zeb::kernels {
namespace {
constexpr GroupTables tables = make_group_tables(Placement::low);
}

// Four pixels per table byte. Needs width >= 4, so that the row above is
// decoded before it is loaded as a vector.
__attribute__((target("ssse3")))
int64_t decode_ssse3(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table, uint32_t *p,
                     int64_t width, int64_t j, int64_t count) {
    const uint8_t *src = src_ref;
    // Each step takes one whole table byte, so pixel j's code must start a table byte.
    const uint8_t *codes = table + ((j - width - 1) >> 2);
    __m128i q = _mm_set1_epi32(int(q_before(p, width, j)));
    for (;;) {
        // Each step reads and consumes at most 16 bytes.
        int64_t steps = std::min((count - j) / 4, int64_t(end - src) / 16);
        if (steps == 0)
            break;
        for (; steps > 0; --steps) {
            const unsigned group = *codes++;
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
            const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(tables.shuffle[group]));
            const __m128i sign = _mm_load_si128(reinterpret_cast<const __m128i *>(tables.sign[group]));
            __m128i d = _mm_sub_epi32(_mm_xor_si128(_mm_shuffle_epi8(bytes, shuffle), sign), sign);
            // These two shifted adds give an inclusive prefix sum: (a, b, c, d) becomes (a, a+b,
            // a+b+c, a+b+c+d).
            d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
            d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
            const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j - width));
            d = _mm_add_epi32(d, q);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + j), _mm_add_epi32(above, d));
            // Lane 3, the q of the step's last pixel, is broadcast so it carries into the next
            // step.
            q = _mm_shuffle_epi32(d, 0xFF);
            src += tables.length[group];
            j += 4;
        }
    }
    src_ref = src;
    return j;
}

}  // namespace zeb::kernels
#endif
