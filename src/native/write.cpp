#include "native/native.hpp"

namespace py = pybind11;

void bind_writing(py::module_ &) {}
