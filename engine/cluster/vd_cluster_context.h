// What one thread needs to check and decompress blocklets of clusters: a decompressor, a
// signature object for the pool's blocklet hash and a buffer for one decompressed element.
#pragma once

#include <cstdint>

struct compress_t;
struct sgf_t;
struct vd_settings_t;
struct vd_states_t;

struct vd_cluster_context_t {
    uint32_t head_guard;
    vd_states_t *states;
    compress_t *decompressor;
    sgf_t *signature;
    uint8_t *buffer; // MaximumBlockletLength + 4 bytes
    uint32_t buffer_size;
    uint32_t pool_type_flag; // PoolType_ is 1: bodies are not verified
    uint32_t tail_guard;
};

vd_cluster_context_t *vd_cluster_context_create(const vd_settings_t *settings, vd_states_t *states);
void vd_cluster_context_check(const vd_cluster_context_t *context);
compress_t *vd_cluster_context_get_compressor(const vd_cluster_context_t *context);
sgf_t *vd_cluster_context_get_signature(const vd_cluster_context_t *context);
uint8_t *vd_cluster_context_get_buffer(const vd_cluster_context_t *context);
uint32_t vd_cluster_context_get_buffer_size(const vd_cluster_context_t *context);
bool vd_cluster_context_get_pool_type_flag(const vd_cluster_context_t *context);
void vd_cluster_context_destroy(vd_cluster_context_t *context);
