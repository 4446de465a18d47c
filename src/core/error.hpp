// Errors of the core (reading, encoding and file replacement), and the one
// way its system calls survive signals. The bindings turn each error kind
// into a Python exception; the core itself knows nothing of Python.
#pragma once

#include <cerrno>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zeb {

enum class ErrorKind {
    format,     // damaged or unsupported file, or values no file can hold: ValueError
    too_large,  // a size that cannot be allocated: MemoryError
    io,         // the operating system refused a call: OSError
};

class Error : public std::runtime_error {
public:
    // For io, the message is a note that follows the system's own text for
    // os_errno ("Permission denied (note)"); empty when that says it all.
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

// The operating system's refusal, with errno and an optional note.
[[noreturn]] inline void fail_os(int err, const std::string &note = {}) {
    throw Error(ErrorKind::io, note, err);
}

// Called when a blocking system call was interrupted by a signal. It
// returns to retry the call, or throws to abandon it (the bindings run the
// interpreter's signal handlers here, and a KeyboardInterrupt leaves as an
// exception). Without one, interrupted calls are simply retried.
using InterruptCheck = std::function<void()>;

// Runs call() (a system call returning -1 and setting errno on failure)
// until it ends other than with EINTR, giving on_interrupt a chance after
// each interruption. Returns the last result; errno is that call's.
template <typename Call>
auto retry_eintr(Call call, const InterruptCheck &on_interrupt) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
        if (on_interrupt)
            on_interrupt();
    }
}

}  // namespace zeb
