// The engine's named transactions over one transaction object: the request and reply
// conventions (status channels, the binary error stack, value forms, session parameters, the
// peer's version) and the session set-up transactions Hello, SelectServer, SelectCompression,
// SelectDifference, Open, Close, End and Ping, with TransactionStart and TransactionFinish.
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "engine/settings/vd_server_features.h"
#include "engine/vnp/vd_vnp_version.h"
#include "filters/compress/zr_compress_set.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/net/transact.h"

#include <cstdarg>
#include <cstdint>

struct vd_settings_t;

// Engine codes of the set-up.
inline constexpr uint32_t VD_TRANS_NETWORK_FAILURE = 10021;
inline constexpr uint32_t VD_TRANS_PROTOCOL_MISMATCH = 10022;
inline constexpr uint32_t VD_TRANS_NOT_SUPPORTED = 7;
inline constexpr uint32_t VD_TRANS_BAD_SETTINGS = 9;

inline constexpr char VD_TRANS_SESSION_PROTOCOL[] = "VNSP-V27";
// A text on a channel holds at most this many bytes; a longer one is a malformed message.
inline constexpr uint32_t VD_TRANS_TEXT_MAX = 255;
// What a channel read whole (a version banner, a list, an error stack, a path) may hold.
inline constexpr uint32_t VD_TRANS_WHOLE_TEXT_MAX = 65536;
// Whole error stack texts travel inside replies; this bounds what a peer can make us allocate.
inline constexpr uint32_t VD_TRANS_ERROR_TEXT_MAX = 65536;
inline constexpr uint32_t VD_TRANS_SESSION_PARAMETERS_SIZE = 256;
// The session's own transactions read and write channels 0 to 7, so a peer may not narrow a
// transaction below eight channels.
inline constexpr uint32_t VD_TRANS_CHANNELS_LEAST = 8;
// The settings count of an Open reply that did not carry one.
inline constexpr uint32_t VD_TRANS_SETTINGS_COUNT_UNKNOWN = 0xFFFFFFFF;
// The compression methods a server offers for "*".
inline constexpr char VD_TRANS_COMPRESSION_ALL[] = "None,RLC,BZip2,FastGZip,GZip,LZJB";

enum vd_recover_mode : uint32_t {
    VD_RECOVER_FOREGROUND = 0x53A48CEA,
    VD_RECOVER_BACKGROUND = 0x3A972922,
};

// An error stack whose text, when longer than one line of a stack holds (255 characters), goes
// in one line per line of the text, so that no part of it is cut.
zr_errstack_t *vd_trans_error(uint32_t code, const char *format, ...) ZR_PRINTF(2, 3);
zr_errstack_t *vd_trans_error_v(uint32_t code, const char *format, va_list args);
void vd_trans_add_text(zr_errstack_t *error, const char *text);

// Status and failures.
zr_errstack_t *vd_trans_send_status(transact_t *transaction, zr_errstack_t *error,
                                    uint16_t code_channel, uint16_t text_channel);
zr_errstack_t *vd_trans_receive_status(transact_t *transaction, uint16_t code_channel,
                                       uint16_t text_channel);
zr_errstack_t *vd_trans_exception_error(transact_t *transaction);
void vd_trans_network_error(zr_errstack_t **error);
void vd_trans_log_error(zr_log_t *log, zr_errstack_t *error);

// Waits for the channel to end and reads what it holds into the empty rope; more than limit
// bytes is a malformed message (10021), and nothing is read.
zr_errstack_t *vd_trans_read_channel_text(transact_t *transaction, uint16_t channel, uint32_t limit,
                                          zr_rope_t *text);

// Binary error stack: length, code, and the wire text when there is one.
uint32_t vd_trans_error_stack_length(zr_errstack_t *error);
zr_errstack_t *vd_trans_write_error_stack(transact_t *transaction, uint16_t channel,
                                          zr_errstack_t *error);
zr_errstack_t *vd_trans_read_error_stack(transact_t *transaction, uint16_t channel,
                                         zr_errstack_t **error);
// The same for a form inside a message of which at most limit bytes are left: a form that cannot
// fit is malformed before anything past its length word is read.
zr_errstack_t *vd_trans_read_error_stack_within(transact_t *transaction, uint16_t channel,
                                                uint64_t limit, zr_errstack_t **error);

zr_errstack_t *vd_trans_write_operation_statistics(transact_t *transaction, uint16_t channel,
                                                   const vd_operation_statistics_t *statistics);
zr_errstack_t *vd_trans_read_operation_statistics(transact_t *transaction, uint16_t channel,
                                                  vd_operation_statistics_t *statistics);

zr_errstack_t *vd_trans_write_u32_array(transact_t *transaction, uint16_t channel, uint32_t count,
                                        const uint32_t *elements);
zr_errstack_t *vd_trans_write_u64_array(transact_t *transaction, uint16_t channel, uint32_t count,
                                        const uint64_t *elements);
