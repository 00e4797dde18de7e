// BLOB sub-trees: the stored record, pages, error classification, sequence tags and the handles'
// behaviour when the sub-tree drops out of service.
#include "engine/blob/vd_blob_bplus_tree.h"

#include "tests/engine/blob/vd_blob_bplus_tree_support.h"
#include "engine/settings/vd_bytes.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace vd_blob_test;

namespace {

// Tests the BLOB sub-tree from above, through its handles and iterators, and from below, through
// the strand layer that holds its files. Some tests store a BLOB and compare the bytes on disk;
// others write records in an older form through the strand layer and let the sub-tree open and
// update them. The rest inject errors or remove files and check that one corruption code takes the
// sub-tree out of service, after which its calls answer 17 until a repair. Error texts are read
// before the code, because taking the code destroys the error.
std::vector<uint8_t> md5_of(const uint8_t *p, size_t n) {
    std::vector<uint8_t> d(16);
    unsigned int len = 0;
    EVP_Digest(p, n, d.data(), &len, EVP_md5(), nullptr);
    return d;
}

// Returns a copy of the bytes, so the block can be destroyed while the result is still in use.
std::vector<uint8_t> bytes_of(const zr_block_t *b) {
    return {zr_block_get_address(b), zr_block_get_address(b) + zr_block_get_length(b)};
}

// Destroys the error after taking its code; null, meaning success, gives 0.
uint32_t code_of(zr_errstack_t *error) {
    if (error == nullptr)
        return 0;
    const uint32_t c = zr_errstack_get_code(error);
    zr_errstack_destroy(error);
    return c;
}

} // namespace

