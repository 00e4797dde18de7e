// Engine handles: create, connect (with the strict check and the VNP4-to-VNP3 fall-back),
// open, close, end, abort, ping, options, observation links and the combined calls.
#include "engine/session/vd_handle.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstdio>

namespace {

// Puts one interface over two kinds of engine: a remote handle passes its work to a client
// connection, a local one to a pool. The type is set at creation, and operations branch on it or
// assert where only one kind makes sense. The usual order is create, connect, open, work, close,
// end and destroy, and a local handle has no pool until it connects. Functions that go through
// checked or remote get the guards tested before they use the handle.
vd_handle_t *checked(const vd_handle_t *h) {
    vd_handle_check(h);
    return const_cast<vd_handle_t *>(h);
}

bool remote(const vd_handle_t *h) {
    return checked(h)->type == VD_HANDLE_REMOTE;
}

} // namespace

// A remote handle gets its client now, a local one its pool only in vd_handle_connect. The flag
// for a child log is kept because vd_handle_destroy frees child and root logs with different
// calls.
vd_handle_t *vd_handle_create(uint32_t type, zr_log_t *parent, const char *source) {
    auto *h = static_cast<vd_handle_t *>(zr_mem_alloc(sizeof(vd_handle_t)));
    zr_log_t *log = parent != nullptr
                        ? zr_log_create_child(parent, "%s", source != nullptr ? source : "handle")
                        : zr_log_create(nullptr, source, nullptr);
    *h = {VD_HANDLE_HEAD,      type, nullptr,           nullptr,
          VD_VNP_VERSION_NONE, log,  parent != nullptr, VD_HANDLE_TAIL};
    if (type == VD_HANDLE_REMOTE)
        h->client = vd_client_create();
    else if (type != VD_HANDLE_LOCAL)
        ZR_ASSERT_FAIL("Invalid handle type.");
    return h;
}

void vd_handle_check(const vd_handle_t *h) {
    if (h == nullptr) {
        ZR_ASSERT_FAIL("Handle is NULL.");
        return;
    }
    if (h->head_guard != VD_HANDLE_HEAD)
        ZR_ASSERT_FAIL("Handle MAG1.");
    if (h->tail_guard != VD_HANDLE_TAIL)
        ZR_ASSERT_FAIL("Handle MAG2.");
}

// A remote handle must be disconnected first, because vd_client_destroy asserts on a connected
// client. The log goes after the client, which was given it at connect.
void vd_handle_destroy(vd_handle_t *h) {
    vd_handle_check(h);
    if (h->type == VD_HANDLE_REMOTE)
        vd_client_destroy(h->client);
    else if (h->pool != nullptr)
        vd_vollerand_destroy(h->pool);
    if (h->log_is_child)
        zr_log_destroy_child(h->log);
    else
        zr_log_destroy(h->log);
    h->head_guard = VD_HANDLE_HEAD_DEAD;
    h->tail_guard = VD_HANDLE_TAIL_DEAD;
    zr_mem_free(h);
}

zr_errstack_t *vd_handle_connect(vd_handle_t *h, vd_connect_info_t *info, bool strict) {
    vd_handle_check(h);
    vd_connect_info_check(info);
    ZR_ASSERT(h->type == info->handle_type,
              "Handle type does not match connection information type");
    // A local connect only makes the pool for the root directory and leaves opening it to
    // vd_handle_open. Connecting again replaces the earlier pool, so pointers from
    // vd_handle_get_pool go stale.
    if (h->type == VD_HANDLE_LOCAL) {
        if (h->pool != nullptr)
            vd_vollerand_destroy(h->pool);
        h->pool = vd_vollerand_create(zr_rope_text(info->root_directory));
        return nullptr;
    }
    if (h->type != VD_HANDLE_REMOTE) {
        ZR_ASSERT_FAIL("Invalid handle type.");
        return nullptr;
    }
    // The timeout is 180000 ms, or three minutes. Passing false for open_now leaves the opening to
    // vd_handle_open.
    zr_errstack_t *e =
        vd_client_connect(h->client, nullptr, zr_rope_text(info->host), info->port,
                          zr_rope_text(info->server_id), info->credential, info->protocol,
                          VD_CLIENT_CONNECT_TIMEOUT_MS, false, false, h->log, nullptr);
    if (e != nullptr)
        return e;
    vd_vnp_version_t agreed = vd_client_get_protocol(h->client);
    // Without strict, another protocol than the one asked for is accepted. With it, an error from
    // ending the connection is dropped so that the caller sees the reason for the refusal.
    if (strict && agreed != info->protocol) {
        // Refused, the connection ends: the handle may connect again.
        if (zr_errstack_t *ended = vd_client_end(h->client))
            zr_errstack_destroy(ended);
        return zr_errstack_create(VD_TRANS_NOT_SUPPORTED,
                                  "The requested differencing protocol \"%s\" is unsupported by "
                                  "the server.",
                                  vd_vnp_version_is_valid(info->protocol)
                                      ? vd_vnp_version_name(info->protocol)
                                      : "Unknown");
    }
    // When version 4 was asked for and the server's features lack VNP4, both the handle and info
    // end up with version 3.
    if (info->protocol == VD_VNP_VERSION_4 &&
        !vd_server_features_has(vd_client_get_server_features(h->client), VD_SERVER_FEATURES_VNP4))
        agreed = VD_VNP_VERSION_3;
    h->protocol = agreed;
    // Tells the caller the outcome. A later connect with the same record then asks for this
    // version, not the one first wanted.
    info->protocol = agreed;
    return nullptr;
}

