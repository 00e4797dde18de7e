// Blocklet parsers over seeded random data with the engine's lengths (8192/16384/32768):
// Flex5-02 through blocklet_parser_parse beside a plain gear-hash scan of every byte of the
// same buffer in the same run; Flex5-01 and the MD5 parser reported.
#include "bench/figures.h"
#include "filters/parser/blocklet_parser.h"

#include <random>
#include <vector>

namespace {

const std::vector<uint8_t> &data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(256u << 20);
        std::mt19937 rng(8112);
        for (size_t i = 0; i < v.size(); i += 4) {
            uint32_t w = rng();
            for (int k = 0; k < 4; ++k)
                v[i + k] = static_cast<uint8_t>(w >> (8 * k));
        }
        return v;
    }();
    return d;
}

void parse(benchmark::State &state, blocklet_parser_function_t function, size_t bytes) {
    blocklet_parser_t *p = blocklet_parser_create(function);
    blocklet_parser_set_minimum(p, 8192);
    blocklet_parser_set_mean(p, 16384);
    blocklet_parser_set_maximum(p, 32768);
    const uint8_t *d = data().data();
    for (auto _ : state) {
        size_t at = 0, count = 0;
        while (at < bytes) {
            at += blocklet_parser_parse(p, d + at, static_cast<uint32_t>(bytes - at));
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    blocklet_parser_destroy(p);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// A content-defined scan that looks at every byte: h = 2h + gear[byte], a cut where the masked
// bits are zero.
void gear(benchmark::State &state) {
    uint64_t table[256];
    std::mt19937_64 rng(1);
    for (auto &t : table)
        t = rng();
    const uint64_t mask = 0x0000D93003530000ull; // 14 bits: a cut in about 16 KiB
    const uint8_t *d = data().data();
    const size_t n = data().size();
    for (auto _ : state) {
        uint64_t h = 0;
        size_t cuts = 0;
        for (size_t i = 0; i < n; ++i) {
            h = (h << 1) + table[d[i]];
            if ((h & mask) == 0)
                ++cuts;
        }
        benchmark::DoNotOptimize(cuts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

} // namespace

int main(int argc, char **argv) {
    const size_t all = data().size();
    benchmark::RegisterBenchmark("gear_scan_256MiB", gear);
    benchmark::RegisterBenchmark("flex5_02_256MiB", parse, pf_flex5_02, all);
    benchmark::RegisterBenchmark("flex5_01_256MiB", parse, pf_flex5_01, all);
    benchmark::RegisterBenchmark("md5_parser_4MiB", parse, pf_md5, size_t{4} << 20);
    std::vector<korvane_bench::figure> figures = {
        {"flex5-02-256MiB-vs-gear-scan", "flex5_02_256MiB", "gear_scan_256MiB", 1e6, "MB/s"},
        {"flex5-01-256MiB-vs-gear-scan", "flex5_01_256MiB", "gear_scan_256MiB", 1e6, "MB/s"},
        {"md5-parser-4MiB", "md5_parser_4MiB", "", 1e6, "MB/s"},
    };
    return korvane_bench::run_and_print(argc, argv, figures);
}
