// Deleting BLOB references: some or all references of a tag, over its header copies, under the
// tag's delete lock with the tag open in the session journal; a copy's last reference releases
// its blocklets and the copy leaves the BLOB tree.
#include "engine/maintenance/vd_delete.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/maintenance/vd_session_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_operation_statistics.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_observe.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Compared with the pool's phase state in update_statistics: while the state holds this value the
// operation's own figures are added to, in any other phase they are initialised again.
constexpr int64_t RCVOL_IDLE = 0x56A6D861;
constexpr uint32_t OBSERVE_HINT = 0;

// Built on run's stack for one delete; the pointers are borrowed and nothing here frees them.
// observe and operation may be null. tag is the printable text for messages, while locks and
// lookups use the request's tag.
struct context_t {
    vd_transaction_t *transaction;
    vd_vollerand_t *pool;
    vd_blob_tree_t *tree;
    zr_observe_t *observe;
    zr_log_t *log;
    const vd_delete_request_t *request;
    vd_operation_statistics_t *operation;
    std::string tag;
};

std::string tag_text(const vd_blob_tag_t *tag) {
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_to_ascii(tag, text);
    return text;
}

int64_t setting(vd_vollerand_t *pool, uint32_t id) {
    return vd_settings_get(vd_vollerand_get_settings(pool), id);
}

// Does nothing when the transaction has no observer, so run can report its values without testing
// for one.
void observe(context_t *c, const char *what, const std::string &value) {
    if (c->observe != nullptr)
        zr_observe_update(c->observe, what, value.c_str(), OBSERVE_HINT);
}

// The reference tells the call sites apart: run passes one pair when the query finds no BLOB and
// another when the BLOB exists but had no references.
zr_errstack_t *not_in_pool(const char *reference, const vd_blob_tag_t *tag) {
    zr_errstack_t *error = zr_errstack_create(5, "Internal reference #%s.", reference);
    vd_error_add_blob_not_in_pool(error, tag->data);
    return error;
}

// The pool's counters for k references of a BLOB gone.
void update_statistics(context_t *c, vd_blob_t *blob, uint64_t k, bool all_gone) {
    vd_statistics_t *s = vd_vollerand_get_statistics(c->pool);
    const uint64_t length = vd_blob_get_length(blob);
    const uint64_t blocklets = vd_blob_get_blocklet_count(blob);
    const uint32_t flags = vd_blob_get_flags(blob);
    if (c->operation != nullptr) {
        if (vd_states_get(vd_vollerand_get_states(c->pool), VD_STATES_RCVOL_PHASE) == RCVOL_IDLE)
            vd_operation_statistics_add(c->operation, k * length, 0, 0);
        else
            vd_operation_statistics_initialise(c->operation);
    }
    // Counters go down by adding negative amounts, so k is made signed first: k = 2 on a BLOB of
    // 1000 bytes adds -2000 to the input bytes and -2 to the input BLOBs.
    const auto n = int64_t(k);
    vd_statistics_add(s, c->log, VD_STAT_INPUT_BLOCKLETS, -n * int64_t(blocklets));
    vd_statistics_add(s, c->log, VD_STAT_INPUT_BYTES, -n * int64_t(length));
    vd_statistics_add(s, c->log, VD_STAT_FILTERED_BLOCKLETS,
                      -n * int64_t(vd_blob_get_filtered_blocklet_count(blob)));
    vd_statistics_add(s, c->log, VD_STAT_FILTERED_BYTES,
                      -n * int64_t(vd_blob_get_filtered_bytes(blob)));
    vd_statistics_add(s, c->log, VD_STAT_INPUT_BLOBS, -n);
    if (flags & VD_BLOB_FLAG_FILTERED)
        vd_statistics_add(s, c->log, VD_STAT_FILTERED_BLOBS, -n);
    // Lowered by one whatever k is, and only when the copy's last references go; the other
    // counters here go down per reference.
    if ((flags & VD_BLOB_FLAG_BUDGET_LIMITED) && all_gone)
        vd_statistics_add(s, c->log, VD_STAT_BUDGET_LIMITED_BLOBS, -1);
    if (flags & VD_BLOB_FLAG_NEW_STATS) {
        vd_statistics_add(s, c->log, vd_statistics_blob_size_index(length), -n);
        vd_statistics_add(s, c->log, VD_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, -n * int64_t(length));
        vd_statistics_add(s, c->log, VD_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                          -n * int64_t(vd_blob_header_get_non_linear_count(blob->header)));
    }
}

