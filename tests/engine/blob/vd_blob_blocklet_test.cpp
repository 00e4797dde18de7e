// BLOB blocklet lists: stored records of both forms written here byte by byte, page sizes,
// range copies, sorts and equality against a vector model, and the checks of misuse.
#include "engine/blob/vd_blob_blocklet.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// One blocklet as the model keeps it.
struct model_blocklet {
    uint64_t offset;
    // At most one of cluster and pattern is non-zero: a pattern blocklet keeps cluster 0, a stored
    // one keeps pattern 0. Both can be 0 in the random test, so the flag below tells the kinds
    // apart, not these values.
    uint32_t cluster, pattern, stored, span;
    // The bit of value 8 marks a pattern blocklet; the other bits are carried through unchanged
    // and compared.
    uint8_t flags;
    bytes hash;
};

// The hash length comes from the model's vector, so its size must equal the list's hash width, or
// the add asserts with "Hash width mismatch."
void add(vd_blob_blocklet_list_t *list, const model_blocklet &b) {
    vd_blob_blocklet_list_add(list, b.offset, b.hash.data(), static_cast<uint32_t>(b.hash.size()),
                              b.cluster, b.pattern, b.stored, b.span, b.flags);
}

// Each element read back through a blocklet record.
std::vector<model_blocklet> contents(const vd_blob_blocklet_list_t *list) {
    uint32_t w = vd_blob_blocklet_list_get_hash_width(list);
    // One record serves the whole loop, since each get overwrites it and the values are copied
    // into the model before the next round.
    vd_blob_blocklet_t *record = vd_blob_blocklet_list_create_blocklet(list);
    std::vector<model_blocklet> out;
    for (uint32_t i = 0; i < vd_blob_blocklet_list_get_count(list); ++i) {
        vd_blob_blocklet_list_get(list, i, record);
        model_blocklet b{vd_blob_blocklet_get_offset(record),
                         vd_blob_blocklet_get_cluster(record),
                         vd_blob_blocklet_get_pattern(record),
                         vd_blob_blocklet_get_stored_length(record),
                         vd_blob_blocklet_get_span_length(record),
                         vd_blob_blocklet_get_flags(record),
                         bytes(w)};
        vd_blob_blocklet_get_hash(record, b.hash.data(), w);
        // The list's own getters must agree with the record, so every call of this helper also
        // checks the two ways of reading an element against each other.
        bytes direct(w);
        vd_blob_blocklet_list_get_hash(list, i, direct.data(), w);
        EXPECT_EQ(direct, b.hash);
        EXPECT_EQ(vd_blob_blocklet_list_get_offset(list, i), b.offset);
        EXPECT_EQ(vd_blob_blocklet_list_get_stored_length(list, i), b.stored);
        EXPECT_EQ(vd_blob_blocklet_list_get_span_length(list, i), b.span);
        out.push_back(b);
    }
    vd_blob_blocklet_destroy(record);
    return out;
}

// Lets the vectors of blocklets be compared by the EXPECT and ASSERT macros. It has to cover all
// seven fields, as a field left out here would go unchecked in the tests that compare contents.
bool operator==(const model_blocklet &a, const model_blocklet &b) {
    return std::tie(a.offset, a.cluster, a.pattern, a.stored, a.span, a.flags, a.hash) ==
           std::tie(b.offset, b.cluster, b.pattern, b.stored, b.span, b.flags, b.hash);
}

// Fields are built from distinct bytes, so a swapped field or a wrong byte order shows up. For n =
// 1 without a pattern the cluster is 0xA1A2A3A5, the stored length 0xB1B2B3B5 and the hash 0x10,
// 0x11 and so on; for n = 2 with a pattern the cluster is 0, the pattern 9 and the hash starts at
// 0x20.
model_blocklet sample(uint32_t w, uint32_t n, bool pattern) {
    model_blocklet b{0x0102030405060708ull + n,
                     pattern ? 0 : 0xA1A2A3A4 + n,
                     pattern ? 7 + n : 0,
                     0xB1B2B3B4 + n,
                     0xC1C2C3C4 + n,
                     static_cast<uint8_t>(pattern ? 8 : 2),
                     bytes(w)};
    for (uint32_t i = 0; i < w; ++i)
        b.hash[i] = static_cast<uint8_t>(0x10 * n + i);
    return b;
}

