// The BLOB Data verification over 100,000 BLOBs of 64 blocklets drawn from a small stored set,
// fast (clusters the table does not flag are taken as sound) and full (every cluster checked
// out), beside reading the same blocklet lists alone, in the same run. KORVANE_BENCH_BLOBS sets
// another BLOB count.
#include "bench/figures.h"
#include "bench/scratch.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/maintenance/vd_verify_blob.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "tests/support/component_pool/component_pool.h"

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

// SET must be a multiple of PER_BLOB, as the set is stored in SET / PER_BLOB = 8 whole BLOBs.
// PREFIX has to be the same when a BLOB is created and when blocklets are added to it, so both use
// this constant.
constexpr uint32_t PER_BLOB = 64, SET = 512, PREFIX = 8;

using korvane_bench::check;

zr_log_t *log() {
    return korvane_bench::scratch_log();
}

uint64_t blob_count() {
    const char *n = getenv("KORVANE_BENCH_BLOBS");
    // An unset variable, text without a leading number, zero and negative values all give 100000,
    // because atoll returns 0 when it finds no digits.
    return n != nullptr && atoll(n) > 0 ? static_cast<uint64_t>(atoll(n)) : 100000;
}

struct fixture {
    std::unique_ptr<korvane_test::component_pool> pool;
    // Read once, so the number of BLOBs filed and the item counts reported by the benchmarks
    // agree.
    uint64_t blobs = blob_count();

    fixture() {
        pool = std::make_unique<korvane_test::component_pool>(
            korvane_bench::scratch_directory("bench_vd_verify_blob"));
        pool->log = log();
        check(pool->open());
        // The stored set, through the real store path, eight BLOBs of 64 blocklets.
        std::mt19937_64 rng{127};
        // The two vectors run in parallel: set[k] holds a blocklet's bytes and clusters[k] the
        // cluster it was stored in. Both must grow in the same order, or the lists built below
        // would name the wrong clusters.
        std::vector<std::vector<uint8_t>> set;
        std::vector<uint32_t> clusters;
        for (uint32_t b = 0; b < SET / PER_BLOB; ++b) {
            std::vector<std::vector<uint8_t>> blocklets;
            for (uint32_t i = 0; i < PER_BLOB; ++i) {
                std::vector<uint8_t> bytes(4096);
                for (auto &x : bytes)
                    x = static_cast<uint8_t>(rng());
                blocklets.push_back(bytes);
            }
            korvane_test::component_pool_stored stored;
            // The 0xFF filling keeps these tags apart from the measured ones. BLOB 0 here begins
            // 00 FF, while measured BLOB 0 begins 00 00.
            std::vector<uint8_t> tag(pool->tag_width(), 0xFF);
            tag[0] = static_cast<uint8_t>(b);
            check(pool->store(tag, blocklets, 0, &stored));
            set.insert(set.end(), blocklets.begin(), blocklets.end());
            clusters.insert(clusters.end(), stored.clusters.begin(), stored.clusters.end());
        }
        // The BLOBs measured: lists over the set, filed as a store files them.
        vd_transaction_t *t = pool->transaction;
        // The tree writes below run inside this one operation, which is finished before the
        // commit.
        check(vd_transaction_start_operation(t, log(), log(), VD_ACCESS_SHARED_WRITE,
                                             VD_OPERATION_ORDINARY, false));
        for (uint64_t n = 0; n < blobs; ++n) {
            vd_blob_t *blob = nullptr;
            check(vd_blob_tree_create_blob(pool->pool->blob_tree, log(), PREFIX, false, &blob));
            for (uint32_t i = 0; i < PER_BLOB; ++i) {
                // Drawn with repetition, so a blocklet may occur several times in one BLOB. At the
                // default count, 6400000 references fall on 512 blocklets, about 12500 each.
                const uint32_t k = static_cast<uint32_t>(rng() % SET);
                // No data is stored here, only a list entry for a blocklet already in the pool.
                // Offsets follow from the fixed size: entry 3 lies at 3 * 4096 = 12288.
                check(vd_blob_add_blocklet(blob, uint64_t{i} * 4096, clusters[k], 0,
                                           pool->hash_of(set[k]).data(), PREFIX, 4096, 4096, 0x02,
                                           log()));
            }
            std::vector<uint8_t> tag(pool->tag_width(), 0);
            // Writes n with its highest byte first, so that tags sort bytewise in the order of n.
            // For n = 258, byte 6 becomes 258 >> 8 = 1 and byte 7 becomes 2. The tag must be at
            // least eight bytes wide.
            for (uint32_t i = 0; i < 8; ++i)
                tag[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
            vd_blob_set_tag(blob, tag.data());
            // The flag and reference counts are set while the BLOB is still only in memory, so
            // they are part of what the tree files.
            vd_blob_set_flag(blob, log(), VD_BLOB_FLAG_PARTIAL, false);
            vd_blob_set_references(blob, log(), 1, 1);
            check(vd_blob_tree_store_blob(pool->pool->blob_tree, pool->view(), false, blob,
                                          VD_BLOB_LOCK_WRITE, log()));
            // Releases the in-memory object only; the tree has filed the BLOB by now.
            vd_blob_destroy(blob);
        }
        vd_transaction_finish_operation(t);
        check(pool->commit());
    }
};

// Main does not build the fixture ahead. Each benchmark calls this before its timed loop, so
// whichever runs first pays for the setup off the clock.
fixture &f() {
    static fixture *x = new fixture;
    return *x;
}

void verify(benchmark::State &state, bool fast) {
    fixture &x = f();
    for (auto _ : state) {
        // A new iterator for each iteration, since a verification uses up the one it is given.
        vd_blob_tree_iterator_t *it =
            vd_blob_tree_data_iterator_create(x.pool->pool->blob_tree, nullptr, VD_BLOB_LOCK_WRITE);
        uint32_t status = 0;
        check(vd_verify_blob_lists(x.pool->pool, log(), x.pool->view(), it, VD_BLOB_LOCK_WRITE,
                                   nullptr, nullptr, &status, fast));
        vd_blob_tree_iterator_destroy(it);
        // The stored data is expected to verify without findings; any other status stops the run
        // rather than reporting a rate for it.
        if (status != 0)
            abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.blobs));
}

