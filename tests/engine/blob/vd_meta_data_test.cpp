// Meta-data records and arrays: the serial form and the refusals of outside runs (lengths that
// would wrap, overlapping records), reading runs into an array, and cutting records out of a
// range and putting them back.
#include "engine/blob/vd_meta_data_array.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Short form of a record for the tables below, so that {10, 4} means four bytes at stream offset
// 10. The fill byte matters only where a test tells records at the same offset apart.
struct spec {
    uint64_t offset;
    uint32_t length;
    uint8_t fill = 0x6D;
};

// A serialised run of records with the given offsets and lengths (bytes: the fill byte).
std::vector<uint8_t> run_of(const std::vector<spec> &records) {
    std::vector<uint8_t> out;
    for (const spec &s : records) {
        std::vector<uint8_t> data(s.length, s.fill);
        vd_meta_data_t r;
        vd_meta_data_initialise(&r, 3, 1, 0, s.offset, data.data(), s.length);
        // The old size is where the new record starts, and out.data() is taken only after the
        // resize, which may move the buffer. A record of 4 bytes adds 19 + 4 = 23.
        size_t at = out.size();
        out.resize(at + VD_META_DATA_HEADER_SIZE + s.length);
        vd_meta_data_serialise(&r, out.data() + at, VD_META_DATA_HEADER_SIZE + s.length);
    }
    return out;
}

// Reduces an array to its offsets in index order, so that one comparison checks the number of
// records, their order and which ones were kept.
std::vector<uint64_t> offsets_of(const vd_meta_data_array_t *array) {
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < vd_meta_data_array_get_count(array); ++i)
        v.push_back(vd_meta_data_array_get(array, i)->offset);
    return v;
}

// Pins the serial form byte for byte, then reads it back. Data written in this form has to stay
// readable, so a change of layout must fail here.
TEST(VdMetaData, SerialFormOfARecord) {
    uint8_t bytes[] = {'a', 'b', 'c'};
    vd_meta_data_t r;
    vd_meta_data_initialise(&r, 0x07, 0x42, 1, 0x0102030405060708u, bytes, 3);
    uint8_t out[22];
    vd_meta_data_serialise(&r, out, sizeof out);
    // The eight bytes of the offset all differ, so a wrong byte order cannot go unnoticed: it is
    // stored with its least significant byte first.
    const uint8_t golden[22] = {0xE9, 0x1A, 0x39, 0x91, 0x07, 0x42, 0x01, 0x08, 0x07, 0x06, 0x05,
                                0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 'a',  'b',  'c'};
    EXPECT_EQ(memcmp(out, golden, sizeof golden), 0);
    vd_meta_data_t back;
    ASSERT_EQ(vd_meta_data_deserialise(&back, out, sizeof out), 1);
    EXPECT_EQ(back.offset, 0x0102030405060708u);
    EXPECT_EQ(back.kind, 0x07);
    EXPECT_EQ(back.sub_kind, 0x42);
    EXPECT_EQ(back.repeated, 1u);
    EXPECT_EQ(back.data, out + 19); // nothing copied

    // A record without bytes is just its header: 19 bytes are enough to read it and 18 are
    // refused.
    vd_meta_data_initialise(&r, 1, 0, 0, 5, nullptr, 0);
    vd_meta_data_serialise(&r, out, 19);
    EXPECT_EQ(vd_meta_data_deserialise(&back, out, 19), 1);
    EXPECT_EQ(vd_meta_data_deserialise(&back, out, 18), 0);
    // A single flipped bit in the first byte is enough for the record to be refused.
    out[0] ^= 1;
    EXPECT_EQ(vd_meta_data_deserialise(&back, out, 19), 0);

    zr_test::assert_capture asserts;
    vd_meta_data_initialise(&r, 1, 0, 0, 5, bytes, 3);
    // The record needs 19 + 3 = 22 bytes and is offered 21. The captured assertion is recorded, so
    // the test can go on and read its text.
    vd_meta_data_serialise(&r, out, 21);
    EXPECT_EQ(asserts.only(), "vd_meta_data_serialise: Buffer too small.");
}

