// The records of a sub-tree: the store handle of one BLOB's record (its stored header and its
// blocklet-list pages, located by arithmetic over the pages already accounted) and the
// iterators over the sub-tree's index.
#include "engine/blob/vd_blob_bplus_tree.h"

#include "engine/blob/vd_blob_bplus_tree_int.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mutex.h"

#include <memory>
#include <new>

namespace {

// Deleters let the early returns below release blocks and lists without a cleanup path of their
// own.
struct block_deleter {
    void operator()(zr_block_t *b) const { zr_block_destroy(b); }
};
using block_ptr = std::unique_ptr<zr_block_t, block_deleter>;

struct list_deleter {
    void operator()(vd_blob_blocklet_list_t *l) const { vd_blob_blocklet_list_destroy(l); }
};
using list_ptr = std::unique_ptr<vd_blob_blocklet_list_t, list_deleter>;

// The key borrows the header's tag bytes and copies nothing here: the header must outlive it with
// its tag unchanged, and the key itself must not be destroyed.
zr_block_t tag_key(const vd_blob_header_t *header) {
    zr_block_t key;
    zr_block_set(&key, const_cast<uint8_t *>(vd_blob_header_get_tag_data(header)),
                 vd_blob_header_get_tag_width(header));
    return key;
}

// Every page offset rests on this size, so hash_width and non_linear must stay as they were when
// the pages of the record were written.
uint32_t record_size(const vd_blob_store_t *store) {
    return vd_blob_blocklet_list_get_record_size(store->hash_width, store->non_linear != 0);
}

// Takes ownership of strand and header, which vd_blob_store_close releases. The handle starts with
// no page accounted; a caller that has just written a page accounts it itself.
vd_blob_store_t *make_store(vd_blob_bplus_tree_t *tree, zr_strand_t *strand,
                            vd_blob_header_t *header) {
    auto *store = new vd_blob_store_t{};
    store->head_guard = VD_BLOB_STORE_HEAD;
    store->strand = strand;
    store->header = header;
    store->hash_width = vd_blob_header_get_list_hash_width(header, tree->settings);
    store->non_linear = vd_blob_header_test_flag(header, VD_BLOB_FLAG_SUPPORT_NON_LINEAR);
    store->tree = tree;
    store->tail_guard = VD_BLOB_STORE_TAIL;
    return store;
}

// Where the page after the accounted ones starts, or would start if appended. With a stored header
// of 300 bytes, 40-byte records and accounted pages of 100 and 50 records, that is 300 + 2 * 20 +
// 150 * 40 = 6340.
uint64_t next_page_offset(const vd_blob_store_t *store) {
    return vd_blob_store_page_offset(store, store->page_counts.size(), store->records_accounted);
}

// Keeps records_accounted equal to the sum of page_counts. Pages must be accounted in strand order
// and once each, or the offsets of all later pages shift.
void account(vd_blob_store_t *store, uint32_t count) {
    store->page_counts.push_back(count);
    store->records_accounted += count;
}

// The handle's operations hold the mutex for one step each and answer 17 rather than touch
// files that a repair on another thread may have closed.
zr_errstack_t *enter(vd_blob_bplus_tree_t *tree, bool changes, const char *reference) {
    vd_blob_bplus_tree_lock(tree, changes);
    zr_errstack_t *error = vd_blob_bplus_tree_check_available(tree, reference);
    // On failure the mutex is released here, so a caller may call leave only after enter has
    // answered nullptr. The plain unlock skips the measuring of files that
    // vd_blob_bplus_tree_unlock does, as the files may be closed.
    if (error != nullptr)
        zr_mutex_unlock(tree->mutex);
    return error;
}

// Pairs with a successful enter and releases the mutex whether or not the step failed. A failed
// step is not synced, and its error takes precedence over one from the unlock.
zr_errstack_t *leave(vd_blob_bplus_tree_t *tree, zr_errstack_t *error, bool flush, zr_log_t *log) {
    return zr_errstack_keep_first(
        error, vd_blob_bplus_tree_unlock(tree, flush && error == nullptr, nullptr, log));
}

// A list of another hash width has another record size, so its pages would not lie where the
// offset arithmetic looks for them.
void check_width(const vd_blob_store_t *store, const vd_blob_blocklet_list_t *list) {
    if (vd_blob_blocklet_list_get_hash_width(list) != store->hash_width)
        ZR_ASSERT_FAIL("Incompatible hash width in blocklet list.");
}

// Page i, which starts at record s, read at offset x into the (empty) list; accounted when it is
// the next page.
zr_errstack_t *read_page_at(vd_blob_store_t *store, uint64_t x, vd_blob_blocklet_list_t *list,
                            zr_log_t *log) {
    vd_blob_bplus_tree_t *tree = store->tree;
    // Only a page at the very end of the accounted part is accounted below; reading an earlier
    // page again must not count it twice.
    const bool next = x == next_page_offset(store);
    if (next) {
        uint64_t known = 0;
        bool whole = false;
        zr_strand_get_known_length(store->strand, &known, &whole);
        if (!whole && x >= known) {
            // A strand opened from the index learns where its segments end only by walking to
            // them: learn whether a segment starts at x before reading one there.
            if (zr_errstack_t *error = enter(tree, false, "Internal reference #71D3B817."))
                return error;
            // zr_strand_read can change the offset it is given, so the probe works on a copy and x
            // stays the expected start.
            uint64_t probe = x;
            // No block is asked for: this read is made for what the strand learns about its
            // length, and the page itself is read further down.
            zr_errstack_t *error = zr_strand_read(store->strand, log, &probe, nullptr);
            vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_READ,
                                          "Internal reference #71D3B818.", &error);
            if (zr_errstack_t *e = leave(tree, error, false, log))
                return e;
            // The walk may have moved the known length or found the end, so the values from before
            // it are stale.
            zr_strand_get_known_length(store->strand, &known, &whole);
        }
        // x at or beyond the end of a wholly known strand means there are no more pages. The list
        // is left empty, which callers take as the end of the BLOB.
        if (whole && x >= known) {
            // A strand with any content at least has its stored header, so a header without pages
            // is a valid end. A whole length of 0 means that even the header is missing.
            if (known > 0)
                return nullptr;
            return zr_errstack_create(VD_ERROR_CORRUPT, "BLOB blocklet list missing.");
        }
    }
    // The mutex is taken anew, since the probe above gave it up; availability is therefore checked
    // again as well.
    if (zr_errstack_t *error = enter(tree, false, "Internal reference #71D3B801."))
        return error;
    uint64_t at = x;
    zr_block_t *data = nullptr;
    zr_errstack_t *error = zr_strand_read(store->strand, log, &at, &data);
    vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_READ, "Internal reference #71D3B802.",
                                  &error);
    error = leave(tree, error, false, log);
    // Ownership is taken before the error is tested, so that a block handed back together with a
    // failure is released too.
    block_ptr page(data);
    if (error != nullptr)
        return error;
    // The read answers where the segment it found begins. If that is not x, the page sizes
    // accounted so far do not match what is stored, and the bytes must not be parsed as a page.
    if (at != x)
        return zr_errstack_create(VD_ERROR_IO, "Blocklet records not aligned.");
    // This runs after the mutex is released and its error does not pass through
    // vd_blob_bplus_tree_note_error: code 6 reaches the caller as it is and the sub-tree's
    // corruption code stays unchanged.
    if (zr_errstack_t *e = vd_blob_page_deserialise(zr_block_get_address(page.get()),
                                                    zr_block_get_length(page.get()), list))
        return e;
    // Accounting comes last, after the checksum has passed, so a failed read leaves the handle's
    // state as it was and the same page can be tried again.
    if (next)
        account(store, vd_blob_blocklet_list_get_count(list));
    return nullptr;
}

