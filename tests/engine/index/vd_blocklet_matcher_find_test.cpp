// Candidate clusters tested against a hash through a pool's index and cluster cache: the
// blocklet, its copy and the verify test each find the cluster they are for; a candidate no
// cluster has is logged and passed over; a budget that refuses every candidate is counted once.
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

// The width handed over with the hash in every matcher call below; the lock and insert calls take
// the hash without one.
constexpr uint32_t WIDTH = 16;

// Member order matters: the log and the directory are built before the pool that uses them, and
// outlive it on the way down. The destructor body runs before any member goes, so the lock is
// released while the pool's index still exists.
struct find_fixture {
    korvane_test::TempDir dir{"matcher_find"};
    vd_test::log_capture log;
    korvane_test::component_pool p{dir.path()};
    std::vector<std::vector<uint8_t>> blocklets;
    korvane_test::component_pool_stored stored;
    // Zeroed at the start because the destructor asks whether it is locked even when no test ever
    // took it. There is one lock per fixture, so a cycle has to be unlocked before another is
    // locked.
    vd_cycle_lock_t lock{};

    find_fixture() {
        // Set before the open, so that whatever the open logs is captured too.
        p.log = log.log();
        EXPECT_ZR_OK(p.open());
        // A fixed seed gives the same six blocklets on every run.
        std::mt19937_64 rng{109};
        for (int i = 0; i < 6; ++i) {
            // Lengths run from 4000 to 7999, so a length minus one is still a plausible length
            // that differs from the real one.
            std::vector<uint8_t> b(4000 + rng() % 4000);
            for (auto &x : b)
                x = static_cast<uint8_t>(rng());
            blocklets.push_back(b);
        }
        std::vector<uint8_t> tag(p.tag_width(), 0x11);
        // Fills clusters and copies by blocklet position: clusters[3] and copies[3] belong to
        // blocklets[3].
        EXPECT_ZR_OK(p.store(tag, blocklets, korvane_test::COMPONENT_POOL_COPY, &stored));
    }
    // A failed ASSERT leaves a test in the middle, and the first test never unlocks by itself;
    // this covers both. The check avoids a second unlock after a test that has already released
    // its lock.
    ~find_fixture() {
        if (vd_cycle_lock_is_locked(&lock))
            vd_index_unlock_cycle(p.pool->index, log.log(), &lock);
    }
    std::vector<uint8_t> hash(int i) { return p.hash_of(blocklets[i]); }
    // The lock covers the cycle of this hash, so the lookups and inserts that follow must use the
    // same hash.
    void lock_for(const std::vector<uint8_t> &h) {
        vd_index_lock_cycle(p.pool->index, log.log(), h.data(), &lock);
    }
    // Maps no cluster to 0, which lets a table row write "nothing matches" as an expected number
    // of 0.
    uint32_t number_of(vd_cluster_t *c) { return c == nullptr ? 0 : vd_cluster_get_number(c); }
    void check_in(vd_cluster_t *c) {
        if (c != nullptr) {
            EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        }
    }
};

} // namespace

