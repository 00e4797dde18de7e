// A counter of a set takes adds from several threads at once without losing any.
#include "utility/storage/zr_latch.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ZrCounterSetConcurrency, TwoThreadsAddingAMillionOnesEachLeaveTwoMillion) {
    zr_counter_set_t *set = zr_counter_set_create();
    auto adder = [set] {
        for (int i = 0; i < 1000000; ++i)
            zr_counter_set_add(set, 9, 1);
    };
    std::thread a(adder), b(adder);
    a.join();
    b.join();
    EXPECT_EQ(zr_counter_set_get(set, 9), 2000000);
    EXPECT_EQ(zr_counter_set_get(set, 8), 0);
    zr_counter_set_destroy(set);
}

} // namespace
