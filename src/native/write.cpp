// Encoding and atomic writing with the interpreter lock released. The
// Python side (zebfile.write) checks and names the arguments; this glue
// checks the pixel values in their own dtype, packs them into the form the
// encoder takes where they are not in it already, and hands them to the core.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/encode.hpp"
#include "native/native.hpp"
#include "pyglue.hpp"

namespace py = pybind11;

namespace {

// Makes the array read-only while the lock is released, so Python code
// cannot change it under the encoder; restores the flag afterwards.
class ReadOnlyWhileReleased {
public:
    explicit ReadOnlyWhileReleased(py::array array) : array_(std::move(array)) {
        restore_ = array_.writeable();
        if (restore_)
            py::setattr(array_.attr("flags"), "writeable", py::bool_(false));
    }
    ~ReadOnlyWhileReleased() {
        if (!restore_)
            return;
        try {
            py::setattr(array_.attr("flags"), "writeable", py::bool_(true));
        } catch (py::error_already_set &) {
            // The base became read-only meanwhile: the array stays so.
        }
    }

private:
    py::array array_;
    bool restore_ = false;
};

// The pixels in the form the encoder takes (see zeb::Encoder), after
// checking every value in its own dtype: the array's own memory where it
// has that form already, else a packed copy.
class Pixels {
public:
    Pixels(const py::array &array, const zeb::Header &header) {
        const int64_t count = int64_t(header.width) * header.height;
        if (array.size() != count)
            throw py::value_error(zeb::concat(array.size(), " pixels do not make a ",
                                              header.width, " x ", header.height, " image"));
        if (!(array.flags() & py::array::c_style))
            throw py::value_error("pixels must be C-contiguous");
        if (array.dtype().byteorder() == '>')
            throw py::value_error("pixels must be in native byte order");
        kind_ = array.dtype().kind();
        itemsize_ = int(array.itemsize());
        source_ = array.data();
        header_ = header;
        if (!((kind_ == 'i' || kind_ == 'u' || kind_ == 'b') &&
              (itemsize_ == 1 || itemsize_ == 2 || itemsize_ == 4 || itemsize_ == 8)))
            throw py::type_error(zeb::concat("pixels must be integers, not ",
                                             std::string(py::str(array.dtype()))));
    }

    // Runs without the interpreter lock.
    const void *prepare() {
        const bool is_signed = kind_ == 'i';
        switch (itemsize_) {
        case 1: return is_signed ? prepare<int8_t>() : prepare<uint8_t>();
        case 2: return is_signed ? prepare<int16_t>() : prepare<uint16_t>();
        case 4: return is_signed ? prepare<int32_t>() : prepare<uint32_t>();
        default: return is_signed ? prepare<int64_t>() : prepare<uint64_t>();
        }
    }

private:
    template <typename T>
    const void *prepare() {
        const T *values = static_cast<const T *>(source_);
        const int bytes = header_.compressed != 0 ? 4 : header_.bytes_per_pixel;
        if (bytes <= 0 || bytes == itemsize_) {
            // Nothing to store, or the values have the width to store already.
            zeb::check_pixels(values, header_);
            return bytes <= 0 ? nullptr : source_;
        }
        zeb::pixel_range(header_);  // refuses a raw bytes_per_pixel above 4 before allocating
        const int64_t count = int64_t(header_.width) * header_.height;
        packed_.reset(new uint8_t[size_t(count) * size_t(bytes)]);
        zeb::pack_pixels(values, header_, bytes, packed_.get());
        return packed_.get();
    }

