/*
 * Works out once which instruction-set level every vector path uses. probe() climbs the x86
 * feature ladder (or takes NEON on aarch64), and detect() lowers that level to the one
 * LIBZEB_KERNEL names. cpu() keeps the result, built on its first call. A bad name, or a level
 * above what the CPU offers, leaves level at offered and records a message in switch_error rather
 * than failing here.
 */
#include "core/cpu.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace zeb {
namespace {

// Each level needs every test before it; AVX-512 also needs BMI2 and POPCNT, so a CPU lacking
// either stops at avx2.
Isa probe(bool &popcnt) {
    popcnt = false;
#if (defined(__x86_64__) || defined(__i386__)) && !defined(ZEB_SCALAR_ONLY)
    __builtin_cpu_init();
    popcnt = __builtin_cpu_supports("popcnt");
    if (!__builtin_cpu_supports("ssse3"))
        return Isa::scalar;
    if (!__builtin_cpu_supports("avx2"))
        return Isa::ssse3;
    if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") && popcnt))
        return Isa::avx2;
    return Isa::avx512;
#elif defined(__aarch64__) && !defined(ZEB_SCALAR_ONLY)
    return Isa::neon;
#else
    return Isa::scalar;
#endif
}

Cpu detect() {
    static std::string error;  // lives as long as the Cpu that points at it
    Cpu c{};
    c.offered = probe(c.popcnt);
    c.level = c.offered;
    const char *wanted = std::getenv("LIBZEB_KERNEL");
    if (wanted && *wanted) {
        int found = -1;
        std::string names;
        for (int i = 0; i < int(std::size(isa_names)); ++i) {
            if (std::strcmp(wanted, isa_names[i]) == 0)
                found = i;
            // Builds the list of choices for the message: with four names, "scalar, ssse3, avx2 or
            // avx512".
            names += (i == 0 ? "" : i + 1 < int(std::size(isa_names)) ? ", " : " or ") + std::string(isa_names[i]);
        }
        if (found < 0) {
            error = std::string("LIBZEB_KERNEL=") + wanted + " names no kernel; use " + names;
        } else if (found > int(c.offered)) {
            error = std::string("LIBZEB_KERNEL=") + wanted + " asks for a kernel this CPU lacks (it offers up to " +
                    isa_names[int(c.offered)] + ")";
        } else {
            c.level = Isa(found);
        }
    }
    // Forcing scalar turns POPCNT off as well, so the table scan runs without it too.
    if (c.level == Isa::scalar)
        c.popcnt = false;
    c.switch_error = error.empty() ? nullptr : error.c_str();
    return c;
}

}  // namespace

const Cpu &cpu() {
    // A function-local static is initialised once, on the first call, even when several threads
    // reach it together.
    static const Cpu probed = detect();
    return probed;
}

}  // namespace zeb
