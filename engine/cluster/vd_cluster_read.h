// Reading blocklets out of a cluster body, or out of a segment of one read from disk: every read
// checks the element against the header (plain data against its hash; compressed data
// decompressed and hashed, or handed over compressed after a check of its stream), and a failed
// check marks the blocklet corrupt so that the finding reaches the cluster table and repair.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct sgf_t;
struct vd_cluster_context_t;

// One blocklet to read; the last three fields are filled in.
struct vd_cluster_blocklet_read_t {
    void *buffer;
    uint32_t buffer_size;
    uint32_t index;
    uint32_t compressed; // 1 when the bytes delivered are the compressed stream
    uint32_t flags;
    uint32_t length;
};

// Bit k - 1 stands for compression method k: the methods a reader needs decompressed.
inline constexpr uint64_t VD_CLUSTER_DECOMPRESS_ALL = ~0ULL;

zr_errstack_t *vd_cluster_read_blocklet(vd_cluster_t *cluster, zr_log_t *log,
                                        vd_cluster_context_t *context, uint32_t index, void *buffer,
                                        uint32_t buffer_size);
zr_errstack_t *vd_cluster_read_blocklets(vd_cluster_t *cluster, zr_log_t *log, uint64_t methods,
                                         vd_cluster_context_t *context,
                                         vd_cluster_blocklet_read_t *requests, uint32_t count);
// The general form over a segment of body bytes starting at body offset segment_offset. The
// requests are sorted by blocklet index.
zr_errstack_t *vd_cluster_header_read_blocklets(vd_cluster_header_t *header, zr_log_t *log,
                                                uint64_t methods, vd_cluster_context_t *context,
                                                const uint8_t *segment, uint32_t segment_offset,
                                                uint32_t segment_length,
                                                vd_cluster_blocklet_read_t *requests,
                                                uint32_t count);
// The same over requests kept in the order given (a blocklet asked for twice in a row is checked
// once).
zr_errstack_t *vd_cluster_header_read_blocklets_in_order(
    vd_cluster_header_t *header, zr_log_t *log, uint64_t methods, vd_cluster_context_t *context,
    const uint8_t *segment, uint32_t segment_offset, uint32_t segment_length,
    vd_cluster_blocklet_read_t *requests, uint32_t count);

// Decompresses a stream into the context's buffer; a damaged stream is code 6.
zr_errstack_t *vd_cluster_header_decompress(const vd_cluster_header_t *header, zr_log_t *log,
                                            vd_cluster_context_t *context, const uint8_t *stream,
                                            uint32_t stream_length, uint32_t *decompressed_length);
zr_errstack_t *vd_cluster_header_decompress_element(const vd_cluster_header_t *header,
                                                    zr_log_t *log, vd_cluster_context_t *context,
                                                    const uint8_t *element,
                                                    uint32_t serialised_length,
                                                    uint32_t *decompressed_length);
zr_errstack_t *vd_cluster_header_check_decompressed_length(vd_cluster_header_t *header,
                                                           zr_log_t *log, uint32_t index,
                                                           uint32_t length,
                                                           uint32_t decompressed_length);
// A match clears the blocklet's corrupt flag, a mismatch sets it (or, when fatal, asserts).
zr_errstack_t *vd_cluster_header_check_blocklet_hash(vd_cluster_header_t *header, zr_log_t *log,
                                                     sgf_t *signature, uint32_t index,
                                                     const void *data, uint32_t length,
                                                     const uint8_t *stored_hash, bool decompressed,
                                                     bool fatal);
bool vd_cluster_header_must_decompress(const vd_cluster_header_t *header, const uint8_t *segment,
                                       uint32_t segment_offset,
                                       const vd_cluster_blocklet_read_t *request, uint64_t methods);
