// Which blocklets of a VNP4 menu the pool already holds, and in which cluster: the cluster of
// the last match first (a BLOB's blocklets tend to lie together), then the clusters the cache
// holds, last the blocklet index.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_t;
struct vd_cluster_view_t;
struct vd_session_handle_t;
struct vd_vnp_pool_t;
struct vd_vollerand_t;

inline constexpr uint32_t VD_VNP4_HASH_MATCHER_HEAD = 0x347E0012;
inline constexpr uint32_t VD_VNP4_HASH_MATCHER_TAIL = 0x147304C0;

struct vd_vnp4_hash_matcher_t {
    uint32_t head_guard;
    const vd_vnp_pool_t *calls;
    vd_cluster_view_t *view;
    zr_array_t *candidates;  // of uint32_t, the view look-up's working array
    uint32_t cached_cluster; // of the last match; 0: none
    vd_cluster_t *held;      // that cluster, checked out
    uint32_t tail_guard;
};

vd_vnp4_hash_matcher_t *vd_vnp4_hash_matcher_create(const vd_vnp_pool_t *calls,
                                                    vd_session_handle_t *session);
void vd_vnp4_hash_matcher_destroy(vd_vnp4_hash_matcher_t *matcher);
// Fills results (vd_vnp4_menu_result_t, one per entry of vd_parsed_blocklet_t) from start on:
// present results stay, pattern blocklets are present in cluster 0, the others present,
// corrupt or needed. The held cluster is given back at the end.
zr_errstack_t *vd_vnp4_hash_matcher_match(vd_vnp4_hash_matcher_t *matcher, zr_log_t *log,
                                          vd_vollerand_t *pool, const zr_array_t *entries,
                                          uint32_t start, zr_array_t *results);
