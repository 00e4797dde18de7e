// The parsed store: the local engine's writer of one new BLOB from parsed blocklets. Each
// blocklet is matched to a copy the pool holds (the BLOB then refers to it and the copy gains
// references) or added to a fill cluster and the index; either way it becomes the BLOB's entry at
// the store's offset. Finishing files the BLOB under its tag; cancelling gives the references
// back and deletes it.
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct compress_t;
struct vd_blob_blocklet_t;
struct vd_blob_budget_t;
struct vd_blob_t;
struct vd_cluster_context_t;
struct vd_cluster_t;
struct vd_cluster_view_t;
struct vd_parsed_blocklet_t;
struct vd_session_journal_t;
struct vd_transaction_t;
struct vd_vollerand_t;

inline constexpr uint32_t VD_STORE_PARSED_HEAD = 0xD47E0012;
inline constexpr uint32_t VD_STORE_PARSED_TAIL = 0xE47304C0;
inline constexpr uint32_t VD_STORE_PARSED_HEAD_DEAD = 0x2B81FFED;
inline constexpr uint32_t VD_STORE_PARSED_TAIL_DEAD = 0x1B8CFB3F;

// The code a store answers when it is used after it failed or ended.
inline constexpr uint32_t VD_STORE_PARSED_STATE = 10010;

// Entry flags of the BLOB's blocklet list.
inline constexpr uint8_t VD_STORE_ENTRY_META_DATA = 0x01;
inline constexpr uint8_t VD_STORE_ENTRY_ADDED = 0x02;
inline constexpr uint8_t VD_STORE_ENTRY_BUDGET_LIMITED = 0x04;
inline constexpr uint8_t VD_STORE_ENTRY_PATTERN = 0x08;
inline constexpr uint8_t VD_STORE_ENTRY_HOLE_FILLER = 0x10;

// The seven store options, in the order they travel.
struct vd_store_parsed_options_t {
    uint32_t check_data;         // matches compare data, not only hash and length
    uint32_t delete_on_cancel;   // handed to the reference release of a cancel
    uint32_t skip_compression;   // new blocklets stored uncompressed
    uint32_t skip_deduplication; // only the held cluster is searched; nothing indexed
    uint32_t skipped_filter;     // the parser did not filter the stream
    uint32_t budget;             // a BLOB budget from the settings bounds header and index reads
    uint32_t blob_references;    // references the BLOB will hold; every count is multiplied by it
};

struct vd_store_parsed_t {
    uint32_t mag1;
    vd_transaction_t *transaction;
    vd_vollerand_t *pool;
    vd_cluster_view_t *view;
    vd_session_journal_t *journal;
    compress_t *compressor;        // NULL for a pool without compression
    vd_cluster_context_t *context; // the matchers' reads
    vd_blob_budget_t *budget;
    zr_array_t *cluster_list; // u32, lent to the matchers that walk the cached clusters
    vd_store_parsed_options_t options;
    uint32_t compression_skipped;
    uint32_t full_hash;
    uint32_t reference_counting;
    // At most one of the three slots holds a checked-out cluster.
    vd_cluster_t *match_cluster;
    uint32_t fill_number;
    vd_cluster_t *fill_cluster;
    uint32_t query_number;
    vd_cluster_t *query_cluster;
    uint32_t lowest_cluster; // 0: none yet
    uint32_t highest_cluster;
    vd_blob_t *blob;
    uint64_t offset;
    uint64_t length;
    bool meta_data_seen;
    bool budget_limited;
    bool failed;
    bool ended;
    bool compact_fill_clusters;
    uint32_t duplicate_threshold; // references at which a blocklet gets a second copy; 0: never
    vd_operation_statistics_t statistics;
    uint32_t mag2;
};

// Starts the transaction's operation (shared write) and builds the store; a failure finishes the
// operation again.
zr_errstack_t *vd_store_parsed_create(vd_transaction_t *transaction,
                                      const vd_store_parsed_options_t *options, zr_log_t *log,
                                      vd_store_parsed_t **out);

// Blocklets with data: matched through the index (disk reads allowed), or, in the cached form,
// through what the pool holds in memory only. A store that failed or ended answers
// VD_STORE_PARSED_STATE and is left as it is.
zr_errstack_t *vd_store_parsed_data(vd_store_parsed_t *store, zr_log_t *log,
                                    vd_parsed_blocklet_t *blocklet);
