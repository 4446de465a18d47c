// The pixel section: raw and compressed pixels into caller memory.
#pragma once

#include <cstdint>

#include "core/kernels.hpp"
#include "core/layout.hpp"

namespace zeb {

// Fills out[0 .. layout.pixel_count) from the pixel section. Compressed
// pixels are decoded with the given kernel where the image is wide enough
// for it, otherwise (and by default) with the fastest one that fits.
void decode_pixels(Input &in, const Layout &layout, int32_t *out,
                   const KernelInfo *kernel = nullptr);

}  // namespace zeb
