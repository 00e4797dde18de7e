// The handle parsed store: guard words, the session's type, and the calls forwarded to the
// local parsed store.
#include "engine/streams/vd_handle_store_parsed.h"

#include "engine/session/vd_session_handle.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"

namespace {

// The store of a live handle on a local session, else NULL after the assertion that says why.
vd_store_parsed_t *local_store(vd_handle_store_parsed_t *h) {
    // Runs before anything is read from the handle, so a bad one is reported by its own message.
    // The null test that follows stops the function from going on to h->session if the assertion
    // returns.
    vd_handle_store_parsed_check(h);
    if (h == nullptr)
        return nullptr;
    // The type is asked of the session on each call and not kept in the handle, so the session
    // must outlive the handle.
    const uint32_t type = vd_session_handle_get_type(h->session);
    if (type == VD_SESSION_HANDLE_TYPE_LOCAL)
        return h->store;
    ZR_ASSERT_FAIL(type == VD_SESSION_HANDLE_TYPE_REMOTE ? "Remote handle is not supported."
                                                         : "Invalid handle type.");
    return nullptr;
}

// Turns the NULL of local_store into an error for the functions that return one; those with plain
// results give 0, false or NULL instead.
zr_errstack_t *no_store() {
    return zr_errstack_create(7, "The parsed store is not on a local session.");
}

} // namespace

// The tests form one chain, so only the first failure is reported, and the fields are read only
// once h is known not to be NULL. The store comes last, as its value means little when a guard
// word is wrong.
void vd_handle_store_parsed_check(const vd_handle_store_parsed_t *h) {
    if (h == nullptr)
        ZR_ASSERT_FAIL("Store parsed handle Is NULL.");
    else if (h->mag1 != VD_HANDLE_STORE_PARSED_HEAD)
        ZR_ASSERT_FAIL("Store parsed handle mag1.");
    else if (h->mag2 != VD_HANDLE_STORE_PARSED_TAIL)
        ZR_ASSERT_FAIL("Store parsed handle mag2.");
    else if (h->store == nullptr)
        ZR_ASSERT_FAIL("Store parsed handle is NULL.");
}

// A session that is not local is refused here with an ordinary error of code 7, whereas
// local_store raises an assertion for it. The caller gets a handle only on success; in every other
// case out is NULL.
zr_errstack_t *vd_handle_store_parsed_create(vd_session_handle_t *session,
                                             const vd_store_parsed_options_t *options,
                                             zr_log_t *log, vd_handle_store_parsed_t **out) {
    *out = nullptr;
    const uint32_t type = vd_session_handle_get_type(session);
    if (type == VD_SESSION_HANDLE_TYPE_REMOTE)
        return zr_errstack_create(7, "Remote handle is not supported.");
    if (type != VD_SESSION_HANDLE_TYPE_LOCAL)
        return zr_errstack_create(7, "Invalid handle type.");
    // The store is still NULL at this point, which vd_handle_store_parsed_check would reject, so
    // the check waits until the store has been created.
    auto *h = new vd_handle_store_parsed_t{VD_HANDLE_STORE_PARSED_HEAD, session, nullptr,
                                           VD_HANDLE_STORE_PARSED_TAIL};
    zr_errstack_t *error =
        vd_store_parsed_create(vd_session_handle_get_transaction(session), options, log, &h->store);
    // Only the handle itself is freed, not through vd_handle_store_parsed_destroy, which expects a
    // handle with a store.
    if (error != nullptr) {
        delete h;
        return error;
    }
    vd_handle_store_parsed_check(h);
    *out = h;
    return nullptr;
}

// Needs no store, so it skips local_store and returns the session whatever its type.
vd_session_handle_t *vd_handle_store_parsed_get_session_handle(vd_handle_store_parsed_t *h) {
    vd_handle_store_parsed_check(h);
    return h != nullptr ? h->session : nullptr;
}

// Outputs are cleared before the store is looked up, so a call without a store reports the
// blocklet as not present, in cluster 0. The cluster may be NULL when the caller does not want it.
zr_errstack_t *vd_handle_store_parsed_query(vd_handle_store_parsed_t *h, zr_log_t *log,
                                            const vd_parsed_blocklet_t *blocklet, bool *present,
                                            uint32_t *cluster) {
    *present = false;
    if (cluster != nullptr)
        *cluster = 0;
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_query(s, log, blocklet, present, cluster) : no_store();
}