// The unnamed argument has no effect; recover_mode serves only the client and log only the pool. A
// local handle must be connected first, since that makes the pool.
zr_errstack_t *vd_handle_open(vd_handle_t *h, uint32_t recover_mode, uint32_t, zr_log_t *log) {
    if (remote(h))
        return vd_client_open(h->client, recover_mode);
    if (h->type != VD_HANDLE_LOCAL) {
        ZR_ASSERT_FAIL("Invalid handle type.");
        return nullptr;
    }
    return vd_vollerand_open(h->pool, log);
}

// With close_remote false a remote handle is left as it is and the call succeeds. The write flag
// and log reach only a local pool, and a handle without a pool has nothing to close.
zr_errstack_t *vd_handle_close(vd_handle_t *h, bool close_remote, bool write, zr_log_t *log) {
    if (remote(h))
        return close_remote ? vd_client_close(h->client) : nullptr;
    ZR_ASSERT(close_remote, "Only a remote handle can be left unclosed");
    return h->pool != nullptr ? vd_vollerand_close(h->pool, write, log) : nullptr;
}

// Does nothing on a local handle, so vd_handle_disconnect can call it without a test of the type.
zr_errstack_t *vd_handle_end(vd_handle_t *h) {
    return remote(h) ? vd_client_end(h->client) : nullptr;
}

// The callers here choose this over vd_handle_end when the error is VD_TRANS_NETWORK_FAILURE. It
// does nothing on a local handle.
zr_errstack_t *vd_handle_abort(vd_handle_t *h) {
    return remote(h) ? vd_client_abort(h->client) : nullptr;
}

zr_errstack_t *vd_handle_ping(vd_handle_t *h) {
    ZR_ASSERT(remote(h), "Not remote!");
    return vd_trans_ping_client(vd_client_get_transaction(h->client));
}

int vd_handle_set_socket_option(vd_handle_t *h, uint32_t option, uint64_t value) {
    if (!remote(h)) {
        ZR_ASSERT_FAIL("Socket options cannot be set on a local handle.");
        return 0;
    }
    return vd_client_set_socket_option(h->client, option, value);
}

// Links to the pool's own observe, so the local handle must be connected first. A null observe
// succeeds without a link.
zr_errstack_t *vd_handle_attach_observe(vd_handle_t *h, zr_observe_t *observe) {
    if (remote(h)) {
        ZR_ASSERT_FAIL("Cannot attach observe on remote handle!");
        return nullptr;
    }
    return observe != nullptr ? zr_observe_link(h->pool->observe, observe) : nullptr;
}

zr_errstack_t *vd_handle_detach_observe(vd_handle_t *h, zr_observe_t *observe) {
    if (remote(h)) {
        ZR_ASSERT_FAIL("Cannot detach observe on remote handle!");
        return nullptr;
    }
    return observe != nullptr ? zr_observe_unlink(h->pool->observe, observe) : nullptr;
}

