// The buffer of a cluster's body bytes: a size and a buffer aligned for direct I/O on 4K-sector
// disks. The buffer keeps room for growth so that a body filled a blocklet at a time is not
// copied at every add. A body may have several holders (a cached cluster and the queue writing
// it): it is freed when the last lets go, and nobody changes it while it is shared.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_settings_t;

// A multiple of 512, the unit of unbuffered I/O.
inline constexpr uint32_t VD_CLUSTER_BODY_ALIGNMENT = 4096;

struct vd_cluster_body_t {
    uint32_t head_guard;
    uint32_t size;
    uint8_t *buffer; // none while the size was never set
    uint32_t capacity;
    uint32_t holders; // atomic: destroy frees the body when it was the last
    uint32_t keep_room; // the buffer is kept at its capacity whatever the size
    uint32_t tail_guard;
};

vd_cluster_body_t *vd_cluster_body_create();
// reference: the caller's short hexadecimal text, named in the out-of-memory error.
zr_errstack_t *vd_cluster_body_create_sized(zr_log_t *log, const char *reference, uint32_t size,
                                            vd_cluster_body_t **out);
zr_errstack_t *vd_cluster_body_copy(const vd_cluster_body_t *body, zr_log_t *log,
                                    const char *reference, vd_cluster_body_t **out);
uint8_t *vd_cluster_body_get_buffer(const vd_cluster_body_t *body);
uint32_t vd_cluster_body_get_size(const vd_cluster_body_t *body);
// Size changes are for a body nobody shares. Allocation failure is fatal.
void vd_cluster_body_set_size(vd_cluster_body_t *body, uint32_t size);
// Allocation failure is an out-of-memory error and leaves the body as it was.
zr_errstack_t *vd_cluster_body_resize(vd_cluster_body_t *body, zr_log_t *log, const char *reference,
                                      uint32_t size);
zr_errstack_t *vd_cluster_body_set(vd_cluster_body_t *body, zr_log_t *log, const char *reference,
                                   const void *bytes, uint32_t size);
// One more holder of the same body (no copy); each holder lets go with destroy.
vd_cluster_body_t *vd_cluster_body_share(vd_cluster_body_t *body);
bool vd_cluster_body_is_shared(const vd_cluster_body_t *body);
// Lets go of the body; the last holder frees it.
void vd_cluster_body_destroy(vd_cluster_body_t *body);
// Size 0, the buffer kept whole for the next fill: its pages are in memory already, and a fresh
// buffer takes a page fault for every page it fills.
void vd_cluster_body_empty_keeping_room(vd_cluster_body_t *body);
uint32_t vd_cluster_body_get_capacity(const vd_cluster_body_t *body);
void vd_cluster_body_check(const vd_cluster_body_t *body);
// The largest multiple of OptimumBlockTransferSize not above ClusterBodySize, or the transfer
// size when that is 0.
uint32_t vd_cluster_body_max_size(const vd_settings_t *settings);
