// Errors of the decoding core. The bindings turn each kind into a Python
// exception; the core itself knows nothing of Python.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace zeb {

enum class ErrorKind {
    format,     // damaged or unsupported file: ValueError
    too_large,  // a size that cannot be allocated: MemoryError
    io,         // the operating system refused an open or a read: OSError
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string &message, int os_errno = 0)
        : std::runtime_error(message), kind(kind), os_errno(os_errno) {}
    ErrorKind kind;
    int os_errno;
};

template <typename... Parts>
std::string concat(const Parts &...parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

template <typename... Parts>
[[noreturn]] void fail(const Parts &...parts) {
    throw Error(ErrorKind::format, concat(parts...));
}

}  // namespace zeb
