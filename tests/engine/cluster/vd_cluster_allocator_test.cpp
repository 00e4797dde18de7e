// The reuse table and the allocator: new numbers and reused ones, the limit, runs worth
// switching to, kept numbers, failed batches, fill clusters, and a model run.
#include "engine/cluster/vd_cluster_allocator.h"

#include "engine/cluster/vd_cluster_table.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks which cluster numbers the allocator hands out and which it holds back. The fixture opens
// a cluster table at a given highest number; a test may then set flags in the table directly, and
// start builds the allocator over it. From there numbers move by allocate, mark and release: a
// number handed out stays in the allocator's out list until it is released without keep, and mark
// records whether its cluster is in use or free for reuse. The last test plays random sequences of
// these against sets of its own.
constexpr uint8_t REUSE = VD_CLUSTER_TABLE_REUSE;

// A cluster table opened at a highest number, and an allocator over it.
struct allocator_fixture {
    korvane_test::TempDir dir{"allocator"};
    vd_settings_t *settings = vd_settings_create();
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_table_t *table = nullptr;
    vd_cluster_allocator_t *allocator = nullptr;

    // Opens the table but leaves the allocator null, so that a test can prepare flags before
    // start.
    allocator_fixture(uint32_t highest,
                      std::initializer_list<std::pair<uint32_t, int64_t>> changes = {}) {
        // The settings must be complete before the table opens, since it is given them there.
        for (auto [id, value] : changes)
            vd_settings_set(settings, id, value);
        zr_rope_t *root = zr_rope_create(dir.path().c_str());
        EXPECT_ZR_OK(vd_cluster_table_open(&table, stats.s, log.log(), root, settings, nullptr,
                                           true, highest));
        zr_rope_destroy(root);
    }
    void start() {
        EXPECT_ZR_OK(vd_cluster_allocator_create(&allocator, table, stats.s, log.log(), settings));
    }
    ~allocator_fixture() {
        // The allocator works on the table and is destroyed first. It is null if a test ended
        // before start.
        if (allocator != nullptr)
            vd_cluster_allocator_destroy(allocator);
        if (table != nullptr) {
            EXPECT_ZR_OK(vd_cluster_table_destroy(table));
        }
        vd_settings_destroy(settings);
    }
    // A batch as a vector; the error, when there is one, is handed back.
    zr_errstack_t *allocate(uint32_t count, std::vector<uint32_t> *numbers,
                            uint32_t *fill = nullptr) {
        zr_array_t *array = zr_array_create(4);
        uint32_t f = 0;
        zr_errstack_t *error = vd_cluster_allocator_allocate(allocator, count, &f, array);
        // Emptied first, so that after a failed batch the vector shows just what the allocator
        // left in the array. The tests expect that to be nothing.
        numbers->clear();
        for (uint32_t i = 0; i < zr_array_count(array); ++i)
            numbers->push_back(*static_cast<uint32_t *>(zr_array_get(array, i)));
        zr_array_destroy(array);
        if (fill != nullptr)
            *fill = f;
        return error;
    }
    // For batches that must succeed; an error is recorded as a failure and the numbers come back
    // as they are.
    std::vector<uint32_t> take(uint32_t count) {
        std::vector<uint32_t> numbers;
        EXPECT_ZR_OK(allocate(count, &numbers));
        return numbers;
    }
    void release_all(const std::vector<uint32_t> &numbers, bool keep) {
        for (uint32_t n : numbers)
            vd_cluster_allocator_release(allocator, n, keep);
    }
};

void expect_full(zr_errstack_t *error) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 10016u);
    const uint32_t depth = zr_errstack_get_depth(error);
    EXPECT_STREQ(zr_errstack_get_line(error, depth - 2),
                 "Cluster reuse table reached cluster limit.");
    EXPECT_STREQ(zr_errstack_get_line(error, depth - 1), "Vollerand is full.");
    zr_errstack_destroy(error);
}

TEST(VdClusterAllocator, NewNumbersUpToTheLimitWithoutReuse) {
    allocator_fixture f(
        5, {{VD_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS, 0}, {VD_SETTING_MAX_CLUSTER_COUNT, 8}});
    f.start();
    // The table's highest number is 5 and the limit is 8, which leaves exactly 6, 7 and 8. The
    // next request has to fail although only one number is asked for.
    EXPECT_EQ(f.take(3), (std::vector<uint32_t>{6, 7, 8}));
    std::vector<uint32_t> numbers;
    expect_full(f.allocate(1, &numbers));
    EXPECT_TRUE(numbers.empty());
    f.release_all({6, 7, 8}, false);
}

