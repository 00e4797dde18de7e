// Statistics counter adds per second from one and from eight threads into one counter of one
// record, beside a relaxed std::atomic add by as many threads in the same run.
#include "bench/figures.h"

#include "engine/settings/vd_statistics.h"

#include <atomic>

namespace {

// The record is made on the first call and kept for the whole process. A function-local static is
// initialised once even when eight threads arrive together, so every thread adds into the same
// record.
vd_statistics_t *record() {
    static vd_statistics_t *stats = [] {
        vd_statistics_t *s = nullptr;
        zr_errstack_t *error = vd_statistics_create(&s);
        if (error != nullptr)
            std::abort();
        return s;
    }();
    return stats;
}

// Shared by the one-thread and eight-thread runs and not reset between them, since only the rate
// of adds is reported.
std::atomic<int64_t> reference_counter{0};

void counter_adds(benchmark::State &state) {
    vd_statistics_t *stats = record();
    for (auto _ : state)
        vd_statistics_add(stats, nullptr, VD_STAT_READ_BYTES, 4096);
    // Each thread counts its own iterations and the library sums them, so the eight-thread figure
    // is the combined rate.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void atomic_adds(benchmark::State &state) {
    for (auto _ : state)
        reference_counter.fetch_add(4096, std::memory_order_relaxed);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_vd_statistics_add_1(benchmark::State &state) {
    counter_adds(state);
}
void BM_atomic_add_1(benchmark::State &state) {
    atomic_adds(state);
}
void BM_vd_statistics_add_8(benchmark::State &state) {
    counter_adds(state);
}
void BM_atomic_add_8(benchmark::State &state) {
    atomic_adds(state);
}

BENCHMARK(BM_vd_statistics_add_1)->Threads(1)->UseRealTime();
BENCHMARK(BM_atomic_add_1)->Threads(1)->UseRealTime();
// Real time matters here: the rate is taken over the wall clock, not over CPU time added up across
// threads.
BENCHMARK(BM_vd_statistics_add_8)->Threads(8)->UseRealTime();
BENCHMARK(BM_atomic_add_8)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd_statistics-add-1-thread-vs-atomic", "BM_vd_statistics_add_1", "BM_atomic_add_1", 1,
          "ops/s"},
         {"vd_statistics-add-8-threads-vs-atomic", "BM_vd_statistics_add_8", "BM_atomic_add_8", 1,
          "ops/s"}});
}
