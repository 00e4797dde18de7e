// The replication targets of a virtual server: the only servers its BLOBs may be replicated to,
// each with the credential the source logs on with, so that a requester names a target but
// never chooses where the source connects or what it opens.
#include "engine/settings/vd_config.h"

#include "utility/core/zr_mem.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

namespace {

// Strips only spaces and tabs from both ends. Text made up of blanks alone comes back empty, which
// the list loop relies on to skip an entry.
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// OPENSSL_cleanse overwrites the characters in a way the compiler may not drop as a dead store.
// The string keeps its length.
void wipe(std::string &s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

zr_errstack_t *bad(const std::string &entry, const char *why) {
    // Only the part before the credential goes into the message.
    std::string shown = entry.substr(0, entry.find_first_of(" \t"));
    return zr_errstack_create(1, "Replication target \"%s\": %s", shown.c_str(), why);
}

// One "HOST:PORT/ID METHOD[:CREDENTIAL]".
zr_errstack_t *parse_entry(std::string entry, zr_array_t *targets) {
    const size_t space = entry.find_first_of(" \t");
    if (space == std::string::npos)
        return bad(entry, "expected HOST:PORT/ID METHOD[:CREDENTIAL].");
    const std::string where = entry.substr(0, space);
    std::string logon = trim(entry.substr(space));
    const size_t slash = where.find('/');
    // The search runs backwards from the slash, so colons inside an IPv6 address or after the
    // slash are not taken for the port separator. In "[::1]:4022/vs1" the slash is at 10 and the
    // colon found is at 5, giving host "[::1]" and port "4022".
    const size_t colon = slash == std::string::npos ? std::string::npos : where.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos || colon == 0 ||
        slash + 1 == where.size()) {
        wipe(logon);
        return bad(entry, "expected HOST:PORT/ID METHOD[:CREDENTIAL].");
    }
    std::string host = where.substr(0, colon);
    // Brackets only delimit an IPv6 address in the text, so "[::1]" is stored as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port_text = where.substr(colon + 1, slash - colon - 1);
    char *end = nullptr;
    const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
    // The whole text must be consumed, so "80x" fails at the x. A number too large for strtoul
    // comes back as ULONG_MAX and fails the upper bound.
    if (port_text.empty() || *end != '\0' || port == 0 || port > 65535) {
        wipe(logon);
        return bad(entry, "the port must be a number from 1 to 65535.");
    }
    // Only the first colon separates, so a credential may hold colons itself: "M:a:b" gives method
    // "M" and credential "a:b".
    const size_t method_end = logon.find(':');
    const std::string method = logon.substr(0, method_end);
    std::string credential = method_end == std::string::npos ? "" : logon.substr(method_end + 1);
    wipe(logon);
    if (method.empty()) {
        wipe(credential);
        return bad(entry, "no security method.");
    }
    vd_config_replication_target_t t{};
    t.host = zr_rope_create(host.c_str());
    t.port = uint32_t(port);
    t.server_id = zr_rope_create(where.substr(slash + 1).c_str());
    t.method = zr_rope_create(method.c_str());
    // Without a credential this is an empty rope rather than null, so later code can test its
    // length directly. The four ropes are released by vd_config_replication_targets_destroy.
    t.credential = zr_rope_create(credential.c_str());
    wipe(credential);
    zr_array_append(targets, &t);
    return nullptr;
}

// Matches the first three letters in either case. The credential of a method with another prefix
// does not count as a secret.
bool is_password_method(const char *method) {
    return strncasecmp(method, "SHA", 3) == 0;
}

} // namespace

// Expects non-null text. On an error the entries parsed before the bad one stay in targets, so the
// caller still has to destroy the array.
zr_errstack_t *vd_config_parse_replication_targets(const char *text, zr_array_t *targets) {
    if (strcasecmp(text, "None") == 0)
        return nullptr;
    std::string all = text;
    zr_errstack_t *e = nullptr;
    size_t at = 0;
    // When no semicolon is left, next becomes the size and at passes it, which ends the loop. For
    // "a;b" the passes start at 0 and 2, and at is then 4.
    while (e == nullptr && at <= all.size()) {
        size_t next = all.find(';', at);
        if (next == std::string::npos)
            next = all.size();
        std::string entry = trim(all.substr(at, next - at));
        if (!entry.empty())
            e = parse_entry(entry, targets);
        wipe(entry);
        at = next + 1;
    }
    wipe(all);
    // Reached without an error by empty text or text of only blanks and semicolons, since empty
    // entries are skipped.
    if (e == nullptr && zr_array_count(targets) == 0)
        e = zr_errstack_create(1, "ReplicationTarget names no target; write None for none.");
    return e;
}

bool vd_config_replication_targets_hold_secrets(const zr_array_t *targets) {
    for (uint32_t i = 0; targets != nullptr && i < zr_array_count(targets); i++) {
        auto *t = static_cast<const vd_config_replication_target_t *>(zr_array_get(targets, i));
        if (is_password_method(zr_rope_text(t->method)) && zr_rope_length(t->credential) != 0)
            return true;
    }
    return false;
}

void vd_config_replication_targets_destroy(zr_array_t *targets) {
    if (targets == nullptr)
        return;
    for (uint32_t i = 0; i < zr_array_count(targets); i++) {
        auto *t = static_cast<vd_config_replication_target_t *>(zr_array_get(targets, i));
        // The credential must be overwritten while the rope still exists, before the destroy calls
        // below.
        if (zr_rope_length(t->credential) != 0)
            OPENSSL_cleanse(zr_rope_text(t->credential), zr_rope_length(t->credential));
        zr_rope_destroy(t->credential);
        zr_rope_destroy(t->host);
        zr_rope_destroy(t->server_id);
        zr_rope_destroy(t->method);
    }
    zr_array_destroy(targets);
}
