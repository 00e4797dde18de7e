// The VNP4 tag request record and its wire form.
#include "engine/vnp/vd_vnp4_tag_request.h"

#include "engine/vnp/vd_vnp4_common.h"
#include "utility/core/zr_assert.h"

// Builds, checks, sends and receives one tag request, a record framed by two guard values. Filling
// a request and reading one both set the guards through the same initialiser; writing and
// finalising check them first. Writer and reader take the fields in one order (flags, tag, BLOB
// length, update field), so a change to it must be made in both.
void vd_vnp4_tag_request_initialise(vd_vnp4_tag_request_t *r, bool source_corrupt,
                                    bool update_reference_count, vd_blob_tag_t *tag,
                                    uint64_t blob_length) {
    r->head_guard = VNP4_TAG_REQUEST_HEAD;
    r->flags = source_corrupt ? VNP4_TAG_FLAG_SOURCE_CORRUPT : 0;
    r->tag = tag;
    r->blob_length = blob_length;
    r->update_reference_count = update_reference_count ? 1 : 0;
    r->tail_guard = VNP4_TAG_REQUEST_TAIL;
}

void vd_vnp4_tag_request_check(const vd_vnp4_tag_request_t *r) {
    ZR_ASSERT(r != nullptr, "NULL object.");
    if (r == nullptr)
        return;
    ZR_ASSERT(r->head_guard == VNP4_TAG_REQUEST_HEAD, "Magic 1.");
    ZR_ASSERT(r->tail_guard == VNP4_TAG_REQUEST_TAIL, "Magic 2.");
}

void vd_vnp4_tag_request_finalise(vd_vnp4_tag_request_t *r) {
    vd_vnp4_tag_request_check(r);
    if (r->tag != nullptr)
        vd_blob_tag_destroy(r->tag);
    r->tag = nullptr;
    // Inverted guards make a later check fail, so a finalised request that is used again is
    // caught; the head becomes 0xDA808F23.
    r->head_guard = ~VNP4_TAG_REQUEST_HEAD;
    r->tail_guard = ~VNP4_TAG_REQUEST_TAIL;
}

zr_errstack_t *vd_vnp4_tag_request_write(const vd_vnp4_tag_request_t *r, transact_t *t,
                                         uint16_t channel) {
    vd_vnp4_tag_request_check(r);
    // The 14 is the fixed part of the body: 2 bytes of flags, 8 of BLOB length and 4 of the update
    // field.
    zr_errstack_t *e =
        vd_vnp4_write_command(t, channel, VNP4_TAG_REQUEST, vd_vnp4_tag_wire_size(r->tag) + 14);
    if (e == nullptr)
        e = transact_write_u16(t, channel, r->flags);
    if (e == nullptr)
        e = vd_vnp4_write_tag(t, channel, r->tag);
    if (e == nullptr)
        e = transact_write_u64(t, channel, r->blob_length);
    if (e == nullptr)
        e = transact_write_u32(t, channel, r->update_reference_count);
    return e;
}

zr_errstack_t *vd_vnp4_tag_request_read(vd_vnp4_tag_request_t *r, transact_t *t, uint16_t channel) {
    uint32_t code = 0, length = 0;
    if (zr_errstack_t *e = vd_vnp4_read_command(t, channel, &code, &length))
        return e;
    if (code != VNP4_TAG_REQUEST)
        return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length, VNP4_TEXT_INCORRECT_BYTES_SHORT);
    uint16_t flags = 0;
    vd_blob_tag_t *tag = nullptr;
    uint64_t blob_length = 0;
    uint32_t update = 0;
    zr_errstack_t *e = vd_vnp4_body_u16(&body, &flags);
    if (e == nullptr)
        e = vd_vnp4_read_tag_record(&body, false, &tag);
    if (e == nullptr)
        e = vd_vnp4_body_u64(&body, &blob_length);
    if (e == nullptr)
        e = vd_vnp4_body_u32(&body, &update);
    if (e == nullptr)
        e = vd_vnp4_body_end(&body);
    // The tag may already exist when a later field fails, so it is destroyed here. The request is
    // still untouched, and the caller must not finalise it.
    if (e != nullptr) {
        if (tag != nullptr)
            vd_blob_tag_destroy(tag);
        return e;
    }
    vd_vnp4_tag_request_initialise(r, false, update != 0, tag, blob_length);
    // The initialiser cleared the flags and reduced the update field to 0 or 1; the values off the
    // wire replace both, so an update of 2 stays 2.
    r->flags = flags;
    r->update_reference_count = update;
    return nullptr;
}
