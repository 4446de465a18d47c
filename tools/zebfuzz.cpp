// libFuzzer target for the decoding core: each input is a whole file, read
// the way the module reads it (layout, then pixels), once with its size known
// and once as a stream of unknown length, with every kernel this CPU has;
// then once more as a stream handed out in small pieces, each read
// interrupted once, the hook ending the read by an exception after a number
// of interrupts. The leading bytes, which the format ignores, choose the
// piece size and that number. Any crash, leak, sanitizer report,
// disagreement between kernels, or a result that depends on how the stream
// was split is a finding.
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

struct Interrupted {};

// Reads the input in pieces; the outcome must be the one of the same bytes
// in one piece, unless the interrupt hook ended the read first.
void check_piecewise(const uint8_t *data, size_t size, const zeb::Outcome &whole) {
    const size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    const int stop_after = size > 1 ? data[1] : 0;  // 0: never
    int interrupts = 0;
    zeb::Input pieces(data, size, piece, [&] {
        if (++interrupts == stop_after)
            throw Interrupted{};
    });
    try {
        if (zeb::decode_outcome(pieces, nullptr, max_pixels) != whole)
            disagree("the result depends on how the stream is split", "default");
    } catch (const Interrupted &) {
        // Left through the hook: everything must have been released.
    }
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
            check_piecewise(data, size, from_unsized);
        } else if (from_sized != sized_reference || from_unsized != unsized_reference) {
            disagree("kernel differs from scalar", kernel.name);
        }
    }
    return 0;
}