// Follows one BLOB from the store call down to its bytes: the index entry has the tag as key and
// the short header as user data, and the strand starts with the stored header, followed by the
// pages. It then checks where pages may be written and how they are found again.
TEST(VdBlobBplusTree, TheRecordIsATaggedShortHeaderAndAStrandOfStoredHeaderAndPages) {
    sub_tree s;
    ASSERT_ZR_OK(s.open());
    vd_blob_header_t *h = header_of(s, 1, 1000);
    vd_blob_blocklet_list_t *first = list_of(1, 0, 1000);
    vd_blob_store_t *store = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_store_new(s.tree, h, first, s.log.log(), &store));
    const uint32_t stored_length = vd_blob_header_get_own_stored_length(h);
    EXPECT_EQ(stored_length, 104u + s.tag_length() + 16u);
    // 1,000 linear records of 8-byte hashes are 25 bytes each: the next page starts 25,020 on.
    EXPECT_EQ(vd_blob_store_page_offset(store, 1, 1000), stored_length + 25020u);

    // What lies on disk, through the strand layer.
    vd_blob_header_t *copy = vd_blob_header_duplicate(h);
    // A duplicate is serialised to get the expected bytes, so h itself goes on unchanged to the
    // end of the test.
    zr_block_t *stored = nullptr, *short_header = nullptr;
    vd_blob_header_serialise(copy, false, &stored, &short_header);
    zr_strand_iterator_t *it = nullptr;
    ASSERT_ZR_OK(zr_strand_iterator_create(s.tree->system, 1, 0, nullptr, s.log.log(), &it));
    ASSERT_FALSE(zr_strand_iterator_at_end(it));
    EXPECT_EQ(bytes_of(zr_strand_iterator_key(it)), tag_of(1, s.tag_length()));
    EXPECT_EQ(zr_block_get_length(zr_strand_iterator_user_data(it)), 104u);
    EXPECT_EQ(bytes_of(zr_strand_iterator_user_data(it)), bytes_of(short_header));
    zr_strand_t *strand = nullptr;
    ASSERT_ZR_OK(zr_strand_iterator_open(it, &strand));
    uint64_t at = 0;
    zr_block_t *segment = nullptr;
    ASSERT_ZR_OK(zr_strand_read(strand, s.log.log(), &at, &segment));
    EXPECT_EQ(bytes_of(segment), bytes_of(stored));
    zr_block_destroy(segment);
    // The first page starts directly after the stored header, so the header's length is the offset
    // of the next segment to read.
    at = stored_length;
    ASSERT_ZR_OK(zr_strand_read(strand, s.log.log(), &at, &segment));
    const std::vector<uint8_t> page = bytes_of(segment);
    zr_block_destroy(segment);
    // 4 bytes of count, 1000 records of 25 bytes and a 16-byte checksum make 25020.
    ASSERT_EQ(page.size(), 25020u);
    EXPECT_EQ(vd_get_le32(page.data()), 1000u);
    std::vector<uint8_t> records(25000);
    uint8_t *cursor = records.data();
    // Serialising advances the cursor, which is why a separate pointer is passed and the start of
    // the buffer is kept.
    vd_blob_blocklet_list_serialise(first, &cursor);
    EXPECT_TRUE(std::equal(records.begin(), records.end(), page.begin() + 4));
    // The MD5 at the end covers the 25000 record bytes only; the count in front of them is not
    // part of it.
    EXPECT_EQ(std::vector<uint8_t>(page.end() - 16, page.end()), md5_of(page.data() + 4, 25000));
    zr_strand_close(strand);
    zr_strand_iterator_destroy(it);
    zr_block_destroy(stored);
    zr_block_destroy(short_header);
    vd_blob_header_destroy(copy);

    // Pages are written whole at their boundary, or appended.
    vd_blob_blocklet_list_t *second = list_of(1, 1000, 10);
    // Record 500 lies inside the page of records 0 to 999. It is neither the start of a page nor
    // the end of the list, so the write is refused with 10007.
    zr_errstack_t *error = vd_blob_store_write_page(store, 500, second, s.log.log());
    // Position 0 means the text begins with this message. It has to be checked before code_of
    // destroys the error.
    EXPECT_EQ(zr_test::stack_lines(error).find("Unsupported partial blocklet list write."), 0u);
    EXPECT_EQ(code_of(error), 10007u);
    // Record 1000 is the first one after the existing page, so this write appends.
    EXPECT_ZR_OK(vd_blob_store_write_page(store, 1000, second, s.log.log()));
    vd_blob_store_close(store);

    // A handle opened from the index has nothing accounted: it finds pages by reading forward.
    vd_blob_bplus_tree_iterator_t *bit = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &bit));
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_open_store(bit, s.log.log(), &store));
    vd_blob_blocklet_list_t *read = vd_blob_blocklet_list_create(8, false);
    // A read may name a record anywhere in a page and reports where that page starts: 1005 gives
    // the page from 1000, and 999 still gives the first page. Only 1010 records exist, so 1010 and
    // 5000 give an empty list and not an error.
    struct row {
        uint64_t record, first;
        const vd_blob_blocklet_list_t *expected; // NULL: empty
    } rows[] = {{0, 0, first},
                {1005, 1000, second},
                {999, 0, first},
                {1010, 1010, nullptr},
                {5000, 1010, nullptr}};
    for (const row &r : rows) {
        // 99 is not the start of any page here, so a read that left the value unset would fail the
        // comparison.
        uint64_t got = 99;
        ASSERT_ZR_OK(vd_blob_store_read_page(store, r.record, &got, s.log.log(), read)) << r.record;
        if (r.expected != nullptr) {
            EXPECT_EQ(got, r.first) << r.record;
            EXPECT_TRUE(vd_blob_blocklet_list_is_equal(read, r.expected)) << r.record;
        } else {
            EXPECT_EQ(vd_blob_blocklet_list_get_count(read), 0u) << r.record;
        }
    }
    vd_blob_blocklet_list_destroy(read);
    vd_blob_store_close(store);
    vd_blob_bplus_tree_iterator_destroy(bit);
    vd_blob_blocklet_list_destroy(first);
    vd_blob_blocklet_list_destroy(second);
    vd_blob_header_destroy(h);
}

