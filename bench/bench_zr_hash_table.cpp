// Hash-table inserts and finds per second on one million random 8-byte keys with 8-byte values,
// beside std::unordered_map on the same keys in the same run.
#include "bench/figures.h"

#include "utility/core/zr_hash_table.h"

#include <random>
#include <unordered_map>
#include <vector>

namespace {

// Runs both tables over one shared list of 1048576 keys, each key stored as its own value. The
// insert benchmarks build a new table in each iteration and leave its destruction out of the time.
// The find benchmarks fill one table beforehand and time only lookups, half of them hits. main
// pairs the rates by benchmark name.
constexpr size_t key_count = 1u << 20;

const std::vector<uint64_t> &keys() {
    static const std::vector<uint64_t> k = [] {
        // The fixed seed gives the same keys in each run, and the static keeps them for all four
        // benchmarks, so both tables see equal input.
        std::mt19937_64 random(42);
        std::vector<uint64_t> v(key_count);
        for (uint64_t &x : v)
            x = random();
        return v;
    }();
    return k;
}

void BM_zr_hash_insert(benchmark::State &state) {
    const auto &k = keys();
    for (auto _ : state) {
        zr_hash_table_t *t = zr_hash_table_create(0, 8, 8);
        for (uint64_t key : k)
            zr_hash_table_insert(t, &key, &key);
        benchmark::DoNotOptimize(t->entry_count);
        // Stops the clock for the destroy call only; creating the table and growing it stay in the
        // measured time.
        state.PauseTiming();
        zr_hash_table_destroy(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(key_count));
}

void BM_unordered_map_insert(benchmark::State &state) {
    const auto &k = keys();
    for (auto _ : state) {
        // On the heap so that the delete can fall inside the pause. A local map would be destroyed
        // at the end of the iteration, with the clock running.
        auto *m = new std::unordered_map<uint64_t, uint64_t>();
        for (uint64_t key : k)
            (*m)[key] = key;
        benchmark::DoNotOptimize(m->size());
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(key_count));
}

// Finds of every key, then of as many keys that are absent.
void BM_zr_hash_find(benchmark::State &state) {
    const auto &k = keys();
    zr_hash_table_t *t = zr_hash_table_create(0, 8, 8);
    for (uint64_t key : k)
        zr_hash_table_insert(t, &key, &key);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t key : k) {
            auto *v = static_cast<uint64_t *>(zr_hash_table_find(t, &key));
            // Needs no null test, as each key was inserted above.
            sum += *v;
            // Flipping all bits gives a key that is almost surely absent: among 2^20 random 64-bit
            // keys, the chance that any two are complements is about 1 in 2^25. A match would only
            // add 1 to sum.
            uint64_t absent = ~key;
            sum += zr_hash_table_find(t, &absent) != nullptr;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Two lookups per key, one present and one absent: 2097152 per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * key_count));
    zr_hash_table_destroy(t);
}

void BM_unordered_map_find(benchmark::State &state) {
    const auto &k = keys();
    std::unordered_map<uint64_t, uint64_t> m;
    for (uint64_t key : k)
        m[key] = key;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t key : k) {
            sum += m.find(key)->second;
            sum += m.find(~key) != m.end();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * key_count));
}

BENCHMARK(BM_zr_hash_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zr_hash_find)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_find)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(argc, argv,
                                        {{"zr-hash-insert-vs-unordered_map", "BM_zr_hash_insert",
                                          "BM_unordered_map_insert", 1, "ops/s"},
                                         {"zr-hash-find-vs-unordered_map", "BM_zr_hash_find",
                                          "BM_unordered_map_find", 1, "ops/s"}});
}
