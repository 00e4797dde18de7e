/*
 * Reads and writes the fixed-size messages of a VNP3 transfer and keeps the state of a channel
 * object used by both directions. Outgoing menu headers get a CRC-32 of their value, and the
 * readers verify it, drop markers and reserved codes, and turn a peer's cancel into an error
 * result. Every failure is returned as an error stack that the caller then owns, with NULL meaning
 * success. The cancel handshake runs on the error channel: one side sends its error and waits, and
 * the other answers with an acknowledgement or an error of its own. cancel_state records which
 * side cancelled first and allows this side to start at most one cancel.
 */
#include "engine/vnp/vd_vnp3.h"

#include "engine/vnp/vd_vnp3_int.h"

#include "engine/session/vd_trans.h"
#include "engine/settings/vd_param.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_thread.h"
#include "utility/net/cs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace vd_vnp3_wire;

// Accepts NULL, so that error paths can release results that may never have been made.
void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

// Runs a step that may raise the transaction's failure; that failure becomes a network error.
template <typename Step> zr_errstack_t *guarded(transact_t *t, Step step) {
    // Stays NULL unless step returns, so a raise out of step leaves no result behind.
    zr_errstack_t *e = nullptr;
    try {
        zr_except_scope scope;
        e = step();
    } catch (const zr_raise_t &raised) {
        // Only the transaction's own failure text is absorbed here. Any other raise is not a
        // transport problem and continues to the outer handler.
        if (std::strcmp(raised.text(), transact_error_text) != 0)
            zr_except_raise_further(raised);
        drop(e);
        e = vd_trans_exception_error(t);
    }
    return e;
}

// A failed write comes back as a network error with the message code added in decimal, so
// VNP3_MARKER (0x19008AB1) shows up as 419465905.
zr_errstack_t *send_bytes(transact_t *t, uint16_t channel, const uint8_t *bytes, uint32_t n,
                          uint32_t code) {
    zr_errstack_t *e = transact_write_direct(t, channel, bytes, n, true);
    if (e == nullptr)
        return nullptr;
    vd_trans_network_error(&e);
    zr_errstack_add(e, "Error detected in the VNP protocol.");
    zr_errstack_add(e, "Unable to send data message %" PRIu32 ".", code);
    return e;
}

// Exactly n bytes, or the references of a message that did not all arrive (the count's own
// reference only when one is given).
zr_errstack_t *receive_bytes(transact_t *t, uint16_t channel, uint8_t *bytes, uint32_t n,
                             const char *short_reference, const char *count_reference) {
    bool complete = false;
    // An incomplete message can carry both references. If 7 of 12 bytes arrive and the read
    // reports it incomplete, the first reference makes the error and the count's reference is
    // added to the same stack.
    uint32_t count = 0;
    zr_errstack_t *e = transact_read_exact(t, channel, bytes, n, &complete, &count);
    if (e != nullptr) {
        // A transport failure is kept apart from a short message: it becomes a network error and
        // gets no internal reference.
        vd_trans_network_error(&e);
        return e;
    }
    if (!complete)
        e = vd_vnp_internal_error(short_reference);
    if (count != n && count_reference != nullptr) {
        if (e == nullptr)
            e = vd_vnp_internal_error(count_reference);
        else
            zr_errstack_add(e, "Internal reference #%s.", count_reference);
    }
    return e;
}

} // namespace

// The round and menu sets are separate, and each reader tests only the set of its own channel. A
// code from the other set is passed on to the caller like an ordinary message.
bool vd_vnp3_is_reserved_round_code(uint32_t code) {
    return code == 0x3330EF3B || code == 0x4401DBC2 || code == 0x53BB0915;
}

bool vd_vnp3_is_reserved_menu_code(uint32_t code) {
    return code == 0x27377BA1 || code == 0x30AA4661 || code == 0x4FBAEC76 || code == 0x58003BB1;
}

// The reference tells the failing site apart, since the code and the second line are the same for
// all of them. The caller owns the result.
zr_errstack_t *vd_vnp_internal_error(const char *reference) {
    zr_errstack_t *e = zr_errstack_create(VD_VNP_PROTOCOL_FAILURE, "Internal reference #%s.",
                                          reference != nullptr ? reference : "6C1F8A98");
    zr_errstack_add(e, "Error detected in the VNP protocol.");
    return e;
}

