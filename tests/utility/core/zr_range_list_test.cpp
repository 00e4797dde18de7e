// Range lists: the merges, trims and splits of add and remove against a model of the 32-bit
// number line under a long random run, with the ends 0 and 4294967295 in play.
#include "utility/core/zr_range_list.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace {

using ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Reads the whole list in ascending order through the public iterator: starting at 0 selects the
// lowest range, and each call to next yields one range and moves the iterator on until it returns
// something other than 1.
ranges contents(zr_range_list_t *list) {
    ranges out;
    low_rbtree_node_t *it = nullptr;
    zr_range_list_iterator_start(list, 0, &it);
    uint32_t first, last;
    while (zr_range_list_iterator_next(list, &it, &first, &last) == 1)
        out.emplace_back(first, last);
    return out;
}

// The number line cut at every value an operation can name (each p and p + 1), so that every
// piece is wholly in or out of the set. Independent of the tree: a bit per piece.
class line_model {
public:
    // For a pool of just 5 the cuts are 0, 5, 6 and 2^32, giving the pieces 0-4, 5-5 and
    // 6-4294967295. Cuts are 64 bits wide because the one after 4294967295 does not fit in 32.
    explicit line_model(const std::vector<uint32_t> &pool) {
        cuts.push_back(0);
        for (uint32_t p : pool) {
            cuts.push_back(p);
            cuts.push_back(uint64_t{p} + 1);
        }
        cuts.push_back(uint64_t{1} << 32);
        std::sort(cuts.begin(), cuts.end());
        // Neighbouring pool values produce the same cut twice, as 5 + 1 and 6 do. A repeated cut
        // would make an empty piece, so duplicates go; unique needs the sorted order to find them.
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        in.assign(cuts.size() - 1, false);
    }
    // Piece i runs from cuts[i] to cuts[i + 1] - 1 and changes only when it lies wholly inside the
    // span. Both arguments must therefore be pool values: a span ending in the middle of a piece
    // would leave that piece untouched.
    void set(uint32_t first, uint32_t last, bool value) {
        for (size_t i = 0; i + 1 < cuts.size(); ++i)
            if (cuts[i] >= first && cuts[i + 1] - 1 <= last)
                in[i] = value;
    }
    // Joins neighbouring pieces that are in the set, so 5-5 followed by 6-6 comes out as 5-6. The
    // result is sorted and has a gap between any two ranges, the same form the list must keep, so
    // the two can be compared directly.
    ranges expected() const {
        ranges out;
        for (size_t i = 0; i < in.size(); ++i) {
            if (!in[i])
                continue;
            uint32_t first = static_cast<uint32_t>(cuts[i]);
            uint32_t last = static_cast<uint32_t>(cuts[i + 1] - 1);
            if (!out.empty() && uint64_t{out.back().second} + 1 == first)
                out.back().second = last;
            else
                out.emplace_back(first, last);
        }
        return out;
    }
    // The expected ranges are already merged as far as they go, so a span is contained exactly
    // when a single one of them covers it.
    bool contains(uint32_t first, uint32_t last) const {
        for (const auto &r : expected())
            if (r.first <= first && last <= r.second)
                return true;
        return false;
    }

private:
    std::vector<uint64_t> cuts;
    std::vector<bool> in;
};

