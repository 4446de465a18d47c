#include "native/native.hpp"

PYBIND11_MODULE(_native, m, pybind11::mod_gil_not_used()) {
    m.doc() = "zeb file decoding and encoding with the interpreter lock released";
    bind_reading(m);
    bind_writing(m);
}
