// The framing every VNP4 message shares: command codes and channels, the command head, bodies
// read field by field against the bytes they have left, the BLOB tag on the wire, the two
// blocklet entries, the check of a received blocklet against its request, the accounting of an
// answered menu, operation statistics as observations, and the cancel messages.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_operation_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_observe.h"
#include "utility/net/transact.h"

#include <cstdint>

// Command codes.
enum vd_vnp4_command : uint32_t {
    VNP4_TAG_REQUEST = 1,
    VNP4_TAG_REPLY = 2,
    VNP4_MENU_REQUEST_V2 = 101,
    VNP4_MENU_REPLY = 103,
    VNP4_MENU_REQUEST_V3 = 104,
    VNP4_BLOCKLET_REQUEST_V2 = 201,
    VNP4_BLOCKLET_REPLY_V2 = 202,
    VNP4_BLOCKLET_REQUEST_V3 = 203,
    VNP4_BLOCKLET_REPLY_V3 = 204,
    VNP4_CANCEL = 301,
    VNP4_CANCEL_REPLY = 302,
    VNP4_SERVER_CONFIGURATION = 401,
    VNP4_CLIENT_CONFIGURATION = 402,
};

// Channels of the "VNP4Server" transaction.
inline constexpr uint16_t VNP4_CHANNEL_NAME = 0;
inline constexpr uint16_t VNP4_CHANNEL_TAG = 3;
inline constexpr uint16_t VNP4_CHANNEL_MENU = 4;
inline constexpr uint16_t VNP4_CHANNEL_BLOCKLET = 5;
inline constexpr uint16_t VNP4_CHANNEL_CONFIGURATION = 6;

// Protocol versions: below 3 the _V2 forms travel.
inline constexpr uint32_t VNP4_PROTOCOL_V2 = 2;
inline constexpr uint32_t VNP4_PROTOCOL_V3 = 3;
inline constexpr uint32_t VNP4_PROTOCOL_VERSION = 4;

// A peer that breaks the protocol.
inline constexpr uint32_t VNP4_PROTOCOL_ERROR = 10031;
inline constexpr uint32_t VNP4_INCONSISTENT_MENU = 10022;

// The most entries a menu or a blocklet request may list (the menu-count setting's maximum),
// and the widest hash and tag a record holds.
inline constexpr uint32_t VNP4_MAX_ENTRIES = 32768;
inline constexpr uint32_t VNP4_MAX_HASH_WIDTH = 32;
inline constexpr uint32_t VNP4_MAX_TAG_WIDTH = VD_BLOB_TAG_MAX_WIDTH;
inline constexpr uint32_t VNP4_COMMAND_SIZE = 8;

// The texts of the peer's protocol errors.
inline constexpr const char VNP4_TEXT_UNEXPECTED_COMMAND[] = "Unexpected command received.";
inline constexpr const char VNP4_TEXT_INCORRECT_BYTES[] = "Incorrect bytes read VNP4 message.";
inline constexpr const char VNP4_TEXT_INCORRECT_BYTES_SHORT[] = "Incorrect bytes read";
inline constexpr const char VNP4_TEXT_TAG_TIMEOUT[] = "Timeout waiting BLOB tag.";
inline constexpr const char VNP4_TEXT_HASH_TIMEOUT[] = "Timeout waiting for blocklet hash.";
inline constexpr const char VNP4_TEXT_DATA_TIMEOUT[] = "Timeout waiting for blocklet data.";
inline constexpr const char VNP4_TEXT_SETTINGS_MISMATCH[] = "Replication settings mismatch";
inline constexpr const char VNP4_TEXT_SERVER_CONFIGURATION_CORRUPT[] =
    "Received VNP4 server configuration is corrupt.";
inline constexpr const char VNP4_TEXT_ZERO_BLOCKLETS[] =
    "Received blocklet request with zero blocklets";
inline constexpr const char VNP4_TEXT_CONFLICTING_FLAGS[] = "Conflicting menu flags.";
inline constexpr const char VNP4_TEXT_MISSING_TAG[] = "Missing BLOB tag.";
inline constexpr const char VNP4_TEXT_EMPTY_MENU[] =
    "Inconsistent VNP4 menu state. No flag set on empty menu.";

// Code 10031 with the text.
zr_errstack_t *vd_vnp4_protocol_error(const char *text);

