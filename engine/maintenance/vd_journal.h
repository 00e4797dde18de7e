// Journal files: which BLOBs (by tag) and clusters (by number) an engine transaction has open,
// in one file of 512-byte blocks (a header with a digest chained over every log, then logs of
// packed entries each with its own MD5), kept compacted in memory and cut back to the header as
// soon as nothing is left open.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/storage/zr_disk_array.h"

#include <cstdint>

struct sgf_t;
struct vd_settings_t;

inline constexpr uint32_t VD_JOURNAL_HEAD = 0xB950A5D0;
inline constexpr uint32_t VD_JOURNAL_TAIL = 0x8113DB82;
inline constexpr uint32_t VD_JOURNAL_HEAD_DEAD = 0x46AF5A2F;
inline constexpr uint32_t VD_JOURNAL_TAIL_DEAD = 0x7EEC247D;

inline constexpr uint32_t VD_JOURNAL_BLOCK = 512;
inline constexpr uint32_t VD_JOURNAL_MAGIC = 0x4B3CEDAB;
inline constexpr uint32_t VD_JOURNAL_MAGIC_OLD = 1;
inline constexpr uint16_t VD_JOURNAL_VERSION = 2;
// Bytes 0..495 of every block are covered by the MD5 stored at 496.
inline constexpr uint32_t VD_JOURNAL_TRAILER = 496;

inline constexpr uint8_t VD_JOURNAL_OPEN = 0;
inline constexpr uint8_t VD_JOURNAL_CLOSE = 1;
inline constexpr uint8_t VD_JOURNAL_TAG = 0;
inline constexpr uint8_t VD_JOURNAL_CLUSTER = 1;

struct vd_journal_entry_t {
    uint8_t action; // VD_JOURNAL_OPEN or VD_JOURNAL_CLOSE
    uint8_t type;   // VD_JOURNAL_TAG or VD_JOURNAL_CLUSTER
    uint32_t cluster;
    vd_blob_tag_t tag;
    uint64_t sequence;
};

struct vd_journal_t {
    uint32_t head_guard;
    vd_statistics_t *statistics;
    uint32_t tag_width;
    uint64_t next_sequence;
    uint64_t log_count;
    zr_disk_array_t *file; // NULL while closed
    uint64_t max_blocks;
    zr_array_t *entries; // vd_journal_entry_t
    uint32_t unsynced;   // entries at the end of the array not yet in the file
    sgf_t *chain;        // running MD5 over the trailers of the logs in the file
    bool compaction_needed;
    uint32_t tail_guard;
};

zr_errstack_t *vd_journal_create(const char *path, zr_log_t *log, const vd_settings_t *settings,
                                 vd_statistics_t *statistics, bool create_only,
                                 vd_journal_t **journal);
zr_errstack_t *vd_journal_open(const char *path, zr_log_t *log, const vd_settings_t *settings,
                               vd_statistics_t *statistics, bool no_prepare,
                               vd_journal_t **journal);
zr_errstack_t *vd_journal_destroy(vd_journal_t *journal, zr_log_t *log, bool no_sync);

// Opens are durable when these return; a failed one leaves the journal as it was.
zr_errstack_t *vd_journal_add_open_blob(vd_journal_t *journal, zr_log_t *log,
                                        const vd_blob_tag_t *tag);
zr_errstack_t *vd_journal_add_open_clusters(vd_journal_t *journal, zr_log_t *log,
                                            const zr_array_t *clusters);
// Closes are only buffered until the next sync.
zr_errstack_t *vd_journal_add_close_blob(vd_journal_t *journal, const vd_blob_tag_t *tag);
zr_errstack_t *vd_journal_add_close_cluster(vd_journal_t *journal, uint32_t cluster);
zr_errstack_t *vd_journal_add_close_clusters(vd_journal_t *journal, const zr_array_t *clusters);

zr_errstack_t *vd_journal_sync(vd_journal_t *journal, zr_log_t *log, bool with_file_sync);
zr_errstack_t *vd_journal_sync_if_needed(vd_journal_t *journal, zr_log_t *log, bool with_file_sync);
zr_errstack_t *vd_journal_clear(vd_journal_t *journal, zr_log_t *log);

bool vd_journal_is_blob_open(const vd_journal_t *journal, const vd_blob_tag_t *tag);
bool vd_journal_is_cluster_open(const vd_journal_t *journal, uint32_t cluster);
// New arrays: distinct tags (vd_blob_tag_t) in tag order; distinct u32 cluster numbers ascending.
zr_array_t *vd_journal_get_open_blobs(const vd_journal_t *journal);
zr_array_t *vd_journal_get_open_clusters(const vd_journal_t *journal);
bool vd_journal_is_empty(const vd_journal_t *journal);
bool vd_journal_is_full(const vd_journal_t *journal);
uint64_t vd_journal_size(const vd_journal_t *journal);

zr_errstack_t *vd_journal_reset_file(const char *path, zr_log_t *log, const vd_settings_t *settings,
                                     vd_statistics_t *statistics);
void vd_journal_check(const vd_journal_t *journal, uint32_t strength);
