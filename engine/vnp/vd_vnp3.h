// The VNP3 message layer: the 12- and 8-byte data messages both protocols share, the protocol
// error, and the channel object through which the VNP3 sender and receiver talk on three
// channels of one transaction (menu, round and error), with its checked headers, markers,
// reserved codes and the cancel handshake.
#pragma once

#include "filters/signature/signature.h"
#include "utility/core/zr_errstack.h"
#include "utility/net/transact.h"

#include <cstdint>

// Message codes. Menu channel: every header carries a check except the cancel's.
inline constexpr uint32_t VNP3_FIRST_MENU = 0x1CA11F03;
inline constexpr uint32_t VNP3_MENU = 0x214925A1;
inline constexpr uint32_t VNP3_MENU_REPLY = 0x6EE48611;
inline constexpr uint32_t VNP3_DATA_READY = 0x37A1E34F;
inline constexpr uint32_t VNP3_BLOCKLET_DATA_V1 = 0x491088A4;
inline constexpr uint32_t VNP3_BLOCKLET_DATA_V2 = 0x144109A3;
inline constexpr uint32_t VNP3_RESEND_REQUEST = 0x110016AC;
inline constexpr uint32_t VNP3_RESEND_ACK = 0x12AF0014;
inline constexpr uint32_t VNP3_MARKER = 0x19008AB1;
inline constexpr uint32_t VNP3_CANCEL = 0x729071BB;
// Round channel.
inline constexpr uint32_t VNP3_ROUND = 0x15966091;
inline constexpr uint32_t VNP3_PROGRESS = 0x339901B3;
inline constexpr uint32_t VNP3_RESEND_REQUEST_ROUND = 0x57103D1B;
inline constexpr uint32_t VNP3_RESEND_ACK_ROUND = 0x66307B93;
inline constexpr uint32_t VNP3_BLOB_OFFER = 0x1D087311;
inline constexpr uint32_t VNP3_BLOB_OFFER_ACK = 0x22001DE2;
inline constexpr uint32_t VNP3_FINISH = 0x2EB09122;
inline constexpr uint32_t VNP3_MARKER_ROUND = 0x7CCA20FC;
inline constexpr uint32_t VNP3_CANCEL_ROUND = 0x41028831;
// Error channel (short messages).
inline constexpr uint32_t VNP3_ERROR = 0x28215BC0;
inline constexpr uint32_t VNP3_CANCEL_ACK = 0x197BACCC;

inline constexpr uint32_t VNP3_DEADBEEF = 0xDEADBEEF;
inline constexpr uint64_t VNP3_DEADBEEF2 = 0xDEADBEEFDEADBEEFull;
inline constexpr uint32_t VNP3_MARKER_VALUE = 1;

// Codes no part of this system sends; a reader skips them with a trailer of their value's bytes.
bool vd_vnp3_is_reserved_round_code(uint32_t code);
bool vd_vnp3_is_reserved_menu_code(uint32_t code);

// The largest trailer of a reserved code, and the range of an error payload.
inline constexpr uint64_t VNP3_RESERVED_TRAILER_LIMIT = 1048576;
inline constexpr uint32_t VNP3_ERROR_PAYLOAD_MIN = 4;
inline constexpr uint32_t VNP3_ERROR_PAYLOAD_MAX = 1048576;

inline constexpr uint32_t VD_VNP_PROTOCOL_FAILURE = 10021;
inline constexpr uint32_t VD_VNP_SHORT_MESSAGE_SIZE = 8;

// Code 10021, "Internal reference #<reference>." ("6C1F8A98" for NULL) and "Error detected in
// the VNP protocol.".
zr_errstack_t *vd_vnp_internal_error(const char *reference);
inline zr_errstack_t *vd_vnp_protocol_error(const char *site) {
    return vd_vnp_internal_error(site);
}

// A 12-byte data message (u32 code, u64 value), written straight to the channel after what it
// buffered; and read whole.
zr_errstack_t *vd_vnp_send_data_message(transact_t *transaction, uint16_t channel, uint32_t code,
                                        uint64_t value);
zr_errstack_t *vd_vnp_receive_data_message(transact_t *transaction, uint16_t channel,
                                           uint32_t *code, uint64_t *value);
// An 8-byte one (u32 code, u32 value).
zr_errstack_t *vd_vnp_send_short_data_message(transact_t *transaction, uint16_t channel,
                                              uint32_t code, uint32_t value);
zr_errstack_t *vd_vnp_receive_short_data_message(transact_t *transaction, uint16_t channel,
                                                 uint32_t *code, uint32_t *value);

inline constexpr uint32_t VD_VNP3_CHANNEL_HEAD = 0xD29816BC;
inline constexpr uint32_t VD_VNP3_CHANNEL_TAIL = 0x6110988A;
inline constexpr uint32_t VD_VNP3_CHANNEL_HEAD_DEAD = 0x2D67E943;
inline constexpr uint32_t VD_VNP3_CHANNEL_TAIL_DEAD = 0x9EEF6775;