zr_errstack_t *vd_vnp_send_data_message(transact_t *t, uint16_t channel, uint32_t code,
                                        uint64_t value) {
    uint8_t message[VD_VNP_DATA_MESSAGE_SIZE];
    vd_vnp_format_data_message(code, value, message);
    return send_bytes(t, channel, message, sizeof message, code);
}

// Code and value are written only on success. The value is big-endian with its first word in the
// upper half, so a menu header read this way has its value in the upper 32 bits and its check in
// the lower 32. vd_vnp3_channel_verify relies on that split.
zr_errstack_t *vd_vnp_receive_data_message(transact_t *t, uint16_t channel, uint32_t *code,
                                           uint64_t *value) {
    uint8_t message[VD_VNP_DATA_MESSAGE_SIZE];
    zr_errstack_t *e = receive_bytes(t, channel, message, sizeof message, "288A61F3", "828A61FF");
    if (e != nullptr)
        return e;
    *code = get_be32(message);
    *value = uint64_t(get_be32(message + 4)) << 32 | get_be32(message + 8);
    return nullptr;
}

zr_errstack_t *vd_vnp_send_short_data_message(transact_t *t, uint16_t channel, uint32_t code,
                                              uint32_t value) {
    // Two big-endian words, code first. This form has no check word.
    uint8_t message[VD_VNP_SHORT_MESSAGE_SIZE];
    put_be32(message, code);
    put_be32(message + 4, value);
    return send_bytes(t, channel, message, sizeof message, code);
}

// Uses its own pair of references, so a short read on the error channel can be told from one of a
// 12-byte message.
zr_errstack_t *vd_vnp_receive_short_data_message(transact_t *t, uint16_t channel, uint32_t *code,
                                                 uint32_t *value) {
    uint8_t message[VD_VNP_SHORT_MESSAGE_SIZE];
    zr_errstack_t *e = receive_bytes(t, channel, message, sizeof message, "60095BB1", "3A84636F");
    if (e != nullptr)
        return e;
    *code = get_be32(message);
    *value = get_be32(message + 4);
    return nullptr;
}

// The channel object owns crc and borrows the transaction, which has to outlive it. *channel must
// be released with vd_vnp3_channel_destroy.
zr_errstack_t *vd_vnp3_channel_create(transact_t *transaction, uint16_t menu_channel,
                                      uint16_t round_channel, uint16_t error_channel,
                                      vd_vnp3_channel_t **channel) {
    auto *c = new vd_vnp3_channel_t{};
    c->head_guard = VD_VNP3_CHANNEL_HEAD;
    c->transaction = transaction;
    c->menu_channel = menu_channel;
    c->round_channel = round_channel;
    c->error_channel = error_channel;
    c->crc = sgf_create(SGF_CRC32);
    c->cancel_state = VD_VNP3_NOT_CANCELLED;
    c->marker_value = VNP3_MARKER_VALUE;
    c->markers_sent = 0;
    // Without a stream both starting counts are 0. Otherwise they hold what the stream had already
    // carried, so that the observers report only traffic from here on.
    cs_t *stream = transact_get_cs(transaction);
    c->bytes_read_at_start = stream != nullptr ? cs_get_bytes_read(stream) : 0;
    c->bytes_written_at_start = stream != nullptr ? cs_get_bytes_written(stream) : 0;
    c->tail_guard = VD_VNP3_CHANNEL_TAIL;
    *channel = c;
    return nullptr;
}

// The guards at both ends of the struct catch a wrong pointer, an overwrite or a channel already
// destroyed. The return after the NULL assertion keeps the guards from being read if the assertion
// lets execution continue.
void vd_vnp3_channel_check(const vd_vnp3_channel_t *channel) {
    ZR_ASSERT(channel != nullptr, "NULL.");
    if (channel == nullptr)
        return;
    ZR_ASSERT(channel->head_guard == VD_VNP3_CHANNEL_HEAD, "Magic 1.");
    ZR_ASSERT(channel->tail_guard == VD_VNP3_CHANNEL_TAIL, "Magic 2.");
}

