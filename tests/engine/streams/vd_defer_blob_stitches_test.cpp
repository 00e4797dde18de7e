// Deferred BLOB stitches: the source and stitch limits, first-in first-out order per source,
// the source queries, clearing, and a seeded run against a model.
#include "engine/streams/vd_defer_blob_stitches.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t WIDTH = 20;

vd_blob_tag_t source_tag(uint32_t n, uint32_t width = WIDTH) {
    uint8_t bytes[VD_BLOB_TAG_MAX_WIDTH] = {};
    // Sources differ past the first four bytes too, where the table does not hash.
    bytes[0] = 0x5A;
    // At width 20, n = 258 puts 2 in byte 19 and 1 in byte 10. The first four bytes are then the
    // same for every source, so they all meet under one key and only the rest of the tag tells
    // them apart.
    bytes[width - 1] = static_cast<uint8_t>(n);
    bytes[width / 2] = static_cast<uint8_t>(n >> 8);
    vd_blob_tag_t tag;
    vd_blob_tag_initialise(&tag, bytes, width);
    return tag;
}

// Derives the other values from the offset, so each stitch of a run is different. The length is 10
// + offset and so never 0, which the table refuses with an assert.
int add(vd_defer_blob_stitches_t *s, uint32_t source, uint64_t offset) {
    vd_blob_tag_t tag = source_tag(source);
    return vd_defer_blob_stitches_add(s, &tag, offset, offset + 1000, 10 + offset, offset & 1);
}

// Takes until the table has nothing more for the source and returns how many came out. Any answer
// other than 1 ends the loop, including the one for a tag of the wrong width.
uint32_t drain(vd_defer_blob_stitches_t *s, uint32_t source) {
    vd_blob_tag_t tag = source_tag(source);
    uint64_t a, b, c;
    uint32_t d;
    uint32_t n = 0;
    while (vd_defer_blob_stitches_take(s, &tag, &a, &b, &c, &d) == 1)
        ++n;
    return n;
}

