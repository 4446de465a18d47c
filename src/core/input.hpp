// Byte sources for the decoder: an open file and a forward-only buffered
// reader over a file descriptor or a block of memory (Output, in
// output.hpp, is its mirror for the encoder). A blocking open() or read()
// interrupted by a signal calls the InterruptCheck (error.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.hpp"

namespace zeb {

// A file opened for reading, closed when this goes out of scope. Throws
// Error{io} with the errno when it cannot be opened or is a directory.
class File {
public:
    File(const char *path, const InterruptCheck &on_interrupt = {});
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File();

    int fd() const { return fd_; }
    // The size of a regular file, or -1 for a pipe or other stream.
    int64_t size() const { return size_; }

private:
    int fd_ = -1;
    int64_t size_ = -1;
};

// A forward-only buffered byte source over a file descriptor or a block of
// memory. Small reads come from the buffer; the buffer is refilled in large
// reads, so the decoder sees one sequential pass over the file.
//
// fill() and read() wait for no more bytes than they are asked for (a read
// of a pipe returns what has arrived), and the decoder asks only for bytes
// the image still needs: so an image that has arrived whole on a pipe is
// decoded at once, even while the writer keeps the pipe open.
class Input {
public:
    static constexpr size_t buffer_capacity = 256 * 1024;

    // Reads from fd, which stays owned by the caller. size_hint is the
    // file's size when known (a regular file), or -1.
    Input(int fd, int64_t size_hint, InterruptCheck on_interrupt = {});
    Input(const File &file, InterruptCheck on_interrupt = {})
        : Input(file.fd(), file.size(), std::move(on_interrupt)) {}
    // Reads from memory that outlives the Input. Without size_known it acts
    // as a stream of unknown length, like a pipe (for tests and fuzzing).
    Input(const uint8_t *data, size_t size, bool size_known = true);
    // A stream of unknown length over memory, handed out in reads of at most
    // `piece` bytes, each one first interrupted once (on_interrupt is called
    // before it): for checking that results do not depend on how a stream
    // is split and that an exception from the hook leaves cleanly.
    Input(const uint8_t *data, size_t size, size_t piece, InterruptCheck on_interrupt);

    // Byte offset of the next unread byte from the start of the input.
    uint64_t offset() const { return consumed_ + uint64_t(pos_ - begin_); }
    // Bytes left from offset() to the end, or -1 when the size is unknown.
    int64_t remaining() const;

    // Makes at least min(n, bytes left in the input, buffer size) bytes
    // contiguous at data(). Returns how many are there.
    size_t fill(size_t n);
    const uint8_t *data() const { return pos_; }
    size_t available() const { return size_t(end_ - pos_); }
    // The most fill() can make contiguous.
    size_t capacity() const { return capacity_; }
    void advance(size_t n) { pos_ += n; }

    // Copies up to n bytes to dst; fewer only at the end of the input.
    size_t read(void *dst, size_t n);
    // Passes over up to n bytes without keeping them; fewer only at the end
    // of the input.
    uint64_t skip(uint64_t n);

private:
    size_t read_some(uint8_t *dst, size_t n);

    int fd_ = -1;
    int64_t size_ = -1;
    InterruptCheck on_interrupt_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    const uint8_t *begin_ = nullptr;  // start of the buffered window
    const uint8_t *pos_ = nullptr;
    const uint8_t *end_ = nullptr;
    uint64_t consumed_ = 0;           // input bytes before begin_
    uint64_t source_offset_ = 0;      // bytes taken from the fd or memory stream
    bool at_eof_ = false;
    // The piecewise memory stream.
    const uint8_t *source_ = nullptr;
    size_t source_left_ = 0;
    size_t piece_ = 0;
};

}  // namespace zeb