    char kind_ = 0;
    int itemsize_ = 0;
    const void *source_ = nullptr;
    zeb::Header header_{};
    std::unique_ptr<uint8_t[]> packed_;
};

zeb::Header header_of(const py::tuple &fields) {
    if (fields.size() != 6)
        throw py::value_error("header must hold six fields");
    return {fields[0].cast<int32_t>(), fields[1].cast<int32_t>(), fields[2].cast<int32_t>(),
            fields[3].cast<int32_t>(), fields[4].cast<int32_t>(), fields[5].cast<int32_t>()};
}

std::span<const uint8_t> bytes_of(const py::bytes &bytes) {
    const std::string_view view = bytes;
    return {reinterpret_cast<const uint8_t *>(view.data()), view.size()};
}

py::bytes encode_bytes(const py::array &pixels, const py::tuple &header, const py::bytes &leading,
                 int32_t skipped, std::optional<py::array_t<uint8_t, py::array::c_style>> codes,
                 int pad_code, const py::bytes &table_padding, const py::bytes &trailing) {
    zeb::EncodeOptions options;
    options.header = header_of(header);
    const auto leading_bytes = bytes_of(leading);
    if (leading_bytes.size() != 8)
        throw py::value_error(zeb::concat("leading bytes must be 8 bytes, not ",
                                          leading_bytes.size()));
    std::memcpy(options.leading.data(), leading_bytes.data(), 8);
    options.skipped = skipped;
    if (codes) {
        if (codes->ndim() != 1)
            throw py::value_error("codes must be one-dimensional");
        options.forced_codes = {codes->data(), size_t(codes->size())};
        options.codes_forced = true;
    }
    options.pad_code = pad_code;
    options.table_padding = bytes_of(table_padding);
    options.trailing = bytes_of(trailing);

    Pixels source(pixels, options.header);
    ReadOnlyWhileReleased guard(pixels);
    try {
        std::optional<zeb::Encoder> encoder;
        {
            py::gil_scoped_release release;
            encoder.emplace(source.prepare(), options);
        }
        // Room for the largest file these pixels can make, cut to the bytes
        // written; the pages never written are never touched.
        auto result = py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(nullptr, py::ssize_t(encoder->size_bound())));
        if (!result)
            throw py::error_already_set();
        uint64_t size = 0;
        {
            py::gil_scoped_release release;
            zeb::Output out(reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result.ptr())),
                            size_t(encoder->size_bound()));
            encoder->write(out);
            size = out.offset();
        }
        PyObject *bytes = result.release().ptr();
        if (_PyBytes_Resize(&bytes, py::ssize_t(size)) != 0)  // frees it on failure
            throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(bytes);
    } catch (const zeb::Error &error) {
        zebpy::raise_core_error(error, nullptr);
    }
}

void write_file(const std::string &path, const py::array &pixels, const py::tuple &header,
                bool fsync, const py::object &stop, const py::object &after_step) {
    zeb::EncodeOptions options;
    options.header = header_of(header);

    // The callbacks hold borrowed references: the arguments keep them alive,
    // and they are only touched with the lock held.
    PyObject *const stop_event = stop.is_none() ? nullptr : stop.ptr();
    PyObject *const hook = after_step.is_none() ? nullptr : after_step.ptr();
    zeb::AtomicWriteOptions write_options;
    write_options.fsync = fsync;
    write_options.on_interrupt = [stop_event] {
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (stop_event && py::handle(stop_event).attr("is_set")().cast<bool>()) {
            PyErr_SetString(PyExc_InterruptedError, "writing was stopped");
            throw py::error_already_set();
        }
    };
    if (hook)
        write_options.after_step = [hook](const char *step) {
            py::gil_scoped_acquire acquire;
            py::handle{hook}(step);
        };

    Pixels source(pixels, options.header);
    ReadOnlyWhileReleased guard(pixels);
    try {
        py::gil_scoped_release release;
        zeb::Encoder encoder(source.prepare(), options);
        zeb::write_atomically(
            path.c_str(), [&](zeb::Output &out) { encoder.write(out); }, write_options);
    } catch (const zeb::Error &error) {
        zebpy::raise_core_error(error, path.c_str());
    }
}

}  // namespace

void bind_writing(py::module_ &m) {
    m.def("encode", &encode_bytes, py::arg("pixels"), py::arg("header"), py::kw_only(),
          py::arg("leading"), py::arg("skipped"), py::arg("codes"), py::arg("pad_code"),
          py::arg("table_padding"), py::arg("trailing"),
          "The bytes of a zeb file holding the pixels (any integer dtype, "
          "C-contiguous, width * height of them) under the six header fields.");
    m.def("write", &write_file, py::arg("path"), py::arg("pixels"), py::arg("header"), py::kw_only(),
          py::arg("fsync") = false, py::arg("stop") = py::none(),
          py::arg("after_step") = py::none(),
          "Replaces the file at path (bytes) atomically with the encoded pixels. "
          "stop: an object whose is_set() ends the write early (InterruptedError); "
          "after_step(name) is called after each step, for tests.");
}