// Appends the low width bytes of value, least significant first, whatever the host's byte order:
// 0xA1A2A3A5 with width 4 gives A5 A3 A2 A1.
void le(bytes &out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i, value >>= 8)
        out.push_back(static_cast<uint8_t>(value));
}

// The stored record of a blocklet, from the record layout.
bytes record(const model_blocklet &b, bool non_linear) {
    bytes out;
    le(out, b.offset, 8);
    out.insert(out.end(), b.hash.begin(), b.hash.end());
    // Cluster and pattern share one four-byte slot, so in the stored form only the flag byte tells
    // a reader which of the two it holds.
    le(out, b.pattern != 0 ? b.pattern : b.cluster, 4);
    le(out, b.stored, 4);
    out.push_back(b.flags);
    // Without the span a record takes 8 + w + 4 + 4 + 1 = w + 17 bytes; the span brings it to w +
    // 21.
    if (non_linear)
        le(out, b.span, 4);
    return out;
}

// Builds the expected bytes with the helpers above rather than with the serialiser, so that
// writing and reading are each held to the layout and not merely to one another.
TEST(VdBlobBlocklet, GoldenRecordsOfBothFormsAndTheirReading) {
    for (uint32_t w : {8u, 20u}) {
        for (bool non_linear : {true, false}) {
            SCOPED_TRACE(std::to_string(w) + (non_linear ? " non-linear" : " linear"));
            vd_blob_blocklet_list_t *list = vd_blob_blocklet_list_create(w, non_linear);
            std::vector<model_blocklet> expected = {sample(w, 1, false), sample(w, 2, true),
                                                    sample(w, 3, false)};
            bytes golden;
            for (const model_blocklet &b : expected) {
                add(list, b);
                bytes r = record(b, non_linear);
                golden.insert(golden.end(), r.begin(), r.end());
            }
            uint32_t size = vd_blob_blocklet_list_get_record_size(w, non_linear);
            EXPECT_EQ(size, w + (non_linear ? 21u : 17u));
            ASSERT_EQ(vd_blob_blocklet_list_get_serialised_length(list), 3 * size);
            bytes out(3 * size + 1, 0xEE);
            // Serialising moves the caller's cursor, which has to end just past the third record
            // and before the spare byte.
            uint8_t *cursor = out.data();
            vd_blob_blocklet_list_serialise(list, &cursor);
            EXPECT_EQ(cursor, out.data() + 3 * size);
            EXPECT_EQ(bytes(out.begin(), out.end() - 1), golden);

            // Read back; the linear form has no spans.
            vd_blob_blocklet_list_t *back = vd_blob_blocklet_list_create(w, non_linear);
            const uint8_t *in = golden.data();
            // Input one byte short must be refused as a whole: false is returned, the cursor stays
            // put and the list stays empty. The full read that follows relies on this, as it
            // reuses both the list and the cursor.
            EXPECT_FALSE(vd_blob_blocklet_list_deserialise(back, 3, &in, golden.size() - 1));
            EXPECT_EQ(in, golden.data());
            EXPECT_EQ(vd_blob_blocklet_list_get_count(back), 0u);
            ASSERT_TRUE(vd_blob_blocklet_list_deserialise(back, 3, &in, golden.size()));
            EXPECT_EQ(in, golden.data() + golden.size());
            // The spans given to add are not written in the linear form and come back as 0, so the
            // model drops them before the comparison.
            if (!non_linear)
                for (model_blocklet &b : expected)
                    b.span = 0;
            EXPECT_EQ(contents(back), expected);
            vd_blob_blocklet_list_destroy(back);
            vd_blob_blocklet_list_destroy(list);
        }
    }
    EXPECT_EQ(vd_blob_blocklet_list_get_record_size(16, true), 37u);
    EXPECT_EQ(vd_blob_blocklet_list_get_record_size(16, false), 33u);
}

