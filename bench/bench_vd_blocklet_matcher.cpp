// A stream of 16 KiB blocklets stored through a pool's index, then the same stream matched
// again the way a store does (the cluster it holds, the index's cached cycles, the clusters the
// cache holds, then a bucket read): the share matched without a bucket read and the bucket reads
// per 1,000 blocklets, after the pool was reopened; and the matches per second of the matchers
// alone beside std::unordered_map::find over the same keys. KORVANE_BENCH_BLOCKLETS sets another
// stream length. The pool's scratch folder is removed at the end, and when a step fails.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/index/vd_index_mask.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "tests/support/component_pool/component_pool.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t LENGTH = 16384, PER_BLOB = 64, HASH = 16;
constexpr int64_t BODY = 8 << 20;

const char *const PROGRAM = "bench_vd_blocklet_matcher";
bool scratch_made = false;

const std::string &scratch() {
    scratch_made = true;
    return korvane_bench::scratch_directory(PROGRAM);
}

void remove_scratch() {
    if (!scratch_made)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(scratch(), ignored);
}

// A failed step ends the run, as korvane_bench::check does, without leaving the pool behind.
void check(zr_errstack_t *error) {
    if (error != nullptr) {
        fprintf(stderr, "%s\n", zr_errstack_get_text(error, 3));
        remove_scratch();
        abort();
    }
}

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

uint32_t blocklet_count() {
    const char *n = getenv("KORVANE_BENCH_BLOCKLETS");
    return n != nullptr && atoi(n) > 0 ? static_cast<uint32_t>(atoi(n)) : 4096;
}

struct fixture {
    std::unique_ptr<korvane_test::component_pool> pool;
    std::vector<std::vector<uint8_t>> stream;
    std::vector<vd_parsed_blocklet_t> parsed;
    std::unordered_map<uint64_t, uint32_t> map;
    zr_array_t *clusters = zr_array_create(sizeof(uint32_t));
    uint64_t matched = 0, without_read = 0, bucket_reads = 0;

    ~fixture() { zr_array_destroy(clusters); }
    fixture(const fixture &) = delete;
    fixture &operator=(const fixture &) = delete;
    fixture() {
        // Clusters of the default body size, so that the held cluster serves as it does in a
        // store; room in the cache for two bodies.
        pool = std::make_unique<korvane_test::component_pool>(
            scratch(), std::initializer_list<std::pair<uint32_t, int64_t>>{
                           {VD_SETTING_CLUSTER_BODY_SIZE, BODY},
                           {VD_SETTING_CLUSTER_BODY_CACHE_SIZE, 2 * BODY},
                           {VD_SETTING_CLUSTER_QUEUE_SIZE, 2 * BODY},
                           {VD_SETTING_MEAN_BLOCKLET_LENGTH, LENGTH},
                           {VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 256 << 10},
                           {VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 128 << 10},
                           {VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 4 << 20},
                           {VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 256 << 10},
                           {VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 32 << 10}});
        pool->log = log();
        // Room in the header cache for every cluster of the stream (and a spare), as the pool's
        // default cache has for a stream this short: what is timed is the matchers, not a header
        // read from disk at each cluster switch because the stream cycles through more clusters
        // than the cache keeps.
        const uint32_t n = blocklet_count();
        pool->headers_cached = static_cast<uint32_t>(uint64_t{n} * LENGTH / BODY) + 3;
        check(pool->open());
        std::mt19937_64 rng{109};
        for (uint32_t i = 0; i < n; ++i) {
            std::vector<uint8_t> b(LENGTH);
            for (auto &x : b)
                x = static_cast<uint8_t>(rng());
            stream.push_back(std::move(b));
        }
        for (uint32_t first = 0; first < n; first += PER_BLOB) {
            std::vector<std::vector<uint8_t>> blocklets(
                stream.begin() + first, stream.begin() + std::min(n, first + PER_BLOB));
            std::vector<uint8_t> tag(pool->tag_width(), 0);
            std::memcpy(tag.data(), &first, sizeof first);
            korvane_test::component_pool_stored stored;
            check(pool->store(tag, blocklets, 0, &stored));
            for (uint32_t i = 0; i < stored.clusters.size(); ++i)
                map[vd_index_key_from_hash(pool->hash_of(stream[first + i]).data())] =
                    stored.clusters[i];
        }
        // Matched again from a cold cluster cache and an index read back from its files.
        check(pool->close());
        check(pool->open());
        for (auto &b : stream) {
            vd_parsed_blocklet_t p{};
            p.data = b.data();
            p.blocklet_length = p.input_length = p.unfiltered_length = LENGTH;
            const auto h = pool->hash_of(b);
            std::memcpy(p.hash.bytes, h.data(), h.size());
            parsed.push_back(p);
        }
        const int64_t reads = pool->statistic(VD_STAT_BUCKET_READ_COUNT);
        match_all(true);
        bucket_reads = static_cast<uint64_t>(pool->statistic(VD_STAT_BUCKET_READ_COUNT) - reads);
    }