// The command head: code and body length.
zr_errstack_t *vd_vnp4_write_command(transact_t *transaction, uint16_t channel, uint32_t code,
                                     uint32_t length);
zr_errstack_t *vd_vnp4_read_command(transact_t *transaction, uint16_t channel, uint32_t *code,
                                    uint32_t *length);

// A body being read. Every field is checked against the bytes the body has left before it is
// read: a field past them is the refusal (short_text), so that no claim of the peer makes a
// reader run into the next command or wait for bytes that belong to none.
struct vd_vnp4_body_t {
    transact_t *transaction;
    uint16_t channel;
    int64_t left;
    const char *short_text;
};

void vd_vnp4_body_begin(vd_vnp4_body_t *body, transact_t *transaction, uint16_t channel,
                        uint32_t length, const char *short_text = VNP4_TEXT_INCORRECT_BYTES);
// NULL when n more bytes are left, else the refusal.
zr_errstack_t *vd_vnp4_body_require(const vd_vnp4_body_t *body, uint64_t n);
zr_errstack_t *vd_vnp4_body_u8(vd_vnp4_body_t *body, uint8_t *value);
zr_errstack_t *vd_vnp4_body_u16(vd_vnp4_body_t *body, uint16_t *value);
zr_errstack_t *vd_vnp4_body_u32(vd_vnp4_body_t *body, uint32_t *value);
zr_errstack_t *vd_vnp4_body_u64(vd_vnp4_body_t *body, uint64_t *value);
// n bytes (NULL discards them); a channel that ends first is missing_text.
zr_errstack_t *vd_vnp4_body_bytes(vd_vnp4_body_t *body, void *buffer, uint32_t n,
                                  const char *missing_text);
// A binary error stack inside the body (NULL when it carries none).
zr_errstack_t *vd_vnp4_body_error_stack(vd_vnp4_body_t *body, zr_errstack_t **error);
// The end rule on what the body has left: below zero a refusal, above zero skipped.
zr_errstack_t *vd_vnp4_body_end(vd_vnp4_body_t *body);
zr_errstack_t *vd_vnp4_check_bytes_left(transact_t *transaction, uint16_t channel, int64_t left);

// The wire size of a binary error stack (its length word included).
uint32_t vd_vnp4_error_stack_wire_size(zr_errstack_t *error);

// The BLOB tag on the wire: a width byte, then the bytes; NULL and width 0 are one zero byte.
uint32_t vd_vnp4_tag_wire_size(const vd_blob_tag_t *tag);
zr_errstack_t *vd_vnp4_write_tag(transact_t *transaction, uint16_t channel,
                                 const vd_blob_tag_t *tag);
// Into a buffer of 32 bytes; a width above 32 is refused before its bytes are read.
zr_errstack_t *vd_vnp4_read_tag(vd_vnp4_body_t *body, uint8_t *bytes, uint32_t *width);
// As a new record, or NULL for width 0 unless always is set.
zr_errstack_t *vd_vnp4_read_tag_record(vd_vnp4_body_t *body, bool always, vd_blob_tag_t **tag);

// Blocklet entries. A menu entry (menu requests, blocklet replies) is a 2-byte length, then
// flags, hash width, hash, blocklet length, second length, location and, when compressed, the
// compressed length; a blocklet-request entry a 2-byte length, hash width, hash, blocklet
// length and location. A body counts each entry at its length + 2 from protocol version 3 and
// + 4 below it, although only length + 2 bytes travel.
struct vd_parsed_blocklet_t;

// The fewest bytes an entry takes on the wire (a hash of width 0).
inline constexpr uint32_t VNP4_MENU_ENTRY_MIN = 21;
inline constexpr uint32_t VNP4_BLOCKLET_ENTRY_MIN = 16;
// What a _V2 command counts for an entry beyond the bytes that travel.
inline constexpr uint32_t VNP4_V2_ENTRY_EXTRA = 2;

