// Host addresses without a port: text forms, comparison, the local host's name, and matching
// against filter lists of IPv4 and IPv6 addresses with prefix widths.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <sys/socket.h>

#include <cstdint>

inline constexpr uint32_t ZR_NET_ADDR_HEAD = 0x9A9BB875;
inline constexpr uint32_t ZR_NET_ADDR_TAIL = 0x9210C0FD;
inline constexpr uint32_t ZR_NET_ADDR_HEAD_DEAD = 0x6564478A;
inline constexpr uint32_t ZR_NET_ADDR_TAIL_DEAD = 0x6DEF3F02;

// Kinds of text.
inline constexpr uint32_t ZR_NET_ADDR_NUMERIC = 0;
inline constexpr uint32_t ZR_NET_ADDR_NAME = 1;

struct zr_net_addr_t {
    uint32_t head_guard;
    uint32_t family; // AF_INET or AF_INET6
    sockaddr_storage address;
    uint32_t length;
    uint32_t tail_guard;
};

void zr_net_addr_check(const zr_net_addr_t *address);

// family: AF_UNSPEC, AF_INET or AF_INET6. Without canonical only numeric texts resolve.
zr_errstack_t *zr_net_addr_resolve(const char *host, int family, bool canonical,
                                   zr_net_addr_t **address);
// A copy of a system socket address (the port is kept but never used).
zr_errstack_t *zr_net_addr_create(const sockaddr *system_address, uint32_t length,
                                  zr_net_addr_t **address);
void zr_net_addr_destroy(zr_net_addr_t *address);

int zr_net_addr_get_family(const zr_net_addr_t *address);
zr_errstack_t *zr_net_addr_to_text(const zr_net_addr_t *address, uint32_t kind, zr_rope_t *text);
int zr_net_addr_equal(const zr_net_addr_t *a, const zr_net_addr_t *b);

// Filter text: "*" or elements separated by commas, each four decimal fields joined by "." or
// eight hexadecimal fields joined by ":" (with "::"), any field possibly "*", and an optional
// "/width". An IPv4-mapped IPv6 address is matched against the IPv4 elements too. *matched is
// meaningful only when no error comes back.
zr_errstack_t *zr_net_addr_match(const zr_net_addr_t *address, const char *filter,
                                 uint32_t *matched);

zr_errstack_t *zr_net_addr_get_local_name(zr_rope_t *name);
