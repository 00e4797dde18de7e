// VNP4 framing: command heads, bounded bodies, tags on the wire, statistics observations and
// the cancel messages.
#include "engine/vnp/vd_vnp4_common.h"

#include "engine/session/vd_trans.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "utility/net/cs.h"
#include "utility/core/zr_assert.h"

#include <cinttypes>
#include <cstdio>

// Turns VNP4 messages into channel reads and writes. A reader takes the command head, opens a body
// with the length the head claims, and reads fields that are each charged against the bytes left;
// the end step then skips a surplus or refuses a deficit. Writers go the other way and must know
// the body's size before they send the head. The tag and cancel functions are built on these
// steps, and the observation functions at the end only publish counters. Errors are returned as
// stacks, null meaning success.
zr_errstack_t *vd_vnp4_protocol_error(const char *text) {
    return zr_errstack_create(VNP4_PROTOCOL_ERROR, "%s", text);
}

// Nothing is flushed here, so the caller flushes once the body is written. The length must match
// what the body will count, since the reader relies on it to find the next command.
zr_errstack_t *vd_vnp4_write_command(transact_t *t, uint16_t channel, uint32_t code,
                                     uint32_t length) {
    zr_errstack_t *e = transact_write_u32(t, channel, code);
    return e != nullptr ? e : transact_write_u32(t, channel, length);
}

// When the code cannot be read, *length is left as it was.
zr_errstack_t *vd_vnp4_read_command(transact_t *t, uint16_t channel, uint32_t *code,
                                    uint32_t *length) {
    zr_errstack_t *e = transact_read_u32(t, channel, code);
    return e != nullptr ? e : transact_read_u32(t, channel, length);
}

// The count is held in 64 signed bits, so any 32-bit length fits and an overdrawn body can show as
// negative. Only the pointer to short_text is kept, so the text must outlive the body.
void vd_vnp4_body_begin(vd_vnp4_body_t *body, transact_t *t, uint16_t channel, uint32_t length,
                        const char *short_text) {
    body->transaction = t;
    body->channel = channel;
    body->left = length;
    body->short_text = short_text;
}

zr_errstack_t *vd_vnp4_body_require(const vd_vnp4_body_t *body, uint64_t n) {
    // The sign is tested before the cast, because -1 as uint64_t would be a huge number and pass
    // any check.
    return body->left >= 0 && uint64_t(body->left) >= n ? nullptr
                                                        : vd_vnp4_protocol_error(body->short_text);
}

namespace {

// The width charged comes from the type of value, so it always matches the reader passed in: 2
// bytes for uint16_t, 8 for uint64_t.
template <typename T, typename Read>
zr_errstack_t *field(vd_vnp4_body_t *body, T *value, Read read) {
    if (zr_errstack_t *e = vd_vnp4_body_require(body, sizeof(T)))
        return e;
    // Charged before the read, so after a failed read the count no longer tells the position in
    // the channel; the body should then be given up.
    body->left -= int64_t(sizeof(T));
    return read(body->transaction, body->channel, value);
}

} // namespace

zr_errstack_t *vd_vnp4_body_u8(vd_vnp4_body_t *body, uint8_t *value) {
    return field(body, value, transact_read_u8);
}
zr_errstack_t *vd_vnp4_body_u16(vd_vnp4_body_t *body, uint16_t *value) {
    return field(body, value, transact_read_u16);
}
zr_errstack_t *vd_vnp4_body_u32(vd_vnp4_body_t *body, uint32_t *value) {
    return field(body, value, transact_read_u32);
}
zr_errstack_t *vd_vnp4_body_u64(vd_vnp4_body_t *body, uint64_t *value) {
    return field(body, value, transact_read_u64);
}

zr_errstack_t *vd_vnp4_body_bytes(vd_vnp4_body_t *body, void *buffer, uint32_t n,
                                  const char *missing_text) {
    if (zr_errstack_t *e = vd_vnp4_body_require(body, n))
        return e;
    body->left -= n;
    // An empty field succeeds without touching the channel, so it cannot wait for input.
    if (n == 0)
        return nullptr;
    bool complete = false;
    uint32_t count = 0;
    if (zr_errstack_t *e =
            transact_read_exact(body->transaction, body->channel, buffer, n, &complete, &count))
        return e;
    return complete ? nullptr : vd_vnp4_protocol_error(missing_text);
}