TEST(VdBlobBlocklet, PageSizes) {
    struct row {
        uint32_t w, maximum;
        uint64_t buffer;
        uint32_t page;
    };
    // The rows fit a cost of w + 24 bytes per element, rounded down: 1048576 / 32 = 32768 for w =
    // 8, and 1048576 / 40 = 26214 for w = 16. A maximum of 0 sets no limit, while 100 caps the
    // page at 100. A buffer too small for one element still gives 1, and 2^40 / 32 = 2^35 is held
    // to UINT32_MAX.
    const row rows[] = {
        {8, 0, 1048576, 32768}, {16, 0, 1048576, 26214},        {8, 0, 16, 1},
        {20, 0, 0, 1},          {8, 100, 1048576, 100},         {32, 0, 56, 1},
        {32, 0, 112, 2},        {8, 0, 1ull << 40, UINT32_MAX},
    };
    for (const row &r : rows)
        EXPECT_EQ(vd_blob_blocklet_list_page_size(r.w, r.maximum, r.buffer), r.page)
            << r.w << " " << r.buffer;
}

TEST(VdBlobBlocklet, RecordsAndTheirComparison) {
    vd_blob_blocklet_list_t *list = vd_blob_blocklet_list_create(16, true);
    add(list, sample(16, 1, false));
    add(list, sample(16, 2, true));
    vd_blob_blocklet_t *a = vd_blob_blocklet_list_create_blocklet(list);
    vd_blob_blocklet_t *b = vd_blob_blocklet_create(16);
    // A record made for a list starts empty; it holds a blocklet only after a get has filled it.
    EXPECT_TRUE(vd_blob_blocklet_is_empty(a));
    vd_blob_blocklet_list_get(list, 1, a);
    EXPECT_FALSE(vd_blob_blocklet_is_empty(a));
    EXPECT_TRUE(vd_blob_blocklet_test_flag(a, VD_BLOB_BLOCKLET_PATTERN));
    EXPECT_EQ(vd_blob_blocklet_get_cluster(a), 0u);
    EXPECT_EQ(vd_blob_blocklet_get_pattern(a), 9u);
    // The prefix is the first 8 hash bytes read little-endian.
    EXPECT_EQ(vd_blob_blocklet_get_hash_prefix(a), 0x2726252423222120ull);
    vd_blob_blocklet_list_get(list, 0, b);
    // Element 0 is sample 1, hence 0xA1A2A3A4 + 1. A stored blocklet reports pattern 0, just as
    // the pattern one above reports cluster 0.
    EXPECT_EQ(vd_blob_blocklet_get_cluster(b), 0xA1A2A3A5u);
    EXPECT_EQ(vd_blob_blocklet_get_pattern(b), 0u);
    EXPECT_FALSE(vd_blob_blocklet_is_same(a, b));
    vd_blob_blocklet_list_append(list, b);
    vd_blob_blocklet_t *c = vd_blob_blocklet_create(16);
    vd_blob_blocklet_list_get(list, 2, c);
    EXPECT_TRUE(vd_blob_blocklet_is_same(b, c));
    // A pattern blocklet whose pattern equals a cluster number is not the same blocklet.
    model_blocklet p = sample(16, 1, true);
    // With the same n, the offset, stored length, span and hash already match b. Giving the
    // pattern b's cluster number makes even the shared slot of the stored form equal, so only the
    // kind of blocklet is left to tell them apart.
    p.pattern = 0xA1A2A3A5;
    p.hash = sample(16, 1, false).hash;
    add(list, p);
    vd_blob_blocklet_list_get(list, 3, c);
    EXPECT_FALSE(vd_blob_blocklet_is_same(b, c));

    // Collects the assert messages so that the test can go on after a misuse and check what was
    // reported.
    zr_test::assert_capture capture;
    vd_blob_blocklet_clear(c);
    vd_blob_blocklet_get_offset(c);
    EXPECT_EQ(capture.only(), "Blocklet empty.");
    capture.clear();
    vd_blob_blocklet_list_append(list, c);
    EXPECT_EQ(capture.only(), "Blocklet empty.");
    // The refused append added nothing: the four are two samples, the appended copy of b and the
    // pattern blocklet.
    EXPECT_EQ(vd_blob_blocklet_list_get_count(list), 4u);
    for (vd_blob_blocklet_t *r : {a, b, c})
        vd_blob_blocklet_destroy(r);
    vd_blob_blocklet_list_destroy(list);
}