// Runs from outside as a table: what the check says, and what an array then holds.
TEST(VdMetaDataArray, CheckingAndReadingRuns) {
    // Overwrites the length field, bytes 15 to 18 with the lowest first, and leaves the bytes that
    // follow as they were. The run is taken by value, so the original stays intact for the other
    // rows.
    auto with_length = [](std::vector<uint8_t> run, uint32_t length) {
        for (int i = 0; i < 4; ++i)
            run[15 + i] = static_cast<uint8_t>(length >> (8 * i));
        return run;
    };
    struct row {
        const char *name;
        std::vector<uint8_t> run;
        bool valid;
        std::vector<uint64_t> offsets; // an empty array after reading the run
    };
    const std::vector<uint8_t> one = run_of({{10, 4}});
    // An empty run is refused, not read as zero records. In "same offset after a longer one" the
    // 3-byte record replaces the 20-byte one at 10, which frees offset 13 for the next. In the
    // wrapping row 0xFFFFFFED + 19 is exactly 2^32, so a 32-bit sum would be 0 and pass a size
    // check. In the last row UINT64_MAX - 2 + 4 would wrap to 1.
    const row rows[] = {
        {"empty", {}, false, {}},
        {"one record", one, true, {10}},
        {"a record of no bytes", run_of({{10, 0}}), true, {10}},
        {"same offset again replaces", run_of({{10, 5}, {20, 3}, {20, 7}}), true, {10, 20}},
        {"same offset after a longer one", run_of({{10, 20}, {10, 3}, {13, 2}}), true, {10, 13}},
        {"smaller offset", run_of({{20, 3}, {10, 3}}), false, {}},
        {"begins inside the record before", run_of({{10, 20}, {15, 5}}), false, {}},
        {"begins where the one before ends", run_of({{10, 20}, {30, 5}}), true, {10, 30}},
        {"trailing byte",
         [&] {
             std::vector<uint8_t> r = one;
             r.push_back(0);
             return r;
         }(),
         false,
         {}},
        {"cut short", std::vector<uint8_t>(one.begin(), one.end() - 1), false, {}},
        {"length near 4 GiB from a few bytes", with_length(one, 0xFFFFFFF0u), false, {}},
        {"19 + length wraps to 0", with_length(one, 0xFFFFFFEDu), false, {}},
        {"end past the largest offset", run_of({{UINT64_MAX - 2, 4}}), false, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The check and the reader are held to the same verdict on each run, so code that checks
        // first can rely on the read that follows.
        EXPECT_EQ(vd_meta_data_array_check_serialised(r.run.data(), r.run.size()), r.valid);
        vd_meta_data_array_t *array = vd_meta_data_array_create();
        zr_errstack_t *error = vd_meta_data_array_deserialise(array, r.run.data(), r.run.size());
        if (r.valid) {
            EXPECT_EQ(error, nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(zr_errstack_get_code(error), 6u);
            zr_errstack_destroy(error);
        }
        // A refused run leaves nothing behind, not even the records ahead of the bad one: {20, 3},
        // {10, 3} does not leave 20 in the array.
        EXPECT_EQ(offsets_of(array), r.offsets);
        vd_meta_data_array_destroy(array);
    }
}

// Follows one array through several runs, watching the used byte count as well as the offsets,
// since replaced and dropped records must give their bytes back.
TEST(VdMetaDataArray, RunsReplaceWhatTheyReportAgain) {
    vd_meta_data_array_t *array = vd_meta_data_array_create();
    std::vector<uint8_t> first = run_of({{10, 5, 'a'}, {20, 5, 'b'}, {20, 6, 'c'}});
    ASSERT_EQ(vd_meta_data_array_deserialise(array, first.data(), first.size()), nullptr);
    ASSERT_EQ(offsets_of(array), (std::vector<uint64_t>{10, 20}));
    EXPECT_EQ(vd_meta_data_array_get(array, 1)->data[0], 'c');
    // 5 bytes for 'a' and 6 for 'c'. The 5 bytes of the replaced 'b' are gone, otherwise this
    // would be 16.
    EXPECT_EQ(array->used, 11u);

    // A later run that begins with a record reported again replaces it.
    std::vector<uint8_t> again = run_of({{20, 6, 'd'}, {40, 2, 'e'}});
    ASSERT_EQ(vd_meta_data_array_deserialise(array, again.data(), again.size()), nullptr);
    ASSERT_EQ(offsets_of(array), (std::vector<uint64_t>{10, 20, 40}));
    EXPECT_EQ(vd_meta_data_array_get(array, 1)->data[0], 'd');

    // One that would begin inside a record the array keeps is refused, changing nothing.
    std::vector<uint8_t> inside = run_of({{41, 1}});
    // Offset 12 falls inside the record at 10, which covers 10 to 14. The record at 60 would fit,
    // but it is refused along with the run it came in.
    std::vector<uint8_t> inside_earlier = run_of({{12, 1}, {60, 1}});
    for (const auto *run : {&inside, &inside_earlier}) {
        zr_errstack_t *error = vd_meta_data_array_deserialise(array, run->data(), run->size());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), 6u);
        zr_errstack_destroy(error);
        EXPECT_EQ(offsets_of(array), (std::vector<uint64_t>{10, 20, 40}));
    }

    vd_meta_data_array_drop_before(array, 15); // the first record ends exactly there
    EXPECT_EQ(offsets_of(array), (std::vector<uint64_t>{20, 40}));
    // The first five bytes have left the buffer, so the remaining records must still find their
    // own bytes. 6 + 2 = 8 are in use.
    EXPECT_EQ(vd_meta_data_array_get(array, 0)->data[0], 'd');
    EXPECT_EQ(vd_meta_data_array_get(array, 1)->data[1], 'e');
    EXPECT_EQ(array->used, 8u);
    // Records from offset 40 on are dropped; the one at 20 ends at 26 and keeps its 6 bytes.
    vd_meta_data_array_truncate(array, 40);
    EXPECT_EQ(offsets_of(array), (std::vector<uint64_t>{20}));
    EXPECT_EQ(array->used, 6u);
    vd_meta_data_array_destroy(array);
}

