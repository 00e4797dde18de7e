// Listening on one address and port, and taking the connections that arrive there as
// non-blocking sockets with both ends' addresses.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/net/zr_socket.h"
#include "utility/net/zr_socket_addr.h"

#include <cstdint>

inline constexpr uint32_t ZR_LISTENER_HEAD = 0x6C15E7A3;
inline constexpr uint32_t ZR_LISTENER_TAIL = 0x3E1B9D42;
inline constexpr uint32_t ZR_LISTENER_BACKLOG = 128;

struct zr_listener_t {
    uint32_t head_guard;
    int fd;
    zr_socket_addr_t *local; // the address bound, with the port the system chose for port 0
    uint32_t tail_guard;
};

void zr_listener_check(const zr_listener_t *listener);

// Binds host:port (a numeric address or a name; the first address of the look-up) with
// SO_REUSEADDR, so that a restarted server finds its port again at once.
zr_errstack_t *zr_listener_create(const char *host, uint32_t port, uint32_t backlog,
                                  zr_listener_t **listener);
void zr_listener_close(zr_listener_t *listener);

zr_socket_addr_t *zr_listener_get_local_addr(const zr_listener_t *listener);
uint16_t zr_listener_get_port(const zr_listener_t *listener);
int zr_listener_get_fd(const zr_listener_t *listener);

// Waits at most timeout microseconds for a connection. *socket is the new socket, non-blocking
// whatever flags say, with the other flags and the socket time-out (milliseconds, for its TLS
// handshake) applied; NULL with no error when none came in time.
zr_errstack_t *zr_listener_accept(zr_listener_t *listener, uint64_t timeout, uint32_t flags,
                                  uint32_t socket_timeout, zr_socket_t **socket);
