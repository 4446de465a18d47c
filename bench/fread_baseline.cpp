// Benchmark baseline, not product code: the straightforward decoder, one
// fread() per header field, raw pixel and difference. Assumes a well-formed
// file; the benchmark only feeds it files it wrote itself.
//
//   g++ -O2 -shared -fPIC fread_baseline.cpp -o libfread_baseline.so
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int fread_decode(const char *path, int32_t *out, int64_t capacity) {
    FILE *file = std::fopen(path, "rb");
    if (!file)
        return -1;
    char leading[8];
    int32_t h[6], table_length, skipped;
    std::fread(leading, 1, 8, file);
    std::fread(h, 4, 6, file);
    std::fread(&table_length, 4, 1, file);
    std::vector<uint8_t> table(static_cast<size_t>(table_length));
    std::fread(table.data(), 1, table.size(), file);
    std::fread(&skipped, 4, 1, file);
    const int64_t width = h[1], count = int64_t(h[1]) * h[2];
    if (count > capacity) {
        std::fclose(file);
        return -2;
    }
    if (h[5] == 0) {
        for (int64_t k = 0; k < count; ++k) {
            int32_t value = 0;
            std::fread(&value, size_t(h[4]), 1, file);
            out[k] = value;
        }
    } else {
        for (int64_t k = 0; k <= width; ++k)
            std::fread(&out[k], 4, 1, file);
        for (int64_t j = width + 1; j < count; ++j) {
            const int64_t t = j - width - 1;
            const int code = (table[size_t(t / 4)] >> (2 * (t % 4))) & 3;
            int32_t d = 0;
            if (code == 0) { int8_t v; std::fread(&v, 1, 1, file); d = v; }
            else if (code == 1) { int16_t v; std::fread(&v, 2, 1, file); d = v; }
            else { std::fread(&d, 4, 1, file); }
            out[j] = int32_t(uint32_t(out[j - 1]) + uint32_t(out[j - width]) -
                             uint32_t(out[j - width - 1]) + uint32_t(d));
        }
    }
    std::fclose(file);
    return 0;
}