TEST(VdClusterAllocator, AFullPoolGivesAClusterMarkedReusable) {
    allocator_fixture f(10, {{VD_SETTING_MAX_CLUSTER_COUNT, 10}});
    // A set flag keeps a number from being reused. With 1 to 10 flagged and the highest number
    // already at the limit, there is nothing to give.
    ASSERT_ZR_OK(vd_cluster_table_set_flags_range(f.table, 1, 10, REUSE, true, 0));
    f.start();
    std::vector<uint32_t> numbers;
    expect_full(f.allocate(1, &numbers));
    // Here true means the opposite of the flag: cluster 4 becomes free for reuse.
    ASSERT_ZR_OK(vd_cluster_allocator_mark(f.allocator, 4, true, VD_CLUSTER_TABLE_TAG_PLAIN));
    EXPECT_EQ(f.take(1), (std::vector<uint32_t>{4}));
    // Only one was free: a batch of two fails and leaves 4 out, nothing else.
    ASSERT_ZR_OK(vd_cluster_allocator_mark(f.allocator, 7, true, VD_CLUSTER_TABLE_TAG_PLAIN));
    expect_full(f.allocate(2, &numbers));
    EXPECT_TRUE(numbers.empty());
    // The out list also covers the numbers above the limit, which is how they are kept from being
    // handed out. That makes UINT32_MAX - 10 of them, plus cluster 4.
    EXPECT_EQ(zr_range_list_count(f.allocator->out),
              uint64_t(UINT32_MAX) - 10 + 1); // 4 and above 10
    EXPECT_TRUE(zr_range_list_contains(f.allocator->out, 4, 4));
    // Cluster 7 was available to the failed batch and must still be available after it.
    EXPECT_EQ(f.take(1), (std::vector<uint32_t>{7}));
    f.release_all({4, 7}, false);
}

// A run with few reusable clusters is passed over while new numbers remain, unless it reaches
// the threshold.
TEST(VdClusterAllocator, RunsWorthSwitchingTo) {
    for (int64_t threshold : {1984, 50}) {
        SCOPED_TRACE(threshold);
        // The highest number is 7936, so the first new one is 7937. No limit is set here that
        // would force reuse.
        allocator_fixture f(2 * 3968, {{VD_SETTING_CLUSTER_TABLE_REUSE_THRESHOLD, threshold}});
        ASSERT_ZR_OK(vd_cluster_table_set_flags_range(f.table, 1, 2 * 3968, REUSE, true, 0));
        // Clearing the flag frees 100 clusters, 1001 to 1100, in the middle of numbers that are in
        // use.
        ASSERT_ZR_OK(vd_cluster_table_set_flags_range(f.table, 1001, 1100, REUSE, false, 0));
        f.start();
        const auto numbers = f.take(2);
        // 100 free clusters fall short of 1984, so new numbers are preferred. They exceed 50, so
        // with that threshold the allocator switches to them and starts at 1001.
        if (threshold == 1984)
            EXPECT_EQ(numbers, (std::vector<uint32_t>{7937, 7938}));
        else
            EXPECT_EQ(numbers, (std::vector<uint32_t>{1001, 1002}));
        f.release_all(numbers, false);
    }
}

TEST(VdClusterAllocator, KeptNumbersComeFirst) {
    // A highest number of 0 is an empty pool, whose first new number is 1.
    allocator_fixture f(0);
    f.start();
    const auto first = f.take(4);
    EXPECT_EQ(first, (std::vector<uint32_t>{1, 2, 3, 4}));
    vd_cluster_allocator_release(f.allocator, 3, true);
    vd_cluster_allocator_release(f.allocator, 2, false);
    // A kept number stays in the out list though nobody holds it, so the ordinary search passes
    // over it. Released without keep, 2 leaves the list.
    EXPECT_TRUE(zr_range_list_contains(f.allocator->out, 3, 3));
    EXPECT_FALSE(zr_range_list_contains(f.allocator->out, 2, 2));
    const auto next = f.take(2);
    EXPECT_EQ(next[0], 3u);
    // Which number comes second is left open. It just must not be one of the two still held.
    EXPECT_NE(next[1], 1u);
    EXPECT_NE(next[1], 4u);
    f.release_all({1, 4}, false);
    f.release_all(next, false);
}

// A fill cluster given back waits in the fill list: it is the next batch's fill cluster and never
// one of its new numbers.
TEST(VdClusterAllocator, FillClustersAreNotHandedOutAsNewNumbers) {
    allocator_fixture f(0);
    f.start();
    const auto batch = f.take(4);
    zr_array_t *array = zr_array_create(4);
    for (uint32_t n : batch)
        zr_array_append(array, &n);
    // The array still contains 2, the fill cluster. It must go to the fill list and not also among
    // the kept numbers, or it could be handed out twice.
    vd_cluster_allocator_release_array(f.allocator, 2, array, true);
    zr_array_destroy(array);
    std::vector<uint32_t> numbers;
    uint32_t fill = 0;
    ASSERT_ZR_OK(f.allocate(4, &numbers, &fill));
    EXPECT_EQ(fill, 2u);
    // The other three were kept and return in the order they had in the batch. The fourth number
    // is left open, apart from not being 2.
    EXPECT_EQ(numbers[0], 1u);
    EXPECT_EQ(numbers[1], 3u);
    EXPECT_EQ(numbers[2], 4u);
    for (uint32_t n : numbers)
        EXPECT_NE(n, 2u);
    f.release_all(numbers, false);
    // The fill cluster came back through its own output and not in numbers, so it is released
    // separately.
    vd_cluster_allocator_release(f.allocator, 2, false);
}