// Reads the pages past those accounted until the one holding record k (or the end); answers
// that page's first record and offset, and leaves the page in the list (empty at the end).
zr_errstack_t *read_forward(vd_blob_store_t *store, uint64_t k, vd_blob_blocklet_list_t *list,
                            zr_log_t *log, uint64_t *first, uint64_t *offset) {
    // Records below records_accounted belong to find_page; walking from the end of the accounted
    // part would never come back to them.
    if (k < store->records_accounted)
        ZR_ASSERT_FAIL("Attempt to find offset in accessed portion of BLOB.");
    // With pages of 100, 100 and 50 records, none accounted, and k = 150, the first pass accounts
    // 100 records and goes on; the second sets first to 100, accounts 200 and stops. For k = 250
    // all three are read and a fourth pass finds the end, leaving first at 250 and the list empty.
    for (;;) {
        *first = store->records_accounted;
        *offset = next_page_offset(store);
        // vd_blob_page_deserialise insists on an empty list, so the page of the previous pass has
        // to go first.
        vd_blob_blocklet_list_set_count(list, 0);
        if (zr_errstack_t *error = read_page_at(store, *offset, list, log))
            return error;
        // The page just read holds k once the accounted total exceeds it, because the test failed
        // for the total before that page.
        if (vd_blob_blocklet_list_get_count(list) == 0 || store->records_accounted > k)
            return nullptr;
    }
}

// The accounted page holding record k (k at most the records accounted).
void find_page(const vd_blob_store_t *store, uint64_t k, uint64_t *first, uint64_t *offset) {
    // k equal to records_accounted is allowed and gives the place where the next page is appended.
    if (k > store->records_accounted)
        ZR_ASSERT_FAIL("Offset not known.");
    uint64_t s = 0;
    size_t i = 0;
    // The sum stops before the page whose range contains k. With counts 100, 100, 50 and k = 150,
    // s becomes 100 and i becomes 1; with k = 100 the result is the same, since a page's end
    // belongs to its successor. With k = 250 all three are passed, giving s = 250 and i = 3.
    while (i < store->page_counts.size() && s + store->page_counts[i] <= k)
        s += store->page_counts[i++];
    *first = s;
    *offset = vd_blob_store_page_offset(store, i, s);
}

