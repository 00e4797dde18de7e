// BLOB map: joining and ordering ranges, completing and looking up numbers, holes, overlaps,
// and seeded out-of-order writes of whole BLOBs checked against a brute-force model.
#include "engine/blob/vd_blob_map.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

namespace {

using range = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>; // first, last, offset, length

// Reads the ranges by index and keeps the order in which the map returns them. Comparing the
// result with an expected list therefore checks the map's ordering as well as its contents.
std::vector<range> ranges(const vd_blob_map_t *map) {
    std::vector<range> out;
    for (uint32_t i = 0; i < vd_blob_map_get_range_count(map); ++i) {
        range r;
        vd_blob_map_get_range(map, i, &std::get<0>(r), &std::get<1>(r), &std::get<2>(r),
                              &std::get<3>(r));
        out.push_back(r);
    }
    return out;
}

// One call's arguments in the order vd_blob_map_add_blocklet takes them. The range tuple is laid
// out differently: it has two numbers before its offset and length.
struct blocklet {
    uint64_t number, offset, length;
};

// Each row builds its own map, so only the order of adds within a row matters. A join needs the
// offset and the number to continue together; the result is listed by offset, not by number or
// order of adding.
TEST(VdBlobMap, RangesJoinWhereBytesAndNumbersBothContinue) {
    struct row {
        const char *name;
        std::vector<blocklet> adds;
        std::vector<range> expected;
    };
    // In the last row, blocklet 3 ends at offset 20, where 4 begins, so the two become {3, 4, 10,
    // 20}. The range before it also ends where 3 begins, at offset 10, but its last number is 0
    // rather than 2, so it stays apart.
    const row rows[] = {
        {"in order", {{0, 0, 10}, {1, 10, 10}, {2, 20, 10}}, {{0, 2, 0, 30}}},
        {"bytes continue, numbers do not",
         {{0, 100, 10}, {1, 0, 100}},
         {{1, 1, 0, 100}, {0, 0, 100, 10}}},
        {"between two ranges, joining neither",
         {{0, 0, 50}, {1, 60, 40}, {2, 50, 10}},
         {{0, 0, 0, 50}, {2, 2, 50, 10}, {1, 1, 60, 40}}},
        {"a zero-length blocklet at a range's end", {{0, 0, 10}, {1, 10, 0}}, {{0, 1, 0, 10}}},
        {"extended at the front, then joined to the range before",
         {{0, 0, 10}, {2, 20, 10}, {1, 10, 10}},
         {{0, 2, 0, 30}}},
        {"a gap filled from both sides", {{5, 30, 10}, {3, 10, 10}, {4, 20, 10}}, {{3, 5, 10, 30}}},
        {"front extension joins the range before",
         {{0, 0, 10}, {4, 20, 10}, {3, 10, 10}},
         {{0, 0, 0, 10}, {3, 4, 10, 20}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vd_blob_map_t *map = vd_blob_map_create();
        for (const blocklet &b : r.adds)
            vd_blob_map_add_blocklet(map, b.number, b.offset, b.length);
        EXPECT_EQ(ranges(map), r.expected);
        vd_blob_map_destroy(map);
    }
}

// A lookup takes a blocklet's position in offset order and gives its number. Here number 1 lies at
// offset 0 and number 0 at offset 100, so position 0 answers 1 and position 1 answers 0.
TEST(VdBlobMap, CompletingNumbersAndLookups) {
    vd_blob_map_t *map = vd_blob_map_create();
    vd_blob_map_add_blocklet(map, 0, 100, 10);
    vd_blob_map_add_blocklet(map, 1, 0, 100);
    EXPECT_FALSE(vd_blob_map_is_complete(map));
    vd_blob_map_complete(map);
    EXPECT_TRUE(vd_blob_map_is_complete(map));
    EXPECT_EQ(vd_blob_map_get_blocklet_number(map, 0), 1u);
    EXPECT_EQ(vd_blob_map_get_blocklet_number(map, 1), 0u);
    EXPECT_EQ(vd_blob_map_get_blocklet_number(map, 0), 1u); // back past the hint

    // Out-of-order ranges are sorted when completed; lookups answer from the hint onwards.
    vd_blob_map_clear(map);
    // The arguments are first number, last number, offset and length. Sorted, these ranges
    // continue each other in both bytes and numbers (9 to 10 at offset 500, 19 to 20 at 550), yet
    // the expected list keeps all three: completing orders them without joining them.
    vd_blob_map_add_range(map, 10, 19, 500, 50);
    vd_blob_map_add_range(map, 0, 9, 0, 500);
    vd_blob_map_add_range(map, 20, 20, 550, 1);
    vd_blob_map_complete(map);
    EXPECT_EQ(ranges(map),
              (std::vector<range>{{0, 9, 0, 500}, {10, 19, 500, 50}, {20, 20, 550, 1}}));
    for (uint64_t p = 0; p <= 20; ++p)
        EXPECT_EQ(vd_blob_map_get_blocklet_number(map, p), p);
    // Position 20 was asked for last, so this goes back from the third range to the first.
    EXPECT_EQ(vd_blob_map_get_blocklet_number(map, 3), 3u);

    // Rebuilt with fewer ranges after a lookup hinted the third: the first still answers.
    vd_blob_map_clear(map);
    // Numbers need not start at 0: the map's only blocklet has position 0 and number 7.
    vd_blob_map_add_blocklet(map, 7, 0, 4);
    vd_blob_map_complete(map);
    EXPECT_EQ(vd_blob_map_get_blocklet_number(map, 0), 7u);

    zr_test::assert_capture capture;
    // With one blocklet in the map, position 1 is the first one past the end.
    vd_blob_map_get_blocklet_number(map, 1);
    EXPECT_EQ(capture.only(), "The blocklet number is not found.");
    capture.clear();
    vd_blob_map_complete(map);
    EXPECT_EQ(capture.only(), "Complete start numbers already called.");
    capture.clear();
    // Number 8 at offset 4 continues number 7 exactly, so position 0 would still be 7. The lookup
    // asserts all the same until the map is completed again.
    vd_blob_map_add_blocklet(map, 8, 4, 1); // any change: not complete
    vd_blob_map_get_blocklet_number(map, 0);
    EXPECT_EQ(capture.only(), "Complete start numbers has not been called.");
    vd_blob_map_destroy(map);
}

// The first two blocklets cover bytes 0 to 29 and 40 to 49, leaving one hole of 10 bytes at 30.
// The checks up to the third add rest on this layout.
TEST(VdBlobMap, HolesOverlapsAndContainment) {
    vd_blob_map_t *map = vd_blob_map_create();
    vd_blob_map_add_blocklet(map, 0, 0, 30);
    vd_blob_map_add_blocklet(map, 1, 40, 10);
    // Starting from 99 proves that the failed search below writes zeros itself, rather than
    // leaving the values as they were.
    uint64_t start = 99, length = 99;
    EXPECT_TRUE(vd_blob_map_find_hole(map, 0, &start, &length));
    EXPECT_EQ(start, 30u);
    EXPECT_EQ(length, 10u);
    // A search that begins inside a hole reports the offset asked for, 35, not the hole's own
    // start at 30. Either output may be null.
    EXPECT_TRUE(vd_blob_map_find_hole(map, 35, &start, nullptr));
    EXPECT_EQ(start, 35u);
    // Nothing lies beyond byte 49, and the open space after the last range does not count as a
    // hole.
    EXPECT_FALSE(vd_blob_map_find_hole(map, 45, &start, &length));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 0u);
    struct row {
        uint64_t offset, length;
        bool overlaps;
    };
    // Ends are exclusive: 30+10 fits the hole exactly, while 30+11 reaches byte 40. A length of
    // zero overlaps nothing, even at offset 10 inside a range.
    const row rows[] = {{29, 1, true}, {30, 10, false}, {30, 11, true}, {50, 100, false},
                        {0, 0, false}, {10, 0, false},  {39, 2, true},  {0, 1000, true}};
    for (const row &r : rows)
        EXPECT_EQ(vd_blob_map_overlaps(map, r.offset, r.length), r.overlaps)
            << r.offset << "+" << r.length;
    EXPECT_TRUE(vd_blob_map_contains(map, 29));
    EXPECT_FALSE(vd_blob_map_contains(map, 30));
    EXPECT_TRUE(vd_blob_map_contains(map, 40));
    EXPECT_FALSE(vd_blob_map_contains(map, 50));
    // Fills the hole without joining either neighbour, because the numbers run 0, 2, 1 by offset.
    // Three touching ranges remain for the overlap checks.
    vd_blob_map_add_blocklet(map, 2, 30, 10);
    EXPECT_FALSE(vd_blob_map_find_hole(map, 0, nullptr, nullptr));

    zr_test::assert_capture capture;
    // Extending a range at its end must not cover the range after it.
    for (const blocklet &b :
         std::vector<blocklet>{{9, 5, 1}, {9, 45, 10}, {3, 49, 2}, {3, 40, 5}}) {
        capture.clear();
        vd_blob_map_add_blocklet(map, b.number, b.offset, b.length);
        EXPECT_EQ(capture.only(), "Overlaps are not supported.") << b.offset;
    }
    capture.clear();
    vd_blob_map_add_range(map, 20, 30, 10, 5);
    EXPECT_EQ(capture.only(), "Overlaps are not supported.");
    // The refused adds left the ranges as they were.
    EXPECT_EQ(ranges(map), (std::vector<range>{{0, 0, 0, 30}, {2, 2, 30, 10}, {1, 1, 40, 10}}));
    vd_blob_map_destroy(map);

    // A zero-length blocklet at a boundary inside a range stands apart and bounds no hole.
    capture.clear();
    map = vd_blob_map_create();
    vd_blob_map_add_blocklet(map, 0, 0, 10);
    vd_blob_map_add_blocklet(map, 1, 10, 10);
    vd_blob_map_add_blocklet(map, 5, 10, 0);
    vd_blob_map_add_blocklet(map, 6, 30, 10);
    EXPECT_EQ(ranges(map), (std::vector<range>{{0, 1, 0, 20}, {5, 5, 10, 0}, {6, 6, 30, 10}}));
    // The zero-length range ends at 10, but bytes 10 to 19 are still covered by the range that
    // began earlier. The hole must therefore start at 20.
    EXPECT_TRUE(vd_blob_map_find_hole(map, 0, &start, &length));
    EXPECT_EQ(start, 20u);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(capture.count(), 0u);
    vd_blob_map_destroy(map);
}

// A BLOB of data blocklets, each with up to two zero-length blocklets before it (meta data cut
// out of the stream there) and a few at the end, written in segments of consecutive blocklets
// taken in random order, so numbers follow the order of writing.
TEST(VdBlobMap, SeededOutOfOrderWritesMatchABruteForceModel) {
    // The fixed seed gives the same rounds on each run of the same build, so a failure can be
    // repeated. The shuffle below draws from this generator too, so an added or removed draw
    // changes everything after it.
    std::mt19937 random(12107);
    auto below = [&](uint32_t n) { return static_cast<uint64_t>(random() % n); };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::pair<uint64_t, uint64_t>> blob; // offset, length, in offset order
        // Indexes into blob where each unit begins, a unit being one data blocklet with the
        // zero-length ones before it.
        std::vector<size_t> unit_starts;
        uint64_t at = 0;
        uint64_t units = 1 + below(40);
        for (uint64_t u = 0; u < units; ++u) {
            unit_starts.push_back(blob.size());
            // The count is drawn once, when the loop starts: about one unit in four draws 0, 1 or
            // 2. These blocklets all share the offset of the data that follows, since at has not
            // moved.
            for (uint64_t z = below(4) == 0 ? below(3) : 0; z > 0; --z)
                blob.emplace_back(at, 0);
            // Adding 1 keeps data blocklets from being empty. About one in four may be as long as
            // 5000 bytes, the others at most 50.
            uint64_t length = 1 + below(below(4) == 0 ? 5000 : 50);
            blob.emplace_back(at, length);
            at += length;
        }
        for (uint64_t z = below(3); z > 0; --z)
            blob.emplace_back(at, 0);
        const uint64_t total = at;
        // Segments: runs of whole units.
        std::vector<std::pair<size_t, size_t>> segments; // first, end indexes into blob
        // With 5 units, u = 3 and n = 4, end_unit is min(5, 7) = 5. The segment then runs to
        // blob.size(), which also takes in the zero-length blocklets after the last unit.
        for (size_t u = 0; u < unit_starts.size();) {
            size_t n = 1 + below(4);
            size_t end_unit = std::min(unit_starts.size(), u + n);
            size_t end = end_unit == unit_starts.size() ? blob.size() : unit_starts[end_unit];
            segments.emplace_back(unit_starts[u], end);
            u = end_unit;
        }
        std::shuffle(segments.begin(), segments.end(), random);

        vd_blob_map_t *map = vd_blob_map_create();
        // Indexed by place in offset order, and holds the number given when writing. If blob
        // indexes 3 and 4 are written first and 0 to 2 after them, this ends as 2, 3, 4, 0, 1.
        std::vector<uint64_t> number_of(blob.size());
        std::vector<bool> covered(total, false);
        uint64_t next = 0;
        for (const auto &[first, end] : segments) {
            for (size_t i = first; i < end; ++i) {
                number_of[i] = next;
                vd_blob_map_add_blocklet(map, next++, blob[i].first, blob[i].second);
                std::fill(covered.begin() + blob[i].first,
                          covered.begin() + blob[i].first + blob[i].second, true);
            }
            // Holes as a scan of the covered bytes finds them.
            for (int probe = 0; probe < 8; ++probe) {
                // The range includes total itself, so the offset just past the last byte is tried
                // too.
                uint64_t q = below(static_cast<uint32_t>(total + 1));
                // One past the last byte written so far; uncovered bytes beyond it are not a hole.
                // With 0 to 29 and 40 to 49 covered and q = 10, this is 50, b stops at 30 and e at
                // 40, giving a hole of 10 bytes.
                uint64_t last_covered = total;
                while (last_covered > 0 && !covered[last_covered - 1])
                    --last_covered;
                uint64_t b = q;
                while (b < last_covered && covered[b])
                    ++b;
                bool hole = b < last_covered;
                uint64_t e = b;
                while (e < last_covered && !covered[e])
                    ++e;
                uint64_t start = 0, length = 0;
                ASSERT_EQ(vd_blob_map_find_hole(map, q, &start, &length), hole) << q;
                if (hole) {
                    ASSERT_EQ(std::make_pair(start, length), std::make_pair(b, e - b)) << q;
                }
                // May be 0, in which case the model finds no overlap. The loop stops at total
                // because covered has no flags beyond it.
                uint64_t probe_length = below(100);
                bool any = false;
                for (uint64_t k = q; k < std::min(total, q + probe_length); ++k)
                    any |= covered[k];
                ASSERT_EQ(vd_blob_map_overlaps(map, q, probe_length), any) << q;
                ASSERT_EQ(vd_blob_map_contains(map, q), q < total && covered[q]) << q;
            }
        }
        // Each segment has been written by now, so the bytes run unbroken from 0 to total.
        EXPECT_FALSE(vd_blob_map_find_hole(map, 0, nullptr, nullptr));
        vd_blob_map_complete(map);
        // Positions count zero-length blocklets as well, so those sharing an offset with data must
        // also come back in their place.
        for (size_t p = 0; p < blob.size(); ++p)
            ASSERT_EQ(vd_blob_map_get_blocklet_number(map, p), number_of[p]) << p;
        // And walked backwards, away from the hint.
        for (size_t p = blob.size(); p-- > 0;)
            ASSERT_EQ(vd_blob_map_get_blocklet_number(map, p), number_of[p]) << p;
        vd_blob_map_destroy(map);
    }
}

} // namespace