TEST(ZrRangeList, RandomAddsAndRemovesMatchTheModel) {
    // Values crowd both ends of the number line and a few spots between.
    std::vector<uint32_t> pool;
    for (uint32_t i = 0; i < 12; ++i) {
        pool.push_back(i);
        pool.push_back(UINT32_MAX - i);
        pool.push_back(1000 + i);
        pool.push_back(0x80000000u + i);
    }
    // Sorting makes nearby indices mean nearby values, which the short spans depend on, and lets
    // the smaller index supply the lower end, so that a never exceeds b.
    std::sort(pool.begin(), pool.end());
    line_model model(pool);
    std::mt19937 random(777);
    zr_range_list_t *list = zr_range_list_create(0);
    for (int step = 0; step < 6000; ++step) {
        // Mostly short spans, so that the list fragments; now and then a wide one.
        size_t i = random() % pool.size();
        // One time in eight the second index is drawn from the whole pool; otherwise it is at most
        // two places above i, clamped to the last entry.
        size_t j = random() % 8 == 0 ? random() % pool.size()
                                     : std::min(pool.size() - 1, i + random() % 3);
        uint32_t a = pool[std::min(i, j)];
        uint32_t b = pool[std::max(i, j)];
        int op = random() % 100;
        if (op < 45) {
            zr_range_list_add(list, a, b);
            model.set(a, b, true);
        } else if (op < 85) {
            zr_range_list_remove(list, a, b);
            model.set(a, b, false);
        } else {
            EXPECT_EQ(zr_range_list_contains(list, a, b), model.contains(a, b)) << a << "-" << b;
        }
        // The contents are compared after queries too, so a contains call that altered the list
        // would be caught.
        ranges want = model.expected();
        ASSERT_EQ(contents(list), want) << "step " << step << " op " << op << " " << a << "-" << b;
        // The total is summed in 64 bits, since a list holding every 32-bit number counts 2^32.
        uint64_t count = 0;
        for (const auto &r : want)
            count += uint64_t{r.second} - r.first + 1;
        ASSERT_EQ(zr_range_list_count(list), count);
        if (step % 500 == 0) {
            // The capture covers the full check, the copy and the copy's destruction, so an
            // assertion raised by any of them fails the final expectation.
            zr_test::assert_capture capture;
            zr_range_list_check(list, ZR_CHECK_FULL);
            zr_range_list_t *copy = zr_range_list_copy(list);
            EXPECT_EQ(contents(copy), want);
            zr_range_list_destroy(copy);
            EXPECT_EQ(capture.count(), 0u) << capture.message();
        }
    }
    zr_range_list_destroy(list);
}

TEST(ZrRangeList, MergesTrimsAndSplits) {
    struct step {
        char op; // a add, r remove
        uint32_t first, last;
        ranges after;
    };
    const uint32_t top = UINT32_MAX;
    // Each run starts from an empty list and its steps build on one another. In the first, 10-12
    // touches 5-9 and merges, 1-3 stays apart because 4 is missing, and adding 4 closes the gap.
    // Later runs cut off one end of a range, then work at 0 and 4294967295, where stepping to a
    // neighbour beyond the end would wrap.
    const std::vector<std::vector<step>> runs = {
        {{'a', 5, 9, {{5, 9}}},
         {'a', 10, 12, {{5, 12}}},
         {'a', 1, 3, {{1, 3}, {5, 12}}},
         {'a', 4, 4, {{1, 12}}},
         {'r', 6, 8, {{1, 5}, {9, 12}}},
         {'r', 1, 5, {{9, 12}}},
         {'r', 0, 100, {}}},
        {{'a', 0, 10, {{0, 10}}}, {'r', 0, 5, {{6, 10}}}},
        {{'a', 0, 10, {{0, 10}}}, {'r', 5, top, {{0, 4}}}},
        {{'a', 3, 4, {{3, 4}}},
         {'a', 20, 30, {{3, 4}, {20, 30}}},
         {'a', top - 2, top, {{3, 4}, {20, 30}, {top - 2, top}}},
         {'a', 0, top, {{0, top}}},
         {'r', 1, top - 1, {{0, 0}, {top, top}}},
         {'a', 1, top - 1, {{0, top}}}},
    };
    for (const auto &run : runs) {
        zr_range_list_t *list = zr_range_list_create(10000);
        for (const step &s : run) {
            if (s.op == 'a')
                zr_range_list_add(list, s.first, s.last);
            else
                zr_range_list_remove(list, s.first, s.last);
            EXPECT_EQ(contents(list), s.after) << s.op << " " << s.first << "-" << s.last;
        }
        zr_range_list_destroy(list);
    }
    zr_range_list_t *all = zr_range_list_create(0);
    zr_range_list_add(all, 0, top);
    EXPECT_EQ(zr_range_list_count(all), uint64_t{1} << 32);
    zr_range_list_destroy(all);
}

