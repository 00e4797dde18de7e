// Compaction runs over a pool of real components: batches and when a run is done, on the
// caller's thread and on compaction threads, a failing cluster, a held cluster, a cancel, and
// the disk a deleted BLOB's clusters give back.
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/maintenance/vd_compact.h"
#include "engine/maintenance/vd_flush.h"
#include "engine/maintenance/vd_states.h"
#include "tests/engine/cluster/cluster_cache_test_support.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "utility/core/zr_miscsys.h"
#include "utility/core/zr_observe.h"

namespace {

using namespace vd_delete_rig;

// n new clusters of two blocklets each, the second without references: flagged at check-in.
std::vector<uint32_t> flag_clusters(delete_pool &f, uint32_t n, uint64_t *freed) {
    std::vector<uint32_t> out;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t number = vd_cluster_view_get_highest_cluster_number(f.p.view(), f.p.log) + 1;
        vd_cluster_t *c = nullptr;
        EXPECT_ZR_OK(
            vd_cluster_view_checkout(f.p.view(), f.p.log, number, VD_CLUSTER_CACHE_COMPLETE, &c));
        if (c == nullptr)
            return out;
        for (const auto &b : blocklets(f.rng, 2, 3000))
            EXPECT_EQ(vd_cluster_add_blocklet(c, f.p.pool->statistics, nullptr, b.data(),
                                              uint32_t(b.size()), uint32_t(b.size()),
                                              f.p.hash_of(b).data(), 0, 1, f.p.log),
                      1);
        vd_cluster_decrement_blocklet_reference_count(f.p.pool->statistics, f.p.log, c, 1, 1,
                                                      nullptr);
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, 1, &r);
        *freed += r.serialised_length;
        EXPECT_ZR_OK(vd_cluster_view_checkin(f.p.view(), c));
        out.push_back(number);
    }
    EXPECT_ZR_OK(f.p.commit());
    return out;
}

uint32_t still_flagged(delete_pool &f, const std::vector<uint32_t> &numbers) {
    uint32_t n = 0;
    for (uint32_t c : numbers)
        n += f.flagged_for_compaction(c) ? 1 : 0;
    return n;
}

