// The VNP4 client: its side of the configuration exchange (the client configuration it sends
// and the server configuration it reads, on channel 6 at set-up) and the store client.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "engine/settings/vd_operation_statistics.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"
#include "utility/net/transact.h"

#include <cstdint>

// Bit 0 of the client flags: the store option of the store's flag 0x200.
inline constexpr uint32_t VNP4_CLIENT_FLAG_STORE_OPTION = 0x1;
// The compress-header version a client presets, kept when the server sends none.
inline constexpr uint32_t VNP4_DEFAULT_COMPRESS_HEADER_VERSION = 2;

// Command 402 with the flags and the protocol version; flushes.
zr_errstack_t *vd_vnp4_write_client_configuration(transact_t *transaction, uint16_t channel,
                                                  uint32_t flags, uint16_t version);
// Command 401. The compress-header version is optional on the wire: *header_version keeps
// what the caller preset when the body ends after the menu count.
zr_errstack_t *vd_vnp4_read_server_configuration(transact_t *transaction, uint16_t channel,
                                                 uint32_t *pending_menus, uint32_t *menu_count,
                                                 uint32_t *header_version);

// The VNP4 store client: the client half of a deduplicated store. It parses the bytes it is
// given into blocklets, offers their hashes to the server in menus (one menu in flight), sends
// the data of the blocklets the server lacks, compressed where the server's settings allow, and
// ends with the BLOB tag the server assigned or confirmed. A menu's exchange with the server
// runs on a thread of the client's own while the caller goes on: the next bytes are cut, hashed
// and made into the next menu meanwhile, which goes out once the previous menu's reply is in
// (still one menu in flight). A store call may therefore return while its last menu is being
// answered; a failure of that exchange is the answer of the next call (store, tag, finish or
// cancel), and nothing after the failed menu is sent. A tag or finish returns only when every
// menu is answered.

struct vd_client_t;
struct vd_blob_parser_t;
struct blocklet_parser_t;
struct sgf_t;
struct compress_t;

inline constexpr uint32_t VNP4_CLIENT_HEAD = 0x5C0B7E41;
inline constexpr uint32_t VNP4_CLIENT_TAIL = 0xA3F481BE;
inline constexpr uint32_t VNP4_CLIENT_HEAD_DEAD = 0xA3F481BF;
inline constexpr uint32_t VNP4_CLIENT_TAIL_DEAD = 0x5C0B7E40;

enum vd_vnp4_client_state : uint32_t {
    VNP4_CLIENT_CREATED = 0,
    VNP4_CLIENT_ACTIVE = 1,
    VNP4_CLIENT_CANCELLED = 2,
    VNP4_CLIENT_FAILED = 3,
    VNP4_CLIENT_TAGGED = 4,
    VNP4_CLIENT_FINISHED = 5,
};

// The tag algorithms of the BLOBTag setting.
inline constexpr uint64_t VNP4_TAG_HASH = 0;
inline constexpr uint64_t VNP4_TAG_HASH_OF_HASHES = 1;
inline constexpr uint64_t VNP4_TAG_SEQUENCE = 2;

// Blocklets per menu when the server names no count, and the range a server's count is held to.
inline constexpr uint32_t VNP4_DEFAULT_MENU_COUNT = 1024;
inline constexpr uint32_t VNP4_DEFAULT_PENDING_MENUS = 6;
// The largest piece of one store call handed to the parser at once: a larger call is stored
// piece by piece, so that the buffer never holds more than a piece beyond what the parser kept.
inline constexpr uint32_t VNP4_CLIENT_PIECE = 64u << 20;
// The longest version text a server may send.
inline constexpr uint32_t VNP4_VERSION_TEXT_MAX = 128;
// How long the cancel exchange waits for the server's reply.
inline constexpr int64_t VNP4_CANCEL_REPLY_WAIT_MS = 90000000;

struct vd_vnp4_helpers_t;
struct vd_vnp4_exchanger_t;

struct vd_vnp4_client_t {
    uint32_t head_guard;
    vd_blob_parser_t *parser;
    uint8_t *buffer; // bytes the parser has not consumed yet, then the new ones
    uint64_t buffer_capacity;
    uint64_t buffer_used;
    uint64_t buffer_consumed; // of buffer_used, by the last cycle: dropped at the next
    // The other buffer: the next cycle fills it while a menu in flight points into the first.
    uint8_t *spare;
    uint64_t spare_capacity;
    vd_vnp4_exchanger_t *exchanger; // the exchange thread; null until a menu goes out on it
    uint64_t blocklets_requested;
    uint64_t blocklet_requests;
    uint64_t blocklet_replies;
    uint64_t blocklets_offered; // the first-blocklet index of the next menu
    uint64_t menus_sent;
    uint64_t menu_replies;
    vd_client_t *client;
    transact_t *transaction;
    blocklet_parser_t *blocklet_parser;
    sgf_t *tag_signature; // the running tag under Hash and HashOfHashes
    vd_blob_tag_t *tag;   // once known
    uint64_t tag_algorithm;
    uint32_t tag_length;
    uint32_t state;
    uint32_t skip_compression;
    uint16_t munge_value;
    zr_log_t *log;
    zr_observe_t *observe;
    uint32_t menu_count;
    compress_t *compressor;
    uint32_t compress_algorithm; // the compressor's, for the helpers' own
    vd_vnp4_helpers_t *helpers;  // compressing a request's blocklets; null until wanted
    uint32_t compress_header_version;
    zr_block_t working_block;
    zr_block_t compressed_block;
    uint32_t protocol_version;
    vd_operation_statistics_t statistics;
    uint32_t tail_guard;
};

