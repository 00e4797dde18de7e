// The engine server's configuration: the master-server record (where it listens, its ports,
// limits, files and account), the default settings of virtual servers and the virtual servers
// clients connect to, read from the text between "=====(BeginVollerandServerConfigV1)=====" and
// its end marker with "$" macros; and the run-time use of virtual servers (finding them, their
// membership chains, their connection limits).
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_linemac.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t VD_CONFIG_NONE = 0xFFFFFFFF;            // unlimited, or no value
inline constexpr uint32_t VD_CONFIG_COMPRESSION_ANY = 0xFFFFFFFE; // "*"
// A configuration file is read whole: at most this many bytes, lines at most this long.
inline constexpr uint64_t VD_CONFIG_FILE_MAX = 1 << 20;
inline constexpr uint32_t VD_CONFIG_LINE_MAX = 4096;
// A prompted argument holds at most this many characters.
inline constexpr uint32_t VD_CONFIG_ANSWER_MAX = 100;

enum vd_config_master_field : uint32_t {
    VD_MASTER_ARGUMENTS,
    VD_MASTER_LISTEN_IP,
    VD_MASTER_MULTILINK_CONFIG,
    VD_MASTER_MULTILINK_INTERFACE,
    VD_MASTER_MULTILINK_PORT,
    VD_MASTER_SERVER_IP,
    VD_MASTER_CLIENT_IP,
    VD_MASTER_PORT,
    VD_MASTER_PORT_RETRY_TIMEOUT_SECS,
    VD_MASTER_MAX_CLIENTS,
    VD_MASTER_MEMORY_LIMIT,
    VD_MASTER_HUGE_PAGE_MEMORY_LIMIT,
    VD_MASTER_SERVER_DIR,
    VD_MASTER_LOG_FILE,
    VD_MASTER_LOG_FILE_SEVERITY,
    VD_MASTER_LOG_STREAM_SEVERITY,
    VD_MASTER_LOG_SYSTEM_SEVERITY,
    VD_MASTER_NETWORK_LOG_SEVERITY,
    VD_MASTER_MULTILINK_LOG_SEVERITY,
    VD_MASTER_PID_FILE,
    VD_MASTER_USER,
    VD_MASTER_GROUP,
    VD_MASTER_TIMEOUT_MILLISECS,
    VD_MASTER_HARD_TERMINATION_TIMEOUT,
    VD_MASTER_NEEDS_SUPER,
    VD_MASTER_ADMIN_EMAIL,
    VD_MASTER_FIELD_COUNT
};

enum vd_config_server_field : uint32_t {
    VD_SERVER_ID,
    VD_SERVER_ENABLED,
    VD_SERVER_DESC,
    VD_SERVER_MEMBER_OF,
    VD_SERVER_DOMAIN,
    VD_SERVER_DOMAIN_ALIAS,
    VD_SERVER_SERVER_IP,
    VD_SERVER_CLIENT_IP,
    VD_SERVER_SECURITY,
    VD_SERVER_COMPRESSION,
    VD_SERVER_VD_ROOT_DIR,
    VD_SERVER_USER,
    VD_SERVER_GROUP,
    VD_SERVER_TIMEOUT_MILLISECS,
    VD_SERVER_ADMIN_EMAIL,
    VD_SERVER_FILE_WRITE_ROOT,
    VD_SERVER_MAX_CLIENTS,
    VD_SERVER_REPLICATION_TARGET,
    VD_SERVER_FIELD_COUNT
};

// A server that a virtual server may replicate its BLOBs to: its host and port, the virtual
// server there, and the credential to log on with (a security method's name and its password or
// certificate files).
struct vd_config_replication_target_t {
    zr_rope_t *host;
    uint32_t port;
    zr_rope_t *server_id;
    zr_rope_t *method;
    zr_rope_t *credential; // wiped before it is freed
};

// A virtual server, and the record of default settings. Each field's text as the file gave it
// (macros expanded; NULL: not given) and, where it has one, its value.
struct vd_config_virtual_server_t {
    zr_rope_t *text[VD_SERVER_FIELD_COUNT];
    uint32_t enabled;     // 1 "Yes", 0 "No"
    zr_array_t *security; // of vd_auth_method_t, in the order written; NULL: none
    uint32_t compression; // a compression id, or VD_CONFIG_COMPRESSION_ANY
    uint32_t timeout_ms;
    uint32_t max_clients;            // VD_CONFIG_NONE: unlimited
    zr_array_t *replication_targets; // of vd_config_replication_target_t; NULL: none
    // Run time: connections now counted against this server directly or through a child, and
    // the most there have been; under the mutex "virtual server access".
    zr_mutex_t *mutex;
    uint32_t connections;
    uint32_t watermark;
    vd_config_virtual_server_t *next;
};

