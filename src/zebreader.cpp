#include "zebreader.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/numpy.h>

#include "zebcore.hpp"

namespace py = pybind11;

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Raises the OSError subclass that Python's open() gives for this errno,
// with errno, strerror and filename set.
[[noreturn]] void raise_os_error(int err, const char *path) {
    py::object filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path));
    if (!filename)
        throw py::error_already_set();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_core_error(const zeb::Error &error, const char *path) {
    switch (error.kind) {
    case zeb::ErrorKind::too_large:
        PyErr_SetString(PyExc_MemoryError, error.what());
        throw py::error_already_set();
    case zeb::ErrorKind::io:
        raise_os_error(error.os_errno, path);
    case zeb::ErrorKind::format:
        break;
    }
    throw py::value_error(error.what());
}

}  // namespace

py::tuple zebread(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        raise_os_error(errno, path);
    FileDescriptor file(fd);

    struct stat info;
    if (::fstat(fd, &info) != 0)
        raise_os_error(errno, path);
    // open() succeeds on a directory; Python's open() refuses it.
    if (S_ISDIR(info.st_mode))
        raise_os_error(EISDIR, path);

    try {
        zeb::Input in(fd, S_ISREG(info.st_mode) ? int64_t(info.st_size) : -1);
        const zeb::Layout layout = zeb::read_layout(in);
        const zeb::Header &h = layout.header;

        py::dict header;
        header["version"] = h.version;
        header["width"] = h.width;
        header["height"] = h.height;
        header["bits_per_pixel"] = h.bits_per_pixel;
        header["bytes_per_pixel"] = h.bytes_per_pixel;
        header["compressed"] = h.compressed;

        py::array_t<int32_t> pixels(static_cast<py::ssize_t>(layout.pixel_count));
        zeb::decode_pixels(in, layout, pixels.mutable_data());
        return py::make_tuple(std::move(header), std::move(pixels));
    } catch (const zeb::Error &error) {
        raise_core_error(error, path);
    }
}

PYBIND11_MODULE(libzeb, m) {
    m.def("zebreader", [](const std::string &path) {
        // A name cut at an embedded NUL would open a different file than the
        // one named, so refuse it as Python's open() does.
        if (path.find('\0') != std::string::npos)
            throw py::value_error("embedded null byte in path");
        return zebread(path.c_str());
    });
}
