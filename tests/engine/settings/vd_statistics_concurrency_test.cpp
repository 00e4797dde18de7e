// Counting into one statistics record from many threads.
#include "engine/settings/vd_statistics.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Eight threads add to the same counters of one record without a lock of their own, and after they
// are joined the totals must be exact, so an update lost between threads shows up as a wrong sum.
TEST(VdStatisticsConcurrency, EightThreadsEndWithExactTotals) {
    vd_statistics_t *stats = nullptr;
    ASSERT_ZR_OK(vd_statistics_create(&stats));
    constexpr int threads = 8, rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([stats, t] {
            for (int i = 0; i < rounds; ++i) {
                vd_statistics_add(stats, nullptr, VD_STAT_READ_COUNT, 1);
                // Each thread adds its own amount, 1 to 8, which sum to 36 per round: 36 x 20000 =
                // 720000 written bytes in the end.
                vd_statistics_add2(stats, nullptr, VD_STAT_READ_BYTES, 4096, VD_STAT_WRITE_BYTES,
                                   t + 1);
                // Up and down again: the counter ends where it began.
                vd_statistics_add(stats, nullptr, VD_STAT_DISK, (i % 2) != 0 ? -3 : 3);
            }
        });
    // Joining first makes the additions visible to the reads below. The record must also outlive
    // the threads, which hold its plain pointer.
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(vd_statistics_get(stats, VD_STAT_READ_COUNT), int64_t{threads} * rounds);
    EXPECT_EQ(vd_statistics_get(stats, VD_STAT_READ_BYTES), int64_t{threads} * rounds * 4096);
    EXPECT_EQ(vd_statistics_get(stats, VD_STAT_WRITE_BYTES), int64_t{rounds} * (1 + 8) * 8 / 2);
    EXPECT_EQ(vd_statistics_get(stats, VD_STAT_DISK), 0);
    EXPECT_TRUE(vd_statistics_is_dirty(stats));
    vd_statistics_destroy(stats);
}

} // namespace
