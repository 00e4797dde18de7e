// Host addresses and their filter lists.
#include "utility/net/zr_net_addr.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/net/zr_socket_addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Wraps a system socket address in a guarded object and compares, prints, resolves and filters it
// without regard to the port. Matching turns the address into a fields_t, so that one
// element_parser serves both families. match_family first picks the filter elements holding the
// family's separator, then writes out shortened IPv6 elements in full, and only then parses and
// compares them. An IPv4-mapped IPv6 address goes through that path twice, once for each family.
// Errors come back as error stacks, and objects from zr_net_addr_create or zr_net_addr_resolve are
// released with zr_net_addr_destroy.
constexpr uint32_t parse_code = 0xFFFFFFFF;
constexpr uint32_t filter_code = 50008;
constexpr const char *on_line = " on line 1";

// For EAI_SYSTEM the real cause is in errno, so this must run before another call can overwrite
// it.
const char *lookup_text(int rc) {
    return rc == EAI_SYSTEM ? zr_os_error_text(errno) : gai_strerror(rc);
}

// Any family other than AF_INET is read as IPv6, so callers must rule out other families first.
const uint8_t *bytes_of(const zr_net_addr_t *a) {
    if (a->family == AF_INET)
        return reinterpret_cast<const uint8_t *>(
            &reinterpret_cast<const sockaddr_in *>(&a->address)->sin_addr);
    return reinterpret_cast<const uint8_t *>(
        &reinterpret_cast<const sockaddr_in6 *>(&a->address)->sin6_addr);
}

// One family's view of an address for filter matching: its fields, each of size bits.
struct fields_t {
    uint32_t count; // 4 or 8
    uint32_t size;  // 8 or 16
    uint32_t base;  // 10 or 16
    char separator; // '.' or ':'
    uint32_t value[8];
};

fields_t ipv4_fields(const uint8_t *b) {
    fields_t f{4, 8, 10, '.', {}};
    for (uint32_t i = 0; i < 4; i++)
        f.value[i] = b[i];
    return f;
}

// Joins byte pairs in network order, high byte first: 0x20 and 0x01 become the field 0x2001.
fields_t ipv6_fields(const uint8_t *b) {
    fields_t f{8, 16, 16, ':', {}};
    for (uint32_t i = 0; i < 8; i++)
        f.value[i] = static_cast<uint32_t>(b[2 * i]) << 8 | b[2 * i + 1];
    return f;
}

// Returns -1 for a character that is no digit in the base, which is how number finds the end of a
// value.
int digit_value(char c, uint32_t base) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the elements of one family's list one after another.
class element_parser {
public:
    // The address is held by reference and the text as a view, so both must outlive the parser.
    element_parser(std::string_view text, const fields_t &address)
        : text_(text), address_(address) {}

    // Walks every element; *matched becomes 1 at the first match, and a later syntax error is
    // still answered.
    zr_errstack_t *run(uint32_t *matched) {
        *matched = 0;
        while (true) {
            bool hit = false;
            zr_errstack_t *e = element(&hit);
            if (e != nullptr)
                return e;
            if (hit)
                *matched = 1;
            // An element must end at the end of the text or at a comma; anything left over, such
            // as a fifth IPv4 field, is a syntax error.
            if (at_ == text_.size())
                return nullptr;
            if (text_[at_] != ',')
                return zr_errstack_create(parse_code, "Expecting EOS or comma.");
            at_++;
        }
    }

private:
    zr_errstack_t *number(uint32_t base, uint64_t *value) {
        if (at_ >= text_.size() || digit_value(text_[at_], base) < 0)
            return zr_errstack_create(parse_code, "Expecting a %s digit%s.",
                                      base == 10 ? "decimal" : "hexadecimal", on_line);
        uint64_t v = 0;
        int d;
        while (at_ < text_.size() && (d = digit_value(text_[at_], base)) >= 0) {
            v = v * base + static_cast<uint32_t>(d);
            // Checked after each digit, so v is below 2^32 before the next multiplication and the
            // 64-bit sum cannot overflow. The tighter field and width limits are left to the
            // caller.
            if (v >= (uint64_t{1} << 32))
                return zr_errstack_create(parse_code, "Decimal number is too large (>=2^32)%s.",
                                          on_line);
            at_++;
        }
        *value = v;
        return nullptr;
    }

