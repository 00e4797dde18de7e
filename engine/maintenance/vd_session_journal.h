// Session journals: an engine transaction's record of the BLOB tags and clusters it has open,
// kept in a journal file lent by the pool's master journal. An open is durable before anything
// is written under it; a close is written only once the data behind it is safely written.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_settings_t;
struct vd_cluster_cache_t;
struct vd_master_journal_t;
struct vd_journal_t;

inline constexpr uint32_t VD_SESSION_JOURNAL_HEAD = 0xE2266861;
inline constexpr uint32_t VD_SESSION_JOURNAL_TAIL = 0xD7ACC4B7;
inline constexpr uint32_t VD_SESSION_JOURNAL_HEAD_DEAD = 0x1DD9979E;
inline constexpr uint32_t VD_SESSION_JOURNAL_TAIL_DEAD = 0x28533B48;

inline constexpr uint32_t VD_SESSION_ENTRY_OPEN = 0;
inline constexpr uint32_t VD_SESSION_ENTRY_CLOSED = 1;

struct vd_session_entry_t {
    uint32_t state;
    uint32_t reserved;
    uint64_t sequence;
};

struct vd_session_journal_t {
    uint32_t head_guard;
    uint32_t tag_width;
    vd_cluster_cache_t *cache;
    vd_master_journal_t *master;
    vd_journal_t *journal; // NULL for a pool without a master journal: nothing to make durable
    uint64_t counter;
    uint64_t open_count;       // BLOBs plus clusters open now
    uint32_t key_size;         // the tag width, at least the four bytes a hash table key needs
    zr_hash_table_t *blobs;    // tag bytes -> vd_session_entry_t
    zr_hash_table_t *clusters; // u32 cluster number -> vd_session_entry_t
    uint32_t tail_guard;
};

// The cluster cache is asked through the calls it installs (vd_maintenance_parts.h).

zr_errstack_t *vd_session_journal_create(const vd_settings_t *settings, zr_log_t *log,
                                         vd_cluster_cache_t *cache, vd_master_journal_t *master,
                                         vd_session_journal_t **journal);
// Ends the journal in the master journal (keeping what is still open there) and frees it.
zr_errstack_t *vd_session_journal_close(vd_session_journal_t *journal, zr_log_t *log);

// A failed open leaves the journal as it was.
zr_errstack_t *vd_session_journal_open_blob(vd_session_journal_t *journal, zr_log_t *log,
                                            const vd_blob_tag_t *tag);
zr_errstack_t *vd_session_journal_close_blob(vd_session_journal_t *journal, zr_log_t *log,
                                             const vd_blob_tag_t *tag);
// An array of u32 cluster numbers.
zr_errstack_t *vd_session_journal_open_cluster(vd_session_journal_t *journal, zr_log_t *log,
                                               const zr_array_t *clusters);
zr_errstack_t *vd_session_journal_close_cluster(vd_session_journal_t *journal, zr_log_t *log,
                                                uint32_t cluster);
zr_errstack_t *vd_session_journal_close_clusters(vd_session_journal_t *journal, zr_log_t *log,
                                                 const zr_array_t *clusters);
// After the cluster view has written these clusters: those closed here get their close entries.
void vd_session_journal_clusters_written(vd_session_journal_t *journal, const zr_array_t *clusters);

// Writes the closed clusters through the cache, then every close entry that is settled.
zr_errstack_t *vd_session_journal_sync(vd_session_journal_t *journal, zr_log_t *log,
                                       bool with_file_sync);
// The commit point of a transaction: a sync without the file sync being asked for.
zr_errstack_t *vd_session_journal_commit(vd_session_journal_t *journal, zr_log_t *log,
                                         uint32_t flags);

void vd_session_journal_check(const vd_session_journal_t *journal, uint32_t strength);
