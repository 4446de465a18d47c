// Cross-checks the compressed-pixel kernels: decodes each file given on the
// command line with every kernel this CPU has, from memory (size known) and
// through a pipe fed in uneven pieces (size unknown, so the kernels meet
// the end of their window at many offsets). Every kernel must give the same
// outcome as the scalar one in the same mode, byte for byte or message for
// message, and both modes must agree on the pixels or on failing.
//
//   zebcheck FILE...             prints a summary; exits 1 on any disagreement
//   zebcheck --outcomes FILE...  also prints, per file, the scalar kernel's
//                                outcome from memory: "ok <FNV-1a 64 of the
//                                pixels' bytes, hex>" or "error <message>",
//                                for comparing with a decoder of its own
//   zebcheck --speed FILE...     times each kernel decoding each file from
//                                memory into memory already touched, and
//                                prints the best of several runs in Gpx/s
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/cpu.hpp"
#include "crosscheck.hpp"

namespace {

using zeb::Outcome;

constexpr int64_t max_pixels = 1 << 24;

Outcome decode_from_memory(const std::vector<uint8_t> &data, const zeb::KernelInfo *kernel) {
    zeb::Input in(data.data(), data.size());
    return zeb::decode_outcome(in, kernel, max_pixels);
}

Outcome decode_from_pipe(const std::vector<uint8_t> &data, const zeb::KernelInfo *kernel, unsigned seed) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    std::thread writer([&data, fd = fds[1], seed] {
        std::mt19937 random(seed);
        size_t done = 0;
        while (done < data.size()) {
            const size_t piece = std::min(data.size() - done, size_t(1 + random() % 40));
            const ssize_t wrote = write(fd, data.data() + done, piece);
            if (wrote <= 0)
                break;  // the reader stopped early and closed its end
            done += size_t(wrote);
        }
        close(fd);
    });
    Outcome outcome;
    {
        zeb::Input in(fds[0], -1);
        outcome = zeb::decode_outcome(in, kernel, max_pixels);
    }
    close(fds[0]);
    writer.join();
    return outcome;
}

uint64_t fnv1a(const std::vector<int32_t> &pixels) {
    uint64_t hash = 0xcbf29ce484222325;
    const auto *bytes = reinterpret_cast<const uint8_t *>(pixels.data());
    for (size_t i = 0; i < pixels.size() * 4; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001b3;
    return hash;
}

void print_outcome(const char *path, const Outcome &outcome) {
    if (outcome.ok)
        std::printf("%s\tok %016llx\n", path, static_cast<unsigned long long>(fnv1a(outcome.pixels)));
    else
        std::printf("%s\terror %s\n", path, outcome.error.c_str());
}

// Decodes from memory into the same touched array, again and again, so
// that neither reading nor page faults are timed: the kernel's own speed.
// Kernels take turns, round by round, so that a busy moment of the machine
// does not fall on one of them alone; the best round counts.
int time_kernels(int argc, char **argv) {
    const auto kernels = zeb::available_kernels();
    for (int a = 2; a < argc; ++a) {
        std::ifstream file(argv[a], std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), {});
        std::vector<int32_t> pixels;
        std::vector<double> best(kernels.size(), 1e30);
        int64_t count = 0;
        for (int round = 0; round < 21; ++round) {
            for (size_t k = 0; k < kernels.size(); ++k) {
                zeb::Input in(data.data(), data.size());
                const zeb::Layout layout = zeb::read_layout(in);
                count = layout.pixel_count;
                pixels.resize(size_t(count), 1);
                const auto start = std::chrono::steady_clock::now();
                zeb::decode_pixels(in, layout, pixels.data(), &kernels[k]);
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                best[k] = std::min(best[k], took.count());
            }
        }
        for (size_t k = 0; k < kernels.size(); ++k)
            std::printf("%s\t%s\t%.2f Gpx/s\t%.3f ns/px\n", argv[a], kernels[k].name,
                        double(count) / best[k] / 1e9, best[k] * 1e9 / double(count));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (const char *refusal = zeb::cpu().switch_error) {
        std::fprintf(stderr, "zebcheck: %s\n", refusal);
        return 2;
    }
    if (argc > 1 && std::strcmp(argv[1], "--speed") == 0)
        return time_kernels(argc, argv);
    int failures = 0, files = 0;
    const auto kernels = zeb::available_kernels();
    const bool outcomes = argc > 1 && std::strcmp(argv[1], "--outcomes") == 0;
    for (int a = outcomes ? 2 : 1; a < argc; ++a) {
        std::ifstream file(argv[a], std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), {});
        ++files;
        const Outcome reference = decode_from_memory(data, &kernels[0]);
        if (outcomes)
            print_outcome(argv[a], reference);
        const Outcome piped_reference = decode_from_pipe(data, &kernels[0], unsigned(a));
        if (!zeb::modes_agree(reference, piped_reference)) {
            std::printf("%s: memory and pipe disagree (%s | %s)\n", argv[a], reference.error.c_str(),
                        piped_reference.error.c_str());
            ++failures;
        }
        for (const zeb::KernelInfo &kernel : kernels.subspan(1)) {
            if (decode_from_memory(data, &kernel) != reference) {
                std::printf("%s: kernel %s differs from scalar reading memory\n", argv[a], kernel.name);
                ++failures;
            }
            if (decode_from_pipe(data, &kernel, unsigned(a)) != piped_reference) {
                std::printf("%s: kernel %s differs from scalar reading a pipe\n", argv[a], kernel.name);
                ++failures;
            }
        }
    }
    std::printf("%d files, kernels:", files);
    for (const zeb::KernelInfo &kernel : kernels)
        std::printf(" %s", kernel.name);
    std::printf("; %d disagreements\n", failures);
    return failures ? 1 : 0;
}
