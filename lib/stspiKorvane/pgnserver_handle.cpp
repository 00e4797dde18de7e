// Storage-server handles: a server name becomes a handle with an OST connection, agreed
// versions and I/O path, an answered MD5 challenge, the opened server, its configuration and
// replication address, and the mounted share for the NAS paths; close gives it back.
#include "lib/stspiKorvane/pgnserver.h"

#include "lib/stspiKorvane/ost_conf.h"
#include "lib/stspiKorvane/pgnstate.h"
#include "lib/stspiKorvane/pgnimage.h"
#include "lib/stspiKorvane/pgnlog.h"
#include "lib/stspiKorvane/platforms/posix/osdep.h"
#include "lib/stspiKorvane/util.h"
#include "transport/dm.h"
#include "transport/md5.h"
#include "transport/ost_mi.h"
#include "transport/transport_errors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The one open status that open_steps singles out: it is logged as a warning and returned as
// STS_ERR_NO_DEVICE, without going through the general error mapping.
constexpr int32_t OST_STATUS_NO_DEVICE = static_cast<int32_t>(0x21E00026u);

// Tells the paths that work without a mounted share from NAS and DM-NAS, for which open_steps
// mounts one.
bool is_dm_or_parvel(int32_t io) {
    return io == OST_IOPATH_DM || io == OST_IOPATH_PARVEL;
}

// The open's EXIT line by the common rule, with the handle when it succeeded.
sts_t open_exit(const stspi_host_context_t *ctx, const char *name, sts_t rc) {
    // The body name is a literal because the parameter called name is the server's name. Returning
    // rc lets the caller log and leave in one statement.
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx,
                  "EXIT %s: (%s:%d) sts_server_name=%s\n", "pgn_open_server", getStsErrStr(rc), rc,
                  name ? name : "");
    return rc;
}

} // namespace

// Accepts null because the bodies fetch the context for their first log line before they check the
// handle.
const stspi_host_context_t *pgn_server_host_context(const pgn_server_handle_t *sh) {
    return sh ? sh->host_context : nullptr;
}

// A missing handle or connection reads as version 0, the same value pgn_check_version stores for
// the oldest appliances, so callers can compare without a check of their own.
int32_t pgn_server_version(const pgn_server_handle_t *sh) {
    return sh && sh->ssh_connection ? sh->ssh_connection->server_version : 0;
}

// Looks only at the two pointers and sends nothing: a connection that has broken since the open
// still passes here and fails at the next request.
sts_t pgn_server_usable(const pgn_server_handle_t *sh, const stspi_host_context_t *ctx) {
    if (!sh) {
        pgn_log_error(ctx, "Server handle is Null\n");
        return STS_ERR_INVALID_ARG;
    }
    if (!sh->ssh_connection) {
        pgn_log_error(ctx, "Server Handle has no Connection object\n");
        return STS_ERR_INVALID_ARG;
    }
    return STS_OK;
}

// Without a handle the answer is the configured process-wide path, which no appliance has lowered.
int32_t pgn_server_io_path(const pgn_server_handle_t *sh) {
    return sh ? sh->io_path : ostIOPath.load();
}

// Adds one only while the count is not negative. With a count of 2 the exchange stores 3. If
// another thread changed the count first, the failed exchange reloads n and the test runs again;
// once close has stored -1 the loop ends at once and the count stays untouched.
bool pgn_server_hold(pgn_server_handle_t *sh) {
    int32_t n = sh->refcnt.load();
    // A negative count marks a handle that close has taken over.
    while (n >= 0 && !sh->refcnt.compare_exchange_weak(n, n + 1)) {
    }
    // n is the count before the increment, so it is negative only when the handle was refused.
    return n >= 0;
}

// Call once for each successful pgn_server_hold. An extra call could take away another user's
// reference and let close free a handle still in use.
bool pgn_server_release(pgn_server_handle_t *sh) {
    return pgn_count_down(sh->refcnt);
}

// Null unless a test sets it; pgn_free_server_handle checks before it calls.
void (*pgn_server_handle_free_hook)(const pgn_server_handle_t *sh) = nullptr;