// Feeds damaged copies of one page of 3 records, 4 + 75 + 16 = 95 bytes, to the deserialiser. Each
// must be refused with code 6 and leave the output list empty.
TEST(VdBlobBplusTree, DamagedPagesAreCorruptWithoutReadingPastThem) {
    vd_blob_blocklet_list_t *l = list_of(2, 0, 3);
    const std::vector<uint8_t> good = page_bytes(l);
    auto flipped = good;
    // Byte 10 lies in the first record, which takes up bytes 4 to 28 and is covered by the
    // checksum.
    flipped[10] ^= 0x40;
    auto huge = good;
    vd_put_le32(huge.data(), 0xFFFFFFFFu);
    // 2^32 - 1 records of 25 bytes wrap to a small length in 32 bits; count 171798692 × 25 + 20
    // wraps to exactly this page's length.
    auto wrapping = good;
    const uint64_t wrap = ((1ull << 32) + good.size() - 20) / 25;
    vd_put_le32(wrapping.data(), static_cast<uint32_t>(wrap));
    // A page without records still needs 20 bytes, 4 for the count and 16 for the checksum, so 19
    // bytes are too few whatever they hold. A page one byte short of its records passes that limit
    // and fails at the checksum.
    struct row {
        std::vector<uint8_t> bytes;
        const char *text;
    } rows[] = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 19), "BLOB blocklet list too small."},
        {std::vector<uint8_t>(), "BLOB blocklet list too small."},
        {std::vector<uint8_t>(good.begin(), good.end() - 1), "BLOB blocklet list checksum failed."},
        {flipped, "BLOB blocklet list checksum failed."},
        {huge, "BLOB blocklet list checksum failed."},
        {wrapping, "BLOB blocklet list checksum failed."},
    };
    for (const row &r : rows) {
        // An exact-size copy, so that an over-read shows under the address sanitizer.
        std::vector<uint8_t> exact(r.bytes);
        vd_blob_blocklet_list_t *out = vd_blob_blocklet_list_create(8, false);
        zr_errstack_t *error =
            vd_blob_page_deserialise(exact.data(), static_cast<uint32_t>(exact.size()), out);
        EXPECT_EQ(zr_test::stack_lines(error), r.text);
        EXPECT_EQ(code_of(error), 6u);
        // No records may be left behind by a failed read, or a caller could take part of a damaged
        // page for a real one.
        EXPECT_EQ(vd_blob_blocklet_list_get_count(out), 0u);
        vd_blob_blocklet_list_destroy(out);
    }
    vd_blob_blocklet_list_t *out = vd_blob_blocklet_list_create(8, false);
    // The undamaged page is accepted and equals the list it came from, so the refusals above are
    // due to the damage and not to the setup.
    EXPECT_ZR_OK(vd_blob_page_deserialise(good.data(), static_cast<uint32_t>(good.size()), out));
    EXPECT_TRUE(vd_blob_blocklet_list_is_equal(out, l));
    vd_blob_blocklet_list_destroy(out);
    vd_blob_blocklet_list_destroy(l);
}