void vd_vnp3_channel_destroy(vd_vnp3_channel_t *channel) {
    if (channel == nullptr)
        return;
    vd_vnp3_channel_check(channel);
    // The guards are replaced before the memory is released, so a late use that still finds this
    // memory unchanged fails the check.
    channel->head_guard = VD_VNP3_CHANNEL_HEAD_DEAD;
    channel->tail_guard = VD_VNP3_CHANNEL_TAIL_DEAD;
    sgf_destroy(channel->crc);
    delete channel;
}

// True whichever side cancelled. vd_vnp3_channel_peer_cancelled narrows it to a cancel that a
// reader here received.
bool vd_vnp3_channel_is_cancelled(const vd_vnp3_channel_t *channel) {
    vd_vnp3_channel_check(channel);
    return channel->cancel_state != VD_VNP3_NOT_CANCELLED;
}

bool vd_vnp3_channel_peer_cancelled(const vd_vnp3_channel_t *channel) {
    vd_vnp3_channel_check(channel);
    return channel->cancel_state == VD_VNP3_PEER_CANCELLED;
}

// The value is hashed as its four big-endian bytes, the same form it has on the wire, so both
// sides get the same CRC whatever their native byte order. The code is not covered by the check.
uint32_t vd_vnp3_channel_check_value(vd_vnp3_channel_t *channel, uint32_t value) {
    uint8_t bytes[4];
    uint8_t digest[4];
    put_be32(bytes, value);
    sgf_hash_buffer(channel->crc, bytes, sizeof bytes, digest);
    return get_be32(digest);
}

zr_errstack_t *vd_vnp3_channel_send_round(vd_vnp3_channel_t *channel, uint32_t code,
                                          uint64_t value) {
    vd_vnp3_channel_check(channel);
    // vd_check_cancel turns a cancelled operation into an error before anything is sent. The
    // handshake functions bypass this test, because they have to be able to write after a
    // cancellation.
    if (zr_errstack_t *e = vd_check_cancel(nullptr))
        return e;
    return vd_vnp_send_data_message(channel->transaction, channel->round_channel, code, value);
}

// Fills exactly 12 bytes: code, value, check. For VNP3_MENU with value 5 the header begins 21 49
// 25 A1 00 00 00 05, followed by the CRC of the last four of those bytes. On a cancelled operation
// the buffer is left untouched.
zr_errstack_t *vd_vnp3_channel_build_menu_header(vd_vnp3_channel_t *channel, uint32_t code,
                                                 uint32_t value, uint8_t *header) {
    vd_vnp3_channel_check(channel);
    if (zr_errstack_t *e = vd_check_cancel(nullptr))
        return e;
    put_be32(header, code);
    put_be32(header + 4, value);
    put_be32(header + 8, vd_vnp3_channel_check_value(channel, value));
    return nullptr;
}

zr_errstack_t *vd_vnp3_channel_send_menu(vd_vnp3_channel_t *channel, uint32_t code,
                                         uint32_t value) {
    uint8_t header[VD_VNP_DATA_MESSAGE_SIZE];
    if (zr_errstack_t *e = vd_vnp3_channel_build_menu_header(channel, code, value, header))
        return e;
    return send_bytes(channel->transaction, channel->menu_channel, header, sizeof header, code);
}

// Has no cancel test, since acknowledgements must still go out while an operation is being
// cancelled.
zr_errstack_t *vd_vnp3_channel_send_error_message(vd_vnp3_channel_t *channel, uint32_t code,
                                                  uint32_t value) {
    vd_vnp3_channel_check(channel);
    return vd_vnp_send_short_data_message(channel->transaction, channel->error_channel, code,
                                          value);
}

// *value is stored before the check is compared, so after an error it holds an unverified number
// and must not be used.
zr_errstack_t *vd_vnp3_channel_verify(vd_vnp3_channel_t *channel, uint64_t message_value,
                                      uint32_t *value) {
    vd_vnp3_channel_check(channel);
    *value = uint32_t(message_value >> 32);
    if (vd_vnp3_channel_check_value(channel, *value) != uint32_t(message_value))
        return vd_vnp_internal_error("90B376AD");
    return nullptr;
}