// The store may fill in a length or the collided flag: it works on the caller's copy.
zr_errstack_t *vd_handle_store_parsed_data(vd_handle_store_parsed_t *h, zr_log_t *log,
                                           const vd_parsed_blocklet_t *blocklet) {
    vd_store_parsed_t *s = local_store(h);
    vd_parsed_blocklet_t b = *blocklet;
    return s != nullptr ? vd_store_parsed_data(s, log, &b) : no_store();
}

zr_errstack_t *vd_handle_store_parsed_data_cached(vd_handle_store_parsed_t *h, zr_log_t *log,
                                                  const vd_parsed_blocklet_t *blocklet) {
    vd_store_parsed_t *s = local_store(h);
    // As in vd_handle_store_parsed_data, what the store fills in lands in this copy and is lost on
    // return; the caller's blocklet stays as it was.
    vd_parsed_blocklet_t b = *blocklet;
    return s != nullptr ? vd_store_parsed_data_cached(s, log, &b) : no_store();
}

// Unlike the single-blocklet calls, this one makes no copies: the store is handed the caller's
// array itself.
zr_errstack_t *vd_handle_store_parsed_data_array(vd_handle_store_parsed_t *h, zr_log_t *log,
                                                 const zr_array_t *blocklets) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_data_array(s, log, blocklets) : no_store();
}

zr_errstack_t *vd_handle_store_parsed_data_cached_array(vd_handle_store_parsed_t *h, zr_log_t *log,
                                                        const zr_array_t *blocklets) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_data_cached_array(s, log, blocklets) : no_store();
}

// Stores by hash alone, so the blocklet must come without data and without the collided flag. The
// refusals come before the store is touched, and each leaves stored false.
zr_errstack_t *vd_handle_store_parsed_hash(vd_handle_store_parsed_t *h, zr_log_t *log,
                                           const vd_parsed_blocklet_t *blocklet,
                                           uint32_t cluster_hint, bool *stored) {
    *stored = false;
    vd_store_parsed_t *s = local_store(h);
    if (s == nullptr)
        return no_store();
    // The flags come from a peer's menu: a collided entry cannot be matched by hash alone.
    if (blocklet->flags & VD_PARSED_BLOCKLET_COLLIDED)
        return zr_errstack_create(8, "Cannot hash-match collided blocklets.");
    // This depends on how the store was created, not on the blocklet: with check_data set, every
    // store by hash alone is refused and the caller has to send the data.
    if (s->options.check_data != 0)
        return zr_errstack_create(7, "I can't check data without the data!");
    if (blocklet->data != nullptr)
        return zr_errstack_create(8, "A blocklet with data is stored with its data.");
    vd_parsed_blocklet_t b = *blocklet;
    return vd_store_parsed_hash(s, log, &b, cluster_hint, stored);
}

// The corrupt output is optional and cleared first, so it reads false when there is no store. The
// store call's last argument is not offered to callers and is passed as NULL.
zr_errstack_t *vd_handle_store_parsed_reference(vd_handle_store_parsed_t *h, zr_log_t *log,
                                                const vd_parsed_blocklet_t *blocklet,
                                                uint32_t cluster, bool accept_corrupt,
                                                bool *corrupt) {
    if (corrupt != nullptr)
        *corrupt = false;
    vd_store_parsed_t *s = local_store(h);
    vd_parsed_blocklet_t b = *blocklet;
    return s != nullptr
               ? vd_store_parsed_reference(s, log, &b, cluster, accept_corrupt, corrupt, nullptr)
               : no_store();
}

// Has no way to return an error: without a store the assertion in local_store is the only sign,
// and the offset is not set.
void vd_handle_store_parsed_set_offset(vd_handle_store_parsed_t *h, zr_log_t *, uint64_t offset) {
    if (vd_store_parsed_t *s = local_store(h))
        vd_store_parsed_set_offset(s, offset);
}