// Takes null and half-built handles, as ostCreateServerHandle passes them after a failure. It
// neither looks at the reference count nor tells the appliance, nor does it change
// pgn_open_handle_count: all of that is the caller's task.
void pgn_free_server_handle(pgn_server_handle_t *sh) {
    if (!sh)
        return;
    // The images' data-mover session lives as long as the handle.
    if (sh->dm_session) {
        dm_shutdown(static_cast<dm_client *>(sh->dm_session));
        sh->dm_session = nullptr;
    }
    ostFreeConnection(sh->ssh_connection);
    // Cleared so that the hook below does not see a pointer to a freed connection.
    sh->ssh_connection = nullptr;
    // The kept credential holds the user's secret: it leaves no trace in freed memory.
    explicit_bzero(&sh->credential, sizeof sh->credential);
    if (pgn_server_handle_free_hook)
        pgn_server_handle_free_hook(sh);
    delete sh;
}

// The name has three pieces separated by ':' or '_': the prefix, the server part and the address.
// After PGN_PREFIX, the rest ":store1_nas1" gives server part "store1" and address "nas1". Then
// XCOMM-MI is tried, and the record stream only if that connection is refused. On success the
// caller owns a connected handle with no agreed version yet; on failure *out stays null and
// everything made here is freed.
sts_t ostCreateServerHandle(pgn_server_handle_t **out, const stspi_host_context_t *ctx,
                            const char *server_name) {
    *out = nullptr;
    // The nothrow form gives null instead of an exception, so lack of memory becomes a status. The
    // braces zero the buffers and the credential, which the later steps rely on when no credential
    // is given.
    auto *sh = new (std::nothrow) stspi_server_s{};
    if (!sh) {
        pgn_log_error(ctx, "Memory allocation failure.\n");
        return STS_ERR_NOMEM;
    }
    sts_t rc = STS_OK;
    // These are declared ahead of the first goto because C++ does not allow a jump to fail past an
    // initialized variable; level below has its own block for the same reason.
    char name[512];
    char *cursor = name;
    char *token = nullptr;
    int err = 0;
    ost_connection_t *conn = nullptr;
    if (!server_name) {
        pgn_log_debug(ctx, "Server Name is NULL.\n");
        rc = STS_ERR_SERVER_NAME;
        goto fail;
    }
    // A name of 511 characters passes, one of 512 is refused. As server_part and host_name are
    // also 512 bytes, no piece cut from an accepted name can be truncated later.
    if (strnlen(server_name, sizeof name) >= sizeof name) {
        // A cut name would name another host: the plugin would connect and authenticate there.
        pgn_log_error(ctx, "Server name (%.64s...) is longer than %zu characters.\n", server_name,
                      sizeof name - 1);
        rc = STS_ERR_SERVER_NAME;
        goto fail;
    }
    // The pieces are cut from this copy, so the host's string stays whole for the messages below.
    snprintf(name, sizeof name, "%s", server_name);
    pgn_log_debug(ctx, " Server Name %s.\n", name);
    sh->host_context = ctx;

    // The whole prefix up to its delimiter: "KorvaneX" is another vendor's.
    token = pgn_strtok(":_", &cursor);
    if (!token || strcmp(token, PGN_PREFIX) != 0) {
        pgn_log_error(ctx, "Prefix of the server name is not valid.\n");
        rc = STS_ERR_SERVER_NAME;
        goto fail;
    }
    token = pgn_strtok(":_", &cursor);
    if (!token) {
        pgn_log_error(ctx, "Server name (%s) is not valid.\n", server_name);
        rc = STS_ERR_SERVER_NAME;
        goto fail;
    }
    // The token points into the local buffer, so its text has to be copied into the handle, which
    // outlives this call.
    snprintf(sh->server_part, sizeof sh->server_part, "%s", token);
    token = pgn_strtok(":_", &cursor);
    if (!token) {
        pgn_log_error(ctx, "Server name (%s) is not valid.\n", server_name);
        rc = STS_ERR_SERVER_NAME;
        goto fail;
    }
    snprintf(sh->host_name, sizeof sh->host_name, "%s", token);
    // A cursor still set after the third piece means there is more text, so a fourth piece is
    // refused. For the same reason an address that contains '_' or ':' cannot be used.
    if (cursor) {
        pgn_log_error(ctx, "Server Name (%s) is not valid.\n", server_name);
        rc = STS_ERR_SERVER_NAME;
        goto fail;
    }

    conn = ostNewConnection();
    if (!conn) {
        pgn_log_error(ctx, "Connection object could not be created.\n");
        rc = STS_ERR_NOMEM;
        goto fail;
    }
    conn->log_context = ctx;
    // From here the handle owns the connection, and the failure path frees both through
    // pgn_free_server_handle.
    sh->ssh_connection = conn;

    pgn_log_debug(ctx, "%s:%d Establishing new XCOMM-MI connection to host %s:%u\n",
                  "ostCreateServerHandle", __LINE__, sh->host_name, unsigned(OST_MI_PORT));
    {
        // Debug level 7 stays 7, anything above it becomes 8, anything below it becomes 3.
        int level = pgn_debug_level == 7 ? 7 : pgn_debug_level > 7 ? 8 : 3;
        conn->mi_client = ost_mi_session(
            sh->host_name, OST_MI_PORT, const_cast<stspi_host_context_t *>(ctx), pgn_transport_vlog,
            level, ost_settings.reconnect_allowed, sys_cert_dir(), ost_settings.encryption_required,
            ost_settings.use_poll, &err);
    }
    if (conn->mi_client) {
        pgn_log_debug(ctx, "%s:%d Successfully created XCOMM-MI connection to host %s:%u\n",
                      "ostCreateServerHandle", __LINE__, sh->host_name, unsigned(OST_MI_PORT));
        // The XCOMM-MI carrier makes a memory stream for every message.
        xdr_destroy(&conn->xdrs);
        conn->record_stream = false;
        *out = sh;
        return STS_OK;
    }
    pgn_log_debug(ctx,
                  "Could not open XCOMM-MI session to server %s:%u ost_mi_session returned "
                  "error %d\n",
                  sh->host_name, unsigned(OST_MI_PORT), err);
    // Only a refused connection leads to the second carrier. Any other failure ends the open with
    // its own error, without a second attempt.
    if (err != XCOMM_ERR_CONNREFUSED) {
        rc = transportErrtoStsErr(err);
        goto fail;
    }
    if (ost_settings.encryption_required.load() != 0) {
        // The record stream has no TLS: with encryption required, the credential, the messages
        // and the backup would all go in the clear.
        pgn_log_error(ctx,
                      "TLS required: %s refused the XCOMM-MI connection on port %u, and the "
                      "record stream on port %u has no TLS.\n",
                      sh->host_name, unsigned(OST_MI_PORT), unsigned(OST_RPC_PORT));
        rc = STS_ERR_ABORTED;
        goto fail;
    }
    // On this way mi_client stays null, which pgn_check_version reads as the record-stream
    // carrier.
    err = ostConnect(conn, sh->host_name);
    if (err != OST_OK) {
        pgn_log_error(ctx, "Could not connect to server %s:%u ostConnect returned error %d\n",
                      sh->server_part, unsigned(OST_RPC_PORT), err);
        // The code comes from the OST request layer here, not from the transport as above, so it
        // needs the other mapping.
        rc = reqErrToStsErr(err);
        goto fail;
    }
    pgn_log_debug(ctx, "%s:%d Successfully created RPC connection to host %s:%u\n",
                  "ostCreateServerHandle", __LINE__, sh->host_name, unsigned(OST_RPC_PORT));
    *out = sh;
    return STS_OK;

fail:
    pgn_free_server_handle(sh);
    return rc;
}

