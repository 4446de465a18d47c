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
    fd_ = retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }, on_interrupt);
    if (fd_ < 0)
        fail_os(errno);
    struct stat info;
    if (::fstat(fd_, &info) != 0) {
        const int err = errno;
        ::close(fd_);
        fail_os(err);
    }
    // open() succeeds on a directory; Python's open() refuses it.
    if (S_ISDIR(info.st_mode)) {
        ::close(fd_);
        fail_os(EISDIR);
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

Input::Input(const uint8_t *data, size_t size, size_t piece, InterruptCheck on_interrupt)
    : on_interrupt_(std::move(on_interrupt)),
      capacity_(std::min(buffer_capacity, size + 64)),
      source_(data),
      source_left_(size),
      piece_(std::max<size_t>(piece, 1)) {
    buffer_.reset(new uint8_t[capacity_]);
    begin_ = pos_ = end_ = buffer_.get();
}

int64_t Input::remaining() const {
    if (size_ < 0)
        return -1;
    const int64_t left = size_ - int64_t(offset());
    return left > 0 ? left : 0;
}

size_t Input::read_some(uint8_t *dst, size_t n) {
    size_t got;
    if (source_) {
        if (on_interrupt_)
            on_interrupt_();
        got = std::min({n, piece_, source_left_});
        std::memcpy(dst, source_, got);
        source_ += got;
        source_left_ -= got;
    } else {
        const ssize_t result = retry_eintr([&] { return ::read(fd_, dst, n); }, on_interrupt_);
        if (result < 0)
            fail_os(errno, concat("reading at offset ", source_offset_));
        got = size_t(result);
    }
    source_offset_ += got;
    return got;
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
    // A read returns what a stream has so far; asking for a whole buffer
    // costs nothing more, as the loop stops once n bytes are there.
    while (have < n && !at_eof_) {
        const size_t got = read_some(buffer + have, capacity_ - have);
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
        const size_t want = n - done;
        if (available() == 0 && !at_eof_ && want >= capacity_) {
            // Large reads bypass the buffer and land where they belong.
            const size_t got = read_some(out + done, want);
            at_eof_ = got == 0;
            consumed_ += got;
            done += got;
            continue;
        }
        const size_t have = std::min(fill(want), want);
        if (have == 0)
            break;
        std::memcpy(out + done, pos_, have);
        pos_ += have;
        done += have;
    }
    return done;
}

uint64_t Input::skip(uint64_t n) {
    uint64_t done = std::min<uint64_t>(n, available());
    pos_ += done;
    if (done < n && fd_ >= 0 && size_ >= 0 && !at_eof_ && source_offset_ < uint64_t(size_)) {
        // A regular file seeks past what it does not need; the buffer is
        // empty here, so the descriptor's position is offset().
        const uint64_t step = std::min<uint64_t>(n - done, uint64_t(size_) - source_offset_);
        if (::lseek(fd_, off_t(step), SEEK_CUR) >= 0) {
            consumed_ += uint64_t(pos_ - begin_) + step;
            begin_ = pos_ = end_ = buffer_.get();
            source_offset_ += step;
            done += step;
        }
    }
    while (done < n) {
        const size_t have = std::min<uint64_t>(fill(size_t(std::min<uint64_t>(n - done, capacity_))),
                                                n - done);
        if (have == 0)
            break;
        pos_ += have;
        done += have;
    }
    return done;
}

}  // namespace zeb
