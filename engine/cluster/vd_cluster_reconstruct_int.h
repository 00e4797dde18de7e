// The state of one header reconstruction, shared by the body scan and the rebuild around it.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_context_t;
struct vd_statistics_t;

struct vd_cluster_reconstruction_t {
    vd_cluster_t *cluster; // holds the new header while the body is scanned
    vd_cluster_header_t *old_header;
    vd_cluster_context_t *context;
    zr_log_t *log;
    vd_statistics_t *statistics;   // may be NULL
    zr_memory_bitmap_t *old_found; // one bit per blocklet of the old header
    vd_cluster_reconstruct_counts_t counts;
    const uint8_t *body;
    uint32_t size;   // bytes scanned: the body's size, at most the largest body
    uint32_t filler; // 0xFE bytes at the end of those
    uint32_t maximum_blocklet_length;
    uint32_t tenure_threshold;
    bool body_modified;
};

// Parses the element at body offset p with r bytes left and adds its blocklet to the new
// header; *element_length is the bytes it takes in the body.
zr_errstack_t *vd_cluster_reconstruct_parse_element(vd_cluster_reconstruction_t *state, uint32_t p,
                                                    uint32_t r, uint32_t *element_length);
// Parses elements from a towards b while they start before b - filler; *stop is where it ended.
zr_errstack_t *vd_cluster_reconstruct_parse_forward(vd_cluster_reconstruction_t *state, uint32_t a,
                                                    uint32_t b, uint32_t filler, uint32_t *stop);
// Every pass over the body: forward, resynchronised on compressed elements, on meta-data records,
// on the old header's offsets, and backwards from the end of each stretch still unexplained.
zr_errstack_t *vd_cluster_reconstruct_scan_body(vd_cluster_reconstruction_t *state);
