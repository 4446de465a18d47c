#include <algorithm>
#include <cstring>

#include "core/kernels/parts.hpp"

namespace zeb {

// The portable kernel and the one per-pixel step: a difference is loaded as
// 4 bytes and its unused high bytes shifted out with the sign kept. Starts
// at any pixel, so that it can lead a vector kernel to an aligned store.
int64_t decode_groups_scalar(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table,
                             uint32_t *p, int64_t width, int64_t j, int64_t count) {
    constexpr int code_shift[3] = {24, 16, 0};  // 32 - 8 * bytes, by code
    const uint8_t *src = src_ref;
    int64_t t = j - width - 1;  // index of pixel j's code
    uint32_t q = kernels::q_before(p, width, j);
    // A group takes at most 16 bytes, so every load stays before end.
    while (j < count && end - src >= 16) {
        unsigned group = unsigned(table[t >> 2]) >> (2 * (t & 3));
        const int64_t group_end = std::min(j + 4 - (t & 3), count);
        for (; j < group_end; ++j, ++t, group >>= 2) {
            const unsigned code = group & 3;
            uint32_t raw;
            std::memcpy(&raw, src, 4);
            q += uint32_t(int32_t(raw << code_shift[code]) >> code_shift[code]);
            src += code_bytes[code];
            p[j] = p[j - width] + q;
        }
    }
    src_ref = src;
    return j;
}

}  // namespace zeb