// The page of list into p, which holds its n serialised bytes and the overhead; every byte of
// it is written, so p may hold an earlier page.
void put_page(const vd_blob_blocklet_list_t *list, uint8_t *p, uint32_t n) {
    // The count precedes the records and is not covered by the MD5; a wrong count shows when the
    // page is read, as a length that does not match. Three 40-byte records give n = 120: count in
    // bytes 0 to 3, records in 4 to 123, MD5 in 124 to 139.
    vd_put_le32(p, vd_blob_blocklet_list_get_count(list));
    uint8_t *cursor = p + 4;
    vd_blob_blocklet_list_serialise(list, &cursor);
    // Serialising has advanced the cursor past the records, so the digest lands directly behind
    // them.
    sf_md5_buffer(p + 4, n, cursor);
    cursor += 16;
    // Catches a list whose announced serialised length differs from the bytes it really wrote,
    // before such a page reaches the strand.
    if (cursor != p + n + VD_BLOB_PAGE_OVERHEAD)
        ZR_ASSERT_FAIL("Invalid serialisation.");
}

} // namespace

// Also checks the sub-tree through the handle, so the tree must outlive its store handles; even
// closing one goes through here.
void vd_blob_store_check(const vd_blob_store_t *store) {
    if (store == nullptr)
        ZR_ASSERT_FAIL("BLOB B+ tree BLOB store is NULL.");
    else if (store->head_guard != VD_BLOB_STORE_HEAD)
        ZR_ASSERT_FAIL("BLOB B+ tree BLOB store MAG1.");
    else if (store->tail_guard != VD_BLOB_STORE_TAIL)
        ZR_ASSERT_FAIL("BLOB B+ tree BLOB store MAG2.");
    else
        vd_blob_bplus_tree_check(store->tree);
}

// The stored header comes first, then i earlier pages, each with 20 bytes of overhead, holding s
// records between them. i and s must belong together: s is the sum of the first i page counts. The
// length is taken from store->header, which must therefore describe the header that is really in
// the strand.
uint64_t vd_blob_store_page_offset(const vd_blob_store_t *store, uint64_t i, uint64_t s) {
    return vd_blob_header_get_own_stored_length(store->header) + VD_BLOB_PAGE_OVERHEAD * i +
           s * record_size(store);
}

// The caller owns the block, whose length is exactly the records plus the overhead.
// vd_blob_store_write_page calls put_page on its own buffer instead, to avoid this allocation.
zr_block_t *vd_blob_page_serialise(const vd_blob_blocklet_list_t *list) {
    const uint32_t n = vd_blob_blocklet_list_get_serialised_length(list);
    zr_block_t *block = zr_block_create_zeroed(n + VD_BLOB_PAGE_OVERHEAD);
    put_page(list, zr_block_get_address(block), n);
    return block;
}

// The bytes do not say how wide a record is: the list must be created with the right hash width
// and linearity before the call, and a mismatch shows up as a corrupt page.
zr_errstack_t *vd_blob_page_deserialise(const uint8_t *bytes, uint32_t length,
                                        vd_blob_blocklet_list_t *list) {
    if (vd_blob_blocklet_list_get_count(list) != 0)
        ZR_ASSERT_FAIL("Blocklet list not empty.");
    // Ensures that the count and the digest can be read at all; a page of exactly 20 bytes is one
    // with no records.
    if (length < VD_BLOB_PAGE_OVERHEAD)
        return zr_errstack_create(VD_ERROR_CORRUPT, "BLOB blocklet list too small.");
    const uint32_t c = vd_get_le32(bytes);
    const uint64_t r = vd_blob_blocklet_list_get_record_size(
        vd_blob_blocklet_list_get_hash_width(list), vd_blob_blocklet_list_is_non_linear(list));
    // In 64 bits: a stored count near 2^32 must not wrap to a length that matches.
    const uint64_t records = c * r;
    // The length is compared first, so the digest is never sought beyond the buffer and the cast
    // to 32 bits loses nothing. A count of 3 with 40-byte records needs 3 * 40 + 20 = 140 bytes.
    if (records + VD_BLOB_PAGE_OVERHEAD != length ||
        !vd_wrapper_md5_equals(bytes + 4, static_cast<uint32_t>(records), bytes + 4 + records))
        return zr_errstack_create(VD_ERROR_CORRUPT, "BLOB blocklet list checksum failed.");
    const uint8_t *cursor = bytes + 4;
    if (!vd_blob_blocklet_list_deserialise(list, c, &cursor, records))
        return zr_errstack_create(VD_ERROR_CORRUPT, "BLOB blocklet list checksum failed.");
    return nullptr;
}

