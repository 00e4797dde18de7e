// BLOB objects: a BLOB written page by page under the zero tag and re-filed under its tag, its
// reference counts and flags, refusals of damaged or inconsistent input, and two objects of one
// tag.
#include "engine/blob/vd_blob.h"

#include "tests/engine/blob/vd_blob_bplus_tree_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

using namespace vd_blob_test;

namespace {

// Takes over the error: the stack is destroyed here, so its lines have to be read before this
// call. Null, meaning success, gives 0.
uint32_t code_of(zr_errstack_t *error) {
    if (error == nullptr)
        return 0;
    const uint32_t c = zr_errstack_get_code(error);
    zr_errstack_destroy(error);
    return c;
}

// A sub-tree with pages of 10 blocklets of 8-byte hashes, and a BLOB space.
struct blobs {
    sub_tree s;
    vd_blob_space_t *space;
    blobs() {
        // 320 bytes at 32 a blocklet makes pages of ten. It is set before any BLOB is created, and
        // the page arithmetic of the tests below rests on it.
        vd_settings_set(s.settings, VD_SETTING_BLOCKLET_BUFFER_SIZE, 10 * 32);
        EXPECT_ZR_OK(s.open());
        space = vd_blob_space_create(8, s.tag_length(), s.log.log());
    }
    ~blobs() {
        s.close();
        vd_blob_space_destroy(space);
    }
    // Makes a BLOB that keeps 8-byte hashes and has no support for the non-linear form. The caller
    // owns the result and destroys it before the fixture goes, as the fixture keeps no list of its
    // objects.
    vd_blob_t *create() {
        return vd_blob_create_new(s.settings, s.stats.s, s.log.log(), space, s.tree, 8, false);
    }
    // The stored copies of a tag: their store identifiers.
    std::vector<uint32_t> copies(const std::vector<uint8_t> &tag) {
        // The const_cast is there because zr_block_set takes a mutable pointer; the key serves as
        // a search key here.
        zr_block_t key;
        zr_block_set(&key, const_cast<uint8_t *>(tag.data()), static_cast<uint32_t>(tag.size()));
        vd_blob_bplus_tree_iterator_t *it = nullptr;
        std::vector<uint32_t> out;
        EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 2, 0, &key, s.log.log(), &it));
        // If the iterator could not be created it is still null. The loop is then skipped and the
        // result is empty, with the failure already recorded by the expectation above.
        while (it != nullptr && !vd_blob_bplus_tree_iterator_at_end(it)) {
            out.push_back(vd_blob_bplus_tree_iterator_get_store_id(it));
            EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_next(it, s.log.log()));
        }
        vd_blob_bplus_tree_iterator_destroy(it);
        return out;
    }
    // Goes from the tag to the first matching entry, from there to its header, and from the header
    // to a new object. The caller owns the object, and has to unlock it first if it asked for a
    // lock. The result stays null when opening fails, so callers check it before use.
    vd_blob_t *open(const std::vector<uint8_t> &tag, vd_blob_lock_type_t lock) {
        zr_block_t key;
        zr_block_set(&key, const_cast<uint8_t *>(tag.data()), static_cast<uint32_t>(tag.size()));
        vd_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 2, 0, &key, s.log.log(), &it));
        vd_blob_header_t *h = nullptr;
        EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_get_header(it, s.log.log(), &h));
        // The header is used after the iterator has gone, and is destroyed separately once the
        // object has been opened from it.
        vd_blob_bplus_tree_iterator_destroy(it);
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(
            vd_blob_open(s.settings, s.stats.s, space, lock, s.tree, h, s.log.log(), &blob));
        vd_blob_header_destroy(h);
        return blob;
    }
};

// Blocklet i covers 100 bytes from i * 100 and lies in cluster i + 1, so blocklet 3 covers 300 to
// 400 in cluster 4. The multiplication wraps at 64 bits, but the factor is odd, so different
// values of i still give different hashes.
zr_errstack_t *add(vd_blob_t *blob, uint64_t i, zr_log_t *log) {
    const uint64_t hash = i * 0x9E3779B97F4A7C15ull;
    return vd_blob_add_blocklet(blob, i * 100, static_cast<uint32_t>(i + 1), 0, &hash, 8, 100, 100,
                                0, log);
}

} // namespace

