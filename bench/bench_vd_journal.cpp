// Journal opens: each open of a cluster written and made durable (its log, then the header that
// chains over it), against the same two 512-byte writes each followed by fdatasync on a plain
// file in the same folder.
#include "bench/figures.h"
#include "bench/scratch.h"
#include "engine/maintenance/vd_journal.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_mem.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t CYCLE = 1000; // opens before the journal is cut back (it holds 1023 logs)

void BM_vd_journal_open(benchmark::State &state) {
    static vd_settings_t *settings = vd_settings_create();
    std::string path = korvane_bench::scratch_directory("bench_vd_journal") + "/0000.dat";
    unlink(path.c_str());
    zr_log_t *log = korvane_bench::scratch_log();
    vd_journal_t *journal = nullptr;
    korvane_bench::check(vd_journal_open(path.c_str(), log, settings, nullptr, false, &journal));
    zr_array_t *one = zr_array_create(4);
    uint32_t cluster = 0;
    for (auto _ : state) {
        if (cluster != 0 && cluster % CYCLE == 0) {
            state.PauseTiming();
            korvane_bench::check(vd_journal_clear(journal, log));
            state.ResumeTiming();
        }
        zr_array_clear(one);
        zr_array_append(one, &cluster);
        korvane_bench::check(vd_journal_add_open_clusters(journal, log, one));
        ++cluster;
    }
    zr_array_destroy(one);
    korvane_bench::check(vd_journal_destroy(journal, log, true));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_pwrite_fdatasync_pairs(benchmark::State &state) {
    std::string path = korvane_bench::scratch_directory("bench_vd_journal") + "/plain.dat";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        abort();
    auto *block = static_cast<uint8_t *>(zr_mem_aligned_alloc(512, 512));
    memset(block, 0xF1, 512);
    uint32_t n = 0;
    for (auto _ : state) {
        if (n != 0 && n % CYCLE == 0) {
            state.PauseTiming();
            if (ftruncate(fd, 512) != 0)
                abort();
            state.ResumeTiming();
        }
        if (pwrite(fd, block, 512, off_t{512} * (n % CYCLE + 1)) != 512 || fdatasync(fd) != 0 ||
            pwrite(fd, block, 512, 0) != 512 || fdatasync(fd) != 0)
            abort();
        ++n;
    }
    zr_mem_aligned_free(block);
    close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_vd_journal_open)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_pwrite_fdatasync_pairs)->MinTime(0.5)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(argc, argv,
                                        {{"vd_journal-opens-vs-two-pwrite-fdatasync",
                                          "BM_vd_journal_open", "BM_pwrite_fdatasync_pairs", 1,
                                          "opens/s", 0.8}});
}
