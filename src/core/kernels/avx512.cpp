#include "core/kernels/parts.hpp"

#ifdef ZEB_X86
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace zeb::kernels {

// Sixteen pixels a step, from any pixel on. The sixteen 2-bit codes of a
// step, read as one 32-bit word of the table, become a mask of the bytes
// each difference fills at the top of its 32-bit lane; VPEXPANDB spreads
// the packed differences by it, and an arithmetic shift sign-extends them.
// The mask's population count is the step's length in bytes, so the only
// chain from step to step is an add. Stores are 64-byte aligned (the scalar
// kernel leads up to the first aligned pixel), so that no store straddles
// two cache lines. Needs width >= 16.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))
int64_t decode_avx512(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table, uint32_t *p,
                      int64_t width, int64_t j, int64_t count) {
    if (const int64_t lead = -int64_t(reinterpret_cast<uintptr_t>(p + j) >> 2) & 15; lead > 0) {
        const int64_t aligned = std::min(j + lead, count);
        j = decode_groups_scalar(src_ref, end, table, p, width, j, aligned);
        if (j < aligned)
            return j;  // the window ended first
    }
    const uint8_t *src = src_ref;
    const int64_t t = j - width - 1;
    const uint8_t *codes = table + (t >> 2);
    const unsigned skip = unsigned(2 * (t & 3));  // bits of the first table byte before pixel j's code
    // Lane k of the word shifted right by 2k holds its code in bits 0-1, and
    // VPERMD looks at bits 0-3 only: its tables repeat every four entries.
    const __m512i code_at = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i byte_mask = _mm512_set4_epi32(0, int(0x80808080), int(0x80800000), int(0x80000000));
    const __m512i sign_shift = _mm512_set4_epi32(0, 0, 16, 24);
    const __m512i last_lane = _mm512_set1_epi32(15);
    const __m512i zero = _mm512_setzero_si512();
    __m512i q = _mm512_set1_epi32(int(q_before(p, width, j)));
    for (;;) {
        int64_t steps = std::min((count - j) / 16, int64_t(end - src) / 64);
        if (steps == 0)
            break;
        for (; steps > 0; --steps) {
            // The codes of pixels j .. j+15; the fifth byte holds codes of
            // those pixels whenever skip > 0, so it lies inside the table.
            uint32_t word;
            std::memcpy(&word, codes, 4);
            if (skip)
                word = word >> skip | uint32_t(codes[4]) << (32 - skip);
            codes += 4;
            // Runs of one width skip the mask: sixteen 1-byte differences
            // are one sign-extending load, sixteen 4-byte ones a plain load.
            __m512i d;
            if (word == 0) {
                d = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
                src += 16;
            } else if (word == 0xAAAAAAAA) {
                d = _mm512_loadu_si512(src);
                src += 64;
            } else {
                const __m512i code = _mm512_srlv_epi32(_mm512_set1_epi32(int(word)), code_at);
                const __mmask64 used = _mm512_movepi8_mask(_mm512_permutexvar_epi32(code, byte_mask));
                // A load of its own: VPEXPANDB straight from memory is several
                // times slower than from a register on some CPUs.
                d = _mm512_loadu_si512(src);
                asm("" : "+v"(d));
                d = _mm512_maskz_expand_epi8(used, d);
                src += _mm_popcnt_u64(_cvtmask64_u64(used));
                d = _mm512_srav_epi32(d, _mm512_permutexvar_epi32(code, sign_shift));
            }
            d = _mm512_add_epi32(d, _mm512_alignr_epi32(d, zero, 15));
            d = _mm512_add_epi32(d, _mm512_alignr_epi32(d, zero, 14));
            d = _mm512_add_epi32(d, _mm512_alignr_epi32(d, zero, 12));
            d = _mm512_add_epi32(d, _mm512_alignr_epi32(d, zero, 8));
            const __m512i above = _mm512_loadu_si512(p + j - width);
            d = _mm512_add_epi32(d, q);
            _mm512_store_si512(p + j, _mm512_add_epi32(above, d));
            q = _mm512_permutexvar_epi32(last_lane, d);
            j += 16;
        }
    }
    src_ref = src;
    return decode_groups_scalar(src_ref, end, table, p, width, j, count);
}

}  // namespace zeb::kernels
#endif