    // One pass over the stream in the store's order; counts what matched and how.
    void match_all(bool count) {
        vd_index_t *index = pool->pool->index;
        vd_statistics_t *stats = pool->pool->statistics;
        vd_cluster_view_t *view = pool->view();
        // What a store holds for the whole stream, taken once.
        vd_cluster_context_t *context = pool->context;
        zr_log_t *const l = log();
        vd_cluster_t *held = nullptr;
        for (const vd_parsed_blocklet_t &p : parsed) {
            uint32_t matched_here = 0, collided = 0, skipped = 0, code = 1;
            int64_t blocklet = -1;
            bool read = false;
            const int64_t at = held != nullptr ? vd_cluster_find_blocklet(held, p.hash.bytes) : -1;
            if (at >= 0) {
                // The held cluster has the hash: the store's test of that one blocklet.
                uint32_t i = static_cast<uint32_t>(at);
                check(vd_blocklet_matcher_match_parsed_blocklet(
                    view, l, stats, context, held, &i, &p, HASH, false, &matched_here, &collided));
            }
            if (matched_here == 0) {
                vd_cycle_lock_t lock{};
                vd_index_lock_cycle(index, l, p.hash.bytes, &lock);
                check(vd_blocklet_matcher_match_parsed_cached(
                    index, stats, view, context, l, nullptr, &p, HASH, false, &lock, &code, &held,
                    &blocklet, &collided, &skipped));
                matched_here = code == 0 ? 1 : 0;
                if (code == 2) {
                    check(vd_blocklet_matcher_match_parsed_in_view(
                        stats, view, context, l, nullptr, clusters, &p, HASH, false, &matched_here,
                        &held, &blocklet, &collided, &skipped));
                    if (matched_here == 0) {
                        read = true;
                        check(vd_blocklet_matcher_match_parsed_on_disk(
                            index, stats, view, context, l, nullptr, &p, HASH, false, &lock,
                            &matched_here, &held, &blocklet, &collided, &skipped));
                    }
                }
                vd_index_unlock_cycle(index, l, &lock);
            }
            if (count) {
                matched += matched_here;
                without_read += matched_here != 0 && !read ? 1 : 0;
            }
        }
        if (held != nullptr)
            check(vd_cluster_view_checkin(view, held));
    }
};

// Made at first use and kept to the end of main, which closes the pool before its folder goes.
fixture *made = nullptr;

fixture &f() {
    if (made == nullptr)
        made = new fixture;
    return *made;
}

// Both sides go over the stream this many times per measurement, so that each is timed over the
// same number of lookups of the same keys, warm after the first round.
constexpr int ROUNDS = 10;

void BM_match(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state)
        for (int round = 0; round < ROUNDS; ++round)
            x.match_all(false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROUNDS * x.parsed.size()));
}

// The reference: the same keys found in a hash map of the same size.
void BM_map_find(benchmark::State &state) {
    fixture &x = f();
    std::vector<uint64_t> keys;
    for (const auto &p : x.parsed)
        keys.push_back(vd_index_key_from_hash(p.hash.bytes));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int round = 0; round < ROUNDS; ++round)
            for (uint64_t k : keys) {
                auto it = x.map.find(k);
                sum += it != x.map.end() ? it->second : 0;
            }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROUNDS * keys.size()));
}

BENCHMARK(BM_match)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_find)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    const int result =
        korvane_bench::run_and_print(argc, argv,
                                     {{"blocklet-matches-vs-unordered-map-find", "BM_match",
                                       "BM_map_find", 1e3, "kmatch/s", 0.2}});
    fixture &x = f();
    const double n = static_cast<double>(x.parsed.size());
    std::printf("figure: blocklets-matched-without-a-bucket-read %.2f %% - - - - 99.00\n",
                n > 0 ? 100.0 * static_cast<double>(x.without_read) / n : 0.0);
    std::printf("figure: bucket-reads-per-1000-blocklets %.1f reads - - - - -\n",
                n > 0 ? 1000.0 * static_cast<double>(x.bucket_reads) / n : 0.0);
    std::printf("figure: blocklets-matched %.2f %% - - - - -\n",
                n > 0 ? 100.0 * static_cast<double>(x.matched) / n : 0.0);
    check(x.pool->close());
    delete made;
    remove_scratch();
    return result;
}