// Agrees on the operating version and derives from the appliance's protocol number the server
// version and I/O path of this handle. It must run before open_steps and before any property
// conversion, since they branch on these three values.
sts_t pgn_check_version(pgn_server_handle_t *sh, const stspi_host_context_t *ctx) {
    ost_connection_t *conn = sh->ssh_connection;
    // The carrier that was connected travels in the upper half of the version word: 6 for
    // XCOMM-MI, 0 for the record stream.
    const uint32_t carrier = conn->mi_client ? 6 : 0;
    ost_version_request_t req{};
    req.server_name = sh->server_part;
    req.min_version = 9;
    req.max_version = 11;
    // Two values share one word, the operating version in the low 16 bits and the carrier above.
    // Version 11 over XCOMM-MI gives 0x6000B.
    req.version = static_cast<uint32_t>(pgn_operating_version.load() & 0xFFFF) | carrier << 16;
    pgn_log_debug(ctx,
                  "Using pgn_min_version = %d pgn_max_version = %d  pgn_operating_version = "
                  "0x%x, protocol=%d\n",
                  9, 11, req.version, int(carrier));
    void *body = nullptr;
    // A reply without a body cannot say which version to speak.
    if (sts_t sts = pgn_request(
            conn, ctx, OST_GET_VERSION, &req, &body, "Message(OST_GET_VERSION) send failed:%s\n",
            "Reply for OST_GET_VERSION is NULL.\n", "Received error(%d) from server.\n");
        sts != STS_OK)
        return sts;
    auto *reply = static_cast<ost_version_reply_t *>(body);
    const uint32_t word = static_cast<uint32_t>(reply->version);
    conn->operating_version = static_cast<uint16_t>(word & 0xFFFF);
    // The upper half is read as a signed number, so 0xFFFF gives -1 and lands in the last branch
    // below. A reply of 0x6000B gives operating version 11 and p = 6.
    const int p = static_cast<int16_t>(word >> 16);

    // The configured path, as this appliance's version lowers it for this handle.
    const int32_t io = ostIOPath.load();
    const bool dm = is_dm_or_parvel(io);
    int version = 0;
    int32_t path = io;
    const char *drop = nullptr;
    if (p >= 3) {
        // With DM or PARVEL configured, p is kept: 5 gives version 5. With a NAS path configured,
        // 5 gives version 0 and only 3 stays 3, so the later version tests treat the newer
        // appliance as an old one. The path becomes DM in both NAS cases.
        version = dm || p == 3 ? p : 0;
        if (!dm) {
            path = OST_IOPATH_DM;
            drop = "Dropping back to IO_PATH_XCOMM.\n";
        }
    } else if (p == 2) {
        version = 2;
        // Unlike the branch above, PARVEL is lowered to DM here too.
        if (io != OST_IOPATH_DM) {
            path = OST_IOPATH_DM;
            drop = "Dropping back to IO_PATH_XCOMM.\n";
        }
    } else if (p == 0) {
        // Such an appliance gets a path with a mounted share: DM and PARVEL become DM-NAS, while
        // NAS and DM-NAS stay as configured. The version stays 0.
        if (dm) {
            path = OST_IOPATH_DM_NAS;
            drop = "Dropping back to IO_PATH_XCOMMV1.\n";
        }
    } else if (!dm) { // 1 or negative
        path = OST_IOPATH_DM;
        drop = "Dropping back to IO_PATH_XCOMM.\n";
    }
    if (drop)
        pgn_log_debug(ctx, "%s", drop);
    // The value is 0, 2 or a p from 3 to 32767, so the cast loses nothing.
    conn->server_version = static_cast<uint16_t>(version);
    // Only the handle gets the lowered path; ostIOPath keeps the configured one for the next
    // server.
    sh->io_path = path;
    pgn_log_debug(ctx,
                  "Got server operating_version = %d, protocol = %d, server_version = %d, "
                  "ostIOPath = %s\n",
                  int(conn->operating_version), p, version, pgn_io_path_name(path));
    return STS_OK;
}

