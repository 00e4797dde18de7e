// Virtual servers at run time: finding one by ID or domain, the membership chains, and the
// connections counted against a server and every parent of it.
#include "engine/settings/vd_config.h"

#include "utility/core/zr_assert.h"
#include "utility/net/zr_net_misc.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

// Virtual servers form one linked list in the configuration and name their parent by ID, so each
// step up a membership chain searches that list again. Connecting counts at the server first and
// then at each parent in turn, and a refusal higher up takes back the counts made below it.
// Releasing walks the same chain and lowers each count by one. Both walks end normally at a server
// without a parent, so they depend on the membership check having found no loop and no unknown
// parent. Each server's own mutex guards its count and its watermark.
vd_config_virtual_server_t *vd_config_find_virtual_server(const vd_config_t *config,
                                                          const char *id) {
    // A server without an ID is passed over. The comparison respects case, unlike the domain
    // search below, and the first of two equal IDs wins.
    for (vd_config_virtual_server_t *s = config->servers; s != nullptr; s = s->next)
        if (s->text[VD_SERVER_ID] != nullptr &&
            std::strcmp(zr_rope_text(s->text[VD_SERVER_ID]), id) == 0)
            return s;
    return nullptr;
}

namespace {

// Whether a DomainAlias value ("None", or names separated by blanks or commas) holds the name.
bool alias_holds(const char *aliases, const char *name) {
    if (strcasecmp(aliases, "None") == 0)
        return false;
    std::string all(aliases);
    // With "one, two" the first piece is 0 to 3, the comma moves at to 4, the blank there gives an
    // empty piece that is skipped, and "two" starts at 5.
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find_first_of(" ,\t", at);
        if (end == std::string::npos)
            end = all.size();
        if (end > at && strcasecmp(all.substr(at, end - at).c_str(), name) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

std::string lower(const char *text) {
    std::string s(text);
    // The cast matters because tolower is undefined for negative values, which a plain char
    // holding a non-ASCII byte can be.
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

vd_config_virtual_server_t *vd_config_find_virtual_server_by_domain(const vd_config_t *config,
                                                                    const char *name) {
    vd_config_virtual_server_t *found = nullptr;
    for (vd_config_virtual_server_t *s = config->servers; s != nullptr; s = s->next) {
        // One condition covers both tests, so a server that has the name as its domain and also as
        // an alias counts as one match, not as an ambiguous name.
        if (strcasecmp(vd_config_server_text(s, VD_SERVER_DOMAIN), name) == 0 ||
            alias_holds(vd_config_server_text(s, VD_SERVER_DOMAIN_ALIAS), name)) {
            if (found != nullptr)
                return nullptr; // the name does not tell one server
            found = s;
        }
    }
    return found;
}

zr_errstack_t *vd_config_check_membership(const vd_config_t *config) {
    for (const vd_config_virtual_server_t *s = config->servers; s != nullptr; s = s->next) {
        // The set starts empty for each server, since several servers may share a parent. With A
        // in B and B in A, the walk from A meets A again and fails. A server that merely leads
        // into a loop is reported too, under its own ID.
        std::set<const vd_config_virtual_server_t *> visited;
        for (const vd_config_virtual_server_t *at = s; at != nullptr;) {
            if (!visited.insert(at).second)
                return zr_errstack_create(ZR_ERRSTACK_NO_CODE,
                                          "Circular reference in virtual server membership for "
                                          "\"%s\".",
                                          vd_config_server_text(s, VD_SERVER_ID));
            if (at->text[VD_SERVER_MEMBER_OF] == nullptr)
                break;
            const char *parent = zr_rope_text(at->text[VD_SERVER_MEMBER_OF]);
            at = vd_config_find_virtual_server(config, parent);
            if (at == nullptr)
                return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "VServer \"%s\" was not found.",
                                          parent);
        }
    }
    return nullptr;
}

zr_errstack_t *vd_config_virtual_server_connect(const vd_config_t *config,
                                                vd_config_virtual_server_t *s, zr_log_t *log) {
    const char *id = vd_config_server_text(s, VD_SERVER_ID);
    std::string limit = lower(vd_config_server_text(s, VD_SERVER_MAX_CLIENTS));
    {
        zr_mutex_hold hold(s->mutex);
        // With max_clients 10, a server at 9 goes to 10 and the next caller is refused. Test and
        // increment share one hold of the mutex, so two threads cannot both take the last place.
        if (s->connections >= s->max_clients)
            return zr_errstack_create(10019, "VServer \"%s\" limit reached (limit %s).", id,
                                      limit.c_str());
        s->connections++;
        if (s->connections > s->watermark) {
            s->watermark = s->connections;
            if (log != nullptr)
                vd_log_tagged(log, ZR_LOG_INFORMATION,
                              "VServer \"%s\" new high watermark reached at %d (of %s).", id,
                              int(s->watermark), limit.c_str());
        }
    }
    // The mutex is already released here, so the recursion does not hold a child's mutex while it
    // takes the parent's.
    if (s->text[VD_SERVER_MEMBER_OF] == nullptr)
        return nullptr;
    const char *parent_id = zr_rope_text(s->text[VD_SERVER_MEMBER_OF]);
    vd_config_virtual_server_t *parent = vd_config_find_virtual_server(config, parent_id);
    zr_errstack_t *e = nullptr;
    if (parent == nullptr) {
        e = zr_errstack_create(10001, "VServer \"%s\" was not found.", parent_id);
    } else if ((e = vd_config_virtual_server_connect(config, parent, log)) != nullptr) {
        zr_errstack_add(e, "VServer \"%s\" connection limit failed due to VServer \"%s\".", id,
                        parent_id);
    }
    // The parent has undone its own count by the time its error arrives, so each level takes back
    // just the one it added.
    if (e != nullptr) {
        zr_mutex_hold hold(s->mutex);
        s->connections--;
    }
    return e;
}

void vd_config_virtual_server_release(const vd_config_t *config, vd_config_virtual_server_t *s) {
    for (vd_config_virtual_server_t *at = s; at != nullptr;) {
        {
            zr_mutex_hold hold(at->mutex);
            // A count of zero stops the walk before the unsigned value could wrap, and the parents
            // keep their counts.
            if (at->connections == 0) {
                ZR_ASSERT_FAIL("Attempt to release virtual server with zero reference count.");
                return;
            }
            at->connections--;
        }
        if (at->text[VD_SERVER_MEMBER_OF] == nullptr)
            return;
        at = vd_config_find_virtual_server(config, zr_rope_text(at->text[VD_SERVER_MEMBER_OF]));
        if (at == nullptr)
            ZR_ASSERT_FAIL("NULL virtual server.");
    }
}

zr_rope_t *vd_config_create_from_vdrootdir(const vd_config_virtual_server_t *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("vd_config_create_from_vdrootdir: NULL configuration master.");
        return nullptr;
    }
    return zr_rope_create(vd_config_server_text(s, VD_SERVER_VD_ROOT_DIR));
}
