// The engine client: create, connect in the set-up order, open, close, end, abort and
// disconnect, socket options, accessors and the server information print.
#include "engine/session/vd_client.h"

#include "engine/session/vd_credential.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_authenticate.h"
#include "engine/session/vd_trans_sml.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"
#include "utility/net/zr_multilink.h"

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// Returns its argument so that an accessor can check and dereference in one expression.
const vd_client_t *connected(const vd_client_t *c) {
    vd_client_check(c);
    ZR_ASSERT(c->connected != 0, "Not connected.");
    return c;
}

// Passes a null error through untouched, so a call can be wrapped directly without testing its
// result first.
zr_errstack_t *with_line(zr_errstack_t *e, uint32_t code, const char *line) {
    if (e != nullptr) {
        zr_errstack_set_code(e, code);
        zr_errstack_add(e, "%s", line);
    }
    return e;
}

// Drops the transaction and the stream; the first of the stream's errors comes back.
zr_errstack_t *close_connection(vd_client_t *c, bool report_stream_errors) {
    // The transaction was created on the stream and so goes before it.
    if (c->transaction != nullptr)
        transact_destroy(c->transaction);
    c->transaction = nullptr;
    zr_errstack_t *first = nullptr;
    if (c->stream != nullptr) {
        if (report_stream_errors) {
            // Copied because the stream is destroyed below while the error goes on to the caller.
            if (zr_errstack_t *r = cs_get_read_error(c->stream))
                first = with_line(zr_errstack_copy(r), VD_TRANS_NETWORK_FAILURE,
                                  "Error reading from server.");
            if (zr_errstack_t *w = cs_get_write_error(c->stream))
                first = zr_errstack_keep_first(first, with_line(zr_errstack_copy(w),
                                                                VD_TRANS_NETWORK_FAILURE,
                                                                "Error writing to server."));
        }
        // Destroying the stream can fail too; that error is collected even when
        // report_stream_errors is false, and the order of precedence is read, write, close.
        first =
            zr_errstack_keep_first(first, with_line(cs_destroy(c->stream), VD_TRANS_NETWORK_FAILURE,
                                                    "Error closing connection to server."));
    }
    // Cleared so that a second call finds nothing left to drop.
    c->stream = nullptr;
    return first;
}

} // namespace

vd_client_t *vd_client_create() {
    // The values below are matched to the fields by position, so a change to the struct in the
    // header has to be repeated here. A new client is unconnected, assumes protocol 3 and has an
    // unknown settings count.
    auto *c = static_cast<vd_client_t *>(zr_mem_alloc(sizeof(vd_client_t)));
    *c = {VD_CLIENT_HEAD,
          0,
          nullptr,
          nullptr,
          zr_rope_create(nullptr),
          zr_rope_create(nullptr),
          nullptr,
          zr_rope_create(nullptr),
          zr_rope_create(nullptr),
          zr_rope_create(nullptr),
          0,
          VD_VNP_VERSION_3,
          vd_settings_create(),
          VD_TRANS_SETTINGS_COUNT_UNKNOWN,
          0,
          nullptr,
          VD_CLIENT_TAIL};
    return c;
}

