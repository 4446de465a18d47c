// Turns the decoding core's errors into the Python exceptions both extension
// modules raise. Header-only, so that each module compiles its own copy of
// this glue while the core itself stays one library.
#pragma once

#include <cerrno>

#include <pybind11/pybind11.h>

#include "core/error.hpp"

namespace zebpy {

namespace py = pybind11;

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

[[noreturn]] inline void raise_core_error(const zeb::Error &error, const char *path) {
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

}  // namespace zebpy
