#include "core/kernels.hpp"

#include "core/cpu.hpp"

#include <algorithm>
#include <array>
#include <cstring>

// ZEB_SCALAR_ONLY builds the portable kernel alone, to check it where the
// CPU would otherwise pick a vector one.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(ZEB_SCALAR_ONLY)
#include <immintrin.h>
#define ZEB_X86 1
#endif

namespace zeb {
namespace {

// Per table byte (four 2-bit codes, lowest pair first):
//   length:  bytes its four differences take;
//   shuffle: byte-shuffle mask moving difference k into the low bytes of
//            32-bit lane k (0x80 zeroes a byte);
//   sign:    per lane, the sign bit of the narrow difference, for sign
//            extension as (x ^ sign) - sign.
// Code 3 never reaches a kernel; it is treated as zero bytes here.
struct GroupTables {
    alignas(16) uint8_t shuffle[256][16];
    alignas(16) uint32_t sign[256][4];
    uint8_t length[256];
};

constexpr GroupTables make_group_tables() {
    constexpr uint32_t code_sign[4] = {0x80, 0x8000, 0, 0};
    GroupTables t{};
    for (int b = 0; b < 256; ++b) {
        int offset = 0;
        for (int k = 0; k < 4; ++k) {
            const int code = (b >> (2 * k)) & 3;
            for (int i = 0; i < 4; ++i)
                t.shuffle[b][4 * k + i] = i < code_bytes[code] ? uint8_t(offset + i) : 0x80;
            t.sign[b][k] = code_sign[code];
            offset += code_bytes[code];
        }
        t.length[b] = uint8_t(offset);
    }
    return t;
}

constexpr GroupTables tables = make_group_tables();

// All kernels use the predictor in this form: with q[j] = p[j] - p[j-W],
//   p[j] = p[j-1] + p[j-W] - p[j-W-1] + d[j]
// becomes q[j] = q[j-1] + d[j] and p[j] = p[j-W] + q[j]. q is a running sum
// of the differences, which vector code computes as a prefix sum, with one
// add per vector on the loop-carried path.

uint32_t q_before(const uint32_t *p, int64_t width, int64_t j) {
    return p[j - 1] - p[j - 1 - width];
}

}  // namespace

// The portable kernel and the one per-pixel step: a difference is loaded as
// 4 bytes and its unused high bytes shifted out with the sign kept.
int64_t decode_groups_scalar(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table,
                             uint32_t *p, int64_t width, int64_t j, int64_t count) {
    constexpr int code_shift[3] = {24, 16, 0};  // 32 - 8 * bytes, by code
    const uint8_t *src = src_ref;
    const uint8_t *codes = table + ((j - width - 1) >> 2);
    uint32_t q = q_before(p, width, j);
    // A group takes at most 16 bytes, so every load stays before end.
    while (j < count && end - src >= 16) {
        const unsigned group = *codes++;
        const int64_t group_end = std::min(j + 4, count);
        for (int k = 0; j < group_end; ++k, ++j) {
            const unsigned code = (group >> (2 * k)) & 3;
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

namespace {

#ifdef ZEB_X86

// Four pixels per table byte. Needs width >= 4, so that the row above is
// decoded before it is loaded as a vector.
__attribute__((target("ssse3")))
int64_t decode_groups_ssse3(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table,
                            uint32_t *p, int64_t width, int64_t j, int64_t count) {
    const uint8_t *src = src_ref;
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
            d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
            d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
            const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j - width));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + j), _mm_add_epi32(above, _mm_add_epi32(d, q)));
            q = _mm_add_epi32(q, _mm_shuffle_epi32(d, 0xFF));
            src += tables.length[group];
            j += 4;
        }
    }
    src_ref = src;
    return j;
}

// Eight pixels per two table bytes. Needs width >= 8.
__attribute__((target("avx2")))
int64_t decode_groups_avx2(const uint8_t *&src_ref, const uint8_t *end, const uint8_t *table,
                           uint32_t *p, int64_t width, int64_t j, int64_t count) {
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
            const __m256i sign = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(tables.sign[low]))),
                _mm_load_si128(reinterpret_cast<const __m128i *>(tables.sign[high])), 1);
            __m256i d = _mm256_sub_epi32(_mm256_xor_si256(_mm256_shuffle_epi8(bytes, shuffle), sign), sign);
            // Prefix sums within each 128-bit half, then the low half's total
            // carried into the high half.
            d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
            d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
            const __m256i half_totals = _mm256_shuffle_epi32(d, 0xFF);
            d = _mm256_add_epi32(d, _mm256_permute2x128_si256(half_totals, half_totals, 0x08));
            const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j - width));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + j),
                                _mm256_add_epi32(above, _mm256_add_epi32(d, q)));
            q = _mm256_add_epi32(q, _mm256_permutevar8x32_epi32(d, last_lane));
            src = second + tables.length[high];
            j += 8;
        }
    }
    src_ref = src;
    return j;
}

#endif  // ZEB_X86

struct KernelList {
    std::array<KernelInfo, 3> kernels{};
    size_t count = 0;
};

KernelList detect_kernels() {
    KernelList list;
    list.kernels[list.count++] = {"scalar", decode_groups_scalar, 1};
#ifdef ZEB_X86
    if (cpu_allows(Isa::ssse3))
        list.kernels[list.count++] = {"ssse3", decode_groups_ssse3, 4};
    if (cpu_allows(Isa::avx2))
        list.kernels[list.count++] = {"avx2", decode_groups_avx2, 8};
#endif
    return list;
}

const KernelList &kernel_list() {
    static const KernelList list = detect_kernels();
    return list;
}

}  // namespace

std::span<const KernelInfo> available_kernels() {
    const KernelList &list = kernel_list();
    return {list.kernels.data(), list.count};
}

Kernel best_kernel(int64_t width) {
    Kernel best = decode_groups_scalar;
    for (const KernelInfo &kernel : available_kernels())
        if (width >= kernel.min_width)
            best = kernel.run;
    return best;
}

}  // namespace zeb
