// Replication log lines and the source server's half of a replicate request. The requester names
// the BLOB, a target and the protocol (StoreVNP carries VNP3, the VNP4 replicate client VNP4); the
// source replicates only to targets its configuration lists for the virtual server, with the
// credential configured there, and only on an enciphered connection (the request carries the
// target's password).
#include "engine/session/vd_trans_replicate.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_client.h"
#include "engine/session/vd_credential.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/session/vd_trans_store_vnp.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_server_features.h"
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_replicate_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "engine/vnp/vd_vnp_version.h"
#include "utility/core/zr_assert.h"
#include "utility/net/cs.h"
#include "utility/net/transact_send.h"
#include "utility/net/zr_net_addr.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Serves a replicate request at the source: it reads the request's channels, checks the target,
// opens a second connection to it as a client, and copies the BLOB over by VNP4 or StoreVNP. A
// single error pointer runs through these steps; each step is skipped once it is set, and at the
// end it becomes the status, the log line, or both. Its code also steers control, since 10021
// makes the outgoing connection abort instead of finishing normally. The target check must come
// before the connection, because connecting uses the configured entry without testing it for null.
// The pool functions come through the calls table, and the observation object collects figures
// along the way for the requester.
std::string hex(const void *tag, uint32_t width) {
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_data_to_ascii(tag, width, text);
    return text;
}

// Copies the text out and destroys the rope, so callers have nothing to free; without a stream or
// a text the result is empty.
std::string peer_text(transact_t *t) {
    cs_t *stream = transact_get_cs(t);
    if (stream == nullptr)
        return "";
    zr_rope_t *r = cs_peer_text(stream);
    std::string s = r != nullptr ? zr_rope_text(r) : "";
    if (r != nullptr)
        zr_rope_destroy(r);
    return s;
}

// OPENSSL_cleanse is used because a plain memset of memory that is not read again may be optimized
// away. The string keeps its length and holds zeros afterwards.
void wipe(std::string &s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

// Two root directories name one directory: the same file when both exist, else the same text
// without regard to case.
bool same_root(const char *a, const char *b) {
    struct stat sa {
    }, sb{};
    // stat follows symbolic links, so two different paths to one directory have the same device
    // and inode and count as equal. If either path cannot be examined, only the spelling is left
    // to compare.
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return strcasecmp(a, b) == 0;
}

// Either layer is enough: a cipher on the transaction's sending side, or a stream that is itself
// secure.
bool enciphered(transact_t *t) {
    if (t->send != nullptr && t->send->cipher != nullptr)
        return true;
    return t->stream != nullptr && cs_is_secure(t->stream);
}

// The request's observation values as records of description and value.
void send_observations(transact_t *t, uint16_t channel, zr_observe_t *observe) {
    // The order here is the order on the wire. Values that are "Unavailable" are left out, so the
    // requester can get fewer records than there are names.
    static const char *const names[] = {"Start Time",
                                        "VNP version",
                                        "BLOB Tag",
                                        "Pre-dedup size (bytes)",
                                        "Pre-dedup Tx (bytes)",
                                        "Actual Tx (bytes)",
                                        "Actual Rx (bytes)",
                                        "Update Reference Counts on Target",
                                        "Skip Compression"};
    for (const char *name : names) {
        zr_observation_t entry{};
        zr_observe_get(observe, name, 0, &entry);
        if (std::strcmp(entry.value, "Unavailable") == 0)
            continue;
        // Both fields go out at their full array size and not just up to the terminating zero, so
        // every record has the same length and needs no separator.
        uint8_t record[sizeof entry.description + sizeof entry.value] = {};
        std::memcpy(record, entry.description, sizeof entry.description);
        std::memcpy(record + sizeof entry.description, entry.value, sizeof entry.value);
        transact_write(t, channel, record, sizeof record);
    }
    // Ends the channel even when no record was written, so the requester is not left waiting for
    // one.
    transact_end_channel(t, channel);
}

// A replication the connection agreed to carry by VNP4: the replicate client against the
// target's VNP4 server, with the options a StoreVNP replication sends (blocklets as the source
// stored them, the target compressing as it likes and counting a reference), and the same line
// in the source's log.
zr_errstack_t *replicate_by_vnp4(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                                 vd_client_t *client, zr_log_t *log, const uint8_t *tag,
                                 uint32_t tag_length, uint8_t *out_tag, uint32_t *out_length,
                                 zr_observe_t *observe) {
    vd_replicate_request_t *request =
        vd_replicate_request_create(tag, tag_length, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 0);
    vd_vnp4_replicate_with(calls, session, client, request, false, log, observe);
    zr_errstack_t *e = request->error;
    // Detached before the request is destroyed, so that the error belongs to the caller alone.
    request->error = nullptr;
    if (e == nullptr) {
        const vd_blob_tag_t *target = vd_replicate_request_get_target_tag(request);
        *out_length = vd_blob_tag_get_width(target);
        // The target's tag may differ in width from the source's, so its own width is reported;
        // out_tag must have room for it. On failure neither output is written here.
        std::memcpy(out_tag, vd_blob_tag_get_data(target), *out_length);
        // Has to run before the request is destroyed, since its state decides the wording:
        // anything but VNP4_REPLICATE_MATCHED is logged as new.
        vd_trans_replicate_log(calls, calls->session_handle_get_vollerand(session), log,
                               vd_client_get_transaction(client), false, false,
                               request->state != VNP4_REPLICATE_MATCHED, tag, out_tag, *out_length);
    }
    vd_replicate_request_destroy(request);
    return e;
}

} // namespace