// Applies 400 random operations to the list and to a plain vector alike, and compares the two in
// full after each one. The seed is fixed and numbers are reduced with % instead of a library
// distribution, so a failing step can be run again with the same sequence.
TEST(VdBlobBlocklet, SortsRangesAndEqualityAgainstAModel) {
    std::mt19937 random(12104);
    constexpr uint32_t W = 12;
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    auto make = [&] {
        bool pattern = below(5) == 0;
        // Only 64 offsets are possible, so duplicates are common and the sort by offset has ties
        // to keep in order. Clusters start at 1 because add asserts on cluster 0 without the
        // pattern flag.
        model_blocklet b{below(64),
                         pattern ? 0 : 1 + below(4),
                         pattern ? below(3) : 0,
                         below(0xFFFFFFFF),
                         below(100),
                         static_cast<uint8_t>(below(8) | (pattern ? 8 : 0)),
                         bytes(W)};
        for (uint8_t &x : b.hash)
            x = static_cast<uint8_t>(below(3)); // few distinct prefixes: ties to order
        return b;
    };
    vd_blob_blocklet_list_t *list = vd_blob_blocklet_list_create(W, true);
    vd_blob_blocklet_list_t *other = vd_blob_blocklet_list_create(W, true);
    std::vector<model_blocklet> model, other_model;
    // The second list only serves as a source and keeps its 30 elements, so picking an index in it
    // never divides by zero.
    for (uint32_t i = 0; i < 30; ++i) {
        other_model.push_back(make());
        add(other, other_model.back());
    }
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        uint32_t count = static_cast<uint32_t>(model.size());
        switch (random() % 7) {
        case 0:
        case 1: {
            model.push_back(make());
            add(list, model.back());
            break;
        }
        case 2: { // from the other list, or from the list itself
            // The list may be its own source only when it has elements; otherwise the %
            // source.size() below would divide by zero.
            bool self = count != 0 && random() % 2 == 0;
            const auto &source = self ? model : other_model;
            uint32_t first = static_cast<uint32_t>(random() % source.size());
            uint32_t n = static_cast<uint32_t>(random() % (source.size() - first + 1));
            // A length of 0 means everything from first on: with 30 elements and first = 10, it
            // copies 20.
            uint32_t copied = n == 0 ? static_cast<uint32_t>(source.size()) - first : n;
            // The run is copied out beforehand because source may be the model itself, and
            // inserting a vector's own range into it is undefined.
            std::vector<model_blocklet> run(source.begin() + first,
                                            source.begin() + first + copied);
            vd_blob_blocklet_list_append_range(list, self ? list : other, first, n);
            model.insert(model.end(), run.begin(), run.end());
            break;
        }
        case 3: {
            bool self = count != 0 && random() % 2 == 0;
            const auto &source = self ? model : other_model;
            // The index may equal count, which inserts at the end.
            uint32_t index = static_cast<uint32_t>(random() % (count + 1));
            uint32_t first = static_cast<uint32_t>(random() % source.size());
            // Runs from 1 up to source.size() - first, so the range stays within the source and
            // the zero length is not used for inserts.
            uint32_t n = 1 + static_cast<uint32_t>(random() % (source.size() - first));
            std::vector<model_blocklet> run(source.begin() + first, source.begin() + first + n);
            vd_blob_blocklet_list_insert_range(list, index, self ? list : other, first, n);
            model.insert(model.begin() + index, run.begin(), run.end());
            break;
        }
        case 4: {
            if (count == 0)
                break;
            uint32_t i = static_cast<uint32_t>(random() % count);
            // Here a length of 0 removes nothing, unlike in append_range, where it takes the rest
            // of the list.
            uint32_t n = static_cast<uint32_t>(random() % (count - i + 1));
            vd_blob_blocklet_list_remove_range(list, i, n);
            model.erase(model.begin() + i, model.begin() + i + n);
            break;
        }
        case 5:
            // This sort has to be stable: the model uses stable_sort, and the comparison after the
            // switch expects equal offsets in their earlier order.
            vd_blob_blocklet_list_sort_by_offset(list);
            std::stable_sort(model.begin(), model.end(),
                             [](auto &a, auto &b) { return a.offset < b.offset; });
            break;
        case 6: {
            vd_blob_blocklet_list_sort_by_cluster(list);
            // The expected order: patterns count as cluster 0, then the hash prefix decides. The
            // loop runs from byte 7 down so that byte 0 ends up least significant.
            auto key = [](const model_blocklet &b) {
                uint64_t prefix = 0;
                for (int i = 7; i >= 0; --i)
                    prefix = prefix << 8 | b.hash[i];
                return std::make_pair((b.flags & 8) != 0 ? 0u : b.cluster, prefix);
            };
            std::vector<model_blocklet> got = contents(list);
            // Equal keys may come in any order: the model takes the list's order among them.
            for (size_t i = 1; i < got.size(); ++i)
                ASSERT_LE(key(got[i - 1]), key(got[i]));
            // Sorting copies of both by all fields compares them regardless of order, which shows
            // that the sort neither lost, doubled nor altered an element.
            std::vector<model_blocklet> sorted_model = model, sorted_got = got;
            auto whole = [&](auto &a, auto &b) {
                return std::tie(a.offset, a.cluster, a.pattern, a.stored, a.span, a.flags, a.hash) <
                       std::tie(b.offset, b.cluster, b.pattern, b.stored, b.span, b.flags, b.hash);
            };
            std::sort(sorted_model.begin(), sorted_model.end(), whole);
            std::sort(sorted_got.begin(), sorted_got.end(), whole);
            ASSERT_EQ(sorted_got, sorted_model);
            // Later steps work by index, so the model must take over the order the list settled
            // on.
            model = got;
            break;
        }
        }
        ASSERT_EQ(contents(list), model);
        // Contiguous means that each offset is the previous offset plus its span, as 15 follows
        // offset 10 with span 5. Lists of no or one element count as contiguous.
        bool contiguous = true;
        for (size_t i = 1; i < model.size(); ++i)
            contiguous &= model[i].offset == model[i - 1].offset + model[i - 1].span;
        EXPECT_EQ(vd_blob_blocklet_list_is_contiguous(list), contiguous);
        // A list built from the model is equal; one element changed is not.
        vd_blob_blocklet_list_t *rebuilt = vd_blob_blocklet_list_create(W, true);
        for (const model_blocklet &b : model)
            add(rebuilt, b);
        EXPECT_TRUE(vd_blob_blocklet_list_is_equal(list, rebuilt));
        if (!model.empty()) {
            vd_blob_blocklet_list_remove_range(rebuilt, 0, 1);
            model_blocklet changed = model[0];
            // Flipping the lowest bit gives a different stored length whatever the value was,
            // including 0.
            changed.stored ^= 1;
            add(rebuilt, changed);
            EXPECT_FALSE(vd_blob_blocklet_list_is_equal(list, rebuilt));
        }
        vd_blob_blocklet_list_destroy(rebuilt);
        // Appending or inserting from the list itself can double it in one step, so both sides are
        // cut back to keep the full comparisons short.
        if (model.size() > 300) {
            vd_blob_blocklet_list_remove_range(list, 0, 200);
            model.erase(model.begin(), model.begin() + 200);
        }
    }
    vd_blob_blocklet_list_t *copy = vd_blob_blocklet_list_duplicate(list);
    EXPECT_TRUE(vd_blob_blocklet_list_is_equal(list, copy));
    vd_blob_blocklet_list_destroy(copy);
    vd_blob_blocklet_list_destroy(other);
    vd_blob_blocklet_list_destroy(list);
}

