// Blocklet sort records: the three orders and the batch sizes.
#include "engine/streams/vd_sort_blocklet.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds small arrays of sort records from literal rows, sorts them in place and compares the
// resulting run of blocklet numbers. The same array passes through the cluster, group and number
// sorts in turn, so each sort starts from the order the previous one left. A second test checks
// how many records a memory size allows and that the sorts reject an array of another element
// size.
struct item {
    uint32_t cluster;
    uint64_t prefix;
    uint32_t position;
    uint64_t number;
    uint64_t group;
};

zr_array_t *array_of(const std::vector<item> &items) {
    zr_array_t *a = zr_array_create(sizeof(vd_sort_blocklet_t));
    for (const item &i : items) {
        vd_sort_blocklet_t r;
        vd_sort_blocklet_initialise(&r, i.cluster, i.prefix, i.position, i.number);
        EXPECT_EQ(r.group, 0u);
        r.group = i.group;
        zr_array_append(a, &r);
    }
    return a;
}

std::vector<uint64_t> numbers_of(const zr_array_t *a) {
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < zr_array_count(a); ++i)
        v.push_back(static_cast<const vd_sort_blocklet_t *>(zr_array_get(a, i))->blocklet_number);
    return v;
}

TEST(VdSortBlocklet, TheThreeOrders) {
    // Numbers name the records; prefixes above 2^63 show the comparisons are unsigned.
    const std::vector<item> items = {
        {7, 0x10, 5, 0, 3},
        {9, 0x10, VD_SORT_BLOCKLET_NO_POSITION, 1, 1ull << 40},
        {4, 0x8000000000000000ull, 2, 2, 0},
        {4, 0x20, 2, 3, 7},
        {3, 0x05, 5, 4, 2},
    };
    zr_array_t *a = array_of(items);
    vd_sort_blocklet_sort_by_cluster(a);
    // Position 2 (cluster 4 by prefix), position 5 (clusters 3, 7), then the missing one.
    EXPECT_EQ(numbers_of(a), (std::vector<uint64_t>{3, 2, 4, 0, 1}));
    EXPECT_EQ(vd_sort_blocklet_get_cluster(static_cast<vd_sort_blocklet_t *>(zr_array_get(a, 4))),
              9u);
    vd_sort_blocklet_sort_by_group(a);
    // Groups run downwards: 2^40, 7, 3, 2, 0. Cut to 32 bits, 2^40 would become 0 and record 1
    // could not lead.
    EXPECT_EQ(numbers_of(a), (std::vector<uint64_t>{1, 3, 0, 4, 2}));
    vd_sort_blocklet_sort_by_number(a);
    EXPECT_EQ(numbers_of(a), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    zr_array_destroy(a);
}

TEST(VdSortBlocklet, BatchCountsAndTheElementSize) {
    EXPECT_EQ(vd_sort_blocklet_batch_count(100, 40), 1u);
    EXPECT_EQ(vd_sort_blocklet_batch_count(100, 0), 1u);
    // The results fit 32 bytes a record: 1048576 / 32 = 32768. The answer is at least 1 (40 or 0
    // bytes) and at most the record count, as with 1000.
    EXPECT_EQ(vd_sort_blocklet_batch_count(0xFFFFFFFF, 1048576), 32768u);
    EXPECT_EQ(vd_sort_blocklet_batch_count(1000, 1048576), 1000u);
    EXPECT_EQ(vd_sort_blocklet_batch_count(0xFFFFFFFF, 1ull << 40), 0xFFFFFFFFu);

    zr_test::assert_capture asserts;
    zr_array_t *narrow = zr_array_create(28);
    zr_array_append(narrow, nullptr);
    vd_sort_blocklet_sort_by_cluster(narrow);
    vd_sort_blocklet_sort_by_number(narrow);
    vd_sort_blocklet_sort_by_group(narrow);
    EXPECT_EQ(asserts.count(), 3u);
    // Message 2 is the third, raised by the group sort; each sort asserts once.
    EXPECT_EQ(asserts.message(2), "Invalid array size.");
    zr_array_destroy(narrow);
}

} // namespace
