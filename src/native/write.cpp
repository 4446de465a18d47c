// Encoding and atomic writing with the interpreter lock released. The
// Python side (zebfile.write) checks and names the arguments; this glue
// checks what the encoder relies on (size, layout and kind of the array)
// and hands the array's memory to the core, which copies, checks and
// writes it a block at a time. The caller's array is never changed, not
// even its flags.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/atomic_file.hpp"
#include "core/encode.hpp"
#include "native/native.hpp"
#include "pyglue.hpp"

namespace py = pybind11;

namespace {

// Checks that the array can be handed to the core as it is, with no converted copy, and describes
// its memory. Each refusal goes through raise_naming, which adds nothing for the empty name that
// encode_bytes passes.
zeb::PixelSource pixel_source(const py::array &array, const zeb::Header &header,
                              const zebpy::FileName &name) {
    // Multiplied in 64 bits: 65536 x 65536 gives 4294967296, which would overflow 32-bit int
    // arithmetic.
    const int64_t count = int64_t(header.width) * header.height;
    if (array.size() != count)
        zebpy::raise_naming(PyExc_ValueError,
                            zeb::concat(array.size(), " pixels do not make a ", header.width,
                                        " x ", header.height, " image"),
                            name);
    if (!(array.flags() & py::array::c_style))
        zebpy::raise_naming(PyExc_ValueError, "pixels must be C-contiguous", name);
    // Only an explicit '>' is refused; a native '=' and the '|' of one-byte types pass.
    if (array.dtype().byteorder() == '>')
        zebpy::raise_naming(PyExc_ValueError, "pixels must be in native byte order", name);
    const char kind = array.dtype().kind();
    const int itemsize = int(array.itemsize());
    // Signed, unsigned and bool kinds of 1, 2, 4 or 8 bytes pass; float, complex or object arrays
    // raise TypeError.
    if (!((kind == 'i' || kind == 'u' || kind == 'b') &&
          (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8)))
        zebpy::raise_naming(PyExc_TypeError,
                            "pixels must be integers, not " + std::string(py::str(array.dtype())),
                            name);
    // Only kind 'i' counts as signed: uint16 gives {data, false, 2} and bool gives {data, false,
    // 1}.
    return {array.data(), kind == 'i', itemsize};
}

// Takes the six fields in Header's member order; each cast raises if its field is not an integer
// that fits int32.
zeb::Header header_of(const py::tuple &fields) {
    if (fields.size() != 6)
        throw py::value_error("header must hold six fields");
    return {fields[0].cast<int32_t>(), fields[1].cast<int32_t>(), fields[2].cast<int32_t>(),
            fields[3].cast<int32_t>(), fields[4].cast<int32_t>(), fields[5].cast<int32_t>()};
}

// A view into the bytes object's own buffer, valid only while that object lives; here the call's
// arguments keep it alive until the encoder is done.
std::span<const uint8_t> bytes_of(const py::bytes &bytes) {
    const std::string_view view = bytes;
    return {reinterpret_cast<const uint8_t *>(view.data()), view.size()};
}

// Builds the whole file in memory. The arguments become EncodeOptions under the lock, the encoder
// is built and run with the lock released, and the result lands directly in a bytes object sized
// by size_bound and then shrunk.
py::bytes encode_bytes(const py::array &pixels, const py::tuple &header, const py::bytes &leading,
                       int32_t skipped,
                       std::optional<py::array_t<uint8_t, py::array::c_style>> codes, int pad_code,
                       const py::bytes &table_padding, const py::bytes &trailing) {
    zeb::EncodeOptions options;
    options.header = header_of(header);
    const auto leading_bytes = bytes_of(leading);
    // The leading field is a fixed 8 bytes; any other length is a ValueError before anything is
    // encoded.
    if (leading_bytes.size() != 8)
        throw py::value_error(zeb::concat("leading bytes must be 8 bytes, not ",
                                          leading_bytes.size()));
    std::memcpy(options.leading.data(), leading_bytes.data(), 8);
    options.skipped = skipped;
    if (codes) {
        if (codes->ndim() != 1)
            throw py::value_error("codes must be one-dimensional");
        // The span points into the codes array, which the argument keeps alive for the whole call.
        options.forced_codes = {codes->data(), size_t(codes->size())};
        options.codes_forced = true;
    }
    options.pad_code = pad_code;
    options.table_padding = bytes_of(table_padding);
    options.trailing = bytes_of(trailing);

    // An empty name, so errors about in-memory output carry no " (in ...)" suffix.
    const zebpy::FileName in_memory;
    const zeb::PixelSource source = pixel_source(pixels, options.header, in_memory);
    return zebpy::naming_errors(in_memory, [&] {
        std::optional<zeb::Encoder> encoder;
        {
            py::gil_scoped_release release;
            // Built inside naming_errors, so a zeb::Error from the constructor becomes the
            // matching Python exception.
            encoder.emplace(source, options);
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
            // Writes into the bytes object's memory; going past size_bound would make Output throw
            // std::logic_error.
            zeb::Output out(reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result.ptr())),
                            size_t(encoder->size_bound()));
            encoder->write(out);
            // With the memory form of Output, offset() is the count of bytes written, the length
            // the bytes object is cut to.
            size = out.offset();
        }
        // The owned reference moves to a raw pointer because _PyBytes_Resize may put a different
        // object in its place.
        PyObject *bytes = result.release().ptr();
        if (_PyBytes_Resize(&bytes, py::ssize_t(size)) != 0)  // frees it on failure
            throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(bytes);
    });
}

