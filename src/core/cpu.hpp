// One probe of the CPU's features, shared by every vector path of the core
// (the decoding kernels, the table scan, the encoder's packing), and the one
// switch that overrides it: LIBZEB_KERNEL=scalar|ssse3|avx2|avx512 (on aarch64
// scalar|neon) caps every
// vector path at that level, so that each can be checked on a CPU that would
// otherwise pick a wider one.
#pragma once

namespace zeb {

// Instruction-set levels, each including the ones before it. On aarch64
// the one vector level is NEON (always there), at the place of SSSE3.
enum class Isa : int { scalar = 0, ssse3 = 1, neon = 1, avx2 = 2, avx512 = 3 };

#if defined(__aarch64__)
inline constexpr const char *isa_names[] = {"scalar", "neon"};
#else
inline constexpr const char *isa_names[] = {"scalar", "ssse3", "avx2", "avx512"};
#endif

struct Cpu {
    Isa offered;  // the widest level this CPU (and its OS) runs
    Isa level;    // the level every vector path uses: offered, or lower when forced
    bool popcnt;  // POPCNT for the table scan (off at level scalar)
    // Set when LIBZEB_KERNEL names no level, or one this CPU lacks; `level`
    // is then `offered`. Says what was asked for and what the CPU offers.
    const char *switch_error;
};

// Probed once, on first use.
const Cpu &cpu();

inline bool cpu_allows(Isa isa) { return int(cpu().level) >= int(isa); }

}  // namespace zeb