TEST(VdBlobBlocklet, SortByClusterPutsPatternsFirst) {
    vd_blob_blocklet_list_t *list = vd_blob_blocklet_list_create(8, false);
    // Only hash bytes 0 and 7 are set, so the prefix is last shifted up by 56 bits plus the first
    // byte: 9 and 1 give 0x0100000000000009.
    auto put = [&](uint32_t cluster, uint32_t pattern, uint8_t first_hash_byte, uint8_t last) {
        bytes hash(8, 0);
        hash[0] = first_hash_byte;
        hash[7] = last; // most significant byte of the prefix
        vd_blob_blocklet_list_add(list, 0, hash.data(), 8, cluster, pattern, 1, 1,
                                  pattern != 0 ? VD_BLOB_BLOCKLET_PATTERN : 0);
    };
    put(5, 0, 1, 0);
    put(2, 0, 9, 1);
    put(0, 900, 3, 0); // a pattern sorts as cluster 0
    put(2, 0, 7, 0);
    // The largest cluster number has the smallest prefix. It must still come last, so the cluster
    // decides before the prefix and is compared unsigned.
    put(0xFFFFFFFF, 0, 0, 0);
    vd_blob_blocklet_list_sort_by_cluster(list);
    std::vector<std::pair<uint32_t, uint64_t>> order;
    vd_blob_blocklet_t *b = vd_blob_blocklet_list_create_blocklet(list);
    for (uint32_t i = 0; i < 5; ++i) {
        vd_blob_blocklet_list_get(list, i, b);
        order.emplace_back(vd_blob_blocklet_get_cluster(b), vd_blob_blocklet_get_hash_prefix(b));
    }
    const std::vector<std::pair<uint32_t, uint64_t>> expected = {
        {0, 3}, {2, 7}, {2, 0x0100000000000009ull}, {5, 1}, {0xFFFFFFFF, 0}};
    EXPECT_EQ(order, expected);
    vd_blob_blocklet_destroy(b);
    vd_blob_blocklet_list_destroy(list);
}