// Takes the whole blocklet range in forward order. Statistics are not applied by the release,
// because update_statistics books a success; when the release fails, vd_delete_blocklets books
// what it had released and the callers skip update_statistics, so nothing comes off twice.
zr_errstack_t *release(context_t *c, vd_blob_t *blob, uint32_t amount, uint32_t delta) {
    return vd_delete_blocklets(c->pool, vd_transaction_get_cluster_view(c->transaction),
                               vd_transaction_get_session_journal(c->transaction), blob, 0,
                               vd_blob_get_blocklet_count(blob), amount, delta,
                               c->request->no_compact != 0, false, false, c->operation, c->log);
}

// A copy without references left goes from the tree, also after a cancel.
zr_errstack_t *delete_if_empty(context_t *c, vd_blob_t *blob, zr_errstack_t *error) {
    if (vd_blob_get_blob_references(blob) != 0)
        return error;
    // Both counts must reach zero together: once the header is gone, nothing would lead to the
    // blocklets it still had references on.
    ZR_ASSERT(vd_blob_get_blocklet_references(blob) == 0,
              "BLOB with no reference count owns blocklets.");
    // 10017 is the cancel code that the release answers. The blocklets it had not reached are then
    // put into a BLOB flagged "Cancelled", so this header can go. After another error the copy
    // stays in the tree.
    if (error == nullptr || zr_errstack_get_code(error) == 10017)
        error = zr_errstack_keep_first(error, vd_blob_tree_delete_blob(c->tree, blob, c->log));
    return error;
}

// Lowers the counts in the header, saves it, and only then releases the blocklets. A failure in
// between leaves blocklets with references too many, not a saved BLOB that counts on released
// ones.
zr_errstack_t *delete_from_copy(context_t *c, vd_blob_t *blob, uint32_t k) {
    const uint64_t r = vd_blob_get_blob_references(blob);
    ZR_ASSERT(int64_t(r) < setting(c->pool, VD_SETTING_BLOB_TENURE_THRESHOLD),
              "Attempting to delete tenured BLOB.");
    uint32_t delta = 0;
    zr_errstack_t *error = nullptr;
    if (r > 0) {
        // Blocklets are released only with the last BLOB reference. With r = 3, k = 2 gives delta
        // 0 and leaves them alone; k = 3 gives the copy's full blocklet reference count, read here
        // before the removal changes it.
        delta = k >= r ? vd_blob_get_blocklet_references(blob) : 0;
        error = vd_blob_remove_references(blob, k, delta);
        // Tested after the removal: with this flag set, delta 0 skips the release below and the
        // clusters keep their counts.
        if (vd_blob_test_flag(blob, VD_BLOB_FLAG_REFERENCES_REQUIRED))
            delta = 0;
    }
    if (error == nullptr)
        error = vd_blob_save(blob, c->log);
    if (error == nullptr && delta != 0)
        error = release(c, blob, k, delta);
    if (error == nullptr)
        update_statistics(c, blob, k, k >= r);
    return delete_if_empty(c, blob, error);
}

// Deletes n references over the tag's header copies.
zr_errstack_t *delete_over_copies(context_t *c, uint32_t n, uint32_t found) {
    zr_errstack_t *error = nullptr;
    // One copy may hold fewer references than asked for. With n = 5 and a first copy of 3, k is 3
    // and the copy leaves the tree; the next round opens another copy and takes the remaining 2.
    while (n > 0 && error == nullptr) {
        vd_blob_t *blob = nullptr;
        uint32_t incomplete = 0;
        // Opened without a lock of its own, since run already holds the tag's delete lock.
        error = vd_blob_tree_open_blob(c->tree, c->request->tag.data, VD_BLOB_LOCK_UNLOCKED,
                                       VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE, c->log, &incomplete,
                                       &blob);
        if (error != nullptr)
            break;
        // No usable copy is left. That is an error if the query had counted references; if it had
        // found none, the loop ends quietly and run answers that the BLOB is not in the pool.
        if (blob == nullptr) {
            if (found != 0)
                error = zr_errstack_create(1, "Internal reference #10982C8C.");
            break;
        }
        const auto k = uint32_t(std::min<uint64_t>(n, vd_blob_get_blob_references(blob)));
        error = delete_from_copy(c, blob, k);
        n -= k;
        vd_blob_destroy(blob);
        // A round that takes nothing would leave n as it is and open the same kind of copy again,
        // so it ends the loop with an error.
        if (k == 0 && error == nullptr) {
            error = zr_errstack_create(1, "Internal reference #10982C8C.");
        }
    }
    return error;
}

