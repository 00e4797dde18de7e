// The VNP4 tag request: a replicating client asks, on channel 3, whether the target already
// holds a BLOB under its tag.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_errstack.h"
#include "utility/net/transact.h"

#include <cstdint>

inline constexpr uint32_t VNP4_TAG_REQUEST_HEAD = 0x257F70DC;
inline constexpr uint32_t VNP4_TAG_REQUEST_TAIL = 0xA4DB34AD;
// The source BLOB is flagged corrupt: the target checks received compressed blocklets in full.
inline constexpr uint16_t VNP4_TAG_FLAG_SOURCE_CORRUPT = 0x0001;

struct vd_vnp4_tag_request_t {
    uint32_t head_guard;
    uint16_t flags;
    vd_blob_tag_t *tag; // the caller's when initialised, the request's own when read
    uint64_t blob_length;
    uint32_t update_reference_count;
    uint32_t tail_guard;
};

void vd_vnp4_tag_request_initialise(vd_vnp4_tag_request_t *request, bool source_corrupt,
                                    bool update_reference_count, vd_blob_tag_t *tag,
                                    uint64_t blob_length);
void vd_vnp4_tag_request_check(const vd_vnp4_tag_request_t *request);
// Destroys the tag (set it to NULL first when it is not the request's) and clears the guards.
void vd_vnp4_tag_request_finalise(vd_vnp4_tag_request_t *request);
// Command and body, not flushed.
zr_errstack_t *vd_vnp4_tag_request_write(const vd_vnp4_tag_request_t *request,
                                         transact_t *transaction, uint16_t channel);
// Command 1 and its body; a tag of width 0 leaves the tag NULL.
zr_errstack_t *vd_vnp4_tag_request_read(vd_vnp4_tag_request_t *request, transact_t *transaction,
                                        uint16_t channel);