// Injects storage errors straight into the classifier and checks the code a caller gets, the
// corruption code kept on the sub-tree and the side effects. The kind matters as much as the code:
// 203 becomes 10000 for kind 0 but takes the sub-tree out of service for kind 1, and 201 gives
// corruption 211 for kind 0 but a plain 10007 for kind 3.
TEST(VdBlobBplusTree, StorageErrorsAreClassifiedIntoCorruptionCodesAndEngineCodes) {
    sub_tree s;
    ASSERT_ZR_OK(s.open());
    struct row {
        // An answer of 17 does not always come with a corruption code: 371 with kind 3 answers 17
        // and leaves the sub-tree in service.
        uint32_t kind, code, answer, corruption;
        const char *warning; // a part of the Warning line, or ""
    } rows[] = {
        {0, 201, 17, 211, "index access error."},
        {0, 211, 17, 211, "index reported corruption."},
        {0, 212, 17, 211, "index reported too new. Changing to old format."},
        {0, 213, 17, 211, "index reported too old. Attempting to update."},
        {0, 221, 17, 211, "index access error."},
        {0, 222, 17, 211, "index access error."},
        {0, 301, 17, 311, ""},
        {0, 311, 17, 311, ""},
        {0, 321, 17, 311, ""},
        {0, 322, 17, 311, ""},
        {0, 331, 17, 331, ""},
        {0, 332, 17, 332, ""},
        {0, 223, 10014, 0, ""},
        {0, 203, 10000, 0, ""},
        {0, 371, 10000, 0, ""},
        {1, 203, 17, 203, "files not open."},
        {2, 351, 17, 351, "files not open."},
        {3, 371, 17, 0, ""},
        {1, 211, 17, 211, "index reported corruption."},
        {2, 212, 17, 211, "too new"},
        {3, 213, 17, 211, "too old"},
        {1, 311, 17, 311, "reported corruption."},
        {3, 341, 17, 311, "reported corruption."},
        {2, 331, 17, 331, "index file is missing."},
        {3, 332, 17, 332, "data file is missing."},
        {3, 201, 10007, 0, ""},
        {1, 223, 10014, 0, ""},
        {3, 224, 10009, 0, ""},
        {2, 231, 5, 0, ""},
        {3, 232, 9, 0, ""},
        {3, 241, 1, 0, ""},
        {3, 361, 1, 0, ""},
        {3, 251, 10017, 0, ""},
        {3, 391, 6, 0, ""},
        {3, 212 + 1000, 10000, 0, ""},
        {1, 4711, 10000, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.kind) + "/" + std::to_string(r.code));
        // Each row starts in service; a code left by the previous row would keep the handler from
        // being called.
        s.tree->corruption_code = 0;
        // Both marks are set so that the check below can tell whether the error cleared them.
        s.tree->quick_check_done = s.tree->full_check_done = 1;
        s.handler_calls = 0;
        s.log.clear();
        zr_errstack_t *error = zr_errstack_create(r.code, "injected");
        // The classifier is called here with the tree's mutex held, since it changes the
        // corruption code and the check marks.
        zr_mutex_lock(s.tree->mutex);
        vd_blob_bplus_tree_note_error(s.tree, s.log.log(), r.kind, "Internal reference #00000000.",
                                      &error);
        // A second error while out of service calls the handler no more.
        zr_errstack_t *again = zr_errstack_create(r.code, "injected");
        vd_blob_bplus_tree_note_error(s.tree, s.log.log(), r.kind, "Internal reference #00000000.",
                                      &again);
        zr_mutex_unlock(s.tree->mutex);
        if (again != nullptr)
            zr_errstack_destroy(again);
        EXPECT_EQ(code_of(error), r.answer);
        EXPECT_EQ(s.tree->corruption_code, r.corruption);
        // Two errors were noted, yet one call is expected: the handler runs when the sub-tree goes
        // out of service, not for each error.
        EXPECT_EQ(s.handler_calls, r.corruption != 0 ? 1u : 0u);
        const uint32_t marks = s.tree->quick_check_done + s.tree->full_check_done;
        // Corruption makes the earlier checks worthless, so both marks go; other errors leave
        // both, which sum to 2.
        EXPECT_EQ(marks, r.corruption != 0 ? 0u : 2u);
        if (*r.warning != '\0') {
            EXPECT_TRUE(has_line(s.log, ZR_LOG_WARNING, r.warning));
        }
        // Every operation that checks availability answers 17 while the code is set.
        if (r.corruption != 0) {
            EXPECT_FALSE(vd_blob_bplus_tree_is_available(s.tree));
            EXPECT_EQ(code_of(vd_blob_bplus_tree_flush(s.tree, s.log.log())), 17u);
            // The count is returned directly and has no error to carry 17, so an unavailable
            // sub-tree reports 0.
            EXPECT_EQ(vd_blob_bplus_tree_get_count(s.tree, s.log.log()), 0u);
        }
    }
    // The codes were injected while the files are sound, so the last one is removed before the
    // sub-tree is closed.
    s.tree->corruption_code = 0;
}

TEST(VdBlobBplusTree, OpeningWithAMissingDataFileTakesTheSubTreeOutOfServiceOnce) {
    sub_tree s;
    // The support's constructor has made the files but not opened them, so the data file can be
    // removed without closing anything.
    ASSERT_EQ(remove(s.file("blob_data.dat").c_str()), 0);
    zr_errstack_t *error = s.open();
    EXPECT_NE(zr_test::stack_lines(error).find("data file is missing."), std::string::npos);
    EXPECT_EQ(code_of(error), 17u);
    EXPECT_EQ(s.tree->corruption_code, 332u);
    EXPECT_EQ(s.handler_calls, 1u);
    // Calls the engine's open on the same object. The helper's open would build a new object
    // without the corruption code, and the handler would then be called again.
    EXPECT_EQ(code_of(vd_blob_bplus_tree_open(s.tree, s.log.log())), 17u);
    EXPECT_EQ(s.handler_calls, 1u);
    EXPECT_EQ(vd_blob_bplus_tree_get_count(s.tree, s.log.log()), 0u);
    vd_blob_tree_info_t info;
    // The report still fills its record when nothing is open, marking the result as incomplete.
    vd_blob_bplus_tree_report(s.tree, s.log.log(), &info);
    EXPECT_EQ(info.complete, 0u);
    EXPECT_EQ(info.index_reported, 0u);
}

