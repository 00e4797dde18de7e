// The index object in Hybrid, Memory, Compact and Disk mode at its mean fill: lookups of absent
// and of present keys through lock, lookup and unlock on 1, 4 and 8 threads, and inserts, each
// beside std::unordered_map::find of the same keys in the same run; then the memory per indexed
// entry the index reports, as its mean while the entries double. Aims (one thread): 1,000,000
// absent lookups and inserts per second in Hybrid, Memory and Compact, 1,000,000 present lookups in
// Memory and Compact; at most 4, 15 and 26 bytes per entry in Hybrid, Compact and Memory.
#include "bench/figures.h"

#include "engine/index/vd_index.h"
#include "engine/index/vd_index_mask.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "tests/support/rig.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

zr_errstack_t *accept_any(void *, zr_log_t *, const uint8_t *, uint32_t, int *matched) {
    *matched = 1;
    return nullptr;
}

struct hash_t {
    uint8_t bytes[20];
};

hash_t hash_of(uint64_t key) {
    hash_t h{};
    for (int i = 0; i < 8; ++i)
        h.bytes[i] = static_cast<uint8_t>(key >> (8 * i));
    return h;
}

void drop(zr_errstack_t *error) {
    if (error != nullptr) {
        fprintf(stderr, "bench_vd_index_object: %s\n", zr_errstack_get_text(error, 0));
        zr_errstack_destroy(error);
    }
}

// An index of the mode grown by inserts to about 8 cycles (2 for Disk) at the mean fill.
struct filled_index {
    korvane_test::TempDir dir{"korvane-bench-index"};
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_index_t *index = nullptr;
    std::vector<uint64_t> present, absent, fresh;
    uint32_t mode;

    explicit filled_index(uint32_t m) : mode(m) {
        uint32_t cycles = m == VD_CACHE_MODE_DISK ? 4 : 16;
        vd_settings_set(settings, VD_SETTING_DIRECT_IO, 0);
        // From one cycle, so that the splits bring every cycle to where it would be in use.
        vd_settings_set(settings, VD_SETTING_INDEX_MIN_SIZE, vd_cycle_size(settings));
        vd_settings_set(settings, VD_SETTING_INDEX_CACHE_MODE, m);
        drop(vd_states_create(nullptr, &states));
        drop(vd_index_open(nullptr, nullptr, states, (dir.path() + "/index/").c_str(), settings, m,
                           &index));
        uint32_t recreated = 0;
        drop(vd_index_load(index, nullptr, vd_cycle_size(settings), 1, nullptr, &recreated));
        std::mt19937_64 rng(m + 1);
        auto add = [&] {
            present.push_back(rng());
            insert(present.back(), static_cast<uint32_t>(present.size()));
        };
        while (vd_index_get_cycle_count(index) < cycles)
            add();
        // A cycle's fill swings between half its split threshold and the threshold, and random
        // keys fill the cycles of one depth together, so the whole index swings with them: at
        // any one moment the memory per entry may lie anywhere in that swing. The entries double
        // from here, about one round of splits, and the figure is the mean of samples taken
        // every 1024 inserts along the way.
        size_t start = present.size();
        double sum = 0;
        uint32_t samples = 0;
        while (present.size() < 2 * start) {
            add();
            if (present.size() % 1024 != 0)
                continue;
            vd_index_memory_use_t use{};
            vd_index_get_memory_use(index, &use);
            double per_entry = double(use.total) / double(vd_index_get_entry_count(index));
            sum += per_entry;
            ++samples;
            lowest = samples == 1 ? per_entry : std::min(lowest, per_entry);
            highest = std::max(highest, per_entry);
        }
        mean_bytes_per_entry = samples != 0 ? sum / samples : 0;
        for (uint32_t i = 0; i < 100000; ++i)
            absent.push_back(rng());
        for (uint32_t i = 0; i < 100000; ++i)
            fresh.push_back(rng());
        drop(vd_index_flush(index, nullptr));
        vd_index_get_memory_use(index, &filled_use);
        filled_entries = vd_index_get_entry_count(index);
        filled_cycles = vd_index_get_cycle_count(index);
    }
    double mean_bytes_per_entry = 0, lowest = 0, highest = 0;
    uint32_t filled_cycles = 0;
    vd_index_memory_use_t filled_use{};
    uint64_t filled_entries = 0;
    ~filled_index() {
        drop(vd_index_close(index, nullptr));
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    void insert(uint64_t key, uint32_t cluster) {
        hash_t h = hash_of(key);
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index, nullptr, h.bytes, &lock);
        drop(vd_index_insert(index, nullptr, &lock, cluster, h.bytes));
        vd_index_unlock_cycle(index, nullptr, &lock);
    }
    uint32_t lookup(uint64_t key) {
        hash_t h = hash_of(key);
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index, nullptr, h.bytes, &lock);
        uint32_t found = 0, cluster = 0;
        drop(vd_index_lookup(index, nullptr, nullptr, &lock, h.bytes, accept_any, nullptr, &found,
                             &cluster));
        vd_index_unlock_cycle(index, nullptr, &lock);
        return cluster;
    }
};

