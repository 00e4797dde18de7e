// The VNP4 blocklet reply record and its wire form.
#include "engine/vnp/vd_vnp4_blocklet_reply.h"

#include "engine/session/vd_trans.h"
#include "engine/settings/vd_log.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "utility/core/zr_assert.h"

// Writes and reads one reply that carries either a blocklet's menu entry with its data or an error
// stack. Writing sums the length first, because the command head precedes the body, then sends
// flags, error stack, entry and data in the order the reader takes them. Reading takes the head,
// then the body, and fills in the reply through the initialiser only once the whole body has
// parsed. The reply owns its error, which the initialiser overwrites without destroying, so a
// reply that still holds one needs finalising before reuse. The blocklet stays the caller's.
void vd_vnp4_blocklet_reply_initialise(vd_vnp4_blocklet_reply_t *reply, bool flag_a, bool flag_b,
                                       vd_parsed_blocklet_t *blocklet, zr_errstack_t *error) {
    reply->head_guard = VNP4_BLOCKLET_REPLY_HEAD;
    reply->tail_guard = VNP4_BLOCKLET_REPLY_TAIL;
    // Flag A alone gives 0x02, flag B alone 0x01 and both 0x03; the cast narrows the int that the
    // OR yields.
    reply->flags = uint16_t((flag_a ? VNP4_BLOCKLET_REPLY_FLAG_A : 0) |
                            (flag_b ? VNP4_BLOCKLET_REPLY_FLAG_B : 0));
    reply->error = error;
    reply->blocklet = blocklet;
}

void vd_vnp4_blocklet_reply_check(const vd_vnp4_blocklet_reply_t *reply) {
    ZR_ASSERT(reply != nullptr, "NULL object.");
    if (reply == nullptr)
        return;
    ZR_ASSERT(reply->head_guard == VNP4_BLOCKLET_REPLY_HEAD, "Magic 1.");
    ZR_ASSERT(reply->tail_guard == VNP4_BLOCKLET_REPLY_TAIL, "Magic 2.");
}

// Frees the error but leaves the blocklet alone. Clearing the pointer lets a second call pass
// without freeing the error twice.
void vd_vnp4_blocklet_reply_finalise(vd_vnp4_blocklet_reply_t *reply) {
    vd_vnp4_blocklet_reply_check(reply);
    if (reply->error != nullptr)
        zr_errstack_destroy(reply->error);
    reply->error = nullptr;
}

// The result still belongs to the reply: the caller must not destroy it, and it dangles once the
// reply is finalised. NULL means the reply carries no error.
zr_errstack_t *vd_vnp4_blocklet_reply_get_error(const vd_vnp4_blocklet_reply_t *reply) {
    vd_vnp4_blocklet_reply_check(reply);
    return reply->error;
}

zr_errstack_t *vd_vnp4_blocklet_reply_write(const vd_vnp4_blocklet_reply_t *reply, uint32_t version,
                                            transact_t *t, uint16_t channel,
                                            vd_statistics_t *statistics, zr_log_t *log) {
    vd_vnp4_blocklet_reply_check(reply);
    const vd_parsed_blocklet_t *b = reply->blocklet;
    if (b == nullptr) {
        ZR_ASSERT_FAIL("NULL blocklet check.");
        return nullptr;
    }
    // An error forces the data length to 0, so the sum below and the data write further down both
    // leave the data out, even if the blocklet has some.
    uint32_t data = reply->error == nullptr ? vd_vnp4_blocklet_wire_data_length(b) : 0;
    ZR_ASSERT(data == 0 || b->data != nullptr, "Blocklet data is missing.");
    // The 2 is the flags field. With no error and 100 wire bytes of data, the length is the
    // entry's length + 2 + the size of an empty error stack + 100.
    uint32_t length = vd_vnp4_menu_entry_length(b, version) + 2 +
                      vd_vnp4_error_stack_wire_size(reply->error) + data;
    uint32_t code = version < VNP4_PROTOCOL_V3 ? VNP4_BLOCKLET_REPLY_V2 : VNP4_BLOCKLET_REPLY_V3;
    zr_errstack_t *e = vd_vnp4_write_command(t, channel, code, length);
    if (e == nullptr)
        e = transact_write_u16(t, channel, reply->flags);
    if (e == nullptr)
        e = vd_trans_write_error_stack(t, channel, reply->error);
    if (e == nullptr)
        e = vd_vnp4_write_menu_entry(t, channel, b);
    if (e == nullptr && data > 0 && b->data != nullptr) {
        e = transact_write_nothrow(t, channel, b->data, data);
        if (e == nullptr && statistics != nullptr) {
            vd_statistics_add(statistics, log, VD_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE, data);
            vd_statistics_add(statistics, log, VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, 1);
        }
    }
    if (e == nullptr)
        VD_LOG(log, ZR_LOG_DEBUG_2, "Blocklet reply write");
    return e;
}