// Creates the index entry and the heap record in one step and syncs them before answering. The
// caller keeps its own header, which is marked unmodified and given the store id, while the handle
// holds a duplicate.
zr_errstack_t *vd_blob_bplus_tree_store_new(vd_blob_bplus_tree_t *tree, vd_blob_header_t *header,
                                            const vd_blob_blocklet_list_t *first_page,
                                            zr_log_t *log, vd_blob_store_t **out) {
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Passed NULL handle.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Passed NULL handle.");
    }
    *out = nullptr;
    vd_blob_bplus_tree_check(tree);
    zr_block_t *stored_raw = nullptr, *short_raw = nullptr;
    // Yields two forms of the same header: the stored one, which goes to the heap, and the short
    // one, which the index carries as user data.
    vd_blob_header_serialise(header, false, &stored_raw, &short_raw);
    block_ptr stored(stored_raw), short_header(short_raw);
    block_ptr page(first_page != nullptr ? vd_blob_page_serialise(first_page) : nullptr);
    zr_array_t *segments = zr_array_create(sizeof(zr_block_t));
    // The order fixes the layout: the stored header at offset 0 and the first page right behind
    // it, which is where vd_blob_store_page_offset expects page 0.
    zr_array_append(segments, stored.get());
    if (page)
        zr_array_append(segments, page.get());
    const zr_block_t key = tag_key(header);
    zr_errstack_t *error = enter(tree, true, "Internal reference #71D3B803.");
    zr_strand_t *strand = nullptr;
    if (error == nullptr) {
        error = zr_strand_create(tree->system, &key, short_header.get(), segments, log, &strand);
        // Classification needs the mutex, so it comes before any unlock; corruption or missing
        // files turn into code 17 here.
        vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_WRITE,
                                      "Internal reference #71D3B804.", &error);
        if (error == nullptr) {
            vd_blob_header_clear_modified(header);
            // The serial is read while the strand is certain to exist, since a flush that fails in
            // the unlock below takes the new record away again.
            vd_blob_header_set_store_id(header, zr_strand_serial(strand));
            // Calls the unlock directly instead of leave, because the new strand has to be passed
            // along for removal if the sync fails.
            error = vd_blob_bplus_tree_unlock(tree, true, strand, log);
            if (error != nullptr)
                strand = nullptr; // deleted or closed by the failed flush
        } else {
            error = leave(tree, error, false, log);
        }
    }
    zr_array_destroy(segments);
    if (error != nullptr)
        return error;
    vd_blob_store_t *store = make_store(tree, strand, vd_blob_header_duplicate(header));
    // The first page is already in the strand, so accounting it lets the next write append behind
    // it without reading it back.
    if (first_page != nullptr) {
        check_width(store, first_page);
        account(store, vd_blob_blocklet_list_get_count(first_page));
    }
    *out = store;
    return nullptr;
}

// Writes index entry and stored header anew, under the tag of the given header. It is also the
// route for records whose header version is not the current one.
zr_errstack_t *vd_blob_store_replace_header(vd_blob_store_t *store, vd_blob_header_t *header,
                                            zr_log_t *log) {
    vd_blob_store_check(store);
    // hash_width was fixed when the handle was made and is not worked out again here, so the
    // header may not switch the kind of hash under pages already written.
    if (vd_blob_header_test_flag(header, VD_BLOB_FLAG_FULL_HASH) !=
        vd_blob_header_test_flag(store->header, VD_BLOB_FLAG_FULL_HASH))
        ZR_ASSERT_FAIL("New header incompatible.");
    vd_blob_bplus_tree_t *tree = store->tree;
    zr_block_t *stored_raw = nullptr, *short_raw = nullptr;
    vd_blob_header_serialise(header, false, &stored_raw, &short_raw);
    block_ptr stored(stored_raw), short_header(short_raw);
    const zr_block_t key = tag_key(header);
    zr_errstack_t *error = enter(tree, true, "Internal reference #71D3B805.");
    if (error == nullptr) {
        error = zr_strand_move(store->strand, &key, short_header.get(), stored.get(), log, true);
        vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_WRITE,
                                      "Internal reference #71D3B806.", &error);
        if (error == nullptr) {
            vd_blob_header_clear_modified(header);
            // The serial is read again after the move rather than assumed to be the former one.
            vd_blob_header_set_store_id(header, zr_strand_serial(store->strand));
            // Later page offsets use the stored length of store->header, so it changes only once
            // the move has succeeded; after a failure the old header still describes the strand.
            vd_blob_header_assign(store->header, header);
        }
        error = leave(tree, error, true, log);
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error replacing BLOB header in BLOB sub-tree 0x%08X.",
                        tree->number);
    return error;
}

