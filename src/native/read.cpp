// Reading with the interpreter lock released: opening, reading and decoding
// run without it, so threads (a thread pool, dask's threaded scheduler)
// decode frames at once. Python objects are made, checked and dropped only
// while the lock is held.
#include "native/native.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "core/decode.hpp"
#include "pyglue.hpp"

namespace py = pybind11;

namespace {

using Pixels = py::array_t<int32_t, py::array::c_style>;

// Errors found here read like the core's, the file named the same way.
[[noreturn]] void refuse(const std::string &text, const zebpy::FileName &name) {
    zebpy::raise_naming(PyExc_ValueError, text, name);
}

// The pixels go straight into out's memory, never through a converted
// copy, so anything that cannot take them as they are is refused.
Pixels checked_out(const py::object &out, const zebpy::FileName &path) {
    if (!py::isinstance<py::array>(out))
        refuse("out must be a NumPy int32 array, not " +
                   py::str(py::type::of(out).attr("__name__")).cast<std::string>(), path);
    const auto array = py::reinterpret_borrow<py::array>(out);
    if (!array.dtype().equal(py::dtype::of<int32_t>()))
        refuse("out must hold native int32 values, not " +
                   py::str(array.dtype()).cast<std::string>(), path);
    if (!(array.flags() & py::array::c_style))
        refuse("out must be C-contiguous", path);
    if (!array.writeable())
        refuse("out is read-only", path);
    if (reinterpret_cast<uintptr_t>(array.data()) % alignof(int32_t) != 0)
        refuse("out is not aligned to 4 bytes", path);
    return py::reinterpret_borrow<Pixels>(array);
}

// Runs without the lock. The layout is read first; then, with the lock,
// out is checked against it (or made); then the pixels are decoded. A size
// mismatch therefore leaves out untouched.
void decode_input(zeb::Input &in, py::dict &header, std::optional<Pixels> &out,
                  const zebpy::FileName &path) {
    const zeb::Layout layout = zeb::read_layout(in);
    int32_t *pixels;
    {
        py::gil_scoped_acquire gil;
        header = zebpy::header_dict(layout.header);
        if (!out)
            out = zebpy::new_pixel_array(layout);
        else if (out->size() != layout.pixel_count)
            refuse(zeb::concat("out holds ", out->size(), " values, the ", layout.header.width,
                               " x ", layout.header.height, " image has ", layout.pixel_count),
                   path);
        pixels = out->mutable_data();
    }
    zeb::decode_pixels(in, layout, pixels);
}

py::tuple read_file(const std::string &path, const py::object &out_arg) {
    zebpy::refuse_embedded_nul(path);
    const zebpy::FileName name(path.c_str());
    std::optional<Pixels> out;
    if (!out_arg.is_none())
        out = checked_out(out_arg, name);
    py::dict header;
    zebpy::naming_errors(name, [&] {
        py::gil_scoped_release nogil;
        const auto on_interrupt = zebpy::interrupt_hook();
        const zeb::File file(path.c_str(), on_interrupt);
        zeb::Input in(file, on_interrupt);
        decode_input(in, header, out, name);
    });
    return py::make_tuple(header, *out);
}

// A contiguous read-only view of a bytes-like object. While it is held the
// memory stays in place (a bytearray cannot be resized while exported).
class ByteView {
public:
    explicit ByteView(const py::object &data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;
    ~ByteView() { PyBuffer_Release(&view_); }
    const uint8_t *data() const { return static_cast<const uint8_t *>(view_.buf); }
    size_t size() const { return size_t(view_.len); }

private:
    Py_buffer view_;
};

py::tuple decode_bytes(const py::object &data, const py::object &out_arg) {
    const zebpy::FileName in_memory;
    std::optional<Pixels> out;
    if (!out_arg.is_none())
        out = checked_out(out_arg, in_memory);
    const ByteView bytes(data);
    py::dict header;
    zebpy::naming_errors(in_memory, [&] {
        py::gil_scoped_release nogil;
        zeb::Input in(bytes.data(), bytes.size());
        decode_input(in, header, out, in_memory);
    });
    return py::make_tuple(header, *out);
}

// Reads and checks everything before the pixel section; returns the header.
py::dict read_layout(const std::string &path) {
    zebpy::refuse_embedded_nul(path);
    const zebpy::FileName name(path.c_str());
    std::optional<zeb::Layout> layout;
    zebpy::naming_errors(name, [&] {
        py::gil_scoped_release nogil;
        const auto on_interrupt = zebpy::interrupt_hook();
        const zeb::File file(path.c_str(), on_interrupt);
        zeb::Input in(file, on_interrupt);
        layout.emplace(zeb::read_layout(in));
    });
    return zebpy::header_dict(layout->header);
}

}  // namespace

void bind_reading(py::module_ &m) {
    m.def("read_file", &read_file, py::arg("path"), py::arg("out") = py::none(),
          "read_file(path: bytes, out=None) -> (header, pixels): pixels 1-D int32, out if given");
    m.def("decode_bytes", &decode_bytes, py::arg("data"), py::arg("out") = py::none(),
          "decode_bytes(data, out=None) -> (header, pixels): the same from a file's bytes");
    m.def("read_layout", &read_layout, py::arg("path"),
          "read_layout(path: bytes) -> header: checks everything before the pixels");
}