    zr_errstack_t *element(bool *hit) {
        uint32_t pattern[8];
        const uint32_t limit = address_.size == 8 ? 255 : 0xFFFF;
        for (uint32_t i = 0; i < address_.count; i++) {
            if (i > 0) {
                if (at_ >= text_.size() || text_[at_] != address_.separator)
                    return zr_errstack_create(parse_code,
                                              "Expecting \"%c\" (to complete \"%c\")%s.",
                                              address_.separator, address_.separator, on_line);
                at_++;
            }
            if (at_ < text_.size() && text_[at_] == '*') {
                // A wildcard copies the address's own field into the pattern, so the comparison of
                // that field succeeds under any width.
                pattern[i] = address_.value[i];
                at_++;
                continue;
            }
            uint64_t v = 0;
            if (zr_errstack_t *e = number(address_.base, &v))
                return e;
            if (v > limit)
                return zr_errstack_create(
                    parse_code, address_.size == 8 ? "IPv4 field value is greater than 255."
                                                   : "IPv6 field value is greater than 0xFFFF.");
            pattern[i] = static_cast<uint32_t>(v);
        }
        // Without a "/width" all bits count: 4 * 8 = 32 for IPv4, 8 * 16 = 128 for IPv6.
        uint64_t width = address_.count * address_.size;
        if (at_ < text_.size() && text_[at_] == '/') {
            at_++;
            if (zr_errstack_t *e = number(10, &width))
                return e;
            if (width > address_.count * address_.size)
                return zr_errstack_create(
                    parse_code, address_.size == 8 ? "Mask /width value is greater than 32."
                                                   : "Mask /width value is greater than 128.");
        }
        *hit = fields_match(pattern, static_cast<uint32_t>(width));
        return nullptr;
    }

    bool fields_match(const uint32_t *pattern, uint32_t width) const {
        uint32_t whole = width / address_.size;
        for (uint32_t i = 0; i < whole; i++)
            if (pattern[i] != address_.value[i])
                return false;
        uint32_t rest = width % address_.size;
        // Must return here: at full width, whole equals the field count, and reading
        // pattern[whole] would go past the last field.
        if (rest == 0)
            return true;
        uint32_t mask = ((1u << rest) - 1) << (address_.size - rest);
        return ((pattern[whole] ^ address_.value[whole]) & mask) == 0;
    }

    std::string_view text_;
    const fields_t &address_;
    size_t at_ = 0;
};

void replace_all(std::string &s, std::string_view from, std::string_view to) {
    size_t at;
    // Searches from the start each time, so the replacement must not bring the searched text back;
    // the pairs used below put a 0 between the two characters.
    while ((at = s.find(from)) != std::string::npos)
        s.replace(at, from.size(), to);
}

// Writes every IPv6 element of the list out to eight fields.
zr_errstack_t *normalise_ipv6(std::string &list) {
    // A "::" at either edge of an element gets an explicit 0 beside it, so the expansion below
    // always has a group on both sides. "::1" becomes "0::1", and "fe80::/10" becomes
    // "fe80::0/10".
    if (!list.empty() && list.front() == ':')
        list.insert(0, "0");
    if (!list.empty() && list.back() == ':')
        list.push_back('0');
    replace_all(list, ":/", ":0/");
    replace_all(list, ",:", ",0:");
    replace_all(list, ":,", ":0,");
    std::string out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string element = list.substr(start, end - start);
        size_t first = element.find(':');
        size_t last = element.rfind(':');
        // Counts the groups that hold text: one before the first colon, one for each non-empty gap
        // between colons, one after the last. A "/width" belongs to the last group, so
        // "fe80::0/10" has 2.
        uint32_t groups = 0;
        if (first != std::string::npos) {
            if (first > 0)
                groups++;
            for (size_t i = first; i < last;) {
                size_t next = element.find(':', i + 1);
                if (next > i + 1)
                    groups++;
                i = next;
            }
            if (last + 1 < element.size())
                groups++;
        }
        // Fewer than eight groups is valid only with a "::" to fill. Elements with eight or more
        // pass unchanged for element_parser to judge.
        if (groups >= 1 && groups <= 7) {
            size_t gap = element.find("::");
            if (groups == 1 || gap == std::string::npos)
                return zr_errstack_create(
                    50002, "Error Parsing address: Missing :: from shorthand IPv6 address");
            // The fill supplies the missing groups with a colon at each end. For "fe80::0/10"
            // there are 8 - 2 = 6 zeros, which gives "fe80:0:0:0:0:0:0:0/10".
            std::string fill = ":";
            for (uint32_t i = groups; i < 8; i++)
                fill += "0:";
            element.replace(gap, 2, fill);
        }
        if (!out.empty())
            out.push_back(',');
        out += element;
        start = end + 1;
    }
    list = out;
    return nullptr;
}