// The digest covers a fixed block of 128 bytes: the secret in bytes 0 to 31, the challenge in 32
// to 95, zeros in 96 to 127. A secret of 8 characters is followed by 24 zero bytes. The appliance
// has to build the same block, so neither the offsets nor the padding can change on one side only.
void pgn_auth_response(const char *secret, uint8_t out[16], const uint8_t challenge[64]) {
    uint8_t block[128] = {};
    std::memcpy(block, secret, strnlen(secret, 32));
    std::memcpy(block + 32, challenge, 64);
    md5_digest(block, sizeof block, out);
    // Unlike a plain memset on a buffer about to go out of scope, this clearing is not optimized
    // away.
    explicit_bzero(block, sizeof block);
}

// Mounts with the credential kept in the handle, not with one passed in, so open_steps has to
// store it first.
sts_t pgn_mount_share(pgn_server_handle_t *sh) {
    sts_t rc = sys_mount_volume(&sh->credential, sh->server_part, sh->host_context, sh->host_name);
    if (rc != STS_OK)
        pgn_log_error(sh->host_context, "Mount failed for; Host: %s, Server: %s. Error: %d\n",
                      sh->host_name, sh->server_part, rc);
    return rc;
}

namespace {

// Steps 6 to 11 of the open on a created and versioned handle.
sts_t open_steps(pgn_server_handle_t *sh, const stspi_host_context_t *ctx, const char *name,
                 const stspi_credential_t *cred, pgn_server_handle_t *source) {
    // The version agreed before decides which of the steps run: authentication from 2 on, the
    // server configuration from 3 on, the address translation from 4 on.
    ost_connection_t *conn = sh->ssh_connection;
    const int version = conn->server_version;
    void *body = nullptr;
    sts_t sent = STS_OK;

    // Both conditions must hold. On the NAS paths no authentication message is sent; the
    // credential is used for the mount at the end.
    if (version >= 2 && is_dm_or_parvel(sh->io_path)) {
        // Only the length goes to the log, never the content of the credential.
        pgn_log_debug(ctx, "certificate length = %d\n", cred ? int(cred->length) : 0);
        // Each text has a 64-byte field; a cut name would log in as another user, and a cut
        // secret would fail for a reason nobody could see.
        char user[64], secret[64];
        // The secret leaves the stack on every way out of this block.
        struct wipe {
            void *bytes;
            size_t size;
            ~wipe() { explicit_bzero(bytes, size); }
        } wipe_user{user, sizeof user}, wipe_secret{secret, sizeof secret};
        if (sys_credential_texts(cred, user, sizeof user, secret, sizeof secret) != 0) {
            pgn_log_error(ctx, "User name or secret of the credential is longer than 63 "
                               "characters.\n");
            return STS_ERR_INVALID_ARG;
        }
        pgn_log_debug(ctx, "Authenticating username = %s\n", user);
        ost_status_t attr{1};
        sent = pgn_request(conn, ctx, OST_CONFIG_GET_AUTH_ATTR, &attr, &body,
                           "Message(OST_CONFIG_GET_AUTH_ATTR) send failed:%s\n",
                           "Reply for OST_CONFIG_GET_AUTH_ATTR is NULL\n", PGN_RECEIVED_ERROR);
        if (sent != STS_OK)
            return sent;
        auto *challenge = static_cast<ost_auth_attr_reply_t *>(body);
        ost_auth_response_t auth{};
        // The response is derived from the secret, so it is wiped on each way out as well.
        wipe wipe_response{auth.response, sizeof auth.response};
        auth.kind = OST_AUTH_MD5;
        auth.user = user;
        // The challenge has to be used before the next request, which stores its own reply in
        // body.
        pgn_auth_response(secret, auth.response, challenge->auth.challenge);
        sent = pgn_request(conn, ctx, OST_AUTHENTICATE_CLIENT, &auth, &body,
                           "Message(OST_AUTHENTICATE_CLIENT) send failed:%s\n",
                           "Reply for OST_AUTHENTICATE_CLIENT is NULL\n",
                           "Received error(%d) from server.\n");
        if (sent != STS_OK)
            return sent;
        pgn_log_debug(ctx, "Authentication is successful.\n");
    }

    char *server_part = static_cast<char *>(std::malloc(512));
    if (!server_part) {
        pgn_log_error(ctx, "Memory Allocation failure.\n");
        return STS_ERR_NOMEM;
    }
    snprintf(server_part, 512, "%s", sh->server_part);
    ost_name_value_t open{server_part, 1};
    // Uses pgn_send_request and examines the status itself, because a server that does not exist
    // has to be told from other errors.
    sent = pgn_send_request(conn, ctx, OST_OPEN_SERVER, &open, &body,
                            "Message(OST_OPEN_SERVER) send failed:%s\n",
                            "Reply for OST_OPEN_SERVER is NULL.\n");
    std::free(server_part);
    if (sent != STS_OK)
        return sent;
    auto *opened = static_cast<ost_open_server_reply_t *>(body);
    if (opened->status == OST_STATUS_NO_DEVICE) {
        pgn_log_warn(ctx, "stspi_open_server on a non-existent server: %s.\n", name);
        return STS_ERR_NO_DEVICE;
    }
    if (opened->status != 0) {
        sts_t sts = ostServerErrortoStsErr(opened->status);
        pgn_log_error(ctx, "Received error(%d) from server: %s.\n", sts, name);
        return sts;
    }
    // Kept only once the appliance has opened the server. Without a credential the handle keeps
    // the zeros from its creation, and the mount below is given those.
    if (cred)
        sh->credential = *cred;

    if (version >= 3) {
        ost_name_t config{sh->server_part};
        sent = pgn_request(conn, ctx, OST_GET_SERVER_CONFIG, &config, &body,
                           "Message(OST_GET_SERVER_CONFIG) send failed:%s\n",
                           "Reply for OST_GET_SERVER_CONFIG is NULL.\n");
        if (sent != STS_OK) {
            if (body)
                pgn_log_error(ctx, "Received OST_GET_SERVER_CONFIG error(%d) from server: %s.\n",
                              sent, name);
            return sent;
        }
        sh->max_blob_size = static_cast<ost_server_config_reply_t *>(body)->max_blob_size;
    }

    // The address the plugin connects to is the default; it stays unless the translation below
    // succeeds.
    snprintf(sh->replication_address, sizeof sh->replication_address, "%s", sh->host_name);
    // Needed only between an old source, version 2 or lower, and a target of version 4 or higher.
    // Without a source nothing is asked; a source handle without a connection counts as version 0
    // and so as old.
    if (source && pgn_server_version(source) <= 2 && version >= 4) {
        ost_name_t address{sh->host_name};
        // body still points at an earlier reply; cleared, it lets the null test below tell whether
        // this request brought one.
        body = nullptr;
        int rc = ostSendRequest(conn, OST_TRANSLATE_REP_IPADDR, &address, &body);
        // An appliance that does not know the request is no failure: the open goes on with the
        // default address.
        if (rc != OST_OK && rc != OST_ERR_NOT_SUPPORTED) {
            pgn_log_error(ctx, "Message(OST_TRANSLATE_REP_IPADDR) send failed:%s\n",
                          getOstErrStr(rc));
            return reqErrToStsErr(rc);
        }
        if (rc == OST_OK) {
            auto *reply = static_cast<ost_status_text_t *>(body);
            if (!reply) {
                pgn_log_error(ctx, "Reply for OST_TRANSLATE_REP_IPADDR is NULL.\n");
                return STS_ERR_SOCKET;
            }
            if (reply->status != 0) {
                sts_t sts = ostServerErrortoStsErr(reply->status);
                pgn_log_error(ctx, "Received OST_TRANSLATE_REP_IPADDR error(%d) from server: %s.\n",
                              sts, name);
                return sts;
            }
            snprintf(sh->replication_address, sizeof sh->replication_address, "%s",
                     reply->text ? reply->text : "");
            pgn_log_debug(ctx, "Translate REP ipaddr from %s to %s\n", sh->host_name,
                          sh->replication_address);
        }
    }

    // Tests the lowered path, not the configured one: with DM configured and protocol 0 the handle
    // has DM-NAS and needs the mount. A failed mount fails the whole open.
    if (sh->io_path == OST_IOPATH_NAS || sh->io_path == OST_IOPATH_DM_NAS) {
        sts_t sts = pgn_mount_share(sh);
        if (sts != STS_OK) {
            pgn_log_error(ctx, "Failed to mount storage server, rc=%d\n", sts);
            return sts;
        }
        pgn_log_debug(ctx, "MOUNTED %s.\n", name);
    }
    return STS_OK;
}

} // namespace

