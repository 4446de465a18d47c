// Glue between the decoding core and Python shared by both extension
// modules: the path check, the header dict, the pixel array, the core's
// errors as Python exceptions, and the interrupt hook.
// Header-only, so that each module compiles its own copy of this glue while
// the core itself stays one library.
#pragma once

#include <cerrno>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/error.hpp"
#include "core/layout.hpp"

namespace zebpy {

namespace py = pybind11;

// The interrupt hook for zeb::File and zeb::Input, called with the
// interpreter lock held: runs the interpreter's signal handlers, and ends
// the read with the exception one of them raised (KeyboardInterrupt).
inline void check_signals_with_gil() {
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
}

// Raises the OSError subclass that Python's open() gives for this errno,
// with errno, strerror and filename set.
[[noreturn]] inline void raise_os_error(int err, const char *path) {
    py::object filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path));
    if (!filename)
        throw py::error_already_set();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

// Raises the core's error as OSError (io), MemoryError (too_large) or
// ValueError (format). The last two end in " (in '<path>')", the path as
// repr() shows it, so that a message from a run over many files says which
// one it is about; a null path (an image in memory) adds nothing.
[[noreturn]] inline void raise_core_error(const zeb::Error &error, const char *path) {
    if (error.kind == zeb::ErrorKind::io)
        raise_os_error(error.os_errno, path);
    py::str message(error.what());
    if (path) {
        py::object name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path));
        if (!name)
            throw py::error_already_set();
        message = py::str("{} (in {!r})").format(message, name);
    }
    PyErr_SetObject(error.kind == zeb::ErrorKind::too_large ? PyExc_MemoryError : PyExc_ValueError,
                    message.ptr());
    throw py::error_already_set();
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
// both modules report it alike (and, through raise_core_error, name the file).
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