zr_errstack_t *delete_all_copies(context_t *c) {
    // The iterator takes no locks either; run holds the delete lock for the whole walk.
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
        c->tree, c->request->tag.data, VD_BLOB_LOCK_UNLOCKED, VD_BLOB_TREE_FORWARD);
    zr_errstack_t *error = nullptr;
    for (;;) {
        vd_blob_t *blob = nullptr;
        error = vd_blob_tree_iterator_next(it, c->log, &blob);
        if (error != nullptr || blob == nullptr)
            break;
        // Both counts are kept here because the next step sets them to zero in the header, while
        // the release and the statistics need the old values.
        const uint64_t references = vd_blob_get_blob_references(blob);
        const uint32_t blocklet_references = vd_blob_get_blocklet_references(blob);
        vd_blob_set_references(blob, c->log, 0, 0);
        error = vd_blob_save(blob, c->log);
        // Blocklets whose count has reached the tenure threshold are not released: the header
        // goes, their counts in the clusters stay.
        if (error == nullptr &&
            int64_t(blocklet_references) < setting(c->pool, VD_SETTING_BLOCKLET_TENURE_THRESHOLD))
            error = release(c, blob, uint32_t(references), blocklet_references);
        if (error == nullptr)
            update_statistics(c, blob, references, true);
        // Runs for a failed release too, so that a cancelled one still drops the header; the
        // cancel then ends the walk below.
        error = delete_if_empty(c, blob, error);
        vd_blob_destroy(blob);
        if (error != nullptr)
            break;
    }
    vd_blob_tree_iterator_destroy(it);
    return error;
}

