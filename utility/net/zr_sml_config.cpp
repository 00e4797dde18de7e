// SML configuration texts, look-ups and the strand plan.
#include "utility/net/zr_sml_config.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_string.h"
#include "utility/net/zr_net_int.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <string_view>

namespace {

// Turns the two configuration texts into arrays of records, finds the record for a local address,
// and works out how many data strands go to each host. Parsing cuts a text at commas and each
// entry at slashes: the host comes first, specifiers follow. A look-up copies a record out with
// its address pointer, so the array keeps owning the address and the copy is good only until
// zr_sml_config_clear. The interface look-up also reads the config records, which supply the
// prefix width for its comparison.
zr_errstack_t *fault(const char *text) {
    return zr_errstack_create(ZR_SML_CONFIG_ERROR, "%s", text);
}

// The digits are copied because a view has no terminating NUL: in "R5/T7" the conversion would
// otherwise run on past the 5.
zr_errstack_t *number(std::string_view digits, uint64_t *value) {
    std::string text(digits);
    const char *reason = zr_string_to_uint64(text.c_str(), value);
    return reason != nullptr ? fault(reason) : nullptr;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// last part sets start to size + 1, which ends the loop. The views point into text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

zr_errstack_t *resolve(std::string_view host, zr_socket_addr_t **address) {
    *address = nullptr;
    // A null address without an error stands for the wildcard, so callers must test the returned
    // error and not the address.
    if (host == "*")
        return nullptr;
    std::string text(host);
    zr_errstack_t *e = zr_socket_addr_create_from_host(text.c_str(), 0, address);
    if (e != nullptr)
        zr_errstack_set_code(e, ZR_SML_CONFIG_ERROR);
    return e;
}

zr_errstack_t *config_entry(std::string_view entry, zr_array_t *records) {
    std::vector<std::string_view> parts = split(entry, '/');
    zr_sml_config_t r{nullptr, 255, 0, 0};
    // Flags rather than a test for 0, since "R0" is a valid limit and a second R after it must
    // still be refused.
    bool receive = false, transmit = false;
    for (size_t i = 1; i < parts.size(); i++) {
        std::string_view part = parts[i];
        uint64_t v = 0;
        if (i == 1 && !part.empty() && part[0] >= '0' && part[0] <= '9') {
            if (zr_errstack_t *e = number(part, &v))
                return e;
            // Checked before the narrowing to eight bits, which would turn 256 into 0.
            if (v > 255)
                return fault("Too many bits in bit mask.");
            r.width = uint8_t(v);
        } else if (!part.empty() && part[0] == 'R') {
            if (receive)
                return fault("Receive limit already specified.");
            if (zr_errstack_t *e = number(part.substr(1), &r.receive_limit))
                return e;
            receive = true;
        } else if (!part.empty() && part[0] == 'T') {
            if (transmit)
                return fault("Transmit limit already specified.");
            if (zr_errstack_t *e = number(part.substr(1), &r.transmit_limit))
                return e;
            transmit = true;
        } else {
            return fault("Invalid specifier.");
        }
    }
    // A syntax check stops here, before the host is resolved, so it does not notice a bad host
    // name. In a real parse the address is made last, so no specifier error can leave one behind.
    if (records == nullptr)
        return nullptr;
    if (zr_errstack_t *e = resolve(parts[0], &r.address))
        return e;
    zr_array_append(records, &r);
    return nullptr;
}

zr_errstack_t *interface_entry(std::string_view entry, zr_array_t *records) {
    std::vector<std::string_view> parts = split(entry, '/');
    zr_sml_interface_t r{nullptr, 0};
    for (size_t i = 1; i < parts.size(); i++) {
        std::string_view part = parts[i];
        if (part.empty() || part[0] != 'M')
            return fault("Invalid specifier.");
        if (r.multiplier != 0)
            return fault("Link multiplier already specified.");
        uint64_t v = 0;
        if (zr_errstack_t *e = number(part.substr(1), &v))
            return e;
        // The multiplier is held in eight bits; "M256" would be stored as 0, which means not
        // given.
        if (v > 255)
            return fault("Too many links specified.");
        r.multiplier = uint8_t(v);
    }
    if (records == nullptr)
        return nullptr;
    if (zr_errstack_t *e = resolve(parts[0], &r.address))
        return e;
    zr_array_append(records, &r);
    return nullptr;
}

template <typename Entry>
zr_errstack_t *parse_list(const char *text, zr_array_t *records, Entry entry) {
    if (text == nullptr)
        return nullptr;
    // Empty items are passed over, so a trailing or doubled comma does no harm. The first bad
    // entry ends the parse with the earlier records still in the array; zr_sml_parse_config
    // empties it.
    for (std::string_view item : split(text, ','))
        if (!item.empty())
            if (zr_errstack_t *e = entry(item, records))
                return e;
    return nullptr;
}

// Both record kinds begin with the address.
zr_socket_addr_t *address_of(const zr_array_t *records, uint32_t i) {
    zr_socket_addr_t *a;
    // Copies the leading pointer without naming the record type. If the address moved away from
    // the front of either struct, zr_sml_config_clear would destroy a wrong pointer.
    std::memcpy(&a, zr_array_get(records, i), sizeof a);
    return a;
}

std::string host_text(const zr_socket_addr_t *local) {
    zr_rope_t *r = zr_rope_create("");
    zr_net_drop(zr_socket_addr_get_host(local, r));
    std::string s = zr_rope_text(r);
    zr_rope_destroy(r);
    return s;
}

} // namespace

void zr_sml_config_clear(zr_array_t *records) {
    if (records == nullptr)
        return;
    // The addresses go first, because clearing the array loses the only pointers through which it
    // owns them.
    for (uint32_t i = 0; i < zr_array_count(records); i++)
        zr_socket_addr_destroy(address_of(records, i));
    zr_array_clear(records);
}

// Records are appended to what the arrays already hold, but a failure in either text empties both
// arrays, earlier records included. The interface text is parsed only once the config text has
// succeeded.
zr_errstack_t *zr_sml_parse_config(zr_array_t *configs, zr_array_t *interfaces,
                                   const char *config_text, const char *interface_text) {
    if (config_text == nullptr && interface_text == nullptr) {
        ZR_ASSERT_FAIL("Configuration strings are NULL");
        return fault("Configuration strings are NULL");
    }
    zr_errstack_t *e = parse_list(config_text, configs, config_entry);
    if (e == nullptr)
        e = parse_list(interface_text, interfaces, interface_entry);
    if (e != nullptr) {
        zr_sml_config_clear(configs);
        zr_sml_config_clear(interfaces);
    }
    return e;
}

int zr_sml_lookup_config(const zr_sml_t *sml, const zr_socket_addr_t *local,
                         zr_sml_config_t *record) {
    zr_sml_log(sml, ZR_EVENT_LEVEL_DEBUG, 2, "zr_sml_lookup_config: p_local_addr (%s) ",
               host_text(local).c_str());
    const zr_array_t *configs = sml->configs;
    if (configs == nullptr)
        return 0;
    const zr_sml_config_t *wildcard = nullptr;
    for (uint32_t i = 0; i < zr_array_count(configs); i++) {
        auto *c = static_cast<const zr_sml_config_t *>(zr_array_get(configs, i));
        if (c->address == nullptr) {
            if (wildcard == nullptr)
                wildcard = c;
        } else if (zr_socket_addr_match(c->address, local, c->width) == 1) {
            *record = *c;
            return 1;
        }
    }
    if (wildcard == nullptr)
        return 0;
    *record = *wildcard;
    return 1;
}

int zr_sml_lookup_interface(const zr_sml_t *sml, const zr_socket_addr_t *local,
                            zr_sml_interface_t *record) {
    zr_sml_log(sml, ZR_EVENT_LEVEL_DEBUG, 2, "zr_sml_lookup_interface: p_local_addr (%s) ",
               host_text(local).c_str());
    if (sml->interfaces == nullptr)
        return 0;
    int width = -1;
    for (uint32_t i = 0; sml->configs != nullptr && i < zr_array_count(sml->configs); i++) {
        auto *c = static_cast<const zr_sml_config_t *>(zr_array_get(sml->configs, i));
        if (c->address != nullptr && zr_socket_addr_match(c->address, local, c->width) == 1) {
            width = c->width;
            break;
        }
    }
    const zr_sml_interface_t *wildcard = nullptr;
    for (uint32_t i = 0; i < zr_array_count(sml->interfaces); i++) {
        auto *r = static_cast<const zr_sml_interface_t *>(zr_array_get(sml->interfaces, i));
        if (r->address == nullptr) {
            if (wildcard == nullptr)
                wildcard = r;
            continue;
        }
        bool hit = width >= 0 ? zr_socket_addr_match(r->address, local, uint8_t(width)) == 1
                              : zr_socket_addr_equal(r->address, local) == 1;
        if (hit) {
            *record = *r;
            return 1;
        }
    }
    if (wildcard == nullptr)
        return 0;
    *record = *wildcard;
    return 1;
}

std::string sml_record_host(const sml_address_record_t *record) {
    char text[INET6_ADDRSTRLEN] = {};
    // A mapped address keeps its IPv4 part in the last four of its 16 bytes, hence the offset 12.
    if (zr_socket_addr_is_v4_mapped(record->address))
        inet_ntop(AF_INET, record->address + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, record->address, text, sizeof text);
    return text;
}

std::vector<sml_strand_target_t> sml_plan_strands(const zr_sml_t *sml, const zr_array_t *records,
                                                  const char *control_host) {
    const uint32_t n = records != nullptr ? zr_array_count(records) : 0;
    auto record = [&](uint32_t i) {
        return static_cast<const sml_address_record_t *>(zr_array_get(records, i));
    };
    int wildcard = -1, own = -1;
    // The search ends at the control host's own record, since its count outranks that of "::". The
    // comparison ignores case because IPv6 text has hex letters.
    for (uint32_t i = 0; i < n && own < 0; i++) {
        std::string host = sml_record_host(record(i));
        if (host == "::")
            wildcard = record(i)->strands;
        else if (strcasecmp(host.c_str(), control_host) == 0)
            own = record(i)->strands;
    }
    std::vector<sml_strand_target_t> plan;
    plan.push_back({control_host, uint32_t(own >= 0 ? own : wildcard >= 0 ? wildcard : 1)});
    for (uint32_t i = 0; i < n; i++) {
        std::string host = sml_record_host(record(i));
        if (host != "::" && strcasecmp(host.c_str(), control_host) != 0)
            plan.push_back({host, record(i)->strands != 0 ? record(i)->strands : 1u});
    }
    uint32_t total = 0;
    for (sml_strand_target_t &t : plan) {
        // total never passes the maximum, so this cannot wrap. Counts of 40, 30 and 10 become 40,
        // 24 and 0; a target cut to 0 stays in the plan.
        uint32_t room = ZR_SML_MAX_STRANDS - total;
        if (t.count > room) {
            zr_sml_log(sml, ZR_EVENT_LEVEL_WARNING, 0,
                       "A bundle holds at most %u data strands: %u to %s are not opened.",
                       ZR_SML_MAX_STRANDS, t.count - room, t.host.c_str());
            t.count = room;
        }
        total += t.count;
    }
    return plan;
}