// The data bytes a blocklet reply carries: the compressed length when compressed.
uint32_t vd_vnp4_blocklet_wire_data_length(const vd_parsed_blocklet_t *blocklet);
uint32_t vd_vnp4_menu_entry_size(const vd_parsed_blocklet_t *blocklet);
uint32_t vd_vnp4_menu_entry_length_v2(const vd_parsed_blocklet_t *blocklet);
uint32_t vd_vnp4_menu_entry_length_v3(const vd_parsed_blocklet_t *blocklet);
uint32_t vd_vnp4_menu_entry_length(const vd_parsed_blocklet_t *blocklet, uint32_t version);
// The most bytes an entry takes on the wire (the widest hash, a compressed length).
inline constexpr uint32_t VNP4_MENU_ENTRY_MAX = VNP4_MENU_ENTRY_MIN + VNP4_MAX_HASH_WIDTH + 4;
// Puts the entry's wire bytes at out (room for VNP4_MENU_ENTRY_MAX) and counts them.
uint32_t vd_vnp4_menu_entry_bytes(const vd_parsed_blocklet_t *blocklet, uint8_t *out);
zr_errstack_t *vd_vnp4_write_menu_entry(transact_t *transaction, uint16_t channel,
                                        const vd_parsed_blocklet_t *blocklet);
// Fills the blocklet (its data pointer kept) from an entry that must lie within the body;
// *consumed counts the entry's bytes, a newer peer's longer tail included. A hash wider than
// 32 bytes is refused before its bytes are read.
zr_errstack_t *vd_vnp4_read_menu_entry(vd_vnp4_body_t *body, vd_parsed_blocklet_t *blocklet,
                                       uint32_t *consumed);
uint32_t vd_vnp4_blocklet_entry_size(const vd_parsed_blocklet_t *blocklet);
uint32_t vd_vnp4_blocklet_entry_length_v2(const vd_parsed_blocklet_t *blocklet);
uint32_t vd_vnp4_blocklet_entry_length_v3(const vd_parsed_blocklet_t *blocklet);
zr_errstack_t *vd_vnp4_write_blocklet_entry(transact_t *transaction, uint16_t channel,
                                            const vd_parsed_blocklet_t *blocklet);
zr_errstack_t *vd_vnp4_read_blocklet_entry(vd_vnp4_body_t *body, vd_parsed_blocklet_t *blocklet,
                                           uint32_t *consumed);
// A command's count of entries (menu entries, or blocklet-request entries) into a new array of
// vd_parsed_blocklet_t. The count must stay within the maximum and fit the body at the
// smallest entry before the array is made; below version 3 the two bytes a body counts per
// entry beyond those that travel leave it before the entry is read. On failure nothing is left.
zr_errstack_t *vd_vnp4_read_entries(vd_vnp4_body_t *body, uint32_t count, bool v2,
                                    bool menu_entries, zr_array_t **entries);

// Checks the blocklet a reply brought against the menu entry it answers (hashes, data, the
// blocklet lengths whatever the compressed flags, the compressed lengths when both are
// compressed) and completes the entry with the reply's flags, lengths and data.
zr_errstack_t *vd_vnp4_check_received_blocklet(const vd_parsed_blocklet_t *received,
                                               vd_parsed_blocklet_t *requested);
// Adds to the counters: the results that are present, and the wire data bytes of every entry,
// present or not. Entries and results (vd_vnp4_menu_result_t) are as many.
void vd_vnp4_count_menu_results(const zr_array_t *entries, const zr_array_t *results,
                                uint64_t *present, uint64_t *wire_bytes);

// Publishes "Operation stats are valid" and, when valid, the three counters.
void vd_vnp4_observe_operation_statistics(zr_observe_t *observe,
                                          const vd_operation_statistics_t *statistics);

// The transfer's final "Actual Tx (bytes)", "Actual Rx (bytes)" (the connection's bytes since
// the counts given) and "Pre-dedup Tx (bytes)".
struct cs_t;
void vd_vnp4_observe_transfer(zr_observe_t *observe, cs_t *stream, uint64_t read_before,
                              uint64_t written_before, uint64_t pre_dedup);

// Cancel: the sender's error stack (NULL: none) as the body; its reply has an empty body.
zr_errstack_t *vd_vnp4_write_cancel(transact_t *transaction, uint16_t channel,
                                    zr_errstack_t *error);
// The body of a 301 whose head has been read.
zr_errstack_t *vd_vnp4_read_cancel_body(transact_t *transaction, uint16_t channel, uint32_t length,
                                        zr_errstack_t **error);
zr_errstack_t *vd_vnp4_write_cancel_reply(transact_t *transaction, uint16_t channel);
// The next command must be a 302 with an empty body.
zr_errstack_t *vd_vnp4_read_cancel_reply(transact_t *transaction, uint16_t channel);
