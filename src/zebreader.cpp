#include "zebreader.hpp"

#include <new>
#include <string>

#include <pybind11/numpy.h>

#include "core/decode.hpp"
#include "pyerrors.hpp"

namespace py = pybind11;

namespace {

// The pixel array, or a MemoryError that says how large it would have been
// (and, through raise_core_error, for which file).
py::array_t<int32_t> make_pixel_array(const zeb::Layout &layout) {
    try {
        return py::array_t<int32_t>(static_cast<py::ssize_t>(layout.pixel_count));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_MemoryError))
            throw;
        throw zeb::Error(zeb::ErrorKind::too_large,
                         zeb::concat("no memory for the pixel array of ", layout.header.width,
                                     " x ", layout.header.height, " int32 values (",
                                     layout.pixel_count * 4, " bytes)"));
    }
}

}  // namespace

py::tuple zebread(const char *path) {
    try {
        const zeb::File file(path, zebpy::check_signals_with_gil);
        zeb::Input in(file, zebpy::check_signals_with_gil);
        const zeb::Layout layout = zeb::read_layout(in);
        const zeb::Header &h = layout.header;

        py::dict header;
        header["version"] = h.version;
        header["width"] = h.width;
        header["height"] = h.height;
        header["bits_per_pixel"] = h.bits_per_pixel;
        header["bytes_per_pixel"] = h.bytes_per_pixel;
        header["compressed"] = h.compressed;

        py::array_t<int32_t> pixels = make_pixel_array(layout);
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
        // A name cut at an embedded NUL would open a different file than the
        // one named, so refuse it as Python's open() does.
        if (path.find('\0') != std::string::npos)
            throw py::value_error("embedded null byte in path");
        return zebread(path.c_str());
    });
}