// Adds a line to the caller's error without taking it over. A null or empty tag gives the shorter
// line.
void vd_trans_replicate_failure_line(const char *tag_text, zr_errstack_t *error) {
    if (error == nullptr) {
        ZR_ASSERT_FAIL("Error stack is NULL.");
        return;
    }
    if (tag_text != nullptr && tag_text[0] != '\0')
        zr_errstack_add(error, "Failed to replicate BLOB %s.", tag_text);
    else
        zr_errstack_add(error, "Failed to replicate.");
}

void vd_trans_replicate_failure_line_bytes(const void *tag, uint32_t tag_length,
                                           zr_errstack_t *error) {
    if (error == nullptr) {
        ZR_ASSERT_FAIL("error stack is NULL");
        return;
    }
    // A missing tag is a caller's mistake, yet the error still gets its general line. The server
    // half passes a string's data(), which is not null even when the string is empty.
    if (tag == nullptr) {
        ZR_ASSERT_FAIL("blob tag is NULL");
        vd_trans_replicate_failure_line(nullptr, error);
        return;
    }
    // The temporary string lives until the call returns, so the pointer stays valid for as long as
    // it is used.
    vd_trans_replicate_failure_line(hex(tag, tag_length).c_str(), error);
}

// Writes one line per replicated BLOB, or none when the pool's setting for logging BLOB operations
// is off.
void vd_trans_replicate_log(const vd_vnp_pool_t *calls, vd_vollerand_t *pool, zr_log_t *log,
                            transact_t *t, bool from, bool skip_reference, bool is_new,
                            const uint8_t *tag, const uint8_t *second_tag, uint32_t second_length) {
    if (calls->vollerand_get_log_blob_operations(pool) == 0)
        return;
    // is_new is tested first, so a new BLOB is logged as new even when skip_reference is set too.
    const char *kind = is_new           ? "Replicated new"
                       : skip_reference ? "Replicated skip reference"
                                        : "Replicated matching";
    // The first tag has the width of this pool, while the second comes with its own length because
    // the other side may use a different one.
    const std::string first = hex(tag, calls->vollerand_get_blob_tag_length(pool));
    const std::string peer = peer_text(t);
    const std::string second =
        second_tag != nullptr ? hex(second_tag, second_length) : std::string();
    // The second tag is shown only when it says something new. With tags "ab12" and "cd34" the
    // line reads "Replicated new BLOB ab12 to cd34 @ " and the peer; with equal tags it is
    // "Replicated new BLOB ab12 to " and the peer.
    if (second_tag == nullptr || second == first)
        VD_LOG(log, ZR_LOG_INFORMATION, "%s BLOB %s %s %s.", kind, first.c_str(),
               from ? "from" : "to", peer.c_str());
    else
        VD_LOG(log, ZR_LOG_INFORMATION, "%s BLOB %s %s %s @ %s.", kind, first.c_str(),
               from ? "from" : "to", second.c_str(), peer.c_str());
}

// Returns the first configured entry that matches port, host and server ID, or null when there is
// none, no list or no source. The host ignores case but is compared as text, so a name does not
// match the same machine's numeric address; the server ID must match exactly. The entry stays the
// configuration's property.
const vd_config_replication_target_t *
vd_trans_replicate_find_target(const vd_config_virtual_server_t *source, const char *target_id,
                               const char *host, uint32_t port) {
    const zr_array_t *targets = source != nullptr ? source->replication_targets : nullptr;
    for (uint32_t i = 0; targets != nullptr && i < zr_array_count(targets); i++) {
        auto *t = static_cast<const vd_config_replication_target_t *>(zr_array_get(targets, i));
        if (t->port == port && strcasecmp(zr_rope_text(t->host), host) == 0 &&
            std::strcmp(zr_rope_text(t->server_id), target_id) == 0)
            return t;
    }
    return nullptr;
}