// Growing may move the buffer, so the data pointers of records added earlier must be carried
// along. Comparing them with the buffer at the end catches any that still point to an old one.
TEST(VdMetaDataArray, RecordsFollowAGrowingBuffer) {
    vd_meta_data_array_t *array = vd_meta_data_array_create();
    std::vector<uint8_t> bytes(3000);
    for (uint32_t i = 0; i < 12; ++i) { // 36000 bytes: past the first buffer several times
        // The same vector is refilled for each record, so the array must hold its own copy.
        // Otherwise every record would end up showing 11.
        std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(i));
        vd_meta_data_t r;
        vd_meta_data_initialise(&r, 1, 0, 0, 10000u * i, bytes.data(), 3000);
        vd_meta_data_array_add(array, &r);
    }
    for (uint32_t i = 0; i < 12; ++i) {
        const vd_meta_data_t *r = vd_meta_data_array_get(array, i);
        EXPECT_EQ(r->data, array->buffer + 3000u * i);
        EXPECT_EQ(r->data[2999], i);
    }
    // The last growth ends at exactly 12 * 3000 bytes, with no spare room.
    EXPECT_EQ(array->capacity, 36000u);
    vd_meta_data_array_destroy(array);
}

// The source stands for stream offsets 1000 to 1099 and each byte holds its own index, so a
// misplaced byte shows where it came from. The records cover 1010 to 1014 and 1050 to 1059.
TEST(VdMetaDataArray, FilterInsertAndOverlapCounts) {
    vd_meta_data_array_t *array = vd_meta_data_array_create();
    std::vector<uint8_t> source(100);
    for (uint32_t i = 0; i < 100; ++i)
        source[i] = static_cast<uint8_t>(i);
    for (spec s : {spec{1010, 5}, spec{1050, 10}}) {
        vd_meta_data_t r;
        vd_meta_data_initialise(&r, 1, 0, 0, s.offset, source.data() + (s.offset - 1000), s.length);
        vd_meta_data_array_add(array, &r);
    }
    std::vector<uint8_t> buffer(100, 0xEE);
    uint32_t filtered = 0;
    vd_meta_data_array_filter(array, source.data(), 1000, 100, buffer.data(), 100, &filtered);
    // 100 - 5 - 10 = 85 bytes remain. Position 10 now holds the byte of offset 1015, since the
    // five before it were cut out.
    EXPECT_EQ(filtered, 85u);
    EXPECT_EQ(buffer[10], 15);
    // Works in place: the buffer starts with the 85 filtered bytes and is spread out to 100, so it
    // needs room for the whole range.
    vd_meta_data_array_insert(array, 0, buffer.data(), 1000, 100);
    EXPECT_EQ(buffer, source);

    uint32_t first = 9, count = 9, overlap = 9;
    // The range is 1012 to 1051. It takes the last 3 bytes of the first record and the first 2 of
    // the second.
    vd_meta_data_array_find_range(array, 0, 1012, 40, &first, &count, &overlap);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(overlap, 3u + 2u);
    // 1015 to 1049 is exactly the gap between the records; touching a record at either end does
    // not count as overlap.
    vd_meta_data_array_find_range(array, 0, 1015, 35, &first, &count, &overlap);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(first, 0u);
    vd_meta_data_array_find_range(array, 0, 1055, 100, &first, &count, &overlap);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(overlap, 5u);

    vd_meta_data_array_clear(array);
    vd_meta_data_t whole;
    vd_meta_data_initialise(&whole, 1, 0, 0, 0, source.data(), 100);
    vd_meta_data_array_add(array, &whole);
    // The record covers 0 to 99. A range inside it counts in full, one from 90 to 119 counts 10,
    // and one that starts at its end counts none.
    EXPECT_EQ(vd_meta_data_array_count_overlap(array, 40, 20), 20u);
    EXPECT_EQ(vd_meta_data_array_count_overlap(array, 90, 30), 10u);
    EXPECT_EQ(vd_meta_data_array_count_overlap(array, 100, 30), 0u);
    vd_meta_data_array_destroy(array);
}