// Encodes straight into the temporary of an atomic replacement at path; the file at path changes
// only when commit() renames the new one into place.
void write_file(const std::string &path, const py::array &pixels, const py::tuple &header,
                bool fsync, const py::object &stop, const py::object &after_step) {
    zebpy::refuse_embedded_nul(path);
    const zebpy::FileName name(path.c_str());
    zeb::EncodeOptions options;
    options.header = header_of(header);
    const zeb::PixelSource source = pixel_source(pixels, options.header, name);

    // The arguments keep stop and after_step alive; they are only touched
    // with the lock held.
    const zeb::InterruptCheck on_interrupt =
        zebpy::interrupt_hook(stop.is_none() ? py::handle() : py::handle(stop));
    // The core calls the hook from code running without the lock, so the hook takes the lock
    // itself before calling Python.
    zeb::StepHook steps;
    if (!after_step.is_none())
        steps = [hook = py::handle(after_step)](const char *step) {
            py::gil_scoped_acquire acquire;
            hook(step);
        };

    zebpy::naming_errors(name, [&] {
        py::gil_scoped_release release;
        zeb::Encoder encoder(source, options);  // refuses impossible sizes before any file
        zeb::Replacement replacement(path.c_str(), false, on_interrupt, steps);
        // Output writes to the temporary's descriptor, which the replacement keeps owning, and
        // checks on_interrupt during long writes.
        zeb::Output out(replacement.fd(), on_interrupt);
        encoder.write(out);
        // Reports the step named "written" through steps, after the encoded bytes are written and
        // before commit().
        replacement.step("written");
        replacement.commit(fsync);
    });
}

}  // namespace

void bind_writing(py::module_ &m) {
    // Every option after pixels and header is keyword-only and has no default, so each must be
    // passed; codes may be None.
    m.def("encode", &encode_bytes, py::arg("pixels"), py::arg("header"), py::kw_only(),
          py::arg("leading"), py::arg("skipped"), py::arg("codes"), py::arg("pad_code"),
          py::arg("table_padding"), py::arg("trailing"),
          "The bytes of a zeb file holding the pixels (any integer dtype, "
          "C-contiguous, width * height of them) under the six header fields.");
    // fsync, stop and after_step are keyword-only and default to no fsync, no stop object and no
    // step hook.
    m.def("write", &write_file, py::arg("path"), py::arg("pixels"), py::arg("header"), py::kw_only(),
          py::arg("fsync") = false, py::arg("stop") = py::none(),
          py::arg("after_step") = py::none(),
          "Replaces the file at path (bytes) atomically with the encoded pixels, "
          "as Replacement does. stop: an object whose is_set() ends the write early "
          "(InterruptedError); after_step(name) is called after each step, for tests.");
}
