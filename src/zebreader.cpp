#include "zebreader.hpp"

#include <new>
#include <string>

#include <pybind11/numpy.h>

#include "core/decode.hpp"
#include "pyglue.hpp"

namespace py = pybind11;

py::tuple zebread(const char *path) {
    try {
        const zeb::File file(path, zebpy::check_signals_with_gil);
        zeb::Input in(file, zebpy::check_signals_with_gil);
        const zeb::Layout layout = zeb::read_layout(in);
        py::dict header = zebpy::header_dict(layout.header);

        auto pixels = zebpy::new_pixel_array(layout);
        zeb::decode_pixels(in, layout, pixels.mutable_data());
        return py::make_tuple(std::move(header), std::move(pixels));
    } catch (const zeb::Error &error) {
        zebpy::raise_core_error(error, path);
    } catch (const std::bad_alloc &) {
        zebpy::raise_core_error(zeb::Error(zeb::ErrorKind::too_large, "out of memory"), path);
    }
}

PYBIND11_MODULE(libzeb, m) {
    m.def("zebreader", [](const std::string &path) {
        zebpy::refuse_embedded_nul(path);
        return zebread(path.c_str());
    });
}
