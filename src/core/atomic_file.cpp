#include "core/atomic_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Steps, in order, as the hook sees them: "created" (the temporary
// exists); the writer's own steps; with fsync "synced" (the data is on the
// disk); "closed" (a file's descriptor); "renamed" (the new output is in
// place); with fsync "folder synced".

namespace zeb {
namespace {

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
            fail_os(errno);
        }
        if (size_t(n) == sizeof link)
            fail_os(ENAMETOOLONG);
        if (hops == 40)
            fail_os(ELOOP);
        const std::string next(link, size_t(n));
        if (next.front() == '/')
            target = next;
        else
            target = target.substr(0, target.rfind('/') + 1) + next;  // npos + 1 == 0
    }
}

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

// What the target is now: false when there is none. Refuses what this
// kind of output must not replace.
bool existing_target(const std::string &target, bool folder, struct stat &info) {
    if (::stat(target.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return false;
        fail_os(errno);
    }
    const char *special = S_ISFIFO(info.st_mode)  ? "a FIFO"
                          : S_ISCHR(info.st_mode) ? "a character device"
                          : S_ISBLK(info.st_mode) ? "a block device"
                          : S_ISSOCK(info.st_mode) ? "a socket"
                                                   : nullptr;
    if (special)
        fail("refusing to replace ", special, " with a regular ", folder ? "folder" : "file");
    if (folder && !S_ISDIR(info.st_mode))
        fail_os(ENOTDIR);
    if (!folder && S_ISDIR(info.st_mode))
        fail_os(EISDIR);
    return true;
}

// The process's umask, read without changing it (umask() would, for a
// moment, for every thread).
mode_t current_umask() {
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return mode_t(mask);
    }
    return 022;
}

// A descriptor closed when this goes out of scope.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

void sync(int fd, const InterruptCheck &on_interrupt) {
    if (retry_eintr([&] { return ::fsync(fd); }, on_interrupt) != 0)
        fail_os(errno, "syncing the new output; nothing was replaced");
}

// Every folder and file in the tree at path, and path itself.
void sync_tree(const std::string &path, const InterruptCheck &on_interrupt) {
    namespace fs = std::filesystem;
    std::error_code error;
    auto sync_one = [&](const fs::path &p, bool folder) {
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0);
        const Descriptor d(retry_eintr([&] { return ::open(p.c_str(), flags); }, on_interrupt));
        if (d.fd < 0)
            fail_os(errno, "opening a file of the new output to sync it; nothing was replaced");
        sync(d.fd, on_interrupt);
    };
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        const fs::file_status status = it->symlink_status(error);
        if (error)
            break;
        if (fs::is_regular_file(status) || fs::is_directory(status))
            sync_one(it->path(), fs::is_directory(status));
    }
    if (error)
        fail_os(error.value(), "walking the new output to sync it; nothing was replaced");
    sync_one(path, true);
}

}  // namespace

Replacement::Replacement(const char *path, bool folder, InterruptCheck on_interrupt,
                         StepHook after_step)
    : target_(follow_links(path)), is_folder_(folder), on_interrupt_(std::move(on_interrupt)),
      after_step_(std::move(after_step)) {
    folder_ = target_.substr(0, target_.rfind('/') + 1);
    struct stat info;
    const bool exists = existing_target(target_, folder, info);
    // Over an existing output, the new one stays private to its writer until
    // commit() gives it the old one's permissions; a new one is made as
    // open() and mkdir() make it, under the umask.
    const mode_t mode = folder ? (exists ? 0700 : 0777) : (exists ? 0600 : 0666);
    made_private_ = exists;
    for (int attempt = 0;; ++attempt) {
        std::string name = temporary_name(folder_);
        // O_EXCL (and mkdir): never write through a file or link someone else made.
        const int result = retry_eintr(
            [&] {
                return folder ? ::mkdir(name.c_str(), mode)
                              : ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            },
            on_interrupt_);
        if (result >= 0) {
            temporary_ = std::move(name);
            fd_ = folder ? -1 : result;
            break;
        }
        if (errno != EEXIST || attempt == 100)
            fail_os(errno);
    }
    try {
        step("created");
    } catch (...) {
        discard();  // no destructor runs for an object whose constructor throws
        throw;
    }
}

