// Free lists: the stack and its bounds, balancing and spilling into overflow lists, and a serial
// form that is never trusted when read back.
#include "utility/storage/zr_free_list.h"

#include "tests/utility/core/zr_test_support.h"
#include "utility/storage/zr_storage_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Drives free lists through their calls and checks both the results and the struct's own fields,
// some of which are set by hand to stage an overflow chain. Tests read the stack from bottom to
// top through entries and flatten error stacks with error_text. Misuse such as overflow or
// underflow is expected as a captured assertion, while a refused maximum or damaged bytes come
// back as an error stack. A list takes 24 bytes plus 8 per slot, so the sizes given to create fix
// the capacities.
std::vector<uint64_t> entries(const zr_free_list_t *list) {
    return std::vector<uint64_t>(list->entries, list->entries + list->count);
}

// Joins the stack's lines from index 0 upwards, so that a two-line failure compares as one string.
// It destroys the stack, so the caller must have taken all else it needs from error beforehand.
std::string error_text(zr_errstack_t *error) {
    std::string text;
    for (uint32_t i = 0; i < zr_errstack_get_depth(error); ++i)
        text += std::string(i == 0 ? "" : " / ") + zr_errstack_get_line(error, i);
    zr_errstack_destroy(error);
    return text;
}

TEST(ZrFreeList, StackBoundsAndRanges) {
    zr_test::assert_capture asserts;
    zr_free_list_t *list = zr_free_list_create(56, 5, 100);
    EXPECT_EQ(zr_free_list_get_capacity(list), 4u);
    EXPECT_TRUE(zr_free_list_is_completely_empty(list));
    // A range goes on highest first so that pops hand it out in ascending order: 3 from 10 are
    // stored as 12, 11, 10, and the next pop gives 10.
    zr_free_list_push_range(list, 10, 3);
    EXPECT_EQ(entries(list), (std::vector<uint64_t>{12, 11, 10}));
    uint64_t index = 0;
    zr_free_list_pop(list, &index);
    EXPECT_EQ(index, 10u);
    // A range of length 0 adds nothing, so the count stays at the 2 left by the pop.
    zr_free_list_push_range(list, 50, 0);
    EXPECT_EQ(zr_free_list_get_count(list), 2u);
    zr_free_list_push(list, 5);   // the minimum
    zr_free_list_push(list, 100); // the maximum
    EXPECT_TRUE(zr_free_list_is_completely_full(list));
    EXPECT_EQ(asserts.count(), 0u);

    struct row {
        std::function<void()> call;
        const char *message;
    };
    zr_free_list_t *other = zr_free_list_create(56, 5, 100);
    // The calls run on the state left above: list is full with 4 of 4 and other is empty. Transfer
    // takes the count, the destination and then the source, so list to list fails for want of room
    // though the source has 4 entries. In the row before it neither end is fit, and the source is
    // the one named.
    const row rows[] = {
        {[&] { zr_free_list_destroy(zr_free_list_create(55, 0, 1)); }, "Buffer too small."},
        {[&] { zr_free_list_push(list, 20); }, "Attempt to push overflowing free list."},
        {[&] { zr_free_list_push(other, 101); }, "Attempt to add an index higher than allowed."},
        {[&] { zr_free_list_push(other, 4); }, "Attempt to add an index lower than allowed."},
        {[&] { zr_free_list_pop(other, &index); }, "Attempt to pop underflowing free list."},
        {[&] { zr_free_list_pop(list, nullptr); }, "NULL index pointer."},
        {[&] { zr_free_list_transfer(1, list, other); }, "Transfer too large for source."},
        {[&] { zr_free_list_transfer(1, list, list); }, "Transfer too large for destination."},
        {[&] { zr_free_list_destroy(zr_free_list_new(3, 2, 0, 9, 0, 0, 0)); },
         "Inconsistent lengths."},
        {[&] { zr_free_list_destroy(zr_free_list_new(0, 2, 0, 9, 7, 1, 2)); },
         "Inconsistent overflow lengths."},
    };
    for (const row &r : rows) {
        // Without this, an earlier row's message could pass for one that the current call did not
        // raise.
        asserts.clear();
        r.call();
        EXPECT_EQ(asserts.message(), r.message);
    }

    // Lowering the maximum below an entry or the overflow index fails and changes nothing.
    EXPECT_EQ(zr_errstack_get_code(zr_free_list_set_max(list, 99)), ZR_FREE_LIST_BOUNDS);
    EXPECT_EQ(zr_free_list_get_max(list), 100u);
    EXPECT_EQ(zr_free_list_set_max(list, 1000), nullptr);
    // The maximum may equal the largest entry, so 100 is accepted where 99 was refused.
    EXPECT_EQ(zr_free_list_set_max(list, 100), nullptr);
    // With other empty, only its overflow index can hold the maximum up: 59 is refused, and 60,
    // equal to the index, is accepted.
    other->overflow_index = 60;
    EXPECT_EQ(error_text(zr_free_list_set_max(other, 59)),
              "Overflow buffer index larger than new free list max index.");
    EXPECT_EQ(zr_free_list_set_max(other, 60), nullptr);
    // The argument is an amount to add, not the new maximum: 60 + 7 = 67.
    zr_free_list_raise_max(other, 7);
    EXPECT_EQ(zr_free_list_get_max(other), 67u);
    zr_free_list_destroy(list);
    zr_free_list_destroy(other);
}