// A sequence tag is 16 bytes: the sub-tree's number in the first eight and a counter in the last
// eight, both with the high byte first. The test follows the counter over a reopen and over the
// loss of its file.
TEST(VdBlobBplusTree, SequenceTagsAreNeverHandedOutTwice) {
    sub_tree s(0x0A, true);
    ASSERT_ZR_OK(s.open());
    uint8_t tag[16];
    ASSERT_ZR_OK(vd_blob_bplus_next_sequence_tag(s.tree, s.log.log(), tag));
    const uint8_t first[16] = {0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), std::vector<uint8_t>(first, first + 16));
    // Store the second, hand out three more that are never stored (cancelled BLOBs).
    ASSERT_ZR_OK(vd_blob_bplus_next_sequence_tag(s.tree, s.log.log(), tag));
    vd_blob_header_t *h = vd_blob_header_create(s.settings);
    vd_blob_header_set_tag(h, tag);
    vd_blob_store_t *store = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_store_new(s.tree, h, nullptr, s.log.log(), &store));
    vd_blob_store_close(store);
    // These take the counters 3, 4 and 5 without storing them, so the greatest tag in the index
    // stays at 2.
    for (int i = 0; i < 3; ++i)
        ASSERT_ZR_OK(vd_blob_bplus_next_sequence_tag(s.tree, s.log.log(), tag));
    EXPECT_EQ(vd_get_be64(tag + 8), 5u);
    ASSERT_ZR_OK(s.open());
    ASSERT_ZR_OK(vd_blob_bplus_next_sequence_tag(s.tree, s.log.log(), tag));
    // The index knows only counter 2, so a value above 5 must come from the sequence file. The
    // exact value is left open, as counters may be skipped at a reopen.
    EXPECT_GT(vd_get_be64(tag + 8), 5u);
    EXPECT_EQ(vd_get_be32(tag + 4), 0x0Au);
    const uint64_t after_reopen = vd_get_be64(tag + 8);
    // Without its file (or with a damaged one) the counter continues a batch past the greatest
    // stored tag, and past every tag handed out within that batch.
    for (bool damage : {false, true}) {
        s.close();
        if (damage) {
            FILE *f = fopen(s.file(VD_BLOB_SEQUENCE_FILE).c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            // Overwrites the first byte, so the file exists but its content can no longer be
            // accepted.
            fputc(0x55, f);
            fclose(f);
        } else {
            ASSERT_EQ(remove(s.file(VD_BLOB_SEQUENCE_FILE).c_str()), 0);
        }
        ASSERT_ZR_OK(s.open());
        EXPECT_TRUE(has_line(s.log, ZR_LOG_WARNING, "sequence file is missing or damaged"));
        ASSERT_ZR_OK(vd_blob_bplus_next_sequence_tag(s.tree, s.log.log(), tag));
        // 2 is the greatest stored counter, as later tags never reached a stored header. The
        // counter restarts a batch beyond it, and the next tag is one more.
        EXPECT_EQ(vd_get_be64(tag + 8), 2 + VD_BLOB_SEQUENCE_BATCH + 1);
        EXPECT_GT(vd_get_be64(tag + 8), after_reopen);
    }
    vd_blob_header_destroy(h);
}

