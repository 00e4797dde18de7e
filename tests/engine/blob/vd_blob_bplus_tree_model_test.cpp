// Seeded runs of record changes, page reads and the three iteration styles against a model of
// the records, with flushes and reopens on the way.
#include "engine/blob/vd_blob_bplus_tree.h"

#include "tests/engine/blob/vd_blob_bplus_tree_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace vd_blob_test;

namespace {

// The id stays the same for the record's life, while tag and serial change when it is re-filed.
// Page contents hang on the id, so they can still be checked afterwards.
struct model_record {
    uint32_t id; // the page contents derive from it
    uint32_t tag;
    // Tells apart records that share a tag; it is compared with the store id that an iterator
    // gives.
    uint32_t serial;
    uint32_t blob_references;
    uint64_t length;
    // Record counts in page order. A page's start is not kept, as it is the sum of the counts
    // before it: {5, 7} puts the second page at 5.
    std::vector<uint32_t> pages;
    // Also the position at which the next page has to start.
    uint64_t records() const {
        uint64_t n = 0;
        for (uint32_t c : pages)
            n += c;
        return n;
    }
};

// Every operation changes the sub-tree and the model alike, so the two can be compared at any
// time. All choices come from the one generator, so a seed repeats the same run.
struct run {
    sub_tree &s;
    std::mt19937_64 random;
    std::vector<model_record> model;
    uint32_t next_id = 1;

    // Gives 0 to n - 1. n must not be 0, because it is the divisor.
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(random() % n); }
    std::vector<uint8_t> tag(uint32_t t) const { return tag_of(t, s.tag_length()); }

