// Glue between the core and Python shared by both extension modules: the
// path check, the header dict, the pixel array, the interrupt hook, and the
// one translation of the core's errors into Python exceptions.
// Header-only, so that each module compiles its own copy of this glue while
// the core itself stays one library.
#pragma once

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/error.hpp"
#include "core/layout.hpp"

namespace zebpy {

namespace py = pybind11;

// The one interrupt hook of both modules, for reading and writing alike,
// called by the core when a system call was interrupted and now and then
// during a long write. It takes the interpreter lock (or finds it held),
// runs the interpreter's signal handlers, and ends the call with the
// exception one of them raised (KeyboardInterrupt). With `stop`, an object
// whose is_set() says the caller wants the work abandoned (a
// threading.Event), it also ends the call with InterruptedError; the caller
// keeps `stop` alive for as long as the hook may run.
inline zeb::InterruptCheck interrupt_hook(py::handle stop = {}) {
    return [stop] {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (stop && py::bool_(stop.attr("is_set")())) {
            PyErr_SetString(PyExc_InterruptedError, "writing was stopped");
            throw py::error_already_set();
        }
    };
}

// The file an error is about, as the caller named it: a path handed to the
// file system (shown decoded, as os.fsdecode does), or the Python object the
// caller gave; nothing for an image in memory.
class FileName {
public:
    FileName() = default;
    FileName(const char *path) : path_(path) {}
    explicit FileName(py::handle given) : given_(given) {}

    bool empty() const { return !path_ && !given_; }
    // What OSError's filename holds: the object given, else the decoded path.
    py::object object() const {
        if (given_)
            return py::reinterpret_borrow<py::object>(given_);
        py::object name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path_));
        if (!name)
            throw py::error_already_set();
        return name;
    }
    // The name as a str, for messages.
    py::str text() const {
        py::object name = object();
        if (PyUnicode_Check(name.ptr()))
            return name;
        return py::module_::import("os").attr("fsdecode")(name);
    }

private:
    const char *path_ = nullptr;
    py::handle given_;
};

// Raises `type` with the message, ending in " (in '<name>')", the name as
// repr() shows it, so that a message from a run over many files says which
// one it is about; an empty name adds nothing.
[[noreturn]] inline void raise_naming(PyObject *type, const std::string &text,
                                      const FileName &name) {
    py::str message(text);
    if (!name.empty())
        message = py::str("{} (in {!r})").format(message, name.text());
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// Raises the OSError subclass that Python's open() gives for this errno,
// with errno, strerror and filename set; a note follows the system's text.
[[noreturn]] inline void raise_os_error(int err, const std::string &note, const FileName &name) {
    std::string text = std::strerror(err);
    if (!note.empty())
        text += " (" + note + ")";
    py::object error = py::handle(PyExc_OSError)(err, text, name.empty() ? py::none() : name.object());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The core's error as OSError (io), MemoryError (too_large) or ValueError
// (format), naming the file.
[[noreturn]] inline void raise_core_error(const zeb::Error &error, const FileName &name) {
    if (error.kind == zeb::ErrorKind::io)
        raise_os_error(error.os_errno, error.what(), name);
    raise_naming(error.kind == zeb::ErrorKind::too_large ? PyExc_MemoryError : PyExc_ValueError,
                 error.what(), name);
}

// Runs body, which may release the interpreter lock inside, and turns the
// core's errors and a failed allocation into the exception that names the
// file. Every entry point of both modules that reaches the core goes
// through here.
template <typename Body>
decltype(auto) naming_errors(const FileName &name, Body &&body) {
    try {
        return body();
    } catch (const zeb::Error &error) {
        raise_core_error(error, name);
    } catch (const std::bad_alloc &) {
        raise_core_error(zeb::Error(zeb::ErrorKind::too_large, "out of memory"), name);
    }
}

// A name cut at an embedded NUL would open a different file than the one
// named, so refuse it as Python's open() does.
inline void refuse_embedded_nul(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte in path");
}

// The six header fields, in file order.
inline py::dict header_dict(const zeb::Header &h) {
    py::dict header;
    header["version"] = h.version;
    header["width"] = h.width;
    header["height"] = h.height;
    header["bits_per_pixel"] = h.bits_per_pixel;
    header["bytes_per_pixel"] = h.bytes_per_pixel;
    header["compressed"] = h.compressed;
    return header;
}

// The pixel array for a layout. A failed allocation becomes the core's
// too_large error, saying how large the array would have been, so that
// both modules report it alike (and, through naming_errors, name the file).
inline py::array_t<int32_t, py::array::c_style> new_pixel_array(const zeb::Layout &layout) {
    try {
        return py::array_t<int32_t, py::array::c_style>(static_cast<py::ssize_t>(layout.pixel_count));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_MemoryError))
            throw;
        throw zeb::Error(zeb::ErrorKind::too_large,
                         zeb::concat("no memory for the pixel array of ", layout.header.width,
                                     " x ", layout.header.height, " int32 values (",
                                     layout.pixel_count * 4, " bytes)"));
    }
}

}  // namespace zebpy