// Keeps a store handle and an iterator open while the files are abandoned under them. Later calls
// on either must answer 17 and must not reach the abandoned files, and a repair must then bring
// the BLOB back.
TEST(VdBlobBplusTree, HandlesAndIteratorsAnswer17WhenTheSubTreeDropsOut) {
    sub_tree s;
    ASSERT_ZR_OK(s.open());
    vd_blob_header_t *h = header_of(s, 3, 4);
    vd_blob_blocklet_list_t *l = list_of(3, 0, 4);
    vd_blob_store_t *store = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_store_new(s.tree, h, l, s.log.log(), &store));
    vd_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &it));
    EXPECT_FALSE(vd_blob_bplus_tree_iterator_is_unavailable(it));

    // Another thread's repair abandons the files while the handle and iterator stay open.
    zr_mutex_lock(s.tree->mutex);
    zr_errstack_t *error = zr_errstack_create(311, "injected");
    vd_blob_bplus_tree_note_error(s.tree, s.log.log(), VD_BLOB_ERROR_READ, "", &error);
    zr_errstack_destroy(error);
    zr_strand_system_abandon(s.tree->system, s.log.log());
    zr_mutex_unlock(s.tree->mutex);

    // Counts assertions from here on; the calls below must answer with an error and raise none.
    zr_test::assert_capture asserts;
    vd_blob_blocklet_list_t *read = vd_blob_blocklet_list_create(8, false);
    uint64_t first = 0;
    EXPECT_EQ(code_of(vd_blob_store_read_page(store, 0, &first, s.log.log(), read)), 17u);
    // Record 4 is the right place to append after records 0 to 3, so the 17 comes from the missing
    // service and not from the rule on page boundaries.
    EXPECT_EQ(code_of(vd_blob_store_write_page(store, 4, l, s.log.log())), 17u);
    EXPECT_EQ(code_of(vd_blob_store_update_header(store, h, 0, s.log.log())), 17u);
    EXPECT_EQ(code_of(vd_blob_bplus_tree_iterator_next(it, s.log.log())), 17u);
    EXPECT_TRUE(vd_blob_bplus_tree_iterator_is_unavailable(it));
    vd_blob_header_t *got = nullptr;
    EXPECT_EQ(code_of(vd_blob_bplus_tree_iterator_get_header(it, s.log.log(), &got)), 17u);
    // Starts as true so that the check for false shows that the failed delete reset it.
    bool deleted = true;
    EXPECT_EQ(code_of(vd_blob_store_delete(store, s.log.log(), &deleted)), 17u);
    EXPECT_FALSE(deleted);
    EXPECT_EQ(asserts.count(), 0u);
    vd_blob_bplus_tree_iterator_destroy(it);

    // The repair brings it back with the record whole.
    ASSERT_ZR_OK(vd_blob_bplus_tree_repair(s.tree, s.log.log()));
    EXPECT_TRUE(vd_blob_bplus_tree_is_available(s.tree));
    EXPECT_EQ(vd_blob_bplus_tree_get_count(s.tree, s.log.log()), 1u);
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &it));
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &store));
    EXPECT_ZR_OK(vd_blob_store_read_page(store, 0, &first, s.log.log(), read));
    // The page was intact on disk, as the error was injected, so the repair must return its
    // records unchanged.
    EXPECT_TRUE(vd_blob_blocklet_list_is_equal(read, l));
    vd_blob_store_close(store);
    vd_blob_bplus_tree_iterator_destroy(it);
    vd_blob_blocklet_list_destroy(read);
    vd_blob_blocklet_list_destroy(l);
    vd_blob_header_destroy(h);
}

