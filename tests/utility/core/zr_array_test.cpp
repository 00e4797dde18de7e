// Arrays and chunked arrays: capacity doubling and halving, bounds, refusable growth, and a long
// random run against std::vector.
#include "utility/core/zr_array.h"

#include "utility/core/zr_mem.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using element = std::array<uint8_t, 12>;

// Byte i is byte i % 4 of v, XORed with i. For v = 1, bytes 0, 4 and 8 become 1, 5 and 9, so the
// three groups of four differ and a copy shifted by four bytes shows up.
element make_element(uint32_t v) {
    element e{};
    for (size_t i = 0; i < e.size(); ++i)
        e[i] = static_cast<uint8_t>(v >> (i % 4 * 8)) ^ static_cast<uint8_t>(i);
    return e;
}

// A failed ASSERT leaves only this helper, not the test that called it. A caller that loops has to
// look at HasFatalFailure itself.
void expect_same(const zr_array_t *a, const std::vector<element> &model) {
    ASSERT_EQ(zr_array_count(a), model.size());
    ASSERT_GE(a->capacity, a->count > a->minimum ? a->count : a->minimum);
    // The storage is exactly the capacity.
    ASSERT_EQ(zr_mem_block_total(a->data), a->capacity * 12ull + ZR_MEM_HEADER_SIZE);
    // data() of an empty vector may be null, which memcmp must not be given.
    if (!model.empty()) {
        ASSERT_EQ(memcmp(zr_array_data(a), model.data(), model.size() * 12), 0);
    }
}

TEST(ZrArray, CapacityDoublesAndHalves) {
    zr_array_t *a = zr_array_create(4);
    EXPECT_EQ(a->capacity, 1u);
    // The capacity goes 1, 2, 4, 8: the fifth element no longer fits in 4.
    for (uint32_t i = 0; i < 5; ++i)
        zr_array_append(a, &i);
    EXPECT_EQ(a->capacity, 8u);
    zr_array_remove_range(a, 1, 4);
    EXPECT_EQ(a->capacity, 8u); // count 1 keeps the capacity
    zr_array_clear(a);
    EXPECT_EQ(a->capacity, 1u);

    // Setting the count allocates exactly what is asked, without rounding up by doubling.
    zr_array_set_count(a, 64);
    EXPECT_EQ(a->capacity, 64u);
    // Five elements stay, and 64 is halved to 32, 16 and 8. Another halving would give 4, too few
    // for them.
    zr_array_remove_range(a, 0, 59);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(a->count, 5u);
    // A minimum of 0 is stored as 1. Raising it past the capacity grows the array to exactly that
    // number, here 20.
    zr_array_set_minimum(a, 0);
    EXPECT_EQ(zr_array_get_minimum(a), 1u);
    zr_array_set_minimum(a, 20);
    EXPECT_EQ(a->capacity, 20u);
    zr_array_destroy(a);
}

TEST(ZrArray, InsertAndBounds) {
    zr_array_t *a = zr_array_create(4);
    uint32_t v[] = {10, 20, 30};
    zr_array_insert(a, 0, &v[1]);
    zr_array_insert(a, 1, &v[2]); // at the count: appends
    zr_array_insert(a, 0, &v[0]); // at 0: shifts all up
    EXPECT_EQ(*static_cast<uint32_t *>(zr_array_first(a)), 10u);
    EXPECT_EQ(*static_cast<uint32_t *>(zr_array_get(a, 1)), 20u);
    EXPECT_EQ(*static_cast<uint32_t *>(zr_array_last(a)), 30u);

    zr_test::assert_capture capture;
    EXPECT_EQ(zr_array_get(a, 3), nullptr);
    EXPECT_EQ(capture.only(), "Out of bounds (3 >= 3).");
    struct row {
        void (*call)(zr_array_t *);
        const char *message;
    };
    // Each call must be refused with the array unchanged. Bounds are reported before the null
    // pointer in the insert row, and a copy that starts at the count is refused even for zero
    // elements. Removing 2 from index 2 would end at 4, past the 3 held.
    const row rows[] = {
        {[](zr_array_t *x) { zr_array_insert(x, 5, nullptr); }, "Out of bounds."},
        {[](zr_array_t *x) { zr_array_remove_range(x, 2, 2); }, "Out of bounds."},
        {[](zr_array_t *x) { zr_array_set(x, 0, nullptr); }, "Data pointer is NULL."},
        {[](zr_array_t *x) { zr_array_destroy(zr_array_copy_range(x, 3, 0)); },
         "Out of bounds (3 >= 3)."},
        {[](zr_array_t *x) { zr_array_destroy(zr_array_copy_range(x, 1, 3)); }, "Out of bounds"},
        {[](zr_array_t *x) { zr_array_add_array(x, x); }, "Attempt to add an array to itself."},
        {[](zr_array_t *x) { zr_array_copy(x, x); }, "Source and destination must be different."},
    };
    for (const row &r : rows) {
        capture.clear();
        r.call(a);
        EXPECT_EQ(capture.only(), r.message);
        EXPECT_EQ(a->count, 3u);
    }
    zr_array_t *empty = zr_array_create(4);
    capture.clear();
    zr_array_first(empty);
    EXPECT_EQ(capture.only(), "Array is empty.");
    // Elements of 8 bytes against 4: the sizes must match before one array can be added to
    // another.
    zr_array_t *wide = zr_array_create(8);
    capture.clear();
    zr_array_add_array(wide, a);
    EXPECT_EQ(capture.only(), "Arrays have different element sizes");
    for (zr_array_t *x : {a, empty, wide})
        zr_array_destroy(x);
}