// The form of a list of capacity 6 holding 2 entries in a region of 100 bytes, byte for byte.
TEST(ZrFreeList, SerialFormGolden) {
    zr_free_list_t *list = zr_free_list_create(72, 1, UINT64_MAX);
    zr_free_list_push(list, 0x0102030405060708);
    zr_free_list_push(list, 9);
    list->overflow_index = 700;
    list->overflow_capacity = 507;
    list->overflow_count = 33;
    // The 0xEE filler shows up any byte that serialise leaves alone. The header and two entries
    // take 24 + 2 x 8 = 40 bytes; the other 60, spare slots included, must come out as zero.
    std::vector<uint8_t> region(100, 0xEE);
    zr_free_list_serialise(list, region.data(), 100);
    std::vector<uint8_t> want(100, 0);
    // Numbers are little-endian: 700 is 0x02BC, so BC 02, and 507 is 0x01FB, so FB 01. The minimum
    // and maximum are not part of the form, so the reader has to pass them to deserialise.
    const uint8_t head[] = {6,  0, 0, 0, 2, 0, 0, 0, 0xBC, 0x02, 0, 0, 0, 0, 0, 0, 0xFB, 1, 0, 0,
                            33, 0, 0, 0, 8, 7, 6, 5, 4,    3,    2, 1, 9, 0, 0, 0, 0,    0, 0, 0};
    std::copy(std::begin(head), std::end(head), want.begin());
    EXPECT_EQ(region, want);

    zr_free_list_t *back = nullptr;
    ASSERT_EQ(zr_free_list_deserialise(&back, region.data(), 100, 1, UINT64_MAX), nullptr);
    EXPECT_EQ(entries(back), entries(list));
    EXPECT_EQ(back->capacity, 6u);
    EXPECT_EQ(back->overflow_index, 700u);
    EXPECT_EQ(back->overflow_capacity, 507u);
    EXPECT_EQ(back->overflow_count, 33u);
    zr_free_list_destroy(back);
    zr_free_list_destroy(list);
}