TEST(VdBlob, FlagNamesJoinTheSetBitsInBitOrder) {
    // A value of 0 has a name of its own. The last row sets two bits and expects one name, so a
    // bit without a name adds neither text nor a separator.
    struct row {
        uint32_t flags;
        const char *text;
    } rows[] = {
        {0, "Normal"},
        {4, "Partial"},
        {1 | 2 | 1024, "Possibly Corrupt|Cancelled|References required"},
        {16 | 128 | 256, "Full hash|Support non-linear|Non-linear"},
        {4096 | 8, "Filtered"},
    };
    for (const row &r : rows) {
        // The text starts non-empty to show that the names are appended and what was there is
        // kept.
        std::string text = "> ";
        vd_blob_format_flags(r.flags, text);
        EXPECT_EQ(text, std::string("> ") + r.text) << r.flags;
    }
}

TEST(VdBlob, APartialBlobIsFiledUnderTheZeroTagThenUnderItsTag) {
    blobs b;
    vd_blob_t *blob = b.create();
    // A new BLOB starts out partial without being told to, so a test that wants a finished one has
    // to clear the flag.
    EXPECT_TRUE(vd_blob_test_flag(blob, VD_BLOB_FLAG_PARTIAL));
    EXPECT_EQ(blob->page_size, 10u);
    const std::vector<uint8_t> zero(b.s.tag_length(), 0), tag = tag_of(9, b.s.tag_length());
    // 25 blocklets: the first full page creates the record under the zero tag.
    for (uint64_t i = 0; i < 25; ++i)
        ASSERT_ZR_OK(add(blob, i, b.s.log.log()));
    // Nothing has called save yet. 25 blocklets fill two pages of ten and leave five over, and the
    // adding itself wrote the record.
    EXPECT_TRUE(blob->on_disk);
    EXPECT_EQ(b.copies(zero).size(), 1u);
    EXPECT_TRUE(b.copies(tag).empty());
    // The tag and the cleared flag both have to be in place before the save, because that is the
    // call that moves the record. A BLOB saved while still partial is filed as partial.
    vd_blob_set_tag(blob, tag.data());
    vd_blob_set_flag(blob, b.s.log.log(), VD_BLOB_FLAG_PARTIAL, false);
    ASSERT_ZR_OK(vd_blob_save(blob, b.s.log.log()));
    // Re-filed: under its tag alone, its pages with it.
    EXPECT_TRUE(b.copies(zero).empty());
    ASSERT_EQ(b.copies(tag).size(), 1u);
    // The object must follow the move as well: its store identifier has to be the one the tree now
    // gives for the tag.
    EXPECT_EQ(vd_blob_get_store_id(blob), b.copies(tag)[0]);
    vd_blob_destroy(blob);
    // The writing object is gone by now, so the counts and pages below come from what was stored.
    vd_blob_t *again = b.open(tag, VD_BLOB_LOCK_READ);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(vd_blob_get_blocklet_count(again), 25u);
    EXPECT_EQ(vd_blob_get_length(again), 2500u);
    vd_blob_blocklet_list_t *page = vd_blob_blocklet_list_create(8, false);
    uint64_t records = 0;
    // k is the blocklet number wanted next, and the call reports in first the number at which the
    // page it loaded begins. Stepping to first + n goes on to the next page whatever the page
    // sizes are. With pages of 10, 10 and 5, k runs 0, 10, 20, 25, and the read at 25 comes back
    // empty and ends the loop.
    for (uint64_t k = 0;;) {
        uint64_t first = 0;
        ASSERT_ZR_OK(vd_blob_store_read_page(again->store, k, &first, b.s.log.log(), page));
        const uint32_t n = vd_blob_blocklet_list_get_count(page);
        if (n == 0)
            break;
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(vd_blob_blocklet_list_get_offset(page, i), (first + i) * 100);
        records += n;
        k = first + n;
    }
    EXPECT_EQ(records, 25u);
    vd_blob_blocklet_list_destroy(page);
    // The object was opened with a read lock, which is given back before the object is destroyed.
    vd_blob_unlock(again);
    vd_blob_destroy(again);
    // The record was filed twice, first as partial and then under its tag, but it counts as one
    // BLOB.
    EXPECT_EQ(vd_statistics_get(b.s.stats.s, VD_STAT_DATA_BLOBS), 1);
}

