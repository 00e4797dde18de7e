// The front end under many threads: totals and peak stay exact.
#include "utility/core/zr_mem.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ZrMemConcurrency, TotalsStayExactUnderParallelUse) {
    zr_mem_bank_t bank;
    zr_mem_bank_initialise(&bank, "parallel");
    zr_mem_bank_t *saved = zr_mem_get_bank();
    zr_mem_set_bank(&bank);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < 2000; ++i) {
                void *block = zr_mem_alloc(16 + t + i % 64);
                void *second = zr_mem_alloc(32);
                ASSERT_EQ(zr_mem_realloc(&block, 100 + i % 50), 1);
                zr_mem_free(block);
                zr_mem_free(second);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    zr_mem_set_bank(saved);
    EXPECT_EQ(zr_mem_bank_get_allocated(&bank), 0u);
    EXPECT_GT(zr_mem_bank_get_peak(&bank), 0u);
    // At most four threads each held their two largest blocks (counted twice while resizing).
    EXPECT_LE(zr_mem_bank_get_peak(&bank), 4u * ((82 + 16) + (149 + 16) + (32 + 16)));
    zr_mem_bank_finalise(&bank);
}

} // namespace
