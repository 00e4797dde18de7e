// Session handles on local and remote engine handles.
#include "engine/session/vd_session_handle.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {

// Gives a session one handle over either kind of engine handle. Creation fixes the type: a local
// session owns an engine transaction on the pool, a remote one borrows the engine handle's client
// and notes the agreed protocol and link compression. Later calls check the guards, mostly through
// checked and local, and then go to the transaction, the client or the engine handle. Operations,
// statistics and observes belong to local sessions, client and feature questions to remote ones.
// The engine handle is not owned and must outlive the session handle.
const vd_session_handle_t *checked(const vd_session_handle_t *s) {
    vd_session_handle_check(s);
    return s;
}

// Also checks the handle, so callers that begin with it need no check of their own.
bool local(const vd_session_handle_t *s) {
    return checked(s)->type == VD_SESSION_HANDLE_TYPE_LOCAL;
}

} // namespace

void vd_session_handle_check(const vd_session_handle_t *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("NULL session handle");
        // Without this return a null handle would be read for its guards.
        return;
    }
    if (s->head_guard != VD_SESSION_HANDLE_HEAD)
        ZR_ASSERT_FAIL("Corrupt Magic 1");
    if (s->tail_guard != VD_SESSION_HANDLE_TAIL)
        ZR_ASSERT_FAIL("Corrupt Magic 2");
}

zr_errstack_t *vd_session_handle_create(vd_handle_t *h, zr_log_t *log, vd_session_handle_t **out) {
    *out = nullptr;
    // Built on the stack and copied to the heap at the end, so a failed transaction create has
    // nothing to free and leaves the out pointer null.
    vd_session_handle_t s{VD_SESSION_HANDLE_HEAD, h, 0, nullptr, nullptr, 0, 0,
                          VD_SESSION_HANDLE_TAIL};
    uint32_t type = vd_handle_get_type(h);
    if (type == VD_HANDLE_REMOTE) {
        s.type = VD_SESSION_HANDLE_TYPE_REMOTE;
        // Borrowed: vd_session_handle_destroy leaves the client alone.
        s.client = vd_handle_get_client(h);
        s.protocol = vd_handle_get_protocol(h);
        // Read once here; the session keeps this value even if the client's changes later.
        s.link_compression = vd_client_get_link_compression(s.client);
    } else if (type == VD_HANDLE_LOCAL) {
        s.type = VD_SESSION_HANDLE_TYPE_LOCAL;
        if (zr_errstack_t *e = vd_transaction_create(vd_handle_get_pool(h), log, &s.transaction))
            return e;
    } else {
        ZR_ASSERT_FAIL("Invlaid handle type.");
        return nullptr;
    }
    auto *made = static_cast<vd_session_handle_t *>(zr_mem_alloc(sizeof(vd_session_handle_t)));
    *made = s;
    *out = made;
    return nullptr;
}

// The handle is freed even when destroying the transaction fails, so the caller must not try again
// with it; the error is the only thing left.
zr_errstack_t *vd_session_handle_destroy(vd_session_handle_t *s, zr_log_t *log) {
    vd_session_handle_check(s);
    zr_errstack_t *e = s->type == VD_SESSION_HANDLE_TYPE_LOCAL
                           ? vd_transaction_destroy(s->transaction, log)
                           : nullptr;
    // Marks the memory dead before it is freed, so that a stale pointer can be noticed by the
    // guard check.
    s->head_guard = VD_SESSION_HANDLE_HEAD_DEAD;
    s->tail_guard = VD_SESSION_HANDLE_TAIL_DEAD;
    zr_mem_free(s);
    return e;
}

// Nothing to do for a local session, whose engine transaction has existed since creation; a remote
// one starts a transaction through its client.
zr_errstack_t *vd_session_handle_transaction_start(vd_session_handle_t *s) {
    return local(s) ? nullptr
                    : vd_trans_transaction_start_client(vd_client_get_transaction(s->client));
}

// The counterpart of the start: again a remote session alone has work to do.
zr_errstack_t *vd_session_handle_transaction_finish(vd_session_handle_t *s) {
    return local(s) ? nullptr
                    : vd_trans_transaction_finish_client(vd_client_get_transaction(s->client));
}