TEST(VdBlob, ReferencesStopAtTenureAndInconsistentCountsAreRefused) {
    blobs b;
    // A BLOB whose count reaches this threshold is tenured: its BLOB references stop there and
    // removals no longer lower them.
    vd_settings_set(b.s.settings, VD_SETTING_BLOB_TENURE_THRESHOLD, 10);
    vd_blob_t *blob = b.create();
    vd_blob_set_references(blob, b.s.log.log(), 8, 4);
    // 8 + 3 would be 11 but stops at the threshold of 10. The blocklet references have no such
    // stop here and go from 4 to 5.
    vd_blob_add_references(blob, b.s.log.log(), 3, 1);
    EXPECT_EQ(vd_blob_get_blob_references(blob), 10u);
    EXPECT_EQ(vd_statistics_get(b.s.stats.s, VD_STAT_TENURE_BLOBS), 1);
    // The BLOB part of the removal is ignored because of the tenure, while the blocklet part still
    // applies: 5 - 1 = 4.
    ASSERT_ZR_OK(vd_blob_remove_references(blob, 2, 1));
    EXPECT_EQ(vd_blob_get_blob_references(blob), 10u); // tenured
    EXPECT_EQ(vd_blob_get_blocklet_references(blob), 4u);
    // Nine blocklet references cannot be taken from four. The call fails without changing that
    // count, instead of letting the unsigned value wrap.
    zr_errstack_t *error = vd_blob_remove_references(blob, 1, 9);
    EXPECT_NE(zr_test::stack_lines(error).find("holds 10 BLOB and 4 blocklet references"),
              std::string::npos);
    EXPECT_EQ(code_of(error), 6u);
    EXPECT_EQ(vd_blob_get_blocklet_references(blob), 4u);
    // Without reference counting nothing changes.
    vd_settings_set(b.s.settings, VD_SETTING_REFERENCE_COUNTING, 0);
    // The setting was changed after the BLOB was created and still takes effect, so it is looked
    // up when the counts change. The removal of 99 is far more than is held, yet it succeeds
    // because it is not examined.
    vd_blob_add_references(blob, b.s.log.log(), 5, 5);
    EXPECT_ZR_OK(vd_blob_remove_references(blob, 99, 99));
    EXPECT_EQ(vd_blob_get_blocklet_references(blob), 4u);
    vd_blob_destroy(blob);
}

TEST(VdBlob, OverlapsAndHolesAreRefusedAndTheBlobStaysUsable) {
    blobs b;
    vd_blob_t *blob = b.create();
    // The partial flag is cleared at the start because a partial BLOB may have holes, and its save
    // would not be refused below.
    vd_blob_set_tag(blob, tag_of(3, b.s.tag_length()).data());
    vd_blob_set_flag(blob, b.s.log.log(), VD_BLOB_FLAG_PARTIAL, false);
    ASSERT_ZR_OK(add(blob, 0, b.s.log.log()));
    ASSERT_ZR_OK(add(blob, 2, b.s.log.log()));
    // The same bytes again: refused, nothing added.
    const uint64_t hash = 1;
    // This blocklet would cover 150 to 250. Its first half falls in the free gap, but the second
    // half runs into the blocklet at 200 to 300, and a part overlap is enough for refusal.
    EXPECT_EQ(code_of(vd_blob_add_blocklet(blob, 150, 1, 0, &hash, 8, 100, 100, 0, b.s.log.log())),
              10000u);
    EXPECT_EQ(vd_blob_get_blocklet_count(blob), 2u);
    // A hole at 100..200: the save is refused and the BLOB unsaved.
    zr_errstack_t *error = vd_blob_save(blob, b.s.log.log());
    EXPECT_NE(zr_test::stack_lines(error).find("BLOB has holes"), std::string::npos);
    EXPECT_EQ(code_of(error), 10000u);
    // Staying marked as unsaved is what lets the same object be completed and saved later without
    // being built again.
    EXPECT_TRUE(blob->unsaved);
    EXPECT_FALSE(blob->on_disk);
    // Filling it makes the save go through.
    ASSERT_ZR_OK(add(blob, 1, b.s.log.log()));
    // The blocklets arrived as 0, 2, 1. What counts for the hole check is that together they cover
    // 0 to 300, not the order in which they came.
    ASSERT_ZR_OK(vd_blob_save(blob, b.s.log.log()));
    EXPECT_FALSE(blob->unsaved);
    EXPECT_EQ(b.copies(tag_of(3, b.s.tag_length())).size(), 1u);
    vd_blob_destroy(blob);
}

