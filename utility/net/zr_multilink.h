// The connection under a socket stream: one plain TCP socket, which may be switched once to an
// SML bundle of several data strands. Every operation dispatches on that state.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/net/zr_socket.h"

#include <cstdint>

inline constexpr uint32_t ZR_MULTILINK_HEAD = 0x3756C0EF;
inline constexpr uint32_t ZR_MULTILINK_TAIL = 0x3351C3AC;
inline constexpr uint32_t ZR_MULTILINK_HEAD_DEAD = 0xC8A93F10;
inline constexpr uint32_t ZR_MULTILINK_TAIL_DEAD = 0xCCAE3C53;

// Mode flags.
inline constexpr uint32_t ZR_MULTILINK_SERVER = 2;
inline constexpr uint32_t ZR_MULTILINK_CLIENT = 4;
inline constexpr uint32_t ZR_MULTILINK_SML = 0x10;

// A plain write waits this long for the socket to take bytes, then answers 0.
inline constexpr uint64_t ZR_MULTILINK_WRITE_POLL_US = 50000;

struct zr_sml_t;
struct zr_sml_bundle_t;

struct zr_multilink_t {
    uint32_t head_guard;
    zr_socket_t *socket; // NULL once a bundle carries the connection
    zr_hash_table_t *options;
    uint32_t mode;
    zr_sml_t *sml;
    zr_sml_bundle_t *bundle;
    uint32_t tail_guard;
};

void zr_multilink_check(const zr_multilink_t *multilink);

zr_errstack_t *zr_multilink_connect(const char *host, uint32_t port, uint32_t timeout,
                                    uint32_t flags, zr_sml_t *sml, const zr_hash_table_t *options,
                                    zr_multilink_t **multilink);
// The server end of an accepted connection; takes the socket over.
zr_multilink_t *zr_multilink_create_server(zr_socket_t *socket, zr_sml_t *sml);
void zr_multilink_destroy(zr_multilink_t *multilink);

int32_t zr_multilink_read(zr_multilink_t *multilink, void *buffer, int32_t length);
zr_errstack_t *zr_multilink_write(zr_multilink_t *multilink, const void *buffer, int32_t length,
                                  int32_t *count);
zr_errstack_t *zr_multilink_read_poll(zr_multilink_t *multilink, uint64_t timeout,
                                      uint32_t *available);
int zr_multilink_shutdown(zr_multilink_t *multilink, int how);
void zr_multilink_kill(zr_multilink_t *multilink);
zr_socket_addr_t *zr_multilink_get_local_addr(const zr_multilink_t *multilink);
zr_socket_addr_t *zr_multilink_get_remote_addr(const zr_multilink_t *multilink);

zr_errstack_t *zr_multilink_tls_connect(zr_multilink_t *multilink,
                                        const zr_secure_socket_credential_t *credential);
zr_errstack_t *zr_multilink_tls_accept(zr_multilink_t *multilink,
                                       const zr_secure_socket_credential_t *credential);
zr_errstack_t *zr_multilink_tls_shutdown(zr_multilink_t *multilink);
int zr_multilink_tls_enabled(const zr_multilink_t *multilink);

// Whether the local address's multi-link configuration asks for SML on this connection.
int zr_multilink_wants_sml(const zr_multilink_t *multilink);
// Switches the connection, once, to an SML bundle; 0 leaves the plain socket carrying it.
int zr_multilink_enable(zr_multilink_t *multilink);
// Syntax checks of the configuration texts.
zr_errstack_t *zr_multilink_check_config(const char *text);
zr_errstack_t *zr_multilink_check_interface(const char *text);
