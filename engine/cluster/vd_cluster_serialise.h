// Serialised cluster headers: the fixed-size record that stores a cluster's blocklet table and
// reference counts on disk (header log entries and quarantined copies), its checks, and loading
// it back into a cluster.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_settings_t;
struct vd_states_t;
struct zr_quarantine_event_t;

// Bytes 0 to 63 of a record belong to whoever stores it; the summary is bytes 64 to 167.
inline constexpr uint32_t VD_CLUSTER_RECORD_PREFIX = 64;
inline constexpr uint32_t VD_CLUSTER_RECORD_SUMMARY_DIGEST = 152;

// S, the size of a record, the same for every cluster of a pool.
uint32_t vd_cluster_record_size(const vd_settings_t *settings, vd_states_t *states);
// Writes bytes 64 to S-1 of a record from the cluster.
void vd_cluster_serialise_header(vd_cluster_t *cluster, uint8_t *record);
// The record's cluster number when it may be loaded; else 0 and *part names what failed:
// "header summary" (its digest or counts the table cannot hold), "blocklet reference" or
// "blocklet main" (the table's digests, or a table that breaks the rules a loaded cluster is
// held to). record: S bytes.
// scratch: a blocklet table of the pool's shape the check may load the record's table into
// (without one it takes its thread's).
uint32_t vd_cluster_check_header_summary(const vd_settings_t *settings, vd_states_t *states,
                                         zr_log_t *log, const uint8_t *record, const char **part,
                                         vd_cluster_blocklets_t *scratch = nullptr);
// The same checks but the digests, for the bytes of a record whose digests were found sound.
uint32_t vd_cluster_check_header_table(const vd_settings_t *settings, vd_states_t *states,
                                       const uint8_t *record, const char **part,
                                       vd_cluster_blocklets_t *scratch = nullptr);
// Where the bytes after the table's records lie in a record of size bytes, by the counts it
// holds (unchecked) and the pool's blocklet record size: from *from up to *to, the main digest.
// False when such counts do not fit a record.
bool vd_cluster_record_gap(const uint8_t *record, uint32_t size, uint32_t table_record_size,
                           uint32_t *from, uint32_t *to);
// Loads a record that passed the check into an incomplete cluster. gap: what the caller knows
// of the bytes after the table's records, from a test of the same bytes before.
void vd_cluster_load_header(vd_cluster_t *cluster, const uint8_t *record,
                            vd_cluster_blocklets_gap_t gap = VD_CLUSTER_BLOCKLETS_GAP_UNKNOWN);
// The same into a cluster just reset to the record's cluster number, as the cluster pool gives
// one, which a load need not reset again.
void vd_cluster_load_header_into_fresh(
    vd_cluster_t *cluster, const uint8_t *record,
    vd_cluster_blocklets_gap_t gap = VD_CLUSTER_BLOCKLETS_GAP_UNKNOWN);
// Attaches the serialised header and, for a complete cluster, its finalised body.
zr_errstack_t *vd_cluster_quarantine(vd_cluster_t *cluster, zr_quarantine_event_t *event,
                                     zr_log_t *log, const char *prefix);