// Returns null when replication may go ahead, otherwise an error that the caller owns.
zr_errstack_t *vd_trans_replicate_check_target(transact_t *t,
                                               const vd_config_virtual_server_t *source,
                                               const vd_config_t *config, const char *target_id,
                                               const char *host, uint32_t port) {
    zr_net_addr_t *address = nullptr;
    // Resolving comes first, so a host that cannot be resolved is refused even if it is
    // configured.
    if (zr_errstack_t *e = zr_net_addr_resolve(host, AF_UNSPEC, true, &address)) {
        zr_errstack_set_code(e, 8);
        zr_errstack_add(e, "Internal reference #9F033601.");
        zr_errstack_add(e, "Source server IP address can not be processed.");
        return e;
    }
    cs_t *stream = transact_get_cs(t);
    // The target counts as this server only if both address and port equal the local end of the
    // requester's own connection.
    const bool here = stream != nullptr && cs_get_local_addr(stream) != nullptr &&
                      zr_net_addr_equal(address, cs_get_local_addr(stream)) &&
                      port == cs_get_local_port(stream);
    zr_net_addr_destroy(address);
    // When the target is this server, its virtual server can be looked up without connecting. This
    // catches an unknown ID, and a source and target that share one root directory under two IDs,
    // which would replicate a store onto itself.
    if (here) {
        const vd_config_virtual_server_t *target = vd_config_find_virtual_server(config, target_id);
        if (target == nullptr)
            return zr_errstack_create(
                10026, "Server does not have a virtual server with an ID of \"%s\".", target_id);
        if (same_root(vd_config_server_text(source, VD_SERVER_VD_ROOT_DIR),
                      vd_config_server_text(target, VD_SERVER_VD_ROOT_DIR))) {
            zr_errstack_t *e = zr_errstack_create(7, "Internal reference #36F0D08C.");
            zr_errstack_add(e, "The source and destination virtual servers must not refer to "
                               "the\nsame vollerand.");
            return e;
        }
    }
    // Applies to local and remote targets alike: passing the checks above does not replace being
    // listed for this virtual server.
    if (vd_trans_replicate_find_target(source, target_id, host, port) == nullptr)
        return zr_errstack_create(10024,
                                  "Replication to %s port %u, virtual server \"%s\", is not "
                                  "configured for this virtual server.",
                                  host, port, target_id);
    return nullptr;
}