// A version-1 stored header is shorter than the current one. Updating it changes the header's
// length, so the pages behind it move and must still be found, both through the open handle and
// after a reopen.
TEST(VdBlobBplusTree, AnOldHeaderIsReplacedByALongerOneAndThePagesFollow) {
    sub_tree s;
    ASSERT_ZR_OK(s.open());
    // A record of an older pool: a version-1 stored header, its short header and two pages,
    // written through the strand layer as that version wrote them.
    vd_blob_header_t *old_header = header_of(s, 4, 30);
    // Set directly in the structure, so that serialising produces the old, shorter form.
    old_header->version = 1;
    zr_block_t *stored = nullptr, *short_header = nullptr;
    vd_blob_header_serialise(old_header, true, &stored, &short_header);
    const uint32_t old_length = zr_block_get_length(stored);
    ASSERT_EQ(old_length, vd_blob_header_get_stored_length(1, s.tag_length()));
    vd_blob_blocklet_list_t *p0 = list_of(4, 0, 20), *p1 = list_of(4, 20, 10);
    zr_block_t *b0 = vd_blob_page_serialise(p0), *b1 = vd_blob_page_serialise(p1);
    zr_array_t *segments = zr_array_create(sizeof(zr_block_t));
    // The order is the order in the strand: the stored header first, then the pages by record
    // number, as reads go forward from the header.
    for (zr_block_t *b : {stored, b0, b1})
        zr_array_append(segments, b);
    const std::vector<uint8_t> t = tag_of(4, s.tag_length());
    zr_block_t key;
    zr_block_set(&key, const_cast<uint8_t *>(t.data()), static_cast<uint32_t>(t.size()));
    zr_strand_t *strand = nullptr;
    ASSERT_ZR_OK(
        zr_strand_create(s.tree->system, &key, short_header, segments, s.log.log(), &strand));
    zr_strand_close(strand);
    zr_array_destroy(segments);
    for (zr_block_t *b : {stored, short_header, b0, b1})
        zr_block_destroy(b);
    vd_blob_header_destroy(old_header);

    vd_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 2, 0, &key, s.log.log(), &it));
    vd_blob_store_t *store = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &store));
    vd_blob_bplus_tree_iterator_destroy(it);
    // Opening does not convert the record; the old version stays until an update.
    EXPECT_EQ(vd_blob_header_get_version(store->header), 1u);
    vd_blob_blocklet_list_t *read = vd_blob_blocklet_list_create(8, false);
    uint64_t first = 0;
    // Record 25 is in the second page, which holds 20 to 29, so finding it means stepping over the
    // shorter old header and the first page.
    ASSERT_ZR_OK(vd_blob_store_read_page(store, 25, &first, s.log.log(), read));
    EXPECT_EQ(first, 20u);
    EXPECT_TRUE(vd_blob_blocklet_list_is_equal(read, p1));

    // An update of an old header is a replacement in the current version.
    vd_blob_header_t *h = vd_blob_store_get_header(store);
    vd_blob_header_set_references(h, 2, 1);
    ASSERT_ZR_OK(vd_blob_store_update_header(store, h, 0, s.log.log()));
    EXPECT_EQ(vd_blob_header_get_version(store->header), 3u);
    // The greater length shows that the pages could not stay at their old offsets.
    EXPECT_GT(vd_blob_header_get_own_stored_length(store->header), old_length);
    // Reads through the handle that made the update, which must now use the new header length: 0
    // is the first page, 20 and 29 are the two ends of the second.
    for (uint64_t k : {0u, 20u, 29u}) {
        ASSERT_ZR_OK(vd_blob_store_read_page(store, k, &first, s.log.log(), read));
        EXPECT_TRUE(vd_blob_blocklet_list_is_equal(read, k < 20 ? p0 : p1)) << k;
    }
    vd_blob_store_close(store);
    // The new object knows the record only from disk, so this checks that the longer header, the
    // raised count and the moved pages were all written.
    ASSERT_ZR_OK(s.open());
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 2, 0, &key, s.log.log(), &it));
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &store));
    vd_blob_bplus_tree_iterator_destroy(it);
    EXPECT_EQ(vd_blob_header_get_version(store->header), 3u);
    EXPECT_EQ(vd_blob_header_get_blob_references(store->header), 2u);
    ASSERT_ZR_OK(vd_blob_store_read_page(store, 29, &first, s.log.log(), read));
    EXPECT_TRUE(vd_blob_blocklet_list_is_equal(read, p1));
    vd_blob_store_close(store);
    vd_blob_header_destroy(h);
    vd_blob_blocklet_list_destroy(read);
    vd_blob_blocklet_list_destroy(p0);
    vd_blob_blocklet_list_destroy(p1);
}