// Updates the short header in the index and, when needed, the stored header in place. A defer
// other than 0 leaves the sync to a later flush, except on the replacing path, which asks for one
// regardless.
zr_errstack_t *vd_blob_store_update_header(vd_blob_store_t *store, vd_blob_header_t *header,
                                           uint32_t defer, zr_log_t *log) {
    vd_blob_store_check(store);
    if (vd_blob_header_test_flag(header, VD_BLOB_FLAG_FULL_HASH) !=
        vd_blob_header_test_flag(store->header, VD_BLOB_FLAG_FULL_HASH))
        ZR_ASSERT_FAIL("New header incompatible.");
    // Writing at offset 0 suits a header of the same layout as the one in the strand. One of
    // another version may differ in length, which would upset the pages behind it, so it is
    // replaced as a whole.
    if (vd_blob_header_get_version(store->header) != vd_blob_header_get_current_version())
        return vd_blob_store_replace_header(store, header, log);
    vd_blob_bplus_tree_t *tree = store->tree;
    zr_block_t *stored_raw = nullptr, *short_raw = nullptr;
    const bool modified = vd_blob_header_is_modified(header);
    const bool references_only = vd_blob_header_only_references_modified(header);
    vd_blob_header_serialise(header, false, &stored_raw, &short_raw);
    block_ptr stored(stored_raw), short_header(short_raw);
    zr_errstack_t *error = enter(tree, true, "Internal reference #71D3B807.");
    if (error == nullptr) {
        if (modified) {
            error = zr_strand_set_user_data(store->strand, short_header.get(), defer, log);
            vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_WRITE,
                                          "Internal reference #71D3B808.", &error);
        }
        const bool counts_in_heap =
            vd_settings_get(tree->settings, VD_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP) == 1;
        // The stored header may be skipped when nothing but reference counts changed and the
        // setting does not keep them in the heap. If a count goes from 3 to 4 that way, the index
        // says 4 while the heap still says 3.
        if (error == nullptr && (counts_in_heap || !references_only)) {
            error = zr_strand_write(store->strand, log, 0, stored.get());
            vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_WRITE,
                                          "Internal reference #71D3B809.", &error);
        } else if (error == nullptr && tree->states != nullptr &&
                   vd_states_get(tree->states, VD_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED) != 0) {
            // The stored form now keeps an older count than the index: a rebuild from the data
            // must not take the stored counts as they are.
            vd_states_set(tree->states, VD_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 0);
        }
        // Reached without error only when each write that was needed succeeded. Otherwise the
        // caller's header keeps its modified mark, and a retry writes it again.
        if (error == nullptr) {
            vd_blob_header_clear_modified(header);
            vd_blob_header_assign(store->header, header);
        }
        error = leave(tree, error, defer == 0, log);
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error updating BLOB header in BLOB sub-tree 0x%08X.", tree->number);
    return error;
}

// Writes one whole page at a page boundary, either appending it or overwriting an existing one.
// Overwriting an accounted page leaves its entry in page_counts alone, so the new page must hold
// as many records as the old.
zr_errstack_t *vd_blob_store_write_page(vd_blob_store_t *store, uint64_t first_record,
                                        const vd_blob_blocklet_list_t *page, zr_log_t *log) {
    vd_blob_store_check(store);
    check_width(store, page);
    vd_blob_bplus_tree_t *tree = store->tree;
    const uint32_t n = vd_blob_blocklet_list_get_serialised_length(page);
    store->page_bytes.resize(size_t{n} + VD_BLOB_PAGE_OVERHEAD);
    put_page(page, store->page_bytes.data(), n);
    // The block borrows page_bytes, so the buffer must not be resized before the write is done,
    // and the block is not destroyed.
    zr_block_t bytes;
    zr_block_set(&bytes, store->page_bytes.data(), n + VD_BLOB_PAGE_OVERHEAD);
    uint64_t s = 0, x = 0;
    zr_errstack_t *error = nullptr;
    // The target lies beyond the known pages, so those in between are read just to learn their
    // sizes. The scratch list needs the handle's hash width and linearity to parse them.
    if (first_record > store->records_accounted) {
        list_ptr scratch(vd_blob_blocklet_list_create(store->hash_width, store->non_linear != 0));
        error = read_forward(store, first_record, scratch.get(), log, &s, &x);
    } else {
        find_page(store, first_record, &s, &x);
    }
    // With pages of 100 and 100 records, a write at record 150 finds s = 100 and is refused. A
    // write past the end is refused too, as s is then the total number of records; this keeps gaps
    // out of the strand.
    if (error == nullptr && s != first_record)
        error = zr_errstack_create(VD_ERROR_IO, "Unsupported partial blocklet list write.");
    // Evaluated after the walk, which raises records_accounted. If nothing was accounted and
    // record 100 starts the second of two 100-record pages, the walk ends at 200 and this is an
    // overwrite; had the BLOB ended at 100, it would be an append.
    const bool append = first_record == store->records_accounted;
    if (error == nullptr) {
        error = enter(tree, true, "Internal reference #71D3B80A.");
        if (error == nullptr) {
            error = zr_strand_write(store->strand, log, x, &bytes);
            vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_WRITE,
                                          "Internal reference #71D3B80B.", &error);
            // Pages are not synced one by one; that is left to a later operation that flushes,
            // such as a header update with defer 0.
            error = leave(tree, error, false, log);
            if (error == nullptr && append)
                account(store, vd_blob_blocklet_list_get_count(page));
        }
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error writing BLOB data to BLOB sub-tree 0x%08X.", tree->number);
    return error;
}