filled_index &index_of(uint32_t mode) {
    static std::mutex m;
    static std::map<uint32_t, std::unique_ptr<filled_index>> all;
    std::lock_guard<std::mutex> hold(m);
    auto &slot = all[mode];
    if (!slot)
        slot = std::make_unique<filled_index>(mode);
    return *slot;
}

void lookups(benchmark::State &state, uint32_t mode, bool present) {
    filled_index &f = index_of(mode);
    const std::vector<uint64_t> &keys = present ? f.present : f.absent;
    size_t n = std::min<size_t>(keys.size(), 100000);
    size_t first = (static_cast<size_t>(state.thread_index()) * 7919) % n;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += f.lookup(keys[(first + i) % n]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void map_finds(benchmark::State &state, uint32_t mode, bool present) {
    filled_index &f = index_of(mode);
    static std::mutex m;
    static std::map<uint32_t, std::unique_ptr<std::unordered_map<uint64_t, uint32_t>>> maps;
    std::unordered_map<uint64_t, uint32_t> *map = nullptr;
    {
        std::lock_guard<std::mutex> hold(m);
        auto &slot = maps[mode];
        if (!slot) {
            slot = std::make_unique<std::unordered_map<uint64_t, uint32_t>>();
            for (size_t i = 0; i < f.present.size(); ++i)
                (*slot)[f.present[i]] = static_cast<uint32_t>(i + 1);
        }
        map = slot.get();
    }
    const std::vector<uint64_t> &keys = present ? f.present : f.absent;
    size_t n = std::min<size_t>(keys.size(), 100000);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            auto it = map->find(keys[i]);
            sum += it != map->end() ? it->second : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Inserts of new keys, 20,000 per iteration; the fill creeps up over the run.
void inserts(benchmark::State &state, uint32_t mode) {
    filled_index &f = index_of(mode);
    size_t at = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < 20000; ++i, ++at)
            f.insert(f.fresh[at % f.fresh.size()] ^ (at / f.fresh.size()), 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 20000);
}

const char *mode_name(uint32_t mode) {
    switch (mode) {
    case VD_CACHE_MODE_DISK:
        return "disk";
    case VD_CACHE_MODE_HYBRID:
        return "hybrid";
    case VD_CACHE_MODE_MEMORY:
        return "memory";
    default:
        return "compact";
    }
}

constexpr uint32_t modes[] = {VD_CACHE_MODE_HYBRID, VD_CACHE_MODE_MEMORY, VD_CACHE_MODE_COMPACT,
                              VD_CACHE_MODE_DISK};

} // namespace

int main(int argc, char **argv) {
    std::vector<korvane_bench::figure> figures;
    for (uint32_t mode : modes) {
        std::string m = mode_name(mode);
        for (bool present : {false, true}) {
            std::string kind = present ? "present" : "absent";
            std::string map = "map_" + kind + "_" + m;
            benchmark::RegisterBenchmark(
                map.c_str(), [mode, present](benchmark::State &s) { map_finds(s, mode, present); });
            for (int threads : {1, 4, 8}) {
                std::string name = "lookup_" + kind + "_" + m + "_t" + std::to_string(threads);
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [mode, present](benchmark::State &s) { lookups(s, mode, present); })
                    ->Threads(threads)
                    ->UseRealTime();
                figures.push_back({"vd-index-" + m + "-" + kind + "-lookups-" +
                                       std::to_string(threads) + "t-vs-unordered_map",
                                   name, map, 1, "lookups/s"});
            }
        }
        std::string insert = "insert_" + m;
        benchmark::RegisterBenchmark(insert.c_str(),
                                     [mode](benchmark::State &s) { inserts(s, mode); });
        figures.push_back({"vd-index-" + m + "-inserts-vs-unordered_map", insert, "map_absent_" + m,
                           1, "inserts/s"});
    }
    int result = korvane_bench::run_and_print(argc, argv, figures);
    // Memory over the doubling of the entries, before the inserts above added to them; then the
    // moment the filling ended.
    for (uint32_t mode : modes) {
        filled_index &f = index_of(mode);
        printf("memory: %s %.2f bytes per entry, the mean over a doubling of the entries "
               "(%.2f-%.2f; at its end %.2f: %llu bytes, %llu entries in %u cycles)\n",
               mode_name(mode), f.mean_bytes_per_entry, f.lowest, f.highest,
               f.filled_entries != 0 ? double(f.filled_use.total) / double(f.filled_entries) : 0.0,
               static_cast<unsigned long long>(f.filled_use.total),
               static_cast<unsigned long long>(f.filled_entries), f.filled_cycles);
    }
    return result;
}
