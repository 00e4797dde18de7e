// Operation statistics and their observations.
#include "engine/settings/vd_operation_statistics.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(VdOperationStatistics, ReadFromObservations) {
    // Each row gives the text of two observations and what the read must make of them. An
    // expect_input of 7 is the value put in before the read, so it stands for "left alone".
    struct row {
        const char *what;
        const char *valid; // NULL: absent
        const char *input;
        bool expect_valid;
        uint64_t expect_input;
    };
    const row rows[] = {
        {"Yes", "Yes", "100", true, 100},
        {"yes in lower case", "yes", "100", true, 100},
        {"YES", "YES", "0", true, 0},
        {"No", "No", "100", false, 7},
        {"absent", nullptr, "100", false, 7},
        {"empty number", "Yes", "", false, 7},
        {"not a digit", "Yes", "12a", false, 7},
        {"a sign", "Yes", "-1", false, 7},
        {"2^64 - 1", "Yes", "18446744073709551615", true, UINT64_MAX},
        {"2^64", "Yes", "18446744073709551616", false, 7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        zr_observe_t *o = nullptr;
        ASSERT_ZR_OK(zr_observe_create(&o));
        // The absent row makes no observation at all, which is a different case from one holding
        // "No".
        if (r.valid != nullptr)
            zr_observe_update(o, "Operation stats are valid", r.valid, 0);
        zr_observe_update(o, "Input bytes", r.input, 0);
        zr_observe_update(o, "Unique bytes pre-compression", "60", 0);
        zr_observe_update(o, "Unique bytes post-compression", "30", 0);
        vd_operation_statistics_t stats;
        vd_operation_statistics_initialise(&stats);
        // Distinct non-zero counts show whether a refused read leaves them as they were; with
        // zeros, a read that cleared them would look the same.
        vd_operation_statistics_set(&stats, 7, 8, 9);
        vd_operation_statistics_read(&stats, o);
        EXPECT_EQ(stats.valid != 0, r.expect_valid);
        EXPECT_EQ(stats.input_bytes, r.expect_input);
        // The read takes all three numbers or none. With "12a" as input bytes, the well-formed 60
        // and 30 are dropped too, and 8 and 9 stay.
        EXPECT_EQ(stats.unique_bytes_before, r.expect_valid ? 60u : 8u);
        EXPECT_EQ(stats.unique_bytes_after, r.expect_valid ? 30u : 9u);
        zr_observe_destroy(o);
    }
}

TEST(VdOperationStatistics, AddingAndAccumulating) {
    vd_operation_statistics_t a, b;
    vd_operation_statistics_initialise(&a);
    vd_operation_statistics_initialise(&b);
    EXPECT_EQ(a.valid, 0u);
    EXPECT_EQ(a.input_bytes + a.unique_bytes_before + a.unique_bytes_after, 0u);
    vd_operation_statistics_accumulate(&a, &b); // an invalid source changes nothing
    EXPECT_EQ(a.valid, 0u);
    vd_operation_statistics_add(&b, 10, 5, 2); // adding makes it valid
    EXPECT_EQ(b.valid, 1u);
    // Two rounds tell adding from copying: input goes 0, 10, 20 and the bytes after compression 0,
    // 2, 4.
    vd_operation_statistics_accumulate(&a, &b);
    vd_operation_statistics_accumulate(&a, &b);
    EXPECT_EQ(a.valid, 1u);
    EXPECT_EQ(a.input_bytes, 20u);
    EXPECT_EQ(a.unique_bytes_after, 4u);
    // Set replaces the counts where add would sum them. The zeros keep the unique counts of a at
    // 10 and 4 in the next step.
    vd_operation_statistics_set(&b, UINT64_MAX, 0, 0);
    vd_operation_statistics_accumulate(&a, &b); // wraps, as 64-bit sums do
    // 20 + (2^64 - 1) is 2^64 + 19, which leaves 19 in 64 bits.
    EXPECT_EQ(a.input_bytes, 19u);
    vd_operation_statistics_t c;
    vd_operation_statistics_initialise(&c);
    vd_operation_statistics_copy(&c, &a);
    EXPECT_EQ(c.valid, 1u);
    // Two additions of 5, seen through the copy, so this checks both the accumulating and the
    // copying.
    EXPECT_EQ(c.unique_bytes_before, 10u);
    // The capture has to be in place before the guard is broken, so that the assertion is
    // collected for the check below.
    zr_test::assert_capture asserts;
    // Comes last because c is no longer a valid record afterwards: add must notice the damaged
    // guard and assert.
    c.tail_guard = 0;
    vd_operation_statistics_add(&c, 1, 1, 1);
    EXPECT_EQ(asserts.only(), "Mag2.");
}

} // namespace