// Damaged regions: each refused with 501 and its text, no list made.
TEST(ZrFreeList, ARegionReadBackIsNeverTrusted) {
    // Writes the fields as given, whether or not they agree with each other. Only the buffer's
    // size follows from capacity, so values may outnumber count but must not outnumber capacity,
    // or the writes would run past r.
    auto region = [](uint32_t capacity, uint32_t count, uint64_t overflow,
                     std::vector<uint64_t> values, uint32_t ocap = 10, uint32_t ocount = 0) {
        std::vector<uint8_t> r(24 + 8 * capacity, 0);
        zr_put_le32(r.data(), capacity);
        zr_put_le32(r.data() + 4, count);
        zr_put_le64(r.data() + 8, overflow);
        zr_put_le32(r.data() + 16, ocap);
        zr_put_le32(r.data() + 20, ocount);
        for (size_t i = 0; i < values.size(); ++i)
            zr_put_le64(r.data() + 24 + 8 * i, values[i]);
        return r;
    };
    struct row {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *text; // nullptr: accepted
    };
    std::vector<uint8_t> huge = region(4, 0, 0, {});
    // In 32 bits, 24 + 8 x 0xFFFFFFFF would wrap to 16, which seems to fit these 56 bytes; the
    // length check has to work in a wider type to refuse it.
    zr_put_le32(huge.data(), 0xFFFFFFFF); // 24 + 8 x capacity past 32 bits
    // All rows are read with bounds of 5 to 100. An overflow index of 0 means no overflow list, so
    // it passes although it is below 5. Entries are judged in stored order and the first bad one
    // picks the message: {101, 4} gives too high, {4, 101} too low.
    const row rows[] = {
        {"count above capacity", region(4, 5, 0, {}), "Free list creation failed, length error."},
        {"capacity past the region", region(4, 0, 0, {}), nullptr},
        {"capacity past 32 bits", huge, "Free list creation failed, length error."},
        {"overflow count above its capacity", region(4, 0, 0, {}, 3, 4),
         "Free list creation failed, length error."},
        {"overflow index too big", region(4, 0, 101, {}), "Overflow index too big."},
        {"overflow index too small", region(4, 0, 4, {}), "Overflow index too small."},
        {"no overflow list whatever the bounds", region(4, 1, 0, {5}), nullptr},
        {"entries at both bounds", region(4, 2, 50, {5, 100}), nullptr},
        {"an entry too low before one too high", region(4, 2, 0, {101, 4}),
         "Free list contains entry too high. / Free list creation failed, values out of range."},
        {"an entry too low", region(4, 2, 0, {4, 101}),
         "Free list contains entry too low. / Free list creation failed, values out of range."},
        {"an entry twice", region(4, 3, 0, {7, 8, 7}),
         "Free list contains an entry twice. / Free list creation failed, values out of range."},
        {"a slot past the count may repeat", region(4, 2, 0, {7, 8, 7}), nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A non-null start, never dereferenced, shows that a refusal really sets the pointer to
        // null.
        zr_free_list_t *list = reinterpret_cast<zr_free_list_t *>(1);
        std::vector<uint8_t> bytes = r.bytes;
        uint32_t length = static_cast<uint32_t>(bytes.size());
        // This row's bytes are sound; the refusal comes from announcing 55 of the 56 that 4 slots
        // need. Its null text therefore does not mean accepted, and the branch below checks the
        // error itself.
        if (std::string(r.what) == "capacity past the region")
            --length;
        zr_errstack_t *error = zr_free_list_deserialise(&list, bytes.data(), length, 5, 100);
        if (std::string(r.what) == "capacity past the region") {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error_text(error), "Free list creation failed, length error.");
            EXPECT_EQ(list, nullptr);
            continue;
        }
        if (r.text == nullptr) {
            ASSERT_EQ(error, nullptr);
            zr_free_list_destroy(list);
            continue;
        }
        ASSERT_NE(error, nullptr);
        // The code is read first because error_text destroys the stack.
        EXPECT_EQ(zr_errstack_get_code(error), ZR_FREE_LIST_CORRUPT);
        EXPECT_EQ(error_text(error), r.text);
        EXPECT_EQ(list, nullptr);
    }
}

