// The blocklets object as the BLOB parser runs it (background cut and hash, MD5 in batches of
// 64) over 256 MiB of seeded random data with the engine's parser and lengths, in blocks of
// 8 MiB, the consumer taking every blocklet; beside the same parser and then sgf_hash_many over
// the same data one after the other, which is what the background thread has to do.
#include "bench/figures.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/blocklets.h"
#include "filters/signature/signature.h"

#include <random>
#include <vector>

namespace {

// Times two ways of cutting and hashing the same fixed buffer and passes both names to
// run_and_print as one figure. Both build their parser through engine_parser and walk the buffer
// in 32 blocks, so cut settings and block borders agree. The buffer is a function static that main
// touches before registering anything, which keeps its generation out of the timings. Each loop
// folds some results into a sum given to DoNotOptimize, so the work cannot be dropped.
constexpr size_t TOTAL = size_t{256} << 20;
constexpr size_t BLOCK = size_t{8} << 20;

const std::vector<uint8_t> &data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(TOTAL);
        std::mt19937 rng(3902);
        for (size_t i = 0; i < v.size(); i += 4) {
            // The fixed seed gives the same bytes on every run. Each 32-bit draw fills four bytes,
            // lowest first, and since TOTAL is a multiple of four the inner loop never writes past
            // the end.
            uint32_t w = rng();
            for (int k = 0; k < 4; ++k)
                v[i + k] = static_cast<uint8_t>(w >> (8 * k));
        }
        return v;
    }();
    return d;
}

blocklet_parser_t *engine_parser() {
    // The settings live only long enough to make the parser; the caller owns the parser and
    // destroys it.
    vd_settings_t *settings = vd_settings_create();
    blocklet_parser_t *parser = vd_settings_create_parser(settings);
    vd_settings_destroy(settings);
    return parser;
}

void blocklets_type1(benchmark::State &state) {
    blocklet_parser_t *parser = engine_parser();
    blocklets_t *b = nullptr;
    zr_errstack_t *error = blocklets_create(nullptr, parser, SGF_MD5, 1, 64, 1, &b);
    if (error != nullptr) {
        state.SkipWithError("blocklets_create failed");
        return;
    }
    const uint8_t *d = data().data();
    uint8_t hash[16];
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t at = 0; at < TOTAL; at += BLOCK) {
            blocklets_reset(b);
            blocklets_parse(b, d + at, BLOCK, nullptr, 0);
            // Indexes start again at zero for each block, and the loop stops at the first index
            // that has no blocklet, so the whole block is taken before the next reset.
            for (uint32_t n = 0; blocklets_has_blocklet(b, n); ++n) {
                uint32_t length = 0;
                blocklets_get_blocklet(b, n, &length, hash);
                sum += length + hash[0];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    blocklets_destroy(b);
    blocklet_parser_destroy(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

void parse_then_hash(benchmark::State &state) {
    blocklet_parser_t *parser = engine_parser();
    const uint8_t *d = data().data();
    std::vector<sgf_hash_request_t> requests;
    std::vector<uint8_t> digests;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t at = 0; at < TOTAL; at += BLOCK) {
            requests.clear();
            // Each cut sees only the bytes left in this block, so no piece spans two blocks. The
            // loop ends only because each returned length moves p forward.
            for (size_t p = 0; p < BLOCK;) {
                uint32_t n =
                    blocklet_parser_parse(parser, d + at + p, static_cast<uint32_t>(BLOCK - p));
                requests.push_back({d + at + p, n, nullptr});
                p += n;
            }
            // The digest pointers are set after this resize, because growing the vector may move
            // its storage and would leave earlier pointers dangling.
            digests.resize(requests.size() * 16);
            for (size_t i = 0; i < requests.size(); ++i)
                requests[i].digest = digests.data() + 16 * i;
            // Batches hold 64 requests and the last takes the rest: 150 requests go as 64, 64 and
            // 22.
            for (size_t i = 0; i < requests.size(); i += 64)
                sgf_hash_many(SGF_MD5, requests.data() + i,
                              static_cast<uint32_t>(std::min<size_t>(64, requests.size() - i)));
            sum += digests[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    blocklet_parser_destroy(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

} // namespace

int main(int argc, char **argv) {
    data();
    benchmark::RegisterBenchmark("blocklets_type1_256MiB", blocklets_type1)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark("parse_then_hash_256MiB", parse_then_hash)
        ->Iterations(1)
        ->UseRealTime();
    std::vector<korvane_bench::figure> figures = {
        {"blocklets-type1-256MiB-vs-parse-then-hash", "blocklets_type1_256MiB",
         "parse_then_hash_256MiB", 1e6, "MB/s", 0.9},
    };
    return korvane_bench::run_and_print(argc, argv, figures);
}
