// The cluster walks of the maintenance passes and the check step run on each cluster: what the
// recovery, table-only and checked-in-memory modes leave alone, table flags corrected from the
// header, statistics added, and the state updates after a clusters pass.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_flags.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using bytes = std::vector<uint8_t>;

// The same arguments give the same bytes on every run. The i * 13 term alone would repeat every
// 256 bytes; adding i >> 7 shifts the pattern so that a blocklet of 9000 bytes has no such period.
// The seeds 0 to 11 each give a different first byte.
bytes bytes_of(uint32_t n, uint8_t seed) {
    bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed * 31 + i * 13 + (i >> 7));
    return b;
}

std::vector<uint32_t> walk(vd_cluster_iterator_t *it) {
    std::vector<uint32_t> out;
    // n starts at 1 only to enter the loop; the iterator reports its end by handing out 0, which
    // is therefore not collected as a cluster.
    for (uint32_t n = 1; n != 0;) {
        EXPECT_ZR_OK(vd_cluster_iterator_next(it, &n));
        if (n != 0)
            out.push_back(n);
        // Stops a walk that never ends, or a failing call that leaves n unchanged, so that the
        // test fails instead of hanging.
        if (out.size() > 1000)
            break;
    }
    EXPECT_TRUE(it->done);
    return out;
}

// A pool holding two BLOBs over three clusters at least (each blocklet with a copy).
struct filled {
    // The order of these members matters: p is built from dir's path, and since destruction runs
    // in reverse, the directory and the log outlive the pool that uses them.
    korvane_test::TempDir dir{"cluster_check"};
    vd_test::log_capture log;
    korvane_test::component_pool p{dir.path()};
    korvane_test::component_pool_stored s;
    filled() {
        // Set before the pool opens, so that messages from the opening are captured too.
        p.log = log.log();
        EXPECT_ZR_OK(p.open());
        std::vector<bytes> blocklets;
        for (uint8_t i = 0; i < 12; ++i)
            blocklets.push_back(bytes_of(9000, i));
        // Twelve blocklets of 9000 bytes go in under one tag. The call fills s with the cluster
        // numbers of the originals and of their copies, which the tests use to pick clusters.
        EXPECT_ZR_OK(
            p.store(bytes(p.tag_width(), 1), blocklets, korvane_test::COMPONENT_POOL_COPY, &s));
    }
    // Closing here makes a failed close count against the test that used the pool.
    ~filled() { EXPECT_ZR_OK(p.close()); }
    uint32_t highest() { return vd_cluster_view_get_highest_cluster_number(p.view(), nullptr); }
    vd_cluster_table_t *table() {
        return vd_cluster_cache_get_cluster_table(vd_vollerand_get_cluster_cache(p.pool), nullptr);
    }
    // The cached cluster's body damaged in memory, where only a verification can see it.
    void damage_in_cache(uint32_t number, bool checked) {
        vd_cluster_t *c = nullptr;
        // The complete cluster is asked for because the body has to be in memory before a byte of
        // it can be changed.
        ASSERT_ZR_OK(
            vd_cluster_view_checkout(p.view(), nullptr, number, VD_CLUSTER_CACHE_COMPLETE, &c));
        ASSERT_NE(c, nullptr);
        vd_cluster_blocklet_t r{};
        vd_cluster_get_blocklet_record(c, 0, &r);
        // Flips one bit in the middle of the first blocklet's stored bytes. Its record, with
        // offset and length, stays as it was, so nothing but a look at the content shows the
        // damage.
        vd_cluster_body_get_buffer(vd_cluster_get_body(c))[r.offset + r.serialised_length / 2] ^= 1;
        // With the mark set, a later check takes the cluster as verified already and misses the
        // damage; with it cleared, the content is verified again.
        vd_cluster_set_checked(c, checked);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    }
    // Counts the blocklets marked corrupt without verifying any, so damage nobody has found yet
    // counts as 0. A failed checkout also returns 0, after failing the test.
    uint32_t corrupt(uint32_t number) {
        vd_cluster_t *c = nullptr;
        EXPECT_ZR_OK(vd_cluster_view_checkout(p.view(), nullptr, number, 0, &c));
        if (c == nullptr)
            return 0;
        const uint32_t n = vd_cluster_count_corrupt_blocklets(c);
        EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        return n;
    }
};

} // namespace

