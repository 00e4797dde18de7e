// The calls through which the VNP protocols reach a local pool: BLOBs looked up by tag, the
// parsed store a receiver files blocklets into, and the parsed retrieve a replication reads a
// stored BLOB's blocklets from. One table holds them, so that the protocols run unchanged over
// the pool's own calls or over any other pool that fills a table.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"

#include <cstdint>

struct vd_blob_t;
struct vd_blob_tag_t;
struct vd_cluster_t;
struct vd_cluster_view_t;
struct vd_cycle_lock_t;
struct vd_handle_retrieve_stream_t;
struct vd_handle_store_parsed_t;
struct vd_parsed_blocklet_t;
struct vd_retrieve_parsed_t;
struct vd_session_handle_t;
struct vd_settings_t;
struct vd_statistics_t;
struct vd_vollerand_t;

struct vd_operation_statistics_t;

// What a receiving server opens its parsed store with.
struct vd_vnp_store_options_t {
    uint32_t check_data;
    uint32_t skip_compaction;
    uint32_t skip_compression;
    uint32_t skip_deduplication;
    uint32_t skip_filter;
    uint32_t update_references; // the stored BLOB counts a reference of its own
    uint32_t delete_on_cancel;  // a cancelled store leaves nothing of its BLOB
};

struct vd_vnp_pool_t {
    // One operation on a local session.
    zr_errstack_t *(*session_handle_start_operation)(vd_session_handle_t *session, zr_log_t *log);
    void (*session_handle_finish_operation)(vd_session_handle_t *session);
    // The BLOB with the tag, opened with the lock type (error 5 when absent).
    zr_errstack_t *(*session_handle_find_blob)(vd_session_handle_t *session,
                                               const vd_blob_tag_t *tag, uint32_t lock_type,
                                               zr_log_t *log, vd_blob_t **blob,
                                               vd_vollerand_t **pool, bool *incomplete);
    uint64_t (*blob_get_blob_references)(vd_blob_t *blob);
    uint64_t (*blob_get_length)(vd_blob_t *blob);
    uint32_t (*blob_get_flags)(vd_blob_t *blob);
    void (*blob_destroy)(vd_blob_t *blob);

    // The pool of a local session and what the protocols read of it.
    vd_vollerand_t *(*session_handle_get_vollerand)(const vd_session_handle_t *session);
    vd_settings_t *(*vollerand_get_settings)(const vd_vollerand_t *pool);
    vd_statistics_t *(*vollerand_get_statistics)(const vd_vollerand_t *pool);
    uint32_t (*vollerand_get_signature_function)(const vd_vollerand_t *pool);
    uint32_t (*vollerand_get_blocklet_hash_length)(const vd_vollerand_t *pool);
    uint32_t (*vollerand_get_blob_tag_length)(const vd_vollerand_t *pool);

    // The parsed store.
    zr_errstack_t *(*store_parsed_query)(vd_handle_store_parsed_t *store, zr_log_t *log,
                                         const vd_parsed_blocklet_t *blocklet, bool *present,
                                         uint32_t *cluster);
    zr_errstack_t *(*store_parsed_data)(vd_handle_store_parsed_t *store, zr_log_t *log,
                                        const vd_parsed_blocklet_t *blocklet);
    // The blocklet with its data in place of a corrupt copy the pool holds.
    zr_errstack_t *(*store_parsed_store_replacement)(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                     const vd_parsed_blocklet_t *blocklet);
    zr_errstack_t *(*store_parsed_data_array)(vd_handle_store_parsed_t *store, zr_log_t *log,
                                              const zr_array_t *blocklets);
    zr_errstack_t *(*store_parsed_data_cached_array)(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                     const zr_array_t *blocklets);
    zr_errstack_t *(*store_parsed_hash)(vd_handle_store_parsed_t *store, zr_log_t *log,
                                        const vd_parsed_blocklet_t *blocklet, uint32_t cluster_hint,
                                        bool *stored);
    zr_errstack_t *(*store_parsed_flush)(vd_handle_store_parsed_t *store, zr_log_t *log);
    zr_errstack_t *(*store_parsed_cancel)(vd_handle_store_parsed_t *store, zr_log_t *log);
    bool (*store_parsed_has_ended)(vd_handle_store_parsed_t *store);
    uint64_t (*store_parsed_get_length)(vd_handle_store_parsed_t *store);
    vd_blob_t *(*store_parsed_get_blob)(vd_handle_store_parsed_t *store);
    void (*blob_next_sequence_tag)(vd_blob_t *blob, uint8_t *tag);
    // The parsed store of a receiving server: opened on the session, finished under the tag
    // the transfer made (the pool's tag length; the store writes back the tag it filed the BLOB
    // under), freed.
    zr_errstack_t *(*store_parsed_create)(vd_session_handle_t *session,
                                          const vd_vnp_store_options_t *options, zr_log_t *log,
                                          vd_handle_store_parsed_t **store);
    zr_errstack_t *(*store_parsed_finish)(vd_handle_store_parsed_t *store, zr_log_t *log,
                                          uint8_t *tag);
    void (*store_parsed_destroy)(vd_handle_store_parsed_t *store, zr_log_t *log);
    // count more references to a stored BLOB (0: only whether it is there and sound).
    zr_errstack_t *(*store_parsed_increment_reference_count)(vd_session_handle_t *session,
                                                             zr_log_t *log, const void *tag,
                                                             uint32_t tag_length, uint32_t count,
                                                             bool accept_corrupt, bool log_each,
                                                             bool defer_flush,
                                                             vd_operation_statistics_t *statistics);
    // Whether the pool logs every BLOB operation.
    uint32_t (*vollerand_get_log_blob_operations)(const vd_vollerand_t *pool);