enum vd_vnp3_cancel_state : uint32_t {
    VD_VNP3_NOT_CANCELLED = 0,
    VD_VNP3_PEER_CANCELLED = 1,
    VD_VNP3_WE_CANCELLED = 2,
};

struct vd_vnp3_channel_t {
    uint32_t head_guard;
    transact_t *transaction; // not owned
    uint16_t menu_channel;
    uint16_t round_channel;
    uint16_t error_channel;
    sgf_t *crc;
    uint32_t cancel_state;
    uint32_t marker_value;
    uint32_t markers_sent;
    uint64_t bytes_read_at_start;
    uint64_t bytes_written_at_start;
    uint32_t tail_guard;
};

// Never fails.
zr_errstack_t *vd_vnp3_channel_create(transact_t *transaction, uint16_t menu_channel,
                                      uint16_t round_channel, uint16_t error_channel,
                                      vd_vnp3_channel_t **channel);
void vd_vnp3_channel_check(const vd_vnp3_channel_t *channel);
void vd_vnp3_channel_destroy(vd_vnp3_channel_t *channel);
bool vd_vnp3_channel_is_cancelled(const vd_vnp3_channel_t *channel);
bool vd_vnp3_channel_peer_cancelled(const vd_vnp3_channel_t *channel);

// Sends stop before a byte is written when the current operation has been cancelled.
zr_errstack_t *vd_vnp3_channel_send_round(vd_vnp3_channel_t *channel, uint32_t code,
                                          uint64_t value);
zr_errstack_t *vd_vnp3_channel_send_menu(vd_vnp3_channel_t *channel, uint32_t code, uint32_t value);
// The checked header in the caller's 12 bytes, to be sent with its trailer in one write.
zr_errstack_t *vd_vnp3_channel_build_menu_header(vd_vnp3_channel_t *channel, uint32_t code,
                                                 uint32_t value, uint8_t *header);
zr_errstack_t *vd_vnp3_channel_send_error_message(vd_vnp3_channel_t *channel, uint32_t code,
                                                  uint32_t value);

// The blocking readers: markers and reserved codes never reach the caller; a peer's cancel
// ends the read with the peer's error (acknowledged). The first read that succeeds sends this
// side's markers.
zr_errstack_t *vd_vnp3_channel_receive_round(vd_vnp3_channel_t *channel, uint32_t *code,
                                             uint64_t *value);
zr_errstack_t *vd_vnp3_channel_receive_menu(vd_vnp3_channel_t *channel, uint32_t *code,
                                            uint32_t *value);
// Takes the next message of the channel only when its 12 bytes are already buffered.
zr_errstack_t *vd_vnp3_channel_drain_menu(vd_vnp3_channel_t *channel, uint16_t channel_number,
                                          bool *have_message, uint32_t *code, uint32_t *value);

// Exactly n bytes of the channel into the buffer (NULL discards them), waiting for them: the
// protocol error of the reference when the channel ends first, a network error when the
// transport fails.
zr_errstack_t *vd_vnp3_read_exact(transact_t *transaction, uint16_t channel, uint8_t *buffer,
                                  uint64_t n, const char *reference);
// Discards length bytes of the channel, waiting for them.
zr_errstack_t *vd_vnp3_channel_skip_trailer(transact_t *transaction, uint16_t channel,
                                            uint64_t length);
// The value of a checked message seen as a data message, refused when its check differs.
zr_errstack_t *vd_vnp3_channel_verify(vd_vnp3_channel_t *channel, uint64_t message_value,
                                      uint32_t *value);
// The check of a checked message's value.
uint32_t vd_vnp3_channel_check_value(vd_vnp3_channel_t *channel, uint32_t value);
zr_errstack_t *vd_vnp3_channel_send_markers(vd_vnp3_channel_t *channel);

// The cancel handshake. cancel: the result is the first failure, else the peer's own error when
// it answered with one, else a copy of the given error (a protocol error when none was given).
zr_errstack_t *vd_vnp3_channel_cancel(vd_vnp3_channel_t *channel, zr_errstack_t *error);
zr_errstack_t *vd_vnp3_channel_send_error(vd_vnp3_channel_t *channel, zr_errstack_t *error);
// NULL for the peer's acknowledgement, else the peer's error or the failure.
zr_errstack_t *vd_vnp3_channel_receive_error(vd_vnp3_channel_t *channel);

zr_errstack_t *vd_vnp3_channel_poll(vd_vnp3_channel_t *channel);
zr_errstack_t *vd_vnp3_channel_skip_data_crc(vd_vnp3_channel_t *channel);

// "Actual Rx (bytes)" and "Actual Tx (bytes)" since the channel was made; the context is the
// channel.
zr_errstack_t *vd_vnp3_channel_observe_rx(void *context, char *value);
zr_errstack_t *vd_vnp3_channel_observe_tx(void *context, char *value);