void vd_vnp4_client_check(const vd_vnp4_client_t *client);
// Opens the "VNP4Server" exchange on the engine client's transaction with the server's
// settings. filter_type: the BLOB parser's (1 none, 3 meta-data, 4 meta-data and random);
// store_option: bit 0 of the client flags (delete on cancel); munge: added to every 16-bit word
// of the data first (0: none); buffer_size: the input buffer's first size. On failure nothing
// is left and the server was told (cancel exchange) when the exchange had begun.
zr_errstack_t *vd_vnp4_client_create(vd_client_t *client, uint8_t filter_type,
                                     bool skip_compression, bool skip_source_compression,
                                     bool store_option, uint16_t munge, zr_log_t *log,
                                     zr_observe_t *observe, uint32_t buffer_size,
                                     vd_vnp4_client_t **out);
// Stores the bytes; with tag the BLOB's tag is asked for, with finish the BLOB is finished.
zr_errstack_t *vd_vnp4_client_store(vd_vnp4_client_t *client, const void *data, uint64_t length,
                                    bool tag, bool finish);
zr_errstack_t *vd_vnp4_client_tag(vd_vnp4_client_t *client);
// Copies the tag's tag-length bytes.
void vd_vnp4_client_get_tag(const vd_vnp4_client_t *client, uint8_t *tag);
// Does nothing once the client has ended.
zr_errstack_t *vd_vnp4_client_finish(vd_vnp4_client_t *client);
zr_errstack_t *vd_vnp4_client_cancel(vd_vnp4_client_t *client);
bool vd_vnp4_client_is_active(const vd_vnp4_client_t *client);
// Finished, cancelled or failed.
bool vd_vnp4_client_has_ended(const vd_vnp4_client_t *client);
// Error 7 unless the server's replies carried valid statistics.
zr_errstack_t *vd_vnp4_client_get_operation_statistics(const vd_vnp4_client_t *client,
                                                       vd_operation_statistics_t *statistics);
void vd_vnp4_client_destroy(vd_vnp4_client_t *client);

// Steps shared with the replicate client.
// Waits for input for at most timeout_ms (negative: no limit), waking every second to see
// whether the operation was cancelled (10017). *arrived tells whether input came.
zr_errstack_t *vd_vnp4_wait_input(transact_t *transaction, int64_t timeout_ms, zr_log_t *log,
                                  bool *arrived);
// The server's version text on channel 0 ("VNP4Server_V<n>").
zr_errstack_t *vd_vnp4_read_server_version(transact_t *transaction, zr_log_t *log,
                                           uint16_t *version);
// The server configuration when it comes, over the presets (6 pending menus, 1024 blocklets a
// menu, compress header version 2); the menu count is held to 1 to 32768 and a compress header
// version this library cannot write becomes 2.
zr_errstack_t *vd_vnp4_receive_server_configuration(transact_t *transaction, zr_log_t *log,
                                                    uint32_t *pending_menus, uint32_t *menu_count,
                                                    uint32_t *header_version);
// Sends the cancel with the error (or none) and waits for the server's cancel reply.
zr_errstack_t *vd_vnp4_send_cancel(transact_t *transaction, zr_errstack_t *error, zr_log_t *log);

// The VNP4 replicate client: copies one BLOB of a local pool to the target the engine client
// is connected to. It asks the target by tag first; when the target lacks the BLOB, it offers
// the BLOB's stored blocklets in menus, several in flight, and answers the target's blocklet
// requests with data read back from the source pool. The outcome is the request's state, target
// tag and error. client_flag: bit 0 of the client configuration.
struct vd_replicate_request_t;
struct vd_session_handle_t;
struct vd_vnp_pool_t;

void vd_vnp4_replicate(vd_session_handle_t *session, vd_client_t *client,
                       vd_replicate_request_t *request, bool client_flag, zr_log_t *log,
                       zr_observe_t *observe);
void vd_vnp4_replicate_with(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                            vd_client_t *client, vd_replicate_request_t *request, bool client_flag,
                            zr_log_t *log, zr_observe_t *observe);
// The most menus in flight a replication keeps, whatever either pool's settings say.
inline constexpr uint32_t VNP4_MAX_PENDING_MENUS = 32;
