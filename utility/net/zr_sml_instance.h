// The SML instance with its bundle list, the data-strand listener on the SML port and the
// control and writer threads; building a bundle over a control connection on the client and
// accepting one on the server; kill, shutdown and destroy.
#pragma once

#include "utility/net/zr_sml_bundle.h"
#include "utility/net/zr_sml_config.h"
#include "utility/core/zr_o_stream.h"

#include <cstdint>

struct zr_sml_options_t {
    const char *host; // the address the SML port listens on
    uint16_t port;    // 0: ZR_SML_DEFAULT_PORT
    uint32_t node_id;
    const char *config_text;    // MultiLinkConfig, or NULL
    const char *interface_text; // MultiLinkInterface, or NULL
    zr_log_t *log;              // or NULL
    uint32_t minimum_level;
};

zr_errstack_t *zr_sml_create(const zr_sml_options_t *options, zr_sml_t **sml);
// Stops the threads and destroys every bundle left.
void zr_sml_destroy(zr_sml_t *sml);

// Set-up over a connected, non-blocking control socket: 1 with *bundle, 0 after a logged
// failure (the caller keeps the socket).
int zr_sml_create_client(zr_sml_t *sml, zr_socket_t *control, const zr_hash_table_t *options,
                         zr_sml_bundle_t **bundle);
int zr_sml_create_accepted(zr_sml_t *sml, zr_socket_t *control, zr_sml_bundle_t **bundle);

zr_socket_addr_t *zr_sml_get_local_socket_addr(zr_sml_t *sml, zr_sml_bundle_t *bundle);
int zr_sml_shutdown(zr_sml_t *sml, zr_sml_bundle_t *bundle, int how);
void zr_sml_bundle_kill(zr_sml_t *sml, zr_sml_bundle_t *bundle);
// Waits until no other thread holds the bundle, then frees it.
void zr_sml_bundle_destroy(zr_sml_t *sml, zr_sml_bundle_t *bundle);

// The "MultiLink Report" of every bundle: rates, bytes and messages per bundle and strand.
void zr_sml_report(zr_sml_t *sml, zr_o_stream_t *stream);