// Creates the handle, agrees on versions, then runs open_steps; the first failure frees the handle
// and ends the open. *out is written only on success, so after an error the host's variable keeps
// its old value. The source handle is only read, for its version.
sts_t pgn_open_server(const stspi_host_context_t *ctx, const char *server_name,
                      const stspi_credential_t *cred, pgn_server_handle_t **out,
                      pgn_server_handle_t *source) {
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_open_server", ctx);
    pgn_log_debug(ctx, "ENTER %s: sts_server_name=%s, source_sh=%p\n", "pgn_open_server",
                  server_name ? server_name : "", static_cast<void *>(source));
    // Checked before any connection is made, since there would be no place to hand the handle to.
    if (!out) {
        pgn_log_error(ctx, "Invalid storage server handle pointer.\n");
        return open_exit(ctx, server_name, STS_ERR_INVALID_ARG);
    }
    pgn_server_handle_t *sh = nullptr;
    sts_t rc = ostCreateServerHandle(&sh, ctx, server_name);
    if (rc != STS_OK) {
        pgn_log_error(ctx, "Failed to Create a Server Handle.\n");
        return open_exit(ctx, server_name, rc);
    }
    rc = pgn_check_version(sh, ctx);
    // This is the version after pgn_check_version has adjusted it: protocol 6 with a NAS path
    // configured is stored as 0 and does not enable the alerts.
    if (rc == STS_OK && sh->ssh_connection->server_version >= 6) {
        sh->flags |= PGN_SH_ADMIN_ALERTS;
        pgn_log_info(ctx, "Admin alerts enabled: ver=%d\n",
                     int(sh->ssh_connection->server_version));
    }
    if (rc == STS_OK)
        rc = open_steps(sh, ctx, server_name, cred, source);
    if (rc != STS_OK) {
        pgn_free_server_handle(sh);
        return open_exit(ctx, server_name, rc);
    }
    // Counted only once nothing can fail any more; pgn_close_server takes it back.
    pgn_open_handle_count++;
    *out = sh;
    // Written here and not through open_exit, which does not know the handle.
    pgn_log_debug(ctx, "EXIT %s: (%s:%d) sts_server_name=%s, sh=%p\n", "pgn_open_server", "OK", 0,
                  server_name, static_cast<void *>(sh));
    return STS_OK;
}

