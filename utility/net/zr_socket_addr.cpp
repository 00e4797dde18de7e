// Resolved endpoints over getaddrinfo and getnameinfo.
#include "utility/net/zr_socket_addr.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The text of a look-up failure: the resolver's own, or the system's when it says so.
const char *lookup_text(int rc) {
    return rc == EAI_SYSTEM ? zr_os_error_text(errno) : gai_strerror(rc);
}

// Uses the resolver's return value as the error code; the reference text tells which of the two
// look-up paths failed.
zr_errstack_t *lookup_error(int rc, const char *reference) {
    zr_errstack_t *e =
        zr_errstack_create(static_cast<uint32_t>(rc), "Internal reference #%s.", reference);
    zr_errstack_add(e, "%s.", lookup_text(rc));
    return e;
}

// Points into the entry itself, so the bytes are in network order and live as long as the list.
// Any family but IPv4 is read as IPv6, which is why zr_socket_addr_match asks for the family, with
// its assertion, first.
const uint8_t *address_bytes(const addrinfo *entry, uint32_t *n) {
    if (entry->ai_family == AF_INET) {
        *n = 4;
        return reinterpret_cast<const uint8_t *>(
            &reinterpret_cast<const sockaddr_in *>(entry->ai_addr)->sin_addr);
    }
    *n = 16;
    return reinterpret_cast<const uint8_t *>(
        &reinterpret_cast<const sockaddr_in6 *>(entry->ai_addr)->sin6_addr);
}

// Takes over the list, which zr_socket_addr_destroy frees, and selects its first entry.
zr_socket_addr_t *new_address(addrinfo *list) {
    auto *a = static_cast<zr_socket_addr_t *>(zr_mem_alloc(sizeof(zr_socket_addr_t)));
    a->head_guard = ZR_SOCKET_ADDR_HEAD;
    a->list = list;
    a->current = list;
    a->tail_guard = ZR_SOCKET_ADDR_TAIL;
    return a;
}

// getaddrinfo with the hints, then again as a name when numeric_first and the text is not
// numeric; the failure of the last look-up is answered.
zr_errstack_t *look_up(const char *host, const char *service, addrinfo hints, bool numeric_first,
                       const char *shown, addrinfo **list) {
    int rc = getaddrinfo(host, service, &hints, list);
    if (rc != 0 && numeric_first) {
        // hints is a by-value copy, so dropping the flag does not reach the caller. Trying the
        // numeric form first means that literal addresses need no name query.
        hints.ai_flags &= ~AI_NUMERICHOST;
        rc = getaddrinfo(host, service, &hints, list);
    }
    if (rc == 0)
        return nullptr;
    *list = nullptr;
    zr_errstack_t *e = lookup_error(rc, "F537B4C2");
    zr_errstack_add(e, "Error creating socket address \"%s\".", shown);
    return e;
}

} // namespace

void zr_socket_addr_check(const zr_socket_addr_t *address) {
    if (address == nullptr) {
        ZR_ASSERT_FAIL("NULL socket address object!");
        return;
    }
    ZR_ASSERT(address->head_guard == ZR_SOCKET_ADDR_HEAD, "Invalid header magic");
    ZR_ASSERT(address->tail_guard == ZR_SOCKET_ADDR_TAIL, "Invalid footer magic");
}

zr_errstack_t *zr_socket_addr_create_from_host(const char *host, uint32_t port,
                                               zr_socket_addr_t **address) {
    *address = nullptr;
    char service[16];
    // The look-up takes the port as text; the largest 32-bit number has 10 digits, so 16 bytes
    // always hold it.
    snprintf(service, sizeof service, "%u", port);
    // Both families: a name may resolve to IPv6 only, and a numeric IPv6 text must work.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Restricting the type keeps the resolver from listing each address once per socket type,
    // which would make zr_socket_connect try the same address repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    zr_errstack_t *e = look_up(host, service, hints, true, host, &list);
    if (e != nullptr)
        return e;
    *address = new_address(list);
    return nullptr;
}

zr_errstack_t *zr_socket_addr_create(const sockaddr *system_address, uint32_t length,
                                     zr_socket_addr_t **address) {
    *address = nullptr;
    char host[1025];
    char service[32];
    // The address is turned into numeric text and looked up again, so that this path also ends
    // with a getaddrinfo list and one destroy function serves both. The numeric flags keep name
    // servers out of it.
    int rc = getnameinfo(system_address, length, host, sizeof host, service, sizeof service,
                         NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        zr_errstack_t *e = lookup_error(rc, "FB4A9173");
        zr_errstack_add(e, "Error creating socket address.");
        return e;
    }
    // The numeric text keeps its family: a mapped address stays the IPv6 address it was.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    // No second try as a name: the text came from getnameinfo in numeric form.
    zr_errstack_t *e = look_up(host, service, hints, false, host, &list);
    if (e != nullptr)
        return e;
    *address = new_address(list);
    return nullptr;
}

void zr_socket_addr_destroy(zr_socket_addr_t *address) {
    if (address == nullptr)
        return;
    zr_socket_addr_check(address);
    if (address->list != nullptr)
        freeaddrinfo(address->list);
    // The whole list goes at once, so pointers obtained from zr_socket_addr_get_sockaddr end here
    // too; the dead guards let the check notice a later use.
    address->head_guard = ZR_SOCKET_ADDR_HEAD_DEAD;
    address->tail_guard = ZR_SOCKET_ADDR_TAIL_DEAD;
    zr_mem_free(address);
}

