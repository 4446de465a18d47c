#include "core/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "core/cpu.hpp"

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

// Every kernel decodes whenever kernel_window bytes of differences are left;
// what is left after that goes through the scalar kernel from a
// zero-padded copy, so that its 4-byte loads stay inside the copy.

void decode_compressed(Input &in, const Layout &layout, int32_t *out, Kernel kernel) {
    const int64_t width = layout.header.width;
    const int64_t count = layout.pixel_count;
    if (count == 0)
        return;
    const uint64_t section_at = in.offset();
    const int64_t section = layout.section_bytes;
    const int64_t raw_count = layout.header.height == 1 ? width : width + 1;
    const size_t raw_bytes = size_t(raw_count) * 4;
    if (const size_t got = in.read(out, raw_bytes); got < raw_bytes)
        fail_compressed_section_short(section_at, section, int64_t(got));

    // Unsigned arithmetic gives the format's 32-bit wraparound without
    // undefined behaviour.
    uint32_t *p = reinterpret_cast<uint32_t *>(out);
    const uint8_t *table = layout.table.data();
    int64_t left = section - int64_t(raw_bytes);  // difference bytes not yet decoded
    int64_t j = raw_count;
    // Asks the input for the next `want` bytes of the section: never more,
    // so that a stream is not waited on for bytes past the image (the raw
    // reads above and below ask for exactly what they need too).
    auto window = [&](int64_t want) {
        const size_t have = std::min(in.fill(size_t(want)), size_t(left));
        if (int64_t(have) < want)
            fail_compressed_section_short(section_at, section, section - left + int64_t(have));
        return have;
    };
    while (left >= kernel_window) {
        // Bytes already buffered are decoded where they are: refilling first
        // would move them to the buffer's start.
        const int64_t buffered = int64_t(in.available());
        const size_t have = window(std::min<int64_t>(
            left, buffered >= 4096 ? buffered : int64_t(in.capacity())));
        const uint8_t *src = in.data();
        j = kernel(src, src + have, table, p, width, j, count);
        const size_t used = size_t(src - in.data());
        in.advance(used);
        left -= int64_t(used);
    }
    if (left > 0) {
        uint8_t padded[kernel_window + 16] = {};
        const size_t have = window(left);  // may move the buffered bytes
        std::memcpy(padded, in.data(), have);
        const uint8_t *src = padded;
        decode_groups_scalar(src, padded + sizeof padded, table, p, width, j, count);
        in.advance(size_t(left));
    }
}

}  // namespace

void decode_pixels(Input &in, const Layout &layout, int32_t *out, const KernelInfo *kernel) {
    // A kernel forced by name that cannot run is refused outright, rather
    // than quietly replaced by another one.
    if (const char *refusal = cpu().switch_error)
        throw std::runtime_error(refusal);
    if (layout.header.compressed == 0) {
        decode_raw(in, layout.header.bytes_per_pixel, layout.pixel_count, out);
        return;
    }
    const int64_t width = layout.header.width;
    decode_compressed(in, layout, out,
                      kernel && width >= kernel->min_width ? kernel->run : best_kernel(width));
}

}  // namespace zeb