    // The handle of one modelled record, found through a one-key iterator.
    vd_blob_store_t *open(const model_record &r) {
        const std::vector<uint8_t> t = tag(r.tag);
        zr_block_t key;
        zr_block_set(&key, const_cast<uint8_t *>(t.data()), static_cast<uint32_t>(t.size()));
        vd_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 2, 0, &key, s.log.log(), &it));
        vd_blob_store_t *store = nullptr;
        // Several records may lie under one tag, so the copies are walked until the serial fits.
        // The handle stays null if none does, and the caller has to stop then.
        while (it != nullptr && !vd_blob_bplus_tree_iterator_at_end(it)) {
            if (vd_blob_bplus_tree_iterator_get_store_id(it) == r.serial) {
                EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &store));
                break;
            }
            EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_next(it, s.log.log()));
        }
        vd_blob_bplus_tree_iterator_destroy(it);
        EXPECT_NE(store, nullptr) << "record " << r.id;
        return store;
    }

    void store_new() {
        // Only six tags for the whole run, so duplicates come up often. Serial and length are
        // filled in below, once the header and the store exist.
        model_record r{next_id++, 1 + pick(6), 0, 1, 0, {}};
        const uint32_t pages = pick(4);
        for (uint32_t p = 0; p < pages; ++p)
            r.pages.push_back(1 + pick(20));
        // The header is made for the records of all pages together, before any page is written.
        // The tag that number 0 gave it is replaced at once.
        vd_blob_header_t *h = header_of(s, 0, r.records());
        vd_blob_header_set_tag(h, tag(r.tag).data());
        r.length = vd_blob_header_get_length(h);
        vd_blob_blocklet_list_t *first = pages > 0 ? list_of(r.id, 0, r.pages[0]) : nullptr;
        vd_blob_store_t *store = nullptr;
        ASSERT_ZR_OK(vd_blob_bplus_tree_store_new(s.tree, h, first, s.log.log(), &store));
        // The serial is known only after the sub-tree has created the record.
        r.serial = zr_strand_serial(store->strand);
        // The first page goes in with the header and the rest follow one by one. Pages of 5, 7 and
        // 2 records are stored at 0, 5 and 12.
        uint64_t at = pages > 0 ? r.pages[0] : 0;
        for (uint32_t p = 1; p < pages; ++p) {
            vd_blob_blocklet_list_t *l = list_of(r.id, at, r.pages[p]);
            EXPECT_ZR_OK(vd_blob_store_write_page(store, at, l, s.log.log()));
            vd_blob_blocklet_list_destroy(l);
            at += r.pages[p];
        }
        vd_blob_store_close(store);
        if (first != nullptr)
            vd_blob_blocklet_list_destroy(first);
        vd_blob_header_destroy(h);
        model.push_back(r);
    }

    void update(model_record &r) {
        vd_blob_store_t *store = open(r);
        ASSERT_NE(store, nullptr);
        vd_blob_header_t *h = vd_blob_store_get_header(store);
        r.blob_references = 1 + pick(50);
        vd_blob_header_set_references(h, r.blob_references, 1);
        // Half of the updates leave the length alone, so a change of the references by themselves
        // is covered too.
        if (pick(2) == 0) {
            r.length += 1 + pick(100);
            vd_blob_header_set_length(h, r.length);
        }
        // The third argument is drawn at random, and the model expects the same record for both
        // values.
        EXPECT_ZR_OK(vd_blob_store_update_header(store, h, pick(2), s.log.log()));
        vd_blob_header_destroy(h);
        vd_blob_store_close(store);
    }

    void replace(model_record &r) {
        vd_blob_store_t *store = open(r);
        ASSERT_NE(store, nullptr);
        vd_blob_header_t *h = vd_blob_store_get_header(store);
        // Changed only after the open, which has to look under the old tag. The new tag may be the
        // same as the old one.
        r.tag = 1 + pick(6);
        vd_blob_header_set_tag(h, tag(r.tag).data());
        EXPECT_ZR_OK(vd_blob_store_replace_header(store, h, s.log.log()));
        // Read again because re-filing may give the record another serial, and later lookups would
        // miss it with the old one.
        r.serial = zr_strand_serial(store->strand);
        vd_blob_header_destroy(h);
        vd_blob_store_close(store);
    }

    void append(model_record &r) {
        vd_blob_store_t *store = open(r);
        ASSERT_NE(store, nullptr);
        const uint32_t count = 1 + pick(20);
        vd_blob_blocklet_list_t *l = list_of(r.id, r.records(), count);
        EXPECT_ZR_OK(vd_blob_store_write_page(store, r.records(), l, s.log.log()));
        // Comes after the write, because the count of records is also the write position and would
        // otherwise already lie past the new page.
        r.pages.push_back(count);
        vd_blob_blocklet_list_destroy(l);
        vd_blob_store_close(store);
    }

    void read(const model_record &r) {
        vd_blob_store_t *store = open(r);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(vd_blob_header_get_blob_references(store->header), r.blob_references);
        EXPECT_EQ(vd_blob_header_get_length(store->header), r.length);
        vd_blob_blocklet_list_t *l = vd_blob_blocklet_list_create(8, false);
        // A few reads out of order, then past the end.
        for (int i = 0; i < 3; ++i) {
            // Reaches up to two positions beyond the first free one, so reads past the end occur,
            // and a BLOB without pages can still be asked for something.
            const uint64_t k = pick(static_cast<uint32_t>(r.records() + 3));
            uint64_t first = 0;
            ASSERT_ZR_OK(vd_blob_store_read_page(store, k, &first, s.log.log(), l));
            uint64_t s0 = 0;
            size_t p = 0;
            // Finds the page that holds k and its start. With pages {5, 7}, k = 6 stops at the
            // second page with start 5, while k = 12 passes both and must read as empty.
            while (p < r.pages.size() && s0 + r.pages[p] <= k)
                s0 += r.pages[p++];
            if (p == r.pages.size()) {
                EXPECT_EQ(vd_blob_blocklet_list_get_count(l), 0u) << "record " << r.id << " " << k;
                continue;
            }
            EXPECT_EQ(first, s0);
            vd_blob_blocklet_list_t *expected = list_of(r.id, s0, r.pages[p]);
            EXPECT_TRUE(vd_blob_blocklet_list_is_equal(l, expected)) << r.id << " " << k;
            vd_blob_blocklet_list_destroy(expected);
        }
        vd_blob_blocklet_list_destroy(l);
        vd_blob_store_close(store);
    }

    // The handle is not closed here, since it is not used after the delete. Erasing shifts the
    // later records, so an index or reference taken before must not be used afterwards.
    void remove(size_t i) {
        vd_blob_store_t *store = open(model[i]);
        ASSERT_NE(store, nullptr);
        bool deleted = false;
        EXPECT_ZR_OK(vd_blob_store_delete(store, s.log.log(), &deleted));
        EXPECT_TRUE(deleted);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // The (tag, serial) pairs an iteration should give, in order.
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>>
    expected(uint32_t style, uint32_t direction, const uint32_t *start) {
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> all;
        for (const model_record &r : model)
            all.emplace_back(tag(r.tag), r.serial);
        std::sort(all.begin(), all.end());
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> out;
        for (const auto &e : all) {
            // With tags A, B, B, C and start B, style 1 gives B, B, C, style 2 gives B, B and
            // style 3 gives B, C. The comparison is on the tag bytes.
            if (start != nullptr && (style == 2 ? e.first != tag(*start) : e.first < tag(*start)))
                continue;
            // Looking at the last entry is enough, because the sort has put equal tags side by
            // side.
            if (style == 3 && !out.empty() && out.back().first == e.first)
                continue;
            out.push_back(e);
        }
        if (direction == 1)
            std::reverse(out.begin(), out.end());
        return out;
    }

    void iterate(uint32_t style, uint32_t direction, const uint32_t *start) {
        SCOPED_TRACE("style " + std::to_string(style) + " direction " + std::to_string(direction));
        std::vector<uint8_t> t = start != nullptr ? tag(*start) : std::vector<uint8_t>();
        zr_block_t key;
        // Without a start the key stays empty and is not handed over; a null pointer goes in its
        // place.
        zr_block_set(&key, t.data(), static_cast<uint32_t>(t.size()));
        vd_blob_bplus_tree_iterator_t *it = nullptr;
        ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(
            s.tree, style, direction, start != nullptr ? &key : nullptr, s.log.log(), &it));
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> got;
        while (!vd_blob_bplus_tree_iterator_at_end(it)) {
            const zr_block_t *k = vd_blob_bplus_tree_iterator_get_tag(it);
            got.emplace_back(std::vector<uint8_t>(zr_block_get_address(k),
                                                  zr_block_get_address(k) + zr_block_get_length(k)),
                             vd_blob_bplus_tree_iterator_get_store_id(it));
            vd_blob_header_t *h = nullptr;
            EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_get_header(it, s.log.log(), &h));
            // The header is fetched by a separate call and must belong to the record the iterator
            // stands on.
            EXPECT_EQ(vd_blob_header_get_store_id(h), got.back().second);
            vd_blob_header_destroy(h);
            // Must end the walk on failure, as an iterator that does not advance might never reach
            // its end.
            ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_next(it, s.log.log()));
        }
        vd_blob_bplus_tree_iterator_destroy(it);
        const auto want = expected(style, direction, start);
        if (style == 3 || (style == 2 && direction == 1)) {
            // Which copy of a key stands for it, and the order of copies, are the index's.
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].first, want[i].first);
        } else {
            EXPECT_EQ(got, want);
        }
    }

    void check_all() {
        for (const model_record &r : model)
            read(r);
        iterate(1, 0, nullptr);
        // The tag may have no records at the moment. Style 2 must then give nothing, and the
        // others begin at the next higher tag.
        const uint32_t t = 1 + pick(6);
        iterate(1, 0, &t);
        iterate(2, 0, &t);
        iterate(2, 1, &t);
        iterate(3, 0, nullptr);
        iterate(3, 0, &t);
        EXPECT_EQ(vd_blob_bplus_tree_get_count(s.tree, s.log.log()), model.size());
    }
};

} // namespace