// For local sessions; one that starts successfully is ended with
// vd_session_handle_finish_operation.
zr_errstack_t *vd_session_handle_start_operation(vd_session_handle_t *s, zr_log_t *log,
                                                 zr_log_t *operation_log, uint32_t mode,
                                                 uint32_t kind, bool refuse) {
    if (!local(s)) {
        ZR_ASSERT_FAIL("Cannot start operation on remote session handle!");
        return nullptr;
    }
    return vd_transaction_start_operation(s->transaction, log, operation_log, mode, kind, refuse);
}

int vd_session_handle_in_operation(const vd_session_handle_t *s) {
    if (!local(s)) {
        ZR_ASSERT_FAIL("Cannot check operation on remote session handle!");
        return 0;
    }
    return vd_transaction_in_operation(s->transaction);
}

void vd_session_handle_finish_operation(vd_session_handle_t *s) {
    if (!local(s)) {
        ZR_ASSERT_FAIL("Cannot finish operation on remote session handle!");
        return;
    }
    vd_transaction_finish_operation(s->transaction);
}

void vd_session_handle_add_statistics(vd_session_handle_t *s, zr_log_t *log, uint32_t statistic,
                                      int64_t amount) {
    if (!local(s)) {
        ZR_ASSERT_FAIL("Cannot add statisitics to remote session handle!");
        return;
    }
    // Counted on the pool's statistics, reached through the engine handle and not through the
    // session's transaction.
    vd_statistics_add(vd_vollerand_get_statistics(vd_handle_get_pool(s->handle)), log, statistic,
                      amount);
}

vd_transaction_t *vd_session_handle_get_transaction(const vd_session_handle_t *s) {
    // A remote handle carries a null transaction, so the type is asserted before it is handed out.
    ZR_ASSERT(local(s), "Not a local session handle!");
    return s->transaction;
}

void vd_session_handle_set_observe(vd_session_handle_t *s, zr_observe_t *observe) {
    if (!local(s)) {
        ZR_ASSERT_FAIL("Cannot set observe on remote session handle!");
        return;
    }
    vd_transaction_set_observe(s->transaction, observe);
}

vd_vollerand_t *vd_session_handle_get_vollerand(const vd_session_handle_t *s) {
    // Asks the engine handle without testing the session's type, unlike the calls meant for local
    // sessions.
    return vd_handle_get_host_vollerand(checked(s)->handle);
}

vd_client_t *vd_session_handle_get_client(const vd_session_handle_t *s) {
    // The client is null in a local handle.
    ZR_ASSERT(!local(s), "Not a remote session handle!");
    return s->client;
}

int vd_session_handle_has_feature(const vd_session_handle_t *s, uint32_t feature) {
    // The features are those the client holds for its server, so a local session has none to ask
    // about.
    if (local(s)) {
        ZR_ASSERT_FAIL("Cannot check supported features on a local session handle");
        return 0;
    }
    return vd_server_features_has(vd_client_get_server_features(s->client), feature) ? 1 : 0;
}

uint32_t vd_session_handle_get_type(const vd_session_handle_t *s) {
    return checked(s)->type;
}
vd_handle_t *vd_session_handle_get_handle(const vd_session_handle_t *s) {
    return checked(s)->handle;
}
// Set for remote sessions; a local one reports 0.
uint32_t vd_session_handle_get_protocol(const vd_session_handle_t *s) {
    return checked(s)->protocol;
}
// Likewise 0 for a local session, otherwise the value noted at creation.
uint32_t vd_session_handle_get_link_compression(const vd_session_handle_t *s) {
    return checked(s)->link_compression;
}
// Settings, tag size and log come from the engine handle on each call and are not kept in the
// session.
vd_settings_t *vd_session_handle_get_settings(const vd_session_handle_t *s) {
    return vd_handle_get_settings(checked(s)->handle);
}
uint32_t vd_session_handle_get_blob_tag_size(const vd_session_handle_t *s) {
    return vd_handle_get_blob_tag_size(checked(s)->handle);
}
zr_log_t *vd_session_handle_get_log(const vd_session_handle_t *s) {
    return vd_handle_get_log(checked(s)->handle);
}
