// The cluster creator: which numbers are new, the numbers passed over, the cluster limit, and
// clusters given back.
#include "engine/cluster/vd_cluster_creator.h"

#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using vd_cluster_test::pool_setup;

// A creator with the body tree and cluster pool it works on. The directory is the first member, so
// it is destroyed last, after the destructor has closed the tree inside it.
struct creator_fixture {
    korvane_test::TempDir dir{"cluster_creator"};
    pool_setup pool;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_body_tree_t *tree = nullptr;
    vd_cluster_pool_t *clusters = nullptr;
    vd_cluster_creator_t *creator = nullptr;

    creator_fixture(uint32_t count, uint32_t highest, int64_t limit = UINT32_MAX)
        : pool({{VD_SETTING_CLUSTER_BODY_SIZE, 65536}, {VD_SETTING_MAX_CLUSTER_COUNT, limit}}) {
        zr_rope_t *root = zr_rope_create(dir.path().c_str());
        EXPECT_ZR_OK(vd_cluster_body_tree_create(&tree, log.log(), stats.s, root, pool.settings));
        zr_rope_destroy(root);
        EXPECT_ZR_OK(vd_cluster_pool_create(pool.settings, pool.states, 4, log.log(), &clusters));
        EXPECT_ZR_OK(vd_cluster_creator_create(pool.settings, pool.states, stats.s, log.log(),
                                               count, highest, tree, clusters, &creator));
    }
    ~creator_fixture() {
        // Teardown runs against the order of construction, because the creator was given both the
        // pool and the tree.
        vd_cluster_creator_destroy(creator);
        vd_cluster_pool_destroy(clusters, log.log());
        EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, log.log(), true));
    }
    // Creates and hands the object straight back to the pool.
    zr_errstack_t *create(uint32_t n) {
        vd_cluster_t *c = nullptr;
        zr_errstack_t *error = vd_cluster_creator_create_cluster(creator, log.log(), n, &c);
        // On a refusal c stays null and the error goes to the caller, who has to destroy it.
        if (c != nullptr) {
            EXPECT_EQ(vd_cluster_get_number(c), n);
            EXPECT_EQ(vd_cluster_get_modified_type(c) & 0x06, 0x06);
            EXPECT_EQ(vd_cluster_get_blocklet_count(c), 0u);
            vd_cluster_pool_put(clusters, c);
        }
        return error;
    }
    std::vector<uint32_t> new_ones(uint32_t upto) {
        std::vector<uint32_t> out;
        for (uint32_t n = 1; n <= upto; ++n)
            if (vd_cluster_creator_is_new(creator, n))
                out.push_back(n);
        return out;
    }
};

TEST(VdClusterCreator, NewNumbersAndTheLimit) {
    {
        // The pool starts with ten clusters, the highest being 10. Creating 13 passes over 11 and
        // 12, which stay new and are not counted.
        creator_fixture f(10, 10);
        EXPECT_EQ(f.new_ones(14), (std::vector<uint32_t>{11, 12, 13, 14}));
        ASSERT_ZR_OK(f.create(13));
        EXPECT_EQ(f.new_ones(14), (std::vector<uint32_t>{11, 12, 14}));
        EXPECT_EQ(vd_cluster_creator_get_highest(f.creator), 13u);
        ASSERT_ZR_OK(f.create(11)); // passed over before: the highest stays
        EXPECT_EQ(vd_cluster_creator_get_highest(f.creator), 13u);
        EXPECT_EQ(f.new_ones(14), (std::vector<uint32_t>{12, 14}));
        // Ten at the start plus 13 and 11 make 12; the numbers passed over do not count, though
        // the highest is 13.
        EXPECT_EQ(vd_cluster_creator_get_count(f.creator), 12u);
        // A cluster given back is new again and no longer counted.
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_creator_create_cluster(f.creator, f.log.log(), 12, &c));
        vd_cluster_creator_uncreate(f.creator, c);
        EXPECT_EQ(f.new_ones(14), (std::vector<uint32_t>{12, 14}));
        EXPECT_EQ(vd_cluster_creator_get_count(f.creator), 12u);
    }
    {
        // The limit applies to the number, not to how many clusters exist: 100 is accepted as the
        // first cluster and 101 is refused with a count of 1. The refusal leaves the highest, the
        // count and the newness of 101 as they were.
        creator_fixture f(0, 0, 100);
        EXPECT_ZR_OK(f.create(100));
        zr_errstack_t *error = f.create(101);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), 10016u);
        EXPECT_EQ(zr_test::stack_lines(error),
                  "Reached maximum number of clusters. | Vollerand is full.");
        zr_errstack_destroy(error);
        EXPECT_EQ(vd_cluster_creator_get_highest(f.creator), 100u);
        EXPECT_EQ(vd_cluster_creator_get_count(f.creator), 1u);
        EXPECT_TRUE(vd_cluster_creator_is_new(f.creator, 101));
    }
}

// Creations and give-backs in random order against a set of the numbers that are new.
TEST(VdClusterCreator, AModelRun) {
    creator_fixture f(0, 0);
    std::mt19937 rng(62);
    std::set<uint32_t> made;
    uint32_t highest = 0;
    for (int step = 0; step < 3000; ++step) {
        const uint32_t n = 1 + rng() % 300;
        // A number is new when it lies above the highest so far, or below it but was passed over
        // or given back.
        const bool fresh = n > highest || !made.count(n);
        ASSERT_EQ(vd_cluster_creator_is_new(f.creator, n), fresh) << n;
        // About three in four new numbers are created, and about one in five of those is given
        // back at once. Such a number stays out of made, so a later step may draw it again as new.
        if (fresh && rng() % 4 != 0) {
            vd_cluster_t *c = nullptr;
            ASSERT_ZR_OK(vd_cluster_creator_create_cluster(f.creator, f.log.log(), n, &c));
            if (rng() % 5 == 0) {
                vd_cluster_creator_uncreate(f.creator, c);
            } else {
                vd_cluster_pool_put(f.clusters, c);
                made.insert(n);
            }
            // Giving a cluster back does not lower the highest. If 200 is created above a highest
            // of 150 and then given back, the highest is 200, the count is unchanged and 200 is
            // new again.
            highest = std::max(highest, n);
        }
        // Comparing after each step, including those that create nothing, makes a failure show at
        // the step that caused it.
        ASSERT_EQ(vd_cluster_creator_get_count(f.creator), made.size());
        ASSERT_EQ(vd_cluster_creator_get_highest(f.creator), highest);
    }
}

} // namespace
