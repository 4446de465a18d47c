// zebfile._native: the core (reading, encoding, atomic replacement) with
// the interpreter lock released, for the companion package. Each file
// registers its own functions.
#pragma once

#include <pybind11/pybind11.h>

void bind_reading(pybind11::module_ &m);
void bind_writing(pybind11::module_ &m);
void bind_replacement(pybind11::module_ &m);
