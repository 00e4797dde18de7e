// The appliance's answers to the server, authentication and version messages.
#include "appliance/ost_server.h"

#include "appliance/zulsim_store.h"
#include "transport/md5.h"
#include "transport/ost_records.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Takes the store's lock itself, and std::mutex is not recursive, so a caller must not hold it
// already. The answer describes the moment of the call only, as the lock is released on return.
bool server_exists(zulsim_ost_conn_t *c, const char *name) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    return name && c->context->store->servers.count(name) != 0;
}

// The response the plugin must send: MD5 over the secret's first 32 bytes (zero-padded), the
// challenge and 32 zero bytes.
void expected_response(const std::string &secret, const uint8_t challenge[64], uint8_t out[16]) {
    // The zeroed block supplies both the padding and the tail: secret in bytes 0 to 31, challenge
    // in 32 to 95, zeros in 96 to 127. A 5-byte secret leaves bytes 5 to 31 zero; of a 40-byte one
    // the last 8 bytes do not count.
    uint8_t block[128] = {};
    std::memcpy(block, secret.data(), std::min<size_t>(secret.size(), 32));
    std::memcpy(block + 32, challenge, 64);
    md5_digest(block, sizeof block, out);
}

// Collects the differences of all 16 bytes instead of stopping at the first, so the work done does
// not depend on where the digests part.
bool same_digest(const uint8_t *a, const uint8_t *b) {
    uint8_t diff = 0;
    for (int i = 0; i < 16; i++)
        diff |= a[i] ^ b[i];
    return diff == 0;
}

void fill_server_info(zulsim_ost_conn_t *c, const std::string &server, ost_server_info_t *info) {
    zulsim_set_text(&info->server_name, server);
    // Every capability, and flag words beside 0 and 1, so that a host sees which of them the
    // plugin hands on.
    for (uint32_t &word : info->capabilities)
        word = 0xFFFFFFFFu;
    const int32_t flags[8] = {1, 0, 2, 1, -1, 0, 1, 1};
    std::copy(std::begin(flags), std::end(flags), info->flags);
    info->values[0] = 64;
    info->values[1] = 1;
    info->values[2] = c->context->config->protocol;
    zulsim_set_text(&info->info, "zulsim test appliance, protocol " +
                                     std::to_string(c->context->config->protocol));
}

} // namespace

void zulsim_serve_no_op(zulsim_ost_conn_t *, ost_status_t *, ost_status_t *rep) {
    rep->status = 0;
}

void zulsim_serve_get_version(zulsim_ost_conn_t *c, ost_version_request_t *req,
                              ost_version_reply_t *rep) {
    // The plugin's operating version, kept within what both sides know. The server part is not
    // checked here: an unknown server is refused by OST_OPEN_SERVER.
    int op = static_cast<int>(req->version & 0xFFFF);
    // Versions outside 9 to 11 are moved to the nearer end: 7 becomes 9, and 14 becomes 11. Only
    // the low 16 bits of the request's word take part.
    op = std::clamp(op, 9, 11);
    c->op_version = static_cast<uint16_t>(op);
    // The appliance's protocol goes in the high half and the agreed version in the low half.
    // Protocol 6 with version 11 gives 0x0006000B.
    uint32_t word =
        (static_cast<uint32_t>(c->context->config->protocol) & 0xFFFFu) << 16 | uint32_t(op);
    rep->status = 0;
    rep->version = static_cast<int32_t>(word);
    zulsim_log("ost conn=%llu version for %s: min %d max %d word 0x%x, answer 0x%x",
               (unsigned long long)c->id, req->server_name, req->min_version, req->max_version,
               req->version, word);
}

void zulsim_serve_auth_attr(zulsim_ost_conn_t *c, void *, ost_auth_attr_reply_t *rep) {
    // A short read counts as a failure too: anything but the full length is refused, so a partly
    // filled challenge is not handed out.
    if (getrandom(c->challenge, sizeof c->challenge, 0) != sizeof c->challenge) {
        c->last_error = std::string("no random challenge: ") + std::strerror(errno);
        rep->status = zulsim_status(STS_ERR_SYSCALL);
        return;
    }
    // The challenge stays on the connection because authentication recomputes the response from
    // it. Asking again overwrites it, so only the latest challenge can be answered.
    c->challenged = true;
    rep->status = 0;
    rep->auth.kind = OST_AUTH_CHALLENGE;
    std::memcpy(rep->auth.challenge, c->challenge, sizeof c->challenge);
}