// Each misuse must report its own message and leave the lists unchanged in length.
TEST(VdBlobBlocklet, MisuseAsserts) {
    zr_test::assert_capture capture;
    vd_blob_blocklet_list_t *list = vd_blob_blocklet_list_create(8, true);
    vd_blob_blocklet_list_t *wide = vd_blob_blocklet_list_create(16, true);
    const bytes hash(16, 1);
    struct row {
        const char *message;
        std::function<void()> call;
    };
    const row rows[] = {
        {"Hash length too short.",
         [] { vd_blob_blocklet_list_destroy(vd_blob_blocklet_list_create(7, false)); }},
        {"Hash width too small.", [] { vd_blob_blocklet_destroy(vd_blob_blocklet_create(4)); }},
        {"Hash width mismatch.",
         [&] { vd_blob_blocklet_list_add(list, 0, hash.data(), 16, 1, 0, 1, 1, 0); }},
        {"Expecting cluster number.",
         [&] { vd_blob_blocklet_list_add(list, 0, hash.data(), 8, 0, 0, 1, 1, 0); }},
        {"Expecting no pattern.",
         [&] { vd_blob_blocklet_list_add(list, 0, hash.data(), 8, 1, 5, 1, 1, 0); }},
        {"Expecting no cluster number.",
         [&] { vd_blob_blocklet_list_add(list, 0, hash.data(), 8, 1, 5, 1, 1, 8); }},
        {"Hash pointer is NULL.", [&] { vd_blob_blocklet_list_get_hash(list, 0, nullptr, 8); }},
        {"Hash length mismatch.",
         [&] {
             uint8_t out[16];
             // The buffer is large enough, but the length given must equal the list's width of 8,
             // not just reach it.
             vd_blob_blocklet_list_get_hash(list, 0, out, 16);
         }},
        {"Hash width mismatch.", [&] { vd_blob_blocklet_list_append_range(wide, list, 0, 0); }},
        {"Too few elements in array to copy.",
         [&] { vd_blob_blocklet_list_append_range(wide, wide, 1, 0); }},
        {"Too few elements in array to copy.",
         [&] { vd_blob_blocklet_list_append_range(wide, wide, 0, 2); }},
    };
    // One valid element in each list makes index 0 usable in the rows, while first = 1 or a length
    // of 2 goes just past the end.
    vd_blob_blocklet_list_add(list, 0, hash.data(), 8, 1, 0, 1, 1, 0);
    vd_blob_blocklet_list_add(wide, 0, hash.data(), 16, 1, 0, 1, 1, 0);
    for (const row &r : rows) {
        capture.clear();
        r.call();
        EXPECT_EQ(capture.only(), r.message);
    }
    EXPECT_EQ(vd_blob_blocklet_list_get_count(list), 1u);
    EXPECT_EQ(vd_blob_blocklet_list_get_count(wide), 1u);
    // n = 0 copies everything from the first index.
    capture.clear();
    // With a second element, the call that asserted in the table above becomes valid: first = 1
    // now has one element after it, which is copied to index 2 with its offset 5.
    vd_blob_blocklet_list_add(wide, 5, hash.data(), 16, 2, 0, 1, 1, 0);
    vd_blob_blocklet_list_append_range(wide, wide, 1, 0);
    EXPECT_EQ(vd_blob_blocklet_list_get_count(wide), 3u);
    EXPECT_EQ(vd_blob_blocklet_list_get_offset(wide, 2), 5u);
    EXPECT_EQ(capture.count(), 0u);
    vd_blob_blocklet_list_destroy(list);
    vd_blob_blocklet_list_destroy(wide);
}

} // namespace