// A result of 0 can mean offset 0 or no store; the same holds for the count, length and flags
// getters below.
uint64_t vd_handle_store_parsed_get_offset(vd_handle_store_parsed_t *h) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_get_offset(s) : 0;
}

zr_errstack_t *vd_handle_store_parsed_flush(vd_handle_store_parsed_t *h, zr_log_t *log) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_flush(s, log) : no_store();
}

// When there is no store the call is skipped and start and length are not written, so read them
// only after a true result.
bool vd_handle_store_parsed_find_hole(vd_handle_store_parsed_t *h, uint64_t offset, uint64_t *start,
                                      uint64_t *length) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr && vd_store_parsed_find_hole(s, offset, start, length);
}

// Without a store only found is written; more and blocklet keep what the caller had in them, so
// look at the error first.
zr_errstack_t *vd_handle_store_parsed_get_blocklet_at_offset(vd_handle_store_parsed_t *h,
                                                             zr_log_t *log, uint64_t offset,
                                                             uint64_t ordinal, bool *found,
                                                             bool *more,
                                                             vd_blob_blocklet_t *blocklet) {
    *found = false;
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_get_blocklet_at_offset(s, log, offset, ordinal, found,
                                                                 more, blocklet)
                        : no_store();
}

uint64_t vd_handle_store_parsed_get_blocklet_count(vd_handle_store_parsed_t *h) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_get_blocklet_count(s) : 0;
}

vd_blob_t *vd_handle_store_parsed_get_blob(vd_handle_store_parsed_t *h) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_get_blob(s) : nullptr;
}

void vd_handle_store_parsed_set_blob_flag(vd_handle_store_parsed_t *h, zr_log_t *log, uint32_t flag,
                                          bool value) {
    if (vd_store_parsed_t *s = local_store(h))
        vd_store_parsed_set_blob_flag(s, log, flag, value);
}

uint64_t vd_handle_store_parsed_get_length(vd_handle_store_parsed_t *h) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_get_length(s) : 0;
}

uint32_t vd_handle_store_parsed_get_blob_flags(vd_handle_store_parsed_t *h) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_get_blob_flags(s) : 0;
}

// Ends the store but does not free the handle: vd_handle_store_parsed_destroy is still needed
// afterwards, as it is after vd_handle_store_parsed_cancel.
zr_errstack_t *vd_handle_store_parsed_finish(vd_handle_store_parsed_t *h, zr_log_t *log,
                                             const uint8_t *tag) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_finish(s, log, tag) : no_store();
}

zr_errstack_t *vd_handle_store_parsed_cancel(vd_handle_store_parsed_t *h, zr_log_t *log) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr ? vd_store_parsed_cancel(s, log) : no_store();
}

void vd_handle_store_parsed_get_operation_statistics(vd_handle_store_parsed_t *h,
                                                     vd_operation_statistics_t *out) {
    // Initialised before the lookup, so the caller gets defined statistics even when there is no
    // store to fill them.
    vd_operation_statistics_initialise(out);
    if (vd_store_parsed_t *s = local_store(h))
        vd_store_parsed_get_operation_statistics(s, out);
}

// False is also the answer when there is no store, so it does not prove that a store is still
// open.
bool vd_handle_store_parsed_has_ended(vd_handle_store_parsed_t *h) {
    vd_store_parsed_t *s = local_store(h);
    return s != nullptr && vd_store_parsed_has_ended(s);
}

// NULL is accepted and does nothing, unlike in the other calls, where it raises an assertion. The
// store is destroyed through local_store, which asks the session for its type, so destroy the
// handle before the session.
void vd_handle_store_parsed_destroy(vd_handle_store_parsed_t *h, zr_log_t *log) {
    if (h == nullptr)
        return;
    if (vd_store_parsed_t *s = local_store(h))
        vd_store_parsed_destroy(s, log);
    // The store pointer and both guard words are overwritten once the store is gone and before the
    // memory is released. The session is left alone, because the handle only borrows it.
    h->store = nullptr;
    h->mag1 = VD_HANDLE_STORE_PARSED_HEAD_DEAD;
    h->mag2 = VD_HANDLE_STORE_PARSED_TAIL_DEAD;
    delete h;
}
