#include "core/kernels/parts.hpp"

#ifdef ZEB_NEON
#include <arm_neon.h>

#include <algorithm>

namespace zeb::kernels {
namespace {
constexpr GroupTables tables = make_group_tables(Placement::low);
}

// The SSSE3 kernel's steps in NEON: four pixels per table byte, TBL as the
// byte shuffle (an index past the 16 bytes gives 0). Needs width >= 4.
int64_t decode_neon(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table, uint32_t *p,
                    int64_t width, int64_t j, int64_t count) {
    const uint8_t *src = src_ref;
    const uint8_t *codes = table + ((j - width - 1) >> 2);
    const uint32x4_t zero = vdupq_n_u32(0);
    uint32x4_t q = vdupq_n_u32(q_before(p, width, j));
    for (;;) {
        // Each step reads and consumes at most 16 bytes.
        int64_t steps = std::min((count - j) / 4, int64_t(end - src) / 16);
        if (steps == 0)
            break;
        for (; steps > 0; --steps) {
            const unsigned group = *codes++;
            const uint8x16_t shuffle = vld1q_u8(tables.shuffle[group]);
            const uint32x4_t sign = vld1q_u32(tables.sign[group]);
            const uint32x4_t narrow = vreinterpretq_u32_u8(vqtbl1q_u8(vld1q_u8(src), shuffle));
            uint32x4_t d = vsubq_u32(veorq_u32(narrow, sign), sign);
            d = vaddq_u32(d, vextq_u32(zero, d, 3));
            d = vaddq_u32(d, vextq_u32(zero, d, 2));
            d = vaddq_u32(d, q);
            vst1q_u32(p + j, vaddq_u32(vld1q_u32(p + j - width), d));
            q = vdupq_laneq_u32(d, 3);
            src += tables.length[group];
            j += 4;
        }
    }
    src_ref = src;
    return j;
}

}  // namespace zeb::kernels
#endif