// Random record sets over a stream: every range, put back from the filtered stream, equals the
// stream; records cut by a range's ends included.
TEST(VdMetaDataArray, FilterThenInsertRestoresRandomRanges) {
    // The fixed seed gives the same records and ranges on each run, so the round and range in a
    // failure message can be reproduced.
    std::mt19937 rng(20250309);
    for (int round = 0; round < 200; ++round) {
        const uint32_t n = 200 + rng() % 3000;
        // About half the rounds start beyond 2^40, so an offset cut to 32 bits anywhere would
        // show.
        const uint64_t base = rng() % 2 ? 0 : (uint64_t{1} << 40) + rng();
        std::vector<uint8_t> stream(n);
        for (auto &b : stream)
            b = static_cast<uint8_t>(rng());
        vd_meta_data_array_t *array = vd_meta_data_array_create();
        // A plain model of the stream, kept apart from the array, from which the expected counts
        // are taken.
        std::vector<int> meta(n, 0); // 1 where a record lies
        for (uint64_t at = rng() % 40; at < n;) {
            // About a quarter of the records are empty. Gaps may be 0 too, so records can lie end
            // to end, and one after an empty record can share its offset.
            uint32_t length = rng() % 4 == 0 ? 0 : 1 + rng() % 120;
            if (at + length > n)
                break;
            vd_meta_data_t r;
            vd_meta_data_initialise(&r, 2, 0, 0, base + at, stream.data() + at, length);
            vd_meta_data_array_add(array, &r);
            std::fill_n(meta.begin() + static_cast<long>(at), length, 1);
            at += length + rng() % 200;
        }
        std::vector<uint8_t> filtered(n);
        uint32_t filtered_length = 0;
        vd_meta_data_array_filter(array, stream.data(), base, n, filtered.data(), n,
                                  &filtered_length);
        ASSERT_EQ(filtered_length, n - std::count(meta.begin(), meta.end(), 1));
        for (int k = 0; k < 10; ++k) {
            uint32_t a = rng() % n;
            // From 0 up to the rest of the stream, so empty ranges occur and none runs past the
            // end.
            uint32_t length = rng() % (n - a + 1);
            uint32_t before = static_cast<uint32_t>(std::count(meta.begin(), meta.begin() + a, 1));
            uint64_t inside = vd_meta_data_array_count_overlap(array, base + a, length);
            ASSERT_EQ(inside, std::count(meta.begin() + a, meta.begin() + a + length, 1));
            std::vector<uint8_t> buffer(length + 1, 0xEE);
            // Position a of the stream is a - before in the filtered one: with 10 record bytes
            // ahead of a = 50, reading starts at 40. Only length - inside bytes exist there, and
            // the insert supplies the rest.
            std::copy_n(filtered.begin() + (a - before), length - inside, buffer.begin());
            vd_meta_data_array_insert(array, 0, buffer.data(), base + a, length);
            ASSERT_TRUE(std::equal(stream.begin() + a, stream.begin() + a + length, buffer.begin()))
                << "round " << round << " range " << a << "+" << length;
            EXPECT_EQ(buffer[length], 0xEE); // nothing written past the range
        }
        vd_meta_data_array_destroy(array);
    }
}

