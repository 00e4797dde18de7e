// One BLOB to replicate: the tag it has here and the one the target stored it under, how its
// data travels, how far the replication got and how it ended.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"

#include <cstdint>

inline constexpr uint32_t VD_REPLICATE_REQUEST_HEAD = 0x699D7728;
inline constexpr uint32_t VD_REPLICATE_REQUEST_TAIL = 0xE7F17F54;
inline constexpr uint32_t VD_REPLICATE_REQUEST_HEAD_DEAD = 0x966288D7;
inline constexpr uint32_t VD_REPLICATE_REQUEST_TAIL_DEAD = 0x180E80AB;

// Compress parameters that ask for no compression.
inline constexpr uint64_t VD_REPLICATE_NO_COMPRESSION = ~0ull;

// Progress of the replicate client.
enum vd_vnp4_replicate_state : uint32_t {
    VNP4_REPLICATE_NOT_STARTED = 0,
    VNP4_REPLICATE_STARTED = 1,
    VNP4_REPLICATE_MATCHED = 2,
    VNP4_REPLICATE_NOT_MATCHED = 3,
    VNP4_REPLICATE_SENDING = 4,
    VNP4_REPLICATE_DONE = 5,
    VNP4_REPLICATE_FAILED = 6,
};

struct vd_replicate_request_t {
    uint32_t head_guard;
    vd_blob_tag_t source_tag;
    vd_blob_tag_t target_tag;
    uint64_t compress_parameters;
    uint32_t skip_compression;
    uint32_t update_references;
    uint32_t retrieve_option;
    uint32_t state;
    zr_errstack_t *error;
    uint32_t tail_guard;
};

// The compress parameters come as their high and low 32-bit halves.
vd_replicate_request_t *vd_replicate_request_create(const void *source_tag, uint32_t width,
                                                    uint32_t compress_high, uint32_t compress_low,
                                                    uint32_t skip_compression,
                                                    uint32_t update_references,
                                                    uint32_t retrieve_option);
void vd_replicate_request_destroy(vd_replicate_request_t *request);
void vd_replicate_request_check(const vd_replicate_request_t *request);
bool vd_replicate_request_is_started(const vd_replicate_request_t *request);
const vd_blob_tag_t *vd_replicate_request_get_source_tag(const vd_replicate_request_t *request);
const vd_blob_tag_t *vd_replicate_request_get_target_tag(const vd_replicate_request_t *request);
// A copy, or NULL.
zr_errstack_t *vd_replicate_request_get_error(const vd_replicate_request_t *request);
uint32_t vd_replicate_request_get_retrieve_option(const vd_replicate_request_t *request);
// The first request of the array of request pointers whose source tag is the tag, or NULL.
vd_replicate_request_t *vd_replicate_request_find(const zr_array_t *requests,
                                                  const vd_blob_tag_t *tag);