zr_errstack_t *vd_vnp3_read_exact(transact_t *t, uint16_t channel, uint8_t *buffer, uint64_t n,
                                  const char *reference) {
    // Zero bytes succeed without touching the transaction, which lets callers pass an empty
    // remainder or trailer directly.
    if (n == 0)
        return nullptr;
    // The transaction takes a 32-bit count. A larger length is refused here, as the cast below
    // would shorten it and leave the channel out of step.
    if (n > UINT32_MAX)
        return vd_vnp_internal_error(reference);
    bool complete = false;
    uint32_t count = 0;
    zr_errstack_t *e = transact_read_exact(t, channel, buffer, uint32_t(n), &complete, &count);
    if (e != nullptr) {
        vd_trans_network_error(&e);
        return e;
    }
    return complete ? nullptr : vd_vnp_internal_error(reference);
}

zr_errstack_t *vd_vnp3_channel_skip_trailer(transact_t *t, uint16_t channel, uint64_t length) {
    // A reserved code's trailer is at most a megabyte; anything longer is no peer of ours.
    if (length > VNP3_RESERVED_TRAILER_LIMIT)
        return vd_vnp_internal_error("C4D51A07");
    return vd_vnp3_read_exact(t, channel, nullptr, length, "9033D1BE");
}

// Sends one marker on the menu channel, with a check, and one on the round channel, without. Both
// readers call this after each successful read, and markers_sent makes all calls after the first
// do nothing.
zr_errstack_t *vd_vnp3_channel_send_markers(vd_vnp3_channel_t *channel) {
    vd_vnp3_channel_check(channel);
    if (channel->markers_sent != 0)
        return nullptr;
    // Set before the writes, so a failed attempt is not repeated by the next read.
    channel->markers_sent = 1;
    uint8_t header[VD_VNP_DATA_MESSAGE_SIZE];
    put_be32(header, VNP3_MARKER);
    put_be32(header + 4, channel->marker_value);
    put_be32(header + 8, vd_vnp3_channel_check_value(channel, channel->marker_value));
    if (zr_errstack_t *e = send_bytes(channel->transaction, channel->menu_channel, header,
                                      sizeof header, VNP3_MARKER))
        return e;
    return vd_vnp_send_data_message(channel->transaction, channel->round_channel, VNP3_MARKER_ROUND,
                                    channel->marker_value);
}