TEST(VdCompact, ARunGoesBatchByBatch) {
    struct row {
        const char *what;
        int64_t threads;
        uint32_t flagged, batch;
        std::vector<uint32_t> steps; // clusters compacted by each step; the last one is done
    };
    const row rows[] = {
        {"one thread: no thread is started", 1, 10, 4, {4, 4, 2}},
        {"a batch ending on the last cluster is not done", 1, 8, 4, {4, 4, 0}},
        {"three compaction threads", 3, 10, 4, {4, 4, 2}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        delete_pool f({{VD_SETTING_COMPACT_THREAD_COUNT, r.threads}});
        uint64_t freed = 0;
        const auto numbers = flag_clusters(f, r.flagged, &freed);
        ASSERT_EQ(numbers.size(), r.flagged);
        vd_compact_t *c = nullptr;
        ASSERT_ZR_OK(vd_compact_create(f.p.transaction, 1, &c, f.p.log));
        EXPECT_EQ(vd_compact_get_thread_count(c), r.threads == 1 ? 0u : uint32_t(r.threads));
        // Threads check clusters out without waiting, and one that another thread's eviction
        // holds for a moment is left flagged for the next run: only the caller's thread
        // compacts every cluster of a batch for certain.
        const bool exact = r.threads == 1;
        uint32_t total = 0;
        for (size_t s = 0; s < r.steps.size(); ++s) {
            SCOPED_TRACE(s);
            bool done = true;
            const uint32_t was = vd_compact_get_compacted_count(c);
            ASSERT_ZR_OK(vd_compact_step(c, r.batch, &done));
            total += r.steps[s];
            EXPECT_EQ(done, s + 1 == r.steps.size());
            const uint32_t now = vd_compact_get_compacted_count(c);
            uint32_t remaining = 99;
            ASSERT_ZR_OK(vd_compact_get_remaining_count(c, &remaining));
            if (exact) {
                EXPECT_EQ(now, total);
                EXPECT_EQ(remaining, r.flagged - total);
            } else {
                EXPECT_LE(now - was, r.steps[s]);
                EXPECT_EQ(remaining, r.flagged - now);
            }
        }
        vd_compact_statistics_t s{};
        ASSERT_ZR_OK(vd_compact_get_statistics(c, &s));
        const uint32_t compacted = s.compacted_clusters;
        if (exact) {
            EXPECT_EQ(s.reclaimed_bytes, freed);
            EXPECT_EQ(compacted, r.flagged);
        }
        ASSERT_ZR_OK(vd_compact_destroy(c));
        EXPECT_EQ(still_flagged(f, numbers), r.flagged - compacted);
        EXPECT_EQ(lines_with(f.log, "Compacted " + std::to_string(compacted) + " clusters."), 1u);
        for (int again = 0; again < 5 && still_flagged(f, numbers) != 0; ++again) {
            bool cancelled = true;
            ASSERT_ZR_OK(vd_compact_run(f.p.transaction, &cancelled, f.p.log));
        }
        EXPECT_EQ(still_flagged(f, numbers), 0u);
        EXPECT_EQ(lines_with(f.log, "Compact started using " + std::to_string(r.threads) +
                                        " threads. Expecting to compact " +
                                        std::to_string(r.flagged)),
                  1u);
        ASSERT_ZR_OK(f.p.close());
    }
}

TEST(VdCompact, FailuresHeldClustersAndCancels) {
    for (const int64_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        delete_pool f({{VD_SETTING_COMPACT_THREAD_COUNT, threads},
                       {VD_SETTING_COMPACT_CLUSTERS_BATCH_COUNT, 2}});
        uint64_t freed = 0;
        const auto numbers = flag_clusters(f, 6, &freed);

        // A cluster that fails ends its batch with the error, on any thread.
        vd_states_set(f.p.pool->states, VD_STATES_COMPACT_DISABLED, 1);
        vd_compact_t *c = nullptr;
        ASSERT_ZR_OK(vd_compact_create(f.p.transaction, 1, &c, f.p.log));
        bool done = false;
        EXPECT_ZR_CODE(vd_compact_step(c, 4, &done), 17);
        EXPECT_TRUE(done);
        EXPECT_EQ(vd_compact_get_compacted_count(c), 0u);
        ASSERT_ZR_OK(vd_compact_destroy(c));
        vd_states_set(f.p.pool->states, VD_STATES_COMPACT_DISABLED, 0);
        EXPECT_EQ(still_flagged(f, numbers), 6u);

        // A cluster another caller holds is passed over and keeps its flag.
        vd_cluster_cache_t *cache = vd_cluster_view_get_cluster_cache(f.p.view());
        vd_cluster_t *held = nullptr;
        ASSERT_ZR_OK(vd_cluster_cache_checkout_no_budget(cache, f.p.log, numbers[1], 0, &held));
        ASSERT_ZR_OK(vd_compact_create(f.p.transaction, 1, &c, f.p.log));
        ASSERT_ZR_OK(vd_compact_step(c, 3, &done));
        EXPECT_FALSE(done);
        // Threads may also pass over a cluster that an eviction holds for a moment.
        const uint32_t compacted = vd_compact_get_compacted_count(c);
        if (threads == 1) {
            EXPECT_EQ(compacted, 2u);
        } else {
            EXPECT_LE(compacted, 2u);
        }
        ASSERT_ZR_OK(vd_compact_destroy(c));
        ASSERT_ZR_OK(vd_cluster_cache_checkin(cache, held));
        EXPECT_EQ(still_flagged(f, numbers), 6u - compacted);
        EXPECT_TRUE(f.flagged_for_compaction(numbers[1]));

        // A cancelled transaction ends the run without an error.
        bool cancelled = false;
        zr_miscsys_set_cancel_for_test(true, false);
        zr_errstack_t *error = vd_compact_run(f.p.transaction, &cancelled, f.p.log);
        zr_miscsys_set_cancel_for_test(false, false);
        ASSERT_ZR_OK(error);
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(still_flagged(f, numbers), 6u - compacted);

        // Cancelled through the transaction's observations: the run stops after a batch.
        if (threads == 1) {
            zr_observe_t *observe = nullptr;
            ASSERT_ZR_OK(zr_observe_create(&observe));
            zr_observe_update(observe, "Cancel Transaction", "TRUE", 0);
            vd_transaction_set_observe(f.p.transaction, observe);
            ASSERT_ZR_OK(vd_compact_run(f.p.transaction, &cancelled, f.p.log));
            vd_transaction_set_observe(f.p.transaction, nullptr);
            zr_observe_destroy(observe);
            EXPECT_TRUE(cancelled);
            EXPECT_EQ(still_flagged(f, numbers), 2u);
        }

        // Run to the end.
        ASSERT_ZR_OK(vd_compact_run(f.p.transaction, &cancelled, f.p.log));
        EXPECT_FALSE(cancelled);
        for (int again = 0; threads > 1 && again < 5 && still_flagged(f, numbers) != 0; ++again)
            ASSERT_ZR_OK(vd_compact_run(f.p.transaction, &cancelled, f.p.log));
        EXPECT_EQ(still_flagged(f, numbers), 0u);
        ASSERT_ZR_OK(f.p.close());
    }
}

// Two BLOBs, each filling clusters of its own; the first deleted with compaction deferred and
// then compacted by a run: the disk use goes down once flushed and the other reads back whole.
TEST(VdCompact, ADeletedBlobGivesItsDiskBack) {
    delete_pool f;
    const auto first = blocklets(f.rng, 30, 8000);
    const auto second = blocklets(f.rng, 30, 8000);
    korvane_test::component_pool_stored a, b;
    ASSERT_ZR_OK(f.p.store(f.tag(1), first, 0, &a));
    ASSERT_ZR_OK(f.p.store(f.tag(2), second, 0, &b));
    ASSERT_ZR_OK(vd_flush(f.p.pool, VD_FLUSH_ALL, false, f.p.log, false));
    const int64_t before = f.p.statistic(VD_STAT_DISK);
    ASSERT_ZR_OK(f.remove(1, 1, 1));
    bool cancelled = true;
    ASSERT_ZR_OK(vd_compact_run(f.p.transaction, &cancelled, f.p.log));
    EXPECT_FALSE(cancelled);
    ASSERT_ZR_OK(f.p.commit());
    ASSERT_ZR_OK(vd_flush(f.p.pool, VD_FLUSH_ALL, false, f.p.log, false));
    EXPECT_LT(f.p.statistic(VD_STAT_DISK), before - int64_t(20 * 8000));
    std::vector<uint8_t> bytes;
    ASSERT_ZR_OK(f.p.read(f.tag(2), &bytes));
    EXPECT_TRUE(bytes == joined(second));
    EXPECT_ZR_CODE(f.p.read(f.tag(1), &bytes), 5);
    ASSERT_ZR_OK(f.p.close());
    ASSERT_ZR_OK(f.p.open());
    ASSERT_ZR_OK(f.p.read(f.tag(2), &bytes));
    EXPECT_TRUE(bytes == joined(second));
    ASSERT_ZR_OK(f.p.close());
}

} // namespace
