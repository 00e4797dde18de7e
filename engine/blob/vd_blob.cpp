// BLOB objects: life, writing page by page (a "Partial" BLOB under the zero tag, re-filed under
// its tag when saved), reference counts, flags and tag locks, kept consistent between objects of
// one tag by the generation of the tag's BLOB space record.
#include "engine/blob/vd_blob.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/maintenance/vd_states.h"
#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Keeps a BLOB object in memory in step with its stored form. New blocklets gather in a page; a
// full page is flushed to the store, the first flush creates that store, and a save writes what
// remains, then the header, then flushes the tree. Objects of one tag share a space record: a
// write bumps its generation, and an object that takes a lock reloads when the generation is not
// the one it last saw. The fields page_modified, header_modified and unsaved track what is still
// unwritten, and unlocking asserts that unsaved is clear.
bool deleted_check(const vd_blob_t *blob) {
    vd_blob_check(blob);
    if (blob->deleted) {
        ZR_ASSERT_FAIL("BLOB is deleted.");
        return false;
    }
    return true;
}

// Tells other objects of the same tag that the stored BLOB has changed. Keeping the returned
// generation as the one seen spares this object a reload of its own write at its next lock.
// Without a record nobody shares the BLOB yet, so nothing is done.
void bump_generation(vd_blob_t *blob) {
    if (blob->on_disk && blob->record != nullptr)
        blob->generation_seen = vd_blob_space_record_bump_generation(blob->record);
}

// Pages already read may no longer be what the store holds once the BLOB is written or reloaded.
void forget_spare_page(vd_blob_t *blob) {
    vd_blob_blocklet_list_set_count(blob->spare_page, 0);
}

// To be called once the page is in the store. The base moves past the written blocklets before the
// count is cleared: base 100 with 50 blocklets becomes 150 with an empty page. In the other order
// the base would stay put and the next page would be written at the same place.
void advance_page(vd_blob_t *blob) {
    forget_spare_page(blob);
    blob->page_base += vd_blob_blocklet_list_get_count(blob->page);
    vd_blob_blocklet_list_set_count(blob->page, 0);
    blob->page_modified = 0;
}

// The reference count at which a BLOB or its blocklets count as tenured. A setting below 1 or
// beyond 32 bits becomes 4294967295, so a setting of 0 puts tenure at the largest possible count
// and does not make every BLOB tenured.
uint32_t threshold(const vd_blob_t *blob) {
    const int64_t t = vd_settings_get(blob->settings, VD_SETTING_BLOB_TENURE_THRESHOLD);
    return t < 1 || t > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}

// Only the value 1 turns counting on; with any other value the functions that set, add or remove
// references return without touching the header.
bool counting(const vd_blob_t *blob) {
    return vd_settings_get(blob->settings, VD_SETTING_REFERENCE_COUNTING) == 1;
}

// Called with 1 when the BLOB first gets a store and with -1 when it is deleted. The full-hash
// counter follows the flag as it stands at each call, so the flag has to be the same at both for
// the two to cancel out.
void count_blob(vd_blob_t *blob, zr_log_t *log, int64_t n) {
    if (blob->statistics == nullptr)
        return;
    vd_statistics_add(blob->statistics, log, VD_STAT_DATA_BLOBS, n);
    if (vd_blob_header_test_flag(blob->header, VD_BLOB_FLAG_FULL_HASH))
        vd_statistics_add(blob->statistics, log, VD_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, n);
}

// Creates the record, re-files it under a new tag, or rewrites its header.
zr_errstack_t *write_record(vd_blob_t *blob, uint32_t deferred, bool force, zr_log_t *log) {
    // An unchanged header that is already on disk is written again only on force.
    if (blob->on_disk && !blob->header_modified && !force)
        return nullptr;
    const uint8_t *tag = vd_blob_header_get_tag_data(blob->header);
    vd_blob_space_record_t *fresh = nullptr;
    zr_errstack_t *error = nullptr;
    const uint32_t store_id = vd_blob_header_get_store_id(blob->header);
    if (!blob->on_disk) {
        if (blob->store != nullptr)
            ZR_ASSERT_FAIL("Attempt to recreate BLOB store.");
        if (blob->record != nullptr)
            ZR_ASSERT_FAIL("BLOB tag has a record, but not written to disk yet.");
        blob->unsaved = 0;
        // The record is taken before the tree is touched, so a failure here leaves nothing to undo
        // there. If creating the store fails afterwards, the record is dropped again.
        if ((error = vd_blob_space_take(blob->space, tag, &fresh)) != nullptr)
            return error;
        error = vd_blob_bplus_tree_store_new(blob->sub_tree, blob->header, blob->page, log,
                                             &blob->store);
        if (error != nullptr) {
            vd_blob_space_drop(blob->space, fresh, tag);
            return error;
        }
        // The new store was given the current page as its first one, so the page counts as
        // written. Without this step the next flush would write the same blocklets again.
        advance_page(blob);
        count_blob(blob, log, 1);
    } else if (memcmp(tag, blob->registered_tag.data(), blob->tag_width) != 0) {
        // The header carries another tag than the one the BLOB is filed under, so it is re-filed.
        // The old record is given up only after the store has accepted the new header; until then
        // registered_tag and record still describe the old place, and an error leaves them that
        // way.
        blob->unsaved = 0;
        if ((error = vd_blob_space_take(blob->space, tag, &fresh)) != nullptr)
            return error;
        error = vd_blob_store_replace_header(blob->store, blob->header, log);
        if (error != nullptr) {
            vd_blob_space_drop(blob->space, fresh, tag);
            return error;
        }
        // The lock held on the old tag moves with the BLOB to its new tag.
        if (blob->lock_type != VD_BLOB_LOCK_UNLOCKED)
            vd_blob_space_relock(blob->space, blob->record, blob->registered_tag.data(), fresh, tag,
                                 blob->lock_type);
        vd_blob_space_drop(blob->space, blob->record, blob->registered_tag.data());
    } else {
        // The tag is unchanged, so the header is updated in place. A nonzero deferred leaves the
        // object marked unsaved, and vd_blob_unlock would assert until a full write has followed.
        error = vd_blob_store_update_header(blob->store, blob->header, deferred, log);
        if (error != nullptr)
            return error;
        blob->unsaved = deferred;
    }
    // The record's serial number names this copy of the tag from now on.
    (void)store_id;
    // vd_blob_reload searches the stores filed under the tag for exactly this number, so the
    // header in memory must carry the one its store has.
    vd_blob_header_set_store_id(blob->header, vd_blob_header_get_store_id(blob->store->header));
    // Reached only after every step that can fail. registered_tag must remain the tag under which
    // record was taken, because dropping the record later needs the two together.
    if (fresh != nullptr) {
        blob->registered_tag.assign(tag, tag + blob->tag_width);
        blob->record = fresh;
    }
    blob->on_disk = 1;
    blob->header_modified = 0;
    return nullptr;
}

} // namespace