// Each entry point in turn over one stored blocklet with a copy in another cluster.
TEST(VdBlockletMatcherFind, EachEntryPointFindsTheClusterItIsFor) {
    find_fixture f;
    const auto h = f.hash(3);
    const uint32_t home = f.stored.clusters[3], copy = f.stored.copies[3];
    // A copy numbered 0 would look like "no match" in the table, and one equal to home would make
    // the skip cases meaningless.
    ASSERT_NE(copy, 0u);
    ASSERT_NE(copy, home);
    const uint32_t length = static_cast<uint32_t>(f.blocklets[3].size());
    vd_statistics_t *stats = f.p.pool->statistics;
    vd_index_t *index = f.p.pool->index;
    // One lock serves the whole test, since every call looks up the same hash.
    f.lock_for(h);

    struct {
        const char *name;
        std::function<zr_errstack_t *(vd_cluster_t **, int64_t *, uint32_t *)> run;
        uint32_t expected; // 0: nothing matches
    } cases[] = {
        {"in index",
         [&](vd_cluster_t **c, int64_t *i, uint32_t *k) {
             return vd_blocklet_matcher_find_in_index(index, stats, f.p.view(), f.log.log(),
                                                      nullptr, h.data(), WIDTH, length, 0, &f.lock,
                                                      c, i, k);
         },
         home},
        {"in index, other length",
         [&](vd_cluster_t **c, int64_t *i, uint32_t *k) {
             // The hash fits but the length is one short, so the candidate is turned down and
             // reported as a collision.
             return vd_blocklet_matcher_find_in_index(index, stats, f.p.view(), f.log.log(),
                                                      nullptr, h.data(), WIDTH, length - 1, 0,
                                                      &f.lock, c, i, k);
         },
         0},
        {"copy, home skipped",
         [&](vd_cluster_t **c, int64_t *i, uint32_t *k) {
             return vd_blocklet_matcher_find_copy(index, stats, f.p.view(), f.log.log(), nullptr,
                                                  home, h.data(), WIDTH, &f.lock, c, i, k);
         },
         copy},
        {"copy, the copy skipped",
         [&](vd_cluster_t **c, int64_t *i, uint32_t *k) {
             // Home still holds the blocklet, yet the answer is nothing: the blocklet in its home
             // cluster does not count as a copy. The repair search below, told that the copy is
             // damaged, does accept home.
             return vd_blocklet_matcher_find_copy(index, stats, f.p.view(), f.log.log(), nullptr,
                                                  copy, h.data(), WIDTH, &f.lock, c, i, k);
         },
         0},
        {"repair, home damaged",
         [&](vd_cluster_t **c, int64_t *i, uint32_t *k) {
             return vd_blocklet_matcher_find_for_repair(index, stats, f.p.view(), f.log.log(),
                                                        nullptr, home, h.data(), WIDTH, &f.lock, c,
                                                        i, k);
         },
         copy},
        {"repair, copy damaged",
         [&](vd_cluster_t **c, int64_t *i, uint32_t *k) {
             return vd_blocklet_matcher_find_for_repair(index, stats, f.p.view(), f.log.log(),
                                                        nullptr, copy, h.data(), WIDTH, &f.lock, c,
                                                        i, k);
         },
         home},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        vd_cluster_t *held = nullptr;
        int64_t blocklet = -7;
        // 7 is neither of the expected values 0 and 1, so a matcher that leaves the count
        // unwritten fails the check.
        uint32_t collided = 7;
        ASSERT_ZR_OK(t.run(&held, &blocklet, &collided));
        EXPECT_EQ(f.number_of(held), t.expected);
        EXPECT_EQ(blocklet >= 0, t.expected != 0);
        if (held != nullptr) {
            // The position reported by the matcher must be the one the cluster itself gives for
            // this hash.
            EXPECT_EQ(vd_cluster_find_blocklet(held, h.data()), blocklet);
        }
        EXPECT_EQ(collided, std::string(t.name) == "in index, other length" ? 1u : 0u);
        f.check_in(held);
    }

    // The third number is larger than both others, so it can be neither: with home 1 and copy 2 it
    // is 4. Home and copy both pass, as verify asks about one named cluster and prefers neither.
    for (const auto &[cluster, expected] :
         {std::pair{home, 1u}, std::pair{copy, 1u}, std::pair{home + copy + 1, 0u}}) {
        uint32_t matched = 7;
        ASSERT_ZR_OK(vd_blocklet_matcher_find_for_verify(
            index, stats, f.p.view(), f.log.log(), cluster, h.data(), WIDTH, &f.lock, &matched));
        EXPECT_EQ(matched, expected) << cluster;
    }

    // The held cluster is given back when another one matches, and kept when it is the one.
    vd_cluster_t *held = nullptr;
    ASSERT_ZR_OK(vd_cluster_view_checkout(f.p.view(), f.log.log(), home, 0, &held));
    int64_t blocklet = -1;
    uint32_t collided = 0;
    ASSERT_ZR_OK(vd_blocklet_matcher_find_in_index(index, stats, f.p.view(), f.log.log(), nullptr,
                                                   h.data(), WIDTH, length, 0, &f.lock, &held,
                                                   &blocklet, &collided));
    EXPECT_EQ(f.number_of(held), home);
    ASSERT_ZR_OK(vd_blocklet_matcher_find_copy(index, stats, f.p.view(), f.log.log(), nullptr, home,
                                               h.data(), WIDTH, &f.lock, &held, &blocklet,
                                               &collided));
    // The matcher swapped home for the copy in the same pointer and gave home back, so a single
    // check-in remains to be done.
    EXPECT_EQ(f.number_of(held), copy);
    f.check_in(held);
}

