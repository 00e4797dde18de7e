// The index's in-memory searches beside plain references in the same run: lookups of present and
// absent keys in a full write cache (1820 slots) beside a loop over a std::vector of the same
// 12-byte entries, and vd_cycle_find_entry in a cycle at its split threshold beside
// std::unordered_map::find over the same keys.
#include "bench/figures.h"

#include "engine/index/vd_cycle.h"
#include "engine/index/vd_index_tree.h"
#include "engine/index/vd_index_write_cache.h"
#include "engine/settings/vd_settings.h"

#include <random>
#include <unordered_map>
#include <vector>

namespace {

// One settings object for everything in this program, so that the cache capacity and the split
// threshold are worked out from the same values.
vd_settings_t *settings() {
    static vd_settings_t *s = vd_settings_create();
    return s;
}

// Accepts every candidate without looking at its hash, so a lookup is decided by the key alone and
// the figure holds the search, not a hash comparison.
zr_errstack_t *accept_any(void *, zr_log_t *, const uint8_t *, uint32_t, int *matched) {
    *matched = 1;
    return nullptr;
}

// A write cache filled to its capacity, with its keys kept in insertion order so that the vector
// reference can be built from the same entries.
struct full_cache {
    vd_index_write_cache_t cache{};
    std::vector<uint64_t> keys;
    full_cache() {
        // The first cycle number whose cache has the largest capacity.
        uint32_t largest = vd_index_write_cache_max_capacity(settings());
        // Has no upper bound: it ends because some cycle number reaches the maximum capacity. A
        // cache that falls short is destroyed before the same struct is initialised again.
        for (uint32_t cycle = 0;; ++cycle) {
            vd_index_write_cache_init(&cache, settings(), cycle);
            if (cache.capacity == largest)
                break;
            vd_index_write_cache_destroy(&cache);
        }
        // A fixed seed gives the same keys in every run, which keeps runs comparable.
        std::mt19937_64 random(5);
        while (!vd_index_write_cache_is_full(&cache)) {
            keys.push_back(random());
            // The key is already in the vector here, so the first one gets cluster 2, the second
            // 3. No entry is given cluster 0.
            vd_index_write_cache_add_insert(&cache, 1 + static_cast<uint32_t>(keys.size()),
                                            keys.back());
        }
    }
};

full_cache &cache() {
    static full_cache c;
    return c;
}

void BM_write_cache_lookup(benchmark::State &state) {
    full_cache &c = cache();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t key : c.keys) {
            uint32_t result = 0, cluster = 0;
            vd_index_write_cache_lookup(&c.cache, nullptr, key, nullptr, accept_any, nullptr,
                                        nullptr, &result, &cluster);
            sum += cluster;
            // The complement of a random 64-bit key is almost certainly not among the keys, so it
            // serves as the absent key without a second list. Every key therefore counts as two
            // lookups in the total below.
            vd_index_write_cache_lookup(&c.cache, nullptr, ~key, nullptr, accept_any, nullptr,
                                        nullptr, &result, &cluster);
            sum += result;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * c.keys.size()));
}

// The key is split into halves because a uint64_t member would raise the alignment to 8 and pad
// the entry from 12 to 16 bytes.
struct plain_entry {
    uint32_t low, high, cluster;
};

void BM_vector_scan(benchmark::State &state) {
    full_cache &c = cache();
    std::vector<plain_entry> entries;
    // i + 2 repeats the cluster numbers the cache was given, so both sides hold the same entries
    // in the same order.
    for (size_t i = 0; i < c.keys.size(); ++i)
        entries.push_back({static_cast<uint32_t>(c.keys[i]), static_cast<uint32_t>(c.keys[i] >> 32),
                           static_cast<uint32_t>(i + 2)});
    auto find = [&](uint64_t key) -> uint32_t {
        // A present key stops at its own entry, halfway on average, while an absent one passes all
        // of them: with 1820 entries, about 910 and 1820 steps.
        for (const plain_entry &e : entries)
            if (e.cluster != 0 && ((uint64_t{e.high} << 32) | e.low) == key)
                return e.cluster;
        return 0;
    };
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t key : c.keys) {
            sum += find(key);
            sum += find(~key);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * c.keys.size()));
}

// A cycle holding as many entries as the split threshold, the fullest state measured here. All
// entries carry cluster 7, so only the key tells them apart, and the searches must pass 7 as well.
struct threshold_cycle {
    vd_cycle_t *cycle;
    std::vector<uint64_t> keys;
    threshold_cycle() {
        cycle = vd_cycle_create(settings(), 0, 0, 0);
        uint32_t threshold = vd_index_tree_split_threshold_for(settings(), 0);
        std::mt19937_64 random(6);
        for (uint32_t i = 0; i < threshold; ++i) {
            keys.push_back(random());
            vd_cycle_insert_entry(cycle, nullptr, 7, keys.back());
        }
    }
};

threshold_cycle &cycle() {
    static threshold_cycle c;
    return c;
}

void BM_cycle_find_entry(benchmark::State &state) {
    threshold_cycle &c = cycle();
    for (auto _ : state) {
        int64_t sum = 0;
        for (uint64_t key : c.keys) {
            sum += vd_cycle_find_entry(c.cycle, 7, key);
            sum += vd_cycle_find_entry(c.cycle, 7, ~key);
        }
        // Keeps the sum alive; without it the compiler could drop work whose result is never used.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * c.keys.size()));
}

void BM_unordered_map_find(benchmark::State &state) {
    threshold_cycle &c = cycle();
    std::unordered_map<uint64_t, uint32_t> m;
    // Filled before the timed loop, so only the finds are measured.
    for (uint64_t key : c.keys)
        m[key] = 7;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t key : c.keys) {
            // Dereferenced without a check because every one of these keys was put into the map
            // above. The complement may be missing, so the next line only compares its iterator
            // with end().
            sum += m.find(key)->second;
            sum += m.find(~key) != m.end();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * c.keys.size()));
}

// These run in memory without waiting for a disk, so the library's default CPU time and its own
// choice of iterations are kept.
BENCHMARK(BM_write_cache_lookup);
BENCHMARK(BM_vector_scan);
BENCHMARK(BM_cycle_find_entry);
BENCHMARK(BM_unordered_map_find);

} // namespace

// A scale of 1 reports plain lookups and finds per second. Both sides of a row count two searches
// per key, which makes their rates comparable.
int main(int argc, char **argv) {
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd-write-cache-lookup-vs-vector-scan", "BM_write_cache_lookup", "BM_vector_scan", 1,
          "lookups/s", 0.5},
         {"vd-cycle-find-entry-vs-unordered_map", "BM_cycle_find_entry", "BM_unordered_map_find", 1,
          "finds/s", 0.3}});
}
