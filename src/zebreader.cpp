/*
 * Python module libzeb, which exposes zebreader(path). The argument becomes the path's bytes,
 * which are checked for NULs and handed to zebread. zebread opens the file and reads the layout.
 * It then builds the header dict, allocates the int32 pixel array and decodes into it.
 * zebpy::naming_errors wraps all of these steps together with the file name.
 */
#include "zebreader.hpp"

#include <string>

#include <pybind11/numpy.h>

#include "core/decode.hpp"
#include "pyglue.hpp"

namespace py = pybind11;

py::tuple zebread(const char *path) {
    const zebpy::FileName name(path);
    const auto on_interrupt = zebpy::interrupt_hook();
    return zebpy::naming_errors(name, [&] {
        const zeb::File file(path, on_interrupt);
        zeb::Input in(file, on_interrupt);
        // The layout is read before the pixel array is allocated, so a cut or inconsistent header
        // fails without taking any pixel memory.
        const zeb::Layout layout = zeb::read_layout(in);
        py::dict header = zebpy::header_dict(layout.header);

        auto pixels = zebpy::new_pixel_array(layout);
        // No kernel is passed, so decode_pixels picks the fastest one that fits the image width.
        zeb::decode_pixels(in, layout, pixels.mutable_data());
        return py::make_tuple(std::move(header), std::move(pixels));
    });
}

namespace {

// The path's bytes: a str (as UTF-8), bytes or bytearray, subclasses
// included. Anything else, a path object too, is a TypeError that says
// what to pass instead.
std::string path_argument(const py::handle arg) {
    if (PyUnicode_Check(arg.ptr())) {
        Py_ssize_t size = 0;
        // The size is taken along with the text so that a NUL inside the str survives into the
        // std::string for the check that follows.
        const char *text = PyUnicode_AsUTF8AndSize(arg.ptr(), &size);
        if (text)
            return {text, size_t(size)};
        // Encoding fails for a str that has no UTF-8 form, such as one holding lone surrogates;
        // clearing the pending error leaves the TypeError as the only exception.
        PyErr_Clear();
        throw py::type_error(
            "zebreader() cannot pass this str to the file system as UTF-8; "
            "pass os.fsencode(path) instead");
    }
    if (PyBytes_Check(arg.ptr()))
        return {PyBytes_AS_STRING(arg.ptr()), size_t(PyBytes_GET_SIZE(arg.ptr()))};
    if (PyByteArray_Check(arg.ptr()))
        return {PyByteArray_AS_STRING(arg.ptr()), size_t(PyByteArray_GET_SIZE(arg.ptr()))};
    const std::string type = py::str(py::type::of(arg).attr("__name__"));
    throw py::type_error("zebreader() takes the path as str, bytes or bytearray, not " + type +
                         "; for a path object p, pass str(p) or os.fsencode(p)");
}

}  // namespace

PYBIND11_MODULE(libzeb, m) {
    m.attr("__version__") = LIBZEB_VERSION;
    // The signature is written out in the docstring: the one pybind11 makes
    // would name the argument's C++ type.
    py::options options;
    options.disable_function_signatures();
    m.def(
        "zebreader",
        [](const py::object &path) {
            const std::string bytes = path_argument(path);
            // c_str() ends the name at its first NUL byte, so the whole string must be free of
            // NULs before it reaches zebread.
            zebpy::refuse_embedded_nul(bytes);
            return zebread(bytes.c_str());
        },
        "zebreader(path, /)\n--\n\n"
        "Reads one zeb image file.\n\n"
        "path: the file's name as str, bytes or bytearray (for a pathlib.Path p,\n"
        "pass str(p) or os.fsencode(p)). Bytes reach the file system unchanged.\n\n"
        "Returns (header, pixels): header is a dict of the six header fields\n"
        "(version, width, height, bits_per_pixel, bytes_per_pixel, compressed);\n"
        "pixels is a 1-D NumPy int32 array of width * height values in row-major\n"
        "order.\n\n"
        "Raises OSError when the file cannot be opened or read, ValueError for a\n"
        "damaged or unsupported file and MemoryError for an image too large for\n"
        "memory (both naming the file), TypeError for a path of another type.");
}
