// The cycle iterator: batches over a range, the numbers it gives, and a read that fails.
#include "engine/index/vd_cycle_iterator.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

using namespace vd_index_test;
namespace tfs = korvane_test::fault_fs;

// Stores ten cycles at positions 0 to 9, with one entry apiece derived from the position, and
// reads them back through the iterator in batches of four. The stored numbers are wrong on
// purpose, so a right number must come from the position and not from the header. An empty range
// and an injected read error then cover the two cases that hand out no cycle: the first is a
// success, the second an error after which the same iterator can go on.
TEST(VdCycleIterator, BatchesNumbersAndAFailedRead) {
    settings_record s(4);
    korvane_test::TempDir dir;
    data_file file(dir.path(), s.s);
    for (uint32_t c = 0; c < 10; ++c) {
        cycle_ptr cycle = make_cycle(s.s, 100 + c, 0, 0); // stored numbers that are wrong
        vd_cycle_insert_entry(cycle.get(), nullptr, 1 + c, c);
        // The write below goes by the cycle's own number, so it must be c here; the raw array
        // write after it then puts 100 + c over the same block.
        vd_cycle_set_number(cycle.get(), c);
        ASSERT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, cycle.get()));
        vd_cycle_set_number(cycle.get(), 100 + c);
        int64_t grown = 0;
        ASSERT_ZR_OK(vd_timed_disk_array_write_grow(nullptr, nullptr, file.array, c, 1, cycle.get(),
                                                    &grown));
    }
    vd_test::statistics_record stats;
    vd_cycle_context_t x{file.array, nullptr, stats.s, s.s, nullptr};
    vd_cycle_iterator_t *it = vd_cycle_iterator_create(&x, 4, 0, 10);
    for (uint32_t c = 0; c < 10; ++c) {
        vd_cycle_t *cycle = nullptr;
        ASSERT_ZR_OK(vd_cycle_iterator_next(it, &cycle));
        ASSERT_NE(cycle, nullptr);
        EXPECT_EQ(vd_cycle_get_number(cycle), c);
        EXPECT_GE(vd_cycle_find_entry(cycle, 1 + c, c), 0);
        // Ten cycles in batches of four come as 4, 4 and 2, so the capacity falls to 2 from cycle
        // 8 on.
        EXPECT_EQ(it->capacity, c < 8 ? 4u : 2u);
    }
    // The non-null start value shows that the end of the range sets the output to null.
    vd_cycle_t *none = reinterpret_cast<vd_cycle_t *>(1);
    ASSERT_ZR_OK(vd_cycle_iterator_next(it, &none));
    EXPECT_EQ(none, nullptr);
    vd_cycle_iterator_destroy(it);

    it = vd_cycle_iterator_create(&x, 4, 3, 0);
    none = reinterpret_cast<vd_cycle_t *>(1);
    ASSERT_ZR_OK(vd_cycle_iterator_next(it, &none));
    EXPECT_EQ(none, nullptr);
    vd_cycle_iterator_destroy(it);

    // A failed batch hands out nothing; the next call reads the same batch again.
    it = vd_cycle_iterator_create(&x, 4, 2, 3);
    {
        tfs::layer fs(dir.path());
        fs.inject({tfs::kind::read, 1, EIO, 0, UINT64_MAX});
        vd_cycle_t *cycle = nullptr;
        zr_errstack_t *error = vd_cycle_iterator_next(it, &cycle);
        ASSERT_NE(error, nullptr);
        zr_errstack_destroy(error);
        EXPECT_EQ(cycle, nullptr);
    }
    vd_cycle_t *cycle = nullptr;
    ASSERT_ZR_OK(vd_cycle_iterator_next(it, &cycle));
    ASSERT_NE(cycle, nullptr);
    EXPECT_EQ(vd_cycle_get_number(cycle), 2u);
    vd_cycle_iterator_destroy(it);
}