// The two guards hold fixed values while the object lives, and vd_blob_destroy overwrites them
// with their complements. A pointer to something else, an overrun at either end or a use after
// destruction thus tends to show up here.
void vd_blob_check(const vd_blob_t *blob) {
    if (blob == nullptr)
        ZR_ASSERT_FAIL("BLOB is NULL.");
    else if (blob->head_guard != VD_BLOB_HEAD)
        ZR_ASSERT_FAIL("BLOB mag1.");
    else if (blob->tail_guard != VD_BLOB_TAIL)
        ZR_ASSERT_FAIL("BLOB mag2.");
}

// Takes over header and store: vd_blob_destroy destroys the one and closes the other. The
// settings, statistics, space and tree are borrowed and must outlive the object. The object starts
// unlocked, without a record and not marked as on disk; the callers set what differs.
vd_blob_t *vd_blob_create(vd_settings_t *settings, vd_statistics_t *statistics,
                          vd_blob_space_t *space, vd_blob_bplus_tree_t *sub_tree,
                          vd_blob_header_t *header, vd_blob_store_t *store) {
    auto *blob = new vd_blob_t{};
    blob->head_guard = VD_BLOB_HEAD;
    blob->tail_guard = VD_BLOB_TAIL;
    blob->settings = settings;
    blob->statistics = statistics;
    blob->header = header;
    blob->space = space;
    blob->sub_tree = sub_tree;
    blob->store = store;
    blob->tag_width = vd_blob_header_get_tag_width(header);
    blob->registered_tag.assign(vd_blob_header_get_tag_data(header),
                                vd_blob_header_get_tag_data(header) + blob->tag_width);
    const uint32_t width = vd_blob_header_get_list_hash_width(header, settings);
    blob->page = vd_blob_blocklet_list_create(
        width, vd_blob_header_test_flag(header, VD_BLOB_FLAG_SUPPORT_NON_LINEAR));
    // The number of blocklets a page may hold, worked out from the hash width and the buffer size
    // setting. add() compares the page's count with it to decide when to flush.
    blob->page_size = vd_blob_blocklet_list_page_size(
        width, 0,
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_BLOCKLET_BUFFER_SIZE)));
    vd_blob_blocklet_list_set_capacity(blob->page, blob->page_size);
    blob->spare_page = vd_blob_blocklet_list_create(
        width, vd_blob_header_test_flag(header, VD_BLOB_FLAG_SUPPORT_NON_LINEAR));
    blob->lock_type = VD_BLOB_LOCK_UNLOCKED;
    blob->map = vd_blob_map_create();
    return blob;
}

