// The end of a parsed store: finish files the BLOB, cancel gives back its references and deletes
// it, destroy frees the store; the read-only accessors and the reference increment by tag.
#include "engine/streams/vd_store_parsed.h"
#include "engine/streams/vd_store_parsed_int.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/maintenance/vd_delete.h"
#include "engine/maintenance/vd_maintenance_parts.h"
#include "engine/maintenance/vd_session_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_assert.h"

#include <vector>

using namespace vd_store_parsed_steps;

namespace {

// Brings a store to its end and answers questions about it meanwhile. The caller ends a store
// once, by finish or by cancel, and then calls destroy, which cancels first if neither was done
// and closes the transaction's operation last. Finish commits the cluster view first and puts the
// BLOB in the tree only if that commit succeeded. The failed and ended flags and the blob pointer
// are the state these functions share: the flags bar a second ending, and a null pointer makes the
// accessors answer as for no BLOB. The increment by tag needs no store and starts and finishes an
// operation of its own.
constexpr uint32_t RCVOL_PHASE_DONE = 0x56A6D861;
constexpr uint8_t CLUSTER_TABLE_CORRUPT = 0x10;
constexpr uint32_t BLOB_TAG_SEQUENCE = 2;

// Builds the text form of a tag for messages. Each tag byte takes two characters and one more ends
// the string, so a width of 32 needs 65. A null tag gives an empty text, so error paths may call
// this without a check.
std::string tag_text(const uint8_t *tag, uint32_t width) {
    std::vector<char> text(2 * width + 1, '\0');
    if (tag != nullptr)
        vd_blob_tag_data_to_ascii(tag, width, text.data());
    return text.data();
}

uint32_t tag_width(const vd_vollerand_t *pool) {
    return vd_settings_get_blob_tag_length(pool->settings);
}

// Gives up the held clusters and the view's allocated ones, then commits the view. The release is
// attempted even when handing back failed, with the first error kept, but the commit runs only
// when both steps succeeded.
zr_errstack_t *commit_view(vd_store_parsed_t *s, zr_log_t *log) {
    zr_errstack_t *error = hand_all_back(s, log);
    error = zr_errstack_keep_first(error, vd_cluster_view_release_allocated(s->view, log));
    if (error == nullptr)
        error = vd_cluster_view_commit(s->view, log);
    return error;
}

// The blocklets of a stored BLOB in clusters flagged corrupt must all be there and sound.
zr_errstack_t *check_corrupt_clusters(vd_transaction_t *t, zr_log_t *log, vd_blob_t *blob) {
    // Only clusters whose table entry carries the corrupt flag are checked out; an entry in any
    // other cluster costs one flag lookup. One bad entry is enough to refuse the whole BLOB with
    // code 6.
    vd_cluster_view_t *view = vd_transaction_get_cluster_view(t);
    vd_blob_blocklet_t *entry = vd_blob_create_blocklet(blob);
    const uint64_t count = vd_blob_get_blocklet_count(blob);
    zr_errstack_t *error = nullptr;
    for (uint64_t n = 0; error == nullptr && n < count; ++n) {
        error = vd_blob_get_blocklet(blob, n, log, entry);
        // A failed read gives number 0 as well, so the continue below leads back to the loop
        // condition, which ends the loop with the error kept. Entries that name no cluster are
        // passed over in the same way.
        const uint32_t number = error == nullptr ? vd_blob_blocklet_get_cluster(entry) : 0;
        if (number == 0)
            continue;
        uint32_t corrupt = 0;
        if (zr_errstack_t *e = vd_cluster_view_test_table_flags(view, log, number,
                                                                CLUSTER_TABLE_CORRUPT, 0, &corrupt))
            zr_errstack_destroy(e); // no table: nothing is known to be corrupt
        if (corrupt == 0)
            continue;
        vd_cluster_t *c = nullptr;
        error = vd_cluster_view_checkout(view, log, number, 0, &c);
        if (error != nullptr)
            break;
        // A cluster that could not be had and a blocklet not found in it both end as -1, and so as
        // the same code 6.
        const int64_t at =
            c != nullptr
                ? vd_cluster_find_blocklet_by_key(c, vd_blob_blocklet_get_hash_prefix(entry))
                : -1;
        if (at < 0) {
            error = zr_errstack_create(6, "Internal reference #AC9D7630");
        } else {
            // A corrupt flag on the cluster does not condemn each blocklet in it. Only the record
            // of this very blocklet decides, so a BLOB whose own blocklets are sound still passes.
            vd_cluster_blocklet_t record{};
            vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(at), &record);
            if (record.flags & VD_BLOCKLET_FLAG_CORRUPT)
                error = zr_errstack_create(6, "Internal reference #73338910");
        }
        if (error != nullptr)
            zr_errstack_add(error, "BLOB or blocklet data is missing or corrupt.");
        // The cluster goes back even when the check has just failed, and the error of the check
        // comes before one from the checkin.
        if (c != nullptr)
            error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, c));
    }
    vd_blob_blocklet_destroy(entry);
    return error;
}

} // namespace

