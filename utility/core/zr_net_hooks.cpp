// The default network-address services: getaddrinfo for the look-up, and a plain filter of one
// address and an optional prefix length for the match.
#include "utility/core/zr_net_hooks.h"

#include "utility/core/zr_mem.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

namespace {

// Routes address look-up, filter matching and freeing through three function pointers that can be
// replaced at run time. Each pointer is atomic and starts at a default, so the entry points work
// before any registration and take no lock. An address is opaque to callers: the default resolver
// allocates a default_address_t and the default matcher casts back to it. An address must
// therefore be matched and destroyed by the provider that resolved it, and replacing the hooks
// while addresses are alive would break that.
struct default_address_t {
    uint32_t family; // as the library numbers them
    sockaddr_storage storage;
    socklen_t length;
};

// Keeps only the first result of getaddrinfo, copied into an object of its own so that the whole
// list can be freed before returning.
zr_errstack_t *default_resolve(const char *host, uint32_t family, uint32_t canonical,
                               void **address) {
    addrinfo hints{};
    hints.ai_family = family == ZR_NET_FAMILY_IPV4   ? AF_INET
                      : family == ZR_NET_FAMILY_IPV6 ? AF_INET6
                                                     : AF_UNSPEC;
    // With canonical 0 the host must be a numeric address and no name look-up takes place.
    hints.ai_flags = canonical == 0 ? AI_NUMERICHOST : AI_CANONNAME;
    addrinfo *found = nullptr;
    int status = getaddrinfo(host, nullptr, &hints, &found);
    if (status != 0 || found == nullptr) {
        zr_errstack_t *error =
            zr_errstack_create(static_cast<uint32_t>(status), "%s.",
                               status != 0 ? gai_strerror(status) : "No address");
        zr_errstack_add(error, "Error resolving address \"%s\".", host);
        if (found != nullptr)
            freeaddrinfo(found);
        return error;
    }
    auto *result = static_cast<default_address_t *>(zr_mem_alloc(sizeof(default_address_t)));
    memset(result, 0, sizeof *result);
    result->family = found->ai_family == AF_INET    ? ZR_NET_FAMILY_IPV4
                     : found->ai_family == AF_INET6 ? ZR_NET_FAMILY_IPV6
                                                    : static_cast<uint32_t>(found->ai_family);
    // A length that would not fit the storage becomes 0, so nothing is copied and the storage
    // stays zeroed.
    result->length = found->ai_addrlen <= sizeof result->storage ? found->ai_addrlen : 0;
    memcpy(&result->storage, found->ai_addr, result->length);
    freeaddrinfo(found);
    *address = result;
    return nullptr;
}

zr_errstack_t *bad_filter(const char *filter) {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Invalid address filter \"%s\".", filter);
}

// Compares the leading bits of the address with those of the filter. A mismatch is not an error:
// it returns NULL with *matched at 0. Errors are kept for a malformed filter or a family that
// cannot be compared.
zr_errstack_t *default_match(const void *address, const char *filter, uint32_t *matched) {
    *matched = 0;
    // Tested before the address is looked at, so "*" matches an address of whatever family.
    if (strcmp(filter, "*") == 0) {
        *matched = 1;
        return nullptr;
    }
    const auto *a = static_cast<const default_address_t *>(address);
    int af;
    const uint8_t *bytes;
    uint32_t bits;
    if (a->family == ZR_NET_FAMILY_IPV4) {
        af = AF_INET;
        bytes = reinterpret_cast<const uint8_t *>(
            &reinterpret_cast<const sockaddr_in *>(&a->storage)->sin_addr);
        bits = 32;
    } else if (a->family == ZR_NET_FAMILY_IPV6) {
        af = AF_INET6;
        bytes = reinterpret_cast<const uint8_t *>(
            &reinterpret_cast<const sockaddr_in6 *>(&a->storage)->sin6_addr);
        bits = 128;
    } else {
        return zr_errstack_create(ZR_NET_UNSUPPORTED_FAMILY,
                                  "Unsupported matching for address family.");
    }
    std::string text = filter;
    uint32_t prefix = bits;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // strtoul alone would accept blanks, signs and an empty text, so these are refused first;
        // three digits are enough for the longest prefix, 128.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return bad_filter(filter);
        prefix = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 10));
        if (prefix > bits)
            return bad_filter(filter);
        text.resize(slash);
    }
    uint8_t want[16];
    // The filter is parsed in the address's own family, so an IPv6 filter used on an IPv4 address
    // is reported as invalid, not as a mismatch.
    if (inet_pton(af, text.c_str(), want) != 1)
        return bad_filter(filter);
    for (uint32_t bit = 0; bit < prefix; ++bit) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((bytes[bit / 8] & mask) != (want[bit / 8] & mask))
            return nullptr;
    }
    *matched = 1;
    return nullptr;
}

void default_destroy(void *address) {
    zr_mem_free(address);
}

std::atomic<decltype(zr_net_address_hooks_t::resolve)> resolve_hook{default_resolve};
std::atomic<decltype(zr_net_address_hooks_t::match)> match_hook{default_match};
std::atomic<decltype(zr_net_address_hooks_t::destroy)> destroy_hook{default_destroy};

} // namespace

// The three pointers are stored one after another, not as a group, so register before other
// threads use addresses.
void zr_hooks_set_net_address(const zr_net_address_hooks_t *hooks) {
    resolve_hook.store(hooks != nullptr && hooks->resolve != nullptr ? hooks->resolve
                                                                     : default_resolve);
    match_hook.store(hooks != nullptr && hooks->match != nullptr ? hooks->match : default_match);
    destroy_hook.store(hooks != nullptr && hooks->destroy != nullptr ? hooks->destroy
                                                                     : default_destroy);
}

zr_errstack_t *zr_hooks_net_addr_resolve(const char *host, uint32_t family, uint32_t canonical,
                                         void **address) {
    return resolve_hook.load()(host, family, canonical, address);
}

zr_errstack_t *zr_hooks_net_addr_match(const void *address, const char *filter, uint32_t *matched) {
    return match_hook.load()(address, filter, matched);
}

void zr_hooks_net_addr_destroy(void *address) {
    destroy_hook.load()(address);
}
