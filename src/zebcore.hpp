// Decoding core for zeb image files. It knows nothing of Python: the module
// in zebreader.cpp and the fuzz target both drive it through read_layout()
// and decode_pixels().
//
// File layout (all integers little-endian two's complement):
//
//   offset  size  field
//        0     8  leading bytes, ignored
//        8     4  version            (passed through)
//       12     4  width              pixels per row
//       16     4  height             rows
//       20     4  bits_per_pixel     (passed through)
//       24     4  bytes_per_pixel    size of one raw pixel
//       28     4  compressed         0: raw pixels, anything else: compressed
//       32     4  table length L
//       36     L  lookup table       2-bit width codes, four per byte, low pair first
//     36+L     4  skipped field
//     40+L     -  pixel section; bytes after it are ignored
//
// Raw section: width * height values of bytes_per_pixel bytes, zero-extended
// to 32 bits. A section that ends early reads as zeros from there on.
//
// Compressed section: the first row and the next pixel as int32; every later
// pixel p[j] (flat row-major index, no special case at row starts) as
//   p[j] = p[j-1] + p[j-W] - p[j-W-1] + d      (32-bit wraparound)
// where d is a signed difference of 1, 2 or 4 bytes for width codes 0, 1, 2.
// Code 3 is invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels.hpp"

namespace zeb {

// What went wrong decides which Python exception the module raises.
enum class ErrorKind {
    format,     // damaged or unsupported file: ValueError
    too_large,  // a size that cannot be allocated: MemoryError
    io,         // the operating system failed a read: OSError
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string &message, int os_errno = 0)
        : std::runtime_error(message), kind(kind), os_errno(os_errno) {}
    ErrorKind kind;
    int os_errno;
};

// A forward-only buffered byte source over a file descriptor or a block of
// memory. Small reads come from the buffer; the buffer is refilled in large
// reads, so the decoder sees one sequential pass over the file.
class Input {
public:
    static constexpr size_t buffer_capacity = 256 * 1024;

    // Reads from fd, which stays owned by the caller. size_hint is the
    // file's size when known (a regular file), or -1.
    Input(int fd, int64_t size_hint);
    // Reads from memory that outlives the Input. Without size_known it acts
    // as a stream of unknown length, like a pipe (for tests and fuzzing).
    Input(const uint8_t *data, size_t size, bool size_known = true);

    // Byte offset of the next unread byte from the start of the input.
    uint64_t offset() const { return consumed_ + uint64_t(pos_ - begin_); }
    // Bytes left from offset() to the end, or -1 when the size is unknown.
    int64_t remaining() const;

    // Makes at least min(n, bytes left in the input, buffer size) bytes
    // contiguous at data(). Returns how many are there.
    size_t fill(size_t n);
    const uint8_t *data() const { return pos_; }
    size_t available() const { return size_t(end_ - pos_); }
    void advance(size_t n) { pos_ += n; }

    // Copies up to n bytes to dst; fewer only at the end of the input.
    size_t read(void *dst, size_t n);

private:
    size_t read_fd(uint8_t *dst, size_t n);

    int fd_ = -1;
    int64_t size_ = -1;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    const uint8_t *begin_ = nullptr;  // start of the buffered window
    const uint8_t *pos_ = nullptr;
    const uint8_t *end_ = nullptr;
    uint64_t consumed_ = 0;           // input bytes before begin_
    bool at_eof_ = false;
};

struct Header {
    int32_t version;
    int32_t width;
    int32_t height;
    int32_t bits_per_pixel;
    int32_t bytes_per_pixel;
    int32_t compressed;
};

// Everything before the pixel section, checked so that decode_pixels() can
// trust it: pixel_count fits int32, the table holds every code the
// compressed section uses and none of them is 3.
struct Layout {
    Header header;
    int64_t pixel_count;
    std::vector<uint8_t> table;
    uint64_t pixel_offset;
};

// Reads the header, the lookup table and the skipped field. Throws Error for
// a cut or inconsistent file before any pixel memory is needed.
Layout read_layout(Input &in);

// Fills out[0 .. layout.pixel_count) from the pixel section. Compressed
// pixels are decoded with the given kernel where the image is wide enough
// for it, otherwise (and by default) with the fastest one that fits.
void decode_pixels(Input &in, const Layout &layout, int32_t *out,
                   const KernelInfo *kernel = nullptr);

}  // namespace zeb
