// The matchers a store runs, each path forced in turn in the store's order (the held cluster,
// the index's cached cycles, the clusters the cache holds, a bucket read), with the index in
// Disk, Hybrid and Memory mode: each finds the cluster and blocklet the store filed, a blocklet
// of another length under the same hash is a collision, and a budget without bucket reads is a
// skip that is counted.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using bytes = std::vector<uint8_t>;

struct outcome {
    uint32_t matched = 9, collided = 9, skipped = 9, code = 9;
    vd_cluster_t *held = nullptr;
    int64_t blocklet = -5;
};

} // namespace

TEST(VdBlockletMatcherModes, EachPathOfTheStoreInEveryIndexMode) {
    const std::pair<uint32_t, const char *> modes[] = {{0, "Disk"}, {1, "Hybrid"}, {2, "Memory"}};
    for (auto [mode, name] : modes) {
        SCOPED_TRACE(name);
        korvane_test::TempDir dir{"matcher_modes"};
        vd_test::log_capture log;
        korvane_test::component_pool p(dir.path(), {{VD_SETTING_INDEX_CACHE_MODE, mode}});
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        ASSERT_EQ(vd_index_get_mode(p.pool->index), mode);
        std::mt19937_64 rng{109 + mode};
        std::vector<bytes> stored;
        for (int k = 0; k < 6; ++k) {
            bytes b(4000 + 500 * k);
            for (auto &x : b)
                x = static_cast<uint8_t>(rng());
            stored.push_back(b);
        }
        korvane_test::component_pool_stored where;
        ASSERT_ZR_OK(p.store(bytes(p.tag_width(), 0x44), stored, 0, &where));
        // The store's own road: the same blocklets again are all matched, none added.
        korvane_test::component_pool_stored again;
        ASSERT_ZR_OK(p.store(bytes(p.tag_width(), 0x45), stored, 0, &again));
        EXPECT_EQ(again.matched, 6u);
        EXPECT_EQ(again.clusters, where.clusters);
        // From here on the index answers from what it keeps on disk and in its caches.
        ASSERT_ZR_OK(p.close());
        ASSERT_ZR_OK(p.open());

        const bool memory = mode == 2;
        vd_index_t *index = p.pool->index;
        vd_statistics_t *stats = p.pool->statistics;
        zr_array_t *clusters = zr_array_create(sizeof(uint32_t));
        vd_blob_budget_t *spent = vd_blob_budget_create(1 << 20, 0, 0, VD_BLOB_BUDGET_MASK_ALL);
        auto parsed_of = [&](const bytes &b, uint32_t length) {
            vd_parsed_blocklet_t parsed{};
            parsed.data = const_cast<uint8_t *>(b.data());
            parsed.blocklet_length = parsed.input_length = parsed.unfiltered_length = length;
            const bytes h = p.hash_of(b);
            std::memcpy(parsed.hash.bytes, h.data(), h.size());
            return parsed;
        };
        // One matcher over blocklet k, parsed with its length or another.
        enum path_t { HELD, CACHED, IN_VIEW, ON_DISK, ON_DISK_NO_BUDGET };
        auto run = [&](path_t path, size_t k, uint32_t length, vd_cluster_t *held) {
            outcome o;
            o.held = held;
            vd_parsed_blocklet_t parsed = parsed_of(stored[k], length);
            vd_cycle_lock_t lock{};
            vd_index_lock_cycle(index, log.log(), parsed.hash.bytes, &lock);
            switch (path) {
            case HELD:
            case IN_VIEW:
                EXPECT_ZR_OK(vd_blocklet_matcher_match_parsed_in_view(
                    stats, p.view(), p.context, log.log(), nullptr, clusters, &parsed, 16, false,
                    &o.matched, &o.held, &o.blocklet, &o.collided, &o.skipped));
                break;
            case CACHED:
                EXPECT_ZR_OK(vd_blocklet_matcher_match_parsed_cached(
                    index, stats, p.view(), p.context, log.log(), nullptr, &parsed, 16, false,
                    &lock, &o.code, &o.held, &o.blocklet, &o.collided, &o.skipped));
                o.matched = o.code == 0 ? 1 : 0;
                break;
            case ON_DISK:
            case ON_DISK_NO_BUDGET:
                EXPECT_ZR_OK(vd_blocklet_matcher_match_parsed_on_disk(
                    index, stats, p.view(), p.context, log.log(),
                    path == ON_DISK_NO_BUDGET ? spent : nullptr, &parsed, 16, false, &lock,
                    &o.matched, &o.held, &o.blocklet, &o.collided, &o.skipped));
                break;
            }
            vd_index_unlock_cycle(index, log.log(), &lock);
            return o;
        };
        auto expect_found = [&](const outcome &o, size_t k) {
            EXPECT_EQ(o.matched, 1u);
            EXPECT_EQ(o.collided, 0u);
            ASSERT_NE(o.held, nullptr);
            EXPECT_EQ(vd_cluster_get_number(o.held), where.clusters[k]);
            ASSERT_GE(o.blocklet, 0);
            vd_cluster_blocklet_t r{};
            vd_cluster_get_blocklet_record(o.held, static_cast<uint32_t>(o.blocklet), &r);
            EXPECT_EQ(r.length, stored[k].size());
            EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), o.held));
        };

        {
            SCOPED_TRACE("the bucket read, first, before any cluster is cached");
            const int64_t denied = p.statistic(VD_STAT_BUDGET_DENIED_INDEX_BUCKET_READ);
            outcome refused = run(ON_DISK_NO_BUDGET, 0, uint32_t(stored[0].size()), nullptr);
            EXPECT_EQ(refused.matched, 0u);
            EXPECT_EQ(refused.skipped, 1u);
            EXPECT_EQ(refused.held, nullptr);
            EXPECT_EQ(p.statistic(VD_STAT_BUDGET_DENIED_INDEX_BUCKET_READ), denied + 1);
            if (memory) {
                // Every cycle is in memory: the cached lookup decides, no bucket is read.
                outcome o = run(ON_DISK, 0, uint32_t(stored[0].size()), nullptr);
                EXPECT_EQ(o.matched, 0u);
                EXPECT_EQ(o.held, nullptr);
            } else {
                expect_found(run(ON_DISK, 0, uint32_t(stored[0].size()), nullptr), 0);
            }
        }
        {
            SCOPED_TRACE("the cached cycles");
            outcome o = run(CACHED, 1, uint32_t(stored[1].size()), nullptr);
            // Undecided is allowed only where the cycle is not held in memory; the bucket read
            // then decides.
            if (o.code == 2) {
                EXPECT_FALSE(memory);
                o = run(ON_DISK, 1, uint32_t(stored[1].size()), nullptr);
            }
            expect_found(o, 1);
        }
        {
            SCOPED_TRACE("the clusters the cache holds");
            outcome o = run(IN_VIEW, 2, uint32_t(stored[2].size()), nullptr);
            if (memory) {
                // With the whole index in memory the cluster cache keeps no index of its own.
                EXPECT_EQ(o.matched, 0u);
                EXPECT_EQ(o.held, nullptr);
            } else {
                expect_found(o, 2);
            }
        }
        {
            SCOPED_TRACE("the held cluster is used, not checked out again");
            vd_cluster_t *held = nullptr;
            ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), nullptr, where.clusters[3], 0, &held));
            outcome o = run(memory ? CACHED : HELD, 3, uint32_t(stored[3].size()), held);
            EXPECT_EQ(o.held, held);
            expect_found(o, 3);
        }
        {
            SCOPED_TRACE("another length under the same hash");
            const int64_t collisions = p.statistic(VD_STAT_BLOCKLET_HASH_COLLISION_COUNT);
            outcome o = run(memory ? CACHED : ON_DISK, 4, uint32_t(stored[4].size()) - 1, nullptr);
            EXPECT_EQ(o.matched, 0u);
            EXPECT_EQ(o.collided, 1u);
            EXPECT_EQ(p.statistic(VD_STAT_BLOCKLET_HASH_COLLISION_COUNT), collisions + 1);
            if (o.held != nullptr) {
                EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), o.held));
            }
        }
        zr_array_destroy(clusters);
        vd_blob_budget_destroy(spent);
        ASSERT_ZR_OK(p.close());
    }
}
