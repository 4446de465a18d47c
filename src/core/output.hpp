// The encoder's byte sink, the mirror of Input: a buffered writer over a
// file descriptor or a block of memory of known size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error.hpp"

namespace zeb {

// Small writes collect in the buffer; large ones go straight through.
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
    // One write() (at < 0) or pwrite() at `at` of up to n bytes; returns how
    // many were stored, never 0.
    size_t write_some(const uint8_t *src, size_t n, int64_t at);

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

}  // namespace zeb