zr_errstack_t *vd_store_parsed_data_cached(vd_store_parsed_t *store, zr_log_t *log,
                                           vd_parsed_blocklet_t *blocklet);
// Arrays of vd_parsed_blocklet_t, in order; the first error stops them.
zr_errstack_t *vd_store_parsed_data_array(vd_store_parsed_t *store, zr_log_t *log,
                                          const zr_array_t *blocklets);
zr_errstack_t *vd_store_parsed_data_cached_array(vd_store_parsed_t *store, zr_log_t *log,
                                                 const zr_array_t *blocklets);

// Blocklets without data. hash: stored only when the pool holds it (cluster_hint: where to look
// first, 0 for none). reference: from the named cluster; code 6 for a corrupt copy without
// accept_corrupt, the store staying usable. query: whether the pool holds it and where; nothing
// stored.
zr_errstack_t *vd_store_parsed_hash(vd_store_parsed_t *store, zr_log_t *log,
                                    vd_parsed_blocklet_t *blocklet, uint32_t cluster_hint,
                                    bool *stored);
zr_errstack_t *vd_store_parsed_reference(vd_store_parsed_t *store, zr_log_t *log,
                                         vd_parsed_blocklet_t *blocklet, uint32_t cluster,
                                         bool accept_corrupt, bool *corrupt, bool *stored);
zr_errstack_t *vd_store_parsed_query(vd_store_parsed_t *store, zr_log_t *log,
                                     const vd_parsed_blocklet_t *blocklet, bool *present,
                                     uint32_t *cluster);

void vd_store_parsed_set_offset(vd_store_parsed_t *store, uint64_t offset);
uint64_t vd_store_parsed_get_offset(vd_store_parsed_t *store);
// Hands the held clusters back.
zr_errstack_t *vd_store_parsed_flush(vd_store_parsed_t *store, zr_log_t *log);

// Files the BLOB under the tag (the pool's tag width). A BLOB with a hole is not filed: code 7,
// the store left for a cancel. The store has ended afterwards, whatever the outcome.
zr_errstack_t *vd_store_parsed_finish(vd_store_parsed_t *store, zr_log_t *log, const uint8_t *tag);
// Gives back the references of the blocklets stored so far and deletes the BLOB; the first error
// is returned.
zr_errstack_t *vd_store_parsed_cancel(vd_store_parsed_t *store, zr_log_t *log);
bool vd_store_parsed_has_ended(const vd_store_parsed_t *store);
void vd_store_parsed_destroy(vd_store_parsed_t *store, zr_log_t *log);
void vd_store_parsed_get_operation_statistics(const vd_store_parsed_t *store,
                                              vd_operation_statistics_t *out);

uint32_t vd_store_parsed_get_blob_flags(vd_store_parsed_t *store);
uint64_t vd_store_parsed_get_blocklet_count(vd_store_parsed_t *store);
uint64_t vd_store_parsed_get_length(const vd_store_parsed_t *store);
vd_blob_t *vd_store_parsed_get_blob(vd_store_parsed_t *store);
void vd_store_parsed_set_blob_flag(vd_store_parsed_t *store, zr_log_t *log, uint32_t flag,
                                   bool value);
// The first hole at or after offset: true with its start and length.
bool vd_store_parsed_find_hole(vd_store_parsed_t *store, uint64_t offset, uint64_t *start,
                               uint64_t *length);
zr_errstack_t *vd_store_parsed_get_blocklet_at_offset(vd_store_parsed_t *store, zr_log_t *log,
                                                      uint64_t offset, uint64_t ordinal,
                                                      bool *found, bool *more,
                                                      vd_blob_blocklet_t *blocklet);

// count more BLOB references to the stored BLOB of the tag (the pool's tag width); code 5 when it
// is not stored, 6 when it is corrupt and accept_corrupt is not set, 7 for sequence tags.
zr_errstack_t *vd_store_parsed_increment_reference_count(vd_transaction_t *transaction,
                                                         zr_log_t *log, const uint8_t *tag,
                                                         uint32_t count, bool accept_corrupt,
                                                         bool log_each, bool header_flag,
                                                         vd_operation_statistics_t *statistics);