TEST(ZrArray, RefusedGrowthLeavesTheArrayAsItWas) {
    zr_array_t *a = zr_array_create(4);
    uint32_t v = 7;
    zr_array_append(a, &v);
    ASSERT_EQ(a->capacity, 1u);
    // The budget is shared by the memory layer, so the old value is kept and put back before the
    // append that has to succeed.
    uint64_t budget = zr_mem_get_budget();
    zr_mem_set_budget(0);
    // The single slot is taken, so this append needs to grow and is refused. It returns 0, and the
    // checks below show count, capacity and content as before.
    EXPECT_EQ(zr_array_try_append(a, &v), 0);
    EXPECT_EQ(zr_array_try_create_with_count(4, 10), nullptr);
    zr_mem_set_budget(budget);
    EXPECT_EQ(a->count, 1u);
    EXPECT_EQ(a->capacity, 1u);
    EXPECT_EQ(*static_cast<uint32_t *>(zr_array_get(a, 0)), 7u);
    EXPECT_EQ(zr_array_try_append(a, &v), 1);
    EXPECT_EQ(a->capacity, 2u);
    zr_array_destroy(a);
}

TEST(ZrArray, LongRandomRunAgainstVector) {
    // A fixed seed makes a failing run repeat step for step.
    std::mt19937 random(20240611);
    zr_array_t *a = zr_array_create(12);
    std::vector<element> model;
    uint32_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        uint32_t n = static_cast<uint32_t>(model.size());
        switch (random() % 10) {
        case 0:
        case 1: {
            element e = make_element(next++);
            zr_array_append(a, e.data());
            model.push_back(e);
            break;
        }
        case 2: {
            element e = make_element(next++);
            // The range includes n itself, so inserting at the end is covered as well.
            uint32_t i = static_cast<uint32_t>(random() % (n + 1));
            zr_array_insert(a, i, e.data());
            model.insert(model.begin() + i, e);
            break;
        }
        case 3: {
            uint32_t i = static_cast<uint32_t>(random() % (n + 1));
            // May be 0, an insertion that must change nothing.
            uint32_t k = static_cast<uint32_t>(random() % 5);
            zr_array_insert_zeroed(a, i, k);
            model.insert(model.begin() + i, k, element{});
            break;
        }
        case 4:
        case 5:
            // An empty array offers no index, and the modulo below would divide by zero.
            if (n > 0) {
                uint32_t i = static_cast<uint32_t>(random() % n);
                uint32_t k = static_cast<uint32_t>(random() % (n - i + 1));
                zr_array_remove_range(a, i, k);
                model.erase(model.begin() + i, model.begin() + i + k);
                uint32_t need = a->count > a->minimum ? a->count : a->minimum;
                // With a need of 5 a capacity of up to 11 is allowed. The extra one leaves room
                // for odd capacities, which an exact count or minimum can produce. A need of 1 is
                // left out because removal may then keep a larger capacity, as in the first test.
                if (need > 1) { // halving keeps within twice the need
                    ASSERT_LE(a->capacity, 2 * need + 1);
                }
            }
            break;
        case 6:
            if (n > 0) {
                element e = make_element(next++);
                uint32_t i = static_cast<uint32_t>(random() % n);
                zr_array_set(a, i, e.data());
                model[i] = e;
            }
            break;
        case 7: {
            // Up to n + 7, so the count may shrink, stay or grow. resize() fills new elements with
            // zeros, so the array has to do so too.
            uint32_t k = static_cast<uint32_t>(random() % (n + 8));
            zr_array_set_count(a, k);
            model.resize(k);
            ASSERT_EQ(a->capacity, k > a->minimum ? k : a->minimum);
            break;
        }
        case 8: {
            zr_array_t *other = zr_array_create(12);
            for (int k = 0; k < 3; ++k) {
                element e = make_element(next++);
                zr_array_append(other, e.data());
                model.push_back(e);
            }
            // The source comes first here and its elements go to the end of the second array.
            // zr_array_copy below takes the destination first.
            zr_array_add_array(other, a);
            zr_array_destroy(other);
            break;
        }
        default:
            // The minimum changes in about one of fifty passes through this branch. The others
            // compare a copied range with the same part of the model.
            if (random() % 50 == 0) {
                zr_array_set_minimum(a, static_cast<uint32_t>(random() % 40));
            } else if (n > 0) {
                uint32_t i = static_cast<uint32_t>(random() % n);
                uint32_t k = static_cast<uint32_t>(random() % (n - i + 1));
                zr_array_t *range = zr_array_copy_range(a, i, k);
                ASSERT_EQ(range->count, k);
                if (k > 0) {
                    ASSERT_EQ(memcmp(range->data, &model[i], k * 12), 0);
                }
                zr_array_destroy(range);
            }
        }
        expect_same(a, model);
        if (HasFatalFailure())
            return;
    }
    zr_array_t *copy = zr_array_duplicate(a);
    EXPECT_TRUE(zr_array_equal(copy, a));
    // memcmp compares unsigned bytes from the front, the same order std::sort uses for these
    // arrays, so both results can be compared byte for byte.
    zr_array_sort(copy, [](const void *x, const void *y) { return memcmp(x, y, 12); });
    std::sort(model.begin(), model.end());
    expect_same(copy, model);
    zr_array_copy(a, copy);
    expect_same(a, model);
    zr_array_destroy(copy);
    zr_array_destroy(a);
}