TEST(VdDeferBlobStitches, LimitsOnSourcesAndStitches) {
    struct step {
        uint32_t source;
        int expected; // what add answers; -1: drain the source first
    };
    struct row {
        const char *name;
        uint32_t sources, capacity;
        std::vector<step> steps;
    };
    std::vector<step> defaults;
    // One stitch for each of 16 sources fills the source limit while 240 stitches are still free,
    // so the refusal of the 17th source can only come from the limit on sources.
    for (uint32_t i = 0; i < 16; ++i)
        defaults.push_back({i, 1});
    defaults.push_back({16, 0}); // a 17th source
    // Adds 240 more stitches to the known sources, 15 each, which makes 16 per source and 256 in
    // all. The next one is for a known source, so only the capacity can refuse it. Draining source
    // 3 then frees 16 stitches and a place for a source at once.
    for (uint32_t i = 16; i < 256; ++i)
        defaults.push_back({i % 16, 1});
    defaults.push_back({3, 0}); // stitch 257
    defaults.push_back({3, -1});
    defaults.push_back({16, 1}); // room again for a new source and its stitch
    // In the row with one source, source 2 is refused while source 1 holds stitches and accepted
    // once it is drained, after which source 1 is the one refused. In the last row source 9 uses
    // up all three stitches, so source 8 is refused although three of the four source places are
    // free.
    const row rows[] = {
        {"capacity 0 defers nothing", 16, 0, {{1, 0}, {2, 0}}},
        {"one source", 1, 8, {{1, 1}, {1, 1}, {2, 0}, {1, 1}, {1, -1}, {2, 1}, {1, 0}}},
        {"no source allowed", 0, 8, {{1, 0}}},
        {"defaults", 16, 256, defaults},
        {"the capacity bounds a single source", 4, 3, {{9, 1}, {9, 1}, {9, 1}, {9, 0}, {8, 0}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vd_defer_blob_stitches_t *s = vd_defer_blob_stitches_create(r.sources, r.capacity, WIDTH);
        uint32_t offset = 0;
        for (const step &st : r.steps) {
            // The offset moves on with each add, refused or not, but not with a drain, so the
            // trace shows how many adds came before a failing step.
            SCOPED_TRACE(offset);
            if (st.expected < 0)
                EXPECT_GT(drain(s, st.source), 0u);
            else
                EXPECT_EQ(add(s, st.source, offset++), st.expected);
        }
        // Several rows end with stitches still held, and destroying a table that holds some raises
        // asserts.
        vd_defer_blob_stitches_clear(s);
        vd_defer_blob_stitches_destroy(s);
    }
}

TEST(VdDeferBlobStitches, OneSourceIsFirstInFirstOutAndLeavesWhenEmpty) {
    zr_test::assert_capture capture; // none expected
    vd_defer_blob_stitches_t *s = vd_defer_blob_stitches_create(16, 256, WIDTH);
    vd_blob_tag_t a = source_tag(1), b = source_tag(2), first;
    EXPECT_EQ(vd_defer_blob_stitches_first_source(s, &first), 0);
    // The offsets are neither rising nor falling, so an order by value would not pass for the
    // order of arrival. The third stitch has values above 32 bits, which would come back changed
    // if they were narrowed on the way.
    ASSERT_EQ(vd_defer_blob_stitches_add(s, &a, 100, 0, 5, 0), 1);
    ASSERT_EQ(vd_defer_blob_stitches_add(s, &a, 7, 5, 1, 1), 1);
    ASSERT_EQ(vd_defer_blob_stitches_add(s, &a, 1ull << 40, 6, 1ull << 33, 0), 1);
    EXPECT_EQ(vd_defer_blob_stitches_has_source(s, &a), 1);
    EXPECT_EQ(vd_defer_blob_stitches_has_source(s, &b), 0);
    ASSERT_EQ(vd_defer_blob_stitches_first_source(s, &first), 1);
    EXPECT_TRUE(vd_blob_tag_is_equal(&first, &a));

    using stitch = std::tuple<uint64_t, uint64_t, uint64_t, uint32_t>;
    const stitch expected[] = {{100, 0, 5, 0}, {7, 5, 1, 1}, {1ull << 40, 6, 1ull << 33, 0}};
    for (const stitch &e : expected) {
        stitch got;
        ASSERT_EQ(vd_defer_blob_stitches_take(s, &a, &std::get<0>(got), &std::get<1>(got),
                                              &std::get<2>(got), &std::get<3>(got)),
                  1);
        EXPECT_EQ(got, e);
    }
    uint64_t x;
    uint32_t y;
    // The third take removed the last stitch and the source with it, so the source is unknown to
    // all three queries without any separate removal. One variable can serve for three results
    // because none is read after a refusal.
    EXPECT_EQ(vd_defer_blob_stitches_take(s, &a, &x, &x, &x, &y), 0);
    EXPECT_EQ(vd_defer_blob_stitches_has_source(s, &a), 0);
    EXPECT_EQ(vd_defer_blob_stitches_first_source(s, &first), 0);
    EXPECT_EQ(capture.count(), 0u);
    vd_defer_blob_stitches_destroy(s);
}

TEST(VdDeferBlobStitches, ClearDiscardsEverythingAndNarrowTagsWork) {
    zr_test::assert_capture capture;
    // Tags narrower than the table's four-byte keys are padded, not read past their width.
    vd_defer_blob_stitches_t *s = vd_defer_blob_stitches_create(4, 10, 2);
    vd_blob_tag_t a = source_tag(1, 2), b = source_tag(2, 2), first;
    EXPECT_EQ(vd_defer_blob_stitches_add(s, &a, 0, 0, 1, 0), 1);
    EXPECT_EQ(vd_defer_blob_stitches_add(s, &b, 0, 0, 1, 0), 1);
    EXPECT_EQ(vd_defer_blob_stitches_add(s, &b, 1, 1, 1, 0), 1);
    ASSERT_EQ(vd_defer_blob_stitches_first_source(s, &first), 1);
    // The tag handed back carries the table's width of 2, not the width of the four-byte key.
    EXPECT_EQ(vd_blob_tag_get_width(&first), 2u);
    EXPECT_TRUE(vd_blob_tag_is_equal(&first, &a) || vd_blob_tag_is_equal(&first, &b));
    vd_defer_blob_stitches_clear(s);
    EXPECT_EQ(vd_defer_blob_stitches_first_source(s, &first), 0);
    // The frames came back: the whole capacity is there again.
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(vd_defer_blob_stitches_add(s, &a, i, i, 1, 0), 1);
    // Ten adds are accepted and the eleventh is refused, so clearing gave back exactly the three
    // stitches held before it.
    EXPECT_EQ(vd_defer_blob_stitches_add(s, &a, 10, 10, 1, 0), 0);
    // The helper builds a tag of width 20 while this table was created for width 2. The first take
    // fails and ends the loop, hence a single message.
    EXPECT_EQ(drain(s, 0), 0u); // another width: asserts, takes nothing
    EXPECT_EQ(capture.only(), "Invalid BLOB tag width.");
    // Emptied here so that the count at the end covers just the clear and the destroy, which must
    // both be silent.
    capture.clear();
    vd_defer_blob_stitches_clear(s);
    vd_defer_blob_stitches_destroy(s);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(VdDeferBlobStitches, MisuseAsserts) {
    zr_test::assert_capture capture;
    vd_defer_blob_stitches_t *s = vd_defer_blob_stitches_create(2, 2, WIDTH);
    vd_blob_tag_t a = source_tag(1);
    // A length of 0 is refused and stores nothing: the messages on destroying count only the one
    // stitch added after it.
    EXPECT_EQ(vd_defer_blob_stitches_add(s, &a, 0, 0, 0, 0), 0);
    EXPECT_EQ(capture.only(), "Invalid length.");
    capture.clear();
    EXPECT_EQ(vd_defer_blob_stitches_add(s, &a, 0, 0, 1, 0), 1);
    // Destroyed on purpose while a stitch is held. The sources are reported first, then the
    // stitches.
    vd_defer_blob_stitches_destroy(s);
    ASSERT_GE(capture.count(), 1u);
    EXPECT_EQ(capture.message(0),
              "Destroying vd_defer_blob_stitches_t with 1 BLOB(s) that have deferred stitches.");
    EXPECT_EQ(capture.message(1), "Destroying vd_defer_blob_stitches_t with 1 deferred stitches.");
}

// Adds and takes at random over a few sources against a model of per-source queues.
TEST(VdDeferBlobStitches, SeededRunAgainstAModel) {
    // The fixed seed makes a failure repeat at the same step.
    std::mt19937 random(4107);
    vd_defer_blob_stitches_t *s = vd_defer_blob_stitches_create(5, 40, WIDTH);
    std::map<uint32_t, std::deque<uint64_t>> model;
    size_t stitches = 0;
    for (int i = 0; i < 20000; ++i) {
        // Eight sources compete for five places, so a new source can be refused while there is
        // still room for stitches.
        uint32_t source = random() % 8;
        vd_blob_tag_t tag = source_tag(source);
        if (random() % 2 == 0) {
            uint64_t offset = random();
            // A source already in the table needs only a free stitch; a new one also needs one of
            // the five places. With five sources and 12 stitches held, an add for a sixth is
            // refused and one for a known source accepted.
            bool room = stitches < 40 && (model.count(source) != 0 || model.size() < 5);
            ASSERT_EQ(vd_defer_blob_stitches_add(s, &tag, offset, 0, 1, 0), room ? 1 : 0);
            if (room) {
                model[source].push_back(offset);
                ++stitches;
            }
        } else {
            uint64_t offset, d, l;
            uint32_t c;
            auto it = model.find(source);
            // A disagreement ends the test at once, since the table and the model would no longer
            // describe the same contents and later steps would fail for that reason alone.
            ASSERT_EQ(vd_defer_blob_stitches_take(s, &tag, &offset, &d, &l, &c),
                      it != model.end() ? 1 : 0);
            if (it != model.end()) {
                EXPECT_EQ(offset, it->second.front());
                it->second.pop_front();
                --stitches;
                // An emptied queue has to leave the model, because its size stands for the number
                // of sources in use; kept, it would make the model expect refusals that the table
                // does not give.
                if (it->second.empty())
                    model.erase(it);
            }
        }
        // Checked after every step, refused ones included, so a source that appears on a failed
        // add or lingers after its last take is found right away.
        ASSERT_EQ(vd_defer_blob_stitches_has_source(s, &tag), model.count(source) ? 1 : 0);
    }
    // The run may stop with stitches left over, so they are discarded before the table is
    // destroyed.
    vd_defer_blob_stitches_clear(s);
    vd_defer_blob_stitches_destroy(s);
}

} // namespace