namespace {

// The peer's answer on the error channel: *peer its error, or NULL for an acknowledgement;
// the result is this side's failure.
zr_errstack_t *receive_peer_error(vd_vnp3_channel_t *c, zr_errstack_t **peer) {
    *peer = nullptr;
    // Reading can raise the transaction's failure as well as return an error, so the whole
    // exchange runs inside guarded and both come back as a result.
    transact_t *t = c->transaction;
    return guarded(t, [&]() -> zr_errstack_t * {
        uint32_t code = 0, length = 0;
        if (zr_errstack_t *e =
                vd_vnp_receive_short_data_message(t, c->error_channel, &code, &length))
            return e;
        if (code == VNP3_CANCEL_ACK)
            return nullptr;
        if (code != VNP3_ERROR)
            return vd_vnp_internal_error("D21118C2");
        // The range is checked before a byte of the payload is awaited.
        if (length < VNP3_ERROR_PAYLOAD_MIN || length > VNP3_ERROR_PAYLOAD_MAX)
            return vd_vnp_internal_error("7E2B90C4");
        uint8_t word[4];
        if (zr_errstack_t *e = vd_vnp3_read_exact(t, c->error_channel, word, 4, "F188CB28"))
            return e;
        // One line of an error stack holds no more than this; the rest of the text is read and
        // dropped, so that nothing sized by the peer is kept.
        char text[ZR_ERRSTACK_FRAME_SIZE] = {};
        // The payload is a 4-byte error code followed by the text. A length of 14 leaves 10 bytes
        // of text, and the minimum of 4 leaves none, in which case both reads below return at once
        // and the text stays empty.
        uint32_t rest = length - 4;
        // One byte of the zeroed buffer is kept back, so the text is terminated even when the peer
        // sent no NUL or more than fits.
        uint32_t kept = std::min<uint32_t>(rest, sizeof text - 1);
        if (zr_errstack_t *e = vd_vnp3_read_exact(
                t, c->error_channel, reinterpret_cast<uint8_t *>(text), kept, "F188CB28"))
            return e;
        // The remainder must be consumed, or the next short message would be read from the middle
        // of this text.
        if (zr_errstack_t *e =
                vd_vnp3_read_exact(t, c->error_channel, nullptr, rest - kept, "F188CB28"))
            return e;
        *peer = zr_errstack_create(get_be32(word), "%s", text);
        return nullptr;
    });
}

// Sends the error (a protocol error when none is given, *made) and waits for the answer.
zr_errstack_t *send_error_and_wait(vd_vnp3_channel_t *c, zr_errstack_t *error, zr_errstack_t **made,
                                   zr_errstack_t **peer) {
    *made = nullptr;
    *peer = nullptr;
    // An error made here is handed back through *made for the caller to release. An error passed
    // in stays the caller's.
    if (error == nullptr)
        error = *made = vd_vnp_internal_error("49AB3CF1");
    transact_t *t = c->transaction;
    std::string text = zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_LOG);
    // The 5 bytes are the 4-byte code and the closing NUL. Text is cut to 1048571 bytes, which
    // gives a length of exactly 1048576, the most a receiver accepts.
    if (text.size() > VNP3_ERROR_PAYLOAD_MAX - 5)
        text.resize(VNP3_ERROR_PAYLOAD_MAX - 5);
    // A nine-character text is announced as 4 + 9 + 1 = 14 bytes. This must match what is written
    // below, because the receiver reads by this count.
    uint32_t length = uint32_t(4 + text.size() + 1);
    if (zr_errstack_t *e = vd_vnp_send_short_data_message(t, c->error_channel, VNP3_ERROR, length))
        return e;
    // Each step runs only if the one before succeeded, so the first failure is the one reported.
    zr_errstack_t *e = transact_write_u32(t, c->error_channel, zr_errstack_get_code(error));
    if (e == nullptr)
        e = transact_flush_nothrow(t, c->error_channel);
    if (e == nullptr)
        e = transact_write_nothrow(t, c->error_channel, text.c_str(), uint32_t(text.size() + 1));
    if (e == nullptr)
        e = transact_flush_nothrow(t, c->error_channel);
    if (e != nullptr) {
        vd_trans_network_error(&e);
        return e;
    }
    return receive_peer_error(c, peer);
}

// A peer's cancel met by a reader: its error, acknowledged.
zr_errstack_t *take_peer_cancel(vd_vnp3_channel_t *c) {
    // Recorded before the exchange, so the channel counts as cancelled even if reading the peer's
    // error fails, and vd_vnp3_channel_cancel will then refuse to start a second handshake.
    c->cancel_state = VD_VNP3_PEER_CANCELLED;
    zr_errstack_t *peer = nullptr;
    zr_errstack_t *e = receive_peer_error(c, &peer);
    if (e == nullptr)
        e = vd_vnp3_channel_send_error_message(c, VNP3_CANCEL_ACK, VNP3_DEADBEEF);
    // If the acknowledgement cannot be sent, that failure replaces the peer's error, which is
    // released here.
    if (e != nullptr) {
        drop(peer);
        return e;
    }
    // A cancel is never a success, even when the peer sent no reason.
    return peer != nullptr ? peer : vd_vnp_internal_error("A1C4E6B2");
}

} // namespace

// The peer's error and a failure on this side come back the same way, so the pointer alone does
// not tell them apart. No acknowledgement is sent and cancel_state is not changed.
zr_errstack_t *vd_vnp3_channel_receive_error(vd_vnp3_channel_t *channel) {
    vd_vnp3_channel_check(channel);
    zr_errstack_t *peer = nullptr;
    zr_errstack_t *e = receive_peer_error(channel, &peer);
    return e != nullptr ? e : peer;
}