zr_errstack_t *vd_handle_connect_and_open(vd_handle_t *h, vd_connect_info_t *info, uint32_t flags,
                                          uint32_t choice, zr_log_t *log, zr_o_stream_t *console) {
    bool is_remote = remote(h);
    if (!is_remote)
        zr_log_set_level(h->log, 6, ZR_LOG_INFORMATION);
    char line[512];
    if (is_remote && vd_quiet_level == 0 && console != nullptr) {
        std::snprintf(line, sizeof line, "Connecting to server \"%s\"...\n",
                      zr_rope_text(info->host));
        zr_o_stream_write_text(console, line);
    }
    if (zr_errstack_t *e = vd_handle_connect(h, info, false))
        return e;
    // The default choice depends on the handle: foreground for a local one, background for a
    // remote one. An explicit foreground choice holds for both, and other values give background.
    uint32_t mode = choice == VD_RECOVER_CHOICE_FOREGROUND              ? VD_RECOVER_FOREGROUND
                    : choice == VD_RECOVER_CHOICE_DEFAULT && !is_remote ? VD_RECOVER_FOREGROUND
                                                                        : VD_RECOVER_BACKGROUND;
    if (zr_errstack_t *e = vd_handle_open(h, mode, flags, log)) {
        // A broken network gets an abort, other errors an orderly end. An error from this clean-up
        // is dropped, so the caller sees why the open failed.
        zr_errstack_t *second = zr_errstack_get_code(e) == VD_TRANS_NETWORK_FAILURE
                                    ? vd_handle_abort(h)
                                    : vd_handle_end(h);
        if (second != nullptr)
            zr_errstack_destroy(second);
        return e;
    }
    // This message still shows at quiet level 1, while the "Connecting" line above needs level 0.
    if (is_remote && vd_quiet_level < 2 && console != nullptr) {
        zr_o_stream_write_text(console, "Successfully connected.\n");
        const char *id = vd_handle_get_remote_identifier(h);
        if (id[0] != 0) {
            std::snprintf(line, sizeof line, "Remote identifier: \"%s\".\n", id);
            zr_o_stream_write_text(console, line);
        }
    }
    return nullptr;
}

// Close and end run even when earlier already holds an error. A remote handle skips the close and
// is only ended, or aborted if earlier is a network failure; a local pool is closed with write on.
zr_errstack_t *vd_handle_disconnect(vd_handle_t *h, zr_log_t *log, zr_errstack_t *earlier) {
    bool lost = earlier != nullptr && zr_errstack_get_code(earlier) == VD_TRANS_NETWORK_FAILURE;
    zr_errstack_t *first = earlier;
    first = zr_errstack_keep_first(first, remote(h) ? vd_handle_close(h, false, false, log)
                                                    : vd_handle_close(h, true, true, log));
    first = zr_errstack_keep_first(first, lost ? vd_handle_abort(h) : vd_handle_end(h));
    return first;
}

uint32_t vd_handle_get_type(const vd_handle_t *h) {
    return checked(h)->type;
}
vd_vollerand_t *vd_handle_get_pool(const vd_handle_t *h) {
    ZR_ASSERT(!remote(h), "Not local!");
    return h->pool;
}
vd_vollerand_t *vd_handle_get_host_vollerand(const vd_handle_t *h) {
    ZR_ASSERT(!remote(h), "Cannot get host vollerand on remote handle!");
    return h->pool;
}
vd_client_t *vd_handle_get_client(const vd_handle_t *h) {
    ZR_ASSERT(remote(h), "Not remote!");
    return h->client;
}
const char *vd_handle_get_remote_identifier(const vd_handle_t *h) {
    ZR_ASSERT(remote(h), "Not remote!");
    return transact_get_connection_id(vd_client_get_transaction(h->client));
}
// Holds the result of the last successful connect, after the fall-back to version 3, and
// VD_VNP_VERSION_NONE before that.
uint32_t vd_handle_get_protocol(const vd_handle_t *h) {
    ZR_ASSERT(remote(h), "Not REMOTE!");
    return h->protocol;
}
// A remote handle gives the server's settings as Open sent them, so open it first; a local one
// asks its pool. vd_handle_get_blob_tag_size relies on the same source.
vd_settings_t *vd_handle_get_settings(const vd_handle_t *h) {
    return remote(h) ? h->client->settings : vd_vollerand_get_settings(h->pool);
}
uint32_t vd_handle_get_blob_tag_size(const vd_handle_t *h) {
    return vd_settings_get_blob_tag_length(vd_handle_get_settings(h));
}
zr_log_t *vd_handle_get_log(const vd_handle_t *h) {
    return checked(h)->log;
}