// The elements of the filter that hold the keyword, joined by commas; an empty element fails.
zr_errstack_t *select_elements(std::string_view filter, char keyword, std::string *list) {
    list->clear();
    size_t start = 0;
    while (true) {
        size_t end = filter.find(',', start);
        std::string_view element = filter.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Tested before the family is considered, so a doubled, leading or trailing comma fails
        // for both families, and so does an empty filter.
        if (element.empty())
            return zr_errstack_create(filter_code,
                                      "Error parsing filters. \nCheck for double commas");
        if (element.find(keyword) != std::string_view::npos) {
            if (!list->empty())
                list->push_back(',');
            list->append(element);
        }
        if (end == std::string_view::npos)
            return nullptr;
        start = end + 1;
    }
}

zr_errstack_t *match_family(const fields_t &address, const char *filter, uint32_t *matched) {
    *matched = 0;
    std::string list;
    if (zr_errstack_t *e = select_elements(filter, address.separator, &list))
        return e;
    // No element for this family means no match, not an error.
    if (list.empty())
        return nullptr;
    // Must come before parsing, because element_parser wants a digit or "*" in each field and does
    // not understand "::".
    if (address.separator == ':')
        if (zr_errstack_t *e = normalise_ipv6(list))
            return e;
    return element_parser(list, address).run(matched);
}

} // namespace

void zr_net_addr_check(const zr_net_addr_t *address) {
    if (address == nullptr) {
        ZR_ASSERT_FAIL("NULL network address object!");
        return;
    }
    ZR_ASSERT(address->head_guard == ZR_NET_ADDR_HEAD, "Invalid header magic");
    ZR_ASSERT(address->tail_guard == ZR_NET_ADDR_TAIL, "Invalid footer magic");
}

zr_errstack_t *zr_net_addr_create(const sockaddr *system_address, uint32_t length,
                                  zr_net_addr_t **address) {
    *address = nullptr;
    // The length is limited to the size of sockaddr_storage because that many bytes are copied
    // into the object below.
    if ((system_address->sa_family != AF_INET && system_address->sa_family != AF_INET6) ||
        length > sizeof(sockaddr_storage))
        return zr_errstack_create(filter_code, "Unsupported matching for address family.");
    auto *a = static_cast<zr_net_addr_t *>(zr_mem_alloc(sizeof(zr_net_addr_t)));
    std::memset(a, 0, sizeof *a);
    a->head_guard = ZR_NET_ADDR_HEAD;
    a->family = system_address->sa_family;
    std::memcpy(&a->address, system_address, length);
    a->length = length;
    a->tail_guard = ZR_NET_ADDR_TAIL;
    *address = a;
    return nullptr;
}

zr_errstack_t *zr_net_addr_resolve(const char *host, int family, bool canonical,
                                   zr_net_addr_t **address) {
    *address = nullptr;
    addrinfo hints{};
    hints.ai_family = family;
    // Without canonical, AI_NUMERICHOST keeps getaddrinfo from querying a name service, so a host
    // name fails at once.
    hints.ai_flags = canonical ? AI_CANONNAME : AI_NUMERICHOST;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        zr_errstack_t *e = zr_errstack_create(static_cast<uint32_t>(rc), "%s.", lookup_text(rc));
        zr_errstack_add(e, "Error resolving address \"%s\".", host);
        return e;
    }
    // Only the first result is used. Its address is copied, so the list can be freed on both
    // paths.
    zr_errstack_t *e =
        zr_net_addr_create(list->ai_addr, static_cast<uint32_t>(list->ai_addrlen), address);
    if (e != nullptr)
        zr_errstack_add(e, "Error resolving address \"%s\".", host);
    freeaddrinfo(list);
    return e;
}

