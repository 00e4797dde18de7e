// Compaction threads over one transaction's view: four threads compact flagged clusters of a
// pool while the dispatcher hands them out; afterwards no cluster is flagged and every kept
// blocklet reads back whole.
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/maintenance/vd_compact.h"
#include "tests/engine/maintenance/delete_rig.h"

namespace {

using namespace vd_delete_rig;

TEST(VdCompactConcurrency, FourThreadsCompactEveryFlaggedCluster) {
    delete_pool f(
        {{VD_SETTING_COMPACT_THREAD_COUNT, 4}, {VD_SETTING_COMPACT_CLUSTERS_BATCH_COUNT, 5}});
    // BLOBs of four blocklets, one cluster each; one blocklet of each cluster loses its count.
    std::vector<std::vector<std::vector<uint8_t>>> kept;
    std::vector<uint32_t> numbers;
    for (uint32_t n = 1; n <= 12; ++n) {
        auto data = blocklets(f.rng, 4, 12000);
        korvane_test::component_pool_stored stored;
        ASSERT_ZR_OK(f.p.store(f.tag(n), data, 0, &stored));
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(f.p.view(), f.p.log, stored.clusters[n % 4], 0, &c));
        ASSERT_NE(c, nullptr);
        const auto i = uint32_t(vd_cluster_find_blocklet(c, f.p.hash_of(data[n % 4]).data()));
        vd_cluster_decrement_blocklet_reference_count(f.p.pool->statistics, f.p.log, c, i, 1,
                                                      nullptr);
        numbers.push_back(stored.clusters[n % 4]);
        ASSERT_ZR_OK(vd_cluster_view_checkin(f.p.view(), c));
        data.erase(data.begin() + (n % 4));
        kept.push_back(data);
    }
    ASSERT_ZR_OK(f.p.commit());
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    // A cluster an eviction holds for a moment waits for the next run.
    for (int run = 0; run < 5; ++run) {
        bool cancelled = true;
        ASSERT_ZR_OK(vd_compact_run(f.p.transaction, &cancelled, f.p.log));
        EXPECT_FALSE(cancelled);
        bool any = false;
        for (uint32_t c : numbers)
            any = any || f.flagged_for_compaction(c);
        if (!any)
            break;
    }
    for (uint32_t c : numbers)
        EXPECT_FALSE(f.flagged_for_compaction(c)) << c;
    for (size_t k = 0; k < kept.size(); ++k)
        for (const auto &b : kept[k])
            EXPECT_EQ(indexed(f.p, f.p.hash_of(b)).size(), 1u) << k;
    ASSERT_ZR_OK(f.p.close());
    ASSERT_ZR_OK(f.p.open());
    for (size_t k = 0; k < kept.size(); ++k)
        for (const auto &b : kept[k]) {
            const auto clusters = indexed(f.p, f.p.hash_of(b));
            ASSERT_EQ(clusters.size(), 1u);
            EXPECT_EQ(references(f.p, clusters[0], f.p.hash_of(b)), 1) << k;
            EXPECT_TRUE(read_blocklet(f.p, clusters[0], f.p.hash_of(b)) == b) << k;
        }
    ASSERT_ZR_OK(f.p.close());
}

} // namespace
