// Error stacks made, grown and destroyed by many threads at once give every frame back.
#include "utility/core/zr_errstack.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Four threads each run 500 rounds of create, add, copy, compare, format and destroy on stacks of
// their own, so only the frame area behind them is shared. The frame count must end where it
// began, and it is read only after the joins.
TEST(ZrErrstackConcurrency, FramesComeBackUnderParallelUse) {
    uint32_t before = zr_errstack_frames_taken();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                zr_errstack_t *s = zr_errstack_create(static_cast<uint32_t>(t), "thread %d", t);
                zr_errstack_add(s, "round %d", i);
                zr_errstack_t *copy = zr_errstack_copy(s);
                EXPECT_TRUE(zr_errstack_equal(s, copy));
                EXPECT_STREQ(
                    zr_errstack_get_text(copy, 3),
                    ("round " + std::to_string(i) + " thread " + std::to_string(t)).c_str());
                // keep_first destroys the copy and returns s, so this one line releases both
                // stacks.
                zr_errstack_destroy(zr_errstack_keep_first(s, copy));
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(zr_errstack_frames_taken(), before);
}

} // namespace