void zr_net_addr_destroy(zr_net_addr_t *address) {
    if (address == nullptr)
        return;
    zr_net_addr_check(address);
    // The dead guards let zr_net_addr_check notice a stale pointer while the freed memory is still
    // unchanged.
    address->head_guard = ZR_NET_ADDR_HEAD_DEAD;
    address->family = 0;
    address->length = 0;
    address->tail_guard = ZR_NET_ADDR_TAIL_DEAD;
    zr_mem_free(address);
}

int zr_net_addr_get_family(const zr_net_addr_t *address) {
    zr_net_addr_check(address);
    return static_cast<int>(address->family);
}

zr_errstack_t *zr_net_addr_to_text(const zr_net_addr_t *address, uint32_t kind, zr_rope_t *text) {
    zr_net_addr_check(address);
    int flags;
    if (kind == ZR_NET_ADDR_NUMERIC) {
        flags = NI_NUMERICHOST;
    } else if (kind == ZR_NET_ADDR_NAME) {
        // With no flags getnameinfo falls back to the numeric form when the address has no name,
        // so this kind of text is not always a name.
        flags = 0;
    } else {
        ZR_ASSERT_FAIL("Invalid resolve type requested.");
        return zr_errstack_create(50011, "Invalid resolve type requested.");
    }
    char buffer[1025];
    int rc = getnameinfo(reinterpret_cast<const sockaddr *>(&address->address), address->length,
                         buffer, sizeof buffer, nullptr, 0, flags);
    if (rc != 0) {
        zr_errstack_t *e = zr_errstack_create(50011, "%s.", lookup_text(rc));
        zr_errstack_add(e, "Error converting network address.");
        return e;
    }
    zr_rope_set(text, buffer);
    return nullptr;
}

// Compares the address bytes alone, 4 or 16 of them, so ports play no part. An IPv4 address and
// its IPv4-mapped IPv6 form are unequal because their families differ.
int zr_net_addr_equal(const zr_net_addr_t *a, const zr_net_addr_t *b) {
    zr_net_addr_check(a);
    zr_net_addr_check(b);
    if (a->family != b->family)
        return 0;
    return std::memcmp(bytes_of(a), bytes_of(b), a->family == AF_INET ? 4 : 16) == 0 ? 1 : 0;
}

zr_errstack_t *zr_net_addr_match(const zr_net_addr_t *address, const char *filter,
                                 uint32_t *matched) {
    zr_net_addr_check(address);
    *matched = 0;
    // A lone "*" holds neither separator, so select_elements would pass it over; it has to be
    // handled before the split into families.
    if (std::strcmp(filter, "*") == 0) {
        *matched = 1;
        return nullptr;
    }
    if (address->family == AF_INET)
        return match_family(ipv4_fields(bytes_of(address)), filter, matched);
    if (address->family != AF_INET6)
        return zr_errstack_create(filter_code, "Unsupported matching for address family");
    const uint8_t *b = bytes_of(address);
    zr_errstack_t *e = match_family(ipv6_fields(b), filter, matched);
    // A client reaching an IPv6 socket from IPv4 shows as a mapped address; the IPv4 elements
    // written for it must still apply.
    if (e == nullptr && zr_socket_addr_is_v4_mapped(b)) {
        uint32_t v4 = 0;
        e = match_family(ipv4_fields(b + 12), filter, &v4);
        *matched |= v4;
    }
    return e;
}

zr_errstack_t *zr_net_addr_get_local_name(zr_rope_t *name) {
    char host[1026] = {};
    // One byte is held back from the zeroed buffer, so the name stays terminated even if it was
    // cut short.
    if (gethostname(host, sizeof host - 1) != 0)
        return zr_errstack_create_os(errno, "gethostname() failed (errno=%d).", errno);
    zr_net_addr_t *address = nullptr;
    zr_errstack_t *e = zr_net_addr_resolve(host, AF_UNSPEC, true, &address);
    if (e != nullptr) {
        // The caller gets the bare host name along with the error, so there is still a usable text
        // when the look-up fails.
        zr_rope_set(name, host);
        return e;
    }
    e = zr_net_addr_to_text(address, ZR_NET_ADDR_NAME, name);
    if (e != nullptr)
        zr_errstack_add(e, "Error converting local network address.");
    zr_net_addr_destroy(address);
    return e;
}