// The stack's length is not known beforehand, so the reader is given the rest of the body as its
// limit. An overdrawn body gives a limit of 0.
zr_errstack_t *vd_vnp4_body_error_stack(vd_vnp4_body_t *body, zr_errstack_t **error) {
    *error = nullptr;
    uint64_t limit = body->left > 0 ? uint64_t(body->left) : 0;
    zr_errstack_t *e =
        vd_trans_read_error_stack_within(body->transaction, body->channel, limit, error);
    if (e != nullptr) {
        // A form that does not fit the body is the peer's fault, not the connection's.
        if (!transact_failed(body->transaction) &&
            zr_errstack_get_code(e) == VD_TRANS_NETWORK_FAILURE) {
            zr_errstack_set_code(e, VNP4_PROTOCOL_ERROR);
            zr_errstack_add(e, "%s", body->short_text);
        }
        return e;
    }
    // The charge is worked out again from the decoded stack. Should it exceed what was left, the
    // count goes negative and vd_vnp4_body_end refuses the body.
    body->left -= vd_vnp4_error_stack_wire_size(*error);
    return nullptr;
}

zr_errstack_t *vd_vnp4_check_bytes_left(transact_t *t, uint16_t channel, int64_t left) {
    if (left < 0)
        return vd_vnp4_protocol_error(VNP4_TEXT_INCORRECT_BYTES);
    vd_vnp4_body_t rest;
    // Opened with 0 because the length parameter has only 32 bits; the real 64-bit count is set
    // right after.
    vd_vnp4_body_begin(&rest, t, channel, 0);
    rest.left = left;
    // A newer peer's longer body: its tail is read and dropped, in pieces a 32-bit count holds.
    while (rest.left > 0) {
        // A rest of 4294967295 goes in three pieces: 2147483647 twice, then 1.
        uint32_t n = uint32_t(rest.left > INT32_MAX ? INT32_MAX : rest.left);
        if (zr_errstack_t *e = vd_vnp4_body_bytes(&rest, nullptr, n, VNP4_TEXT_INCORRECT_BYTES))
            return e;
    }
    return nullptr;
}

zr_errstack_t *vd_vnp4_body_end(vd_vnp4_body_t *body) {
    zr_errstack_t *e = body->left < 0
                           ? vd_vnp4_protocol_error(body->short_text)
                           : vd_vnp4_check_bytes_left(body->transaction, body->channel, body->left);
    // Cleared so that a second call finds nothing to skip and does not eat into the next command.
    if (e == nullptr)
        body->left = 0;
    return e;
}

// The 4 is the length word in front of the stack.
uint32_t vd_vnp4_error_stack_wire_size(zr_errstack_t *error) {
    return 4 + vd_trans_error_stack_length(error);
}

uint32_t vd_vnp4_tag_wire_size(const vd_blob_tag_t *tag) {
    return tag != nullptr ? vd_blob_tag_get_width(tag) + 1 : 1;
}

// NULL and a tag of width 0 write the same single byte, so the reader cannot tell them apart.
zr_errstack_t *vd_vnp4_write_tag(transact_t *t, uint16_t channel, const vd_blob_tag_t *tag) {
    uint32_t width = tag != nullptr ? vd_blob_tag_get_width(tag) : 0;
    zr_errstack_t *e = transact_write_u8(t, channel, uint8_t(width));
    if (e == nullptr && width > 0)
        e = transact_write_nothrow(t, channel, vd_blob_tag_get_data(tag), width);
    return e;
}

zr_errstack_t *vd_vnp4_read_tag(vd_vnp4_body_t *body, uint8_t *bytes, uint32_t *width) {
    *width = 0;
    uint8_t w = 0;
    if (zr_errstack_t *e = vd_vnp4_body_u8(body, &w))
        return e;
    // A width byte can claim up to 255, but the caller's buffer holds VNP4_MAX_TAG_WIDTH bytes, so
    // this test must come before the bytes are read.
    if (w > VNP4_MAX_TAG_WIDTH)
        return vd_vnp4_protocol_error(VNP4_TEXT_INCORRECT_BYTES);
    if (zr_errstack_t *e = vd_vnp4_body_bytes(body, bytes, w, VNP4_TEXT_TAG_TIMEOUT))
        return e;
    *width = w;
    return nullptr;
}

zr_errstack_t *vd_vnp4_read_tag_record(vd_vnp4_body_t *body, bool always, vd_blob_tag_t **tag) {
    *tag = nullptr;
    uint8_t bytes[VNP4_MAX_TAG_WIDTH];
    uint32_t width = 0;
    if (zr_errstack_t *e = vd_vnp4_read_tag(body, bytes, &width))
        return e;
    // With always set, a width of 0 still gives a record, so the caller can count on a non-null
    // result from the wire's empty tag.
    if (width > 0 || always)
        *tag = vd_blob_tag_create(bytes, width);
    return nullptr;
}

