// Network addresses as the text-record parsers need them from the networking layer: resolve a
// host text and match an address against a filter text. The networking layer registers its own
// at start; until then the defaults below serve (numeric look-up through getaddrinfo, and
// filters of an address with an optional "/bits" prefix length, or "*").
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

// Address families as the library numbers them.
inline constexpr uint32_t ZR_NET_FAMILY_ANY = 0;
inline constexpr uint32_t ZR_NET_FAMILY_IPV4 = 2;
inline constexpr uint32_t ZR_NET_FAMILY_IPV6 = 23;
// The match's answer for a family it cannot match.
inline constexpr uint32_t ZR_NET_UNSUPPORTED_FAMILY = 50008;

struct zr_net_address_hooks_t {
    // canonical: 0 numeric only, 1 with the canonical name. On success *address is the
    // provider's object, freed by destroy.
    zr_errstack_t *(*resolve)(const char *host, uint32_t family, uint32_t canonical,
                              void **address);
    zr_errstack_t *(*match)(const void *address, const char *filter, uint32_t *matched);
    void (*destroy)(void *address);
};

// NULL restores the defaults; a NULL member keeps that member's default.
void zr_hooks_set_net_address(const zr_net_address_hooks_t *hooks);
zr_errstack_t *zr_hooks_net_addr_resolve(const char *host, uint32_t family, uint32_t canonical,
                                         void **address);
zr_errstack_t *zr_hooks_net_addr_match(const void *address, const char *filter, uint32_t *matched);
void zr_hooks_net_addr_destroy(void *address);