// Connects to the target, replicates one BLOB and closes the connection again. The target must not
// be null, since its fields are read at once. out_length is zeroed first, so a failure before the
// connection stands leaves it at 0; the returned error is the caller's.
zr_errstack_t *vd_trans_replicate_to_target(const vd_vnp_pool_t *calls,
                                            vd_session_handle_t *session, zr_sml_t *sml,
                                            zr_log_t *log, const uint8_t *tag, uint32_t tag_length,
                                            uint8_t *out_tag, uint32_t *out_length,
                                            const vd_config_replication_target_t *target,
                                            uint32_t protocol, bool skip_compaction,
                                            zr_observe_t *observe) {
    *out_length = 0;
    vd_trans_store_vnp_parameters_t parameters{protocol, 0, 1};
    vd_credential_t *credential = nullptr;
    // Nothing else has been created yet, so this path can return directly.
    if (zr_errstack_t *e = vd_credential_create_by_name(
            zr_rope_text(target->method), zr_rope_text(target->credential), &credential))
        return e;
    vd_vollerand_t *pool = calls->session_handle_get_vollerand(session);
    vd_client_t *client = vd_client_create();
    zr_errstack_t *e =
        vd_client_connect(client, sml, zr_rope_text(target->host), uint16_t(target->port),
                          zr_rope_text(target->server_id), credential, vd_vnp_version_t(protocol),
                          180000, true, true, log, calls->vollerand_get_settings(pool));
    if (e == nullptr) {
        // The connection may settle on another protocol than the one requested. The branch below
        // tests this field, so the agreed protocol decides which way the BLOB travels.
        if (vd_client_get_protocol(client) != protocol)
            parameters.version = vd_client_get_protocol(client);
        parameters.compressed = vd_server_features_has(vd_client_get_server_features(client),
                                                       VD_SERVER_FEATURES_VNP3_V2)
                                    ? 1
                                    : 0;
        // Taken while the connection is open, because the closing log line needs it after the
        // client has ended or aborted.
        std::string peer = peer_text(vd_client_get_transaction(client));
        VD_LOG(log, ZR_LOG_INFORMATION, "Opened remote connection to %s.", peer.c_str());
        *out_length = vd_settings_get_blob_tag_length(vd_client_get_settings(client));
        e = vd_trans_transaction_start_client(vd_client_get_transaction(client));
        const uint32_t expected = calls->vollerand_get_blob_tag_length(pool);
        // The tag is measured against the source pool's width, and the message counts hexadecimal
        // characters, two per byte: a 16-byte tag where 20 are expected reads "Expecting 40
        // characters, got 32." The transaction has already started, so this failure still goes
        // through the finish below.
        if (e == nullptr && tag_length != expected) {
            e = zr_errstack_create(10000,
                                   "The tag argument is not the correct length.\nExpecting %u "
                                   "characters, got %u.",
                                   2 * expected, 2 * tag_length);
            zr_errstack_add(e, "The tag argument contained an error.");
        } else if (e == nullptr && parameters.version == VD_VNP_VERSION_4) {
            e = replicate_by_vnp4(calls, session, client, log, tag, tag_length, out_tag, out_length,
                                  observe);
        } else if (e == nullptr) {
            // This call reports no tag length of its own; the one set above from the target's
            // settings stands.
            e = vd_trans_store_vnp_replicate_over(
                calls, &parameters, log, session, vd_client_get_transaction(client),
                vd_client_get_settings(client), vd_client_get_link_compression(client), false,
                skip_compaction, 0, tag, out_tag, observe);
        }
        // After 10021 the transaction is not finished and the connection is aborted; any other
        // outcome, failure included, finishes and ends normally. The code is tested again below
        // because finishing can itself bring up a 10021.
        if (e == nullptr || zr_errstack_get_code(e) != 10021)
            e = zr_errstack_keep_first(
                e, vd_trans_transaction_finish_client(vd_client_get_transaction(client)));
        if (e != nullptr && zr_errstack_get_code(e) == 10021)
            e = zr_errstack_keep_first(e, vd_client_abort(client));
        else
            e = zr_errstack_keep_first(e, vd_client_end(client));
        VD_LOG(log, ZR_LOG_INFORMATION, "Closed remote connection to %s.", peer.c_str());
    }
    // Reached when connecting failed as well, so the credential and the client are released in
    // both cases.
    vd_credential_destroy(credential);
    vd_client_destroy(client);
    return e;
}

