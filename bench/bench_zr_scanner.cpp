// Multi-needle scanner throughput on a 64 MiB buffer with 14 needles of 4 to 8 bytes, beside
// glibc memmem run once per needle over the same buffer in the same run (the reference).
#include "bench/figures.h"
#include "utility/core/zr_scanner.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Measures how fast one scanner finds a set of 14 needles in 64 MiB of pseudo-random bytes,
// against one memmem search per needle. Both benchmarks use the same fixture, built once from a
// fixed seed, so they search identical bytes. Both also count the buffer once per iteration, so
// the rates compare the whole job and not the memory each one touches.
constexpr uint32_t buffer_size = 64u << 20;
constexpr int needle_count = 14;

// blocks points into the bytes owned by needles, so the needles must not be resized once blocks is
// filled.
struct fixture {
    std::vector<uint8_t> buffer;
    std::vector<std::vector<uint8_t>> needles;
    std::vector<zr_block_t> blocks;

    fixture() : buffer(buffer_size) {
        std::mt19937 random(1234);
        for (uint8_t &b : buffer)
            b = static_cast<uint8_t>(random());
        for (int n = 0; n < needle_count; ++n) {
            // Lengths run 4, 5, 6, 7, 8 and start again: n = 7 gives 6 bytes.
            std::vector<uint8_t> needle(4 + n % 5);
            for (uint8_t &b : needle)
                b = static_cast<uint8_t>(random());
            needles.push_back(needle);
        }
        // Each needle once in the last kibibyte, so that every search crosses the whole buffer.
        for (int n = 0; n < needle_count; ++n)
            memcpy(buffer.data() + buffer_size - 1024 + 64 * n, needles[n].data(),
                   needles[n].size());
        for (auto &needle : needles)
            blocks.push_back({needle.data(), static_cast<uint32_t>(needle.size())});
    }
};

fixture &data() {
    static fixture f;
    return f;
}

void BM_scanner(benchmark::State &state) {
    fixture &f = data();
    zr_scanner_t *scanner = zr_scanner_create_default(f.blocks.data(), needle_count);
    state.SetLabel(scanner->kind == ZR_SCANNER_KEYSEARCH ? "key search" : "other kind");
    for (auto _ : state) {
        uint32_t found = 0;
        zr_scanner_match_t match{};
        uint32_t start = 0;
        while (zr_scanner_find_one(scanner, f.buffer.data(), buffer_size, start, &match) == 1) {
            ++found;
            // Going on one byte after the start of the match, not after its end, keeps needles
            // that overlap it within reach.
            start = match.position + 1;
        }
        benchmark::DoNotOptimize(found);
        // Chance matches may push the count above 14, so only a lower count proves a miss.
        if (found < needle_count)
            state.SkipWithError("needles missed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * buffer_size);
    zr_scanner_destroy(scanner);
}

void BM_memmem_per_needle(benchmark::State &state) {
    fixture &f = data();
    for (auto _ : state) {
        for (const auto &needle : f.needles) {
            // Returns at the first hit, which is the planted copy near the end unless the same
            // bytes occur earlier by chance.
            const void *at = memmem(f.buffer.data(), buffer_size, needle.data(), needle.size());
            benchmark::DoNotOptimize(at);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * buffer_size);
}

BENCHMARK(BM_scanner)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memmem_per_needle)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    data(); // the buffer is made before any timing starts
    return korvane_bench::run_and_print(argc, argv,
                                        {{"zr_scanner-64MiB-14-needles-vs-memmem", "BM_scanner",
                                          "BM_memmem_per_needle", 1e6, "MB/s"}});
}