int vd_trans_read_u32_array(transact_t *transaction, uint16_t channel, uint32_t *count,
                            uint32_t *buffer);
int vd_trans_read_u64_array(transact_t *transaction, uint16_t channel, uint32_t count,
                            uint64_t *buffer);
int vd_trans_read_u64_array_upto(transact_t *transaction, uint16_t channel, uint32_t room,
                                 uint64_t *buffer, uint32_t *count);
int vd_parse_u64_array(const void *bytes, uint32_t length, uint32_t room, uint64_t *buffer,
                       uint32_t *count);

// Cluster-number lists: an array of 32-bit numbers as "n,n,n".
void vd_cluster_list_to_text(const zr_array_t *clusters, zr_rope_t *text);
zr_errstack_t *vd_cluster_list_parse(zr_array_t *clusters, const char *text);

// Session parameters "CHANNELS=n,CONNECTION_ID=m".
void vd_trans_format_session_parameters(char *buffer, uint32_t channels, uint32_t connection);
zr_errstack_t *vd_trans_parse_session_parameters(zr_log_t *log, const char *text,
                                                 uint32_t peer_version, transact_t *transaction,
                                                 bool client_side);
// The packed version from the version text inside a banner (the first upper-case "V" that a
// digit follows); 10022 when there is none or it does not parse.
zr_errstack_t *vd_trans_parse_version(const char *banner, uint32_t *version);
// Writes this program's version banner on the channel (empty while the quiet level is not 0).
void vd_trans_write_banner(transact_t *transaction, uint16_t channel);

// Client halves.
zr_errstack_t *vd_trans_hello_client(transact_t *transaction, zr_log_t *log, zr_rope_t *version,
                                     vd_server_features_t **features);
zr_errstack_t *vd_trans_select_server_client(transact_t *transaction, const char *host,
                                             const char *server_id);
zr_errstack_t *vd_trans_select_compression_client(transact_t *transaction, zr_rope_t *offered,
                                                  uint32_t *compression);
zr_errstack_t *vd_trans_select_difference_client(transact_t *transaction, zr_rope_t *offered,
                                                 vd_vnp_version_t *protocol,
                                                 vd_vnp_version_t requested);
zr_errstack_t *vd_trans_open_client(transact_t *transaction, uint32_t recover_mode,
                                    vd_settings_t *settings, uint32_t *settings_count,
                                    zr_compress_set_t *compression_set, zr_rope_t *remote_root);
zr_errstack_t *vd_trans_close_client(transact_t *transaction);
zr_errstack_t *vd_trans_end_client(transact_t *transaction);
zr_errstack_t *vd_trans_ping_client(transact_t *transaction);
zr_errstack_t *vd_trans_transaction_start_client(transact_t *transaction);
zr_errstack_t *vd_trans_transaction_finish_client(transact_t *transaction);

// Server halves: the number the dispatcher acts on, 0 to go on, 1 or 2 to drop the connection.
// A failure of the transaction layer is logged and raised again.
struct vd_config_t;
struct vd_config_virtual_server_t;
struct vd_server_access_t;
struct vd_handle_t;
struct vd_session_handle_t;
int vd_trans_hello_server(transact_t *transaction, zr_log_t *log);
// The same announcing only the given features (bits of vd_server_features).
int vd_trans_hello_server_offering(transact_t *transaction, zr_log_t *log, const uint32_t *bits,
                                   uint32_t count);
// refusal, when given, takes the code of a refusal (0 after success).
int vd_trans_select_server_server(transact_t *transaction, zr_log_t *log, const vd_config_t *config,
                                  vd_config_virtual_server_t **server, uint32_t *refusal = nullptr);
int vd_trans_select_compression_server(transact_t *transaction, zr_log_t *log,
                                       const char *configured, uint32_t *compression);
// offered: the protocols the server offers ("None,VNP3" for instance).
int vd_trans_select_difference_server(transact_t *transaction, zr_log_t *log, const char *offered,
                                      vd_vnp_version_t *protocol);
int vd_trans_open_server(transact_t *transaction, zr_log_t *log,
                         const vd_config_virtual_server_t *server, vd_server_access_t *access,
                         vd_handle_t **handle);
int vd_trans_close_server(transact_t *transaction, zr_log_t *log,
                          const vd_config_virtual_server_t *server, vd_server_access_t *access);
int vd_trans_end_server(transact_t *transaction);
int vd_trans_ping_server(transact_t *transaction, zr_log_t *log);
int vd_trans_transaction_start_server(transact_t *transaction, zr_log_t *log,
                                      vd_server_access_t *access,
                                      const vd_config_virtual_server_t *server,
                                      vd_handle_t **handle, vd_session_handle_t **session);
int vd_trans_transaction_finish_server(transact_t *transaction, zr_log_t *log,
                                       vd_server_access_t *access,
                                       const vd_config_virtual_server_t *server,
                                       vd_handle_t **handle, vd_session_handle_t **session);
