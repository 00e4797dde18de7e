/*
 * Puts a version check in front of the version 3 sender and receiver. On the sending side
 * vd_vnp_create makes a handle that ties a descriptor to a sender; later calls check the handle's
 * guards and version, then pass their arguments on to that sender. A caller creates the handle,
 * sends blocks or BLOBs, finishes or cancels, and destroys it. The receiving functions need no
 * handle and take the version as an argument instead.
 */
#include "engine/vnp/vd_vnp.h"

#include "utility/core/zr_assert.h"

namespace {

// Asserts but leaves the fallback to the caller, since each return type needs its own: an error
// stack, NULL, true or 0.
bool is_vnp3(const vd_vnp_t *vnp) {
    if (vnp->descriptor.version == VD_VNP_VERSION_3)
        return true;
    ZR_ASSERT_FAIL("Invalid VNP version.");
    return false;
}

// For functions that are given a bare version and return an error stack; it joins the assert and
// the error in one step.
zr_errstack_t *invalid_version() {
    ZR_ASSERT_FAIL("Invalid VNP version.");
    return zr_errstack_create(7, "Invalid VNP version.");
}

} // namespace

zr_errstack_t *vd_vnp_create(vd_vnp_descriptor_t descriptor, uint32_t compressed,
                             transact_t *transaction, uint16_t menu_channel, uint16_t round_channel,
                             uint16_t error_channel, const vd_settings_t *settings,
                             const vd_settings_t *local_settings, uint16_t shift,
                             zr_observe_t *observe, zr_log_t *log, vd_vnp_t **vnp) {
    *vnp = nullptr;
    // These two are known versions that cannot replicate, so they get a readable error without an
    // assert. A value that is neither of them nor version 3 counts as a program error below.
    if (descriptor.version == VD_VNP_VERSION_NONE || descriptor.version == VD_VNP_VERSION_4)
        return zr_errstack_create(7,
                                  "%s cannot be performed using the \"%s\" differencing "
                                  "protocol.",
                                  "Replication", vd_vnp_version_name(descriptor.version));
    if (descriptor.version != VD_VNP_VERSION_3)
        return invalid_version();
    // The handle comes first so that the sender can be written straight into it. The caller's
    // pointer is set only once the sender exists.
    auto *v = new vd_vnp_t{VD_VNP_HEAD, descriptor, nullptr, VD_VNP_TAIL};
    zr_errstack_t *e = vd_vnp3_sender_create(
        transaction, menu_channel, round_channel, error_channel, settings, local_settings, shift,
        descriptor.filter_mode, descriptor.v2, compressed, observe, log, &v->sender);
    if (e != nullptr) {
        // Releases the handle through the normal path; the caller's pointer is still NULL from the
        // start of the function.
        vd_vnp_destroy(v);
        return e;
    }
    *vnp = v;
    return nullptr;
}

// Reports through asserts only and returns nothing, so callers still test the version themselves.
void vd_vnp_check(const vd_vnp_t *vnp) {
    ZR_ASSERT(vnp != nullptr, "NULL.");
    if (vnp == nullptr)
        return;
    ZR_ASSERT(vnp->head_guard == VD_VNP_HEAD, "Magic 1.");
    ZR_ASSERT(vnp->tail_guard == VD_VNP_TAIL, "Magic 2.");
}

zr_errstack_t *vd_vnp_block_send(vd_vnp_t *vnp, const void *bytes, uint32_t length) {
    vd_vnp_check(vnp);
    if (!is_vnp3(vnp))
        return zr_errstack_create(7, "Invalid VNP version.");
    return vd_vnp3_sender_block_send(vnp->sender, bytes, length);
}

void vd_vnp_disable_first_menus(vd_vnp_t *vnp) {
    vd_vnp_check(vnp);
    // Any other version is passed over without an assert, unlike in the sending calls, because
    // there are no version 3 menus to turn off.
    if (vnp->descriptor.version == VD_VNP_VERSION_3)
        vd_vnp3_sender_disable_first_menus(vnp->sender);
}

zr_errstack_t *vd_vnp_blob_send(vd_vnp_t *vnp, zr_log_t *log, vd_session_handle_t *session,
                                const vd_blob_tag_t *tag, uint64_t length) {
    vd_vnp_check(vnp);
    if (!is_vnp3(vnp))
        return zr_errstack_create(7, "Invalid VNP version.");
    return vd_vnp3_sender_blob_send(vnp->sender, log, session, tag, length);
}