    // Clusters through the cluster view of a local session's engine transaction.
    vd_cluster_view_t *(*session_handle_get_cluster_view)(vd_session_handle_t *session);
    zr_errstack_t *(*cluster_view_checkout)(vd_cluster_view_t *view, zr_log_t *log, uint32_t number,
                                            uint32_t flags, vd_cluster_t **cluster);
    zr_errstack_t *(*cluster_view_checkin)(vd_cluster_view_t *view, vd_cluster_t *cluster);
    // A blocklet's index in the cluster by hash, or -1; the cluster's number; a blocklet's
    // flags (0x1: not to be matched by VNP4; 0x2: a corrupt copy).
    int64_t (*cluster_find_blocklet)(const vd_cluster_t *cluster, const uint8_t *hash);
    uint32_t (*cluster_get_number)(const vd_cluster_t *cluster);
    uint32_t (*cluster_get_blocklet_flags)(const vd_cluster_t *cluster, uint32_t index);

    // The blocklet matchers: in one cluster, among the clusters the view holds, and through the
    // index cycle of the hash, which the caller locks. *refused: the pool holds the hash but the
    // blocklet may not be matched (another length, or flagged so).
    bool (*blocklet_matcher_match_in_cluster)(zr_log_t *log, vd_statistics_t *statistics,
                                              vd_cluster_t *cluster, uint32_t index,
                                              const uint8_t *hash, uint32_t length, uint32_t width,
                                              uint32_t copy_mode, uint32_t flag, bool *refused);
    zr_errstack_t *(*blocklet_matcher_find_in_view)(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                                    zr_log_t *log, zr_array_t *candidates,
                                                    const uint8_t *hash, uint32_t length,
                                                    uint32_t flag, bool *matched,
                                                    vd_cluster_t **cluster, uint32_t *index,
                                                    bool *refused);
    zr_errstack_t *(*blocklet_matcher_find_in_index)(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                                     zr_log_t *log, const uint8_t *hash,
                                                     uint32_t length, uint32_t flag,
                                                     vd_cycle_lock_t *lock, vd_cluster_t **cluster,
                                                     uint32_t *index, bool *refused);
    void (*index_lock_cycle)(vd_vollerand_t *pool, zr_log_t *log, const uint8_t *hash,
                             vd_cycle_lock_t *lock);
    void (*index_unlock_cycle)(vd_vollerand_t *pool, zr_log_t *log, vd_cycle_lock_t *lock);

    // The parsed retrieve of a stored BLOB.
    zr_errstack_t *(*retrieve_parsed_create)(vd_session_handle_t *session, const void *tag,
                                             uint32_t tag_width, uint64_t decompression_set,
                                             uint32_t retrieve_option,
                                             vd_retrieve_parsed_t **retrieve, zr_log_t *log);
    uint64_t (*retrieve_parsed_get_blocklet_count)(vd_retrieve_parsed_t *retrieve);
    // Empties the array of vd_parsed_blocklet_t and fills it with the next n records (fewer at
    // the end; 0xFFFFFFFF for all).
    zr_errstack_t *(*retrieve_parsed_next_blocklets)(vd_retrieve_parsed_t *retrieve, uint32_t n,
                                                     zr_array_t *records, zr_log_t *log);
    zr_errstack_t *(*retrieve_parsed_seek)(vd_retrieve_parsed_t *retrieve, uint64_t number);
    // Reads the data of the records whose bit is set (bit k of byte k / 8, most significant
    // first) contiguously into the buffer and points their data there.
    zr_errstack_t *(*retrieve_parsed_read_blocklets)(vd_retrieve_parsed_t *retrieve,
                                                     uint8_t *buffer, uint32_t size,
                                                     zr_array_t *records, uint32_t count,
                                                     const uint8_t *wanted, zr_log_t *log);
    // A retrieve job: the data of the records read into the memory in the background, compressed
    // by the compress parameters (all ones: none) where the records allow; the wait tells how
    // many were read and points their data into the memory.
    zr_errstack_t *(*retrieve_parsed_start_job)(vd_retrieve_parsed_t *retrieve, uint8_t *memory,
                                                uint64_t size, zr_array_t *records,
                                                uint64_t compress_parameters, uint64_t *job);
    zr_errstack_t *(*retrieve_parsed_wait_job)(vd_retrieve_parsed_t *retrieve, uint64_t job,
                                               zr_log_t *log, uint32_t *count);
    bool (*retrieve_parsed_test_blob_flag)(vd_retrieve_parsed_t *retrieve, uint32_t flag);
    void (*retrieve_parsed_destroy)(vd_retrieve_parsed_t *retrieve);

    // A stored BLOB's bytes as a stream (the handle retrieve stream).
    zr_errstack_t *(*retrieve_stream_create)(vd_session_handle_t *session, zr_log_t *log,
                                             const vd_blob_tag_t *tag, zr_observe_t *observe,
                                             vd_handle_retrieve_stream_t **stream);
    zr_errstack_t *(*retrieve_stream_read)(vd_handle_retrieve_stream_t *stream, zr_log_t *log,
                                           uint8_t *buffer, uint32_t size, uint32_t *count);
    bool (*retrieve_stream_at_end)(vd_handle_retrieve_stream_t *stream);
    bool (*retrieve_stream_test_blob_flag)(vd_handle_retrieve_stream_t *stream, uint32_t flag);
    zr_errstack_t *(*retrieve_stream_destroy)(vd_handle_retrieve_stream_t *stream);
};

// The local pool's own calls.
const vd_vnp_pool_t *vd_vnp_pool_local();