zr_errstack_t *zr_socket_addr_get_host(const zr_socket_addr_t *address, zr_rope_t *host) {
    zr_socket_addr_check(address);
    ZR_ASSERT(host != nullptr, "NULL host rope.");
    char text[1025];
    // Describes the selected entry, which after a connect is the address that answered and not
    // necessarily the first of the list. The result is numeric text, never a name.
    int rc = getnameinfo(address->current->ai_addr, address->current->ai_addrlen, text, sizeof text,
                         nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        zr_errstack_t *e = zr_errstack_create(static_cast<uint32_t>(rc), "%s.", lookup_text(rc));
        zr_errstack_add(e, "Error getting socket address host.");
        return e;
    }
    zr_rope_set(host, text);
    return nullptr;
}

zr_errstack_t *zr_socket_addr_get_port(const zr_socket_addr_t *address, uint16_t *port) {
    zr_socket_addr_check(address);
    ZR_ASSERT(port != nullptr, "NULL port argument.");
    char text[32];
    int rc = getnameinfo(address->current->ai_addr, address->current->ai_addrlen, nullptr, 0, text,
                         sizeof text, NI_NUMERICSERV);
    if (rc != 0) {
        zr_errstack_t *e = zr_errstack_create(static_cast<uint32_t>(rc), "%s.", lookup_text(rc));
        zr_errstack_add(e, "Error determining socket address port.");
        return e;
    }
    // The converter answers null on success and otherwise a text with the reason, which becomes
    // the error message.
    const char *reason = zr_string_to_uint16(text, port);
    if (reason != nullptr)
        return zr_errstack_create(50003, "%s", reason);
    return nullptr;
}

// Asserts that the family is IPv4 or IPv6, the two that the byte comparison can handle.
int zr_socket_addr_get_family(const zr_socket_addr_t *address) {
    zr_socket_addr_check(address);
    int family = address->current->ai_family;
    ZR_ASSERT(family == AF_INET || family == AF_INET6, "Invalid socket address family.");
    return family;
}

int zr_socket_addr_get_socktype(const zr_socket_addr_t *address) {
    zr_socket_addr_check(address);
    return address->current->ai_socktype;
}

int zr_socket_addr_get_protocol(const zr_socket_addr_t *address) {
    zr_socket_addr_check(address);
    return address->current->ai_protocol;
}

// The result points into the list and stays valid until the address is destroyed; pair it with
// zr_socket_addr_get_length without moving to the next entry in between.
const sockaddr *zr_socket_addr_get_sockaddr(const zr_socket_addr_t *address) {
    zr_socket_addr_check(address);
    return address->current->ai_addr;
}

uint32_t zr_socket_addr_get_length(const zr_socket_addr_t *address) {
    zr_socket_addr_check(address);
    return static_cast<uint32_t>(address->current->ai_addrlen);
}

// Moves forward only, and the family, type, protocol and address getters all follow the new entry.
int zr_socket_addr_next(zr_socket_addr_t *address) {
    zr_socket_addr_check(address);
    if (address->current->ai_next == nullptr)
        return 0;
    address->current = address->current->ai_next;
    return 1;
}

bool zr_net_bits_match(const uint8_t *a, const uint8_t *b, uint32_t n, uint32_t width) {
    if (width == 0)
        return true;
    // Besides answering wide prefixes, this keeps the code below inside the runs: past this point
    // width / 8 is less than n, so a[whole] exists.
    if (width >= 8 * n)
        return std::memcmp(a, b, n) == 0;
    uint32_t whole = width / 8;
    if (std::memcmp(a, b, whole) != 0)
        return false;
    uint32_t rest = width % 8;
    if (rest == 0)
        return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

int zr_socket_addr_match(const zr_socket_addr_t *a, const zr_socket_addr_t *b, uint8_t width) {
    int fa = zr_socket_addr_get_family(a);
    int fb = zr_socket_addr_get_family(b);
    uint32_t na, nb;
    const uint8_t *ba = address_bytes(a->current, &na);
    const uint8_t *bb = address_bytes(b->current, &nb);
    if (fa != fb) {
        // One IPv4, one IPv6: only a mapped IPv6 address can agree, by its last 4 bytes.
        const uint8_t *six = fa == AF_INET6 ? ba : bb;
        // Addresses of different families that are not mapped never match, not even at width 0.
        if (!zr_socket_addr_is_v4_mapped(six))
            return 0;
        if (fa == AF_INET6)
            ba += 12;
        else
            bb += 12;
        na = nb = 4;
    }
    return zr_net_bits_match(ba, bb, na, width) ? 1 : 0;
}

int zr_socket_addr_equal(const zr_socket_addr_t *a, const zr_socket_addr_t *b) {
    // 255 is above both 32 and 128, the bit lengths of the two families, so the whole address is
    // compared.
    return zr_socket_addr_match(a, b, 255);
}

bool zr_socket_addr_is_v4_mapped(const uint8_t bytes[16]) {
    // Ten zero bytes and two 0xFF bytes mark a mapped address; the remaining four hold the IPv4
    // address and play no part in this test.
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(bytes, prefix, 12) == 0;
}
