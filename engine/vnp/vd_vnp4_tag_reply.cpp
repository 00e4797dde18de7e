// The VNP4 tag reply record and its wire form.
#include "engine/vnp/vd_vnp4_tag_reply.h"

#include "engine/session/vd_trans.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

// Builds, checks and tears down the tag reply record, and moves its contents over a transaction
// channel. The writer takes the tag, kind and error stack as loose values, while the reader
// gathers the same three and hands them to a new record, which then owns the tag and the stack.
// Guard words at both ends are set on initialise and tested before teardown. Wire steps run in a
// chain that stops at the first error stack returned; nullptr means success.
vd_vnp4_tag_reply_t *vd_vnp4_tag_reply_create(vd_blob_tag_t *tag, uint32_t kind,
                                              zr_errstack_t *error) {
    auto *reply = static_cast<vd_vnp4_tag_reply_t *>(zr_mem_alloc(sizeof(vd_vnp4_tag_reply_t)));
    vd_vnp4_tag_reply_initialise(reply, tag, kind, error);
    return reply;
}

void vd_vnp4_tag_reply_initialise(vd_vnp4_tag_reply_t *reply, vd_blob_tag_t *tag, uint32_t kind,
                                  zr_errstack_t *error) {
    reply->head_guard = VNP4_TAG_REPLY_HEAD;
    reply->tag = tag;
    reply->kind = kind;
    reply->error = error;
    reply->tail_guard = VNP4_TAG_REPLY_TAIL;
}

void vd_vnp4_tag_reply_check(const vd_vnp4_tag_reply_t *reply) {
    ZR_ASSERT(reply != nullptr, "NULL object.");
    if (reply == nullptr)
        return;
    ZR_ASSERT(reply->head_guard == VNP4_TAG_REPLY_HEAD, "Magic 1.");
    ZR_ASSERT(reply->tail_guard == VNP4_TAG_REPLY_TAIL, "Magic 2.");
}

void vd_vnp4_tag_reply_finalise(vd_vnp4_tag_reply_t *reply) {
    vd_vnp4_tag_reply_check(reply);
    if (reply->tag != nullptr)
        vd_blob_tag_destroy(reply->tag);
    if (reply->error != nullptr)
        zr_errstack_destroy(reply->error);
    reply->tag = nullptr;
    reply->error = nullptr;
    // The dead values are the bitwise complements of the live ones, so finalising the same record
    // twice trips the guard asserts.
    reply->head_guard = VNP4_TAG_REPLY_HEAD_DEAD;
    reply->tail_guard = VNP4_TAG_REPLY_TAIL_DEAD;
}

// Suits only records from create, since it frees the memory too; one initialised in place ends
// with finalise.
void vd_vnp4_tag_reply_destroy(vd_vnp4_tag_reply_t *reply) {
    vd_vnp4_tag_reply_finalise(reply);
    zr_mem_free(reply);
}

zr_errstack_t *vd_vnp4_tag_reply_write(const vd_blob_tag_t *tag, uint32_t kind,
                                       zr_errstack_t *error, transact_t *t, uint16_t channel) {
    // The length goes out ahead of the body, so it must be summed first; the 2 is the kind, sent
    // as 16 bits.
    uint32_t length = vd_vnp4_tag_wire_size(tag) + vd_vnp4_error_stack_wire_size(error) + 2;
    zr_errstack_t *e = vd_vnp4_write_command(t, channel, VNP4_TAG_REPLY, length);
    if (e == nullptr)
        e = vd_vnp4_write_tag(t, channel, tag);
    if (e == nullptr)
        e = transact_write_u16(t, channel, uint16_t(kind));
    if (e == nullptr)
        e = vd_trans_write_error_stack(t, channel, error);
    return e;
}

zr_errstack_t *vd_vnp4_tag_reply_read(vd_vnp4_tag_reply_t **reply, transact_t *t,
                                      uint16_t channel) {
    *reply = nullptr;
    uint32_t code = 0, length = 0;
    if (zr_errstack_t *e = vd_vnp4_read_command(t, channel, &code, &length))
        return e;
    if (code != VNP4_TAG_REPLY)
        return vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length, VNP4_TEXT_INCORRECT_BYTES_SHORT);
    vd_blob_tag_t *tag = nullptr;
    uint16_t kind = 0;
    zr_errstack_t *error = nullptr;
    // Fields are read in the order the writer sends them: tag, kind, error stack.
    zr_errstack_t *e = vd_vnp4_read_tag_record(&body, false, &tag);
    if (e == nullptr)
        e = vd_vnp4_body_u16(&body, &kind);
    if (e == nullptr)
        e = vd_vnp4_body_error_stack(&body, &error);
    if (e == nullptr)
        e = vd_vnp4_body_end(&body);
    // Both pointers started null, so a failure partway frees just what had been read, and the
    // caller's reply stays null. Here e is the local failure, error the stack received from the
    // peer.
    if (e != nullptr) {
        if (tag != nullptr)
            vd_blob_tag_destroy(tag);
        if (error != nullptr)
            zr_errstack_destroy(error);
        return e;
    }
    *reply = vd_vnp4_tag_reply_create(tag, kind, error);
    return nullptr;
}
