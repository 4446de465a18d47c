/*
 * Builds once the list of decode kernels this CPU allows, scalar first and then SSSE3, AVX2 and
 * AVX-512 (or NEON), and picks the last one whose minimum width an image reaches.
 */
#include "core/kernels.hpp"

#include <array>

#include "core/cpu.hpp"
#include "core/kernels/parts.hpp"

namespace zeb {
namespace {

struct KernelList {
    // Four slots hold scalar plus at most three x86 kernels.
    std::array<KernelInfo, 4> kernels{};
    size_t count = 0;
};

KernelList detect_kernels() {
    KernelList list;
    list.kernels[list.count++] = {"scalar", decode_groups_scalar, 1};
#ifdef ZEB_X86
    if (cpu_allows(Isa::ssse3))
        list.kernels[list.count++] = {"ssse3", kernels::decode_ssse3, 4};
    if (cpu_allows(Isa::avx2))
        list.kernels[list.count++] = {"avx2", kernels::decode_avx2, 8};
    if (cpu_allows(Isa::avx512))
        list.kernels[list.count++] = {"avx512", kernels::decode_avx512, 16};
#endif
#ifdef ZEB_NEON
    if (cpu_allows(Isa::neon))
        list.kernels[list.count++] = {"neon", kernels::decode_neon, 4};
#endif
    return list;
}

const KernelList &kernel_list() {
    // Detected on first call only; C++ makes this initialization thread-safe.
    static const KernelList list = detect_kernels();
    return list;
}

}  // namespace

std::span<const KernelInfo> available_kernels() {
    const KernelList &list = kernel_list();
    return {list.kernels.data(), list.count};
}

Kernel best_kernel(int64_t width) {
    Kernel best = decode_groups_scalar;
    // Later kernels overwrite earlier ones, so width 10 with every x86 kernel gets avx2 (8), not
    // avx512 (16).
    for (const KernelInfo &kernel : available_kernels())
        if (width >= kernel.min_width)
            best = kernel.run;
    return best;
}

}  // namespace zeb