TEST(ZrFreeList, BalancingAndSpilling) {
    // A list whose next list is in block 777 with a capacity of 100.
    auto filled = [](uint32_t capacity, uint32_t count, uint64_t from) {
        zr_free_list_t *list =
            zr_free_list_create_overflow(24 + 8 * capacity, 1, 100000, 777, 100, 0);
        zr_free_list_push_range(list, from, count);
        return list;
    };
    // Balance answers 0 or 1 in these cases, so a 9 left over would show that it wrote nothing.
    uint32_t in_use = 9;
    // 80 of 100 with an empty overflow list of 100: 30 move (excess 30, room 100, q 25).
    zr_free_list_t *list = filled(100, 80, 1000), *overflow = filled(100, 0, 0);
    zr_free_list_balance(list, overflow, &in_use);
    EXPECT_EQ(in_use, 1u);
    EXPECT_EQ(list->count, 50u);
    EXPECT_EQ(overflow->count, 30u);
    EXPECT_EQ(list->overflow_count, 30u);
    EXPECT_EQ(overflow->entries[0], 1000u); // the top of the list arrives first
    zr_free_list_destroy(list);
    zr_free_list_destroy(overflow);

    // 10 of 100 with 30 in the overflow list: absorbed (deficit 40 > 30), its block pushed last
    // and its chain taken over.
    list = filled(100, 10, 1000);
    list->overflow_count = 30;
    overflow = filled(100, 30, 2000);
    overflow->overflow_index = 888;
    overflow->overflow_capacity = 50;
    overflow->overflow_count = 5;
    // The count grows by one more than the entries moved: 10 + 30 + block 777 = 41, which puts 777
    // at index 40. An in_use of 0 tells the caller that the overflow list has been emptied into
    // this one.
    zr_free_list_balance(list, overflow, &in_use);
    EXPECT_EQ(in_use, 0u);
    EXPECT_EQ(list->count, 41u);
    EXPECT_EQ(list->entries[40], 777u);
    EXPECT_EQ(list->overflow_index, 888u);
    EXPECT_EQ(list->overflow_capacity, 50u);
    EXPECT_EQ(list->overflow_count, 5u);
    zr_free_list_destroy(list);
    zr_free_list_destroy(overflow);

    // A deficit that the overflow list covers with room to spare moves entries back.
    list = filled(100, 10, 1000);
    overflow = filled(100, 90, 2000);
    // The target is half the capacity: 50 - 10 = 40 entries come back, leaving 90 - 40 = 50 in the
    // overflow list.
    zr_free_list_balance(list, overflow, &in_use);
    EXPECT_EQ(in_use, 1u);
    EXPECT_EQ(list->count, 50u);
    EXPECT_EQ(overflow->count, 50u);
    zr_free_list_destroy(list);
    zr_free_list_destroy(overflow);

    // Spilling: 51 of 100 stays; 52 pops the block of a new list that points on to the chain.
    zr_free_list_t *spilled = reinterpret_cast<zr_free_list_t *>(1);
    list = filled(100, 51, 1000);
    zr_free_list_spill(list, 824, &spilled);
    EXPECT_EQ(spilled, nullptr);
    // Being on top, 5000 is the id that spill pops for the new list's block, and the remaining 51
    // entries are split between the two lists. The old link to 3000 moves into spilled, so the
    // chain runs from list to 5000 to 3000.
    zr_free_list_push(list, 5000);
    list->overflow_index = 3000;
    list->overflow_capacity = 100;
    list->overflow_count = 7;
    zr_free_list_spill(list, 824, &spilled);
    ASSERT_NE(spilled, nullptr);
    EXPECT_EQ(list->overflow_index, 5000u);
    EXPECT_EQ(list->overflow_capacity, 100u);
    EXPECT_EQ(spilled->overflow_index, 3000u);
    EXPECT_EQ(spilled->overflow_count, 7u);
    EXPECT_EQ(list->count + spilled->count, 51u);
    EXPECT_EQ(list->overflow_count, spilled->count);
    zr_free_list_destroy(spilled);
    zr_free_list_destroy(list);
}

} // namespace
