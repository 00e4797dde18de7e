// The full clusters pass of a verify over 1 GiB of incompressible, uncompressed blocklets whose
// bodies sit in the page cache, on VerifyThreadCount workers, beside MD5 of the same blocklet
// bytes on as many threads, in the same run; then the BLOBs a reference-count pass reads per
// second over the same pool (reported alone). KORVANE_BENCH_MIB sets another size.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_verify_references.h"
#include "engine/maintenance/vd_verify_threads.h"
#include "engine/settings/vd_settings.h"
#include "tests/support/component_pool/component_pool.h"
#include "utility/core/zr_md5.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t BLOCKLET = 8192, PER_BLOB = 128;

using korvane_bench::check;

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

uint64_t total_bytes() {
    const char *n = getenv("KORVANE_BENCH_MIB");
    const uint64_t mib = n != nullptr && atoll(n) > 0 ? static_cast<uint64_t>(atoll(n)) : 1024;
    return mib << 20;
}

struct fixture {
    std::unique_ptr<korvane_test::component_pool> pool;
    std::vector<uint8_t> bytes; // every blocklet, one after another
    uint64_t blocklets = 0;
    uint64_t blobs = 0;
    uint32_t threads = 0;

    fixture() : bytes(total_bytes()) {
        pool = std::make_unique<korvane_test::component_pool>(
            korvane_bench::scratch_directory("bench_vd_verify_clusters"),
            std::initializer_list<std::pair<uint32_t, int64_t>>{
                {VD_SETTING_CLUSTER_BODY_SIZE, 1048576},
                {VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 64 * 1024},
                {VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 32 * 1024},
                {VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 256 * 1024},
                {VD_SETTING_CLUSTER_BODY_CACHE_SIZE, 16 * 1048576}});
        pool->log = log();
        check(pool->open());
        threads = static_cast<uint32_t>(
            vd_settings_get(pool->pool->settings, VD_SETTING_VERIFY_THREAD_COUNT));
        std::mt19937_64 rng{6811};
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const uint64_t w = rng();
            std::memcpy(bytes.data() + i, &w, 8);
        }
        blocklets = bytes.size() / BLOCKLET;
        for (uint64_t first = 0; first < blocklets; first += PER_BLOB, ++blobs) {
            std::vector<std::vector<uint8_t>> list;
            for (uint64_t i = first; i < first + PER_BLOB && i < blocklets; ++i)
                list.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(i * BLOCKLET),
                                  bytes.begin() + static_cast<ptrdiff_t>((i + 1) * BLOCKLET));
            std::vector<uint8_t> tag(pool->tag_width(), 0);
            for (uint32_t i = 0; i < 8; ++i)
                tag[i] = static_cast<uint8_t>(blobs >> (56 - 8 * i));
            check(pool->store(tag, list));
        }
        check(pool->commit());
        // Once untimed: every body read, so that the measured passes find them in the page cache.
        clusters_pass();
    }

    void clusters_pass() {
        vd_cluster_iterator_t *iterator = nullptr;
        check(vd_cluster_iterator_create_all(pool->view(), &iterator));
        check(vd_verify_cluster_tree_run(pool->pool, log(), pool->view(), iterator, nullptr, false,
                                         false, true, nullptr));
        vd_cluster_iterator_destroy(iterator);
    }
};

fixture &f() {
    static fixture *x = new fixture;
    return *x;
}

void BM_clusters_pass(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state)
        x.clusters_pass();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * x.blocklets * BLOCKLET));
}

// The reference: the blocklet hash of every blocklet, the work a full check cannot avoid,
// shared out over as many threads as the pass has workers.
void BM_md5_threads(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state) {
        std::vector<std::thread> pool;
        const uint64_t share = (x.blocklets + x.threads - 1) / x.threads;
        for (uint32_t t = 0; t < x.threads; ++t)
            pool.emplace_back([&x, t, share] {
                uint8_t digest[16];
                for (uint64_t i = t * share; i < (t + 1) * share && i < x.blocklets; ++i) {
                    sf_md5_buffer(x.bytes.data() + i * BLOCKLET, BLOCKLET, digest);
                    benchmark::DoNotOptimize(digest);
                }
            });
        for (std::thread &t : pool)
            t.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * x.blocklets * BLOCKLET));
}

// Without compaction: the pool is sound, so the pass reads every list and changes nothing.
void BM_references_pass(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state) {
        check(vd_verify_references_of_clusters(x.pool->pool, log(), x.pool->view(), true, nullptr,
                                               nullptr));
        check(x.pool->commit());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.blobs));
}

BENCHMARK(BM_clusters_pass)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_md5_threads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_references_pass)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    const int rc = korvane_bench::run_and_print(
        argc, argv,
        {{"verify-clusters-full-vs-md5", "BM_clusters_pass", "BM_md5_threads", 1e6, "MB/s", 0.6},
         {"verify-references-blobs", "BM_references_pass", "", 1, "BLOB/s"}});
    // The pool is as large as the bytes measured: not left behind.
    std::error_code ignored;
    std::filesystem::remove_all(korvane_bench::scratch_directory("bench_vd_verify_clusters"),
                                ignored);
    return rc;
}
