// Body files on one disk: 8 MiB bodies written (synced) and read again through the body tree,
// beside pwrite plus fdatasync and pread of the same bytes in plain files, in the same run; and
// cached cluster table tests per second.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_rope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The files opened with O_DIRECT need a transfer length that is a multiple of the device's block
// size; 8 MiB is a multiple of 4096, so one pwrite can cover a whole body.
constexpr uint32_t BODY = 8 * 1024 * 1024;
constexpr uint32_t CLUSTERS = 4;

// State shared by the benchmarks below: the tree with one body to write, and the same bytes in an
// aligned buffer for the plain files. The constructor also writes every cluster and plain file
// once, so the read benchmarks have data even when they run alone.
struct store {
    vd_settings_t *settings = vd_settings_create();
    vd_statistics_t *stats = nullptr;
    vd_cluster_body_tree_t *tree = nullptr;
    vd_cluster_body_t *body = nullptr;
    std::string plain_dir;
    std::vector<uint8_t> plain_buffer;
    uint8_t *aligned = nullptr;
    store() {
        const std::string root = korvane_bench::scratch_directory("bench_vd_cluster_store");
        korvane_bench::check(vd_statistics_create(&stats));
        zr_rope_t *dir = zr_rope_create((root + "/pool").c_str());
        // The result is ignored, so a directory that already exists is no error here.
        mkdir((root + "/pool").c_str(), 0700);
        korvane_bench::check(vd_cluster_body_tree_create(&tree, nullptr, stats, dir, settings));
        zr_rope_destroy(dir);
        korvane_bench::check(vd_cluster_body_tree_ensure_directories(tree, nullptr, CLUSTERS));
        korvane_bench::check(vd_cluster_body_create_sized(nullptr, "00000000", BODY, &body));
        uint8_t *b = vd_cluster_body_get_buffer(body);
        // 131 * 4096 is a multiple of 256, so the first term alone would give every 4 KiB page the
        // same bytes. The shift adds one per page: byte 0 is 0, byte 4096 is 1, and the pattern
        // repeats only after 256 pages, or 1 MiB. The product stays below 2^32 for the whole body.
        for (uint32_t i = 0; i < BODY; ++i)
            b[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
        plain_dir = root + "/plain";
        mkdir(plain_dir.c_str(), 0700);
        // O_DIRECT also needs an aligned buffer address, which a std::vector does not promise.
        if (posix_memalign(reinterpret_cast<void **>(&aligned), 4096, BODY) != 0)
            abort();
        memcpy(aligned, b, BODY);
        // Both sides start from bodies that exist: creating files is not what is measured.
        for (uint32_t i = 0; i < CLUSTERS; ++i) {
            int64_t adjustment = 0;
            // Clusters are numbered from 1 and the plain files from 0, so cluster 1 is paired with
            // 0.dat.
            korvane_bench::check(
                vd_cluster_body_tree_write(tree, nullptr, i + 1, body, false, &adjustment));
            // Written like the tree's bodies (direct, then synced), so that both sides start
            // with the same file layout and nothing of either in the page cache.
            int fd = open(plain(i).c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
            if (fd < 0 || pwrite(fd, aligned, BODY, 0) != BODY || fdatasync(fd) != 0)
                abort();
            close(fd);
        }
    }
    std::string plain(uint32_t i) const { return plain_dir + "/" + std::to_string(i) + ".dat"; }
};

// The first caller pays for the whole setup. Each benchmark calls this ahead of its loop, which
// keeps the setup out of the timing.
store &the_store() {
    static store s;
    return s;
}

void BM_body_tree_write(benchmark::State &state) {
    store &s = the_store();
    uint32_t n = 0;
    for (auto _ : state) {
        int64_t adjustment = 0;
        // The cluster runs 1, 2, 3, 4, 1 and so on, so the eight iterations rewrite each body
        // twice.
        korvane_bench::check(vd_cluster_body_tree_write(s.tree, nullptr, n % CLUSTERS + 1, s.body,
                                                        false, &adjustment));
        ++n;
    }
    // The clock has stopped when the loop ends, so this flush is not part of the figure.
    korvane_bench::check(vd_cluster_body_tree_flush(s.tree, nullptr));
    // Widened before multiplying: 512 bodies are 4 GiB, which no longer fits in 32 bits.
    state.SetBytesProcessed(int64_t(n) * BODY);
}

void BM_pwrite_fdatasync(benchmark::State &state) {
    store &s = the_store();
    uint32_t n = 0;
    for (auto _ : state) {
        // Opening and closing are inside the timed loop, so the plain side pays for both with each
        // body. Without O_TRUNC the existing file is overwritten in place and keeps its blocks.
        int fd = open(s.plain(n % CLUSTERS).c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
        if (fd < 0 || pwrite(fd, s.aligned, BODY, 0) != BODY || fdatasync(fd) != 0)
            abort();
        close(fd);
        ++n;
    }
    state.SetBytesProcessed(int64_t(n) * BODY);
}

void BM_body_tree_read(benchmark::State &state) {
    store &s = the_store();
    uint32_t n = 0;
    vd_cluster_body_t *into = vd_cluster_body_create();
    for (auto _ : state) {
        // One body object serves every pass; its size goes back to 0 so that each read starts from
        // an empty body.
        vd_cluster_body_set_size(into, 0);
        korvane_bench::check(vd_cluster_body_tree_read(s.tree, nullptr, n % CLUSTERS + 1, into));
        // A read that came back short would look fast, so a size other than BODY ends the run.
        if (vd_cluster_body_get_size(into) != BODY)
            abort();
        ++n;
    }
    vd_cluster_body_destroy(into);
    state.SetBytesProcessed(int64_t(n) * BODY);
}

// A whole-body read fills an empty body, whose buffer is made for it: the reference reads
// into a buffer made for each read as well.
void BM_pread(benchmark::State &state) {
    store &s = the_store();
    uint32_t n = 0;
    for (auto _ : state) {
        void *into = nullptr;
        int fd = open(s.plain(n % CLUSTERS).c_str(), O_RDONLY);
        if (fd < 0 || posix_memalign(&into, 4096, BODY) != 0 || pread(fd, into, BODY, 0) != BODY)
            abort();
        benchmark::DoNotOptimize(into);
        // Freed inside the loop, so the release counts towards each read just as the allocation
        // does.
        free(into);
        close(fd);
        ++n;
    }
    state.SetBytesProcessed(int64_t(n) * BODY);
}

void BM_table_cached_tests(benchmark::State &state) {
    // The library may call this function several times while it looks for an iteration count, so
    // the table is opened and prepared once and kept for later calls.
    static vd_cluster_table_t *table = [] {
        store &s = the_store();
        const std::string root = korvane_bench::scratch_directory("bench_vd_cluster_store");
        zr_rope_t *dir = zr_rope_create((root + "/pool").c_str());
        vd_cluster_table_t *t = nullptr;
        korvane_bench::check(
            vd_cluster_table_open(&t, s.stats, nullptr, dir, s.settings, nullptr, true, 100000));
        zr_rope_destroy(dir);
        // Goes through the checked call for clusters 1, 3969, 7937 and on to 99201, 26 in all,
        // before any cached test is timed.
        for (uint32_t n = 1; n <= 100000; n += 3968) {
            uint32_t r = 0;
            korvane_bench::check(vd_cluster_table_test_flags(
                t, n, VD_CLUSTER_TABLE_REUSE | VD_CLUSTER_TABLE_CORRUPT, 1, &r));
        }
        return t;
    }();
    uint64_t tests = 0;
    uint32_t n = 1, r = 0;
    for (auto _ : state) {
        // A thousand tests per pass spread the cost of the outer loop thinly; the count added to
        // tests below must stay equal to this bound.
        for (uint32_t i = 0; i < 1000; ++i) {
            vd_cluster_table_test_flags_cached(table, n, VD_CLUSTER_TABLE_CORRUPT, 0, &r);
            benchmark::DoNotOptimize(r);
            n = n % 100000 + 7;
        }
        tests += 1000;
    }
    state.SetItemsProcessed(int64_t(tests));
}

// Wall-clock time is used because a thread waiting for the disk uses hardly any CPU time. The
// iteration counts are multiples of CLUSTERS, so every body gets an equal share: two writes or
// sixteen reads.
BENCHMARK(BM_body_tree_write)->UseRealTime()->Iterations(8);
BENCHMARK(BM_pwrite_fdatasync)->UseRealTime()->Iterations(8);
BENCHMARK(BM_body_tree_read)->UseRealTime()->Iterations(64);
BENCHMARK(BM_pread)->UseRealTime()->Iterations(64);
BENCHMARK(BM_table_cached_tests)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // Each row names a benchmark and its reference by function name, so renaming a function means
    // changing its row too. The table tests have no plain counterpart and leave the reference
    // empty.
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd_cluster_body-write-vs-pwrite+fdatasync", "BM_body_tree_write", "BM_pwrite_fdatasync",
          1e6, "MB/s", 0.85},
         {"vd_cluster_body-read-vs-pread", "BM_body_tree_read", "BM_pread", 1e6, "MB/s", 0.9},
         {"vd_cluster_table-cached-tests", "BM_table_cached_tests", "", 1e6, "Mtests/s"}});
}