struct vd_config_t {
    zr_rope_t *text[VD_MASTER_FIELD_COUNT];
    uint32_t argument_count;
    zr_array_t *multilink_config;    // of the multi-link configuration records; NULL: none
    zr_array_t *multilink_interface; // NULL: none
    uint32_t multilink_port;
    uint32_t port;
    uint32_t port_retry_timeout_secs;
    uint32_t max_clients;
    uint64_t memory_limit; // 0: no limit
    uint32_t log_file_severity;
    uint32_t log_stream_severity;
    uint32_t log_system_severity;
    uint32_t network_log_severity;
    uint32_t multilink_log_severity;
    uint32_t timeout_ms;
    uint32_t hard_termination_timeout;
    uint32_t needs_super;
    vd_config_virtual_server_t *defaults;
    vd_config_virtual_server_t *servers; // the last in the file first
};

const char *vd_config_master_field_name(uint32_t field);
const char *vd_config_server_field_name(uint32_t field);

// Reads and parses the file. The caller's macros give the arguments and any other macros; on
// success its macros 1 to 9 become the arguments as the file finally set them. A file that
// holds passwords or keys must be readable and writable by its owner only.
zr_errstack_t *vd_config_load(const char *path, zr_linemac_t *macros, vd_config_t **config);
// The same over a text already in memory (name stands for the file in messages); console
// prompts only for arguments the macros lack.
zr_errstack_t *vd_config_load_text(const char *text, const char *name, zr_linemac_t *macros,
                                   vd_config_t **config);
// The built-in configuration, its texts unexpanded ("$1" and the other macros stay), its
// security entries without keys.
vd_config_t *vd_config_create_default();
void vd_config_destroy(vd_config_t *config);

// The Security field's two steps into an array of vd_auth_method_t.
zr_errstack_t *vd_config_parse_security(const char *text, zr_array_t *entries);
zr_errstack_t *vd_config_build_security_keys(zr_array_t *entries);
// Wipes and frees every entry's credential text, keys and TLS contexts, then the array.
void vd_config_security_destroy(zr_array_t *entries);

// ReplicationTarget: entries "HOST:PORT/ID METHOD[:CREDENTIAL]" separated by ";" into an array
// of vd_config_replication_target_t (an error of code 1 names what is wrong); whether one
// holds a password; and the array freed, credentials wiped.
zr_errstack_t *vd_config_parse_replication_targets(const char *text, zr_array_t *targets);
bool vd_config_replication_targets_hold_secrets(const zr_array_t *targets);
void vd_config_replication_targets_destroy(zr_array_t *targets);

// The path itself when it is absolute, else the current directory and the path (a new rope);
// NULL with the reason on the stream and the counter raised when there is no current directory.
zr_rope_t *vd_config_absolute_path(zr_o_stream_t *stream, uint32_t *errors, const char *path);

// Virtual servers.
vd_config_virtual_server_t *vd_config_find_virtual_server(const vd_config_t *config,
                                                          const char *id);
vd_config_virtual_server_t *vd_config_find_virtual_server_by_domain(const vd_config_t *config,
                                                                    const char *name);
zr_errstack_t *vd_config_check_membership(const vd_config_t *config);
// 10019 when the server or a parent is full; nothing is counted anywhere then.
zr_errstack_t *vd_config_virtual_server_connect(const vd_config_t *config,
                                                vd_config_virtual_server_t *server, zr_log_t *log);
void vd_config_virtual_server_release(const vd_config_t *config,
                                      vd_config_virtual_server_t *server);
zr_rope_t *vd_config_create_from_vdrootdir(const vd_config_virtual_server_t *server);
vd_config_virtual_server_t *vd_config_virtual_server_create();
void vd_config_virtual_server_destroy(vd_config_virtual_server_t *server);
// A field's text, "" when it was not given.
const char *vd_config_server_text(const vd_config_virtual_server_t *server, uint32_t field);
const char *vd_config_master_text(const vd_config_t *config, uint32_t field);

// The configuration in the form the loader reads, with a commented header; keys in their
// hexadecimal form ("SHA-AES:SHA-<40 digits>"), "$" written as "$$".
void vd_config_write(const vd_config_t *config, zr_rope_t *text);