void BM_verify_fast(benchmark::State &state) {
    verify(state, true);
}

void BM_verify_full(benchmark::State &state) {
    verify(state, false);
}

// The reference: the same walk reading every blocklet of every BLOB and nothing more.
void BM_read_lists(benchmark::State &state) {
    fixture &x = f();
    for (auto _ : state) {
        vd_blob_tree_iterator_t *it =
            vd_blob_tree_data_iterator_create(x.pool->pool->blob_tree, nullptr, VD_BLOB_LOCK_WRITE);
        for (;;) {
            vd_blob_t *blob = nullptr;
            // The end of the walk is a null BLOB, not an error. Each BLOB returned belongs to this
            // loop, which destroys it before asking for the next.
            check(vd_blob_tree_iterator_next(it, log(), &blob));
            if (blob == nullptr)
                break;
            // One blocklet object is created per BLOB and refilled for every index, so the inner
            // loop measures reading and not allocation.
            vd_blob_blocklet_t *b = vd_blob_create_blocklet(blob);
            const uint64_t n = vd_blob_get_blocklet_count(blob);
            for (uint64_t i = 0; i < n; ++i)
                check(vd_blob_get_blocklet(blob, i, log(), b));
            benchmark::DoNotOptimize(b);
            vd_blob_blocklet_destroy(b);
            vd_blob_destroy(blob);
        }
        vd_blob_tree_iterator_destroy(it);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.blobs));
}

BENCHMARK(BM_verify_fast)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_verify_full)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_lists)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Both verifications are set against the same BM_read_lists run. The 1e3 scale turns BLOBs per
    // second into thousands.
    return korvane_bench::run_and_print(argc, argv,
                                        {{"verify-blob-data-fast-vs-read-lists", "BM_verify_fast",
                                          "BM_read_lists", 1e3, "kBLOB/s", 0.5},
                                         {"verify-blob-data-full-vs-read-lists", "BM_verify_full",
                                          "BM_read_lists", 1e3, "kBLOB/s"}});
}