// Both objects stand for one stored record, and each holds its own copy of the counts. Taking a
// lock is the moment at which an object catches up with what the other has saved.
TEST(VdBlob, ASecondObjectOfATagReloadsWhenItLocksAfterTheFirstSaved) {
    blobs b;
    const std::vector<uint8_t> tag = tag_of(5, b.s.tag_length());
    vd_blob_t *first = b.create();
    vd_blob_set_tag(first, tag.data());
    vd_blob_set_flag(first, b.s.log.log(), VD_BLOB_FLAG_PARTIAL, false);
    // A BLOB without blocklets can be saved: it has no holes, and this test needs nothing but its
    // record and counts.
    ASSERT_ZR_OK(vd_blob_save(first, b.s.log.log()));
    // Opened without a lock, so it loads the record as it is now, with the single reference a new
    // BLOB has, and does not hold up the write lock taken next.
    vd_blob_t *second = b.open(tag, VD_BLOB_LOCK_UNLOCKED);
    ASSERT_NE(second, nullptr);
    ASSERT_ZR_OK(vd_blob_take_lock(first, b.s.log.log(), VD_BLOB_LOCK_WRITE));
    vd_blob_set_references(first, b.s.log.log(), 7, 1);
    ASSERT_ZR_OK(vd_blob_save(first, b.s.log.log()));
    vd_blob_unlock(first);
    // The save by the first object does not reach into the second, which still shows the count it
    // loaded.
    EXPECT_EQ(vd_blob_get_blob_references(second), 1u);
    ASSERT_ZR_OK(vd_blob_take_lock(second, b.s.log.log(), VD_BLOB_LOCK_READ));
    // Taking the lock reloaded the record, and the 7 that the first object saved is now visible.
    EXPECT_EQ(vd_blob_get_blob_references(second), 7u);
    vd_blob_unlock(second);
    // Deleted by the first: the second's reload finds it gone.
    ASSERT_ZR_OK(vd_blob_take_lock(first, b.s.log.log(), VD_BLOB_LOCK_WRITE));
    ASSERT_ZR_OK(vd_blob_delete(first, b.s.log.log()));
    vd_blob_destroy(first);
    // A failed reload fails the lock as well. The object stays unlocked, so it is destroyed below
    // without an unlock.
    EXPECT_EQ(code_of(vd_blob_take_lock(second, b.s.log.log(), VD_BLOB_LOCK_READ)), 5u);
    EXPECT_EQ(second->lock_type, VD_BLOB_LOCK_UNLOCKED);
    vd_blob_destroy(second);
    EXPECT_EQ(vd_statistics_get(b.s.stats.s, VD_STAT_DATA_BLOBS), 0);
}

namespace {

// span is passed for both length arguments of a blocklet, and may be 0 for one that carries no
// bytes. flags are the blocklet's own flags, not those of the BLOB.
struct piece {
    uint64_t offset;
    uint32_t span;
    uint8_t flags;
};

// A saved BLOB (tag 11) of the pieces in the order given, then opened again from its record.
vd_blob_t *written(blobs &b, const std::vector<piece> &pieces, bool support_non_linear,
                   uint32_t flags = 0) {
    vd_blob_t *blob = vd_blob_create_new(b.s.settings, b.s.stats.s, b.s.log.log(), b.space,
                                         b.s.tree, 8, support_non_linear);
    // Hash and cluster follow the position in the written order, not the offset, so a shuffled
    // list gives its first written piece cluster 1 wherever that piece lies.
    for (size_t i = 0; i < pieces.size(); ++i) {
        const uint64_t hash = i + 1;
        EXPECT_ZR_OK(vd_blob_add_blocklet(blob, pieces[i].offset, static_cast<uint32_t>(i + 1), 0,
                                          &hash, 8, pieces[i].span, pieces[i].span, pieces[i].flags,
                                          b.s.log.log()));
    }
    const std::vector<uint8_t> tag = tag_of(11, b.s.tag_length());
    vd_blob_set_tag(blob, tag.data());
    // Cleared before the save so that the BLOB is filed under its tag, where the open at the end
    // looks for it, and so that its holes are checked.
    vd_blob_set_flag(blob, b.s.log.log(), VD_BLOB_FLAG_PARTIAL, false);
    if (flags != 0)
        vd_blob_set_flag(blob, b.s.log.log(), flags, true);
    EXPECT_ZR_OK(vd_blob_save(blob, b.s.log.log()));
    // Destroying the writer first makes the returned object depend on the stored record alone. It
    // comes back with a read lock, which callers release before destroying it.
    vd_blob_destroy(blob);
    return b.open(tag, VD_BLOB_LOCK_READ);
}

} // namespace

