#include "core/encode.hpp"

#include "core/cpu.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEB_X86 1
#endif

#include "core/kernels.hpp"

static_assert(std::endian::native == std::endian::little,
              "the encoder stores int32 values as their little-endian bytes");

namespace zeb {

// ---------------------------------------------------------------------------
// Pixel values

PixelRange pixel_range(const Header &h) {
    checked_pixel_count(h);
    if (h.compressed != 0)
        return {INT32_MIN, INT32_MAX, "a compressed file holds"};
    const int bytes = h.bytes_per_pixel;
    if (bytes == 4)
        return {INT32_MIN, INT32_MAX, "raw 4-byte pixels hold"};
    if (bytes <= 0)
        return {0, 0, concat("raw pixels of bytes_per_pixel ", bytes,
                             " store no bytes and read back as")};
    return {0, (int64_t(1) << (8 * bytes)) - 1, concat("raw ", bytes, "-byte pixels read back as")};
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

// The decoder's per-pixel step, p[j] = p[j-1] + p[j-W] - p[j-W-1] + d,
// solved for d (32-bit wraparound, as there).
inline uint32_t difference(const uint32_t *p, int64_t width, int64_t j) {
    return p[j] - (p[j - 1] + p[j - width] - p[j - width - 1]);
}

// The narrowest width code that holds d: 0 (8 bits), 1 (16) or 2 (32).
inline unsigned narrowest_code(uint32_t d) {
    return unsigned(d + 0x80u > 0xFFu) + unsigned(d + 0x8000u > 0xFFFFu);
}

#if ZEB_X86
// Per table byte b (four width codes): `shuffle` moves the low bytes of
// each 32-bit lane that its code keeps to the front, in lane order (the
// reverse of the decoder's group tables); `length` is how many that is.
struct PackTables {
    alignas(16) uint8_t shuffle[256][16];
    uint8_t length[256];
    uint8_t spread[16];  // 4-bit lane mask -> one bit at the bottom of each 2-bit code
};

constexpr PackTables make_pack_tables() {
    PackTables t{};
    for (int b = 0; b < 256; ++b) {
        int offset = 0;
        for (int i = 0; i < 16; ++i)
            t.shuffle[b][i] = 0x80;
        for (int k = 0; k < 4; ++k) {
            const int code = (b >> (2 * k)) & 3;
            for (int i = 0; i < code_bytes[code]; ++i)
                t.shuffle[b][offset++] = uint8_t(4 * k + i);
        }
        t.length[b] = uint8_t(offset);
    }
    for (int m = 0; m < 16; ++m)
        for (int k = 0; k < 4; ++k)
            t.spread[m] |= uint8_t(((m >> k) & 1) << (2 * k));
    return t;
}

constexpr PackTables pack_tables = make_pack_tables();

// Four pixels a step, as difference() and narrowest_code() do one: the
// code is the count of the two range tests that fail, and the table byte
// the sum of their spread lane masks. Stores 16 bytes a step, of which
// length[byte] count. Returns the first pixel left undone.
__attribute__((target("ssse3")))
int64_t encode_groups_ssse3(const uint32_t *p, int64_t width, int64_t j, int64_t end,
                            uint8_t *&dst_ref, uint8_t *table) {
    // Unsigned x > limit as a signed compare: flip the sign bits of both.
    const __m128i sign = _mm_set1_epi32(INT32_MIN);
    const __m128i add8 = _mm_set1_epi32(0x80), limit8 = _mm_set1_epi32(int32_t(0x800000FFu));
    const __m128i add16 = _mm_set1_epi32(0x8000), limit16 = _mm_set1_epi32(int32_t(0x8000FFFFu));
    uint8_t *dst = dst_ref;
    for (; j + 4 <= end; j += 4) {
        const auto load = [&](int64_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
        };
        const __m128i here = load(j), left = load(j - 1), above = load(j - width),
                      above_left = load(j - width - 1);
        const __m128i d = _mm_sub_epi32(here, _mm_sub_epi32(_mm_add_epi32(left, above), above_left));
        const __m128i wide8 = _mm_cmpgt_epi32(_mm_xor_si128(_mm_add_epi32(d, add8), sign), limit8);
        const __m128i wide16 = _mm_cmpgt_epi32(_mm_xor_si128(_mm_add_epi32(d, add16), sign), limit16);
        const unsigned byte = pack_tables.spread[_mm_movemask_ps(_mm_castsi128_ps(wide8))] +
                              pack_tables.spread[_mm_movemask_ps(_mm_castsi128_ps(wide16))];
        const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i *>(pack_tables.shuffle[byte]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi8(d, mask));
        dst += pack_tables.length[byte];
        *table++ = uint8_t(byte);
    }
    dst_ref = dst;
    return j;
}

#endif

// Whether every value of T is in the range.
template <typename T>
bool holds_every(const PixelRange &range) {
    using limits = std::numeric_limits<T>;
    return std::cmp_greater_equal(limits::min(), range.low) &&
           std::cmp_less_equal(limits::max(), range.high);
}

// Index of the first value outside the range, or -1.
template <typename T>
int64_t find_outside(const T *values, int64_t count, const PixelRange &range) {
    using limits = std::numeric_limits<T>;
    if (holds_every<T>(range))
        return -1;
    if (std::cmp_greater(range.low, limits::max()) || std::cmp_less(range.high, limits::min()))
        return count > 0 ? 0 : -1;
    // Compared in T, so that the scan vectorises; the common case (nothing
    // outside) takes no branch per value.
    const T low = std::cmp_less(range.low, limits::min()) ? limits::min() : T(range.low);
    const T high = std::cmp_greater(range.high, limits::max()) ? limits::max() : T(range.high);
    bool outside = false;
    for (int64_t k = 0; k < count; ++k)
        outside |= (values[k] < low) | (values[k] > high);
    if (outside)
        for (int64_t k = 0; k < count; ++k)
            if (values[k] < low || values[k] > high)
                return k;
    return -1;
}

// The caller's values, handed out a block at a time as a checked private
// copy: what is checked is what gets written, whatever another thread does
// to the caller's memory meanwhile.
template <typename T>
class CheckedValues {
public:
    static constexpr int64_t block = 16 * 1024;

    CheckedValues(const void *values, const Header &header)
        : values_(static_cast<const T *>(values)), range_(pixel_range(header)),
          width_(header.width) {}

    // Copies values [first, first + n) to dst and checks the copy.
    void copy_to(T *dst, int64_t first, int64_t n) const {
        std::memcpy(dst, values_ + first, size_t(n) * sizeof(T));
        if (const int64_t k = find_outside(dst, n, range_); k >= 0)
            refuse(dst[k], first + k);
    }
    // Whether no value of T can be refused: then there is nothing to check,
    // and the caller's memory may be written as it stands.
    bool all_valid() const { return holds_every<T>(range_); }
    // Values [first, first + n) copied into a buffer of its own, n <= block,
    // and checked.
    const T *take(int64_t first, int64_t n) {
        if (!scratch_)
            scratch_.reset(new T[block]);
        copy_to(scratch_.get(), first, n);
        return scratch_.get();
    }
    // Values [first, first + n) as uint32 (their int32 bits), checked.
    void take_int32(uint32_t *dst, int64_t first, int64_t n) {
        if constexpr (sizeof(T) == 4) {
            copy_to(reinterpret_cast<T *>(dst), first, n);
        } else {
            for (int64_t done = 0; done < n; done += block) {
                const int64_t m = std::min(block, n - done);
                const T *v = take(first + done, m);
                for (int64_t i = 0; i < m; ++i)
                    dst[done + i] = uint32_t(v[i]);
            }
        }
    }

private:
    [[noreturn]] void refuse(T value, int64_t k) const {
        fail("pixel value ", +value, " at row ", k / width_, ", column ", k % width_, " (index ",
             k, ") does not fit: ", range_.holder, " ", range_.low, " .. ", range_.high);
    }

    const T *values_;
    PixelRange range_;
    int64_t width_;
    std::unique_ptr<T[]> scratch_;
};

// Stores the low `width` bytes (1 to 4, little-endian) of each value.
template <int width, typename T>
void store_low_bytes(const T *values, int64_t n, uint8_t *dst) {
    if constexpr (sizeof(T) == width) {
        std::memcpy(dst, values, size_t(n) * width);
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t value = uint32_t(values[i]);
        std::memcpy(dst + i * width, &value, width);
    }
}

}  // namespace

Encoder::Encoder(const PixelSource &pixels, const EncodeOptions &options)
    : pixels_(pixels), options_(options) {
    const Header &h = options.header;
    count_ = checked_pixel_count(h);
    if (!(pixels.itemsize == 1 || pixels.itemsize == 2 || pixels.itemsize == 4 ||
          pixels.itemsize == 8))
        throw std::logic_error("pixels of an unsupported item size");
    if (options.pad_code < 0 || options.pad_code > 3)
        fail("pad_code ", options.pad_code, " is not a width code 0 .. 3");

    uint64_t section = 0;
    if (h.compressed == 0) {
        if (options.codes_forced)
            fail("codes apply to compressed files only");
        if (h.bytes_per_pixel > 0)
            section = uint64_t(count_) * uint64_t(h.bytes_per_pixel);
    } else if (count_ > 0) {
        raw_count_ = h.height == 1 ? h.width : int64_t(h.width) + 1;
        codes_ = count_ - raw_count_;
        table_.assign(size_t((codes_ + 3) / 4), 0);
        section = 4 * uint64_t(count_);  // every difference in 4 bytes at most
        if (options.codes_forced) {
            if (int64_t(options.forced_codes.size()) != codes_)
                fail(options.forced_codes.size(), " codes given, the image needs ", codes_);
            section = 4 * uint64_t(raw_count_);
            for (int64_t k = 0; k < codes_; ++k) {
                const unsigned code = options.forced_codes[size_t(k)];
                if (code > 3)
                    fail("width code ", code, " at position ", k, " is not 0 .. 3");
                table_[size_t(k >> 2)] |= uint8_t(code << (2 * (k & 3)));
                section += uint64_t(code_bytes[code]);
            }
            for (int64_t k = codes_; k < 4 * int64_t(table_.size()); ++k)
                table_[size_t(k >> 2)] |= uint8_t(options.pad_code << (2 * (k & 3)));
        }
    }

    const uint64_t table_length = table_.size() + options.table_padding.size();
    if (table_length > uint64_t(INT32_MAX))
        fail("lookup table of ", table_length,
             " bytes is more than its 32-bit length field can hold");
    size_bound_ = 8 + sizeof(Header) + 4 + table_length + 4 + section + options.trailing.size();
}

void Encoder::write(Output &out) {
    const bool s = pixels_.is_signed;
    switch (pixels_.itemsize) {
    case 1: return s ? write_as<int8_t>(out) : write_as<uint8_t>(out);
    case 2: return s ? write_as<int16_t>(out) : write_as<uint16_t>(out);
    case 4: return s ? write_as<int32_t>(out) : write_as<uint32_t>(out);
    default: return s ? write_as<int64_t>(out) : write_as<uint64_t>(out);
    }
}

template <typename T>
void Encoder::write_as(Output &out) {
    const EncodeOptions &o = options_;
    static_assert(sizeof(Header) == 24);
    out.write(o.leading.data(), o.leading.size());
    out.write(&o.header, sizeof o.header);
    const int32_t table_length = int32_t(table_.size() + o.table_padding.size());
    out.write(&table_length, 4);
    const uint64_t table_at = out.offset();
    out.write(table_.data(), table_.size());  // all zeros unless the codes are forced
    out.write(o.table_padding.data(), o.table_padding.size());
    out.write(&o.skipped, 4);

    CheckedValues<T> values(pixels_.values, o.header);
    constexpr int64_t block = CheckedValues<T>::block;
    const int bytes = o.header.bytes_per_pixel;
    if (o.header.compressed == 0 || codes_ == 0) {
        // Raw pixels, or a compressed image of plain int32 values alone.
        const int width = o.header.compressed != 0 ? 4 : bytes;
        const bool as_stored = values.all_valid() && int(sizeof(T)) == width;
        if (as_stored)
            out.write(pixels_.values, size_t(count_) * sizeof(T));
        for (int64_t first = 0; first < count_ && !as_stored; first += block) {
            const int64_t n = std::min(block, count_ - first);
            const T *v = values.take(first, n);  // checked even when nothing is stored
            if (width <= 0)
                continue;
            uint8_t *dst = out.room(size_t(n) * size_t(width));
            switch (width) {
            case 1: store_low_bytes<1>(v, n, dst); break;
            case 2: store_low_bytes<2>(v, n, dst); break;
            case 3: store_low_bytes<3>(v, n, dst); break;
            default: store_low_bytes<4>(v, n, dst); break;
            }
            out.advance(size_t(n) * size_t(width));
        }
    } else if (sizeof(T) == 4 && values.all_valid()) {
        // int32 values: none can be refused, so there is nothing to check
        // and they are encoded where they are, without the window's copy.
        // (Another thread changing them meanwhile can garble the image it
        // wrote to, but cannot put a value into the file that a check
        // would have refused.)
        const auto *p = static_cast<const uint32_t *>(pixels_.values);
        out.write(p, size_t(raw_count_) * 4);
        constexpr int64_t batch = 16 * 1024;
        for (int64_t first = 0; first < codes_; first += batch) {
            const int64_t n = std::min(batch, codes_ - first);
            if (o.codes_forced)
                write_differences<false>(out, p + first, first, n);
            else
                write_differences<true>(out, p + first, first, n);
        }
    } else {
        // Each difference needs the W + 1 pixels before it, so a window
        // holds those (from the last batch) and the batch itself, as int32.
        // Batches of at least W + 1 keep moving the tail cheaper than
        // copying the batch in.
        const int64_t keep = raw_count_;  // W + 1
        const int64_t batch = std::max<int64_t>(16 * 1024, (keep + 3) / 4 * 4);
        std::vector<uint32_t> window(size_t(keep + batch));
        values.take_int32(window.data(), 0, keep);
        out.write(window.data(), size_t(keep) * 4);
        for (int64_t first = 0; first < codes_; first += batch) {
            const int64_t n = std::min(batch, codes_ - first);
            values.take_int32(window.data() + keep, raw_count_ + first, n);
            if (o.codes_forced)
                write_differences<false>(out, window.data(), first, n);
            else
                write_differences<true>(out, window.data(), first, n);
            std::memmove(window.data(), window.data() + n, size_t(keep) * 4);
        }
    }

    out.write(o.trailing.data(), o.trailing.size());
    out.flush();
    if (!o.codes_forced && !table_.empty()) {
        for (int64_t k = codes_; k < 4 * int64_t(table_.size()); ++k)
            table_[size_t(k >> 2)] |= uint8_t(o.pad_code << (2 * (k & 3)));
        out.patch(table_at, table_.data(), table_.size());
    }
}

// Differences [first, first + n) of the image (first a multiple of 4), from
// a window whose element W + 1 is the pixel of the first of them. Every
// difference is stored whole (4 bytes) and then overwritten by the next
// where its code is narrower. With `narrowest` each code is chosen here and
// recorded in the table; otherwise the table's forced codes rule.
template <bool narrowest>
void Encoder::write_differences(Output &out, const uint32_t *p, int64_t first, int64_t n) {
    const int64_t width = options_.header.width;
    const int64_t start_at = width + 1;
    constexpr int64_t piece = 4 * 1024;  // pixels, a whole number of table bytes
    for (int64_t done = 0; done < n; done += piece) {
        const int64_t m = std::min(piece, n - done);
        uint8_t *dst = out.room(size_t(m) * 4);
        uint8_t *const start = dst;
        uint8_t *table = table_.data() + (first + done) / 4;
        int64_t g = 0;
#if ZEB_X86
        if (narrowest && cpu_allows(Isa::ssse3) && width >= 1) {
            const int64_t j = start_at + done;
            g = encode_groups_ssse3(p, width, j, j + m, dst, table) - j;
            table += g / 4;
        }
#endif
        for (; g < m; g += 4, ++table) {
            const int64_t j = start_at + done + g;
            const int group = int(std::min<int64_t>(4, m - g));
            unsigned codes = narrowest ? 0 : *table;
            for (int k = 0; k < group; ++k) {
                const uint32_t d = difference(p, width, j + k);
                std::memcpy(dst, &d, 4);
                if constexpr (narrowest) {
                    const unsigned code = narrowest_code(d);
                    codes |= code << (2 * k);
                    dst += 1 + code + (code >> 1);  // code_bytes[code], branch-free
                } else {
                    dst += code_bytes[(codes >> (2 * k)) & 3];
                }
            }
            if constexpr (narrowest)
                *table = uint8_t(codes);
        }
        out.advance(size_t(dst - start));
    }
}

}  // namespace zeb
