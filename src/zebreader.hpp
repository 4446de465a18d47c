#pragma once

#include <pybind11/pybind11.h>

// Reads the zeb image file at path (a NUL-terminated name, handed to the
// file system unchanged) and returns (header dict, 1-D int32 pixel array).
// Failures leave as Python exceptions: OSError when the file cannot be
// opened or read, ValueError for a damaged or unsupported file, MemoryError
// for a size that cannot be allocated (these two name the file), and
// whatever a signal handler raises while the call waits on a stream.
pybind11::tuple zebread(const char *path);
