// The walk over every cluster of the log: log order from the oldest live entry, then by number.
#include "engine/cluster/vd_cluster_header_log_iterator.h"

#include "tests/engine/cluster/vd_cluster_header_log_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vd_chl_test::log_fixture;

std::vector<uint32_t> walk(vd_cluster_header_log_t *chl, uint32_t minimum, bool all,
                           uint32_t *count = nullptr) {
    vd_cluster_header_log_iterator_t *it = vd_cluster_header_log_iterator_create(chl, minimum, all);
    std::vector<uint32_t> out;
    for (uint32_t c; (c = vd_cluster_header_log_iterator_next(it)) != 0 && out.size() < 100;)
        out.push_back(c);
    EXPECT_EQ(vd_cluster_header_log_iterator_next(it), 0u); // stays ended
    if (count != nullptr)
        *count = vd_cluster_header_log_iterator_count(it);
    vd_cluster_header_log_iterator_destroy(it);
    return out;
}

TEST(VdClusterHeaderLogIterator, LogOrderThenByNumber) {
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    uint32_t count = 0;
    EXPECT_EQ(walk(f.chl, 5, true, &count), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(walk(f.chl, 5, false).empty());

    // Offsets 0..5 hold 4, 9, 2, 9, 7, 4: live in log order 2 (2), 3 (9), 4 (7), 5 (4).
    ASSERT_ZR_OK(f.append({{4, 1}, {9, 1}, {2, 1}, {9, 2}, {7, 1}, {4, 2}}));
    f.close();
    ASSERT_ZR_OK(f.open()); // the guard is the oldest live entry
    EXPECT_EQ(walk(f.chl, 0, false, &count), (std::vector<uint32_t>{2, 9, 7, 4}));
    EXPECT_EQ(count, 9u);
    // The numbers the log does not hold come after, each once, with the all-clusters flag.
    EXPECT_EQ(walk(f.chl, 11, true, &count),
              (std::vector<uint32_t>{2, 9, 7, 4, 1, 3, 5, 6, 8, 10, 11}));
    EXPECT_EQ(count, 11u);
    // A walk that sees the log move on still returns every cluster once.
    vd_cluster_header_log_iterator_t *it = vd_cluster_header_log_iterator_create(f.chl, 0, false);
    std::vector<uint32_t> seen{vd_cluster_header_log_iterator_next(it)};
    ASSERT_ZR_OK(f.append({{2, 2}, {12, 1}}));
    for (uint32_t c; (c = vd_cluster_header_log_iterator_next(it)) != 0 && seen.size() < 100;)
        seen.push_back(c);
    vd_cluster_header_log_iterator_destroy(it);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint32_t>{2, 4, 7, 9, 12}));
}

} // namespace
