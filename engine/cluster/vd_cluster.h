// A cluster: a numbered container of blocklets, its header always present and its body (the
// blocklet elements) while it is complete. It decides whether a blocklet still fits, lays new
// blocklets out in the body, compressed when the pool compresses, and counts the bytes added.
#pragma once

#include "engine/cluster/vd_cluster_body.h"
#include "engine/cluster/vd_cluster_header.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct compress_t;
struct vd_settings_t;
struct vd_states_t;
struct vd_statistics_t;

inline constexpr uint32_t VD_CLUSTER_NONE = 0;

// Counts a header reconstruction fills for its caller.
struct vd_cluster_reconstruct_counts_t {
    uint32_t found;
    uint32_t not_found;
    uint32_t added;
};

struct vd_cluster_t {
    uint32_t head_guard;
    uint32_t complete;
    uint32_t checked;
    uint32_t compact_store;
    vd_cluster_header_t *header;
    uint32_t stored_body_length;
    uint32_t added_pre;
    uint32_t added_post;
    vd_cluster_body_t *body;
    uint32_t body_length;
    const vd_settings_t *settings;
    vd_states_t *states;
    uint32_t transfer_size;
    uint32_t fat_body_length;
    uint32_t maximum_blocklet_length;
    uint32_t maximum_body_length;
    uint8_t *work_buffer; // maximum blocklet length + 4 bytes
    uint32_t compression_function;
    uint32_t fat_blocklet_count;
    uint32_t tail_guard;
};

vd_cluster_t *vd_cluster_create(uint32_t number, bool complete, const vd_settings_t *settings,
                                vd_states_t *states);
void vd_cluster_reset(vd_cluster_t *cluster, uint32_t number, bool complete);
// vd_cluster_reset to a cluster that is not complete, whose serialised header is loaded next
// (vd_cluster_load_header_into_fresh): the load sets the integrity tag, so the states' is not
// read.
void vd_cluster_reset_for_load(vd_cluster_t *cluster, uint32_t number);
zr_errstack_t *vd_cluster_copy(vd_cluster_t *destination, zr_log_t *log,
                               const vd_cluster_t *source);
void vd_cluster_destroy(vd_cluster_t *cluster);
uint64_t vd_cluster_memory_size(const vd_settings_t *settings, vd_states_t *states);
void vd_cluster_check(const vd_cluster_t *cluster, uint32_t strength);
// The error of damaged cluster data: code 6, "Internal reference <reference>." (the reference
// as written, "#43DFEB2A") and the line that says the data is missing or corrupt.
zr_errstack_t *vd_cluster_corrupt(const char *reference);
// The first rule of the full check that a blocklet table breaks for a body of body_length bytes
// (the assertion's text), or NULL; readers of stored tables use it to refuse what would assert.
const char *vd_cluster_table_fault(const vd_cluster_blocklets_t *table,
                                   uint32_t maximum_blocklet_length, uint64_t body_length);

bool vd_cluster_is_complete(const vd_cluster_t *cluster);
bool vd_cluster_is_checked(const vd_cluster_t *cluster);
void vd_cluster_set_checked(vd_cluster_t *cluster, bool checked);
bool vd_cluster_is_modified(const vd_cluster_t *cluster);
uint8_t vd_cluster_get_modified_type(const vd_cluster_t *cluster);
void vd_cluster_set_modified(vd_cluster_t *cluster, uint8_t bits);
void vd_cluster_set_clean(vd_cluster_t *cluster);
uint32_t vd_cluster_get_number(const vd_cluster_t *cluster);
vd_cluster_header_t *vd_cluster_get_header(const vd_cluster_t *cluster);
vd_cluster_blocklets_t *vd_cluster_get_blocklets(const vd_cluster_t *cluster);
uint32_t vd_cluster_get_blocklet_count(const vd_cluster_t *cluster);
void vd_cluster_get_blocklet_record(const vd_cluster_t *cluster, uint32_t i,
                                    vd_cluster_blocklet_t *record);
uint32_t vd_cluster_get_compacted_count(const vd_cluster_t *cluster);
void vd_cluster_get_compacted_record(const vd_cluster_t *cluster, uint32_t j,
                                     vd_cluster_blocklet_t *record);
uint32_t vd_cluster_get_unreferenced_count(const vd_cluster_t *cluster);
uint32_t vd_cluster_get_corrupt_count(const vd_cluster_t *cluster);
uint32_t vd_cluster_count_corrupt_blocklets(const vd_cluster_t *cluster);
bool vd_cluster_take_corrupt_changed(vd_cluster_t *cluster);
uint32_t vd_cluster_blocklet_capacity(const vd_cluster_t *cluster);
inline int64_t vd_cluster_find_blocklet(const vd_cluster_t *cluster, const uint8_t *hash) {
    return vd_cluster_header_find_blocklet(cluster->header, hash);
}
int64_t vd_cluster_find_blocklet_by_key(const vd_cluster_t *cluster, uint64_t key);
uint32_t vd_cluster_get_integrity_tag(const vd_cluster_t *cluster);
void vd_cluster_set_integrity_tag(vd_cluster_t *cluster, uint32_t tag);
uint64_t vd_cluster_get_modified_tag(const vd_cluster_t *cluster);
void vd_cluster_increment_modified_tag(vd_cluster_t *cluster);
void vd_cluster_set_blocklet_flags(vd_cluster_t *cluster, uint32_t i, uint32_t bits, bool set);
void vd_cluster_set_blocklet_reference_count(vd_cluster_t *cluster, zr_log_t *log,
                                             vd_statistics_t *statistics, uint32_t i,
                                             uint32_t count, vd_operation_statistics_t *operation);
