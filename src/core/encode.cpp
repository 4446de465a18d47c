#include "core/encode.hpp"

#include "core/cpu.hpp"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEB_X86 1
#endif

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

void Output::patch(uint64_t offset, const void *src, size_t n) {
    if (n > flushed_ || offset > flushed_ - n)
        throw std::logic_error("patch beyond the bytes written");
    if (memory_) {
        std::memcpy(memory_ + offset, src, n);
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(src);
    while (n > 0) {
        const ssize_t done = ::pwrite(fd_, bytes, n, off_t(offset));
        if (done < 0) {
            if (errno != EINTR) {
                const int err = errno;
                throw Error(ErrorKind::io,
                            concat("write failed at offset ", offset, ": ", std::strerror(err)),
                            err);
            }
            if (on_interrupt_)
                on_interrupt_();
            continue;
        }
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
    checked_pixel_count(h);  // refuses bytes_per_pixel above 4, which no file holds
    const int bytes = h.bytes_per_pixel;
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

#if ZEB_X86
// Per table byte b (four width codes): `shuffle` moves the low bytes of
// each 32-bit lane that its code keeps to the front, in lane order (the
// reverse of the decoder's group tables); `length` is how many that is.
struct PackTables {
    alignas(16) uint8_t shuffle[256][16];
    uint8_t length[256];
    uint8_t spread[16];  // 4-bit lane mask -> one bit at the bottom of each 2-bit code
};

constexpr PackTables make_pack_tables() {
    PackTables t{};
    for (int b = 0; b < 256; ++b) {
        int offset = 0;
        for (int i = 0; i < 16; ++i)
            t.shuffle[b][i] = 0x80;
        for (int k = 0; k < 4; ++k) {
            const int code = (b >> (2 * k)) & 3;
            for (int i = 0; i < code_bytes[code]; ++i)
                t.shuffle[b][offset++] = uint8_t(4 * k + i);
        }
        t.length[b] = uint8_t(offset);
    }
    for (int m = 0; m < 16; ++m)
        for (int k = 0; k < 4; ++k)
            t.spread[m] |= uint8_t(((m >> k) & 1) << (2 * k));
    return t;
}

constexpr PackTables pack_tables = make_pack_tables();

// Four pixels a step, as difference() and narrowest_code() do one: the
// code is the count of the two range tests that fail, and the table byte
// the sum of their spread lane masks. Stores 16 bytes a step, of which
// length[byte] count. Returns the first pixel left undone.
__attribute__((target("ssse3")))
int64_t encode_groups_ssse3(const uint32_t *p, int64_t width, int64_t j, int64_t end,
                            uint8_t *&dst_ref, uint8_t *table) {
    // Unsigned x > limit as a signed compare: flip the sign bits of both.
    const __m128i sign = _mm_set1_epi32(INT32_MIN);
    const __m128i add8 = _mm_set1_epi32(0x80), limit8 = _mm_set1_epi32(int32_t(0x800000FFu));
    const __m128i add16 = _mm_set1_epi32(0x8000), limit16 = _mm_set1_epi32(int32_t(0x8000FFFFu));
    uint8_t *dst = dst_ref;
    for (; j + 4 <= end; j += 4) {
        const auto load = [&](int64_t at) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
        };
        const __m128i here = load(j), left = load(j - 1), above = load(j - width),
                      above_left = load(j - width - 1);
        const __m128i d = _mm_sub_epi32(here, _mm_sub_epi32(_mm_add_epi32(left, above), above_left));
        const __m128i wide8 = _mm_cmpgt_epi32(_mm_xor_si128(_mm_add_epi32(d, add8), sign), limit8);
        const __m128i wide16 = _mm_cmpgt_epi32(_mm_xor_si128(_mm_add_epi32(d, add16), sign), limit16);
        const unsigned byte = pack_tables.spread[_mm_movemask_ps(_mm_castsi128_ps(wide8))] +
                              pack_tables.spread[_mm_movemask_ps(_mm_castsi128_ps(wide16))];
        const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i *>(pack_tables.shuffle[byte]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi8(d, mask));
        dst += pack_tables.length[byte];
        *table++ = uint8_t(byte);
    }
    dst_ref = dst;
    return j;
}

#endif

}  // namespace

Encoder::Encoder(const void *pixels, const EncodeOptions &options)
    : pixels_(pixels), options_(options) {
    const Header &h = options.header;
    count_ = checked_pixel_count(h);
    if (options.pad_code < 0 || options.pad_code > 3)
        fail("pad_code ", options.pad_code, " is not a width code 0 .. 3");

    uint64_t section = 0;
    if (h.compressed == 0) {
        if (options.codes_forced)
            fail("codes apply to compressed files only");
        if (h.bytes_per_pixel > 0)
            section = uint64_t(count_) * uint64_t(h.bytes_per_pixel);
    } else if (count_ > 0) {
        raw_count_ = h.height == 1 ? h.width : int64_t(h.width) + 1;
        codes_ = count_ - raw_count_;
        table_.assign(size_t((codes_ + 3) / 4), 0);
        section = 4 * uint64_t(count_);  // every difference in 4 bytes at most
        if (options.codes_forced) {
            if (int64_t(options.forced_codes.size()) != codes_)
                fail(options.forced_codes.size(), " codes given, the image needs ", codes_);
            section = 4 * uint64_t(raw_count_);
            for (int64_t k = 0; k < codes_; ++k) {
                const unsigned code = options.forced_codes[size_t(k)];
                if (code > 3)
                    fail("width code ", code, " at position ", k, " is not 0 .. 3");
                table_[size_t(k >> 2)] |= uint8_t(code << (2 * (k & 3)));
                section += uint64_t(code_bytes[code]);
            }
            for (int64_t k = codes_; k < 4 * int64_t(table_.size()); ++k)
                table_[size_t(k >> 2)] |= uint8_t(options.pad_code << (2 * (k & 3)));
        }
    }

    const uint64_t table_length = table_.size() + options.table_padding.size();
    if (table_length > uint64_t(INT32_MAX))
        fail("lookup table of ", table_length,
             " bytes is more than its 32-bit length field can hold");
    size_bound_ = 8 + sizeof(Header) + 4 + table_length + 4 + section + options.trailing.size();
}

void Encoder::write(Output &out) {
    const EncodeOptions &o = options_;
    static_assert(sizeof(Header) == 24);
    out.write(o.leading.data(), o.leading.size());
    out.write(&o.header, sizeof o.header);
    const int32_t table_length = int32_t(table_.size() + o.table_padding.size());
    out.write(&table_length, 4);
    const uint64_t table_at = out.offset();
    out.write(table_.data(), table_.size());  // all zeros unless the codes are forced
    out.write(o.table_padding.data(), o.table_padding.size());
    out.write(&o.skipped, 4);
    if (o.header.compressed == 0) {
        write_raw(out);
    } else if (count_ > 0) {
        out.write(pixels_, size_t(raw_count_) * 4);
        if (o.codes_forced)
            write_differences<false>(out);
        else
            write_differences<true>(out);
    }
    out.write(o.trailing.data(), o.trailing.size());
    out.flush();
    if (!o.codes_forced && !table_.empty()) {
        for (int64_t k = codes_; k < 4 * int64_t(table_.size()); ++k)
            table_[size_t(k >> 2)] |= uint8_t(o.pad_code << (2 * (k & 3)));
        out.patch(table_at, table_.data(), table_.size());
    }
}

void Encoder::write_raw(Output &out) const {
    const int bytes = options_.header.bytes_per_pixel;
    if (bytes > 0)
        out.write(pixels_, size_t(count_) * size_t(bytes));
}

// Every difference is stored whole (4 bytes) and then overwritten by the
// next where its code is narrower. With `narrowest` each code is chosen
// here and recorded in the table; otherwise the table's forced codes rule.
template <bool narrowest>
void Encoder::write_differences(Output &out) {
    const int64_t width = options_.header.width;
    const auto *p = static_cast<const uint32_t *>(pixels_);
    constexpr int64_t batch = 4 * 1024;  // pixels, a whole number of table bytes
    for (int64_t first = 0; first < codes_; first += batch) {
        const int64_t n = std::min(batch, codes_ - first);
        uint8_t *dst = out.room(size_t(n) * 4);
        uint8_t *const start = dst;
        uint8_t *table = table_.data() + first / 4;
        int64_t g = 0;
#if ZEB_X86
        if (narrowest && cpu_allows(Isa::ssse3) && width >= 1) {
            const int64_t j = raw_count_ + first;
            g = encode_groups_ssse3(p, width, j, j + n, dst, table) - j;
            table += g / 4;
        }
#endif
        for (; g < n; g += 4, ++table) {
            const int64_t j = raw_count_ + first + g;
            const int group = int(std::min<int64_t>(4, n - g));
            unsigned codes = narrowest ? 0 : *table;
            for (int k = 0; k < group; ++k) {
                const uint32_t d = difference(p, width, j + k);
                std::memcpy(dst, &d, 4);
                if constexpr (narrowest) {
                    const unsigned code = narrowest_code(d);
                    codes |= code << (2 * k);
                    dst += 1 + code + (code >> 1);  // code_bytes[code], branch-free
                } else {
                    dst += code_bytes[(codes >> (2 * k)) & 3];
                }
            }
            if constexpr (narrowest)
                *table = uint8_t(codes);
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
    if (keep_mode) {
        // The owner too where we may set it (root writing a user's file);
        // before fchmod, which chown's clearing of set-id bits would undo.
        if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
            ::fchown(temporary.fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
            fail_os("fchown", errno);
        if (::fchmod(temporary.fd, existing.st_mode & 07777) != 0)
            fail_os("fchmod", errno);
    }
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