// The error exchange without the cancel messages, leaving cancel_state alone. When the peer
// acknowledges a given error the result is NULL, unlike vd_vnp3_channel_cancel, which returns a
// copy. When no error was given, the one made for it is returned.
zr_errstack_t *vd_vnp3_channel_send_error(vd_vnp3_channel_t *channel, zr_errstack_t *error) {
    vd_vnp3_channel_check(channel);
    zr_errstack_t *made = nullptr, *peer = nullptr;
    zr_errstack_t *e = send_error_and_wait(channel, error, &made, &peer);
    if (e != nullptr) {
        drop(made);
        drop(peer);
        return e;
    }
    if (peer != nullptr) {
        drop(made);
        return peer;
    }
    return made;
}

zr_errstack_t *vd_vnp3_channel_cancel(vd_vnp3_channel_t *channel, zr_errstack_t *error) {
    vd_vnp3_channel_check(channel);
    // A cancel can start only once, and not after the peer's. A second handshake would wait on the
    // error channel for an answer to an exchange that is already over.
    if (channel->cancel_state != VD_VNP3_NOT_CANCELLED) {
        ZR_ASSERT_FAIL("Not in cancel pending state");
        return vd_vnp_internal_error(nullptr);
    }
    // Changed before the first write, so a cancel that fails halfway still counts as made.
    channel->cancel_state = VD_VNP3_WE_CANCELLED;
    transact_t *t = channel->transaction;
    // On both channels, so that the peer sees it whichever it is reading.
    zr_errstack_t *e =
        vd_vnp_send_data_message(t, channel->round_channel, VNP3_CANCEL_ROUND, VNP3_DEADBEEF2);
    if (e == nullptr)
        e = vd_vnp_send_data_message(t, channel->menu_channel, VNP3_CANCEL, VNP3_DEADBEEF2);
    if (e != nullptr)
        return e;
    zr_errstack_t *made = nullptr, *peer = nullptr;
    e = send_error_and_wait(channel, error, &made, &peer);
    if (e != nullptr) {
        drop(made);
        drop(peer);
        return e;
    }
    if (peer != nullptr) {
        drop(made);
        return peer;
    }
    // The caller keeps the error it passed in and also owns this result, hence the copy. If made
    // is NULL, an error was given, so there is something to copy.
    return made != nullptr ? made : zr_errstack_copy(error);
}

zr_errstack_t *vd_vnp3_channel_receive_round(vd_vnp3_channel_t *channel, uint32_t *code,
                                             uint64_t *value) {
    vd_vnp3_channel_check(channel);
    transact_t *t = channel->transaction;
    zr_errstack_t *e = vd_vnp_receive_data_message(t, channel->round_channel, code, value);
    // Loops because several markers or reserved messages can precede a real one. The trailer of a
    // reserved code has to be read off before the next header, and a marker has none.
    while (e == nullptr && (*code == VNP3_MARKER_ROUND || vd_vnp3_is_reserved_round_code(*code))) {
        if (*code != VNP3_MARKER_ROUND)
            e = vd_vnp3_channel_skip_trailer(t, channel->round_channel, *value);
        if (e == nullptr)
            e = vd_vnp_receive_data_message(t, channel->round_channel, code, value);
    }
    if (e == nullptr && *code == VNP3_CANCEL_ROUND)
        return take_peer_cancel(channel);
    // Reached only with a message for the caller. A cancel returns above, so no markers are sent
    // in answer to it.
    if (e == nullptr)
        e = vd_vnp3_channel_send_markers(channel);
    return e;
}

// Like the round reader, but the value is 32 bits and is verified before use. On success *value
// holds the checked number.
zr_errstack_t *vd_vnp3_channel_receive_menu(vd_vnp3_channel_t *channel, uint32_t *code,
                                            uint32_t *value) {
    vd_vnp3_channel_check(channel);
    transact_t *t = channel->transaction;
    uint64_t message = 0;
    zr_errstack_t *e = vd_vnp_receive_data_message(t, channel->menu_channel, code, &message);
    while (e == nullptr && (*code == VNP3_MARKER || vd_vnp3_is_reserved_menu_code(*code))) {
        // The check comes before the skip, so a damaged length is never used to decide how many
        // bytes to discard.
        e = vd_vnp3_channel_verify(channel, message, value);
        // A trailer follows its header on the same channel.
        if (e == nullptr && *code != VNP3_MARKER)
            e = vd_vnp3_channel_skip_trailer(t, channel->menu_channel, *value);
        if (e == nullptr)
            e = vd_vnp_receive_data_message(t, channel->menu_channel, code, &message);
    }
    // Tested ahead of the verification below, because a cancel carries VNP3_DEADBEEF2, whose lower
    // half is not a check of its upper half.
    if (e == nullptr && *code == VNP3_CANCEL)
        return take_peer_cancel(channel);
    if (e == nullptr)
        e = vd_vnp3_channel_verify(channel, message, value);
    if (e == nullptr)
        e = vd_vnp3_channel_send_markers(channel);
    return e;
}

