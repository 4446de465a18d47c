#include "native/native.hpp"

namespace py = pybind11;

void bind_reading(py::module_ &) {}
