// What the kernels share: the predictor's running form, the per-table-byte
// lookup of the group kernels, and each instruction set's entry point.
#pragma once

#include <cstdint>

#include "core/kernels.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(ZEB_SCALAR_ONLY)
#define ZEB_X86 1
#endif
#if defined(__aarch64__) && !defined(ZEB_SCALAR_ONLY)
#define ZEB_NEON 1
#endif

namespace zeb::kernels {

// All kernels use the predictor in this form: with q[j] = p[j] - p[j-W],
//   p[j] = p[j-1] + p[j-W] - p[j-W-1] + d[j]
// becomes q[j] = q[j-1] + d[j] and p[j] = p[j-W] + q[j]. q is a running sum
// of the differences, which vector code computes as a prefix sum, with one
// add per vector on the loop-carried path.
inline uint32_t q_before(const uint32_t *p, int64_t width, int64_t j) {
    return p[j - 1] - p[j - 1 - width];
}

// Per table byte (four 2-bit codes, lowest pair first):
//   length:  bytes its four differences take;
//   shuffle: byte-shuffle mask moving difference k into 32-bit lane k,
//            either into its low bytes (0x80 zeroes the others), to be
//            sign-extended as (x ^ sign) - sign, or into its high bytes,
//            to be sign-extended by an arithmetic shift right by
//            shift[k] = 32 - 8 * bytes (the bytes below are shifted out,
//            whatever they hold).
// Code 3 never reaches a kernel; it is treated as zero bytes here.
struct GroupTables {
    alignas(16) uint8_t shuffle[256][16];
    alignas(16) uint32_t sign[256][4];
    alignas(16) uint32_t shift[256][4];
    uint8_t length[256];
};

enum class Placement { low, high };

constexpr GroupTables make_group_tables(Placement placement) {
    constexpr uint32_t code_sign[4] = {0x80, 0x8000, 0, 0};
    GroupTables t{};
    for (int b = 0; b < 256; ++b) {
        int offset = 0;
        for (int k = 0; k < 4; ++k) {
            const int code = (b >> (2 * k)) & 3;
            const int n = code_bytes[code];
            for (int i = 0; i < 4; ++i) {
                // Byte i of the lane takes byte `from` of the difference.
                const int from = placement == Placement::low ? i : i - (4 - n);
                t.shuffle[b][4 * k + i] = from >= 0 && from < n ? uint8_t(offset + from) : 0x80;
            }
            t.sign[b][k] = code_sign[code];
            t.shift[b][k] = uint32_t(32 - 8 * n) & 31;
            offset += n;
        }
        t.length[b] = uint8_t(offset);
    }
    return t;
}

#ifdef ZEB_X86
int64_t decode_ssse3(const uint8_t *&src, const uint8_t *end, const uint8_t *table, uint32_t *p,
                     int64_t width, int64_t j, int64_t count);
int64_t decode_avx2(const uint8_t *&src, const uint8_t *end, const uint8_t *table, uint32_t *p,
                    int64_t width, int64_t j, int64_t count);
int64_t decode_avx512(const uint8_t *&src, const uint8_t *end, const uint8_t *table, uint32_t *p,
                      int64_t width, int64_t j, int64_t count);
#endif
#ifdef ZEB_NEON
int64_t decode_neon(const uint8_t *&src, const uint8_t *end, const uint8_t *table, uint32_t *p,
                    int64_t width, int64_t j, int64_t count);
#endif

}  // namespace zeb::kernels
