/*
 * Buffers encoder output and sends it either to a file descriptor or into a caller-sized memory
 * block. write() fills the buffer, and flush() passes it to emit(). emit() stores directly in
 * memory mode; for a descriptor it writes in pieces and calls the interrupt check every
 * check_interval bytes. patch() overwrites bytes that emit() has already written, using pwrite for
 * a descriptor.
 */
#include "core/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace zeb {

Output::Output(int fd, InterruptCheck on_interrupt)
    : fd_(fd), on_interrupt_(std::move(on_interrupt)), buffer_(new uint8_t[buffer_capacity]) {
    pos_ = buffer_.get();
    end_ = pos_ + buffer_capacity;
}

Output::Output(uint8_t *data, size_t size)
    : memory_(data), memory_size_(size), buffer_(new uint8_t[buffer_capacity]) {
    pos_ = buffer_.get();
    end_ = pos_ + buffer_capacity;
}

size_t Output::write_some(const uint8_t *src, size_t n, int64_t at) {
    const ssize_t done = retry_eintr(
        [&] { return at < 0 ? ::write(fd_, src, n) : ::pwrite(fd_, src, n, off_t(at)); },
        on_interrupt_);
    // A sequential write reports the count flushed so far as its offset; a positional write
    // reports the given offset.
    const uint64_t where = at < 0 ? flushed_ : uint64_t(at);
    if (done < 0)
        fail_os(errno, concat("writing at offset ", where));
    // A zero-byte write would otherwise make the callers' loops spin forever.
    if (done == 0)
        fail_os(EIO, concat("writing at offset ", where, ": nothing was stored"));
    return size_t(done);
}

void Output::emit(const uint8_t *src, size_t n) {
    if (memory_) {
        // Comparing against the room left, rather than adding n to flushed_, cannot overflow.
        if (n > memory_size_ - flushed_)
            throw std::logic_error("encoder wrote more than the size it computed");
        std::memcpy(memory_ + flushed_, src, n);
        flushed_ += n;
        return;
    }
    while (n > 0) {
        // Pieces of at most check_interval bytes let the interrupt check run between them, even
        // during one large write.
        const size_t done = write_some(src, std::min<uint64_t>(n, check_interval), -1);
        src += done;
        n -= size_t(done);
        flushed_ += uint64_t(done);
        if (flushed_ >= next_check_) {
            next_check_ = flushed_ + check_interval;
            if (on_interrupt_)
                on_interrupt_();
        }
    }
}

void Output::flush() {
    emit(buffer_.get(), size_t(pos_ - buffer_.get()));
    pos_ = buffer_.get();
}

void Output::patch(uint64_t offset, const void *src, size_t n) {
    // Testing n first keeps flushed_ - n from wrapping. Bytes still held in the buffer cannot be
    // patched.
    if (n > flushed_ || offset > flushed_ - n)
        throw std::logic_error("patch beyond the bytes written");
    if (memory_) {
        std::memcpy(memory_ + offset, src, n);
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(src);
    while (n > 0) {
        const size_t done = write_some(bytes, n, int64_t(offset));
        bytes += done;
        n -= size_t(done);
        offset += uint64_t(done);
    }
}

void Output::write(const void *src, size_t n) {
    if (n == 0)
        return;  // src may be null: an empty vector's data()
    if (n <= size_t(end_ - pos_)) {
        std::memcpy(pos_, src, n);
        pos_ += n;
        return;
    }
    flush();
    // Data at least the buffer's size is emitted directly rather than copied in first.
    if (n >= buffer_capacity) {
        emit(static_cast<const uint8_t *>(src), n);
        return;
    }
    std::memcpy(pos_, src, n);
    pos_ += n;
}

}  // namespace zeb
