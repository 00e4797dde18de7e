// Intrusive list links and the stable merge sort.
#include "utility/core/zr_link.h"
#include "utility/core/zr_merge_sort.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Builds small rings from links on the stack, checks the neighbours after each insert, move and
// removal, then bends single pointers to see which assertion the check raises. The sort is
// compared record by record with std::stable_sort, with the original position kept beside the key
// to show whether ties stayed in order.
TEST(ZrLink, InsertCountNextAndRemove) {
    zr_link_t head, a, b, c;
    zr_link_initialise(&head);
    EXPECT_TRUE(zr_link_is_empty(&head));
    // The head counts itself, so an empty list gives 1 and three links give 4.
    EXPECT_EQ(zr_link_count(&head), 1u);

    EXPECT_EQ(zr_link_insert_before(&head, &a), &head); // tail
    EXPECT_EQ(zr_link_insert_before(&head, &b), &head); // tail: a, b
    // An insert returns the link that now follows the new one: the head for a and b at the tail, a
    // for c at the front.
    EXPECT_EQ(zr_link_insert_after(&head, &c), &a);     // front: c, a, b
    EXPECT_EQ(zr_link_count(&head), 4u);
    EXPECT_EQ(head.next, &c);
    EXPECT_EQ(zr_link_next(&head, &c), &a);
    EXPECT_EQ(zr_link_next(&head, &a), &b);
    // The walk ends with null at the head, not with the head itself.
    EXPECT_EQ(zr_link_next(&head, &b), nullptr);

    EXPECT_EQ(zr_link_move_before(&c, &b), &b); // b, c, a
    EXPECT_EQ(head.next, &b);
    EXPECT_EQ(head.previous, &a);

    zr_link_remove(&c);
    EXPECT_EQ(zr_link_count(&head), 3u);
    EXPECT_EQ(zr_link_next(&head, &b), &a);
    zr_link_remove(&b);
    zr_link_remove(&a);
    EXPECT_TRUE(zr_link_is_empty(&head));
    EXPECT_EQ(head.previous, &head);
}

TEST(ZrLink, CheckNamesTheBrokenDirection) {
    zr_test::assert_capture capture;
    zr_link_t head, a, stray;
    zr_link_initialise(&head);
    zr_link_insert_before(&head, &a);
    zr_link_check(&a);
    EXPECT_EQ(capture.count(), 0u);

    a.next = &stray; // the next's previous is not a
    stray.previous = &stray;
    zr_link_check(&a);
    EXPECT_EQ(capture.only(), "Bad forwards pointer (backwards is OK).");

    capture.clear();
    a.next = &head;
    a.previous = &stray; // the previous's next is not a
    stray.next = &stray;
    zr_link_check(&a);
    EXPECT_EQ(capture.only(), "Bad backwards pointer (forwards is OK).");

    capture.clear();
    // a.previous and both of stray's pointers are still bent from the steps above, so now neither
    // neighbour points back at a.
    a.next = &stray;
    zr_link_check(&a);
    EXPECT_EQ(capture.only(), "Bad backwards and forwards pointers.");
}

struct record {
    int key;
    int order;
};

// The subtraction cannot overflow, as the keys run from 0 to 4.
int by_key(const void *a, const void *b) {
    return static_cast<const record *>(a)->key - static_cast<const record *>(b)->key;
}

TEST(ZrMergeSort, StableAgainstStdStableSort) {
    std::mt19937 random(7);
    for (uint32_t count : {0u, 1u, 2u, 3u, 10u, 257u, 1000u}) {
        std::vector<record> records(count);
        // Five keys over up to 1000 records force many ties, without which stability would go
        // untested.
        for (uint32_t i = 0; i < count; ++i)
            records[i] = {static_cast<int>(random() % 5), static_cast<int>(i)};
        std::vector<record> expected = records;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const record &a, const record &b) { return a.key < b.key; });
        zr_merge_sort(records.data(), count, sizeof(record), by_key);
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(records[i].key, expected[i].key) << count << " at " << i;
            ASSERT_EQ(records[i].order, expected[i].order) << count << " at " << i;
        }
    }
}

} // namespace