// Accounted pages are found by arithmetic and read directly; others are reached by walking
// forward, which accounts them on the way. At the end of the BLOB, first_record receives the total
// number of records.
zr_errstack_t *vd_blob_store_read_page(vd_blob_store_t *store, uint64_t record,
                                       uint64_t *first_record, zr_log_t *log,
                                       vd_blob_blocklet_list_t *list) {
    vd_blob_store_check(store);
    check_width(store, list);
    vd_blob_blocklet_list_set_count(list, 0);
    uint64_t s = 0, x = 0;
    zr_errstack_t *error = nullptr;
    // Equality belongs to the walk here, unlike in vd_blob_store_write_page: the first unaccounted
    // record has a known offset, but whether a page exists there is still to be found out.
    if (record >= store->records_accounted) {
        error = read_forward(store, record, list, log, &s, &x);
    } else {
        find_page(store, record, &s, &x);
        error = read_page_at(store, x, list, log);
    }
    if (error == nullptr && first_record != nullptr)
        *first_record = s;
    if (error != nullptr)
        zr_errstack_add(error, "Error reading BLOB from BLOB sub-tree 0x%08X.",
                        store->tree->number);
    return error;
}

zr_errstack_t *vd_blob_store_delete(vd_blob_store_t *store, zr_log_t *log, bool *deleted) {
    vd_blob_store_check(store);
    // Kept in a local because the store is gone by the time the error text is added.
    vd_blob_bplus_tree_t *tree = store->tree;
    *deleted = false;
    zr_errstack_t *error = enter(tree, true, "Internal reference #71D3B80C.");
    if (error == nullptr) {
        bool gone = false;
        error = zr_strand_delete(store->strand, log, &gone);
        // A deleted strand must not be closed again, and vd_blob_store_close skips a null one.
        if (gone)
            store->strand = nullptr;
        // Classified even if the error is dropped below, so that corruption met during the delete
        // is still recorded in the sub-tree.
        vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_WRITE,
                                      "Internal reference #71D3B80D.", &error);
        // The record is gone although a later part of the delete failed. The caller has what it
        // asked for, so the error is logged as a warning and the call goes on as a success, flush
        // included.
        if (error != nullptr && gone) {
            if (log != nullptr)
                zr_log_write(log, ZR_LOG_WARNING, __FILE__, "", __LINE__,
                             "Error deleting BLOB from BLOB sub-tree 0x%08X, the BLOB was "
                             "deleted. Error was: %s",
                             tree->number, zr_errstack_get_text(error, 0));
            zr_errstack_destroy(error);
            error = nullptr;
        }
        *deleted = gone;
        // The flush can still fail after deleted was set, so an error together with deleted = true
        // is a possible answer.
        error = leave(tree, error, true, log);
    }
    vd_blob_store_close(store);
    if (error != nullptr)
        zr_errstack_add(error, "Error deleting BLOB from BLOB sub-tree 0x%08X.", tree->number);
    return error;
}

// Accepts null. Releases the strand, unless a delete has consumed it, and the handle's own header;
// the tree is only borrowed.
void vd_blob_store_close(vd_blob_store_t *store) {
    if (store == nullptr)
        return;
    vd_blob_store_check(store);
    store->head_guard = VD_BLOB_STORE_HEAD_DEAD;
    store->tail_guard = VD_BLOB_STORE_TAIL_DEAD;
    if (store->strand != nullptr)
        zr_strand_close(store->strand);
    vd_blob_header_destroy(store->header);
    delete store;
}

// The caller owns the duplicate and may change it freely; store->header must stay as stored, since
// page offsets depend on it.
vd_blob_header_t *vd_blob_store_get_header(const vd_blob_store_t *store) {
    vd_blob_store_check(store);
    return vd_blob_header_duplicate(store->header);
}

uint32_t vd_blob_store_get_hash_width(const vd_blob_store_t *store) {
    vd_blob_store_check(store);
    return store->hash_width;
}

