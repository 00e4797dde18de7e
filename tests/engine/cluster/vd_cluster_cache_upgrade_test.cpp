// The cluster cache's recount of the deleted-bytes and deleted-clusters statistics: each cluster
// adds its share once at its first check-out, check-ins keep the figures from there, and the
// verify's calls end the recount. Also the check-out of cluster 0 and a flush that meets a held
// cluster.
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/maintenance/vd_states.h"

#include "tests/engine/cluster/cluster_cache_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using namespace vd_cache_test;

// The serialised lengths of the cluster's blocklets without references.
int64_t unreferenced_bytes(vd_cluster_t *c) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    int64_t bytes = 0;
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t); ++i)
        if (vd_cluster_blocklets_get_reference_count(t, i) == 0)
            bytes += vd_cluster_blocklets_get_serialised_length(t, i);
    return bytes;
}

// Clusters 1 to 4 of three blocklets each; the listed blocklets lose their only reference.
void make_pool(cache_fixture &f, const std::map<uint32_t, std::vector<uint32_t>> &dropped) {
    std::mt19937_64 rng(621);
    for (uint32_t n = 1; n <= 4; ++n) {
        vd_cluster_t *c = f.checkout(n, VD_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(c, nullptr);
        model_cluster m;
        fill(f, c, m, rng, 3);
        auto it = dropped.find(n);
        if (it != dropped.end())
            for (uint32_t i : it->second)
                vd_cluster_decrement_blocklet_reference_count(f.stats.s, f.log.log(), c, i, 1,
                                                              nullptr);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    }
    ASSERT_ZR_OK(vd_cluster_cache_flush(f.cache, f.log.log()));
}

// A recount from wrong figures ends where the figures kept all along were: clusters count once
// however often they are checked out, a cluster not lent out is not counted, and changes at
// check-in during the recount are kept on top.
TEST(VdClusterCacheUpgrade, TheRecountMatchesTheFiguresKeptAllAlong) {
    cache_fixture f(8, 4);
    make_pool(f, {{1, {0, 2}}, {3, {1}}});
    const int64_t kept_bytes = f.count(VD_STAT_DELETED_BYTES);
    const int64_t kept_clusters = f.count(VD_STAT_DELETED_CLUSTERS);
    ASSERT_GT(kept_bytes, 0);
    ASSERT_EQ(kept_clusters, 2);
    f.close();

    vd_states_set(f.states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 1);
    vd_states_set(f.states, VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 1);
    vd_statistics_set(f.stats.s, nullptr, VD_STAT_DELETED_BYTES, 999999);
    vd_statistics_set(f.stats.s, nullptr, VD_STAT_DELETED_CLUSTERS, 77);
    f.open();
    ASSERT_NE(f.cache->upgrade, nullptr);
    EXPECT_EQ(f.count(VD_STAT_DELETED_BYTES), 0);
    EXPECT_EQ(f.count(VD_STAT_DELETED_CLUSTERS), 0);

    int64_t bytes1 = 0;
    for (int pass = 0; pass < 2; ++pass) {
        vd_cluster_t *c = f.checkout(1);
        ASSERT_NE(c, nullptr);
        bytes1 = unreferenced_bytes(c);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        EXPECT_EQ(f.count(VD_STAT_DELETED_BYTES), bytes1) << pass;
        EXPECT_EQ(f.count(VD_STAT_DELETED_CLUSTERS), 1) << pass;
    }
    // Cluster 2 has every blocklet referenced; cluster 3 is asked for only if cached (it is not).
    vd_cluster_t *c = f.checkout(2);
    ASSERT_NE(c, nullptr);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    EXPECT_EQ(f.checkout(3, VD_CLUSTER_CACHE_CACHED_ONLY), nullptr);
    EXPECT_EQ(f.count(VD_STAT_DELETED_BYTES), bytes1);
    EXPECT_EQ(f.count(VD_STAT_DELETED_CLUSTERS), 1);
    c = f.checkout(3);
    ASSERT_NE(c, nullptr);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    EXPECT_EQ(f.count(VD_STAT_DELETED_BYTES), kept_bytes);
    EXPECT_EQ(f.count(VD_STAT_DELETED_CLUSTERS), kept_clusters);

    // Cluster 2 loses a reference while the recount runs: counted at once, not again later.
    c = f.checkout(2);
    ASSERT_NE(c, nullptr);
    vd_cluster_decrement_blocklet_reference_count(f.stats.s, f.log.log(), c, 1, 1, nullptr);
    const int64_t bytes2 = unreferenced_bytes(c);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    EXPECT_EQ(f.count(VD_STAT_DELETED_BYTES), kept_bytes + bytes2);
    EXPECT_EQ(f.count(VD_STAT_DELETED_CLUSTERS), kept_clusters + 1);
    c = f.checkout(2, VD_CLUSTER_CACHE_RELOAD);
    ASSERT_NE(c, nullptr);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    EXPECT_EQ(f.count(VD_STAT_DELETED_BYTES), kept_bytes + bytes2);
    EXPECT_EQ(f.count(VD_STAT_DELETED_CLUSTERS), kept_clusters + 1);

    // The verify ends both recounts; the first leaves the other running.
    vd_cluster_cache_end_deleted_bytes_upgrade(f.cache);
    EXPECT_NE(f.cache->upgrade, nullptr);
    vd_cluster_cache_end_deleted_clusters_upgrade(f.cache);
    EXPECT_EQ(f.cache->upgrade, nullptr);
    vd_cluster_cache_end_deleted_clusters_upgrade(f.cache);
}

// Which recount runs is the states' choice; a pool without clusters has nothing to recount.
TEST(VdClusterCacheUpgrade, OneRecountOrNone) {
    struct row {
        const char *name;
        int64_t bytes_state, clusters_state;
        bool clusters_made;
        bool running;
        int64_t bytes_after, clusters_after; // -1: the kept figure
    };
    const row rows[] = {
        {"deleted bytes only", 1, 0, true, true, -1, 77},
        {"deleted clusters only", 0, 1, true, true, 999999, -1},
        {"neither", 0, 0, true, false, 999999, 77},
        {"no clusters yet", 1, 1, false, false, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cache_fixture f(8, 4);
        if (r.clusters_made)
            make_pool(f, {{1, {0}}, {4, {2}}});
        const int64_t kept_bytes = f.count(VD_STAT_DELETED_BYTES);
        const int64_t kept_clusters = f.count(VD_STAT_DELETED_CLUSTERS);
        f.close();
        vd_states_set(f.states, VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES, r.bytes_state);
        vd_states_set(f.states, VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, r.clusters_state);
        vd_statistics_set(f.stats.s, nullptr, VD_STAT_DELETED_BYTES, 999999);
        vd_statistics_set(f.stats.s, nullptr, VD_STAT_DELETED_CLUSTERS, 77);
        f.open();
        EXPECT_EQ(f.cache->upgrade != nullptr, r.running);
        for (uint32_t n = 1; r.clusters_made && n <= 4; ++n) {
            vd_cluster_t *c = f.checkout(n);
            ASSERT_NE(c, nullptr);
            ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        }
        EXPECT_EQ(f.count(VD_STAT_DELETED_BYTES), r.bytes_after < 0 ? kept_bytes : r.bytes_after);
        EXPECT_EQ(f.count(VD_STAT_DELETED_CLUSTERS),
                  r.clusters_after < 0 ? kept_clusters : r.clusters_after);
    }
}

// Cluster 0 is no cluster: the check-out reports it and answers an error, and holds nothing.
TEST(VdClusterCache, ACheckoutOfClusterZero) {
    cache_fixture f(4, 2);
    vd_cluster_t *c = nullptr;
    {
        zr_test::assert_capture asserts;
        zr_errstack_t *error = vd_cluster_cache_checkout_no_budget(f.cache, f.log.log(), 0, 0, &c);
        EXPECT_EQ(asserts.only(), "Bad cluster number.");
        ASSERT_NE(error, nullptr);
        zr_errstack_destroy(error);
    }
    EXPECT_EQ(c, nullptr);
    c = f.checkout(1);
    ASSERT_NE(c, nullptr);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
}

// A flush writes the modified clusters nobody holds and leaves a held one to its holder.
TEST(VdClusterCache, AFlushSkipsHeldClusters) {
    cache_fixture f(4, 4);
    std::mt19937_64 rng(622);
    model_cluster m1, m2;
    vd_cluster_t *one = f.checkout(1, VD_CLUSTER_CACHE_COMPLETE);
    vd_cluster_t *two = f.checkout(2, VD_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    fill(f, one, m1, rng, 2);
    fill(f, two, m2, rng, 2);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, one));
    ASSERT_ZR_OK(vd_cluster_cache_flush(f.cache, f.log.log()));
    EXPECT_FALSE(vd_cluster_is_modified(f.entry(1)->cluster));
    EXPECT_TRUE(vd_cluster_is_modified(two));
    EXPECT_EQ(vd_cluster_get_blocklet_count(two), 2u);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, two));
    ASSERT_ZR_OK(vd_cluster_cache_flush(f.cache, f.log.log()));
    EXPECT_FALSE(vd_cluster_is_modified(f.entry(2)->cluster));
    f.close();
    f.open();
    for (auto [n, m] : {std::pair<uint32_t, model_cluster *>{1, &m1}, {2, &m2}}) {
        vd_cluster_t *c = f.checkout(n);
        ASSERT_NE(c, nullptr);
        expect_holds(f, c, *m);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    }
}

} // namespace