void zulsim_serve_authenticate(zulsim_ost_conn_t *c, ost_auth_response_t *req, ost_status_t *rep) {
    std::string user = req->user ? req->user : "";
    bool ok = false;
    const char *why = "";
    {
        // The lock covers the whole decision, because the iterator into the users is used down to
        // the digest comparison. The reasons are string literals and outlive the block.
        std::lock_guard<std::mutex> lock(c->context->store->lock);
        const auto &users = c->context->store->users;
        auto it = users.find(user);
        // The order matters: the kind of response and the outstanding challenge are tested before
        // the user list, so even an appliance without users demands an MD5 response to a challenge
        // it gave.
        if (req->kind != OST_AUTH_MD5) {
            why = "only the challenge response is accepted";
        } else if (!c->challenged) {
            why = "no challenge was handed out";
        } else if (users.empty()) {
            ok = true; // an appliance without users lets everybody in
        } else if (it == users.end()) {
            why = "unknown user";
        } else {
            uint8_t want[16];
            expected_response(it->second, c->challenge, want);
            ok = same_digest(want, req->response);
            why = ok ? "" : "wrong response";
        }
    }
    // A challenge answers one attempt only.
    c->challenged = false;
    // Assigned on failure as well, so a failed attempt takes away an earlier success on the same
    // connection.
    c->authenticated = ok;
    rep->status = ok ? 0 : zulsim_status(STS_ERR_AUTH);
    if (!ok)
        c->last_error = "authentication of " + user + " failed: " + why;
    zulsim_log("ost conn=%llu authentication of %s %s%s%s", (unsigned long long)c->id, user.c_str(),
               ok ? "succeeded" : "failed", ok ? "" : ": ", why);
}

void zulsim_serve_open_server(zulsim_ost_conn_t *c, ost_name_value_t *req,
                              ost_open_server_reply_t *rep) {
    // Set before the name is checked, so the refusal carries it as well.
    rep->auth.kind = OST_AUTH_NONE;
    // A refused open leaves the connection's current server as it was; the name is replaced only
    // after this check.
    if (!server_exists(c, req->name)) {
        c->last_error = std::string("no storage server named ") + req->name;
        rep->status = zulsim_status(STS_ERR_NO_DEVICE);
        zulsim_log("ost conn=%llu open of unknown server %s", (unsigned long long)c->id, req->name);
        return;
    }
    c->server = req->name;
    rep->status = 0;
    zulsim_log("ost conn=%llu opened server %s", (unsigned long long)c->id, req->name);
}

void zulsim_serve_close_server(zulsim_ost_conn_t *c, void *, ost_status_t *rep) {
    // Logged first, because the next line clears the name.
    zulsim_log("ost conn=%llu closed server %s", (unsigned long long)c->id, c->server.c_str());
    c->server.clear();
    // LSU lists and open images belong to the opened server, so their handles end with it. The
    // handle counter is not reset here, so a handle from before the close does not come round
    // again through this call.
    c->lists.clear();
    c->images.clear();
    rep->status = 0;
}

void zulsim_serve_server_config(zulsim_ost_conn_t *c, ost_name_t *req,
                                ost_server_config_reply_t *rep) {
    // Works by the name in the request, so the server need not be open on this connection.
    if (!server_exists(c, req->name)) {
        c->last_error = std::string("no storage server named ") + req->name;
        rep->status = zulsim_status(STS_ERR_NO_DEVICE);
        return;
    }
    rep->status = 0;
    rep->max_blob_size = c->context->config->max_blob_size;
}

void zulsim_serve_translate(zulsim_ost_conn_t *c, ost_name_t *req, ost_status_text_t *rep) {
    // The replication address of this appliance is the address it listens on.
    zulsim_set_text(&rep->text, c->context->config->address);
    rep->status = 0;
    zulsim_log("ost conn=%llu translated %s to %s", (unsigned long long)c->id, req->name,
               c->context->config->address.c_str());
}

void zulsim_serve_server_prop(zulsim_ost_conn_t *c, void *, ost_server_prop_reply_t *rep) {
    // Only the connection's own record is consulted here, not the store, so no lock is needed.
    if (c->server.empty()) {
        c->last_error = "no storage server is open";
        rep->status = zulsim_status(STS_ERR_NO_DEVICE);
        return;
    }
    fill_server_info(c, c->server, &rep->info);
    rep->status = 0;
}

void zulsim_serve_server_prop_byname(zulsim_ost_conn_t *c, ost_name_t *req,
                                     ost_server_prop_byname_reply_t *rep) {
    // Unlike the request without a name, this one checks the store and works with no server open.
    if (!server_exists(c, req->name)) {
        c->last_error = std::string("no storage server named ") + req->name;
        rep->status = zulsim_status(STS_ERR_NO_DEVICE);
        return;
    }
    fill_server_info(c, req->name, &rep->info);
    rep->status = 0;
}

void zulsim_serve_status_info(zulsim_ost_conn_t *c, ost_status_t *req, ost_status_text_t *rep) {
    // The text of the message asked about: a configured one, its latest failure on this
    // connection, or else the latest failure of any message.
    const uint32_t id = static_cast<uint32_t>(req->status);
    const auto &configured = c->context->config->status_texts;
    // A configured text wins even when the message has since failed on this connection with a text
    // of its own.
    if (auto it = configured.find(id); it != configured.end())
        zulsim_set_text(&rep->text, it->second);
    else if (auto seen = c->status_texts.find(id); seen != c->status_texts.end())
        zulsim_set_text(&rep->text, seen->second);
    else
        zulsim_set_text(&rep->text, c->last_error);
    rep->status = 0;
}