TEST(VdBlob, ReadsByNumberAndOffsetMatchTheBlocklets) {
    for (bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "written out of order" : "written in order");
        blobs b;
        // 37 blocklets of lengths 50..140 over 4 pages; out of order in segments of 6.
        std::vector<piece> in_order;
        // The lengths are 50, 87, 124, 70 and so on. 37 and 91 share no factor, so the 37 lengths
        // all differ and a blocklet mistaken for another shows in its length as well as in its
        // offset.
        uint64_t at = 0;
        for (uint32_t i = 0; i < 37; ++i) {
            const uint32_t span = 50 + (i * 37) % 91;
            in_order.push_back({at, span, 0});
            at += span;
        }
        std::vector<piece> pieces;
        // Segment 3 goes first, so writing starts with blocklet 18 and not at offset 0. Segment 6
        // would cover 36 to 41 and is cut short to blocklet 36 by the min.
        if (shuffled)
            for (int segment : {3, 0, 5, 1, 6, 2, 4})
                for (int i = segment * 6; i < std::min(37, segment * 6 + 6); ++i)
                    pieces.push_back(in_order[static_cast<size_t>(i)]);
        else
            pieces = in_order;
        // Shuffled pieces need support for the non-linear form. The non-linear flag is then
        // expected to be set exactly when the pieces did arrive out of order.
        vd_blob_t *blob = written(b, pieces, shuffled);
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(vd_blob_test_flag(blob, VD_BLOB_FLAG_NON_LINEAR), shuffled);
        EXPECT_EQ(vd_blob_get_length(blob), at);
        vd_blob_blocklet_t *x = vd_blob_create_blocklet(blob);
        // By number, in offset order, backwards (a page load per page change) and forwards.
        for (uint64_t n = 37; n-- > 0;) {
            // Numbers follow the offsets even when the writing order did not, so in_order[n] is
            // the right answer in both rounds.
            ASSERT_ZR_OK(vd_blob_get_blocklet(blob, n, b.s.log.log(), x));
            EXPECT_EQ(vd_blob_blocklet_get_offset(x), in_order[n].offset) << n;
            uint32_t length = 0;
            ASSERT_ZR_OK(vd_blob_get_blocklet_length(blob, n, b.s.log.log(), &length));
            EXPECT_EQ(length, in_order[n].span) << n;
        }
        // By offset, front to back, and at the end.
        for (uint64_t o = 0; o <= at; o += 17) {
            uint64_t number = 0, position = 0;
            // The lengths add up to 3469 and 17 * 204 is 3468, so the last probe hits the final
            // byte, in blocklet 36. If the lengths are changed so that the total is a multiple of
            // 17, the loop would also probe the end itself, get 37 and fail the assertion below.
            ASSERT_ZR_OK(vd_blob_find_offset(blob, o, b.s.log.log(), &number, &position));
            ASSERT_LT(number, 37u);
            EXPECT_EQ(in_order[number].offset + position, o);
            EXPECT_LT(position, in_order[number].span);
        }
        // The end of the BLOB is a valid place to ask for: the answer is the blocklet count with
        // position 0. position starts at 9 to show that it is written.
        uint64_t number = 0, position = 9;
        ASSERT_ZR_OK(vd_blob_find_offset(blob, at, b.s.log.log(), &number, &position));
        EXPECT_EQ(number, 37u);
        EXPECT_EQ(position, 0u);
        if (shuffled) {
            for (uint64_t n = 0; n < 37; ++n) {
                bool more = true;
                // One byte past the start, so the search has to find the blocklet that contains
                // the offset, not one that begins there. The 1 asks for the first match, and more
                // starts as true so that the call has to clear it.
                ASSERT_ZR_OK(vd_blob_get_blocklet_at_offset(blob, in_order[n].offset + 1, 1,
                                                            b.s.log.log(), &more, x));
                EXPECT_EQ(vd_blob_blocklet_get_offset(x), in_order[n].offset);
                EXPECT_FALSE(more);
                // Each search keeps its own place: one by offset after a request at the same
                // offset finds the same blocklet.
                uint64_t found = 0, inside = 0;
                ASSERT_ZR_OK(vd_blob_find_offset(blob, in_order[n].offset + 1, b.s.log.log(),
                                                 &found, &inside));
                EXPECT_EQ(in_order[found].offset + inside, in_order[n].offset + 1) << n;
            }
        }
        vd_blob_blocklet_list_t *range = vd_blob_create_blocklet_list(blob);
        // In the ordered round, blocklets 8 to 12 straddle the end of the first page at 10. The
        // check accepts a shorter run than the five asked for, provided that at least one comes
        // back.
        ASSERT_ZR_OK(vd_blob_get_blocklet_range(blob, shuffled ? 0 : 8, 5, b.s.log.log(), range));
        EXPECT_GE(vd_blob_blocklet_list_get_count(range), 1u);
        vd_blob_blocklet_list_destroy(range);
        vd_blob_blocklet_destroy(x);
        vd_blob_unlock(blob);
        vd_blob_destroy(blob);
    }
}