uint32_t vd_cluster_increment_blocklet_reference_count(vd_statistics_t *statistics, zr_log_t *log,
                                                       vd_cluster_t *cluster, uint32_t i,
                                                       uint32_t amount);
uint32_t vd_cluster_decrement_blocklet_reference_count(vd_statistics_t *statistics, zr_log_t *log,
                                                       vd_cluster_t *cluster, uint32_t i,
                                                       uint32_t amount,
                                                       vd_operation_statistics_t *operation);
vd_cluster_body_t *vd_cluster_get_body(const vd_cluster_t *cluster);
uint32_t vd_cluster_get_body_length(const vd_cluster_t *cluster);
// The length the header's elements end at, for a cluster whose header was just loaded.
void vd_cluster_set_body_length(vd_cluster_t *cluster, uint32_t length);
uint32_t vd_cluster_get_stored_body_length(const vd_cluster_t *cluster);
void vd_cluster_set_stored_body_length(vd_cluster_t *cluster, uint32_t length);
uint32_t vd_cluster_get_cluster_flags(const vd_cluster_t *cluster);
zr_array_t *vd_cluster_list_unreferenced_indexed(const vd_cluster_t *cluster);
uint32_t vd_cluster_get_maximum_body_length(const vd_cluster_t *cluster);

uint32_t vd_cluster_get_data_end(const vd_cluster_t *cluster);
bool vd_cluster_has_room(const vd_cluster_t *cluster, uint32_t k, uint32_t bytes,
                         bool unreferenced_free);
bool vd_cluster_is_full(const vd_cluster_t *cluster);
bool vd_cluster_can_add_blocklet(const vd_cluster_t *cluster, const uint8_t *hash, uint32_t length);
bool vd_cluster_has_corrupt_blocklets(const vd_cluster_t *cluster);
bool vd_cluster_has_reuse_room(const vd_cluster_t *cluster);
bool vd_cluster_is_reusable(const vd_cluster_t *cluster);

// 1 when added; 0 when it does not fit or its key is already in the cluster.
int vd_cluster_add_blocklet(vd_cluster_t *cluster, vd_statistics_t *statistics,
                            compress_t *compressor, const void *data, uint32_t length,
                            uint32_t second_length, const uint8_t *hash, uint32_t flags,
                            uint32_t reference_count, zr_log_t *log);
int vd_cluster_add_compressed_blocklet(vd_cluster_t *cluster, vd_statistics_t *statistics,
                                       const void *stream, uint32_t length, uint32_t second_length,
                                       uint32_t compressed_length, const uint8_t *hash,
                                       uint32_t flags, uint32_t reference_count, zr_log_t *log);
int vd_cluster_add_existing_element(vd_cluster_t *cluster, const void *element, uint32_t length,
                                    uint32_t second_length, uint32_t serialised_length,
                                    const uint8_t *hash, uint32_t flags, uint32_t reference_count);
// false, with a Warning, when the key is present or the header is full.
bool vd_cluster_add_placeholder_blocklet(vd_cluster_t *cluster, zr_log_t *log, uint32_t length,
                                         const uint8_t *hash, bool meta_data,
                                         uint32_t reference_count);
// A hash of the pool's width as lower-case hexadecimal text, for log lines; text holds
// 2 * VD_BLOCKLET_HASH_MAX_WIDTH + 1 bytes.
void vd_cluster_hash_text(const vd_cluster_t *cluster, const uint8_t *hash, char *text);
// The placeholder rule over a whole record (length, second length, flags, count, hash).
bool vd_cluster_add_placeholder_record(vd_cluster_t *cluster, zr_log_t *log,
                                       const vd_cluster_blocklet_t *record);

// Attaches a body read from disk; the cluster owns it from then on. A body whose size does not
// fit the header is code 6.
zr_errstack_t *vd_cluster_complete(vd_cluster_t *cluster, zr_log_t *log,
                                   vd_statistics_t *statistics, vd_cluster_body_t *body,
                                   bool repair, vd_cluster_reconstruct_counts_t *counts);
// The body back to the caller; the cluster becomes incomplete.
vd_cluster_body_t *vd_cluster_release_body(vd_cluster_t *cluster);
void vd_cluster_finalise_body(vd_cluster_t *cluster);
zr_errstack_t *vd_cluster_fit_body(vd_cluster_t *cluster, zr_log_t *log);

void vd_cluster_get_added_bytes(const vd_cluster_t *cluster, uint64_t *pre, uint64_t *post);
void vd_cluster_reset_added_bytes(vd_cluster_t *cluster);