TEST(VdClusterIterator, ListLoggedAllAndTableWalks) {
    filled f;
    const uint32_t highest = f.highest();
    // With at least three clusters, 1, 2 and highest are different numbers, which the list below
    // relies on.
    ASSERT_GE(highest, 3u);

    zr_array_t *numbers = zr_array_create(4);
    for (uint32_t n : {1u, highest, highest + 1, 2u}) // the walk ends at the first one too high
        zr_array_append(numbers, &n);
    vd_cluster_iterator_t *list = vd_cluster_iterator_create_from_list(f.p.view(), numbers);
    uint32_t count = 0;
    ASSERT_ZR_OK(vd_cluster_iterator_count(list, &count));
    // The count is simply the length of the list, including numbers the walk will not deliver.
    EXPECT_EQ(count, 4u);
    EXPECT_FALSE(vd_cluster_iterator_is_logged(list));
    // highest + 1 ends the walk, so cluster 2 is not returned although it exists: two numbers come
    // out of a list of four.
    EXPECT_EQ(walk(list), (std::vector<uint32_t>{1, highest}));
    vd_cluster_iterator_destroy(list);

    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "all" : "logged");
        vd_cluster_iterator_t *it = nullptr;
        ASSERT_ZR_OK(all ? vd_cluster_iterator_create_all(f.p.view(), &it)
                         : vd_cluster_iterator_create_logged(f.p.view(), &it));
        EXPECT_EQ(vd_cluster_iterator_is_logged(it), !all);
        ASSERT_ZR_OK(vd_cluster_iterator_count(it, &count));
        EXPECT_GE(count, highest);
        const std::vector<uint32_t> seen = walk(it);
        const std::set<uint32_t> distinct(seen.begin(), seen.end());
        // A set as large as the list means no cluster was visited twice.
        EXPECT_EQ(distinct.size(), seen.size());
        for (uint32_t n : f.s.clusters)
            EXPECT_TRUE(distinct.count(n)) << n;
        for (uint32_t n : f.s.copies)
            EXPECT_TRUE(distinct.count(n)) << n;
        vd_cluster_iterator_destroy(it);
    }

    // The table walk: exactly the clusters that carry the flag.
    const uint32_t marked = f.s.copies[0];
    uint32_t changed = 0;
    // Sets the flag in the cluster table alone, which is what the table walk goes by.
    ASSERT_ZR_OK(vd_cluster_table_update_flags(f.table(), marked, VD_CLUSTER_FLAG_SKIPPED_DEDUPE, 1,
                                               &changed));
    vd_cluster_iterator_t *flagged =
        vd_cluster_iterator_create_from_table(f.p.view(), VD_CLUSTER_FLAG_SKIPPED_DEDUPE);
    EXPECT_EQ(walk(flagged), (std::vector<uint32_t>{marked}));
    ASSERT_ZR_OK(vd_cluster_iterator_count(flagged, &count));
    EXPECT_EQ(count, 1u);
    vd_cluster_iterator_destroy(flagged);
    // Takes the mark back, so that the pool is closed with its table as it was.
    ASSERT_ZR_OK(vd_cluster_table_update_flags(f.table(), marked, VD_CLUSTER_FLAG_SKIPPED_DEDUPE, 0,
                                               &changed));
}

