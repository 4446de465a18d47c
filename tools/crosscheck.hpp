// The outcome of decoding one input with one kernel, for comparing kernels
// and input modes against each other (zebcheck, zebfuzz).
#pragma once

#include <string>
#include <vector>

#include "core/decode.hpp"

namespace zeb {

struct Outcome {
    bool ok = false;
    std::string error;            // kind and message, when !ok
    std::vector<int32_t> pixels;  // when ok

    bool operator==(const Outcome &) const = default;
};

// Images over max_pixels are skipped, so that hostile headers cannot make
// a checking run allocate gigabytes.
inline Outcome decode_outcome(Input &in, const KernelInfo *kernel, int64_t max_pixels) {
    Outcome outcome;
    try {
        const Layout layout = read_layout(in);
        if (layout.pixel_count > max_pixels) {
            outcome.error = "skipped: more than the pixel cap";
            return outcome;
        }
        outcome.pixels.resize(size_t(layout.pixel_count));
        decode_pixels(in, layout, outcome.pixels.data(), kernel);
        outcome.ok = true;
    } catch (const Error &error) {
        outcome.error = std::to_string(int(error.kind)) + ": " + error.what();
        outcome.pixels.clear();
    }
    return outcome;
}

// Both ways of reading must agree on the pixels, or both fail; their
// messages may differ, as only one of them knows the input's size.
inline bool modes_agree(const Outcome &sized, const Outcome &unsized) {
    return sized.ok == unsized.ok && sized.pixels == unsized.pixels;
}

}  // namespace zeb
