// Compaction of a pool's cluster through a transaction's view: the index loses the entries of
// exactly the blocklets that went, and a cluster someone else holds is left for later.
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_compact.h"
#include "engine/cluster/vd_cluster_table.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vd_delete_rig;

// One cluster is compacted twice through the same view: first while the cache has lent it to
// another caller, which must change nothing, then after it is back. The flag in the cluster table
// and the hash index are checked after both runs.
TEST(VdClusterCompactPool, IndexEntriesGoWithTheBlockletsAndHeldClustersWait) {
    korvane_test::TempDir dir{"compact_view"};
    vd_test::log_capture log;
    korvane_test::component_pool p(dir.path());
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    std::mt19937_64 rng{109};
    const auto data = blocklets(rng, 5, 4096);
    korvane_test::component_pool_stored stored;
    ASSERT_ZR_OK(p.store(tag_of(1, p.tag_width()), data, 0, &stored));
    // The steps below name this one cluster, so all five blocklets have to land in it; a second
    // cluster would make the index checks against n fail for reasons unrelated to compaction.
    const uint32_t n = stored.clusters[0];
    for (uint32_t c : stored.clusters)
        ASSERT_EQ(c, n);
    ASSERT_ZR_OK(p.commit());

    // Blocklets 1 and 3 lose their references; the cluster is flagged at its check-in.
    vd_cluster_t *c = nullptr;
    ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), p.log, n, 0, &c));
    ASSERT_NE(c, nullptr);
    uint64_t expected = 0;
    // The position in the cluster is looked up by hash rather than taken from the order of data.
    // The lengths summed here are what the second compaction must report as freed.
    for (int i : {1, 3}) {
        const auto b = uint32_t(vd_cluster_find_blocklet(c, p.hash_of(data[i]).data()));
        vd_cluster_blocklet_t record;
        vd_cluster_get_blocklet_record(c, b, &record);
        expected += record.serialised_length;
        vd_cluster_decrement_blocklet_reference_count(p.pool->statistics, p.log, c, b, 1, nullptr);
    }
    ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    uint32_t flagged = 0;
    ASSERT_ZR_OK(vd_cluster_view_test_table_flags(p.view(), p.log, n, VD_CLUSTER_TABLE_COMPACT, 0,
                                                  &flagged));
    EXPECT_EQ(flagged, 1u);

    // Held by another caller: nothing happens and the flag stays for the next run.
    vd_cluster_cache_t *cache = vd_cluster_view_get_cluster_cache(p.view());
    vd_cluster_t *held = nullptr;
    // This check-out goes straight to the cache beneath the view, so the compaction finds the
    // cluster already lent out.
    ASSERT_ZR_OK(vd_cluster_cache_checkout_no_budget(cache, p.log, n, 0, &held));
    ASSERT_NE(held, nullptr);
    // Both results start at values the skipped run must not leave behind, which proves that they
    // are written even when nothing is compacted.
    uint64_t freed = 99;
    bool compacted = true;
    ASSERT_ZR_OK(vd_cluster_compact(p.pool, p.view(), n, &freed, p.log, &compacted));
    EXPECT_FALSE(compacted);
    EXPECT_EQ(freed, 0u);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(cache, held));
    ASSERT_ZR_OK(vd_cluster_view_test_table_flags(p.view(), p.log, n, VD_CLUSTER_TABLE_COMPACT, 0,
                                                  &flagged));
    EXPECT_EQ(flagged, 1u);
    for (const auto &b : data)
        EXPECT_EQ(indexed(p, p.hash_of(b)), std::vector<uint32_t>{n});

    // The holder has checked the cluster in, so the same call now goes through and frees the two
    // lengths summed above.
    ASSERT_ZR_OK(vd_cluster_compact(p.pool, p.view(), n, &freed, p.log, &compacted));
    EXPECT_TRUE(compacted);
    EXPECT_EQ(freed, expected);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Blocklets 1 and 3 must have no index entry and answer -1 for their references; 0, 2 and
        // 4 still point to n with one reference.
        const bool gone = i == 1 || i == 3;
        EXPECT_EQ(indexed(p, p.hash_of(data[i])),
                  gone ? std::vector<uint32_t>{} : std::vector<uint32_t>{n});
        EXPECT_EQ(references(p, n, p.hash_of(data[i])), gone ? -1 : 1);
    }
    ASSERT_ZR_OK(vd_cluster_view_test_table_flags(p.view(), p.log, n, VD_CLUSTER_TABLE_COMPACT, 0,
                                                  &flagged));
    EXPECT_EQ(flagged, 0u);
    ASSERT_ZR_OK(p.close());
}

} // namespace