TEST(VdBlob, AMetaDataBlockletAtAnOffsetIsFollowedByItsData) {
    blobs b;
    // Data 0..100, then meta-data (no bytes) and data both at 100, then data at 200.
    vd_blob_t *blob = written(b, {{0, 100, 0}, {100, 0, 1}, {100, 100, 0}, {200, 100, 0}}, true,
                              VD_BLOB_FLAG_FILTERED);
    ASSERT_NE(blob, nullptr);
    vd_blob_blocklet_t *x = vd_blob_create_blocklet(blob);
    bool more = false;
    // Two blocklets start at 100, and the number after the offset picks between them. The first is
    // the meta-data blocklet, with more set to say that another follows; asking for the second
    // gives the data and clears more.
    ASSERT_ZR_OK(vd_blob_get_blocklet_at_offset(blob, 100, 1, b.s.log.log(), &more, x));
    EXPECT_TRUE(vd_blob_blocklet_test_flag(x, VD_BLOB_BLOCKLET_META_DATA));
    EXPECT_TRUE(more);
    ASSERT_ZR_OK(vd_blob_get_blocklet_at_offset(blob, 100, 2, b.s.log.log(), &more, x));
    EXPECT_FALSE(vd_blob_blocklet_test_flag(x, VD_BLOB_BLOCKLET_META_DATA));
    EXPECT_EQ(vd_blob_blocklet_get_offset(x), 100u);
    uint64_t first = 9, count = 9;
    // In reading order the meta-data blocklet is number 1, after the data at 0. Number 2 is data
    // again, so the run is one long. Both results start at 9, which neither answer could be.
    ASSERT_ZR_OK(vd_blob_find_meta_data_blocklets(blob, 2, b.s.log.log(), &first, &count));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, 1u);
    vd_blob_blocklet_destroy(x);
    vd_blob_unlock(blob);
    vd_blob_destroy(blob);
}

