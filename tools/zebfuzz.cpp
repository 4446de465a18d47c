// libFuzzer target for the decoding core: each input is a whole file, read
// the way the module reads it (layout, then pixels), once with its size known
// and once as a stream of unknown length, with every kernel this CPU has.
// Any crash, sanitizer report or disagreement between kernels is a finding.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//         -DLIBZEB_MODULE=OFF -DLIBZEB_FUZZ=ON -DLIBZEB_SANITIZE=address,undefined
//   build/fuzz/zebfuzz -dict=tools/zeb.dict CORPUS_DIR   (run)
//   build/fuzz/zebfuzz FILE...                           (replay)
#include <cstdio>
#include <cstdlib>

#include "crosscheck.hpp"

namespace {

// Small images decode fast and still reach every path.
constexpr int64_t max_pixels = 1 << 16;

[[noreturn]] void disagree(const char *what, const char *kernel) {
    std::fprintf(stderr, "zebfuzz: %s (kernel %s)\n", what, kernel);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto kernels = zeb::available_kernels();
    zeb::Outcome sized_reference, unsized_reference;
    for (const zeb::KernelInfo &kernel : kernels) {
        zeb::Input sized(data, size);
        zeb::Input unsized(data, size, false);
        const zeb::Outcome from_sized = zeb::decode_outcome(sized, &kernel, max_pixels);
        const zeb::Outcome from_unsized = zeb::decode_outcome(unsized, &kernel, max_pixels);
        if (&kernel == &kernels[0]) {
            sized_reference = from_sized;
            unsized_reference = from_unsized;
            if (!zeb::modes_agree(from_sized, from_unsized))
                disagree("known and unknown size disagree", kernel.name);
        } else if (from_sized != sized_reference || from_unsized != unsized_reference) {
            disagree("kernel differs from scalar", kernel.name);
        }
    }
    return 0;
}
