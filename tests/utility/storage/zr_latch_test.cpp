// Latches keep the first value off their initial one in mind; counter sets add per counter.
#include "utility/storage/zr_latch.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// Checks latches and counter sets by their visible results, and latches also by the guard words
// around their state. A latch must be initialised before use and is dead once finalised; the
// guards are how a call notices either breach, reported as a captured assertion. Counter sets are
// created, added to by index and destroyed.
TEST(ZrLatch, LeavesItsInitialValueAndNeverReturns) {
    struct step {
        uint32_t set, reads;
    };
    struct row {
        uint32_t initial;
        std::vector<step> steps;
    };
    // Setting the initial value has no effect once the latch has left it, while any other value
    // replaces the current one: from 7, setting 3, 7, 0 reads 3, 3, 0. The last row shows that 0
    // is not special.
    const row rows[] = {
        {0, {{1, 1}, {0, 1}, {2, 2}}},
        {7, {{7, 7}, {3, 3}, {7, 3}, {0, 0}}},
        {UINT32_MAX, {{UINT32_MAX, UINT32_MAX}, {0, 0}, {UINT32_MAX, 0}}},
    };
    for (const row &r : rows) {
        zr_latch_t latch;
        zr_latch_initialise(&latch, r.initial);
        EXPECT_EQ(zr_latch_get(&latch), r.initial);
        for (const step &s : r.steps) {
            zr_latch_set(&latch, s.set);
            EXPECT_EQ(zr_latch_get(&latch), s.reads)
                << "initial " << r.initial << ", set " << s.set;
        }
        zr_latch_finalise(&latch);
    }
}

TEST(ZrLatch, ChecksNameWhatIsWrong) {
    zr_test::assert_capture asserts;
    zr_latch_initialise(nullptr, 0);
    EXPECT_EQ(asserts.only(), "NULL latch object.");

    zr_latch_t latch;
    zr_latch_initialise(&latch, 0);
    zr_latch_finalise(&latch);
    EXPECT_EQ(latch.head_guard, ZR_LATCH_HEAD_DEAD);
    EXPECT_EQ(latch.tail_guard, ZR_LATCH_TAIL_DEAD);
    asserts.clear();
    zr_latch_set(&latch, 1);
    EXPECT_EQ(asserts.only(), "Invalid latch leading magic.");

    zr_latch_initialise(&latch, 0);
    // Initialising again made both guards valid, so spoiling the tail alone gets past the leading
    // check and reaches the trailing one.
    latch.tail_guard = 0;
    asserts.clear();
    zr_latch_get(&latch);
    EXPECT_EQ(asserts.only(), "Invalid latch trailing magic.");
}

TEST(ZrCounterSet, CountersStartAtZeroAndAddSignedAmountsApart) {
    zr_counter_set_t *set = zr_counter_set_create();
    for (uint32_t i = 0; i < ZR_COUNTER_SET_SIZE; ++i)
        EXPECT_EQ(zr_counter_set_get(set, i), 0) << i;
    zr_counter_set_add(set, 0, 5);
    zr_counter_set_add(set, 0, -7);
    zr_counter_set_add(set, 15, INT64_MAX);
    zr_counter_set_add(set, 15, 1); // wraps as the 64-bit counter it is
    EXPECT_EQ(zr_counter_set_get(set, 0), -2);
    EXPECT_EQ(zr_counter_set_get(set, 15), INT64_MIN);
    EXPECT_EQ(zr_counter_set_get(set, 1), 0);
    zr_counter_set_destroy(set);
}

} // namespace
