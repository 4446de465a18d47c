#include "core/encode.hpp"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/kernels.hpp"

static_assert(std::endian::native == std::endian::little,
              "the encoder stores int32 values as their little-endian bytes");

namespace zeb {

// ---------------------------------------------------------------------------
// Output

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

void Output::emit(const uint8_t *src, size_t n) {
    if (memory_) {
        if (n > memory_size_ - flushed_)
            throw std::logic_error("encoder wrote more than the size it computed");
        std::memcpy(memory_ + flushed_, src, n);
        flushed_ += n;
        return;
    }
    while (n > 0) {
        const ssize_t done = ::write(fd_, src, std::min<uint64_t>(n, check_interval));
        if (done < 0) {
            if (errno != EINTR) {
                const int err = errno;
                throw Error(ErrorKind::io,
                            concat("write failed at offset ", flushed_, ": ", std::strerror(err)),
                            err);
            }
            if (on_interrupt_)
                on_interrupt_();
            continue;
        }
        if (done == 0)
            throw Error(ErrorKind::io, "write stored nothing", EIO);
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

void Output::write(const void *src, size_t n) {
    if (n <= size_t(end_ - pos_)) {
        std::memcpy(pos_, src, n);
        pos_ += n;
        return;
    }
    flush();
    if (n >= buffer_capacity) {
        emit(static_cast<const uint8_t *>(src), n);
        return;
    }
    std::memcpy(pos_, src, n);
    pos_ += n;
}

// ---------------------------------------------------------------------------
// Pixel values

PixelRange pixel_range(const Header &h) {
    if (h.compressed != 0)
        return {INT32_MIN, INT32_MAX, "a compressed file holds"};
    const int bytes = h.bytes_per_pixel;
    if (bytes > 4)
        fail("bytes_per_pixel ", bytes,
             " is too large for a raw pixel: at most 4 bytes fit a 32-bit value");
    if (bytes == 4)
        return {INT32_MIN, INT32_MAX, "raw 4-byte pixels hold"};
    if (bytes <= 0)
        return {0, 0, concat("raw pixels of bytes_per_pixel ", bytes,
                             " store no bytes and read back as")};
    return {0, (int64_t(1) << (8 * bytes)) - 1, concat("raw ", bytes, "-byte pixels read back as")};
}

// ---------------------------------------------------------------------------
// Encoder

namespace {

// The decoder's per-pixel step, p[j] = p[j-1] + p[j-W] - p[j-W-1] + d,
// solved for d (32-bit wraparound, as there).
inline uint32_t difference(const uint32_t *p, int64_t width, int64_t j) {
    return p[j] - (p[j - 1] + p[j - width] - p[j - width - 1]);
}

// The narrowest width code that holds d: 0 (8 bits), 1 (16) or 2 (32).
inline unsigned narrowest_code(uint32_t d) {
    return unsigned(d + 0x80u > 0xFFu) + unsigned(d + 0x8000u > 0xFFFFu);
}

}  // namespace

Encoder::Encoder(const int32_t *pixels, const EncodeOptions &options)
    : pixels_(reinterpret_cast<const uint32_t *>(pixels)), options_(options) {
    const Header &h = options.header;
    if (h.width < 0)
        fail("width ", h.width, " is negative");
    if (h.height < 0)
        fail("height ", h.height, " is negative");
    count_ = int64_t(h.width) * h.height;
    if (count_ > INT32_MAX)
        fail("width ", h.width, " x height ", h.height, " = ", count_,
             " pixels is more than a 32-bit pixel count can hold");
    if (options.pad_code < 0 || options.pad_code > 3)
        fail("pad_code ", options.pad_code, " is not a width code 0 .. 3");

    uint64_t section = 0;
    if (h.compressed == 0) {
        if (options.codes_forced)
            fail("codes apply to compressed files only");
        pixel_range(h);  // refuses bytes_per_pixel above 4
        if (h.bytes_per_pixel > 0)
            section = uint64_t(count_) * uint64_t(h.bytes_per_pixel);
    } else if (count_ > 0) {
        const int64_t width = h.width;
        raw_count_ = h.height == 1 ? width : width + 1;
        const int64_t codes = count_ - raw_count_;
        table_.assign(size_t((codes + 3) / 4), 0);
        uint64_t difference_bytes = 0;
        if (options.codes_forced) {
            if (int64_t(options.forced_codes.size()) != codes)
                fail(options.forced_codes.size(), " codes given, the image needs ", codes);
            for (int64_t k = 0; k < codes; ++k) {
                const unsigned code = options.forced_codes[size_t(k)];
                if (code > 3)
                    fail("width code ", code, " at position ", k, " is not 0 .. 3");
                table_[size_t(k >> 2)] |= uint8_t(code << (2 * (k & 3)));
                difference_bytes += uint64_t(code_bytes[code]);
            }
        } else {
            // Codes of a block first (a loop the compiler vectorises), then
            // packed four to a table byte. Blocks start on table bytes.
            constexpr int64_t block = 1024;
            uint8_t block_codes[block];
            for (int64_t start = 0; start < codes; start += block) {
                const int64_t n = std::min(block, codes - start);
                const int64_t j = raw_count_ + start;
                unsigned bytes = 0;
                for (int64_t k = 0; k < n; ++k) {
                    const unsigned code = narrowest_code(difference(pixels_, width, j + k));
                    block_codes[k] = uint8_t(code);
                    bytes += 1 + code + (code >> 1);  // code_bytes[code], branch-free
                }
                difference_bytes += bytes;
                for (int64_t k = 0; k < n; ++k)
                    table_[size_t((start + k) >> 2)] |= uint8_t(block_codes[k] << (2 * (k & 3)));
            }
        }
        for (int64_t k = codes; k < 4 * int64_t(table_.size()); ++k)
            table_[size_t(k >> 2)] |= uint8_t(options.pad_code << (2 * (k & 3)));
        section = 4 * uint64_t(raw_count_) + difference_bytes;
    }

    const uint64_t table_length = table_.size() + options.table_padding.size();
    if (table_length > uint64_t(INT32_MAX))
        fail("lookup table of ", table_length,
             " bytes is more than its 32-bit length field can hold");
    size_ = 8 + sizeof(Header) + 4 + table_length + 4 + section + options.trailing.size();
}

void Encoder::write(Output &out) const {
    const EncodeOptions &o = options_;
    static_assert(sizeof(Header) == 24);
    out.write(o.leading.data(), o.leading.size());
    out.write(&o.header, sizeof o.header);
    const int32_t table_length = int32_t(table_.size() + o.table_padding.size());
    out.write(&table_length, 4);
    out.write(table_.data(), table_.size());
    out.write(o.table_padding.data(), o.table_padding.size());
    out.write(&o.skipped, 4);
    if (o.header.compressed == 0)
        write_raw(out);
    else
        write_compressed(out);
    out.write(o.trailing.data(), o.trailing.size());
}

void Encoder::write_raw(Output &out) const {
    const int bytes = options_.header.bytes_per_pixel;
    if (bytes <= 0 || count_ == 0)
        return;
    if (bytes == 4) {
        out.write(pixels_, size_t(count_) * 4);
        return;
    }
    // Each value's low bytes; storing all four and advancing by fewer lets
    // the next value overwrite the rest.
    constexpr int64_t batch = Output::max_room / 4;
    for (int64_t k = 0; k < count_; k += batch) {
        const int64_t n = std::min(batch, count_ - k);
        uint8_t *dst = out.room(size_t(n) * 4);
        for (int64_t i = 0; i < n; ++i, dst += bytes)
            std::memcpy(dst, &pixels_[k + i], 4);
        out.advance(size_t(n * bytes));
    }
}

void Encoder::write_compressed(Output &out) const {
    if (count_ == 0)
        return;
    out.write(pixels_, size_t(raw_count_) * 4);
    const int64_t width = options_.header.width;
    const uint32_t *p = pixels_;
    // One table byte per step: up to four differences of up to 4 bytes,
    // each stored whole and then overwritten by the next where narrower.
    for (int64_t j = raw_count_; j < count_; j += 4) {
        const unsigned codes = table_[size_t((j - raw_count_) >> 2)];
        const int group = int(std::min<int64_t>(4, count_ - j));
        uint8_t *const start = out.room(16);
        uint8_t *dst = start;
        for (int k = 0; k < group; ++k) {
            const uint32_t d = difference(p, width, j + k);
            std::memcpy(dst, &d, 4);
            dst += code_bytes[(codes >> (2 * k)) & 3];
        }
        out.advance(size_t(dst - start));
    }
}

// ---------------------------------------------------------------------------
// Atomic replacement

namespace {

[[noreturn]] void fail_os(const char *what, int err) {
    throw Error(ErrorKind::io, concat(what, ": ", std::strerror(err)), err);
}

// The file a chain of symbolic links ends at (itself if it is none, or if
// it does not exist yet: a dangling link's target is created).
std::string follow_links(const char *path) {
    std::string target = path;
    for (int hops = 0;; ++hops) {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        if (n < 0) {
            if (errno == EINVAL || errno == ENOENT)
                return target;
            fail_os("readlink", errno);
        }
        if (size_t(n) == sizeof link)
            fail_os("readlink", ENAMETOOLONG);
        if (hops == 40)
            fail_os("readlink", ELOOP);
        const std::string next(link, size_t(n));
        if (next.front() == '/')
            target = next;
        else
            target = target.substr(0, target.rfind('/') + 1) + next;  // npos + 1 == 0
    }
}

// The temporary file until it is renamed: closed and removed on every other
// way out.
struct Temporary {
    int fd = -1;
    std::string name;
    bool renamed = false;
    Temporary() = default;
    Temporary(const Temporary &) = delete;
    Temporary &operator=(const Temporary &) = delete;
    ~Temporary() {
        if (fd >= 0)
            ::close(fd);
        if (!name.empty() && !renamed)
            ::unlink(name.c_str());
    }
};

// A short name of fixed length, so that any target name the file system
// takes leaves room for it.
std::string temporary_name(const std::string &folder) {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device random;
    std::string name = folder + ".zeb-000000000000.tmp";
    const size_t at = folder.size() + 5;
    for (size_t i = 0; i < 12; i += 4) {
        uint32_t bits = random();
        for (size_t k = 0; k < 4; ++k, bits >>= 4)
            name[at + i + k] = hex[bits & 15];
    }
    return name;
}

template <typename Call>
void retry_on_interrupt(const AtomicWriteOptions &options, const char *what, Call call) {
    while (call() != 0) {
        if (errno != EINTR)
            fail_os(what, errno);
        if (options.on_interrupt)
            options.on_interrupt();
    }
}

}  // namespace

void write_atomically(const char *path, const std::function<void(Output &)> &produce,
                      const AtomicWriteOptions &options) {
    const auto step = [&](const char *name) {
        if (options.after_step)
            options.after_step(name);
    };
    const std::string target = follow_links(path);
    const std::string folder = target.substr(0, target.rfind('/') + 1);

    struct stat existing;
    bool keep_mode = false;
    if (::stat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode))
            fail_os("stat", EISDIR);
        keep_mode = true;
    } else if (errno != ENOENT) {
        fail_os("stat", errno);
    }

    Temporary temporary;
    for (int attempt = 0; temporary.fd < 0; ++attempt) {
        std::string name = temporary_name(folder);
        // O_EXCL: never write through a file or link someone else made;
        // 0666 lets the umask decide a new file's permissions, as open() does.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temporary.fd = fd;
            temporary.name = std::move(name);
        } else if (errno == EINTR) {
            if (options.on_interrupt)
                options.on_interrupt();
        } else if (errno != EEXIST || attempt == 100) {
            fail_os("open", errno);
        }
    }
    if (keep_mode && ::fchmod(temporary.fd, existing.st_mode & 07777) != 0)
        fail_os("fchmod", errno);
    step("created");

    Output out(temporary.fd, options.on_interrupt);
    produce(out);
    out.flush();
    step("written");

    if (options.fsync) {
        retry_on_interrupt(options, "fsync", [&] { return ::fsync(temporary.fd); });
        step("synced");
    }
    // Linux closes the descriptor even when close() reports EINTR.
    const int closed = ::close(temporary.fd);
    temporary.fd = -1;
    if (closed != 0 && errno != EINTR)
        fail_os("close", errno);
    step("closed");

    if (::rename(temporary.name.c_str(), target.c_str()) != 0)
        fail_os("rename", errno);
    temporary.renamed = true;
    step("renamed");

    if (options.fsync) {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            fail_os("open folder", errno);
        const int synced = ::fsync(fd);
        const int err = errno;
        ::close(fd);
        if (synced != 0)
            fail_os("fsync folder", err);
        step("folder synced");
    }
}

}  // namespace zeb
