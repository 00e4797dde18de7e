// The persistent states of a pool: numbered 64-bit values that survive restarts, kept in the
// states file with a checksum and a backup copy, read and changed by index under one mutex.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_statistics_t;
struct vd_settings_t;
struct zr_array_t;
struct zr_mutex_t;
struct zr_rope_t;
struct zr_quarantine_event_t;

inline constexpr uint32_t VD_STATES_COUNT = 39;

inline constexpr uint32_t VD_STATES_HAS_SIFTED_INDEX = 0;
inline constexpr uint32_t VD_STATES_UNCLEAN_SHUTDOWN = 1;
inline constexpr uint32_t VD_STATES_REPOPULATE_INDEX_CLUSTER = 2;
inline constexpr uint32_t VD_STATES_INTEGRITY_TAG = 3;
inline constexpr uint32_t VD_STATES_UPGRADE_CLUSTER_HEADER_STATE = 4;
inline constexpr uint32_t VD_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT = 5;
inline constexpr uint32_t VD_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT = 6;
inline constexpr uint32_t VD_STATES_CLUSTER_TABLE_UPGRADING_VERSION = 7;
inline constexpr uint32_t VD_STATES_MAX_CLUSTER_RUN_SIZE = 8;
inline constexpr uint32_t VD_STATES_MIN_INDEX_FREQUENCY = 9;
inline constexpr uint32_t VD_STATES_MAX_INDEX_FREQUENCY = 10;
inline constexpr uint32_t VD_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC = 11;
inline constexpr uint32_t VD_STATES_INITIAL_COMPRESSION_FUNCTION = 12;
inline constexpr uint32_t VD_STATES_LAST_BLOB_SEQUENCE_NUMBER = 13;
inline constexpr uint32_t VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET = 14;
inline constexpr uint32_t VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET = 15;
inline constexpr uint32_t VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP = 16;
inline constexpr uint32_t VD_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE = 17;
inline constexpr uint32_t VD_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS = 18;
inline constexpr uint32_t VD_STATES_REFERENCE_JOURNAL_TAIL_OFFSET = 19;
inline constexpr uint32_t VD_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET = 20;
inline constexpr uint32_t VD_STATES_REFERENCE_COUNTS_SUSPECT = 21;
inline constexpr uint32_t VD_STATES_CLUSTER_CACHE2_INDEX_AGE = 22;
inline constexpr uint32_t VD_STATES_MASTER_JOURNAL_COUNT = 23;
inline constexpr uint32_t VD_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED = 24;
inline constexpr uint32_t VD_STATES_BLOB_REFERENCE_COUNTS_INVALID = 25;
inline constexpr uint32_t VD_STATES_STORE_COMPACT_CLUSTERS = 26;
inline constexpr uint32_t VD_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG = 27;
inline constexpr uint32_t VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES = 28;
inline constexpr uint32_t VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS = 29;
inline constexpr uint32_t VD_STATES_CLUSTER_TABLE_VERIFY = 30;
inline constexpr uint32_t VD_STATES_BLOB_TREE_SUB_TREE_COUNT = 31;
inline constexpr uint32_t VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME = 32;
inline constexpr uint32_t VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME = 33;
inline constexpr uint32_t VD_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME = 34;
inline constexpr uint32_t VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME = 35;
inline constexpr uint32_t VD_STATES_COMPACT_DISABLED = 36;
inline constexpr uint32_t VD_STATES_RCVOL_PHASE = 37;
inline constexpr uint32_t VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT = 38;

// The value of states 12 and 26 until their setting is first read.
inline constexpr int64_t VD_STATES_NOT_SET = 0x7FFFFFFFFFFFFFFF;
// The value of VD_STATES_CLUSTER_TABLE_VERIFY that asks for a verify at the next open.
inline constexpr int64_t VD_STATES_CLUSTER_TABLE_VERIFY_DUE = 678713002;
// The largest states file read.
inline constexpr uint32_t VD_STATES_FILE_MAXIMUM = 102400;

struct vd_states_t {
    uint32_t head_guard;
    zr_array_t *values; // of int64_t, count of them
    uint32_t count;
    uint32_t dirty;
    zr_mutex_t *mutex; // "vd_states_mutex", innermost
    // The code of a load that found no sound states file (10001 or 10007); while it is set the
    // defaults in memory are never written over the files.
    uint32_t refused;
    uint32_t tail_guard;
};

zr_errstack_t *vd_states_create(zr_log_t *log, vd_states_t **out);
void vd_states_destroy(vd_states_t *states);
void vd_states_check(const vd_states_t *states, uint32_t strength);

int64_t vd_states_get(vd_states_t *states, uint32_t index);
// Marks the record dirty only when the value changes.
void vd_states_set(vd_states_t *states, uint32_t index, int64_t value);
inline void vd_states_set(vd_states_t *states, uint32_t index, int64_t value, zr_log_t *) {
    vd_states_set(states, index, value);
}

int64_t vd_states_get_initial_compression_function(vd_states_t *states,
                                                   const vd_settings_t *settings);
bool vd_states_store_compact_clusters(vd_states_t *states, const vd_settings_t *settings);
int64_t vd_states_next_blob_sequence_number(vd_states_t *states);
int64_t vd_states_next_sub_tree_id(vd_states_t *states);

// -1 for an unknown name (compared ignoring case).
int64_t vd_states_index_by_name(const char *name);
const char *vd_states_name(uint32_t index);

// Every value from the table, on purpose: this also lifts the refusal to write that a failed
// load leaves behind.
void vd_states_reset_defaults(vd_states_t *states);
uint32_t vd_states_serialised_size(vd_states_t *states);
// The file image (the caller holds the mutex or owns the record alone).
zr_rope_t *vd_states_serialise(vd_states_t *states);

// Loads the states file at path (".../admin/states.dat"), falling back to its backup
// (".../backup/admin/states.dat") unless no_repair is set. A fall-back marks the pool unclean
// and its reference counts suspect; a good main file refreshes the backup.
zr_errstack_t *vd_states_load(vd_states_t *states, zr_log_t *log, vd_statistics_t *statistics,
                              const char *path, bool no_repair);
// The parse of a states file's bytes already read: its checksum, then its values, as a load
// takes them (10007 when the checksum fails, 10001 for a wrong length; defaults then).
zr_errstack_t *vd_states_load_image(vd_states_t *states, zr_log_t *log, vd_statistics_t *statistics,
                                    const uint8_t *image, uint32_t length, bool no_repair);
// Replaces the states file (new file, sync, rename, directory sync) when forced or dirty.
zr_errstack_t *vd_states_write(vd_states_t *states, zr_log_t *log, vd_statistics_t *statistics,
                               const char *path, bool force);
inline zr_errstack_t *vd_states_write(vd_states_t *states, zr_log_t *log,
                                      vd_statistics_t *statistics, const char *path) {
    return vd_states_write(states, log, statistics, path, false);
}
// Copies the states file over its backup the same way, counting the change of size.
zr_errstack_t *vd_states_backup(zr_log_t *log, vd_statistics_t *statistics, const char *path);
// The same for a pool being created, whose backup does not exist yet: its absence is no news.
zr_errstack_t *vd_states_make_first_backup(zr_log_t *log, vd_statistics_t *statistics,
                                           const char *path);
zr_errstack_t *vd_states_quarantine(vd_states_t *states, zr_quarantine_event_t *event,
                                    zr_log_t *log);
