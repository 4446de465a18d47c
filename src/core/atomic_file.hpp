// Atomic replacement of an output on disk, for every writer of the project:
// the zeb writer here, and through the bindings the exports (TIFF, HDF5,
// NPY, PNG files and Zarr folders).
//
// The new output is made under a temporary name beside the real one and
// renamed over it, so that the name holds the old output or the complete
// new one at every moment, and nothing half-written is ever left under it.
// One policy for all: a symbolic link is followed (the link stays, what it
// names is replaced); an existing output's permission bits, owner and group
// are kept where the writer may set them; the temporary name has a fixed
// length, so any name the file system takes works.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"

namespace zeb {

// Called after each step of a write (the names are in atomic_file.cpp),
// for tests that interrupt each one.
using StepHook = std::function<void(const char *step)>;

class Replacement {
public:
    // Makes the temporary: an empty file open for writing, or with `folder`
    // an empty folder. Throws Error{io} when the target's folder is missing
    // or not writable, when a file would replace a folder or the reverse,
    // and Error{format} for a target that is not a regular file or folder
    // (a FIFO, a device, a socket), which a rename would silently destroy.
    Replacement(const char *path, bool folder, InterruptCheck on_interrupt = {},
                StepHook after_step = {});
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    ~Replacement() { discard(); }

    const std::string &temporary() const { return temporary_; }
    // The temporary file, open for writing; -1 for a folder, and after commit.
    int fd() const { return fd_; }
    bool committed() const { return committed_; }
    bool discarded() const { return discarded_; }

    // Puts the temporary in the target's place, keeping the target's
    // permission bits, owner and group. A folder is exchanged with an
    // existing one, whose tree is then removed (a failure there is no
    // failure of the commit). With fsync the data and the folder entry are
    // on the disk when this returns; the folder is opened before anything
    // is replaced, so that a folder that cannot be synced fails the commit
    // while the old output is still in place. The interrupt check runs
    // until the rename and never after it.
    void commit(bool fsync);
    // Removes the temporary (a folder with all it holds). Does nothing once
    // committed or discarded, or when the temporary is gone already.
    void discard() noexcept;

    void step(const char *name) const {
        if (after_step_)
            after_step_(name);
    }

private:
    std::string target_;   // symbolic links followed
    std::string folder_;   // the target's folder with its trailing '/', or "" for the current one
    std::string temporary_;
    bool is_folder_;
    bool made_private_ = false;  // 0600 / 0700 until commit, as an old output existed
    int fd_ = -1;
    bool committed_ = false;
    bool discarded_ = false;
    InterruptCheck on_interrupt_;
    StepHook after_step_;
};

}  // namespace zeb