// Reading the head apart from the body lets a caller see the code and length before committing a
// buffer. Both outputs are already stored when an unexpected code is refused.
zr_errstack_t *vd_vnp4_blocklet_reply_read_command(transact_t *t, uint16_t channel, uint32_t *code,
                                                   uint32_t *length) {
    if (zr_errstack_t *e = vd_vnp4_read_command(t, channel, code, length))
        return e;
    return *code == VNP4_BLOCKLET_REPLY_V2 || *code == VNP4_BLOCKLET_REPLY_V3
               ? nullptr
               : vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
}

zr_errstack_t *vd_vnp4_blocklet_reply_read_body(vd_vnp4_blocklet_reply_t *reply, uint8_t *buffer,
                                                uint32_t capacity, transact_t *t, uint16_t channel,
                                                vd_statistics_t *statistics, zr_log_t *log,
                                                uint32_t code, uint32_t length) {
    // The guards are not checked here, since they are set only at the end: on entry the reply
    // needs nothing but its blocklet pointer.
    vd_parsed_blocklet_t *b = reply->blocklet;
    if (b == nullptr) {
        ZR_ASSERT_FAIL("NULL blocklet check.");
        return nullptr;
    }
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length);
    uint16_t flags = 0;
    zr_errstack_t *error = nullptr;
    uint32_t data = 0;
    zr_errstack_t *e = vd_vnp4_body_u16(&body, &flags);
    if (e == nullptr)
        e = vd_vnp4_body_error_stack(&body, &error);
    // A V2 length counts VNP4_V2_ENTRY_EXTRA bytes beyond the fields parsed here. They are taken
    // off the remaining count rather than read into a field, so that the end check balances.
    if (e == nullptr && code == VNP4_BLOCKLET_REPLY_V2) {
        e = vd_vnp4_body_require(&body, VNP4_V2_ENTRY_EXTRA);
        body.left -= VNP4_V2_ENTRY_EXTRA;
    }
    uint32_t consumed = 0;
    if (e == nullptr) {
        // Drops any old data pointer before the record is refilled, so an error reply leaves the
        // blocklet without data.
        b->data = nullptr;
        e = vd_vnp4_read_menu_entry(&body, b, &consumed);
    }
    if (e == nullptr && error == nullptr) {
        // The size comes from the entry just read, so the entry has to be parsed first. With a
        // capacity of 1000, an entry announcing 1001 bytes is refused before the buffer is
        // touched.
        data = vd_vnp4_blocklet_wire_data_length(b);
        if (data > capacity)
            e = vd_vnp4_protocol_error(VNP4_TEXT_SETTINGS_MISMATCH);
        if (e == nullptr)
            e = vd_vnp4_body_bytes(&body, buffer, data, VNP4_TEXT_DATA_TIMEOUT);
        if (e == nullptr)
            b->data = buffer;
    }
    if (e == nullptr && !transact_failed(t))
        e = vd_vnp4_body_end(&body);
    // The received error stack is still held only by this function, so it is freed here. The
    // reply's own fields stay as they were, though its blocklet record may already be partly
    // overwritten.
    if (e != nullptr) {
        if (error != nullptr)
            zr_errstack_destroy(error);
        return e;
    }
    vd_vnp4_blocklet_reply_initialise(reply, (flags & VNP4_BLOCKLET_REPLY_FLAG_A) != 0,
                                      (flags & VNP4_BLOCKLET_REPLY_FLAG_B) != 0, b, error);
    if (error == nullptr && statistics != nullptr) {
        vd_statistics_add(statistics, log, VD_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE, data);
        vd_statistics_add(statistics, log, VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 1);
    }
    VD_LOG(log, ZR_LOG_DEBUG_2, "Blocklet reply read");
    return nullptr;
}

zr_errstack_t *vd_vnp4_blocklet_reply_read(vd_vnp4_blocklet_reply_t *reply, uint8_t *buffer,
                                           uint32_t capacity, transact_t *t, uint16_t channel,
                                           vd_statistics_t *statistics, zr_log_t *log) {
    uint32_t code = 0, length = 0;
    if (zr_errstack_t *e = vd_vnp4_blocklet_reply_read_command(t, channel, &code, &length))
        return e;
    return vd_vnp4_blocklet_reply_read_body(reply, buffer, capacity, t, channel, statistics, log,
                                            code, length);
}
