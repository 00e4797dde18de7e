// Journal opens: each open of a cluster written and made durable (its log, then the header that
// chains over it), against the same two 512-byte writes each followed by fdatasync on a plain
// file in the same folder. Transactions: one engine transaction's view filling four clusters
// with 16 KiB blocklets and committing (the clusters' opens journaled, bodies and headers
// written, the closes journaled), against pwrite plus fdatasync of the same bytes in as many
// syncs as the transaction made (counted once, through the file package's system calls, before
// the runs).
#include "bench/figures.h"
#include "bench/scratch.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_journal.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_session_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_file_os.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>

#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// File and directory syncs, counted while the counting table is installed.
std::atomic<uint64_t> sync_calls{0};

int counted_fdatasync(int fd) {
    sync_calls.fetch_add(1);
    return zr_file_os_posix()->fdatasync(fd);
}

int counted_fsync(int fd) {
    sync_calls.fetch_add(1);
    return zr_file_os_posix()->fsync(fd);
}

constexpr uint32_t BODY = 256 * 1024;
constexpr uint32_t BLOCKLET = 16 * 1024;
constexpr uint32_t CLUSTERS = 4;

// A pool's cluster store and journals in the scratch folder, and the blocklets a transaction
// stores (distinct, so that nothing is deduplicated).
struct transaction_pool {
    std::string root = korvane_bench::scratch_directory("bench_vd_journal") + "/pool/";
    vd_settings_t *settings = vd_settings_create();
    vd_statistics_t *stats = nullptr;
    vd_states_t *states = nullptr;
    zr_rope_t *pool_dir = zr_rope_create(root.c_str());
    vd_cluster_cache_t *cache = nullptr;
    vd_master_journal_t *master = nullptr;
    std::vector<std::vector<uint8_t>> blocklets;
    std::vector<std::vector<uint8_t>> hashes;
    uint64_t syncs = 0;  // of one transaction
    uint64_t bytes = 0;  // blocklet bytes of one transaction
    uint64_t serial = 0; // makes every transaction's blocklets new

    transaction_pool() {
        zr_log_t *log = korvane_bench::scratch_log();
        mkdir(root.c_str(), 0700);
        mkdir((root + "admin").c_str(), 0700);
        const std::pair<uint32_t, int64_t> small[] = {
            {VD_SETTING_COMPRESSION_FUNCTION, 0},
            {VD_SETTING_CLUSTER_BODY_SIZE, BODY},
            {VD_SETTING_MEAN_BLOCKLET_LENGTH, BLOCKLET},
            {VD_SETTING_CLUSTER_BODY_CACHE_SIZE, 8 * BODY},
        };
        for (auto [id, value] : small)
            vd_settings_set(settings, id, value);
        korvane_bench::check(vd_statistics_create(&stats));
        korvane_bench::check(vd_states_create(log, &states));
        vd_states_get_initial_compression_function(states, settings);
        korvane_bench::check(
            vd_cluster_header_log_create_files(stats, settings, states, log, pool_dir));
        korvane_bench::check(vd_cluster_body_tree_create_directory(stats, log, pool_dir));
        korvane_bench::check(vd_cluster_cache_create(log, stats, states, pool_dir, settings,
                                                     nullptr, nullptr, true, &cache));
        korvane_bench::check(vd_master_journal_create_directory(stats, log, root.c_str()));
        korvane_bench::check(vd_master_journal_open(log, root.c_str(), settings, stats, states,
                                                    (root + "admin/states.dat").c_str(), nullptr,
                                                    &master));
        std::mt19937_64 rng(63);
        const uint32_t per_cluster = BODY / BLOCKLET - 1;
        for (uint32_t i = 0; i < CLUSTERS * per_cluster; ++i) {
            std::vector<uint8_t> b(BLOCKLET);
            for (auto &x : b)
                x = static_cast<uint8_t>(rng());
            blocklets.push_back(b);
            hashes.emplace_back(16);
        }
        // The syncs of a transaction on a pool in service (its journal file made already).
        run();
        zr_file_os_t counting = *zr_file_os_posix();
        counting.fdatasync = counted_fdatasync;
        counting.fsync = counted_fsync;
        const zr_file_os_t *before = zr_file_os_install(&counting);
        sync_calls = 0;
        run();
        syncs = sync_calls.load();
        zr_file_os_install(before);
        fprintf(stderr, "one transaction: %llu syncs\n", static_cast<unsigned long long>(syncs));
    }