// Each misuse must raise exactly one assertion with its own text, so the capture is cleared before
// the next.
TEST(VdMetaDataArray, MisuseAsserts) {
    zr_test::assert_capture asserts;
    vd_meta_data_array_t *array = vd_meta_data_array_create();
    uint8_t bytes[10] = {};
    vd_meta_data_t r;
    vd_meta_data_initialise(&r, 1, 0, 0, 5, bytes, 4);
    vd_meta_data_array_add(array, &r);
    uint8_t out[10];
    uint32_t filtered = 0;
    // The filtered result would be only 10 - 4 = 6 bytes, yet 9 is refused: the buffer is measured
    // against the whole range.
    vd_meta_data_array_filter(array, bytes, 0, 10, out, 9, &filtered);
    EXPECT_EQ(asserts.only(), "Filter buffer too small.");
    asserts.clear();
    // The record covers 5 to 8, so a range from 6 begins inside it. The filter takes whole records
    // only, unlike the insert, which accepts cut ones.
    vd_meta_data_array_filter(array, bytes, 6, 4, out, 10, &filtered);
    EXPECT_EQ(asserts.only(), "Unexpected meta-data offset.");
    asserts.clear();
    // Here the range ends at 8 and cuts off the record's last byte.
    vd_meta_data_array_filter(array, bytes, 0, 8, out, 10, &filtered);
    EXPECT_EQ(asserts.only(), "Miscalculation.");
    asserts.clear();
    array->mag2 ^= 1;
    vd_meta_data_array_check(array, 0);
    EXPECT_EQ(asserts.only(), "Meta data array mag2.");
    // The same bit is flipped back, so that the array is intact again when it is destroyed.
    array->mag2 ^= 1;
    vd_meta_data_array_destroy(array);
    asserts.clear();
    vd_meta_data_initialise(nullptr, 1, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(asserts.only(), "vd_meta_data_initialise: NULL.");
}

} // namespace