// Writes nothing: the object has a header but no store, and is marked modified and unsaved so that
// the first flush or save creates one. The flags have to be set before vd_blob_create, which
// derives the hash width and the kind of list from the header.
vd_blob_t *vd_blob_create_new(vd_settings_t *settings, vd_statistics_t *statistics, zr_log_t *log,
                              vd_blob_space_t *space, vd_blob_bplus_tree_t *sub_tree,
                              uint32_t hash_width, bool support_non_linear) {
    vd_blob_header_t *header = vd_blob_header_create(settings);
    // More than 8 bytes, such as 20, needs full hashes. A width of 0 leaves the choice to the
    // setting, and widths from 1 to 8 do not set the flag.
    if (hash_width > 8 ||
        (hash_width == 0 && vd_settings_get(settings, VD_SETTING_BLOB_STORES_FULL_HASH) == 1))
        vd_blob_header_set_flag(header, log, VD_BLOB_FLAG_FULL_HASH, true);
    if (support_non_linear)
        vd_blob_header_set_flag(header, log, VD_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
    // While this flag is set, a first flush files the BLOB under the zero tag and vd_blob_save
    // does not look for holes.
    vd_blob_header_set_flag(header, log, VD_BLOB_FLAG_PARTIAL, true);
    vd_blob_t *blob = vd_blob_create(settings, statistics, space, sub_tree, header, nullptr);
    blob->header_modified = 1;
    blob->unsaved = 1;
    return blob;
}

// Opens the stored copy named by the tag and store number in header. The caller keeps its header,
// since the object works on a duplicate. On an error out holds null, and neither a lock nor a
// record is left behind.
zr_errstack_t *vd_blob_open(vd_settings_t *settings, vd_statistics_t *statistics,
                            vd_blob_space_t *space, vd_blob_lock_type_t lock_type,
                            vd_blob_bplus_tree_t *sub_tree, const vd_blob_header_t *header,
                            zr_log_t *log, vd_blob_t **out) {
    if (space == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB space object.");
    if (sub_tree == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB B+ tree object.");
    if (header == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB BLOB header.");
    if (out == nullptr)
        ZR_ASSERT_FAIL("NULL pp_blob.");
    vd_blob_lock_type_check(lock_type);
    *out = nullptr;
    const uint8_t *tag = vd_blob_header_get_tag_data(header);
    vd_blob_space_record_t *record = nullptr;
    if (zr_errstack_t *error = vd_blob_space_take(space, tag, &record))
        return error;
    // Locked before the reload, so that the header and store read below cannot be changed by a
    // holder of a conflicting lock in between.
    if (lock_type != VD_BLOB_LOCK_UNLOCKED)
        vd_blob_space_record_lock(space, record, lock_type);
    vd_blob_t *blob = vd_blob_create(settings, statistics, space, sub_tree,
                                     vd_blob_header_duplicate(header), nullptr);
    // Set before the reload, which asserts that the BLOB is on disk and uses record to note the
    // generation.
    blob->on_disk = 1;
    blob->record = record;
    blob->lock_type = lock_type;
    if (zr_errstack_t *error = vd_blob_reload(blob, log)) {
        // The lock and the record already belong to the object, so destroying it releases both.
        vd_blob_destroy(blob);
        return error;
    }
    *out = blob;
    return nullptr;
}

// Hands out a BLOB only if its BLOB reference count is not zero. Otherwise the object found is
// destroyed, which also releases its lock, and the caller gets a not-found error with blob set to
// null. pool may be null if the caller has no use for it.
zr_errstack_t *vd_blob_open_referenced(vd_session_handle_t *session, const vd_blob_tag_t *tag,
                                       vd_blob_lock_type_t lock_type, zr_log_t *log,
                                       vd_blob_t **blob, vd_vollerand_t **pool) {
    vd_blob_t *found = nullptr;
    zr_errstack_t *error =
        vd_session_handle_find_blob(session, tag, lock_type, log, &found, pool, nullptr);
    *blob = nullptr;
    if (error != nullptr)
        return error;
    if (vd_blob_header_get_blob_references(found->header) == 0) {
        // Kept for its blocklets' sake only: no longer a BLOB of the pool.
        vd_blob_destroy(found);
        if (pool != nullptr)
            *pool = nullptr;
        error = zr_errstack_create(VD_ERROR_NOT_FOUND, "Internal reference #E1C25126.");
        vd_error_add_blob_not_in_pool(error, tag);
        return error;
    }
    *blob = found;
    return nullptr;
}

// Replaces the header and store in memory by those on disk. The search starts at registered_tag
// and not at the header's tag, which may have been changed without being saved. Any header change
// that was not written is lost.
zr_errstack_t *vd_blob_reload(vd_blob_t *blob, zr_log_t *log) {
    vd_blob_check(blob);
    if (blob->header == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB header object.");
    if (!blob->on_disk)
        ZR_ASSERT_FAIL("Attempt to reload a BLOB that doesn't exist on disk.");
    zr_block_t key;
    zr_block_set(&key, blob->registered_tag.data(), blob->tag_width);
    vd_blob_bplus_tree_iterator_t *it = nullptr;
    if (zr_errstack_t *error =
            vd_blob_bplus_tree_iterator_create(blob->sub_tree, 2, 0, &key, log, &it))
        return error;
    const uint32_t wanted = vd_blob_header_get_store_id(blob->header);
    vd_blob_store_t *store = nullptr;
    zr_errstack_t *error = nullptr;
    // A tag may have more than one store filed under it, so the walk goes on until the store
    // number matches. Coming to the end without a match means that this copy is gone, even if
    // another copy of the tag remains.
    while (error == nullptr && !vd_blob_bplus_tree_iterator_at_end(it)) {
        if (vd_blob_bplus_tree_iterator_get_store_id(it) == wanted) {
            error = vd_blob_bplus_tree_iterator_open_store(it, log, &store);
            break;
        }
        error = vd_blob_bplus_tree_iterator_next(it, log);
    }
    vd_blob_bplus_tree_iterator_destroy(it);
    if (error == nullptr && store == nullptr)
        error = zr_errstack_create(VD_ERROR_NOT_FOUND, "BLOB has been deleted.");
    if (error != nullptr)
        return error;
    // The old store and header are released only now that the new store is open, so an error above
    // leaves the object as it was.
    vd_blob_store_close(blob->store);
    vd_blob_header_destroy(blob->header);
    forget_spare_page(blob);
    blob->store = store;
    blob->header = vd_blob_store_get_header(store);
    blob->header_modified = 0;
    // From here on the object matches the record, and the next lock reloads only if the generation
    // has moved again.
    if (blob->record != nullptr)
        blob->generation_seen = vd_blob_space_record_get_generation(blob->record);
    return nullptr;
}

// Accepts null. Nothing is saved here: blocklets and header changes not yet written are lost,
// without the assertion that vd_blob_unlock makes. The lock is released before the record is
// dropped, as unlocking still needs the record.
void vd_blob_destroy(vd_blob_t *blob) {
    if (blob == nullptr)
        return;
    vd_blob_check(blob);
    if (blob->header == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB header object.");
    if (blob->record != nullptr) {
        if (blob->lock_type != VD_BLOB_LOCK_UNLOCKED)
            vd_blob_space_record_unlock(blob->space, blob->record, blob->lock_type);
        vd_blob_space_drop(blob->space, blob->record, blob->registered_tag.data());
    }
    vd_blob_header_destroy(blob->header);
    vd_blob_store_close(blob->store);
    vd_blob_blocklet_list_destroy(blob->page);
    vd_blob_blocklet_list_destroy(blob->spare_page);
    vd_blob_map_destroy(blob->map);
    blob->head_guard = ~VD_BLOB_HEAD;
    blob->tail_guard = ~VD_BLOB_TAIL;
    delete blob;
}

zr_errstack_t *vd_blob_flush_page(vd_blob_t *blob, zr_log_t *log) {
    // A deleted BLOB and a page without new blocklets both count as success, with nothing written.
    if (!deleted_check(blob) || !blob->page_modified)
        return nullptr;
    if (!blob->on_disk) {
        // A BLOB still being written is filed under the zero tag until it is saved.
        zr_errstack_t *error = nullptr;
        if (vd_blob_header_test_flag(blob->header, VD_BLOB_FLAG_PARTIAL)) {
            // The real tag is copied out because the zero tag takes its place in the header during
            // the write. It is put back whether or not the write worked.
            std::vector<uint8_t> tag(vd_blob_header_get_tag_data(blob->header),
                                     vd_blob_header_get_tag_data(blob->header) + blob->tag_width);
            const std::vector<uint8_t> zero(blob->tag_width, 0);
            vd_blob_header_set_tag(blob->header, zero.data());
            error = write_record(blob, 0, false, log);
            vd_blob_header_set_tag(blob->header, tag.data());
            // write_record has cleared the mark, but the stored header carries the zero tag.
            // Setting it again makes the next save call write_record once more, which sees a tag
            // that differs from registered_tag and re-files the BLOB.
            blob->header_modified = 1;
        } else {
            error = write_record(blob, 0, false, log);
        }
        return error;
    }
    // page_base is the number of the page's first blocklet and tells the store where the page
    // belongs. On an error the page stays as it is and still marked modified, so the flush can be
    // tried again.
    if (zr_errstack_t *error =
            vd_blob_store_write_page(blob->store, blob->page_base, blob->page, log))
        return error;
    advance_page(blob);
    return nullptr;
}

namespace {

// One blocklet into the page being written, flushing a full page first. Blocklets copied from
// another BLOB or a list do not enter the map, which only sees the bytes a store writes.
zr_errstack_t *add(vd_blob_t *blob, uint64_t offset, uint32_t cluster, uint32_t pattern,
                   const void *hash, uint32_t hash_width, uint32_t stored_length, uint32_t span,
                   uint8_t flags, bool mapped, zr_log_t *log) {
    if (!deleted_check(blob))
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB is deleted.");
    const uint32_t width = vd_blob_blocklet_list_get_hash_width(blob->page);
    if (hash_width < width)
        ZR_ASSERT_FAIL("Blocklet hash width is incompatible.");
    // Metadata blocklets take up no bytes of the BLOB, so their length is 0 here and the overlap
    // check passes them by.
    const bool meta = (flags & VD_BLOB_BLOCKLET_META_DATA) != 0;
    const uint64_t length = meta ? 0 : span;
    // Bytes already mapped come from a store that sent them twice: refused, nothing added.
    if (mapped && length > 0 && vd_blob_map_overlaps(blob->map, offset, length))
        return zr_errstack_create(VD_ERROR_INTERNAL,
                                  "Blocklet at offset %llu of %llu bytes overlaps bytes of the "
                                  "BLOB already written.",
                                  static_cast<unsigned long long>(offset),
                                  static_cast<unsigned long long>(length));
    // First blocklet since the last write: the page begins at the header's blocklet count, which
    // is the number this blocklet is about to get.
    if (!blob->page_modified) {
        forget_spare_page(blob);
        blob->page_base = vd_blob_header_get_blocklet_count(blob->header);
        vd_blob_blocklet_list_set_count(blob->page, 0);
    }
    // The full page is written before the new blocklet goes in, so the count stays within
    // page_size. The bump lets other objects of the tag see that the stored BLOB has grown.
    if (vd_blob_blocklet_list_get_count(blob->page) >= blob->page_size) {
        if (zr_errstack_t *error = vd_blob_flush_page(blob, log))
            return error;
        bump_generation(blob);
        blob->page_base = vd_blob_header_get_blocklet_count(blob->header);
    }
    // Read before the header counts the new blocklet, since the map files the range under this
    // number. With 7 blocklets so far the new one is number 7, counting from 0.
    const uint64_t number = vd_blob_header_get_blocklet_count(blob->header);
    vd_blob_blocklet_list_add(blob->page, offset, hash, width, cluster, pattern, stored_length,
                              span, flags);
    if (mapped)
        vd_blob_map_add_blocklet(blob->map, number, offset, length);
    vd_blob_header_add_blocklet(blob->header, offset, flags, stored_length, span);
    blob->header_modified = blob->page_modified = blob->unsaved = 1;
    return nullptr;
}

// Passes the blocklet on with mapped off, so its range is neither checked for overlap nor entered
// in the map. The span comes as an argument because not every source record holds it.
zr_errstack_t *add_record(vd_blob_t *blob, const vd_blob_blocklet_t *b, uint32_t width,
                          uint32_t span, zr_log_t *log) {
    uint8_t hash[VD_BLOB_BLOCKLET_MAX_HASH] = {};
    vd_blob_blocklet_get_hash(b, hash, width);
    return add(blob, vd_blob_blocklet_get_offset(b), vd_blob_blocklet_get_cluster(b),
               vd_blob_blocklet_get_pattern(b), hash, width, vd_blob_blocklet_get_stored_length(b),
               span, vd_blob_blocklet_get_flags(b), false, log);
}

// Blocklets keep their hashes: a source keeping fewer hash bytes than the destination cannot
// fill its records.
zr_errstack_t *check_widths(const vd_blob_t *destination, uint32_t source_width) {
    // 20-byte hashes may go into a BLOB that keeps 8 bytes, but 8-byte hashes cannot go into one
    // that keeps 20.
    const uint32_t width = vd_blob_blocklet_list_get_hash_width(destination->page);
    if (source_width >= width)
        return nullptr;
    return zr_errstack_create(VD_ERROR_INTERNAL,
                              "Blocklets with %u-byte hashes cannot be copied into a BLOB that "
                              "keeps %u-byte hashes.",
                              source_width, width);
}

} // namespace

// The entry for bytes a store writes. The range is checked against the map and then entered in it,
// so sending the same range twice gives an error, and vd_blob_save can later tell whether anything
// is missing.
zr_errstack_t *vd_blob_add_blocklet(vd_blob_t *blob, uint64_t offset, uint32_t cluster,
                                    uint32_t pattern, const void *hash, uint32_t hash_width,
                                    uint32_t stored_length, uint32_t span, uint8_t flags,
                                    zr_log_t *log) {
    return add(blob, offset, cluster, pattern, hash, hash_width, stored_length, span, flags, true,
               log);
}

// Copies count blocklets starting at number first, one at a time. An error stops the copy, but the
// blocklets added before it stay in the destination, so the caller has to decide what becomes of
// that BLOB.
zr_errstack_t *vd_blob_copy_blocklets(vd_blob_t *destination, vd_blob_t *source, uint64_t first,
                                      uint64_t count, zr_log_t *log) {
    vd_blob_check(destination);
    vd_blob_check(source);
    if (destination->deleted)
        ZR_ASSERT_FAIL("Destination BLOB is deleted.");
    if (source->deleted)
        ZR_ASSERT_FAIL("Source BLOB is deleted.");
    if (destination->deleted || source->deleted)
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB is deleted.");
    const uint32_t width = vd_blob_blocklet_list_get_hash_width(source->page);
    if (zr_errstack_t *error = check_widths(destination, width))
        return error;
    const uint64_t available = vd_blob_header_get_blocklet_count(source->header);
    // Comparing count with the remainder avoids the sum first + count, which could wrap. Of 10
    // blocklets, first 8 with count 3 is refused because 3 > 2.
    if (first > available || count > available - first)
        return zr_errstack_create(
            VD_ERROR_INTERNAL, "Blocklets %llu to %llu are not in a BLOB of %llu blocklets.",
            static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + count),
            static_cast<unsigned long long>(available));
    // One record of the source's width serves all the reads and is destroyed after the loop, on an
    // error too.
    vd_blob_blocklet_t *b = vd_blob_create_blocklet(source);
    zr_errstack_t *error = nullptr;
    for (uint64_t n = first; n < first + count && error == nullptr; ++n) {
        uint32_t span = 0;
        error = vd_blob_get_blocklet(source, n, log, b);
        // A linear list keeps no spans: the reads work them out from the offsets.
        if (error == nullptr)
            error = vd_blob_get_blocklet_length(source, n, log, &span);
        if (error == nullptr)
            error = add_record(destination, b, width, span, log);
    }
    vd_blob_blocklet_destroy(b);
    return error;
}

// Takes each span straight from the record in the list, where vd_blob_copy_blocklets asks the
// source BLOB for it. As there, an error leaves the blocklets already added in place.
zr_errstack_t *vd_blob_append_blocklet_list(vd_blob_t *blob, const vd_blob_blocklet_list_t *list,
                                            zr_log_t *log) {
    vd_blob_check(blob);
    const uint32_t width = vd_blob_blocklet_list_get_hash_width(list);
    if (zr_errstack_t *error = check_widths(blob, width))
        return error;
    vd_blob_blocklet_t *b = vd_blob_blocklet_list_create_blocklet(list);
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; i < vd_blob_blocklet_list_get_count(list) && error == nullptr; ++i) {
        vd_blob_blocklet_list_get(list, i, b);
        error = add_record(blob, b, width, vd_blob_blocklet_get_span_length(b), log);
    }
    vd_blob_blocklet_destroy(b);
    return error;
}

// Writes everything still pending and makes the BLOB visible to other objects of its tag. A
// finished BLOB with a hole in its map is refused before anything is written.
zr_errstack_t *vd_blob_save(vd_blob_t *blob, zr_log_t *log) {
    if (!deleted_check(blob))
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB is deleted.");
    // Nothing is pending, so the tree flush and the generation bump are skipped as well.
    if (blob->on_disk && !blob->header_modified && !blob->page_modified) {
        blob->unsaved = 0;
        return nullptr;
    }
    // Partial and cancelled BLOBs may lack ranges. For others, bytes 0 to 99 and 150 to 199
    // without the part between would be refused with 50 bytes missing at offset 100.
    if (!vd_blob_header_test_flag(blob->header, VD_BLOB_FLAG_PARTIAL) &&
        !vd_blob_header_test_flag(blob->header, VD_BLOB_FLAG_CANCELLED)) {
        uint64_t start = 0, length = 0;
        if (vd_blob_map_find_hole(blob->map, 0, &start, &length))
            return zr_errstack_create(VD_ERROR_INTERNAL,
                                      "BLOB has holes: %llu bytes missing at offset %llu; it is "
                                      "not saved.",
                                      static_cast<unsigned long long>(length),
                                      static_cast<unsigned long long>(start));
    }
    blob->unsaved = 0;
    // The page goes first, as it may create the store. write_record then re-files a BLOB still
    // under the zero tag or updates its header, and returns at once if the flush has just written
    // the header. The tree is flushed last, so that it covers both.
    zr_errstack_t *error = vd_blob_flush_page(blob, log);
    if (error == nullptr)
        error = write_record(blob, 0, false, log);
    if (error == nullptr)
        error = vd_blob_bplus_tree_flush(blob->sub_tree, log);
    if (error != nullptr) {
        // Marks the object again after a failure, so that unlocking it before a later save
        // succeeds trips the assertion.
        blob->unsaved = 1;
        return error;
    }
    // Bumped only after the flush, so that objects which reload because of it find the finished
    // state.
    bump_generation(blob);
    return nullptr;
}

// Writes the header alone; the BLOB must be on disk and have no blocklets waiting in its page. A
// nonzero deferred skips the tree flush and leaves the object unsaved, but the generation moves on
// in either case.
zr_errstack_t *vd_blob_update_header(vd_blob_t *blob, uint32_t deferred, bool force,
                                     zr_log_t *log) {
    if (!deleted_check(blob))
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB is deleted.");
    if (!blob->on_disk)
        ZR_ASSERT_FAIL("Attempt to update header for BLOB which was never written.");
    if (blob->page_modified)
        ZR_ASSERT_FAIL("Attempt to update header for BLOB with modified blocklet list.");
    zr_errstack_t *error = write_record(blob, deferred, force, log);
    if (error == nullptr && !deferred)
        error = vd_blob_bplus_tree_flush(blob->sub_tree, log);
    if (error == nullptr)
        bump_generation(blob);
    return error;
}

zr_errstack_t *vd_blob_delete(vd_blob_t *blob, zr_log_t *log) {
    if (!deleted_check(blob))
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB is deleted.");
    // The flag says that vd_blob_set_cluster_statistics has added this BLOB to the fragmentation
    // figures. Its share is taken back using the length and cluster count in the header.
    if (vd_blob_header_test_flag(blob->header, VD_BLOB_FLAG_NEW_STATS) &&
        blob->statistics != nullptr)
        vd_statistics_remove_fragmentation(blob->statistics, log,
                                           vd_blob_header_get_length(blob->header),
                                           vd_blob_header_get_unique_cluster_count(blob->header));
    zr_errstack_t *error = nullptr;
    // Only a BLOB that reached the disk was counted among the pool's BLOBs.
    const bool counted = blob->on_disk != 0;
    if (blob->store != nullptr) {
        bool gone = false;
        error = vd_blob_store_delete(blob->store, log, &gone);
        // Cleared whether or not the delete worked, so that vd_blob_destroy does not close this
        // store again.
        blob->store = nullptr;
        if (error == nullptr)
            error = vd_blob_bplus_tree_flush(blob->sub_tree, log);
    }
    bump_generation(blob);
    if (error == nullptr && counted)
        count_blob(blob, log, -1);
    // Set after an error too. The object itself still exists and has to be destroyed by its owner,
    // while further writes through it are refused.
    blob->deleted = 1;
    return error;
}

// Changes only the header in memory. registered_tag keeps the old tag, and that difference is what
// makes the next write re-file the BLOB.
void vd_blob_set_tag(vd_blob_t *blob, const void *tag) {
    deleted_check(blob);
    vd_blob_header_set_tag(blob->header, tag);
    blob->header_modified = blob->unsaved = 1;
}

// Setting a flag to the value it already has leaves the object unmarked, so it causes no write.
void vd_blob_set_flag(vd_blob_t *blob, zr_log_t *log, uint32_t flag, bool on) {
    deleted_check(blob);
    if (vd_blob_header_test_flag(blob->header, flag) == on)
        return;
    vd_blob_header_set_flag(blob->header, log, flag, on);
    blob->header_modified = blob->unsaved = 1;
}

// Changes one flag on disk in a single call: lock, change, save, unlock. The caller must not hold
// a lock on the BLOB, since vd_blob_take_lock asserts that there is none.
zr_errstack_t *vd_blob_update_flag(vd_blob_t *blob, zr_log_t *log, uint32_t flag, bool on) {
    deleted_check(blob);
    if (vd_blob_header_test_flag(blob->header, flag) == on)
        return nullptr;
    if (zr_errstack_t *error = vd_blob_take_lock(blob, log, VD_BLOB_LOCK_WRITE))
        return error;
    // Done after locking, because taking the lock may reload the header and would throw away a
    // change made earlier.
    vd_blob_set_flag(blob, log, flag, on);
    zr_errstack_t *error = vd_blob_save(blob, log);
    if (error != nullptr) {
        // The change is dropped with the lock: the stored BLOB keeps its flag.
        vd_blob_set_flag(blob, log, flag, !on);
        // Both the failed save and the flag put back leave the mark set, and vd_blob_unlock would
        // assert on it.
        blob->unsaved = 0;
    }
    vd_blob_unlock(blob);
    return error;
}

void vd_blob_set_cluster_statistics(vd_blob_t *blob, zr_log_t *log, uint32_t unique,
                                    uint32_t lowest, uint32_t highest) {
    deleted_check(blob);
    // Capped before it is used, so the header and the statistics get the same number and
    // vd_blob_delete can later subtract what was added.
    unique = std::min(unique, VD_BLOB_HEADER_MAX_CLUSTERS);
    vd_blob_header_t *h = blob->header;
    if (vd_blob_header_get_unique_cluster_count(h) != unique ||
        vd_blob_header_get_lowest_cluster(h) != lowest ||
        vd_blob_header_get_highest_cluster(h) != highest) {
        vd_blob_header_set_cluster_statistics(h, unique, lowest, highest);
        blob->header_modified = blob->unsaved = 1;
    }
    if (blob->statistics != nullptr)
        vd_statistics_add_fragmentation(blob->statistics, log, vd_blob_header_get_length(h),
                                        unique);
    // Set last; it is the sign by which vd_blob_delete knows that there are figures to take back.
    vd_blob_set_flag(blob, log, VD_BLOB_FLAG_NEW_STATS, true);
}

void vd_blob_set_references(vd_blob_t *blob, zr_log_t *log, uint32_t blob_references,
                            uint32_t blocklet_references) {
    deleted_check(blob);
    if (!counting(blob))
        return;
    const uint32_t t = threshold(blob);
    const uint32_t before = vd_blob_header_get_blob_references(blob->header);
    // The tenure counter moves only when the count crosses the threshold. With a threshold of
    // 1000, going from 999 to 1000 adds one, 1000 to 1200 changes nothing, and 1200 to 5 takes one
    // away.
    if (blob->statistics != nullptr && (before < t) != (blob_references < t))
        vd_statistics_add(blob->statistics, log, VD_STAT_TENURE_BLOBS,
                          blob_references >= t ? 1 : -1);
    if (before != blob_references ||
        vd_blob_header_get_blocklet_references(blob->header) != blocklet_references) {
        vd_blob_header_set_references(blob->header, blob_references, blocklet_references);
        blob->header_modified = blob->unsaved = 1;
    }
}

// Raises both counts in the header without writing it; the caller has to save. Does nothing while
// reference counting is off.
void vd_blob_add_references(vd_blob_t *blob, zr_log_t *log, uint32_t blob_increment,
                            uint32_t blocklet_increment) {
    deleted_check(blob);
    if (!counting(blob))
        return;
    const uint64_t t = threshold(blob);
    const uint32_t before = vd_blob_header_get_blob_references(blob->header);
    // The sum is made in 64 bits, so it cannot wrap, and then stops at the threshold: with a
    // threshold of 1000, 998 + 5 becomes 1000. From there the count no longer tells how many
    // references there really are.
    const auto capped = [t](uint32_t old, uint32_t increment) {
        return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{old} + increment, t));
    };
    const uint32_t blobs = capped(before, blob_increment);
    const uint32_t blocklets =
        capped(vd_blob_header_get_blocklet_references(blob->header), blocklet_increment);
    if (blob->statistics != nullptr && before < t && blobs >= t)
        vd_statistics_add(blob->statistics, log, VD_STAT_TENURE_BLOBS, 1);
    vd_blob_header_set_references(blob->header, blobs, blocklets);
    blob->header_modified = blob->unsaved = 1;
}

// Lowers both counts in memory, leaving the save to the caller. Asking for more than either count
// holds is an error and changes neither of them.
zr_errstack_t *vd_blob_remove_references(vd_blob_t *blob, uint32_t blob_decrement,
                                         uint32_t blocklet_decrement) {
    deleted_check(blob);
    if (!counting(blob))
        return nullptr;
    const uint32_t t = threshold(blob);
    const uint32_t blobs = vd_blob_header_get_blob_references(blob->header);
    const uint32_t blocklets = vd_blob_header_get_blocklet_references(blob->header);
    // Inconsistent counts are a damaged BLOB, not a reason to stop the program.
    if (blob_decrement > blobs || blocklet_decrement > blocklets)
        return zr_errstack_create(VD_ERROR_CORRUPT,
                                  "Removing %u BLOB and %u blocklet references from a BLOB that "
                                  "holds %u BLOB and %u blocklet references.",
                                  blob_decrement, blocklet_decrement, blobs, blocklets);
    // A count that has reached the threshold stays, because vd_blob_add_references stops counting
    // there and the true number is lost. With a threshold of 1000, 999 less 1 gives 998, but 1000
    // less 1 stays 1000. Each of the two counts is judged by itself.
    const uint32_t new_blobs = blobs >= t ? blobs : blobs - blob_decrement;
    const uint32_t new_blocklets = blocklets >= t ? blocklets : blocklets - blocklet_decrement;
    if (new_blobs != blobs || new_blocklets != blocklets) {
        vd_blob_header_set_references(blob->header, new_blobs, new_blocklets);
        blob->header_modified = blob->unsaved = 1;
    }
    return nullptr;
}

// The states object gives out a signed number. Zero and negative values are asserted against
// before the cast, which would turn a negative one into a huge unsigned number.
void vd_blob_set_sequence_number(vd_blob_t *blob, vd_states_t *states) {
    deleted_check(blob);
    const int64_t n = vd_states_next_blob_sequence_number(states);
    if (n <= 0)
        ZR_ASSERT_FAIL("Invalid BLOB sequence number detected.");
    vd_blob_header_set_sequence_number(blob->header, static_cast<uint64_t>(n));
    blob->header_modified = blob->unsaved = 1;
}

zr_errstack_t *vd_blob_next_sequence_tag_checked(vd_blob_t *blob, zr_log_t *log, uint8_t *tag) {
    vd_blob_check(blob);
    return vd_blob_bplus_next_sequence_tag(blob->sub_tree, log, tag);
}

// For callers that cannot handle an error: a failure is dropped and tag is filled with zeros
// instead. tag must have room for VD_BLOB_SEQUENCE_TAG_SIZE bytes.
void vd_blob_next_sequence_tag(vd_blob_t *blob, uint8_t *tag) {
    if (zr_errstack_t *error = vd_blob_next_sequence_tag_checked(blob, nullptr, tag)) {
        zr_errstack_destroy(error);
        memset(tag, 0, VD_BLOB_SEQUENCE_TAG_SIZE);
    }
}

// The record matches the hash width and kind of this BLOB's page. It belongs to the caller, who
// ends it with vd_blob_blocklet_destroy.
vd_blob_blocklet_t *vd_blob_create_blocklet(const vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_blocklet_list_create_blocklet(blob->page);
}

// The list has the same hash width as this BLOB, so it passes the width check when
// vd_blob_append_blocklet_list puts it back in.
vd_blob_blocklet_list_t *vd_blob_create_blocklet_list(const vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_blocklet_list_create(vd_blob_blocklet_list_get_hash_width(blob->page),
                                        vd_blob_blocklet_list_is_non_linear(blob->page));
}

uint64_t vd_blob_get_blob_references(vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_header_get_blob_references(blob->header);
}

uint32_t vd_blob_get_blocklet_references(vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_header_get_blocklet_references(blob->header);
}

uint64_t vd_blob_get_blocklet_count(vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_header_get_blocklet_count(blob->header);
}

// The filtered blocklets are those the header counts as metadata.
uint64_t vd_blob_get_filtered_blocklet_count(vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_header_get_meta_data_blocklet_count(blob->header);
}

uint64_t vd_blob_get_length(vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_header_get_length(blob->header);
}

uint64_t vd_blob_get_filtered_bytes(vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_header_get_filtered_bytes(blob->header);
}

bool vd_blob_test_flag(vd_blob_t *blob, uint32_t flag) {
    deleted_check(blob);
    return vd_blob_header_test_flag(blob->header, flag);
}

uint32_t vd_blob_get_store_id(vd_blob_t *blob) {
    deleted_check(blob);
    return vd_blob_header_get_store_id(blob->header);
}

// This and the next few getters check only the guards, so unlike those above they can be used on a
// deleted BLOB without an assertion.
uint32_t vd_blob_get_flags(vd_blob_t *blob) {
    vd_blob_check(blob);
    return vd_blob_header_get_flags(blob->header);
}

uint64_t vd_blob_get_sequence_number(vd_blob_t *blob) {
    vd_blob_check(blob);
    return vd_blob_header_get_sequence_number(blob->header);
}

// Points into the header, which a reload destroys and replaces. Taking a lock may reload, so the
// pointer must not be kept across one; the same holds for vd_blob_get_header.
const uint8_t *vd_blob_get_tag_data(vd_blob_t *blob) {
    vd_blob_check(blob);
    return vd_blob_header_get_tag_data(blob->header);
}

const vd_blob_header_t *vd_blob_get_header(vd_blob_t *blob) {
    vd_blob_check(blob);
    return blob->header;
}

uint32_t vd_blob_get_tag_width(const vd_blob_t *blob) {
    vd_blob_check(blob);
    return blob->tag_width;
}

uint32_t vd_blob_get_hash_width(const vd_blob_t *blob) {
    vd_blob_check(blob);
    return vd_blob_blocklet_list_get_hash_width(blob->page);
}

// The first eight tag bytes as a big-endian number, so comparing prefixes follows the byte order
// of the tags. A shorter tag is filled up with zeros on the right: the two bytes AB CD give
// 0xABCD000000000000.
uint64_t vd_blob_get_tag_prefix(const vd_blob_t *blob) {
    vd_blob_check(blob);
    const uint8_t *tag = vd_blob_header_get_tag_data(blob->header);
    uint64_t prefix = 0;
    for (uint32_t i = 0; i < 8; ++i)
        prefix = prefix << 8 | (i < blob->tag_width ? tag[i] : 0);
    return prefix;
}

// Answers from the map, which blocklets copied from another BLOB or a list do not enter; their
// ranges count as free here.
bool vd_blob_range_is_free(vd_blob_t *blob, uint64_t offset, uint64_t length) {
    vd_blob_check(blob);
    return !vd_blob_map_overlaps(blob->map, offset, length);
}

bool vd_blob_offset_is_mapped(vd_blob_t *blob, uint64_t offset) {
    vd_blob_check(blob);
    return vd_blob_map_contains(blob->map, offset);
}

// The same search, started at offset 0, is what makes vd_blob_save refuse an incomplete BLOB.
bool vd_blob_find_hole(vd_blob_t *blob, uint64_t offset, uint64_t *start, uint64_t *length) {
    vd_blob_check(blob);
    return vd_blob_map_find_hole(blob->map, offset, start, length);
}

// Appends to text and does not clear it. The names are joined by "|" from the lowest bit up, so
// bits 0 and 2 give two names with one bar between them. Bits from VD_BLOB_FLAG_COUNT upwards are
// left out.
void vd_blob_format_flags(uint32_t flags, std::string &text) {
    if (flags == 0) {
        text += "Normal";
        return;
    }
    bool first = true;
    for (uint32_t i = 0; i < VD_BLOB_FLAG_COUNT; ++i) {
        const uint32_t bit = 1u << i;
        if ((flags & bit) == 0)
            continue;
        if (!first)
            text += "|";
        text += vd_blob_header_flag_name(bit);
        first = false;
    }
}

// Locks the tag and brings the object up to date. The object must be unlocked and already have a
// record. After an error no lock is held.
zr_errstack_t *vd_blob_take_lock(vd_blob_t *blob, zr_log_t *log, vd_blob_lock_type_t type) {
    deleted_check(blob);
    if (blob->lock_type != VD_BLOB_LOCK_UNLOCKED)
        ZR_ASSERT_FAIL("BLOB is already locked for %s.", vd_blob_lock_type_name(blob->lock_type));
    if (type == VD_BLOB_LOCK_UNLOCKED)
        ZR_ASSERT_FAIL("lock_type indicate to unlock the BLOB, use unlock function.");
    if (blob->record == nullptr) {
        ZR_ASSERT_FAIL("Locking a BLOB that is not written to disk yet.");
        return zr_errstack_create(VD_ERROR_PROGRAM,
                                  "Locking a BLOB that is not written to disk yet.");
    }
    vd_blob_space_record_lock(blob->space, blob->record, type);
    blob->lock_type = type;
    // Compared only once the lock is held; a write that came between an earlier comparison and the
    // lock would go unnoticed.
    if (vd_blob_space_record_get_generation(blob->record) != blob->generation_seen) {
        if (zr_errstack_t *error = vd_blob_reload(blob, log)) {
            vd_blob_space_record_unlock(blob->space, blob->record, type);
            blob->lock_type = VD_BLOB_LOCK_UNLOCKED;
            return error;
        }
    }
    return nullptr;
}

// Like vd_blob_take_lock, but gives up when the lock is not to be had at once. That case is no
// error: the result is null and locked stays false, so callers must look at both.
zr_errstack_t *vd_blob_try_lock(vd_blob_t *blob, zr_log_t *log, vd_blob_lock_type_t type,
                                bool *locked) {
    deleted_check(blob);
    if (locked == nullptr)
        ZR_ASSERT_FAIL("NULL p_is_locked.");
    *locked = false;
    if (blob->lock_type != VD_BLOB_LOCK_UNLOCKED)
        ZR_ASSERT_FAIL("BLOB is already locked for %s.", vd_blob_lock_type_name(blob->lock_type));
    if (type == VD_BLOB_LOCK_UNLOCKED)
        ZR_ASSERT_FAIL("lock_type indicate to unlock the BLOB, use unlock function.");
    if (!blob->on_disk || blob->record == nullptr) {
        ZR_ASSERT_FAIL("Locking a BLOB that is not written to disk yet.");
        return zr_errstack_create(VD_ERROR_PROGRAM,
                                  "Locking a BLOB that is not written to disk yet.");
    }
    if (!vd_blob_space_record_try_lock(blob->space, blob->record, type))
        return nullptr;
    blob->lock_type = type;
    if (vd_blob_space_record_get_generation(blob->record) != blob->generation_seen) {
        if (zr_errstack_t *error = vd_blob_reload(blob, log)) {
            vd_blob_space_record_unlock(blob->space, blob->record, type);
            blob->lock_type = VD_BLOB_LOCK_UNLOCKED;
            return error;
        }
    }
    *locked = true;
    return nullptr;
}

// The old lock is released before the new one is taken, so another object may write in between,
// and what was read under the old lock may no longer hold. If the reload fails, the error comes
// back with the new lock still held, unlike in vd_blob_take_lock.
zr_errstack_t *vd_blob_change_lock(vd_blob_t *blob, zr_log_t *log, vd_blob_lock_type_t old_type,
                                   vd_blob_lock_type_t new_type) {
    deleted_check(blob);
    if (blob->lock_type != old_type)
        ZR_ASSERT_FAIL("Lock type mismatch, expected \"%s\", got \"%s\".",
                       vd_blob_lock_type_name(old_type), vd_blob_lock_type_name(blob->lock_type));
    if (old_type == VD_BLOB_LOCK_UNLOCKED)
        ZR_ASSERT_FAIL("old_lock_type indicates BLOB is not locked.");
    if (new_type == VD_BLOB_LOCK_UNLOCKED)
        ZR_ASSERT_FAIL("new_lock_type indicates to unlock the BLOB.");
    vd_blob_space_record_unlock(blob->space, blob->record, old_type);
    vd_blob_space_record_lock(blob->space, blob->record, new_type);
    blob->lock_type = new_type;
    // Catches a write made in the gap between the two locks.
    if (vd_blob_space_record_get_generation(blob->record) != blob->generation_seen)
        return vd_blob_reload(blob, log);
    return nullptr;
}

// Changes must be saved or dropped first, as the assertion demands. Calling it on an object that
// holds no lock only refreshes the generation.
void vd_blob_unlock(vd_blob_t *blob) {
    vd_blob_check(blob);
    if (blob->unsaved)
        ZR_ASSERT_FAIL("Unlocking a BLOB with modification not being saved.");
    if (blob->record != nullptr) {
        // Noted while the lock is still held, so the next lock reloads only if the generation has
        // moved since then.
        blob->generation_seen = vd_blob_space_record_get_generation(blob->record);
        if (blob->lock_type != VD_BLOB_LOCK_UNLOCKED)
            vd_blob_space_record_unlock(blob->space, blob->record, blob->lock_type);
    }
    blob->lock_type = VD_BLOB_LOCK_UNLOCKED;
}
