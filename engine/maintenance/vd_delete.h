// Deleting BLOB references and releasing a BLOB's blocklets: counts go down in the clusters in
// the order their headers lie in the header log, copies elsewhere give up their references and
// index entries, clusters left with unreferenced blocklets are compacted unless deferred, and
// the deletion comes off the pool's statistics. A cancelled release leaves a BLOB flagged
// "Cancelled" that still owns every blocklet not yet released.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blob_t;
struct vd_cluster_view_t;
struct vd_operation_statistics_t;
struct vd_session_journal_t;
struct vd_transaction_t;
struct vd_vollerand_t;

struct vd_delete_request_t {
    vd_blob_tag_t tag;
    uint32_t reference_count; // must not be 0; not read by delete-all
    uint32_t no_compact;      // leave emptied clusters for a later compaction run
    uint32_t wait_for_lock;   // wait for the tag's delete lock instead of failing
};

// Deletes the request's number of references of the tag.
zr_errstack_t *vd_delete_blob(vd_transaction_t *transaction, zr_log_t *log,
                              const vd_delete_request_t *request,
                              vd_operation_statistics_t *operation);
// Deletes every reference of every header copy of the tag.
zr_errstack_t *vd_delete_blob_all(vd_transaction_t *transaction, zr_log_t *log,
                                  const vd_delete_request_t *request,
                                  vd_operation_statistics_t *operation);

// Releases every blocklet of a cancelled store's BLOB (amount BLOB references, delta blocklet
// references each) and takes the deletion off the pool's statistics. reverse walks from the
// last blocklet (a store cancelled on a full disk).
zr_errstack_t *vd_delete_cancelled_store(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                         vd_session_journal_t *journal, vd_blob_t *blob,
                                         uint32_t amount, uint32_t delta, bool no_compact,
                                         bool reverse, zr_log_t *log);
// The name the parsed store knows it by.
inline zr_errstack_t *vd_delete_blob_blocklets(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                               vd_session_journal_t *journal, vd_blob_t *blob,
                                               uint32_t amount, uint32_t delta, bool no_compact,
                                               bool reverse, zr_log_t *log) {
    return vd_delete_cancelled_store(pool, view, journal, blob, amount, delta, no_compact, reverse,
                                     log);
}

// Releases blocklets first .. first + count - 1 of the BLOB. With apply_statistics, or when the
// release fails, what was released comes off the pool's statistics.
zr_errstack_t *vd_delete_blocklets(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                   vd_session_journal_t *journal, vd_blob_t *blob, uint64_t first,
                                   uint64_t count, uint32_t amount, uint32_t delta, bool no_compact,
                                   bool reverse, bool apply_statistics,
                                   vd_operation_statistics_t *operation, zr_log_t *log);

// Tests only: called before each blocklet a release takes, with its number in the BLOB (a test
// raises a cancel there). NULL: none.
using vd_delete_probe_t = void (*)(uint64_t blocklet_number);
void vd_delete_set_probe(vd_delete_probe_t probe);
