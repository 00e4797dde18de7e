// Repository verification: the verify actions and depths, the status and progress observables
// a verify publishes in its transaction's observation context, the checks every pass shares,
// and the single-BLOB verify.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>

struct vd_cluster_view_t;
struct vd_master_journal_t;
struct vd_transaction_t;
struct vd_vollerand_t;

// Verify actions, one bit each.
inline constexpr uint32_t VD_VERIFY_CLUSTERS = 0x0001;
inline constexpr uint32_t VD_VERIFY_BLOB_INDEX = 0x0002;
inline constexpr uint32_t VD_VERIFY_BLOB_DATA = 0x0004;
inline constexpr uint32_t VD_VERIFY_INDEX_BLOCKLET_REFERENCES = 0x0008;
inline constexpr uint32_t VD_VERIFY_INDEX_CLUSTER_REFERENCES = 0x0010;
inline constexpr uint32_t VD_VERIFY_BLOCKLET_REFERENCES = 0x0020;
inline constexpr uint32_t VD_VERIFY_CLUSTER_TABLE = 0x0040;
inline constexpr uint32_t VD_VERIFY_CLUSTERS_FAST = 0x0080;
inline constexpr uint32_t VD_VERIFY_INDEX_FAST = 0x0100;
inline constexpr uint32_t VD_VERIFY_REPOPULATE_INDEX = 0x0200;
inline constexpr uint32_t VD_VERIFY_BLOB_DATA_FAST = 0x0400;
inline constexpr uint32_t VD_VERIFY_STATISTICS = 0x0800;
inline constexpr uint32_t VD_VERIFY_CLUSTER = 0x1000;
inline constexpr uint32_t VD_VERIFY_CLUSTER_FAST = 0x2000;
inline constexpr uint32_t VD_VERIFY_BLOCKLET_REFERENCES_ONLINE = 0x4000;
// Depths: fixed sets of actions.
inline constexpr uint32_t VD_VERIFY_DEPTH_DATA = 0x47;
inline constexpr uint32_t VD_VERIFY_DEPTH_INDEX = 0x4F;
inline constexpr uint32_t VD_VERIFY_DEPTH_FULL = 0x7F;

// The verify status a caller owns and the "Verify Status" observable reads.
inline constexpr uint32_t VD_VERIFY_STATUS_OK = 0;
inline constexpr uint32_t VD_VERIFY_STATUS_CORRUPT = 1;
inline constexpr uint32_t VD_VERIFY_STATUS_ERROR = 2;
inline constexpr uint32_t VD_VERIFY_STATUS_QUEUED = 3;

bool vd_verify_actions_valid(uint32_t actions);
// NULL for a value that is not one action bit.
const char *vd_verify_type_name(uint32_t action);
// "Data", "Index", "Full" for the depth masks, else NULL.
const char *vd_verify_depth_name(uint32_t actions);
bool vd_verify_is_cluster_action(uint32_t action);

// Code 7 on an analysis pool (PoolType_ 1), whose cluster bodies hold nothing to verify.
zr_errstack_t *vd_verify_check_pool_type(vd_vollerand_t *pool);

// The observables. attach: "Verify Depth" "Unavailable", the stages before the first pass, and
// "Verify Status" computed from *status on each read. detach removes them all.
void vd_verify_status_attach(zr_observe_t *observe, uint32_t *status, uint32_t actions);
void vd_verify_status_detach(zr_observe_t *observe, uint32_t *status);
// Writes "OK", "Corrupt", "Error" or "Unavailable" (the last with an error, code -1).
zr_errstack_t *vd_verify_status_text(void *status, char *value);
void vd_verify_set_depth(zr_observe_t *observe, const char *depth);
void vd_verify_remove_depth(zr_observe_t *observe);
// "Verification Completed", "Currently Verifying" and "Verification Pending" for the stages of
// the actions, with the stage numbered current running.
void vd_verify_set_progress(zr_observe_t *observe, uint32_t actions, uint32_t current);
void vd_verify_remove_progress(zr_observe_t *observe);

// Every instance of one tag, each cluster checked in full. *valid 1 when the tag is sound, 0
// when it is corrupt (no error then).
zr_errstack_t *vd_verify_one_blob(vd_transaction_t *transaction, zr_log_t *log, const uint8_t *tag,
                                  uint32_t *valid);

// After a journal recovery, at the pool's open: the clusters the journals left open checked
// and repaired, the BLOB tree verified, the BLOBs the journals held open checked in full (every
// BLOB in fast mode when the master journal was damaged) and instances left without references
// removed; then the view committed and the pool marked clean. *corrupt 1 when a BLOB was found
// corrupt.
zr_errstack_t *vd_verify_after_recovery(vd_vollerand_t *pool, zr_log_t *log,
                                        vd_cluster_view_t *view, vd_master_journal_t *journal,
                                        zr_observe_t *progress_parent, uint32_t *corrupt);
// The cluster-table pass over the clusters that skipped compaction, after StoreCompactClusters
// changed; on success the stored state follows the setting.
zr_errstack_t *vd_verify_cluster_reuse_table(vd_vollerand_t *pool, zr_log_t *log,
                                             vd_cluster_view_t *view,
                                             zr_observe_t *progress_parent);

// A verify of the actions in their fixed order inside the transaction (no operation of its own
// running). *status 1 when a BLOB was found corrupt and the verify went on, 2 when it failed. A
// requested pass that did not run is named in a Warning. no_compaction and clusters (u32
// numbers, NULL for every cluster) are for the reference counts.
zr_errstack_t *vd_verify_repository(vd_transaction_t *transaction, zr_log_t *log, uint32_t actions,
                                    bool no_compaction, zr_array_t *clusters, uint32_t *status);

// One cluster (action 0x1000 full, 0x2000 fast) through the pool's work queue at high priority:
// with wait in the caller's transaction, its error returned; without, in a transaction of its
// own, *status 3 (queued). Code 8 for a number above the highest.
zr_errstack_t *vd_verify_one_cluster(vd_transaction_t *transaction, zr_log_t *log, uint32_t action,
                                     uint32_t number, bool wait, uint32_t *status);