// Batches of 1 to 16, releases with and without keep, uses and frees, against a model of who
// holds what: no number twice, none above the limit, none in use, kept numbers first, and a
// failed batch that changes nothing.
TEST(VdClusterAllocator, AModelRun) {
    constexpr uint32_t LIMIT = 300;
    // The low limit makes 1500 steps run into a full pool, and the small block size and threshold
    // bring reuse about within 300 clusters.
    allocator_fixture f(0, {{VD_SETTING_MAX_CLUSTER_COUNT, LIMIT},
                            {VD_SETTING_CLUSTER_TABLE_BLOCK_SIZE, 32},
                            {VD_SETTING_CLUSTER_TABLE_REUSE_THRESHOLD, 20}});
    f.start();
    std::mt19937 rng(20261219);
    // A number from 1 to LIMIT is in one of held, used and kept, or in none of them, which means
    // free.
    std::set<uint32_t> held, used;
    // A stack: the number kept last is expected back first.
    std::vector<uint32_t> kept;
    uint32_t refusals = 0, reused = 0, max_given = 0; // the run must reach both
    for (int step = 0; step < 1500; ++step) {
        SCOPED_TRACE(step);
        const uint32_t op = rng() % 4;
        if (op == 0 || held.empty()) {
            const uint32_t count = rng() % 16 + 1;
            uint32_t free = 0;
            for (uint32_t n = 1; n <= LIMIT; ++n)
                free += held.count(n) == 0 && used.count(n) == 0 &&
                        std::find(kept.begin(), kept.end(), n) == kept.end();
            const uint64_t out_before = zr_range_list_count(f.allocator->out);
            std::vector<uint32_t> numbers;
            zr_errstack_t *error = f.allocate(count, &numbers);
            // Kept numbers can fill a batch as well as free ones. With 10 free and 2 kept, a batch
            // of 12 must succeed and one of 13 must be refused. The threshold must not hide a free
            // number once the new ones have run out.
            if (count > free + kept.size()) {
                expect_full(error);
                ++refusals;
                EXPECT_TRUE(numbers.empty());
                // A refused batch may have picked some numbers before it failed; the unchanged
                // count shows that they were put back.
                EXPECT_EQ(zr_range_list_count(f.allocator->out), out_before);
                continue;
            }
            ASSERT_ZR_OK(error);
            ASSERT_EQ(numbers.size(), count);
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t n = numbers[i];
                if (!kept.empty()) {
                    // If 5 and then 9 were kept, the batch begins with 9 and 5 and goes on with
                    // free numbers.
                    EXPECT_EQ(n, kept.back());
                    kept.pop_back();
                }
                EXPECT_GE(n, 1u);
                EXPECT_LE(n, LIMIT);
                EXPECT_EQ(used.count(n), 0u) << n;
                // Counts a number no higher than the highest given so far, so it has to come
                // before max_given is raised. A kept number that returns counts as well.
                reused += n <= max_given;
                max_given = std::max(max_given, n);
                // The insertion fails if the number is already held, which catches one handed out
                // twice.
                EXPECT_TRUE(held.insert(n).second) << n;
            }
        } else if (op == 1) {
            // A held number: written and given back used, or given back unused.
            auto it = held.begin();
            std::advance(it, rng() % held.size());
            // Copied before the erase, which invalidates the iterator.
            const uint32_t n = *it;
            held.erase(it);
            if (rng() % 2 == 0) {
                // Marked as in use before it is released. Once it has left the out list, the table
                // alone keeps it from being handed out again.
                ASSERT_ZR_OK(
                    vd_cluster_allocator_mark(f.allocator, n, false, VD_CLUSTER_TABLE_TAG_PLAIN));
                used.insert(n);
                vd_cluster_allocator_release(f.allocator, n, false);
            } else {
                const bool keep = rng() % 2 == 0;
                // The cluster was not written, so no mark is needed: without keep the number is
                // simply free again, and with keep it waits for the next batch.
                vd_cluster_allocator_release(f.allocator, n, keep);
                if (keep)
                    kept.push_back(n);
            }
        } else if (!used.empty()) {
            // A cluster emptied: free for reuse.
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            // The number was already released when it was marked as used, so this mark alone makes
            // it available. It is read through the iterator, so the erase comes after.
            ASSERT_ZR_OK(
                vd_cluster_allocator_mark(f.allocator, *it, true, VD_CLUSTER_TABLE_TAG_PLAIN));
            used.erase(it);
        }
    }
    // Guards the test itself: a run without a refusal or a reused number would pass without having
    // tried those paths.
    EXPECT_GT(refusals, 0u);
    EXPECT_GT(reused, 0u);
    // Numbers still held are given back before the fixture destroys the allocator; the kept ones
    // are already with it.
    f.release_all(std::vector<uint32_t>(held.begin(), held.end()), false);
}

} // namespace