// A NULL result with *have_message false means that nothing was ready. *code and *value may still
// have been overwritten by a skipped marker or reserved message. Unlike the blocking readers, this
// one does not send markers.
zr_errstack_t *vd_vnp3_channel_drain_menu(vd_vnp3_channel_t *channel, uint16_t channel_number,
                                          bool *have_message, uint32_t *code, uint32_t *value) {
    vd_vnp3_channel_check(channel);
    *have_message = false;
    transact_t *t = channel->transaction;
    // Tested again after each skipped message, so a header is never waited for. With 30 bytes
    // buffered and two markers at the front, both are taken, and the 6 bytes left stay for a later
    // call.
    while (transact_available(t, channel_number) >= VD_VNP_DATA_MESSAGE_SIZE) {
        uint64_t message = 0;
        if (zr_errstack_t *e = vd_vnp_receive_data_message(t, channel_number, code, &message))
            return e;
        // The cancel carries no check: it ends the drain with the peer's error.
        if (*code == VNP3_CANCEL)
            return take_peer_cancel(channel);
        if (zr_errstack_t *e = vd_vnp3_channel_verify(channel, message, value))
            return e;
        if (*code == VNP3_MARKER)
            continue;
        // Only the header is known to be buffered, so skipping the trailer may wait for the rest
        // of it.
        if (vd_vnp3_is_reserved_menu_code(*code)) {
            if (zr_errstack_t *e = vd_vnp3_channel_skip_trailer(t, channel_number, *value))
                return e;
            continue;
        }
        *have_message = true;
        return nullptr;
    }
    return nullptr;
}

// transact_poll reports through a raise rather than a result. guarded turns the transaction's
// failure into a network error and lets other raises through.
zr_errstack_t *vd_vnp3_channel_poll(vd_vnp3_channel_t *channel) {
    vd_vnp3_channel_check(channel);
    transact_t *t = channel->transaction;
    return guarded(t, [&]() -> zr_errstack_t * {
        transact_poll(t);
        return nullptr;
    });
}

zr_errstack_t *vd_vnp3_channel_skip_data_crc(vd_vnp3_channel_t *channel) {
    vd_vnp3_channel_check(channel);
    return transact_disable_data_crc(channel->transaction, channel->menu_channel);
}

namespace {

// Writes a decimal string into value, which must have room for 128 bytes. It reports the
// difference from the count taken at creation, so a start of 1000 and a present count of 1500 give
// "500".
zr_errstack_t *observe_count(void *context, char *value, bool received) {
    auto *c = static_cast<vd_vnp3_channel_t *>(context);
    vd_vnp3_channel_check(c);
    cs_t *stream = transact_get_cs(c->transaction);
    uint64_t now = 0, start = 0;
    if (stream != nullptr) {
        now = received ? cs_get_bytes_read(stream) : cs_get_bytes_written(stream);
        start = received ? c->bytes_read_at_start : c->bytes_written_at_start;
    }
    std::memset(value, 0, 128);
    // A count below its starting point is shown as 0, as the unsigned subtraction would otherwise
    // wrap to a huge number. Without a stream both are 0 as well.
    std::snprintf(value, 128, "%" PRIu64, now >= start ? now - start : 0);
    return nullptr;
}

} // namespace

zr_errstack_t *vd_vnp3_channel_observe_rx(void *context, char *value) {
    return observe_count(context, value, true);
}

zr_errstack_t *vd_vnp3_channel_observe_tx(void *context, char *value) {
    return observe_count(context, value, false);
}
