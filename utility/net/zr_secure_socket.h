// TLS on a connected socket: the package start and stop, credentials made from certificate
// files (protocol, suites, peer verification, optional revocation list), and sessions that
// handshake as client or server, then read, write and shut down.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

struct ssl_ctx_st;
struct ssl_st;

inline constexpr uint32_t ZR_SECURE_CREDENTIAL_HEAD = 0x414D7C40;
inline constexpr uint32_t ZR_SECURE_CREDENTIAL_TAIL = 0xC0C8D2A2;
inline constexpr uint32_t ZR_SECURE_CREDENTIAL_HEAD_DEAD = 0xBEB283BF;
inline constexpr uint32_t ZR_SECURE_CREDENTIAL_TAIL_DEAD = 0x3F372D5D;
inline constexpr uint32_t ZR_SECURE_SOCKET_HEAD = 0xE58EE820;
inline constexpr uint32_t ZR_SECURE_SOCKET_TAIL = 0x10D5993F;
inline constexpr uint32_t ZR_SECURE_SOCKET_HEAD_DEAD = 0x1A7117DF;
inline constexpr uint32_t ZR_SECURE_SOCKET_TAIL_DEAD = 0xEF2A66C0;

// Every failure of this package carries this code.
inline constexpr uint32_t ZR_SECURE_SOCKET_ERROR = 50004;
// A handshake asked with no time-out of its own waits this long for the peer.
inline constexpr uint32_t ZR_SECURE_SOCKET_HANDSHAKE_MS = 180000;
// The close procedure: attempts, and the wait for the peer's close notice after each.
inline constexpr uint32_t ZR_SECURE_SOCKET_SHUTDOWN_ATTEMPTS = 5;
inline constexpr uint32_t ZR_SECURE_SOCKET_SHUTDOWN_PAUSE_MS = 250;

struct zr_secure_socket_credential_t {
    uint32_t head_guard;
    ssl_ctx_st *context;
    uint32_t tail_guard;
};

struct zr_secure_socket_t {
    uint32_t head_guard;
    ssl_st *connection;
    uint32_t tail_guard;
};

// Package start and stop (the utility library's start and stop call them through its hook).
void zr_secure_socket_initialise();
void zr_secure_socket_finalise();
void zr_secure_socket_thread_cleanup();
bool zr_secure_socket_is_initialised();

// crl may be NULL. The files are PEM.
zr_errstack_t *zr_secure_socket_credential_create(const char *ca_file, const char *cert_file,
                                                  const char *key_file, const char *crl_file,
                                                  zr_secure_socket_credential_t **credential);
void zr_secure_socket_credential_destroy(zr_secure_socket_credential_t *credential);
void zr_secure_socket_credential_check(const zr_secure_socket_credential_t *credential);

// Handshakes on a connected descriptor, blocking or not, waiting for the peer at most
// timeout_ms (0: ZR_SECURE_SOCKET_HANDSHAKE_MS) and stopping at a cancel. The client checks
// that the server's certificate names peer_name (a host name or a numeric address).
zr_errstack_t *zr_secure_socket_connect(int fd, const zr_secure_socket_credential_t *credential,
                                        const char *peer_name, uint32_t timeout_ms,
                                        zr_secure_socket_t **session);
zr_errstack_t *zr_secure_socket_accept(int fd, const zr_secure_socket_credential_t *credential,
                                       uint32_t timeout_ms, zr_secure_socket_t **session);

// *count: bytes moved, 0 when the peer closed TLS (read), -1 after an error (answered), -2
// (ZR_SOCKET_AGAIN) when the call is to be repeated later with the same arguments.
zr_errstack_t *zr_secure_socket_read(zr_secure_socket_t *session, void *buffer, uint32_t n,
                                     int32_t *count);
zr_errstack_t *zr_secure_socket_write(zr_secure_socket_t *session, const void *bytes, uint32_t n,
                                      int32_t *count);

// Sends our close notice and waits a little for the peer's; frees the session whatever happens.
zr_errstack_t *zr_secure_socket_shutdown(zr_secure_socket_t *session);
void zr_secure_socket_check(const zr_secure_socket_t *session);

// The negotiated protocol and suite ("TLSv1.3", "TLS_AES_256_GCM_SHA384"), for logs and tests.
const char *zr_secure_socket_protocol(const zr_secure_socket_t *session);
const char *zr_secure_socket_cipher(const zr_secure_socket_t *session);