// Only a busy handle or an uninitialized plugin leaves the handle valid. In all other cases it is
// freed, even when the appliance answers the close with an error, so the host must not close it a
// second time.
sts_t pgn_close_server(pgn_server_handle_t *sh) {
    if (!pgn_initialized())
        return pgn_not_initialized("pgn_close_server", pgn_server_host_context(sh));
    // Fetched now because the EXIT line is written after the handle has been freed.
    const stspi_host_context_t *ctx = pgn_server_host_context(sh);
    pgn_log_debug(ctx, "ENTER %s: sh=%p\n", "pgn_close_server", static_cast<void *>(sh));
    sts_t rc = STS_OK;
    if (!sh || !sh->ssh_connection) {
        pgn_log_error(ctx, "Invalid storage server handle.\n");
        pgn_free_server_handle(sh);
        rc = STS_ERR_INVALID_ARG;
    } else {
        // Close takes the handle over only while nobody holds a reference: an image opened on
        // another thread at the same moment either holds it first (busy) or is refused.
        int32_t refs = 0;
        // With a count of 0 the exchange stores -1, and from then on pgn_server_hold refuses. With
        // a count of 2 it fails and puts the 2 into refs for the log. The strong form matters:
        // there is no loop here, and a spurious failure of the weak one would report an idle
        // handle as busy.
        if (!sh->refcnt.compare_exchange_strong(refs, -1)) {
            pgn_log_error(ctx, "storage server handle (%p) busy, refcnt=%d\n",
                          static_cast<void *>(sh), refs);
            rc = STS_ERR_BUSY;
        } else {
            pgn_log_debug(ctx, "Sending CLOSE_SERVER.\n");
            void *body = nullptr;
            rc = pgn_request(sh->ssh_connection, ctx, OST_CLOSE_SERVER, nullptr, &body,
                             "Message(OST_CLOSE_SERVER) Send Failed:%s\n",
                             "Reply for OST_CLOSE_SERVER is NULL.\n",
                             "Received error(%d) from server.\n");
            // Runs whatever the reply was; rc still carries the appliance's error to the host.
            pgn_free_server_handle(sh);
            pgn_count_down(pgn_open_handle_count);
        }
    }
    pgn_log_write(pgn_exit_kind(rc), __FILE__, __LINE__, ctx, "EXIT %s: (%s:%d) \n",
                  "pgn_close_server", getStsErrStr(rc), rc);
    return rc;
}