zr_errstack_t *vd_vnp_blob_send_with(vd_vnp_t *vnp, const vd_vnp_pool_t *calls, zr_log_t *log,
                                     vd_session_handle_t *session, const vd_blob_tag_t *tag,
                                     uint64_t length) {
    vd_vnp_check(vnp);
    if (!is_vnp3(vnp))
        return zr_errstack_create(7, "Invalid VNP version.");
    // Same path as vd_vnp_blob_send, except that calls is handed on to the sender too.
    return vd_vnp3_sender_blob_send_with(vnp->sender, calls, log, session, tag, length);
}

zr_errstack_t *vd_vnp_get_error(const vd_vnp_t *vnp) {
    vd_vnp_check(vnp);
    if (!is_vnp3(vnp))
        return nullptr;
    return vd_vnp3_sender_get_error(vnp->sender);
}

zr_errstack_t *vd_vnp_finish(vd_vnp_t *vnp) {
    vd_vnp_check(vnp);
    if (!is_vnp3(vnp))
        return zr_errstack_create(7, "Invalid VNP version.");
    uint32_t resend = 0;
    zr_errstack_t *e = vd_vnp3_sender_finish(vnp->sender, &resend);
    // The sender reports a resend request apart from its error. Nothing more is sent at this
    // point, so the request becomes a protocol failure: no error with resend 1 returns the new
    // stack, and no error with resend 0 returns NULL. An error from the sender itself is kept as
    // it is.
    if (e == nullptr && resend != 0) {
        e = zr_errstack_create(VD_VNP_PROTOCOL_FAILURE,
                               "Received a resend request while attempting to finish a VNP "
                               "transaction.\nInternal reference: #9BB8A3E2");
        zr_errstack_add(e, "Error detected in the VNP protocol.");
    }
    return e;
}

zr_errstack_t *vd_vnp_cancel(vd_vnp_t *vnp) {
    vd_vnp_check(vnp);
    if (!is_vnp3(vnp))
        return zr_errstack_create(7, "Invalid VNP version.");
    return vd_vnp3_sender_cancel(vnp->sender);
}

bool vd_vnp_has_ended(const vd_vnp_t *vnp) {
    vd_vnp_check(vnp);
    // A wrong version counts as ended, so a caller that polls for the end does not wait on a
    // sender that is not used.
    if (!is_vnp3(vnp))
        return true;
    return vd_vnp3_sender_has_ended(vnp->sender);
}

uint64_t vd_vnp_get_bytes_sent(const vd_vnp_t *vnp) {
    vd_vnp_check(vnp);
    if (!is_vnp3(vnp))
        return 0;
    // The figure is the sender's accounted byte count; the handle keeps no total of its own.
    return vd_vnp3_sender_get_bytes_accounted(vnp->sender);
}

void vd_vnp_destroy(vd_vnp_t *vnp) {
    if (vnp == nullptr)
        return;
    // The guards must be tested while they still hold their live values; they are marked dead only
    // after the sender is gone.
    vd_vnp_check(vnp);
    // The sender goes before the handle, which holds the pointer to it. A version of none is let
    // through without an assert, and the handle is deleted whatever the version.
    if (vnp->descriptor.version == VD_VNP_VERSION_3) {
        vd_vnp3_sender_destroy(vnp->sender);
    } else if (vnp->descriptor.version != VD_VNP_VERSION_NONE) {
        ZR_ASSERT_FAIL("Invalid VNP version.");
    }
    vnp->head_guard = VD_VNP_HEAD_DEAD;
    vnp->tail_guard = VD_VNP_TAIL_DEAD;
    delete vnp;
}

zr_errstack_t *vd_vnp_block_receive(uint32_t version, zr_log_t *log, transact_t *transaction,
                                    uint16_t menu_channel, uint16_t round_channel,
                                    uint16_t error_channel, uint32_t v2,
                                    vd_session_handle_t *session, vd_handle_store_parsed_t *store,
                                    zr_observe_t *observe, uint8_t *tag, uint32_t *peer_cancelled) {
    *peer_cancelled = 0;
    // The cancel flag is already 0 here, so it is defined even when the version is refused; the
    // tag is not written in that case.
    if (version != VD_VNP_VERSION_3)
        return invalid_version();
    return vd_vnp3_block_receive(transaction, log, menu_channel, round_channel, error_channel, v2,
                                 session, store, observe, tag, peer_cancelled);
}

zr_errstack_t *vd_vnp_receive_cancel(uint32_t version, transact_t *transaction,
                                     uint16_t menu_channel, uint16_t round_channel,
                                     uint16_t error_channel, vd_session_handle_t *session,
                                     vd_handle_store_parsed_t *store, zr_errstack_t *error) {
    // On a wrong version nothing is passed on: the session, the store and the given error are left
    // untouched, and the returned stack is about the version alone.
    if (version != VD_VNP_VERSION_3)
        return invalid_version();
    return vd_vnp3_receive_cancel(transaction, menu_channel, round_channel, error_channel, session,
                                  store, error);
}