TEST(VdBlob, StoredListsThatContradictThemselvesAreCorruptNotAssertions) {
    // Declared ahead of the loop so that it covers both rows; the last line of the test requires
    // that nothing was captured.
    zr_test::assert_capture asserts;
    // In the first row, offset 50 lies in the blocklet written second, behind one that starts at
    // 300, so the order contradicts the search. In the second row, 150 lies between the two
    // blocklets. Both must come back as errors with code 6.
    struct row {
        const char *what;
        std::vector<piece> pieces;
        bool support_non_linear;
        uint64_t offset; // searched
        const char *text;
    } rows[] = {
        // Linear form: the second blocklet starts before the first.
        {"offsets going back", {{300, 100, 0}, {0, 100, 0}}, false, 50, "Bad offset fields."},
        // A saved BLOB with a gap at 100..200 (only partial ones may have it).
        {"a hole", {{0, 100, 0}, {200, 100, 0}}, true, 150, "Requested offset is in a hole."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        blobs b;
        vd_blob_t *blob = vd_blob_create_new(b.s.settings, b.s.stats.s, b.s.log.log(), b.space,
                                             b.s.tree, 8, r.support_non_linear);
        for (size_t i = 0; i < r.pieces.size(); ++i) {
            const uint64_t hash = i + 1;
            ASSERT_ZR_OK(vd_blob_add_blocklet(blob, r.pieces[i].offset, 1, 0, &hash, 8,
                                              r.pieces[i].span, r.pieces[i].span, 0,
                                              b.s.log.log()));
        }
        // Filed as partial (no hole check), as a faulty version could have left it.
        ASSERT_ZR_OK(vd_blob_save(blob, b.s.log.log()));
        uint64_t number = 0, position = 0;
        zr_errstack_t *error =
            vd_blob_find_offset(blob, r.offset, b.s.log.log(), &number, &position);
        // The lines are compared first because code_of destroys the stack.
        EXPECT_EQ(zr_test::stack_lines(error), r.text);
        EXPECT_EQ(code_of(error), 6u);
        vd_blob_destroy(blob);
    }
    // gtest evaluates the streamed part when the check fails, so only() is not called in the
    // normal case, where there is no message to return.
    EXPECT_EQ(asserts.count(), 0u) << asserts.only();
}

// Reads that cross a page boundary and come back, as a retrieve by offset does, interleaved with
// further writes of the same object: every answer comes from the pages as they now stand.
TEST(VdBlob, ReadsCrossingPagesBetweenWritesAnswerFromTheBlobAsItStands) {
    blobs b;
    vd_blob_t *blob = b.create();
    vd_blob_blocklet_t *x = vd_blob_create_blocklet(blob);
    zr_log_t *log = b.s.log.log();
    // Blocklet i is 100 bytes at i * 100 (see add()); pages of 10.
    auto check_reads = [&](uint64_t count) {
        for (uint64_t n = 0; n < count; ++n) {
            // Offset n * 100 + 7 lies inside blocklet n, so the expected answer is number n and
            // position 7. The number found is then fed to the read by number, so the two kinds of
            // lookup have to agree, and the cluster n + 1 identifies the record apart from its
            // offset.
            uint64_t number = 0, position = 0;
            ASSERT_ZR_OK(vd_blob_find_offset(blob, n * 100 + 7, log, &number, &position));
            EXPECT_EQ(number, n);
            EXPECT_EQ(position, 7u);
            ASSERT_ZR_OK(vd_blob_get_blocklet(blob, number, log, x));
            EXPECT_EQ(vd_blob_blocklet_get_offset(x), n * 100) << n;
            EXPECT_EQ(vd_blob_blocklet_get_cluster(x), n + 1) << n;
            uint32_t length = 0;
            ASSERT_ZR_OK(vd_blob_get_blocklet_length(blob, n, log, &length));
            EXPECT_EQ(length, 100u) << n;
        }
        // Back across every boundary.
        for (uint64_t n = count; n-- > 0;) {
            // Going back from blocklet 10 to 9 needs the previous page again, so a page kept from
            // the forward pass must not answer for another one.
            ASSERT_ZR_OK(vd_blob_get_blocklet(blob, n, log, x));
            EXPECT_EQ(vd_blob_blocklet_get_cluster(x), n + 1) << n;
        }
    };
    uint64_t count = 0;
    // With pages of ten these stops leave the last page in different states: five blocklets into
    // the third, one into the fourth, the fourth exactly full, and seven into the fifth.
    for (uint64_t end : {25u, 31u, 40u, 47u}) {
        SCOPED_TRACE(end);
        // count carries over between rounds, so each round adds to the same object: 25 blocklets,
        // then 6, 9 and 7 more.
        for (; count < end; ++count)
            ASSERT_ZR_OK(add(blob, count, log));
        check_reads(count);
        uint64_t number = 0, position = 9;
        // The end moves with each round. Offset 2500 is the end after the first round and the
        // start of blocklet 25 in the second, so an end remembered from before the writes would
        // give a wrong answer.
        ASSERT_ZR_OK(vd_blob_find_offset(blob, count * 100, log, &number, &position));
        EXPECT_EQ(number, count);
        EXPECT_EQ(position, 0u);
    }
    vd_blob_blocklet_destroy(x);
    vd_blob_destroy(blob);
}

TEST(VdBlob, CopiedRunsAndAppendedListsReadBackAsTheirSourceAndClustersAreCollected) {
    for (bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "source written out of order" : "source written in order");
        blobs b;
        // 27 blocklets of varied lengths over 3 pages.
        std::vector<piece> in_order;
        // The lengths run from 40 upwards and differ from one another, since 97 is prime and i
        // stays below it.
        uint64_t at = 0;
        for (uint32_t i = 0; i < 27; ++i) {
            const uint32_t span = 40 + (i * 53) % 97;
            in_order.push_back({at, span, 0});
            at += span;
        }
        std::vector<piece> pieces = in_order;
        if (shuffled)
            std::reverse(pieces.begin(), pieces.end());
        vd_blob_t *source = written(b, pieces, shuffled);
        ASSERT_NE(source, nullptr);
        // A run across page boundaries, in the source's reading order, into a new BLOB.
        vd_blob_t *copy = b.create();
        // Takes numbers 3 to 23 and so crosses the page boundaries at 10 and 20. The target lacks
        // support for the non-linear form, which works even for the reversed source because the
        // run is delivered in offset order.
        ASSERT_ZR_OK(vd_blob_copy_blocklets(copy, source, 3, 21, b.s.log.log()));
        EXPECT_EQ(vd_blob_get_blocklet_count(copy), 21u);
        // Offsets are kept as they were in the source, so the length is the end of blocklet 23,
        // which is where 24 starts, and not the sum of the 21 lengths. The gap at the front is no
        // trouble, as the copy is still partial and is not saved.
        EXPECT_EQ(vd_blob_get_length(copy), in_order[24].offset);
        vd_blob_blocklet_t *x = vd_blob_create_blocklet(source);
        vd_blob_blocklet_t *y = vd_blob_create_blocklet(copy);
        for (uint64_t n = 0; n < 21; ++n) {
            ASSERT_ZR_OK(vd_blob_get_blocklet(source, n + 3, b.s.log.log(), x));
            ASSERT_ZR_OK(vd_blob_get_blocklet(copy, n, b.s.log.log(), y));
            EXPECT_EQ(vd_blob_blocklet_get_offset(y), in_order[n + 3].offset) << n;
            EXPECT_EQ(vd_blob_blocklet_get_hash_prefix(y), vd_blob_blocklet_get_hash_prefix(x));
            EXPECT_EQ(vd_blob_blocklet_get_flags(y), vd_blob_blocklet_get_flags(x));
        }
        // 20 + 8 is 28, one more than the 27 blocklets there are. The run is refused as a whole:
        // the count stays at 21, without the seven that do exist.
        EXPECT_EQ(code_of(vd_blob_copy_blocklets(copy, source, 20, 8, b.s.log.log())), 10000u)
            << "a run past the source's end";
        EXPECT_EQ(vd_blob_get_blocklet_count(copy), 21u);
        vd_blob_blocklet_destroy(x);
        vd_blob_blocklet_destroy(y);
        vd_blob_destroy(copy);
        vd_blob_unlock(source);
        vd_blob_destroy(source);
    }
    blobs b;
    // Clusters: a pattern blocklet lies in none.
    vd_blob_t *patterned = b.create();
    // Blocklet i goes to cluster 30 - i, from 30 down to 17. Number 4 is the pattern and passes 0
    // instead, so 26 is missing and 13 clusters remain.
    for (uint32_t i = 0; i < 14; ++i) {
        const uint64_t hash = i + 1;
        const bool pattern = i == 4;
        ASSERT_ZR_OK(vd_blob_add_blocklet(
            patterned, i * 100, pattern ? 0 : 30 - i, pattern ? 7 : 0, &hash, 8, 100, 100,
            pattern ? VD_BLOB_BLOCKLET_PATTERN : uint8_t{0}, b.s.log.log()));
    }
    uint32_t lowest = 0, highest = 0;
    // The set starts with a foreign entry to show that the call replaces the contents instead of
    // adding to them.
    std::unordered_set<uint32_t> clusters{99};
    ASSERT_ZR_OK(vd_blob_collect_clusters(patterned, b.s.log.log(), &lowest, &highest, &clusters));
    EXPECT_EQ(clusters.size(), 13u);
    EXPECT_EQ(clusters.count(99), 0u);
    EXPECT_EQ(clusters.count(0), 0u);
    // If the pattern blocklet were counted, its 0 would have become the lowest.
    EXPECT_EQ(lowest, 17u);
    EXPECT_EQ(highest, 30u);
    vd_blob_destroy(patterned);
    // A list appended page by page: counted as written, saved whole.
    vd_blob_blocklet_list_t *spans = vd_blob_blocklet_list_create(8, true);
    for (uint32_t i = 0; i < 25; ++i) {
        // The argument order differs from vd_blob_add_blocklet: here the hash and its length come
        // straight after the offset.
        const uint64_t hash = i + 7;
        vd_blob_blocklet_list_add(spans, i * 100, &hash, 8, i + 1, 0, 100, 100, 0);
    }
    vd_blob_t *blob = b.create();
    // One call takes 25 blocklets into a BLOB with pages of ten. The list stays with the caller,
    // who uses it again below and destroys it at the end.
    ASSERT_ZR_OK(vd_blob_append_blocklet_list(blob, spans, b.s.log.log()));
    EXPECT_EQ(vd_blob_get_blocklet_count(blob), 25u);
    EXPECT_EQ(vd_blob_get_length(blob), 2500u);
    vd_blob_set_tag(blob, tag_of(5, b.s.tag_length()).data());
    vd_blob_set_flag(blob, b.s.log.log(), VD_BLOB_FLAG_PARTIAL, false);
    ASSERT_ZR_OK(vd_blob_save(blob, b.s.log.log()));
    vd_blob_destroy(blob);
    vd_blob_t *again = b.open(tag_of(5, b.s.tag_length()), VD_BLOB_LOCK_READ);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(vd_blob_get_blocklet_count(again), 25u);
    // A BLOB keeping whole hashes cannot take 8-byte ones.
    vd_blob_t *full =
        vd_blob_create_new(b.s.settings, b.s.stats.s, b.s.log.log(), b.space, b.s.tree, 32, false);
    // The target was created for 32-byte hashes, and the missing 24 bytes cannot be made up from a
    // prefix, so the list is refused.
    zr_errstack_t *error = vd_blob_append_blocklet_list(full, spans, b.s.log.log());
    EXPECT_NE(zr_test::stack_lines(error).find("8-byte hashes"), std::string::npos);
    EXPECT_EQ(code_of(error), 10000u);
    // Copying from a BLOB meets the same refusal as appending a list, and the count below shows
    // that neither attempt left a blocklet behind.
    EXPECT_EQ(code_of(vd_blob_copy_blocklets(full, again, 0, 1, b.s.log.log())), 10000u);
    EXPECT_EQ(vd_blob_get_blocklet_count(full), 0u);
    vd_blob_destroy(full);
    vd_blob_unlock(again);
    vd_blob_destroy(again);
    vd_blob_blocklet_list_destroy(spans);
}