    // One transaction: fill CLUSTERS clusters, commit, sync its journal.
    void run() {
        zr_log_t *log = korvane_bench::scratch_log();
        ++serial;
        for (size_t i = 0; i < blocklets.size(); ++i) {
            memcpy(blocklets[i].data(), &serial, sizeof serial);
            unsigned int n = 0;
            EVP_Digest(blocklets[i].data(), BLOCKLET, hashes[i].data(), &n, EVP_md5(), nullptr);
        }
        vd_session_journal_t *session = nullptr;
        vd_cluster_view_t *view = nullptr;
        korvane_bench::check(vd_session_journal_create(settings, log, cache, master, &session));
        korvane_bench::check(
            vd_cluster_view_create(&view, log, cache, settings, stats, states, session));
        bytes = 0;
        for (size_t i = 0; i < blocklets.size(); ++i) {
            vd_cluster_t *c = nullptr;
            bool matched = false;
            korvane_bench::check(
                vd_cluster_view_get_fill_cluster(view, log, hashes[i].data(), false, &c, &matched));
            if (vd_cluster_add_blocklet(c, stats, nullptr, blocklets[i].data(), BLOCKLET, BLOCKLET,
                                        hashes[i].data(), 0, 1, nullptr) == 1)
                bytes += BLOCKLET;
            korvane_bench::check(vd_cluster_view_checkin(view, c));
        }
        korvane_bench::check(vd_cluster_view_commit(view, log));
        vd_cluster_view_destroy(view);
        korvane_bench::check(vd_session_journal_commit(session, log, 0));
        korvane_bench::check(vd_session_journal_close(session, log));
    }
};

transaction_pool &pool() {
    static transaction_pool p;
    return p;
}

void BM_vd_transaction_commit(benchmark::State &state) {
    transaction_pool &p = pool();
    uint64_t total = 0;
    for (auto _ : state) {
        p.run();
        total += p.bytes;
    }
    state.SetBytesProcessed(int64_t(total));
}

// The same bytes in as many pieces as the transaction made syncs, each piece written with
// pwrite and followed by fdatasync.
void BM_pwrite_fdatasync_commit(benchmark::State &state) {
    transaction_pool &p = pool();
    std::string path = korvane_bench::scratch_directory("bench_vd_journal") + "/commit.dat";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        abort();
    const uint64_t pieces = std::max<uint64_t>(p.syncs, 1);
    const uint64_t bytes = uint64_t(CLUSTERS) * (BODY / BLOCKLET - 1) * BLOCKLET;
    const uint64_t piece = (bytes + pieces - 1) / pieces;
    std::vector<uint8_t> buffer(piece, 0x5A);
    uint64_t total = 0;
    off_t at = 0;
    for (auto _ : state) {
        for (uint64_t done = 0; done < bytes; done += piece) {
            size_t n = size_t(std::min(piece, bytes - done));
            if (pwrite(fd, buffer.data(), n, at) != ssize_t(n) || fdatasync(fd) != 0)
                abort();
            at += off_t(n);
        }
        total += bytes;
        if (at > off_t{256} << 20) {
            state.PauseTiming();
            if (ftruncate(fd, 0) != 0)
                abort();
            at = 0;
            state.ResumeTiming();
        }
    }
    close(fd);
    state.SetBytesProcessed(int64_t(total));
}

BENCHMARK(BM_vd_journal_open)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_pwrite_fdatasync_pairs)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_vd_transaction_commit)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_pwrite_fdatasync_commit)->MinTime(0.5)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    return korvane_bench::run_and_print(
        argc, argv,
        {{"vd_journal-opens-vs-two-pwrite-fdatasync", "BM_vd_journal_open",
          "BM_pwrite_fdatasync_pairs", 1, "opens/s", 0.8},
         {"vd_transaction-4-clusters-vs-pwrite-fdatasync", "BM_vd_transaction_commit",
          "BM_pwrite_fdatasync_commit", 1e6, "MB/s", 0.7}});
}