// Destroying a client overwrites both guards with their dead values, so a stale pointer can be
// told from a live client as long as the memory has not been reused.
void vd_client_check(const vd_client_t *c) {
    if (c == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    if (c->head_guard != VD_CLIENT_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (c->tail_guard != VD_CLIENT_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

// The caller has to disconnect first. The transaction and the stream are not freed here, because
// vd_client_disconnect and a failed connect have already dropped them.
void vd_client_destroy(vd_client_t *c) {
    vd_client_check(c);
    ZR_ASSERT(c->connected == 0, "Connected.");
    vd_settings_destroy(c->settings);
    for (zr_rope_t *r :
         {c->server_version, c->server_id, c->protocols, c->compression_methods, c->remote_root})
        zr_rope_destroy(r);
    // Usually null by now, since both disconnect and a failed connect destroy the features and
    // reset the pointer.
    if (c->features != nullptr)
        vd_server_features_destroy(c->features);
    if (c->socket_options != nullptr)
        zr_hash_table_destroy(c->socket_options);
    c->head_guard = VD_CLIENT_HEAD_DEAD;
    c->tail_guard = VD_CLIENT_TAIL_DEAD;
    zr_mem_free(c);
}

// Refused once connected, because the options are handed over when the stream is opened. They stay
// with the client and apply again at the next connect.
int vd_client_set_socket_option(vd_client_t *c, uint32_t option, uint64_t value) {
    vd_client_check(c);
    ZR_ASSERT(c->connected == 0, "Already connected.");
    // Built at the first option; key size 4 and value size 8 match the uint32_t option and the
    // uint64_t value passed by address.
    if (c->socket_options == nullptr)
        c->socket_options = zr_hash_table_create(10, 4, 8);
    // Looked up before the insert, as afterwards the option would be found in any case.
    bool had = zr_hash_table_find(c->socket_options, &option) != nullptr;
    zr_hash_table_insert(c->socket_options, &option, &value);
    return had ? 1 : 0;
}

// Runs the set-up as a chain: each step is skipped once an earlier one has left an error in e, and
// a single block at the end undoes what was built. Returns null with the client connected, or the
// error with the client ready for another attempt.
zr_errstack_t *vd_client_connect(vd_client_t *c, zr_sml_t *sml, const char *host, uint16_t port,
                                 const char *server_id, const vd_credential_t *credential,
                                 vd_vnp_version_t requested, uint32_t timeout_ms,
                                 bool settings_check, bool open_now, zr_log_t *log,
                                 const vd_settings_t *local_settings) {
    vd_client_check(c);
    ZR_ASSERT(c->connected == 0, "Already connected.");
    zr_rope_set(c->server_id, server_id != nullptr ? server_id : "");
    zr_errstack_t *e = cs_connect(host, port, timeout_ms, log, sml, c->socket_options, &c->stream);
    // Nothing beyond the stream exists yet, so this failure returns directly and skips the shared
    // clean-up at the end.
    if (e != nullptr) {
        zr_errstack_set_code(e, VD_TRANS_NETWORK_FAILURE);
        zr_errstack_add(e, "Error connecting to %s:%hu.", host, port);
        c->stream = nullptr;
        return e;
    }
    e = vd_trans_interactive_client(c->stream);
    if (e == nullptr) {
        c->transaction = transact_create(c->stream);
        // A failed attempt leaves these texts behind, and disconnect keeps remote_root, so they
        // are emptied before the new server fills them.
        zr_rope_clear(c->server_version);
        zr_rope_clear(c->remote_root);
        e = vd_trans_hello_client(c->transaction, log, c->server_version, &c->features);
    }
    if (e == nullptr)
        e = vd_trans_select_server_client(c->transaction, host, zr_rope_text(c->server_id));
    // Optional: without the caller's sml, or when the server does not announce the feature, the
    // step is passed over without an error. It has to come before authentication to cover it.
    if (e == nullptr && sml != nullptr &&
        vd_server_features_has(c->features, VD_SERVER_FEATURES_SML))
        e = vd_trans_sml_client(c->transaction, sml, credential, log);
    if (e == nullptr)
        e = vd_trans_authenticate(c->transaction, credential);
    if (e == nullptr) {
        zr_rope_clear(c->compression_methods);
        e = vd_trans_select_compression_client(c->transaction, c->compression_methods,
                                               &c->link_compression);
    }
    // Version 4 is lowered to 3 when the server lacks the feature, or when local settings were
    // given but the pool is not opened now, because the server's settings are then not there to
    // compare. Requesting 4 with local settings and open_now false thus asks for 3.
    vd_vnp_version_t ask = requested;
    if (e == nullptr && requested == VD_VNP_VERSION_4 &&
        ((local_settings != nullptr && !open_now) ||
         !vd_server_features_has(c->features, VD_SERVER_FEATURES_VNP4)))
        ask = VD_VNP_VERSION_3;
    if (e == nullptr) {
        zr_rope_clear(c->protocols);
        e = vd_trans_select_difference_client(c->transaction, c->protocols, &c->protocol, ask);
    }
    // Opening comes after the protocol choice, yet it is what fills c->settings; the comparison
    // may therefore revise a choice already made.
    if (e == nullptr && open_now) {
        e = vd_client_open(c, VD_RECOVER_BACKGROUND);
        if (e == nullptr && settings_check && c->protocol == VD_VNP_VERSION_4) {
            ZR_ASSERT(local_settings != nullptr, "NULL local settings");
            uint32_t differing = 0;
            // Tested again besides the assertion, so that a null pointer does not reach the
            // comparison.
            if (local_settings != nullptr &&
                !vd_settings_compare(local_settings, c->settings, 1, &differing)) {
                VD_LOG(log, ZR_LOG_DEBUG,
                       "Settings not equal. Mismatch on field %s. Fall back to %s",
                       vd_settings_get_name(differing), "VNP3");
                // The choice is negotiated a second time on the same transaction, with the list
                // emptied so that it holds the new answer alone.
                zr_rope_clear(c->protocols);
                e = vd_trans_select_difference_client(c->transaction, c->protocols, &c->protocol,
                                                      VD_VNP_VERSION_3);
            }
        }
    }
    // The error of the failed step is the one that matters, so the stream's own errors are not
    // asked for and one from closing is thrown away.
    if (e != nullptr) {
        zr_errstack_t *closing = close_connection(c, false);
        if (closing != nullptr)
            zr_errstack_destroy(closing);
        if (c->features != nullptr)
            vd_server_features_destroy(c->features);
        c->features = nullptr;
        return e;
    }
    // Set last: until the whole set-up has succeeded, the accessors that go through connected()
    // assert.
    c->connected = 1;
    return nullptr;
}

// Checks the guards but not the connected flag, because vd_client_connect calls it before that
// flag is set.
zr_errstack_t *vd_client_open(vd_client_t *c, uint32_t recover_mode) {
    vd_client_check(c);
    zr_rope_clear(c->remote_root);
    return vd_trans_open_client(c->transaction, recover_mode, c->settings, &c->settings_count,
                                &c->compress_set, c->remote_root);
}

// Ends the open pool alone; the stream and transaction stay until disconnect or end.
zr_errstack_t *vd_client_close(vd_client_t *c) {
    return vd_trans_close_client(connected(c)->transaction);
}

// Works on an unconnected client as well, as close_connection skips null pointers. Settings,
// settings count and remote root keep their last values.
zr_errstack_t *vd_client_disconnect(vd_client_t *c) {
    vd_client_check(c);
    zr_errstack_t *e = close_connection(c, true);
    c->connected = 0;
    for (zr_rope_t *r : {c->server_version, c->server_id, c->protocols, c->compression_methods})
        zr_rope_clear(r);
    if (c->features != nullptr)
        vd_server_features_destroy(c->features);
    c->features = nullptr;
    return e;
}

// Disconnects even if the end exchange fails, and the error of that exchange then takes precedence
// over those of closing.
zr_errstack_t *vd_client_end(vd_client_t *c) {
    zr_errstack_t *e = vd_trans_end_client(connected(c)->transaction);
    return zr_errstack_keep_first(e, vd_client_disconnect(c));
}

// Leaves out the end exchange that vd_client_end performs first.
zr_errstack_t *vd_client_abort(vd_client_t *c) {
    return vd_client_disconnect(c);
}

bool vd_client_is_connected(const vd_client_t *c) {
    vd_client_check(c);
    return c->connected != 0;
}
transact_t *vd_client_get_transaction(const vd_client_t *c) {
    return connected(c)->transaction;
}
vd_server_features_t *vd_client_get_server_features(const vd_client_t *c) {
    return connected(c)->features;
}
vd_vnp_version_t vd_client_get_protocol(const vd_client_t *c) {
    return connected(c)->protocol;
}
uint32_t vd_client_get_link_compression(const vd_client_t *c) {
    return connected(c)->link_compression;
}
vd_settings_t *vd_client_get_settings(const vd_client_t *c) {
    return connected(c)->settings;
}
// Does not require a connection: it gives the unknown value before the first open and the last
// count after a disconnect.
uint32_t vd_client_get_settings_count(const vd_client_t *c) {
    vd_client_check(c);
    return c->settings_count;
}
zr_compress_set_t vd_client_get_compress_set(const vd_client_t *c) {
    return connected(c)->compress_set;
}
const char *vd_client_get_remote_root(const vd_client_t *c) {
    return zr_rope_text(connected(c)->remote_root);
}
// The counter lives in the stream, so it has to be read before disconnecting.
uint64_t vd_client_get_bytes_read(const vd_client_t *c) {
    return cs_get_bytes_read(connected(c)->stream);
}
uint64_t vd_client_get_bytes_written(const vd_client_t *c) {
    return cs_get_bytes_written(connected(c)->stream);
}

namespace {

// Puts the items of a comma-separated list under each other. The 26-character headings give a
// width of 27, so "a,b" prints " a" after the heading and "b" on the next line behind 27 spaces.
void print_list(zr_o_stream_t *out, const char *heading, const char *list) {
    zr_o_stream_write_text(out, heading);
    std::string all(list);
    if (all.empty()) {
        zr_o_stream_write_text(out, "\n");
        return;
    }
    size_t width = std::strlen(heading) + 1;
    size_t at = 0;
    bool first = true;
    // The bound includes the size itself, so a trailing comma yields one last empty item; without
    // one, at = end + 1 is already past the size and the loop stops.
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(at, end - at);
        std::string line = first ? " " + item + "\n" : std::string(width, ' ') + item + "\n";
        zr_o_stream_write_text(out, line.c_str());
        first = false;
        at = end + 1;
    }
}

} // namespace

void vd_client_print_information(const vd_client_t *c, zr_o_stream_t *out) {
    // Called for its assertion; the result is not needed.
    connected(c);
    // Reused for each single-value line, and longer text is cut to 511 characters. The lists go
    // through print_list, which has no such limit.
    char line[512];
    zr_o_stream_write_text(out, "\nServer Information\n------------------\n");
    std::snprintf(line, sizeof line, "Version                  : %s\n",
                  zr_rope_text(c->server_version));
    zr_o_stream_write_text(out, line);
    std::snprintf(line, sizeof line, "Repository ID            : %" PRIu64 "\n",
                  vd_settings_get_repository_id(c->settings));
    zr_o_stream_write_text(out, line);
    // Made for this call, and destroyed once its text has been copied into line.
    zr_rope_t *peer = cs_peer_text(c->stream);
    std::snprintf(line, sizeof line, "Host                     : %s\n", zr_rope_text(peer));
    zr_rope_destroy(peer);
    zr_o_stream_write_text(out, line);
    std::snprintf(line, sizeof line, "Virtual server           : %s\n", zr_rope_text(c->server_id));
    zr_o_stream_write_text(out, line);
    std::snprintf(line, sizeof line, "Negotiated channels      : %u\n",
                  transact_get_channel_count(c->transaction));
    zr_o_stream_write_text(out, line);
    if (c->settings_count == VD_TRANS_SETTINGS_COUNT_UNKNOWN)
        std::snprintf(line, sizeof line, "Settings count           : Unknown\n");
    else
        std::snprintf(line, sizeof line, "Settings count           : %u\n", c->settings_count);
    zr_o_stream_write_text(out, line);
    zr_rope_t *features = vd_server_features_to_text(c->features);
    // The "(V)" heading marks features for which vd_server_features_has_text is false; the list
    // itself is printed the same way.
    print_list(out,
               vd_server_features_has_text(c->features) ? "Features                 :"
                                                        : "Features (V)             :",
               zr_rope_text(features));
    zr_rope_destroy(features);
    print_list(out, "Differencing protocols   :", zr_rope_text(c->protocols));
    print_list(out, "Link compression methods :", zr_rope_text(c->compression_methods));
    zr_rope_t *set = zr_compress_set_to_text(c->compress_set);
    print_list(out, "Compression set          :", zr_rope_text(set));
    zr_rope_destroy(set);
    zr_o_stream_write_text(out, "\n");
}
