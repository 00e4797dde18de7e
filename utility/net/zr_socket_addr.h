// Resolved endpoints: the system's address list for one host and TCP port, with one entry
// selected, turned into host text and port numbers and compared under a prefix width.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

inline constexpr uint32_t ZR_SOCKET_ADDR_HEAD = 0xB706E8F5;
inline constexpr uint32_t ZR_SOCKET_ADDR_TAIL = 0xA2A0D12F;
inline constexpr uint32_t ZR_SOCKET_ADDR_HEAD_DEAD = 0x48F9170A;
inline constexpr uint32_t ZR_SOCKET_ADDR_TAIL_DEAD = 0x5D5F2ED0;

struct zr_socket_addr_t {
    uint32_t head_guard;
    addrinfo *list;    // owned, freed with freeaddrinfo
    addrinfo *current; // an entry of list
    uint32_t tail_guard;
};

void zr_socket_addr_check(const zr_socket_addr_t *address);

// Looks up host (numeric first, then as a name) for both IPv4 and IPv6.
zr_errstack_t *zr_socket_addr_create_from_host(const char *host, uint32_t port,
                                               zr_socket_addr_t **address);
// From a system socket address (the local end of a socket, an address a peer sent).
zr_errstack_t *zr_socket_addr_create(const sockaddr *system_address, uint32_t length,
                                     zr_socket_addr_t **address);
void zr_socket_addr_destroy(zr_socket_addr_t *address);

zr_errstack_t *zr_socket_addr_get_host(const zr_socket_addr_t *address, zr_rope_t *host);
zr_errstack_t *zr_socket_addr_get_port(const zr_socket_addr_t *address, uint16_t *port);
int zr_socket_addr_get_family(const zr_socket_addr_t *address);
int zr_socket_addr_get_socktype(const zr_socket_addr_t *address);
int zr_socket_addr_get_protocol(const zr_socket_addr_t *address);
const sockaddr *zr_socket_addr_get_sockaddr(const zr_socket_addr_t *address);
uint32_t zr_socket_addr_get_length(const zr_socket_addr_t *address);

// 1 after moving to the next entry, 0 on the last (which stays current).
int zr_socket_addr_next(zr_socket_addr_t *address);

// 1 when the leading width bits of the two addresses agree (ports never count); an IPv4
// address and an IPv4-mapped IPv6 address compare by their IPv4 bytes.
int zr_socket_addr_match(const zr_socket_addr_t *a, const zr_socket_addr_t *b, uint8_t width);
int zr_socket_addr_equal(const zr_socket_addr_t *a, const zr_socket_addr_t *b);
bool zr_socket_addr_is_v4_mapped(const uint8_t bytes[16]);

// The leading width bits of two byte runs of length n agree (width 0: always; width >= 8n:
// the whole runs).
bool zr_net_bits_match(const uint8_t *a, const uint8_t *b, uint32_t n, uint32_t width);
