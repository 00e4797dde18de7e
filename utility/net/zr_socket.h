// Connected TCP sockets: connect over an address list within a time-out, option flags and the
// verified option table, reads and writes (through TLS once started), polls, shutdown, close.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_rope.h"
#include "utility/net/zr_secure_socket.h"
#include "utility/net/zr_socket_addr.h"

#include <cstdint>

inline constexpr uint32_t ZR_SOCKET_HEAD = 0x859D88C4;
inline constexpr uint32_t ZR_SOCKET_TAIL = 0xD5C299CB;
inline constexpr uint32_t ZR_SOCKET_HEAD_DEAD = 0x7A62773B;
inline constexpr uint32_t ZR_SOCKET_TAIL_DEAD = 0x2A3D6634;

// Answer of a read or write that cannot be done now (TLS only; a plain socket answers -1).
inline constexpr int32_t ZR_SOCKET_AGAIN = -2;

// Option flags of connect.
inline constexpr uint32_t ZR_SOCKET_NODELAY = 1;
inline constexpr uint32_t ZR_SOCKET_KEEPALIVE = 4;
inline constexpr uint32_t ZR_SOCKET_NONBLOCKING = 8;
inline constexpr uint32_t ZR_SOCKET_SNDBUF = 0x10;
inline constexpr uint32_t ZR_SOCKET_RCVBUF = 0x20;
inline constexpr uint32_t ZR_SOCKET_SNDBUF_SIZE = 998400;
inline constexpr uint32_t ZR_SOCKET_RCVBUF_SIZE = 1048576;

// Option numbers, the keys of the option table (4-byte keys, the library's least; values
// are 64-bit).
inline constexpr uint8_t ZR_SOCKET_OPTION_NONE = 0;
inline constexpr uint8_t ZR_SOCKET_OPTION_NODELAY = 1;
inline constexpr uint8_t ZR_SOCKET_OPTION_REUSEADDR = 2;
inline constexpr uint8_t ZR_SOCKET_OPTION_KEEPALIVE = 3;
inline constexpr uint8_t ZR_SOCKET_OPTION_NONBLOCKING = 4;
inline constexpr uint8_t ZR_SOCKET_OPTION_SNDBUF = 5;
inline constexpr uint8_t ZR_SOCKET_OPTION_RCVBUF = 6;

// Keep-alive probes of sockets with the keep-alive flag: a peer that has gone is found after
// about idle + interval * count seconds.
inline constexpr int ZR_SOCKET_KEEPALIVE_IDLE_S = 60;
inline constexpr int ZR_SOCKET_KEEPALIVE_INTERVAL_S = 10;
inline constexpr int ZR_SOCKET_KEEPALIVE_COUNT = 6;

struct zr_socket_t {
    uint32_t head_guard;
    int fd;
    zr_secure_socket_t *tls;
    zr_socket_addr_t *remote; // positioned on the entry that connected
    zr_socket_addr_t *local;
    uint32_t timeout;    // milliseconds: connect, and the TLS handshake
    uint32_t flags;      // bit 8: non-blocking
    zr_rope_t peer_name; // the host the socket was connected to, or the peer's address text
    uint32_t tail_guard;
};

void zr_socket_check(const zr_socket_t *socket);

// Connects to host:port, trying each address of the look-up in turn; each attempt waits at most
// timeout milliseconds (0: the system's own limit). On failure the first attempt's error.
zr_errstack_t *zr_socket_connect(const char *host, uint32_t port, uint32_t timeout, uint32_t flags,
                                 const zr_hash_table_t *options, zr_socket_t **socket);
// Takes over a connected descriptor (a socket a listener accepted), applying flags and options
// as connect does; on failure the descriptor is closed.
zr_errstack_t *zr_socket_create_from_fd(int fd, uint32_t timeout, uint32_t flags,
                                        const zr_hash_table_t *options, zr_socket_t **socket);
void zr_socket_close(zr_socket_t *socket);

// how: 0 receive, 1 send, 2 both. 1 on success.
int zr_socket_shutdown(zr_socket_t *socket, int how);

int32_t zr_socket_read(zr_socket_t *socket, void *buffer, int32_t length);
int32_t zr_socket_write(zr_socket_t *socket, const void *buffer, int32_t length);

// *available: 1 when the socket became readable (writable) within timeout microseconds.
zr_errstack_t *zr_socket_poll_read(zr_socket_t *socket, uint64_t timeout, uint32_t *available);
zr_errstack_t *zr_socket_poll_write(zr_socket_t *socket, uint64_t timeout, uint32_t *available);

zr_socket_addr_t *zr_socket_get_local_addr(const zr_socket_t *socket);
zr_socket_addr_t *zr_socket_get_remote_addr(const zr_socket_t *socket);
int zr_socket_get_fd(const zr_socket_t *socket);
bool zr_socket_is_nonblocking(const zr_socket_t *socket);

zr_errstack_t *zr_socket_tls_connect(zr_socket_t *socket,
                                     const zr_secure_socket_credential_t *credential);
zr_errstack_t *zr_socket_tls_accept(zr_socket_t *socket,
                                    const zr_secure_socket_credential_t *credential);
zr_errstack_t *zr_socket_tls_shutdown(zr_socket_t *socket);
int zr_socket_tls_enabled(const zr_socket_t *socket);

// Sets one option of the table on a descriptor and reads it back.
zr_errstack_t *zr_socket_set_option(uint8_t option, int fd, uint64_t value);