// Builds a sub-tree whose index entries carry 41-byte short headers and expects the open to widen
// them to 104 bytes, raising the node size setting where needed, without losing or altering a
// record.
TEST(VdBlobBplusTree, AnIndexOfNarrowShortHeadersIsWidenedOnceAtOpen) {
    sub_tree s(0, false);
    // The files of an older pool: short headers of a version-1 body, 41 bytes wide.
    std::filesystem::remove_all(s.directory);
    std::filesystem::create_directories(s.directory);
    const zr_disk_heap1_config_t config{64, 2, 64 * 1024, 0, 0};
    uint64_t size = 0;
    // 41 is the width of the user data in the index; the node size of 1024 is the one the test
    // later puts in the settings.
    ASSERT_ZR_OK(zr_strand_system_create(s.directory.c_str(), "blob", s.tag_length(), 41, 1024,
                                         1024, &config, nullptr, s.log.log(), &size));
    zr_strand_system_t *old_system = nullptr;
    ASSERT_ZR_OK(zr_strand_system_open(&old_system, s.directory.c_str(), "blob", s.tag_length(), 8,
                                       8, "old", &config, nullptr, s.log.log()));
    for (uint32_t n = 1; n <= 30; ++n) {
        vd_blob_header_t *h = header_of(s, n, 0);
        // Each BLOB gets its own number as its reference count, so a header attached to the wrong
        // tag shows up in the loop below.
        vd_blob_header_set_references(h, n, 1);
        h->version = 1;
        zr_block_t *stored = nullptr, *short_header = nullptr;
        vd_blob_header_serialise(h, true, &stored, &short_header);
        zr_block_t narrow;
        // Only the first 41 bytes of the short header are handed over, as many as the entries of
        // this index can hold.
        zr_block_set(&narrow, zr_block_get_address(short_header), 41);
        zr_array_t *segments = zr_array_create(sizeof(zr_block_t));
        zr_array_append(segments, stored);
        const std::vector<uint8_t> t = tag_of(n, s.tag_length());
        zr_block_t key;
        zr_block_set(&key, const_cast<uint8_t *>(t.data()), static_cast<uint32_t>(t.size()));
        zr_strand_t *strand = nullptr;
        ASSERT_ZR_OK(zr_strand_create(old_system, &key, &narrow, segments, s.log.log(), &strand));
        zr_strand_close(strand);
        zr_array_destroy(segments);
        zr_block_destroy(stored);
        zr_block_destroy(short_header);
        vd_blob_header_destroy(h);
    }
    // The old system must be closed before the sub-tree opens the same files.
    ASSERT_ZR_OK(zr_strand_system_close(old_system, s.log.log(), nullptr));

    vd_settings_set(s.settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, 1024);
    ASSERT_ZR_OK(s.open());
    EXPECT_EQ(zr_strand_system_user_data_width(s.tree->system), 104u);
    const int64_t node_size = vd_settings_get(s.settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE);
    // The wider entries need larger nodes, and the widening stores the new size in the settings.
    EXPECT_GT(node_size, 1024);
    // Once: a second open leaves the index and the setting as they are.
    ASSERT_ZR_OK(s.open());
    EXPECT_EQ(vd_settings_get(s.settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE), node_size);
    vd_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &it));
    uint32_t seen = 0;
    while (!vd_blob_bplus_tree_iterator_at_end(it)) {
        vd_blob_header_t *h = nullptr;
        ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_get_header(it, s.log.log(), &h));
        // Only the index is widened; the stored headers keep version 1.
        EXPECT_EQ(vd_blob_header_get_version(h), 1u);
        const std::vector<uint8_t> t(vd_blob_header_get_tag_data(h),
                                     vd_blob_header_get_tag_data(h) + s.tag_length());
        bool found = false;
        // The records do not come in the order of n, so the number is searched for by tag. BLOB
        // 7's tag starts with 7 × 37 = 259, which is 3 in a byte, against 37 for BLOB 1. For n
        // from 1 to 30 the first bytes differ, so at most one n matches.
        for (uint32_t n = 1; n <= 30 && !found; ++n)
            if (tag_of(n, s.tag_length()) == t) {
                found = true;
                EXPECT_EQ(vd_blob_header_get_blob_references(h), n);
            }
        EXPECT_TRUE(found);
        vd_blob_header_destroy(h);
        ++seen;
        ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_next(it, s.log.log()));
    }
    vd_blob_bplus_tree_iterator_destroy(it);
    // The loop checks only the records it meets, so the total is what shows that none was dropped.
    EXPECT_EQ(seen, 30u);
}