TEST(VdBlobBplusTreeModel, SeededRunsMatchAModelOfTheRecords) {
    for (uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sub_tree s;
        // One run keeps reference counts in the stored headers, the other in the index alone.
        vd_settings_set(s.settings, VD_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP,
                        seed == 1 ? 1 : 0);
        // The setting is made before this first open and stays in place for the reopens below.
        ASSERT_ZR_OK(s.open());
        run m{s, std::mt19937_64(seed)};
        for (int step = 0; step < 250; ++step) {
            // Of 20 values, 5 store, 3 update, 2 re-file, 3 append, 3 read, 2 remove, 1 flushes
            // and 1 checks everything. Stores outnumber removals, so the model tends to grow.
            const uint32_t op = m.pick(20);
            // An empty model always stores, since there is no record to pick and picking from 0
            // would divide by zero.
            if (m.model.empty() || op < 5) {
                m.store_new();
            } else {
                const size_t i = m.pick(static_cast<uint32_t>(m.model.size()));
                if (op < 8)
                    m.update(m.model[i]);
                else if (op < 10)
                    m.replace(m.model[i]);
                else if (op < 13)
                    m.append(m.model[i]);
                else if (op < 16)
                    m.read(m.model[i]);
                else if (op < 18)
                    m.remove(i);
                else if (op < 19)
                    ASSERT_ZR_OK(vd_blob_bplus_tree_flush(s.tree, s.log.log()));
                else
                    m.check_all();
            }
            // A failed ASSERT in a helper only leaves that helper. Going on would compare against
            // a model that no longer matches.
            if (::testing::Test::HasFatalFailure())
                return;
            // True at steps 39, 79 and so on up to 239, which makes six reopens a run.
            if (step % 40 == 39) {
                // Flushed first, so the reopened sub-tree is expected to hold every change made so
                // far.
                ASSERT_ZR_OK(vd_blob_bplus_tree_flush(s.tree, s.log.log()));
                ASSERT_ZR_OK(s.open());
                m.check_all();
            }
        }
        // Covers the ten steps after the last reopen.
        m.check_all();
        // Makes sure the final comparison had several records to work on.
        EXPECT_GT(m.model.size(), 5u);
        EXPECT_ZR_OK(vd_blob_bplus_tree_verify(s.tree, false, s.log.log()));
    }
}
