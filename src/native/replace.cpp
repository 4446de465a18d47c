// Replacement: the core's atomic replacement of an output, for the writers
// written in Python (the exports). The output is written under
// r.temporary by any library, then r.commit() puts it in place:
//
//     with _native.Replacement(path) as r:
//         with open(r.temporary, "wb") as out:
//             numpy.save(out, array)  # given a name, it would add ".npy"
//         r.commit()
//
// Leaving the block without commit() (an exception, KeyboardInterrupt)
// removes the temporary.
#include <memory>
#include <mutex>
#include <string>

#include "core/atomic_file.hpp"
#include "native/native.hpp"
#include "pyglue.hpp"

namespace py = pybind11;

namespace {

// A path as str, bytes or os.PathLike, in the bytes handed to the file
// system (os.fsencode); refuses an embedded NUL with the message the other
// entry points give.
std::string path_bytes(const py::object &path) {
    py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fspath)
        throw py::error_already_set();
    if (PyUnicode_Check(fspath.ptr())) {
        fspath = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
        if (!fspath)
            throw py::error_already_set();
    }
    std::string text = py::bytes(fspath);
    zebpy::refuse_embedded_nul(text);
    return text;
}

class PyReplacement {
public:
    PyReplacement(const py::object &path, bool folder)
        : path_(path_bytes(path)),
          given_(PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr())
                     ? path
                     : py::module_::import("os").attr("fspath")(path)) {
        zebpy::naming_errors(name(), [&] {
            py::gil_scoped_release release;
            core_ = std::make_unique<zeb::Replacement>(path_.c_str(), folder,
                                                       zebpy::interrupt_hook());
        });
    }
    ~PyReplacement() {
        // The temporary of a replacement never committed goes with it.
        if (core_) {
            py::gil_scoped_release release;
            core_->discard();
        }
    }

    py::str temporary() const {
        py::object name = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefault(core_->temporary().c_str()));
        if (!name)
            throw py::error_already_set();
        return name;
    }
    bool committed() const { return core_->committed(); }

    void commit(bool fsync) {
        if (core_->committed())
            throw py::value_error("this replacement is committed already");
        if (core_->discarded())
            throw py::value_error("this replacement was discarded");
        zebpy::naming_errors(name(), [&] {
            py::gil_scoped_release release;
            const std::lock_guard lock(busy_);
            core_->commit(fsync);
        });
    }
    void discard() {
        py::gil_scoped_release release;
        const std::lock_guard lock(busy_);
        core_->discard();
    }

private:
    zebpy::FileName name() const { return zebpy::FileName(given_); }

    std::string path_;
    py::object given_;
    std::unique_ptr<zeb::Replacement> core_;
    std::mutex busy_;
};

}  // namespace

void bind_replacement(py::module_ &m) {
    py::class_<PyReplacement>(m, "Replacement", R"doc(
Replaces an output (a file, or with folder=True a folder such as a Zarr
store) atomically: write the new output under `temporary`, then commit().

The temporary sits beside the output (symbolic links followed) under a
fixed-length name ".zeb-<12 hex>.tmp". commit() keeps an existing
output's permission bits, owner and group where the writer may set them,
and renames the new output into place; a folder is exchanged with an
existing one, whose old tree is then removed. With fsync=True the new
data and the folder entry are on the disk when commit() returns. Until
the rename, the old output stays untouched; once commit() returns, the
new one is complete.

Used as a context manager, leaving the block without commit() (an
exception, KeyboardInterrupt) removes the temporary. A FIFO, device or
socket is refused rather than replaced; a missing or unwritable folder
raises OSError naming the path given.)doc")
        .def(py::init<const py::object &, bool>(), py::arg("path"), py::kw_only(),
             py::arg("folder") = false)
        .def_property_readonly("temporary", &PyReplacement::temporary,
                               "The temporary's path (str, as os.fsdecode gives it).")
        .def_property_readonly("committed", &PyReplacement::committed,
                               "Whether commit() put the new output in place.")
        .def("commit", &PyReplacement::commit, py::kw_only(), py::arg("fsync") = false,
             "Puts the new output in place of the old.")
        .def("discard", &PyReplacement::discard,
             "Removes the temporary, unless committed; does nothing a second time.")
        .def("__enter__", [](PyReplacement &self) -> PyReplacement & { return self; },
             py::return_value_policy::reference_internal)
        .def("__exit__",
             [](PyReplacement &self, const py::object &, const py::object &, const py::object &) {
                 self.discard();
                 return false;
             });
}