// Stops after the "No" when the statistics are not valid, so the counters are never published with
// meaningless values.
void vd_vnp4_observe_operation_statistics(zr_observe_t *observe,
                                          const vd_operation_statistics_t *statistics) {
    if (observe == nullptr) {
        ZR_ASSERT_FAIL("NULL observe object.");
        return;
    }
    bool valid = statistics->valid != 0;
    zr_observe_update(observe, "Operation stats are valid", valid ? "Yes" : "No", 0);
    if (!valid)
        return;
    const struct {
        const char *name;
        uint64_t value;
    } counters[] = {{"Input bytes", statistics->input_bytes},
                    {"Unique bytes pre-compression", statistics->unique_bytes_before},
                    {"Unique bytes post-compression", statistics->unique_bytes_after}};
    // Hint 0 went to the validity line; the counters follow as 1, 2 and 3 in table order.
    uint32_t hint = 1;
    for (const auto &c : counters) {
        char text[32];
        snprintf(text, sizeof text, "%" PRIu64, c.value);
        zr_observe_update(observe, c.name, text, hint++);
    }
}

// The counts before are the connection's totals at the start: 1000 then and 1500 now publishes
// 500. Without a stream both directions show 0.
void vd_vnp4_observe_transfer(zr_observe_t *observe, cs_t *stream, uint64_t read_before,
                              uint64_t written_before, uint64_t pre_dedup) {
    const uint64_t values[] = {
        stream != nullptr ? cs_get_bytes_written(stream) - written_before : 0,
        stream != nullptr ? cs_get_bytes_read(stream) - read_before : 0, pre_dedup};
    // Paired with values by index, so the two arrays must keep the same order.
    const uint32_t names[] = {VD_VNP_OBSERVE_ACTUAL_TX, VD_VNP_OBSERVE_ACTUAL_RX,
                              VD_VNP_OBSERVE_PRE_DEDUP_TX};
    for (int i = 0; i < 3; i++) {
        char text[32];
        snprintf(text, sizeof text, "%" PRIu64, values[i]);
        vd_vnp_observe_value(observe, text, names[i]);
    }
}

// The head goes first, so the stack is measured before it is written; both must agree on its size.
zr_errstack_t *vd_vnp4_write_cancel(transact_t *t, uint16_t channel, zr_errstack_t *error) {
    zr_errstack_t *e =
        vd_vnp4_write_command(t, channel, VNP4_CANCEL, vd_vnp4_error_stack_wire_size(error));
    if (e == nullptr)
        e = vd_trans_write_error_stack(t, channel, error);
    return e != nullptr ? e : transact_flush_nothrow(t, channel);
}

// The caller gets either an error or the peer's stack, never both.
zr_errstack_t *vd_vnp4_read_cancel_body(transact_t *t, uint16_t channel, uint32_t length,
                                        zr_errstack_t **error) {
    vd_vnp4_body_t body;
    vd_vnp4_body_begin(&body, t, channel, length);
    zr_errstack_t *e = vd_vnp4_body_error_stack(&body, error);
    if (e == nullptr)
        e = vd_vnp4_body_end(&body);
    // The stack may have been read before the end rule failed; it is freed here because a caller
    // that sees a failure would not expect to own it.
    if (e != nullptr && *error != nullptr) {
        zr_errstack_destroy(*error);
        *error = nullptr;
    }
    return e;
}

zr_errstack_t *vd_vnp4_write_cancel_reply(transact_t *t, uint16_t channel) {
    zr_errstack_t *e = vd_vnp4_write_command(t, channel, VNP4_CANCEL_REPLY, 0);
    return e != nullptr ? e : transact_flush_nothrow(t, channel);
}

// A 302 with a body is refused as well, since its bytes would stay unread in the channel.
zr_errstack_t *vd_vnp4_read_cancel_reply(transact_t *t, uint16_t channel) {
    uint32_t code = 0, length = 0;
    if (zr_errstack_t *e = vd_vnp4_read_command(t, channel, &code, &length))
        return e;
    return code == VNP4_CANCEL_REPLY && length == 0
               ? nullptr
               : vd_vnp4_protocol_error(VNP4_TEXT_UNEXPECTED_COMMAND);
}
