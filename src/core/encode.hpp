// The encoder, the mirror of decode: pixels into the file described at the
// top of layout.hpp, written through a buffered output; and the atomic
// replacement of a file on disk.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/input.hpp"
#include "core/layout.hpp"

namespace zeb {

// A buffered byte sink over a file descriptor or a block of memory of known
// size. Small writes collect in the buffer; large ones go straight through.
class Output {
public:
    static constexpr size_t buffer_capacity = 256 * 1024;
    // The interrupt check also runs after every check_interval bytes that
    // reach the file, so a long write can be abandoned while it runs.
    static constexpr uint64_t check_interval = 1 << 20;

    // Writes to fd, which stays owned by the caller.
    Output(int fd, InterruptCheck on_interrupt = {});
    // Writes into memory of `size` bytes; writing more is a bug and throws
    // std::logic_error. offset() then says how many were written.
    Output(uint8_t *data, size_t size);

    void write(const void *src, size_t n);
    // Room for n <= buffer_capacity bytes at the returned pointer; advance()
    // then says how many of them were used.
    uint8_t *room(size_t n) {
        if (size_t(end_ - pos_) < n)
            flush();
        return pos_;
    }
    void advance(size_t n) { pos_ += n; }
    // Hands every buffered byte to the file or the memory.
    void flush();
    // Overwrites bytes already flushed. Offsets count from where the Output
    // started, which for a file must be its offset 0.
    void patch(uint64_t offset, const void *src, size_t n);
    uint64_t offset() const { return flushed_ + uint64_t(pos_ - buffer_.get()); }

private:
    void emit(const uint8_t *src, size_t n);

    int fd_ = -1;
    InterruptCheck on_interrupt_;
    uint8_t *memory_ = nullptr;
    size_t memory_size_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    uint8_t *pos_ = nullptr;
    uint8_t *end_ = nullptr;
    uint64_t flushed_ = 0;
    uint64_t next_check_ = check_interval;
};

// The pixel values a file of this header reads back unchanged, and what
// holds them, for error messages. Throws Error for a header no file can
// hold (checked_pixel_count): a raw bytes_per_pixel above 4, a negative or
// too large size.
struct PixelRange {
    int64_t low, high;
    std::string holder;  // "a compressed file holds", "raw 2-byte pixels read back as", ...
};
PixelRange pixel_range(const Header &header);

// Index of the first value outside the range, or -1.
template <typename T>
int64_t find_outside(const T *values, int64_t count, const PixelRange &range) {
    using limits = std::numeric_limits<T>;
    if (std::cmp_greater_equal(limits::min(), range.low) && std::cmp_less_equal(limits::max(), range.high))
        return -1;
    if (std::cmp_greater(range.low, limits::max()) || std::cmp_less(range.high, limits::min()))
        return count > 0 ? 0 : -1;
    // Compared in T, so that the scan vectorises; blocks keep the common
    // case (nothing outside) free of branches.
    const T low = std::cmp_less(range.low, limits::min()) ? limits::min() : T(range.low);
    const T high = std::cmp_greater(range.high, limits::max()) ? limits::max() : T(range.high);
    constexpr int64_t block = 4096;
    for (int64_t start = 0; start < count; start += block) {
        const int64_t stop = std::min(count, start + block);
        bool outside = false;
        for (int64_t k = start; k < stop; ++k)
            outside |= (values[k] < low) | (values[k] > high);
        if (outside)
            for (int64_t k = start; k < stop; ++k)
                if (values[k] < low || values[k] > high)
                    return k;
    }
    return -1;
}

// Throws Error naming the first pixel the header's form cannot hold: its
// value, row, column and flat index.
template <typename T>
void check_pixels(const T *values, const Header &header) {
    const PixelRange range = pixel_range(header);
    const int64_t count = int64_t(header.width) * header.height;
    const int64_t k = find_outside(values, count, range);
    if (k >= 0)
        throw Error(ErrorKind::format,
                    concat("pixel value ", +values[k], " at row ", k / header.width,
                           ", column ", k % header.width, " (index ", k, ") does not fit: ",
                           range.holder, " ", range.low, " .. ", range.high));
}

// Checks the values as check_pixels() does and stores the low `bytes`
// bytes (1 to 4, little-endian) of each at out, in one pass over blocks
// that stay in cache: a raw section of that width, or int32 values.
template <typename T>
void pack_pixels(const T *values, const Header &header, int bytes, uint8_t *out) {
    const PixelRange range = pixel_range(header);
    const int64_t count = int64_t(header.width) * header.height;
    constexpr int64_t block = 4096;
    for (int64_t start = 0; start < count; start += block) {
        const int64_t n = std::min(block, count - start);
        const T *src = values + start;
        if (find_outside(src, n, range) >= 0)
            check_pixels(values, header);  // names the first one
        const auto store = [&]<int width>() {
            uint8_t *dst = out + start * width;
            for (int64_t i = 0; i < n; ++i) {
                const uint32_t value = uint32_t(src[i]);
                std::memcpy(dst + i * width, &value, width);
            }
        };
        switch (bytes) {
        case 1: store.template operator()<1>(); break;
        case 2: store.template operator()<2>(); break;
        case 3: store.template operator()<3>(); break;
        default: store.template operator()<4>(); break;
        }
    }
}

struct EncodeOptions {
    Header header{};
    std::array<uint8_t, 8> leading{};
    int32_t skipped = 0;
    // One width code per difference to use instead of the narrowest; a
    // narrower code than needed keeps the low bytes, code 3 stores none.
    // For making damaged files in tests.
    std::span<const uint8_t> forced_codes;
    bool codes_forced = false;
    int pad_code = 0;  // the unused pairs of the last table byte
    std::span<const uint8_t> table_padding;
    std::span<const uint8_t> trailing;
};

// One image laid out as a file: the constructor checks the options, write()
// emits the bytes in one pass over the pixels, which must outlive the
// encoder. For a compressed file they are width * height int32 values; for
// a raw file they are its section, width * height values of bytes_per_pixel
// bytes (pack_pixels), or nothing for a bytes_per_pixel of 0 or less.
//
// The lookup table comes before the differences it describes, so unless
// the codes are forced, write() leaves room for it, fills it in while it
// writes the differences and patches it in at the end.
class Encoder {
public:
    Encoder(const void *pixels, const EncodeOptions &options);
    uint64_t size_bound() const { return size_bound_; }
    // Writes the whole file; out must start at offset 0 of it.
    void write(Output &out);

private:
    void write_raw(Output &out) const;
    template <bool narrowest>
    void write_differences(Output &out);

    const void *pixels_;
    EncodeOptions options_;
    int64_t count_ = 0;
    int64_t raw_count_ = 0;  // compressed: pixels stored as plain int32
    int64_t codes_ = 0;      // compressed: differences, one width code each
    std::vector<uint8_t> table_;
    uint64_t size_bound_ = 0;
};

// Steps of write_atomically, for tests that interrupt each one.
using StepHook = std::function<void(const char *step)>;

struct AtomicWriteOptions {
    bool fsync = false;
    InterruptCheck on_interrupt;
    StepHook after_step;
};

// Replaces the file at path with the bytes `produce` writes, so that the
// old file or the complete new one is under the name at every moment. The
// bytes go to a temporary file in the same folder, which takes an existing
// file's permission bits and is then renamed over it. A symbolic link is
// followed: the link stays, the file it names is replaced. With fsync the
// file's data and the folder entry reach the disk before this returns.
// On any error or exception the temporary file is removed.
void write_atomically(const char *path, const std::function<void(Output &)> &produce,
                      const AtomicWriteOptions &options);

}  // namespace zeb
