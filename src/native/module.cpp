/*
 * Defines the _native extension module, registering each file's functions and the library version.
 */
#include "native/native.hpp"

PYBIND11_MODULE(_native, m, pybind11::mod_gil_not_used()) {
    m.doc() = "zeb file reading, writing and atomic replacement with the interpreter lock released";
    bind_reading(m);
    bind_writing(m);
    bind_replacement(m);
    m.attr("__version__") = LIBZEB_VERSION;
}