void Replacement::commit(bool fsync) {
    if (committed_ || discarded_)
        throw std::logic_error(committed_ ? "already committed" : "already discarded");
    struct stat old;
    const bool exists = existing_target(target_, is_folder_, old);

    // The temporary as it is now: the writer may have made it anew under
    // its name (a library that removes a file before writing it).
    Descriptor reopened;
    int fd = fd_;
    struct stat now;
    if (fd >= 0) {
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || ::stat(temporary_.c_str(), &now) != 0)
            fail_os(errno);
        if (opened.st_ino != now.st_ino || opened.st_dev != now.st_dev)
            fd = -1;
    }
    if (fd < 0) {
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (is_folder_ ? O_DIRECTORY : 0);
        reopened.fd = retry_eintr([&] { return ::open(temporary_.c_str(), flags); }, on_interrupt_);
        if (reopened.fd < 0)
            fail_os(errno, "the new output is gone from its temporary name");
        fd = reopened.fd;
    }

    if (exists) {
        // The owner and group where we may set them: root keeps both; a
        // member of the file's group keeps the group. Before fchmod, which
        // chown's clearing of set-id bits would undo.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
                if (errno != EPERM)
                    fail_os(errno, "keeping the owner of the old output");
                if (::fchown(fd, uid_t(-1), old.st_gid) != 0 && errno != EPERM)
                    fail_os(errno, "keeping the group of the old output");
            }
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            fail_os(errno, "keeping the permissions of the old output");
    } else if (made_private_) {
        // The old output went away meanwhile: what open() or mkdir() would give.
        if (::fchmod(fd, (is_folder_ ? 0777 : 0666) & ~current_umask()) != 0)
            fail_os(errno);
    }

    Descriptor parent;
    if (fsync) {
        if (is_folder_)
            sync_tree(temporary_, on_interrupt_);
        else
            sync(fd, on_interrupt_);
        step("synced");
        // Opened now, while the old output is still in place: a folder that
        // may be written but not read (a drop box) cannot be synced.
        const char *where = folder_.empty() ? "." : folder_.c_str();
        parent.fd = retry_eintr(
            [&] { return ::open(where, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, on_interrupt_);
        if (parent.fd < 0)
            fail_os(errno, "the folder cannot be opened to sync it; nothing was replaced");
    }
    if (fd_ >= 0) {
        // Linux closes the descriptor even when close() reports EINTR.
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0 && errno != EINTR)
            fail_os(errno, "closing the new output; nothing was replaced");
        step("closed");
    }
    if (on_interrupt_)
        on_interrupt_();  // the last moment at which stopping leaves the old output

    bool exchanged = false;
    if (is_folder_ && exists) {
        exchanged = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(),
                                RENAME_EXCHANGE) == 0;
        if (!exchanged && errno != EINVAL && errno != ENOSYS)
            fail_os(errno);
    }
    // A file, a new folder, or a file system without exchange: there a
    // folder replaces only an empty one (ENOTEMPTY otherwise).
    if (!exchanged && ::rename(temporary_.c_str(), target_.c_str()) != 0)
        fail_os(errno);
    committed_ = true;
    if (exchanged) {
        // The old tree now sits under the temporary name.
        std::error_code ignored;
        std::filesystem::remove_all(temporary_, ignored);
    }
    step("renamed");
    if (fsync) {
        if (::fsync(parent.fd) != 0 && errno != EINTR)
            fail_os(errno, "syncing the folder after the new output replaced the old");
        step("folder synced");
    }
}

void Replacement::discard() noexcept {
    if (committed_ || discarded_ || temporary_.empty())
        return;
    discarded_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    std::error_code ignored;
    if (is_folder_)
        std::filesystem::remove_all(temporary_, ignored);
    else
        ::unlink(temporary_.c_str());
}

}  // namespace zeb
