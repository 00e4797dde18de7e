// The parsed store over 16 MiB cut by the BLOB parser, on a pool of real components: every
// blocklet new (unique) and every blocklet already stored (duplicate), beside the BLOB parser
// alone cutting and hashing the same bytes, in the same run.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_blob_parser.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_parsed.h"
#include "filters/stream/vd_master_filter.h"
#include "tests/support/component_pool/component_pool.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// TOTAL has to stay a multiple of 4, because the fixture fills the stream in whole four-byte
// words.
constexpr size_t TOTAL = size_t{16} << 20;
constexpr size_t WRITE = size_t{1} << 20;

using korvane_bench::check;

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

struct cut {
    uint64_t offset;
    uint32_t length;
};

struct fixture {
    std::unique_ptr<korvane_test::component_pool> pool;
    std::vector<uint8_t> stream;
    std::vector<cut> cuts;
    // Count of BLOBs stored so far. It gives each BLOB its tag, and BM_store_unique derives its
    // stamp from it.
    uint32_t stored = 0;

    // The order matters: parsing needs the open pool's settings, and storing walks the cuts that
    // parsing collected. The fixed seed gives the same bytes on every run.
    fixture() : stream(TOTAL) {
        pool = std::make_unique<korvane_test::component_pool>(
            korvane_bench::scratch_directory("bench_vd_store_parsed"));
        pool->log = log();
        check(pool->open());
        std::mt19937 rng(4107);
        for (size_t i = 0; i < stream.size(); i += 4) {
            const uint32_t w = rng();
            std::memcpy(stream.data() + i, &w, 4);
        }
        parse([this](const vd_parsed_blocklet_t &b, uint64_t at) {
            cuts.push_back({at, b.blocklet_length});
        });
        store(stream); // what the duplicate store finds
    }

    // The parser's cycles over the stream as a store stream runs them.
    template <typename each> void parse(each f) {
        blocklet_parser_t *parser = vd_settings_create_parser(pool->pool->settings);
        vd_blob_parser_t *p = nullptr;
        check(vd_blob_parser_create(pool->pool->settings, parser, nullptr, 0, nullptr,
                                    VD_BLOB_PARSER_UNFILTERED, nullptr, &p));
        size_t at = 0;
        uint32_t carried = 0;
        uint64_t offset = 0;
        // Runs on after the last piece while bytes are still carried over. Such a cycle adds n = 0
        // new bytes and again passes the final flag, as at already equals the stream size.
        while (at < stream.size() || carried > 0) {
            const auto n = static_cast<uint32_t>(std::min(WRITE, stream.size() - at));
            // The carried bytes lie directly before at in the stream, so backing the pointer up by
            // their count presents old and new bytes as one run without a copy.
            vd_blob_parser_add_data(p, stream.data() + at - carried, carried, n,
                                    at + n == stream.size() ? 1 : 0);
            at += n;
            vd_parsed_blocklet_t b;
            while (vd_blob_parser_next(p, &b)) {
                f(b, offset);
                offset += b.unfiltered_length;
            }
            // Consumed is counted from the first carried byte. If the first 1048576-byte piece has
            // 1040000 consumed, 8576 are carried and the next cycle starts at offset 1040000.
            carried = carried + n - vd_blob_parser_get_consumed(p);
        }
        // The BLOB parser goes first, as it was created over the blocklet parser released after
        // it.
        vd_blob_parser_destroy(p);
        blocklet_parser_destroy(parser);
    }