// Returns 2 when the request is turned down for a missing cipher, an unknown protocol or a missing
// port, or when no observation object could be made. A target that is refused or a replication
// that fails still returns 0, and the requester learns of it from the status.
int vd_trans_replicate_server_with(const vd_vnp_pool_t *calls, transact_t *t, zr_sml_t *sml,
                                   zr_log_t *log, vd_session_handle_t *session,
                                   const vd_config_virtual_server_t *source,
                                   const vd_config_t *config) {
    zr_observe_t *observe = nullptr;
    if (zr_errstack_t *e = zr_observe_create(&observe)) {
        vd_trans_log_error(log, e);
        zr_errstack_destroy(e);
        return 2;
    }
    // Declared outside the try block because the handler needs the tag for its failure line.
    std::string method, credential, tag, target_id, host, protocol, skip, request;
    zr_errstack_t *error = nullptr;
    int result = 0;
    try {
        zr_except_scope scope;
        // The requester's whole request is awaited before the first channel is read, as the reads
        // below do not follow channel order.
        transact_wait_eot(t);
        struct {
            uint16_t channel;
            uint32_t limit;
            std::string *text;
        } reads[] = {{5, 256, &method},    {6, 256, &credential}, {1, 256, &tag},
                     {2, 256, &target_id}, {3, 256, &host},       {7, 15, &protocol},
                     {9, 255, &skip},      {8, 255, &request}};
        // The remaining channels are read even after a failure. Only the first error is kept;
        // later ones are destroyed so that they do not leak.
        for (auto &r : reads) {
            zr_errstack_t *e = vd_trans_read_string(t, r.channel, r.limit, r.text);
            if (error == nullptr)
                error = e;
            else if (e != nullptr)
                zr_errstack_destroy(e);
        }
        // The target's credential is the configuration's; what the requester sent is not kept.
        wipe(credential);
        wipe(method);
        vd_vnp_version_t version = VD_VNP_VERSION_3;
        // Decided before any connection to a target is opened. The request has been read by then,
        // so the refusal can go back as an ordinary status.
        if (error == nullptr && !enciphered(t)) {
            error = zr_errstack_create(10024, "A replicate request is accepted only on a "
                                              "connection whose parcels are enciphered.");
            result = 2;
        }
        // An empty protocol channel is not an error and leaves the version at VNP3.
        if (error == nullptr && !protocol.empty() &&
            !vd_vnp_version_from_name(protocol.c_str(), &version)) {
            error = zr_errstack_create(7,
                                       "The requested differencing protocol \"%s\" is "
                                       "unsupported by the source server.",
                                       protocol.c_str());
            result = 2;
        }
        if (error == nullptr) {
            vd_vnp_observe_start_time(observe);
            vd_vnp_observe_value(observe, protocol.empty() ? "VNP3" : protocol.c_str(),
                                 VD_VNP_OBSERVE_VERSION);
        }
        uint32_t port = 0;
        if (error == nullptr) {
            uint8_t b[4];
            // The port must be there in full; a short channel is reported as an error instead of
            // being read as a smaller number.
            if (transact_available(t, 4) != 4 || transact_read(t, 4, b, 4) != 4) {
                error = zr_errstack_create(10021, "Error receiving target server port.");
                result = 2;
            } else {
                // Big-endian: the bytes 0, 0, 0x1F, 0x90 give 0x1F90, which is 8080. The casts
                // keep the shift by 24 from running into the sign bit of an int.
                port = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
            }
        }
        if (error == nullptr)
            error = vd_trans_replicate_check_target(t, source, config, target_id.c_str(),
                                                    host.c_str(), port);
        uint8_t out_tag[VD_BLOB_TAG_MAX_WIDTH] = {};
        uint32_t out_length = 0;
        // The entry is looked up again with the same arguments the check just accepted, so it is
        // found. Compaction is skipped only for the exact text "Yes".
        if (error == nullptr)
            error = vd_trans_replicate_to_target(
                calls, session, sml, log, reinterpret_cast<const uint8_t *>(tag.data()),
                uint32_t(tag.size()), out_tag, &out_length,
                vd_trans_replicate_find_target(source, target_id.c_str(), host.c_str(), port),
                version, skip == "Yes", observe);
        // The figures go out only after a successful replication, and before the status.
        if (error == nullptr && request == "RequestObservation")
            send_observations(t, 3, observe);
        // Added before the status is sent, so the requester and the log both see which BLOB
        // failed.
        if (error != nullptr)
            vd_trans_replicate_failure_line_bytes(tag.data(), uint32_t(tag.size()), error);
        // A failure to send the status joins the error, so it is logged below and no tag is sent.
        if (zr_errstack_t *e = vd_trans_send_status(t, error, 0, 1))
            error = zr_errstack_keep_first(error, e);
        if (error != nullptr) {
            // Codes below 10000 are logged as errors and the rest as severe: 7 is an error, 10024
            // is severe.
            VD_LOG(log, zr_errstack_get_code(error) < 10000 ? ZR_LOG_ERROR : ZR_LOG_SEVERE, "%s",
                   zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_LOG));
            zr_errstack_destroy(error);
            // Cleared because the calls below can still raise, and the handler would then destroy
            // the same error a second time.
            error = nullptr;
        } else {
            // The tag goes out only with a good status; it is the target's tag, at the target's
            // width.
            transact_send_bytes(t, 2, out_tag, out_length);
        }
        transact_send_eot(t);
        transact_complete(t);
    } catch (const zr_raise_t &raised) {
        if (!vd_trans_is_transaction_error(raised))
            zr_except_raise_further(raised);
        // An error still held here has not been logged by the normal path, so it is logged before
        // the raise replaces it.
        if (error != nullptr) {
            vd_trans_replicate_failure_line_bytes(tag.data(), uint32_t(tag.size()), error);
            vd_trans_log_error(log, error);
            zr_errstack_destroy(error);
        }
        // Has to come before the raise, which leaves the function without reaching the release at
        // the end.
        zr_observe_destroy(observe);
        _exrai(transact_error_text);
    }
    zr_observe_destroy(observe);
    return result;
}

// Binds the local pool's function table; the other form takes the table as an argument, so the
// same steps can run over a different one.
int vd_trans_replicate_server(transact_t *t, zr_sml_t *sml, zr_log_t *log,
                              vd_session_handle_t *session,
                              const vd_config_virtual_server_t *source, const vd_config_t *config) {
    return vd_trans_replicate_server_with(vd_vnp_pool_local(), t, sml, log, session, source,
                                          config);
}
