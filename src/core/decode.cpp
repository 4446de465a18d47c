#include "core/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the decoder stores file bytes straight into int32 values");

namespace zeb {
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