// The functions here pass full as false and look at the guards alone; full adds a check of the
// latch.
void vd_blob_bplus_tree_iterator_check(const vd_blob_bplus_tree_iterator_t *iterator, bool full) {
    if (iterator == nullptr)
        ZR_ASSERT_FAIL("BLOB B+ tree iterator is NULL.");
    else if (iterator->head_guard != VD_BLOB_BPLUS_TREE_ITERATOR_HEAD)
        ZR_ASSERT_FAIL("BLOB B+ tree iterator MAG1.");
    else if (iterator->tail_guard != VD_BLOB_BPLUS_TREE_ITERATOR_TAIL)
        ZR_ASSERT_FAIL("BLOB B+ tree iterator MAG2.");
    else if (full)
        zr_latch_check(&iterator->unavailable);
}

namespace {

// The latch is set and never cleared here, so one answer of 17 marks the iterator for the rest of
// its life, even if the sub-tree becomes available again.
void mark_unavailable(vd_blob_bplus_tree_iterator_t *iterator, const zr_errstack_t *error) {
    if (error != nullptr && zr_errstack_get_code(error) == VD_ERROR_AGAIN)
        zr_latch_set(&iterator->unavailable, 1);
}

// Also used on an iterator whose creation failed, hence the test for a missing strand iterator.
void free_iterator(vd_blob_bplus_tree_iterator_t *iterator) {
    iterator->head_guard = VD_BLOB_BPLUS_TREE_ITERATOR_HEAD_DEAD;
    iterator->tail_guard = VD_BLOB_BPLUS_TREE_ITERATOR_TAIL_DEAD;
    if (iterator->strand_iterator != nullptr)
        zr_strand_iterator_destroy(iterator->strand_iterator);
    zr_latch_finalise(&iterator->unavailable);
    delete iterator;
}

} // namespace

// A failure hands out no iterator, so code 17 is seen in the returned error alone and the latch is
// not involved.
zr_errstack_t *vd_blob_bplus_tree_iterator_create(vd_blob_bplus_tree_t *tree, uint32_t style,
                                                  uint32_t direction, const zr_block_t *start_tag,
                                                  zr_log_t *log,
                                                  vd_blob_bplus_tree_iterator_t **out) {
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Passed null handle for iterator.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Passed null handle for iterator.");
    }
    *out = nullptr;
    vd_blob_bplus_tree_check(tree);
    auto *iterator = new vd_blob_bplus_tree_iterator_t{};
    iterator->head_guard = VD_BLOB_BPLUS_TREE_ITERATOR_HEAD;
    iterator->tree = tree;
    // Done before the first step that can fail, as free_iterator finalises the latch on every
    // path.
    zr_latch_initialise(&iterator->unavailable, 0);
    iterator->tail_guard = VD_BLOB_BPLUS_TREE_ITERATOR_TAIL;
    zr_errstack_t *error = enter(tree, false, "Internal reference #71D3B80E.");
    if (error == nullptr) {
        error = zr_strand_iterator_create(tree->system, style, direction, start_tag, log,
                                          &iterator->strand_iterator);
        vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_ITERATE,
                                      "Internal reference #71D3B80F.", &error);
        error = leave(tree, error, false, log);
    }
    if (error != nullptr) {
        free_iterator(iterator);
        zr_errstack_add(error, "Error creating BLOB sub-tree 0x%08X iterator.", tree->number);
        return error;
    }
    *out = iterator;
    return nullptr;
}

zr_errstack_t *vd_blob_bplus_tree_iterator_next(vd_blob_bplus_tree_iterator_t *iterator,
                                                zr_log_t *log) {
    vd_blob_bplus_tree_iterator_check(iterator, false);
    vd_blob_bplus_tree_t *tree = iterator->tree;
    zr_errstack_t *error = enter(tree, false, "Internal reference #71D3B810.");
    if (error == nullptr) {
        error = zr_strand_iterator_next(iterator->strand_iterator, log);
        vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_ITERATE,
                                      "Internal reference #71D3B811.", &error);
        error = leave(tree, error, false, log);
    }
    // Placed after the unlock, so a 17 from the availability check, from the step itself or from
    // the unlock sets the latch alike.
    mark_unavailable(iterator, error);
    if (error != nullptr)
        zr_errstack_add(error, "Error advancing BLOB sub-tree 0x%08X iterator.", tree->number);
    return error;
}

// The changed flag is cleared before anything can fail, so it is defined even when the sub-tree is
// unavailable.
zr_errstack_t *vd_blob_bplus_tree_iterator_refresh(vd_blob_bplus_tree_iterator_t *iterator,
                                                   zr_log_t *log, uint32_t *changed) {
    vd_blob_bplus_tree_iterator_check(iterator, false);
    vd_blob_bplus_tree_t *tree = iterator->tree;
    *changed = 0;
    zr_errstack_t *error = enter(tree, false, "Internal reference #71D3B812.");
    if (error == nullptr) {
        error = zr_strand_iterator_revalidate(iterator->strand_iterator, log, changed);
        vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_ITERATE,
                                      "Internal reference #71D3B813.", &error);
        error = leave(tree, error, false, log);
    }
    mark_unavailable(iterator, error);
    if (error != nullptr)
        zr_errstack_add(error, "Error refreshing BLOB sub-tree 0x%08X iterator.", tree->number);
    return error;
}