TEST(ZrArray2, ChunksStayPutAndFitTheCount) {
    zr_array2_t *a = zr_array2_create(8, 4);
    EXPECT_EQ(a->chunks->count, 1u);
    // Nine elements in chunks of four need three chunks, which gives room for twelve.
    zr_array2_set_count(a, 9);
    EXPECT_EQ(a->chunks->count, 3u);
    EXPECT_EQ(a->allocated, 12u);
    uint64_t v = 0x1122334455667788ull;
    // Index 5 lies in the second chunk, so the lookup has to cross a chunk border.
    zr_array2_set(a, 5, &v);
    auto *held = static_cast<uint64_t *>(zr_array2_get(a, 5));
    zr_array2_set_count(a, 400); // grows: the element does not move
    EXPECT_EQ(zr_array2_get(a, 5), held);
    EXPECT_EQ(*held, v);
    EXPECT_EQ(*static_cast<uint64_t *>(zr_array2_get(a, 399)), 0u);
    // 400 is a multiple of the chunk length, so the chunks hold exactly 400 elements of 8 bytes.
    // The chunk list and the struct itself are added to that.
    EXPECT_EQ(zr_array2_memory_size(a),
              zr_array_memory_size(a->chunks) + 400u * 8 + sizeof(zr_array2_t));
    zr_array2_set_count(a, 0);
    EXPECT_EQ(a->chunks->count, 1u);
    EXPECT_EQ(zr_array2_count(a), 0u);

    zr_test::assert_capture capture;
    // One chunk is still allocated, but the bound is the count, so index 0 is refused.
    EXPECT_EQ(zr_array2_get(a, 0), nullptr);
    EXPECT_EQ(capture.only(), "Out of bounds (0 >= 0).");
    zr_array2_destroy(a);
}

} // namespace