// Index entries for clusters that do not exist are passed over with a line each; a real
// cluster beside them is still found.
TEST(VdBlockletMatcherFind, ACandidateNoClusterHasIsLoggedAndSkipped) {
    find_fixture f;
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(f.p.view(), f.log.log());
    // With a highest cluster of 2 the entry names cluster 7, and the text must match to the
    // letter.
    const std::string line =
        "Request for non-existent cluster " + std::to_string(highest + 5) + ". Ignored.";
    auto h = f.hash(1);
    h[0] ^= 0x5A; // a key no cluster holds
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "beside a stored blocklet" : "alone");
        if (stored)
            h = f.hash(1);
        // Locked anew in each round, because the second round uses another hash, which may lie in
        // another cycle.
        f.lock_for(h);
        ASSERT_ZR_OK(vd_index_insert(f.p.pool->index, f.log.log(), &f.lock, highest + 5, h.data()));
        // Drops what the store and the insert logged, so the comparison below sees only the
        // lookup's lines.
        f.log.clear();
        vd_cluster_t *held = nullptr;
        int64_t blocklet = -1;
        uint32_t collided = 0;
        ASSERT_ZR_OK(vd_blocklet_matcher_find_in_index(
            f.p.pool->index, f.p.pool->statistics, f.p.view(), f.log.log(), nullptr, h.data(),
            WIDTH, VD_BLOCKLET_MATCH_ANY_LENGTH, 0, &f.lock, &held, &blocklet, &collided));
        EXPECT_EQ(f.number_of(held), stored ? f.stored.clusters[1] : 0u);
        EXPECT_EQ(blocklet >= 0, stored);
        f.check_in(held);
        // The exact log is compared only where the missing cluster is the sole entry put in for
        // the hash; beside a real cluster the test leaves the log open.
        if (!stored) {
            EXPECT_EQ(f.log.at(ZR_LOG_WARNING), std::vector<std::string>{line});
        }
        vd_index_unlock_cycle(f.p.pool->index, f.log.log(), &f.lock);
    }
}

// A budget with no header writes left refuses every candidate: nothing is checked out, nothing
// matches, and the refusal is counted once for the whole walk.
TEST(VdBlockletMatcherFind, ABudgetRefusingEveryCandidateIsCountedOnce) {
    find_fixture f;
    const auto h = f.hash(2);
    vd_blob_budget_t *budget = vd_blob_budget_create(1 << 20, 0, 0, VD_BLOB_BUDGET_MASK_ALL);
    zr_array_t *clusters = zr_array_create(sizeof(uint32_t));
    // With an empty list nothing could be refused, and the count below would prove nothing. The
    // candidates come from the cluster cache, so this test takes no index lock.
    ASSERT_GE(vd_cluster_view_find_cached_clusters(f.p.view(), h.data(), clusters), 1u);
    // Compared as a difference, so refusals counted earlier do not matter.
    const int64_t before = f.p.statistic(VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE);
    vd_cluster_t *held = nullptr;
    int64_t blocklet = 5;
    // Starting values differ from the expected 0 and -1, which shows that a refused walk still
    // writes its results.
    uint32_t matched = 7, collided = 7;
    ASSERT_ZR_OK(vd_blocklet_matcher_find_in_view(
        f.p.pool->statistics, f.p.view(), f.log.log(), budget, clusters, h.data(), WIDTH,
        VD_BLOCKLET_MATCH_ANY_LENGTH, 0, &matched, &held, &blocklet, &collided));
    EXPECT_EQ(matched, 0u);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(blocklet, -1);
    EXPECT_EQ(f.p.statistic(VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), before + 1);

    // The same walk with the budget left out matches the cached cluster.
    ASSERT_ZR_OK(vd_blocklet_matcher_find_in_view(
        f.p.pool->statistics, f.p.view(), f.log.log(), nullptr, clusters, h.data(), WIDTH,
        VD_BLOCKLET_MATCH_ANY_LENGTH, 0, &matched, &held, &blocklet, &collided));
    // The list is the same as before, so the earlier miss was due to the budget and not to a
    // missing candidate.
    EXPECT_EQ(matched, 1u);
    EXPECT_EQ(f.number_of(held), f.stored.clusters[2]);
    f.check_in(held);
    zr_array_destroy(clusters);
    vd_blob_budget_destroy(budget);
}