TEST(VdClusterCheck, WhatEachModeLooksAt) {
    struct row {
        const char *name;
        bool recovery;
        bool table_only;
        bool checked; // the damaged cluster was checked in memory before
        bool found;   // the step finds (and repairs) the damage
        bool statistics;
    };
    // Only the first row reads and verifies the content. The other three leave the damage for
    // different reasons, and the table-only row also adds no statistics because it does not look
    // into the cluster.
    const row rows[] = {
        {"a full check verifies", false, false, false, true, true},
        {"checked in memory: only its flags decide", false, false, true, false, true},
        {"recovery: nothing flagged, nothing read", true, false, false, false, true},
        {"table only", false, true, false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a pool of its own, since a repair or a corrected flag from one row would
        // spoil the next.
        filled f;
        const uint32_t a = f.s.clusters[0];
        f.damage_in_cache(a, r.checked);
        // A stale table flag that the header does not carry.
        uint32_t changed = 0;
        ASSERT_ZR_OK(vd_cluster_table_update_flags(f.table(), a, VD_CLUSTER_FLAG_SKIPPED_DEDUPE, 1,
                                                   &changed));
        vd_statistics_t *stats = nullptr;
        ASSERT_ZR_OK(vd_statistics_create(&stats));
        // Starts as true, so the check below shows that the step itself wrote false.
        bool incomplete = true;
        ASSERT_ZR_OK(vd_verify_check_cluster(f.p.pool, f.p.view(), stats, r.recovery, r.table_only,
                                             true, f.p.context, a, false, &incomplete, f.p.log));
        EXPECT_FALSE(incomplete); // every blocklet has a copy
        // Holds in every row: the damage was either repaired from the copy or never noticed, and
        // in neither case is a blocklet left marked corrupt.
        EXPECT_EQ(f.corrupt(a), 0u);
        // Starts at 2, which is neither answer, so the 0 expected below must come from the call.
        uint32_t flagged = 2;
        ASSERT_ZR_OK(
            vd_cluster_table_test_flags(f.table(), a, VD_CLUSTER_FLAG_SKIPPED_DEDUPE, 0, &flagged));
        // The stale flag goes in all four modes, table only included: correcting the table does
        // not depend on verifying the content.
        EXPECT_EQ(flagged, 0u);
        EXPECT_EQ(vd_statistics_get(stats, VD_STAT_DATA_BLOCKLETS) != 0, r.statistics);
        vd_statistics_destroy(stats);

        // The damage is still there for a later verification unless this step found it.
        bool corrupt = false;
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(f.p.view(), nullptr, a, 0, &c));
        // Without clearing the mark, the row that set it would skip verification here as well and
        // its damage would stay hidden.
        vd_cluster_set_checked(c, false);
        ASSERT_ZR_OK(
            vd_verify_complete_and_check(f.p.view(), c, true, f.p.context, &corrupt, f.p.log));
        ASSERT_ZR_OK(vd_cluster_view_checkin(f.p.view(), c));
        // A repaired cluster verifies cleanly, so corruption turns up here exactly in the rows
        // where the step did not find it.
        EXPECT_EQ(corrupt, !r.found);
    }
}

TEST(VdClusterCheck, ClustersPassFinishedSettlesTheStates) {
    filled f;
    vd_states_t *states = vd_vollerand_get_states(f.p.pool);
    vd_settings_t *settings = vd_vollerand_get_settings(f.p.pool);
    // Only the setting is changed; the state is expected to follow when the pass finishes.
    vd_settings_set(settings, VD_SETTING_STORE_COMPACT_CLUSTERS, 1);
    // These states are given values other than the expected ones, so the checks after the pass can
    // only hold if it reset them.
    vd_states_set(states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 1);
    vd_states_set(states, VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 1);
    vd_states_set(states, VD_STATES_CLUSTER_TABLE_VERIFY, VD_CLUSTER_TABLE_VERIFY_AUTOMATIC);
    vd_verify_clusters_finished(f.p.pool, f.p.log);
    EXPECT_EQ(vd_states_get(states, VD_STATES_STORE_COMPACT_CLUSTERS), 1);
    EXPECT_EQ(vd_states_get(states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES), 0);
    EXPECT_EQ(vd_states_get(states, VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS), 0);
    EXPECT_EQ(vd_states_get(states, VD_STATES_CLUSTER_TABLE_VERIFY), VD_CLUSTER_TABLE_VERIFY_NONE);
    vd_settings_set(settings, VD_SETTING_STORE_COMPACT_CLUSTERS, 0);
    // The sync on its own also carries the setting over when it is switched off, without another
    // clusters pass.
    vd_verify_sync_store_compact_state(settings, states, f.p.log);
    EXPECT_EQ(vd_states_get(states, VD_STATES_STORE_COMPACT_CLUSTERS), 0);
}