    // One BLOB of the cuts over these bytes.
    void store(const std::vector<uint8_t> &bytes) {
        std::vector<std::vector<uint8_t>> hashes;
        for (const cut &c : cuts)
            hashes.push_back(pool->hash_of(
                std::vector<uint8_t>(bytes.begin() + static_cast<long>(c.offset),
                                     bytes.begin() + static_cast<long>(c.offset + c.length))));
        store(bytes, hashes);
    }
    // Takes hashes[i] as the hash of cuts[i], so the two must match in order and count. Passing
    // hashes in lets the benchmarks keep hashing out of the measured time.
    void store(const std::vector<uint8_t> &bytes, const std::vector<std::vector<uint8_t>> &hashes) {
        const vd_store_parsed_options_t options{0, 0, 0, 0, 0, 0, 1};
        vd_store_parsed_t *s = nullptr;
        check(vd_store_parsed_create(pool->transaction, &options, log(), &s));
        for (size_t i = 0; i < cuts.size(); ++i) {
            vd_parsed_blocklet_t b{};
            const cut &c = cuts[i];
            // The blocklet points straight into the caller's bytes, and the same length is given
            // for every size. The const_cast only satisfies the parameter type.
            vd_parsed_blocklet_initialise_valid(&b, const_cast<uint8_t *>(bytes.data()) + c.offset,
                                                c.length, 0, c.length, c.length, 0, 0, 0,
                                                hashes[i].data(), 16);
            check(vd_store_parsed_data(s, log(), &b));
        }
        std::vector<uint8_t> tag(pool->tag_width(), 0);
        // Counted up before the copy, so the first BLOB's tag holds 1. The counter fills the first
        // four tag bytes and the rest stay zero, which keeps the tags of successive BLOBs
        // distinct.
        ++stored;
        std::memcpy(tag.data(), &stored, sizeof stored);
        check(vd_store_parsed_finish(s, log(), tag.data()));
        vd_store_parsed_destroy(s, log());
    }
};

// Built on the first call and never deleted, so no pool teardown runs at exit. Main calls this
// before the benchmarks, which keeps the setup out of their times.
fixture &f() {
    static fixture *x = new fixture;
    return *x;
}

void BM_parser(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state) {
        uint64_t sum = 0;
        // Adding up one hash byte per blocklet gives the parse a result that DoNotOptimize can
        // keep alive.
        x.parse([&sum](const vd_parsed_blocklet_t &b, uint64_t) { sum += b.hash.bytes[0]; });
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

// New bytes in every blocklet (its first word changed), hashed before the clock runs.
void BM_store_unique(benchmark::State &state) {
    fixture &x = f();
    // Works on a copy, because BM_store_duplicate needs the fixture's stream unchanged.
    std::vector<uint8_t> bytes = x.stream;
    for (auto _ : state) {
        state.PauseTiming();
        // The number the next store will take, so it differs from round to round: the fixture's
        // own store leaves stored at 1, and the first round here stamps 2. The cuts are reused as
        // they are, not parsed again after the stamping.
        const uint32_t round = x.stored + 1;
        for (const cut &c : x.cuts)
            std::memcpy(bytes.data() + c.offset, &round, std::min<uint32_t>(4, c.length));
        std::vector<std::vector<uint8_t>> hashes;
        for (const cut &c : x.cuts)
            hashes.push_back(x.pool->hash_of(
                std::vector<uint8_t>(bytes.begin() + static_cast<long>(c.offset),
                                     bytes.begin() + static_cast<long>(c.offset + c.length))));
        state.ResumeTiming();
        x.store(bytes, hashes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

void BM_store_duplicate(benchmark::State &state) {
    fixture &x = f();
    // Hashed once ahead of the loop, as these bytes do not change between iterations.
    std::vector<std::vector<uint8_t>> hashes;
    for (const cut &c : x.cuts)
        hashes.push_back(x.pool->hash_of(
            std::vector<uint8_t>(x.stream.begin() + static_cast<long>(c.offset),
                                 x.stream.begin() + static_cast<long>(c.offset + c.length))));
    for (auto _ : state)
        x.store(x.stream, hashes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

BENCHMARK(BM_parser)->Iterations(1)->UseRealTime();
BENCHMARK(BM_store_unique)->Iterations(1)->UseRealTime();
BENCHMARK(BM_store_duplicate)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // Installed before f(), which opens the pool and already stores a BLOB through it.
    vd_master_filter_set_settings_reader(vd_settings_get);
    f();
    return korvane_bench::run_and_print(
        argc, argv,
        {{"store-parsed-unique-16MiB-vs-blob-parser", "BM_store_unique", "BM_parser", 1e6, "MB/s"},
         {"store-parsed-duplicate-16MiB-vs-blob-parser", "BM_store_duplicate", "BM_parser", 1e6,
          "MB/s"}});
}
