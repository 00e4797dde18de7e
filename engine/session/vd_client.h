// The engine client: a remote handle's connection to the appliance. Connecting opens a socket
// stream, passes the text greeting and runs the session set-up in its fixed order; the client
// keeps what the server told it for the sessions and transactions that follow. The greeting's
// two halves are here too.
#pragma once

#include "engine/settings/vd_server_features.h"
#include "engine/vnp/vd_vnp_version.h"
#include "filters/compress/zr_compress_set.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_rope.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"

#include <cstdint>

struct vd_credential_t;
struct vd_settings_t;
struct zr_sml_t;

inline constexpr uint32_t VD_CLIENT_HEAD = 0xDD7859AD;
inline constexpr uint32_t VD_CLIENT_TAIL = 0xF23A73FF;
inline constexpr uint32_t VD_CLIENT_HEAD_DEAD = 0x2287A652;
inline constexpr uint32_t VD_CLIENT_TAIL_DEAD = 0x0DC58C00;
inline constexpr uint32_t VD_CLIENT_CONNECT_TIMEOUT_MS = 180000;
// Characters after "VNIP-V1" within which the greeting must end in "\r\nCommand> ".
inline constexpr uint32_t VD_GREETING_LIMIT = 2001;

struct vd_client_t {
    uint32_t head_guard;
    uint32_t connected;
    cs_t *stream;
    transact_t *transaction;
    zr_rope_t *server_version;
    zr_rope_t *server_id;
    vd_server_features_t *features;
    zr_rope_t *protocols;           // the server's SelectDifference offer
    zr_rope_t *compression_methods; // the server's SelectCompression offer
    zr_rope_t *remote_root;
    uint32_t link_compression;
    vd_vnp_version_t protocol;
    vd_settings_t *settings; // the server's, as Open sent them
    uint32_t settings_count;
    zr_compress_set_t compress_set;
    zr_hash_table_t *socket_options;
    uint32_t tail_guard;
};

vd_client_t *vd_client_create();
void vd_client_check(const vd_client_t *client);
// Asserts "Connected." while connected.
void vd_client_destroy(vd_client_t *client);
zr_errstack_t *vd_client_connect(vd_client_t *client, zr_sml_t *sml, const char *host,
                                 uint16_t port, const char *server_id,
                                 const vd_credential_t *credential, vd_vnp_version_t requested,
                                 uint32_t timeout_ms, bool settings_check, bool open_now,
                                 zr_log_t *log, const vd_settings_t *local_settings);
zr_errstack_t *vd_client_open(vd_client_t *client, uint32_t recover_mode);
zr_errstack_t *vd_client_close(vd_client_t *client);
zr_errstack_t *vd_client_end(vd_client_t *client);
zr_errstack_t *vd_client_abort(vd_client_t *client);
zr_errstack_t *vd_client_disconnect(vd_client_t *client);
// Nonzero when the option was already set.
int vd_client_set_socket_option(vd_client_t *client, uint32_t option, uint64_t value);

bool vd_client_is_connected(const vd_client_t *client);
transact_t *vd_client_get_transaction(const vd_client_t *client);
vd_server_features_t *vd_client_get_server_features(const vd_client_t *client);
vd_vnp_version_t vd_client_get_protocol(const vd_client_t *client);
uint32_t vd_client_get_link_compression(const vd_client_t *client);
vd_settings_t *vd_client_get_settings(const vd_client_t *client);
uint32_t vd_client_get_settings_count(const vd_client_t *client);
zr_compress_set_t vd_client_get_compress_set(const vd_client_t *client);
const char *vd_client_get_remote_root(const vd_client_t *client);
uint64_t vd_client_get_bytes_read(const vd_client_t *client);
uint64_t vd_client_get_bytes_written(const vd_client_t *client);
void vd_client_print_information(const vd_client_t *client, zr_o_stream_t *stream);

// The greeting. Client: waits for "VNIP-V1" and the prompt, switches with "VNTP-V1".
zr_errstack_t *vd_trans_interactive_client(cs_t *stream);
// Server: 0 when the client switched to transactions, 2 when the session ends. The greeting
// ends (2) once it has taken max_commands commands or timeout_ms without a switch.
int vd_trans_interactive_server(cs_t *stream, zr_log_t *log, uint32_t timeout_ms,
                                uint32_t max_commands);
