// Calls per second of a cheap vfst2_ call (vfst2_is_initialized while the library runs, no
// trace file) beside a bare lock and unlock of the same kind of mutex the call frame takes.
#include "bench/figures.h"

#include "utility/core/zr_mutex.h"
#include "vfst/vfst2.h"

#include <cstdlib>

namespace {

void BM_vfst2_is_initialized(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(vfst2_is_initialized());
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_zr_mutex_lock_unlock(benchmark::State &state) {
    static zr_mutex_t mutex;
    if (!zr_mutex_is_valid(&mutex))
        zr_mutex_initialise(&mutex, "bench mutex", ZR_MUTEX_RANK_DEFAULT);
    for (auto _ : state) {
        zr_mutex_lock(&mutex);
        zr_mutex_unlock(&mutex);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_vfst2_is_initialized);
BENCHMARK(BM_zr_mutex_lock_unlock);

} // namespace

int main(int argc, char **argv) {
    unsetenv("VFST2_API_DEBUG_FILE");
    if (vfst2_initialize("VFST_BENCH", nullptr) != VFST2_SUCCESS)
        return 1;
    int result =
        korvane_bench::run_and_print(argc, argv,
                                     {{"vfst2-call-vs-mutex-lock-unlock", "BM_vfst2_is_initialized",
                                       "BM_zr_mutex_lock_unlock", 1, "ops/s"}});
    vfst2_finalize(nullptr);
    return result;
}
