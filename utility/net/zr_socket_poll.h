// Socket poll sets: the sockets of a bundle with read and write interest, waited on together.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/net/zr_socket.h"

#include <cstdint>
#include <vector>

inline constexpr uint32_t ZR_SOCKET_POLL_HEAD = 0x01D63791;
inline constexpr uint32_t ZR_SOCKET_POLL_TAIL = 0x03A912EF;
inline constexpr uint32_t ZR_SOCKET_POLL_MAX = 64;
inline constexpr uint32_t ZR_SOCKET_POLL_READ = 1;
inline constexpr uint32_t ZR_SOCKET_POLL_WRITE = 2;

struct zr_socket_poll_entry_t {
    zr_socket_t *socket;
    uint32_t interest;
    uint32_t value;
    bool readable; // after a wait
    bool writable;
};

struct zr_socket_poll_t {
    uint32_t head_guard;
    std::vector<zr_socket_poll_entry_t> entries;
    uint32_t tail_guard;
};

zr_socket_poll_t *zr_socket_poll_create();
void zr_socket_poll_destroy(zr_socket_poll_t *poll);
void zr_socket_poll_add(zr_socket_poll_t *poll, zr_socket_t *socket, uint32_t value);
// Also drops the socket's interest: a strand at its end is not waited on again.
void zr_socket_poll_remove(zr_socket_poll_t *poll, zr_socket_t *socket);
void zr_socket_poll_set_interest(zr_socket_poll_t *poll, zr_socket_t *socket, uint32_t bits);
// Waits up to timeout ms (negative: without limit); each entry's readable and writable tell.
zr_errstack_t *zr_socket_poll_wait(zr_socket_poll_t *poll, int64_t timeout, uint32_t *available);