TEST(ZrRangeList, ContainsAndIteratorPositions) {
    zr_range_list_t *list = zr_range_list_create(0);
    zr_range_list_add(list, 1, 12);
    EXPECT_TRUE(zr_range_list_contains(list, 3, 7));
    EXPECT_FALSE(zr_range_list_contains(list, 11, 13));
    EXPECT_FALSE(zr_range_list_contains(list, 13, 13));
    zr_range_list_add(list, 20, 25);
    EXPECT_FALSE(zr_range_list_contains(list, 10, 21)); // spans a gap

    low_rbtree_node_t *it = nullptr;
    uint32_t first = 9, last = 9;
    zr_range_list_iterator_start(list, 15, &it); // between the ranges: the higher one
    ASSERT_EQ(zr_range_list_iterator_next(list, &it, &first, &last), 1);
    EXPECT_EQ(std::make_pair(first, last), std::make_pair(20u, 25u));
    zr_range_list_iterator_start(list, 5, &it); // inside a range: that range
    ASSERT_EQ(zr_range_list_iterator_next(list, &it, &first, &last), 1);
    EXPECT_EQ(std::make_pair(first, last), std::make_pair(1u, 12u));
    zr_range_list_iterator_start(list, 26, &it); // past the last
    EXPECT_EQ(it, nullptr);
    // Nonzero values are put back so that the zeros below show that next clears its outputs at the
    // end. A null iterator value is the normal end position and returns 0.
    first = last = 9;
    EXPECT_EQ(zr_range_list_iterator_next(list, &it, &first, &last), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    zr_range_list_destroy(list);
}

TEST(ZrRangeList, MisuseAsserts) {
    zr_test::assert_capture capture;
    zr_range_list_t *list = zr_range_list_create(0);
    zr_range_list_add(list, 1, 5);
    // The lambdas capture nothing, so they convert to plain function pointers and receive the list
    // as an argument. All rows share one list, so each must leave it as it was.
    struct row {
        void (*call)(zr_range_list_t *);
        const char *message;
    };
    const row rows[] = {
        {[](zr_range_list_t *l) { zr_range_list_add(l, 9, 8); },
         "Range list contains invalid range: [9-8]"},
        {[](zr_range_list_t *l) { zr_range_list_remove(l, 9, 8); },
         "Range list contains invalid range: [9-8]"},
        {[](zr_range_list_t *l) { zr_range_list_contains(l, 9, 8); },
         "Range list contains invalid range: [9-8]"},
        {[](zr_range_list_t *l) { zr_range_list_iterator_start(l, 0, nullptr); },
         "Iterator is NULL."},
        {[](zr_range_list_t *l) {
             uint32_t f, t;
             zr_range_list_iterator_next(l, nullptr, &f, &t);
         },
         "Iterator is NULL."},
        {[](zr_range_list_t *) { zr_range_list_check(nullptr, ZR_CHECK_GUARDS); }, "NULL."},
        {[](zr_range_list_t *l) {
             // Flipping one bit breaks the guard for the duration of the call; the same XOR
             // afterwards restores it for the next row.
             l->head_guard ^= 1;
             zr_range_list_count(l);
             l->head_guard ^= 1;
         },
         "MAG1."},
        {[](zr_range_list_t *l) {
             l->tail_guard ^= 1;
             zr_range_list_count(l);
             l->tail_guard ^= 1;
         },
         "MAG2."},
        {[](zr_range_list_t *l) {
             // Two touching ranges stored side by side break the merge invariant.
             auto *r = static_cast<uint32_t *>(zr_rbtree_record(zr_rbtree_first(l->tree)));
             // The list holds only 1-5, so the position after the first node with nothing above it
             // is valid. Inserting 6-8 there directly in the tree bypasses the merging done by
             // add: the order is right, but the ranges touch.
             low_rbtree_search_t at{zr_rbtree_first(l->tree), nullptr};
             const uint32_t touching[2] = {r[1] + 1, r[1] + 3};
             zr_rbtree_insert_at(l->tree, &at, touching);
             zr_range_list_check(l, ZR_CHECK_FULL);
             // The inserted node is the right child of the sole earlier node, so erasing from it
             // to the end removes just that one.
             zr_rbtree_erase_range(l->tree, at.lower->right, nullptr);
         },
         "Range list unsorted or contains non-merged adjacent range."},
        {[](zr_range_list_t *l) { zr_range_list_compare_never(nullptr, nullptr); },
         "The function must not be called"},
    };
    for (const row &r : rows) {
        capture.clear();
        r.call(list);
        EXPECT_EQ(capture.only(), r.message);
    }
    // Finding 1-5 alone shows that the rejected calls changed nothing and that the temporary
    // damage was undone.
    EXPECT_EQ(contents(list), (ranges{{1, 5}}));
    zr_range_list_destroy(list);
}

} // namespace
