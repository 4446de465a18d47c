#include "core/input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeb {

// ---------------------------------------------------------------------------
// File

File::File(const char *path, const InterruptCheck &on_interrupt) {
    for (;;) {
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0)
            break;
        if (errno != EINTR)
            throw Error(ErrorKind::io, std::strerror(errno), errno);
        if (on_interrupt)
            on_interrupt();
    }
    struct stat info;
    if (::fstat(fd_, &info) != 0) {
        const int err = errno;
        ::close(fd_);
        throw Error(ErrorKind::io, std::strerror(err), err);
    }
    // open() succeeds on a directory; Python's open() refuses it.
    if (S_ISDIR(info.st_mode)) {
        ::close(fd_);
        throw Error(ErrorKind::io, std::strerror(EISDIR), EISDIR);
    }
    size_ = S_ISREG(info.st_mode) ? int64_t(info.st_size) : -1;
}

File::~File() { ::close(fd_); }

// ---------------------------------------------------------------------------
// Input

Input::Input(int fd, int64_t size_hint, InterruptCheck on_interrupt)
    : fd_(fd), size_(size_hint), on_interrupt_(std::move(on_interrupt)) {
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
        if (on_interrupt_)
            on_interrupt_();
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

}  // namespace zeb