// Answers from the strand iterator without taking the mutex or checking that the sub-tree is
// available.
bool vd_blob_bplus_tree_iterator_at_end(const vd_blob_bplus_tree_iterator_t *iterator) {
    vd_blob_bplus_tree_iterator_check(iterator, false);
    return zr_strand_iterator_at_end(iterator->strand_iterator);
}

// The block still belongs to the strand iterator; the caller must not destroy it.
const zr_block_t *
vd_blob_bplus_tree_iterator_get_tag(const vd_blob_bplus_tree_iterator_t *iterator) {
    vd_blob_bplus_tree_iterator_check(iterator, false);
    return zr_strand_iterator_key(iterator->strand_iterator);
}

uint32_t vd_blob_bplus_tree_iterator_get_store_id(const vd_blob_bplus_tree_iterator_t *iterator) {
    vd_blob_bplus_tree_iterator_check(iterator, false);
    return zr_strand_iterator_serial(iterator->strand_iterator);
}

// Decodes the short header at the current index position without opening the record. The caller
// owns the header it receives.
zr_errstack_t *vd_blob_bplus_tree_iterator_get_header(vd_blob_bplus_tree_iterator_t *iterator,
                                                      zr_log_t *log, vd_blob_header_t **out) {
    vd_blob_bplus_tree_iterator_check(iterator, false);
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Passed NULL handle.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Passed NULL handle.");
    }
    *out = nullptr;
    vd_blob_bplus_tree_t *tree = iterator->tree;
    zr_errstack_t *error = enter(tree, false, "Internal reference #71D3B814.");
    if (error == nullptr) {
        zr_strand_iterator_t *it = iterator->strand_iterator;
        // This error is not classified: a short header that cannot be decoded keeps its own code
        // and leaves the sub-tree's corruption code alone.
        error = vd_blob_header_deserialise_body(tree->settings, zr_strand_iterator_user_data(it),
                                                zr_strand_iterator_key(it),
                                                zr_strand_iterator_serial(it), log, out);
        error = leave(tree, error, false, log);
    }
    mark_unavailable(iterator, error);
    return error;
}

// Opens the record at the current position. The new handle has no pages accounted, so its first
// read walks from the page behind the stored header.
zr_errstack_t *vd_blob_bplus_tree_iterator_open_store(vd_blob_bplus_tree_iterator_t *iterator,
                                                      zr_log_t *log, vd_blob_store_t **out) {
    vd_blob_bplus_tree_iterator_check(iterator, false);
    if (out == nullptr) {
        ZR_ASSERT_FAIL("Passed NULL handle.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "Passed NULL handle.");
    }
    *out = nullptr;
    vd_blob_bplus_tree_t *tree = iterator->tree;
    zr_strand_t *strand = nullptr;
    zr_errstack_t *error = enter(tree, false, "Internal reference #71D3B815.");
    if (error == nullptr) {
        error = zr_strand_iterator_open(iterator->strand_iterator, &strand);
        vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_ITERATE,
                                      "Internal reference #71D3B816.", &error);
        error = leave(tree, error, false, log);
    }
    vd_blob_header_t *header = nullptr;
    if (error == nullptr) {
        // Runs without the mutex, on the user data, key and serial of the strand just opened
        // rather than on the iterator, whose position no longer matters.
        error = vd_blob_header_deserialise_body(tree->settings, zr_strand_user_data(strand),
                                                zr_strand_key(strand), zr_strand_serial(strand),
                                                log, &header);
        // No store owns the strand yet, so it has to be closed here.
        if (error != nullptr)
            zr_strand_close(strand);
    }
    mark_unavailable(iterator, error);
    if (error != nullptr)
        return error;
    *out = make_store(tree, strand, header);
    return nullptr;
}

// Lets a caller tell an iterator cut short by an unavailable sub-tree from one that simply reached
// its end.
bool vd_blob_bplus_tree_iterator_is_unavailable(const vd_blob_bplus_tree_iterator_t *iterator) {
    vd_blob_bplus_tree_iterator_check(iterator, false);
    return zr_latch_get(&iterator->unavailable) != 0;
}

// Accepts null and takes no mutex; the sub-tree itself is left untouched.
void vd_blob_bplus_tree_iterator_destroy(vd_blob_bplus_tree_iterator_t *iterator) {
    if (iterator == nullptr)
        return;
    vd_blob_bplus_tree_iterator_check(iterator, false);
    free_iterator(iterator);
}