// Files the BLOB: checks for holes, commits the view, sets the flags and the tag, then stores it
// in the tree between opening and closing its journal record. Once past the hole check the store
// counts as ended, so a failure there cannot be followed by a cancel.
zr_errstack_t *vd_store_parsed_finish(vd_store_parsed_t *s, zr_log_t *log, const uint8_t *tag) {
    if (zr_errstack_t *error = state_error(s, "The file has already been stored/cancelled."))
        return error;
    const uint32_t width = tag_width(s->pool);
    // This return comes before anything is changed and before ended is set, which is what leaves
    // the store open for a cancel.
    if (vd_blob_find_hole(s->blob, 0, nullptr, nullptr)) {
        zr_errstack_t *error = zr_errstack_create(7, "Cannot store a BLOB with holes.");
        zr_errstack_add(error, "Error storing BLOB %s.", tag_text(tag, width).c_str());
        return error;
    }
    zr_errstack_t *error = commit_view(s, log);
    if (error != nullptr) {
        error = roll_back(s, log, error);
    } else {
        vd_blob_t *blob = s->blob;
        // The flags gathered while blocklets came in are put on the BLOB now, before the tree gets
        // it.
        if (s->meta_data_seen)
            vd_blob_set_flag(blob, log, VD_BLOB_FLAG_FILTERED, true);
        if (s->options.skipped_filter)
            vd_blob_set_flag(blob, log, VD_BLOB_FLAG_SKIPPED_FILTER, true);
        if (s->budget_limited)
            vd_blob_set_flag(blob, log, VD_BLOB_FLAG_BUDGET_LIMITED, true);
        vd_blob_set_tag(blob, tag);
        // The BLOB stops being partial only here, after the commit and with its tag set. The
        // reference increment below refuses a BLOB that still has this flag.
        vd_blob_set_flag(blob, log, VD_BLOB_FLAG_PARTIAL, false);
        vd_blob_set_cluster_statistics(blob, log, vd_blob_budget_get_cluster_count(s->budget),
                                       s->lowest_cluster, s->highest_cluster);
        if (vd_blob_test_flag(blob, VD_BLOB_FLAG_POSSIBLY_CORRUPT))
            VD_LOG(log, ZR_LOG_WARNING, "Storing corrupt BLOB %s.", tag_text(tag, width).c_str());
        // Read now because the BLOB object is destroyed before the statistics are added.
        const uint64_t non_linear = vd_blob_header_get_non_linear_count(vd_blob_get_header(blob));
        vd_blob_tag_t record{};
        vd_blob_tag_initialise(&record, tag, width);
        error = vd_session_journal_open_blob(s->journal, log, &record);
        if (error == nullptr) {
            error = vd_blob_tree_store_blob(s->pool->blob_tree, s->view, s->options.check_data != 0,
                                            blob, VD_BLOB_LOCK_WRITE, log);
            // The journal record is closed even when the tree refused the BLOB, so that an opened
            // record is not left behind; the tree's error is kept before the journal's.
            error = zr_errstack_keep_first(error,
                                           vd_session_journal_close_blob(s->journal, log, &record));
        }
        vd_blob_tag_finalise(&record);
        vd_blob_destroy(blob);
        // Clearing the pointer keeps destroy from releasing the BLOB object a second time. This
        // happens whether or not the tree took it.
        s->blob = nullptr;
        if (error == nullptr) {
            // A BLOB stored with several references counts as that many inputs. With 3 references
            // and a length of 1000 bytes, the input BLOBs rise by 3 and the segment bytes by 3000.
            const int64_t r = s->options.blob_references;
            const int64_t length = static_cast<int64_t>(s->length);
            vd_statistics_add6(
                s->pool->statistics, log, VD_STAT_INPUT_BLOBS, r, VD_STAT_FILTERED_BLOBS,
                s->meta_data_seen ? r : 0, VD_STAT_BUDGET_LIMITED_BLOBS, s->budget_limited ? 1 : 0,
                vd_statistics_blob_size_index(s->length), r, VD_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
                length * r, VD_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                static_cast<int64_t>(non_linear) * r);
        }
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error storing BLOB %s.", tag_text(tag, width).c_str());
    s->ended = true;
    return error;
}

// Undoes a store that was not finished. The clusters are handed back and the cache's queue is left
// to run idle before the references are released, so the release does not overlap with work the
// store has queued.
zr_errstack_t *vd_store_parsed_cancel(vd_store_parsed_t *s, zr_log_t *log) {
    if (zr_errstack_t *error = state_error(s, "The file has already been stored/cancelled."))
        return error;
    zr_errstack_t *error = hand_all_back(s, log);
    if (error == nullptr)
        error = vd_cluster_view_release_allocated(s->view, log);
    if (error == nullptr)
        error = vd_maintenance_cache_calls()->wait_queue_idle(
            vd_cluster_view_get_cluster_cache(s->view), log);
    bool disk_full = false;
    // A full disk does not count as a failure of the cancel, since giving up data is still wanted
    // then. The error is dropped and the release is told of the condition through disk_full
    // instead. Any other error stays and is returned, but does not stop the release.
    if (error != nullptr && zr_errstack_get_code(error) == VD_ERROR_POOL_DISK_FULL) {
        zr_errstack_destroy(error);
        error = nullptr;
        disk_full = true;
    }
    // Whatever went wrong before, the references go back and the BLOB goes. A release cut short
    // by a cancel leaves a BLOB flagged "Cancelled" that keeps what it had not released, for
    // maintenance to finish; after any other failure the counts it did not reach stay high, which
    // wastes space but never frees a blocklet another BLOB needs.
    if (s->blob != nullptr) {
        error = zr_errstack_keep_first(
            error,
            vd_delete_blob_blocklets(s->pool, s->view, s->journal, s->blob,
                                     static_cast<uint32_t>(vd_blob_get_blob_references(s->blob)),
                                     s->options.blob_references, s->options.delete_on_cancel == 0,
                                     disk_full, log));
        // The pointer stays set after the delete, so destroy still releases the object.
        error = zr_errstack_keep_first(error, vd_blob_delete(s->blob, log));
    }
    s->ended = true;
    return error;
}

// A failed store counts as ended too, because neither kind takes further blocklets.
bool vd_store_parsed_has_ended(const vd_store_parsed_t *s) {
    return s->failed || s->ended;
}

// Frees the store and all it owns; null is accepted. Errors have no way out of here and are
// dropped, so a caller who needs the outcome must call finish or cancel first.
void vd_store_parsed_destroy(vd_store_parsed_t *s, zr_log_t *log) {
    if (s == nullptr)
        return;
    if (!s->ended && !s->failed) {
        ZR_ASSERT_FAIL("Finish or cancel not called.");
        if (zr_errstack_t *error = vd_store_parsed_cancel(s, log))
            zr_errstack_destroy(error);
    }
    // Runs for an ended store as well: clusters may still be held after a failure, and they must
    // go back before the context and the budget are destroyed.
    if (zr_errstack_t *error = commit_view(s, log))
        zr_errstack_destroy(error);
    if (s->blob != nullptr)
        vd_blob_destroy(s->blob);
    if (s->compressor != nullptr)
        compress_destroy(s->compressor);
    vd_cluster_context_destroy(s->context);
    vd_blob_budget_destroy(s->budget);
    zr_array_destroy(s->cluster_list);
    // The transaction is saved because the operation is finished after the store is deleted. That
    // comes last since the view's commit and a late cancel above still work inside the operation.
    vd_transaction_t *t = s->transaction;
    s->mag1 = VD_STORE_PARSED_HEAD_DEAD;
    s->mag2 = VD_STORE_PARSED_TAIL_DEAD;
    delete s;
    vd_transaction_finish_operation(t);
}

// The out structure is filled in either case: with the store's figures when the pool's state has
// the expected value, otherwise with freshly initialised ones.
void vd_store_parsed_get_operation_statistics(const vd_store_parsed_t *s,
                                              vd_operation_statistics_t *out) {
    if (vd_states_get(s->pool->states, VD_STATES_RCVOL_PHASE) == RCVOL_PHASE_DONE)
        vd_operation_statistics_copy(out, &s->statistics);
    else
        vd_operation_statistics_initialise(out);
}

uint32_t vd_store_parsed_get_blob_flags(vd_store_parsed_t *s) {
    ZR_ASSERT(!s->failed, "Attempt to continue on error.");
    ZR_ASSERT(!s->ended, "The file has already been stored/cancelled.");
    return s->blob != nullptr ? vd_blob_get_flags(s->blob) : 0;
}

uint64_t vd_store_parsed_get_blocklet_count(vd_store_parsed_t *s) {
    ZR_ASSERT(!s->failed, "Attempt to continue on error.");
    ZR_ASSERT(!s->ended, "The file has already been stored/cancelled.");
    return s->blob != nullptr ? vd_blob_get_blocklet_count(s->blob) : 0;
}

// Unlike the two accessors above, this has no state check and does not touch the BLOB, so the
// length can still be read after finish has dropped it.
uint64_t vd_store_parsed_get_length(const vd_store_parsed_t *s) {
    return s->length;
}

// The store keeps ownership. The pointer is null after a finish that reached the tree, and must
// not be used once the store is destroyed.
vd_blob_t *vd_store_parsed_get_blob(vd_store_parsed_t *s) {
    return s->blob;
}

void vd_store_parsed_set_blob_flag(vd_store_parsed_t *s, zr_log_t *log, uint32_t flag, bool value) {
    if (s->blob != nullptr)
        vd_blob_set_flag(s->blob, log, flag, value);
}

// Without a BLOB the answer is false and start and length are left as they were. Finish passes
// null for both, as it needs only the answer.
bool vd_store_parsed_find_hole(vd_store_parsed_t *s, uint64_t offset, uint64_t *start,
                               uint64_t *length) {
    return s->blob != nullptr && vd_blob_find_hole(s->blob, offset, start, length);
}

zr_errstack_t *vd_store_parsed_get_blocklet_at_offset(vd_store_parsed_t *s, zr_log_t *log,
                                                      uint64_t offset, uint64_t ordinal,
                                                      bool *found, bool *more,
                                                      vd_blob_blocklet_t *blocklet) {
    *found = false;
    // An offset that is not mapped is no error: found stays false, and more and blocklet are not
    // written, so read them only when found is true.
    if (s->blob == nullptr || !vd_blob_offset_is_mapped(s->blob, offset))
        return nullptr;
    zr_errstack_t *error =
        vd_blob_get_blocklet_at_offset(s->blob, offset, ordinal, log, more, blocklet);
    if (error != nullptr)
        return error;
    *found = true;
    // The lookup may answer with a blocklet that merely covers the offset. For one that starts at
    // 4096, asking for 6000 ends in this assertion, while asking for 4096 does not.
    if (vd_blob_blocklet_get_offset(blocklet) != offset)
        ZR_ASSERT_FAIL("Blocklet does not start at given offset.");
    return nullptr;
}

// Adds references to a BLOB that is already filed, without seeing its data again. The BLOB is
// opened for writing, judged fit for references, checked blocklet by blocklet where needed, and
// its header is written with the new count.
zr_errstack_t *vd_store_parsed_increment_reference_count(vd_transaction_t *t, zr_log_t *log,
                                                         const uint8_t *tag, uint32_t count,
                                                         bool accept_corrupt, bool log_each,
                                                         bool header_flag,
                                                         vd_operation_statistics_t *statistics) {
    vd_vollerand_t *pool = vd_transaction_get_vollerand(t);
    const uint32_t width = tag_width(pool);
    // Refused before the operation starts, so there is nothing to finish on this path. Every path
    // after a successful start must run down to vd_transaction_finish_operation.
    if (vd_settings_get(pool->settings, VD_SETTING_BLOB_TAG) == BLOB_TAG_SEQUENCE)
        return zr_errstack_create(7, "This operation is not supported for Vollerands using BLOB "
                                     "sequence tags.");
    zr_errstack_t *error = vd_transaction_start_operation(t, log, log, VD_ACCESS_SHARED_WRITE,
                                                          VD_OPERATION_ORDINARY, false);
    if (error != nullptr)
        return error;
    vd_statistics_add(pool->statistics, log, VD_STAT_OP_STORE_BLOB_COUNT, 1);
    const std::string text = tag_text(tag, width);
    vd_blob_t *blob = nullptr;
    error = vd_blob_tree_open_blob(pool->blob_tree, tag, VD_BLOB_LOCK_WRITE, VD_BLOB_USABLE,
                                   VD_BLOB_TREE_COMPLETE, log, nullptr, &blob);
    if (error == nullptr && blob != nullptr) {
        const bool corrupt = vd_blob_test_flag(blob, VD_BLOB_FLAG_POSSIBLY_CORRUPT);
        // A BLOB without references, a cancelled one or a partial one is treated as not stored,
        // even though the tree opened it. Being corrupt alone rules it out only when the caller
        // does not accept that.
        const bool referenceable = vd_blob_get_blob_references(blob) != 0 &&
                                   !vd_blob_test_flag(blob, VD_BLOB_FLAG_CANCELLED) &&
                                   !vd_blob_test_flag(blob, VD_BLOB_FLAG_PARTIAL) &&
                                   (!corrupt || accept_corrupt);
        if (referenceable) {
            if (corrupt)
                VD_LOG(log, ZR_LOG_WARNING, "Incrementing reference count of corrupt BLOB %s.",
                       text.c_str());
            if (vd_vollerand_get_log_blob_operations(pool) != 0 && log_each)
                VD_LOG(log, ZR_LOG_INFORMATION, "Incrementing %u BLOB %s.", count, text.c_str());
            // A count of 0 succeeds without touching the BLOB, which still tells the caller that
            // the tag is stored and may be referenced.
            if (count > 0) {
                const uint64_t length = vd_blob_get_length(blob);
                if (statistics != nullptr) {
                    vd_operation_statistics_add(statistics, uint64_t{count} * length, 0, 0);
                    statistics->valid = 1;
                }
                // The BLOB's own flag may not yet show damage found later in its clusters, so
                // these are looked at before any reference is added. A caller who accepts
                // corruption is spared the walk.
                if (!accept_corrupt)
                    error = check_corrupt_clusters(t, log, blob);
                if (error == nullptr) {
                    vd_blob_add_references(blob, log, count, count);
                    // The totals grow as if the BLOB had come in count more times: with a count of
                    // 3 and 10 blocklets, the input blocklets rise by 30.
                    const int64_t n = count;
                    const bool filtered = vd_blob_test_flag(blob, VD_BLOB_FLAG_FILTERED);
                    vd_statistics_add6(
                        pool->statistics, log, VD_STAT_INPUT_BLOBS, n, VD_STAT_INPUT_BLOCKLETS,
                        n * static_cast<int64_t>(vd_blob_get_blocklet_count(blob)),
                        VD_STAT_INPUT_BYTES, n * static_cast<int64_t>(length),
                        VD_STAT_FILTERED_BLOBS, filtered ? n : 0, VD_STAT_FILTERED_BLOCKLETS,
                        n * static_cast<int64_t>(vd_blob_get_filtered_blocklet_count(blob)),
                        VD_STAT_FILTERED_BYTES,
                        n * static_cast<int64_t>(vd_blob_get_filtered_bytes(blob)));
                    if (vd_blob_test_flag(blob, VD_BLOB_FLAG_NEW_STATS))
                        vd_statistics_add3(
                            pool->statistics, log, VD_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
                            n * static_cast<int64_t>(length), VD_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                            n * static_cast<int64_t>(
                                    vd_blob_header_get_non_linear_count(vd_blob_get_header(blob))),
                            vd_statistics_blob_size_index(length), n);
                    // The references were added to the BLOB object above; this writes its header,
                    // and a failure here becomes the result of the call.
                    error = vd_blob_update_header(blob, header_flag ? 1 : 0, false, log);
                }
            }
        } else if (corrupt) {
            // Reached by a corrupt BLOB that is not accepted, but also by an accepted one that is
            // cancelled, partial or without references: corruption decides the code first, so both
            // get 6 and not 5.
            error = zr_errstack_create(6, "Internal reference #87DD6CA0.");
            zr_errstack_add(error, "BLOB or blocklet data is missing or corrupt.");
        } else {
            error = zr_errstack_create(5, "Internal reference #5D9BE981.");
            zr_errstack_add(error, "BLOB %s is not in the vollerand.", text.c_str());
        }
        vd_blob_destroy(blob);
    } else if (error == nullptr) {
        error = zr_errstack_create(5, "Internal reference #5D9BE981.");
        zr_errstack_add(error, "BLOB %s is not in the vollerand.", text.c_str());
    }
    // The BLOB object is already released at this point, so its write lock does not outlast the
    // operation.
    vd_transaction_finish_operation(t);
    if (error != nullptr)
        zr_errstack_add(error, "Error storing BLOB %s.", text.c_str());
    return error;
}
