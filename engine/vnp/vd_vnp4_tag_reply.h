// The VNP4 tag reply: the target's answer to a tag request, on channel 3: the request's tag,
// whether and how it holds the BLOB, and its failure.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_errstack.h"
#include "utility/net/transact.h"

#include <cstdint>

inline constexpr uint32_t VNP4_TAG_REPLY_HEAD = 0x2EA6B14B;
inline constexpr uint32_t VNP4_TAG_REPLY_TAIL = 0x4E194F4F;
inline constexpr uint32_t VNP4_TAG_REPLY_HEAD_DEAD = 0xD1594EB4;
inline constexpr uint32_t VNP4_TAG_REPLY_TAIL_DEAD = 0xB1E6B0B0;

enum vd_vnp4_tag_kind : uint32_t {
    VNP4_TAG_MATCHED = 1,              // held (protocol versions up to 3)
    VNP4_TAG_NOT_PRESENT = 2,          // not held: the data must be replicated
    VNP4_TAG_MATCHED_CORRUPT = 3,      // held, flagged corrupt: the data must be replicated
    VNP4_TAG_FAILED = 4,               // the error stack says why
    VNP4_TAG_MATCHED_REFERENCED = 5,   // held; one more reference counted when asked
    VNP4_TAG_MATCHED_UNREFERENCED = 6, // held; the target counts no references of replicas
};

struct vd_vnp4_tag_reply_t {
    uint32_t head_guard;
    vd_blob_tag_t *tag; // owned
    uint32_t kind;
    zr_errstack_t *error; // owned
    uint32_t tail_guard;
};

// Take the tag and the error stack over.
vd_vnp4_tag_reply_t *vd_vnp4_tag_reply_create(vd_blob_tag_t *tag, uint32_t kind,
                                              zr_errstack_t *error);
void vd_vnp4_tag_reply_initialise(vd_vnp4_tag_reply_t *reply, vd_blob_tag_t *tag, uint32_t kind,
                                  zr_errstack_t *error);
void vd_vnp4_tag_reply_check(const vd_vnp4_tag_reply_t *reply);
void vd_vnp4_tag_reply_finalise(vd_vnp4_tag_reply_t *reply);
void vd_vnp4_tag_reply_destroy(vd_vnp4_tag_reply_t *reply);

// Command and body, not flushed.
zr_errstack_t *vd_vnp4_tag_reply_write(const vd_blob_tag_t *tag, uint32_t kind,
                                       zr_errstack_t *error, transact_t *transaction,
                                       uint16_t channel);
// Command 2 and its body into a new record. Kinds are taken as they come; the client judges
// them.
zr_errstack_t *vd_vnp4_tag_reply_read(vd_vnp4_tag_reply_t **reply, transact_t *transaction,
                                      uint16_t channel);