// Shared body of both entry points. Requests that can be refused from settings and states alone
// are refused before the operation starts; after that there is one way out, at the end, which
// closes, unlocks and finishes in reverse order.
zr_errstack_t *run(vd_transaction_t *t, zr_log_t *log, const vd_delete_request_t *request,
                   vd_operation_statistics_t *operation, bool all) {
    context_t c{t,         vd_transaction_get_vollerand(t),
                nullptr,   vd_transaction_get_observe(t),
                log,       request,
                operation, tag_text(&request->tag)};
    c.tree = vd_vollerand_get_blob_tree(c.pool);
    if (!all && request->reference_count == 0)
        return zr_errstack_create(8, "Reference count is zero.");
    // A counted delete that may compact is refused while compaction is disabled. Delete-all goes
    // on, because vd_delete_blocklets then leaves the emptied clusters to a later compaction run.
    if (!all && request->no_compact == 0 &&
        vd_states_get(vd_vollerand_get_states(c.pool), VD_STATES_COMPACT_DISABLED) == 1)
        return zr_errstack_create(17, "Compact operations are temporarily unavailable.");
    if (setting(c.pool, VD_SETTING_REFERENCE_COUNTING) == 0) {
        zr_errstack_t *error = zr_errstack_create(7, "Internal reference #843F0B82.");
        zr_errstack_add(error, "Delete is not supported when reference counting is disabled.");
        return error;
    }
    // If the start fails there is nothing to finish. From here on errors are carried in a variable
    // instead of returned, so that the end of the function is reached.
    if (zr_errstack_t *error = vd_transaction_start_operation(
            t, log, nullptr, VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, false))
        return error;
    vd_statistics_add(vd_vollerand_get_statistics(c.pool), log, VD_STAT_OP_DELETE_BLOB_COUNT, 1);
    if (vd_vollerand_get_log_blob_operations(c.pool) != 0) {
        if (all)
            VD_LOG(log, ZR_LOG_INFORMATION, "Deleting all BLOB %s.", c.tag.c_str());
        else
            VD_LOG(log, ZR_LOG_INFORMATION, "Deleting %u BLOB %s.", request->reference_count,
                   c.tag.c_str());
    }
    observe(&c, "BLOB Tag", c.tag);
    observe(&c, "Deletion Amount",
            all ? std::string("ALL") : std::to_string(request->reference_count));

    zr_errstack_t *error = nullptr;
    bool locked = false;
    // locked records whether the lock was obtained, as the unlock at the end must not run for a
    // lock that was not. Without wait_for_lock a busy tag fails at once with 10019.
    if (request->wait_for_lock != 0) {
        error = vd_blob_tree_lock_tag(c.tree, request->tag.data, VD_BLOB_LOCK_DELETE);
        locked = error == nullptr;
    } else if (vd_blob_tree_try_lock_tag(c.tree, request->tag.data, VD_BLOB_LOCK_DELETE)) {
        locked = true;
    } else {
        error = zr_errstack_create(10019, "BLOB is in use by another operation.");
    }
    uint32_t exists = 0, references = 0;
    // Queried under the lock, so that another delete of the tag cannot change the count between
    // this check and the deletion.
    if (error == nullptr) {
        uint64_t length = 0;
        uint32_t flags = 0, statistics[3] = {};
        error = vd_blob_tree_query_blob(c.tree, &request->tag, 0, &exists, &references, &length,
                                        &flags, statistics);
    }
    if (error == nullptr) {
        observe(&c, "BLOB References", std::to_string(references));
        if (exists == 0)
            error = not_in_pool(all ? "2C63ADEC" : "C0FE74EE", &request->tag);
        else if (!all && references > 0 && references < request->reference_count) {
            // Refused before anything is changed: asking for 5 of 3 references deletes none. A
            // count of zero is not caught here but reported further down as not in the pool.
            error = zr_errstack_create(8, "Internal reference #70A670D8.");
            zr_errstack_add(error, "The delete reference count argument is higher than the BLOB "
                                   "reference count.");
        }
    }
    // A BLOB whose references have reached the tenure threshold is left untouched, and the call
    // still succeeds.
    if (error == nullptr &&
        int64_t(references) < setting(c.pool, VD_SETTING_BLOB_TENURE_THRESHOLD)) {
        vd_session_journal_t *journal = vd_transaction_get_session_journal(t);
        // The tag is open in the journal before the first header changes. It is closed again after
        // a failed delete as well, and the delete's error takes precedence over one from the
        // close.
        error = vd_session_journal_open_blob(journal, log, &request->tag);
        if (error == nullptr) {
            error = all ? delete_all_copies(&c)
                        : delete_over_copies(&c, request->reference_count, references);
            error = zr_errstack_keep_first(
                error, vd_session_journal_close_blob(journal, log, &request->tag));
        }
    }
    if (error == nullptr && references == 0)
        error = not_in_pool(all ? "069A20CC" : "C043AB70", &request->tag);
    if (error != nullptr)
        zr_errstack_add(error, all ? "Error deleting all BLOB %s." : "Error deleting BLOB %s.",
                        c.tag.c_str());
    // The values are removed on success and failure alike. "BLOB References" may not have been set
    // if the lock or query failed, so errors from the removal are discarded.
    if (c.observe != nullptr)
        for (const char *what : {"BLOB Tag", "Deletion Amount", "BLOB References"})
            if (zr_errstack_t *gone = zr_observe_remove(c.observe, what, OBSERVE_HINT))
                zr_errstack_destroy(gone);
    // Released after the journal entry is closed and before the operation ends.
    if (locked)
        vd_blob_tree_unlock_tag(c.tree, request->tag.data, VD_BLOB_LOCK_DELETE);
    vd_transaction_finish_operation(t);
    return error;
}

} // namespace

// References are taken from one header copy after another until the requested number is reached.
zr_errstack_t *vd_delete_blob(vd_transaction_t *transaction, zr_log_t *log,
                              const vd_delete_request_t *request,
                              vd_operation_statistics_t *operation) {
    return run(transaction, log, request, operation, false);
}

// The request's reference_count is ignored; each copy the tag iterator yields is emptied.
zr_errstack_t *vd_delete_blob_all(vd_transaction_t *transaction, zr_log_t *log,
                                  const vd_delete_request_t *request,
                                  vd_operation_statistics_t *operation) {
    return run(transaction, log, request, operation, true);
}
