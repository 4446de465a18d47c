#include "zebcore.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include <unistd.h>

static_assert(std::endian::native == std::endian::little,
              "the decoder stores file bytes straight into int32 values");

namespace zeb {
namespace {

template <typename... Parts>
std::string concat(const Parts &...parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

template <typename... Parts>
[[noreturn]] void fail(const Parts &...parts) {
    throw Error(ErrorKind::format, concat(parts...));
}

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

[[noreturn]] void fail_invalid_code(const std::vector<uint8_t> &table, int64_t code_count,
                                    int64_t first_pixel) {
    for (int64_t t = 0; t < code_count; ++t) {
        const int shift = int(2 * (t & 3));
        if (((table[size_t(t >> 2)] >> shift) & 3) == 3)
            fail("unrecogonized LUT value 3 for pixel ", first_pixel + t,
                 " (lookup table byte ", t >> 2, ", bits ", shift, "-", shift + 1, ")");
    }
    throw std::logic_error("fail_invalid_code found no code 3");
}

// Code bits of whole 64-bit words of the table (32 codes each): how many
// codes have their low bit set (1: 2 bytes) or their high bit (2: 4 bytes),
// and a nonzero `invalid` where both are (3).
struct CodeBits {
    uint64_t low = 0, high = 0, invalid = 0;
};

constexpr uint64_t low_bit_of_each_code = 0x5555555555555555;

[[gnu::always_inline]] inline void count_code_bits(const uint8_t *table, int64_t words, CodeBits &bits) {
    for (int64_t w = 0; w < words; ++w) {
        uint64_t v;
        std::memcpy(&v, table + 8 * w, 8);
        bits.invalid |= v & (v >> 1) & low_bit_of_each_code;
        bits.low += uint64_t(std::popcount(v & low_bit_of_each_code));
        bits.high += uint64_t(std::popcount(v & ~low_bit_of_each_code));
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt")))
void count_code_bits_popcnt(const uint8_t *table, int64_t words, CodeBits &bits) {
    count_code_bits(table, words, bits);
}
#endif

// Bytes taken by the compressed section, after checking that every code it
// uses is valid. Codes are read from the lowest bit pair up.
int64_t compressed_section_bytes(const Layout &layout) {
    const int64_t width = layout.header.width;
    const int64_t height = layout.header.height;
    if (layout.pixel_count == 0)
        return 0;
    if (height == 1)
        return 4 * width;
    const int64_t codes = layout.pixel_count - width - 1;
    const uint8_t *table = layout.table.data();
    const int64_t words = codes / 32;
    CodeBits bits;
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("popcnt"))
        count_code_bits_popcnt(table, words, bits);
    else
#endif
        count_code_bits(table, words, bits);
    // Each code takes 1 byte, one more for a low bit, three more for a high one.
    int64_t bytes = 4 * (width + 1) + 32 * words + int64_t(bits.low + 3 * bits.high);
    for (int64_t t = 32 * words; t < codes; ++t) {
        const int code = (table[size_t(t >> 2)] >> (2 * (t & 3))) & 3;
        bits.invalid |= code == 3;
        bytes += code_bytes[code];
    }
    if (bits.invalid)
        fail_invalid_code(layout.table, codes, width + 1);
    return bytes;
}

void check_layout(const Input &in, const Layout &layout) {
    const Header &h = layout.header;
    if (h.compressed == 0) {
        if (h.bytes_per_pixel > 4)
            fail("bytes_per_pixel ", h.bytes_per_pixel,
                 " is too large for a raw pixel: at most 4 bytes fit a 32-bit value");
        return;  // a short raw section reads as zeros, so nothing to compare
    }
    if (layout.pixel_count > 0 && h.height >= 2) {
        const int64_t codes = layout.pixel_count - int64_t(h.width) - 1;
        const int64_t table_needed = (codes + 3) / 4;
        if (int64_t(layout.table.size()) < table_needed)
            fail("lookup table of ", layout.table.size(), " bytes is too short: a ",
                 h.width, " x ", h.height, " compressed image needs ", table_needed);
    }
    const int64_t section = compressed_section_bytes(layout);
    const int64_t remaining = in.remaining();
    if (remaining >= 0 && remaining < section)
        fail("compressed pixel section at offset ", in.offset(), " needs ", section,
             " bytes, the file holds only ", remaining);
}

}  // namespace

// ---------------------------------------------------------------------------
// Input

Input::Input(int fd, int64_t size_hint) : fd_(fd), size_(size_hint) {
    // A small file needs no more buffer than its own size.
    capacity_ = buffer_capacity;
    if (size_hint >= 0 && uint64_t(size_hint) + 64 < capacity_)
        capacity_ = size_t(size_hint) + 64;
    buffer_.reset(new uint8_t[capacity_]);
    begin_ = pos_ = end_ = buffer_.get();
}

Input::Input(const uint8_t *data, size_t size, bool size_known)
    : size_(size_known ? int64_t(size) : -1), capacity_(size), begin_(data), pos_(data),
      end_(data + size), at_eof_(true) {}

int64_t Input::remaining() const {
    if (size_ < 0)
        return -1;
    const int64_t left = size_ - int64_t(offset());
    return left > 0 ? left : 0;
}

size_t Input::read_fd(uint8_t *dst, size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, dst, n);
        if (got >= 0)
            return size_t(got);
        if (errno != EINTR) {
            const int err = errno;
            throw Error(ErrorKind::io,
                        concat("read failed at offset ", offset(), ": ", std::strerror(err)),
                        err);
        }
    }
}

size_t Input::fill(size_t n) {
    n = std::min(n, capacity_);  // a small file's buffer is only as large as the file
    size_t have = available();
    if (have >= n || at_eof_)
        return have;
    uint8_t *buffer = buffer_.get();
    std::memmove(buffer, pos_, have);
    consumed_ += uint64_t(pos_ - begin_);
    begin_ = pos_ = buffer;
    while (have < n && !at_eof_) {
        const size_t got = read_fd(buffer + have, capacity_ - have);
        at_eof_ = got == 0;
        have += got;
    }
    end_ = buffer + have;
    return have;
}

size_t Input::read(void *dst, size_t n) {
    auto *out = static_cast<uint8_t *>(dst);
    size_t done = 0;
    while (done < n) {
        if (available() == 0 && !at_eof_ && n - done >= capacity_) {
            // Large reads bypass the buffer and land where they belong.
            const size_t got = read_fd(out + done, n - done);
            at_eof_ = got == 0;
            consumed_ += got;
            done += got;
            continue;
        }
        const size_t have = fill(std::min(n - done, capacity_));
        if (have == 0)
            break;
        const size_t take = std::min(have, n - done);
        std::memcpy(out + done, pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

// ---------------------------------------------------------------------------
// Header, table and skipped field

Layout read_layout(Input &in) {
    Layout layout{};
    uint8_t leading[8];
    read_field(in, leading, sizeof leading, "leading bytes");
    read_field(in, &layout.header, sizeof layout.header, "header");

    const Header &h = layout.header;
    if (h.width < 0)
        fail("width ", h.width, " is negative");
    if (h.height < 0)
        fail("height ", h.height, " is negative");
    // Both are at most 2^31 - 1, so the product cannot overflow 64 bits.
    layout.pixel_count = int64_t(h.width) * int64_t(h.height);
    if (layout.pixel_count > INT32_MAX)
        fail("width ", h.width, " x height ", h.height, " = ", layout.pixel_count,
             " pixels is more than a 32-bit pixel count can hold");

    const uint64_t table_length_at = in.offset();
    const int32_t table_length = read_int32(in, "lookup table length");
    if (table_length < 0)
        throw Error(ErrorKind::too_large,
                    concat("lookup table length ", table_length, " at offset ",
                           table_length_at, " is negative"));
    const int64_t remaining = in.remaining();
    if (remaining >= 0 && table_length > remaining)
        fail("lookup table of ", table_length, " bytes at offset ", in.offset(),
             " runs past the end of the ", in.offset() + uint64_t(remaining),
             "-byte file");
    // Without a known size, grow the table as its bytes arrive, so a bogus
    // length cannot make us allocate more than the input holds.
    const uint64_t table_at = in.offset();
    const size_t chunk = 1 << 20;
    while (layout.table.size() < size_t(table_length)) {
        const size_t old_size = layout.table.size();
        const size_t want = std::min(chunk, size_t(table_length) - old_size);
        layout.table.resize(old_size + want);
        const size_t got = in.read(layout.table.data() + old_size, want);
        if (got < want)
            fail("file is cut short in the lookup table at offset ", table_at, ": ",
                 old_size + got, " of ", table_length, " bytes");
    }
    read_int32(in, "field after the lookup table");
    layout.pixel_offset = in.offset();
    check_layout(in, layout);
    return layout;
}

// ---------------------------------------------------------------------------
// Pixels

namespace {

// Raw pixels narrower than 32 bits are zero-extended; a pixel cut by the end
// of the file keeps the bytes that are there, and the rest of the image is 0.
void decode_raw(Input &in, int bytes_per_pixel, int64_t count, int32_t *out) {
    if (count == 0)
        return;  // out may be null: an empty vector's data()
    if (bytes_per_pixel <= 0) {
        std::fill_n(out, count, 0);
        return;
    }
    if (bytes_per_pixel == 4) {
        const size_t got = in.read(out, size_t(count) * 4);
        std::memset(reinterpret_cast<uint8_t *>(out) + got, 0, size_t(count) * 4 - got);
        return;
    }
    const size_t bpp = size_t(bytes_per_pixel);
    const size_t chunk = Input::buffer_capacity / bpp * bpp;
    int64_t done = 0;
    while (done < count) {
        const size_t have = in.fill(std::min(size_t(count - done) * bpp, chunk));
        const size_t pixels = std::min(size_t(count - done), have / bpp);
        const uint8_t *src = in.data();
        int32_t *dst = out + done;
        if (bpp == 1) {
            for (size_t i = 0; i < pixels; ++i)
                dst[i] = src[i];
        } else if (bpp == 2) {
            for (size_t i = 0; i < pixels; ++i)
                dst[i] = int32_t(src[2 * i]) | int32_t(src[2 * i + 1]) << 8;
        } else {
            for (size_t i = 0; i < pixels; ++i)
                dst[i] = int32_t(src[3 * i]) | int32_t(src[3 * i + 1]) << 8 |
                         int32_t(src[3 * i + 2]) << 16;
        }
        in.advance(pixels * bpp);
        done += int64_t(pixels);
        if (pixels == 0) {
            // End of input inside a pixel: keep its bytes, zero the rest.
            uint32_t partial = 0;
            std::memcpy(&partial, in.data(), in.available());
            in.advance(in.available());
            std::fill_n(out + done, count - done, 0);
            out[done] = int32_t(partial);
            return;
        }
    }
}

[[noreturn]] void fail_cut_compressed(const Input &in, int64_t pixel) {
    fail("file is cut short in the compressed pixel section at offset ", in.offset(),
         " (pixel ", pixel, ")");
}

// Decodes the table-byte group that starts at pixel j (fewer than four
// pixels at the end of the image), checking that its bytes are there.
int64_t decode_group_checked(Input &in, const uint8_t *table, uint32_t *p, int64_t width,
                             int64_t j, int64_t count) {
    const unsigned codes = table[size_t((j - width - 1) >> 2)];
    const int64_t group = std::min<int64_t>(4, count - j);
    size_t needed = 0;
    for (int k = 0; k < group; ++k)
        needed += size_t(code_bytes[(codes >> (2 * k)) & 3]);
    if (in.fill(needed) < needed)
        fail_cut_compressed(in, j);
    const uint8_t *src = in.data();
    for (int k = 0; k < group; ++k, ++j) {
        const unsigned code = (codes >> (2 * k)) & 3;
        uint32_t d;
        switch (code) {
        case 0: d = uint32_t(int32_t(int8_t(*src))); break;
        case 1: { int16_t v; std::memcpy(&v, src, 2); d = uint32_t(int32_t(v)); break; }
        case 2: std::memcpy(&d, src, 4); break;
        default: throw std::logic_error("code 3 passed the layout check");
        }
        src += code_bytes[code];
        p[j] = p[j - 1] + p[j - width] - p[j - width - 1] + d;
    }
    in.advance(needed);
    return j;
}

void decode_compressed(Input &in, const Layout &layout, int32_t *out, Kernel kernel) {
    const int64_t width = layout.header.width;
    const int64_t count = layout.pixel_count;
    if (count == 0)
        return;
    const int64_t raw_count = layout.header.height == 1 ? width : width + 1;
    if (in.read(out, size_t(raw_count) * 4) < size_t(raw_count) * 4)
        fail_cut_compressed(in, raw_count);

    // Unsigned arithmetic gives the format's 32-bit wraparound without
    // undefined behaviour.
    uint32_t *p = reinterpret_cast<uint32_t *>(out);
    const uint8_t *table = layout.table.data();
    int64_t j = raw_count;
    while (j < count) {
        if (in.available() < 64)
            in.fill(Input::buffer_capacity);
        const uint8_t *src = in.data();
        j = kernel(src, src + in.available(), table, p, width, j, count);
        in.advance(size_t(src - in.data()));
        // The kernel stops short of the end of the window or the image.
        if (j < count)
            j = decode_group_checked(in, table, p, width, j, count);
    }
}

}  // namespace

void decode_pixels(Input &in, const Layout &layout, int32_t *out, const KernelInfo *kernel) {
    if (layout.header.compressed == 0) {
        decode_raw(in, layout.header.bytes_per_pixel, layout.pixel_count, out);
        return;
    }
    const int64_t width = layout.header.width;
    decode_compressed(in, layout, out,
                      kernel && width >= kernel->min_width ? kernel->run : best_kernel(width));
}

}  // namespace zeb
