// The dispatch object through which the StoreVNP transaction drives a VNP3 transfer without
// knowing the protocol's insides, and the receiving side's two entry points.
#pragma once

#include "engine/vnp/vd_vnp3_receiver.h"
#include "engine/vnp/vd_vnp3_sender.h"
#include "engine/vnp/vd_vnp_version.h"

#include <cstdint>

inline constexpr uint32_t VD_VNP_HEAD = 0xADFCB1DE;
inline constexpr uint32_t VD_VNP_TAIL = 0x4A169DEE;
inline constexpr uint32_t VD_VNP_HEAD_DEAD = 0x52034E21;
inline constexpr uint32_t VD_VNP_TAIL_DEAD = 0xB5E96211;

struct vd_vnp_descriptor_t {
    uint32_t version; // vd_vnp_version_t
    uint32_t v2;
    uint8_t filter_mode; // 1: no filtering
};

struct vd_vnp_t {
    uint32_t head_guard;
    vd_vnp_descriptor_t descriptor;
    vd_vnp3_sender_t *sender;
    uint32_t tail_guard;
};

// Version 3 makes the VNP3 sender; 0 and 4 are code 7, with *vnp NULL.
zr_errstack_t *vd_vnp_create(vd_vnp_descriptor_t descriptor, uint32_t compressed,
                             transact_t *transaction, uint16_t menu_channel, uint16_t round_channel,
                             uint16_t error_channel, const vd_settings_t *settings,
                             const vd_settings_t *local_settings, uint16_t shift,
                             zr_observe_t *observe, zr_log_t *log, vd_vnp_t **vnp);
void vd_vnp_check(const vd_vnp_t *vnp);
zr_errstack_t *vd_vnp_block_send(vd_vnp_t *vnp, const void *bytes, uint32_t length);
void vd_vnp_disable_first_menus(vd_vnp_t *vnp);
// Replication of a BLOB stored in the session's pool; it finishes by itself.
zr_errstack_t *vd_vnp_blob_send(vd_vnp_t *vnp, zr_log_t *log, vd_session_handle_t *session,
                                const vd_blob_tag_t *tag, uint64_t length);
// The same through the given table of pool calls.
zr_errstack_t *vd_vnp_blob_send_with(vd_vnp_t *vnp, const vd_vnp_pool_t *calls, zr_log_t *log,
                                     vd_session_handle_t *session, const vd_blob_tag_t *tag,
                                     uint64_t length);
// A copy of the first error a replication met, or NULL.
zr_errstack_t *vd_vnp_get_error(const vd_vnp_t *vnp);
// A resend asked for while finishing is a protocol error here.
zr_errstack_t *vd_vnp_finish(vd_vnp_t *vnp);
zr_errstack_t *vd_vnp_cancel(vd_vnp_t *vnp);
bool vd_vnp_has_ended(const vd_vnp_t *vnp);
uint64_t vd_vnp_get_bytes_sent(const vd_vnp_t *vnp);
void vd_vnp_destroy(vd_vnp_t *vnp);

zr_errstack_t *vd_vnp_block_receive(uint32_t version, zr_log_t *log, transact_t *transaction,
                                    uint16_t menu_channel, uint16_t round_channel,
                                    uint16_t error_channel, uint32_t v2,
                                    vd_session_handle_t *session, vd_handle_store_parsed_t *store,
                                    zr_observe_t *observe, uint8_t *tag, uint32_t *peer_cancelled);
zr_errstack_t *vd_vnp_receive_cancel(uint32_t version, transact_t *transaction,
                                     uint16_t menu_channel, uint16_t round_channel,
                                     uint16_t error_channel, vd_session_handle_t *session,
                                     vd_handle_store_parsed_t *store, zr_errstack_t *error);

// The names the session transactions use for the same calls.
inline zr_errstack_t *vd_vnp_sender_create(uint32_t version, uint32_t v2, uint8_t filter_mode,
                                           uint32_t compressed, transact_t *transaction,
                                           uint16_t menu_channel, uint16_t round_channel,
                                           uint16_t error_channel, const vd_settings_t *settings,
                                           const vd_settings_t *local_settings, uint16_t shift,
                                           zr_observe_t *observe, zr_log_t *log, vd_vnp_t **vnp) {
    return vd_vnp_create(vd_vnp_descriptor_t{version, v2, filter_mode}, compressed, transaction,
                         menu_channel, round_channel, error_channel, settings, local_settings,
                         shift, observe, log, vnp);
}
inline zr_errstack_t *vd_vnp_write(vd_vnp_t *vnp, const void *bytes, uint32_t length) {
    return vd_vnp_block_send(vnp, bytes, length);
}
inline zr_errstack_t *vd_vnp_send_blob(vd_vnp_t *vnp, zr_log_t *log, vd_session_handle_t *session,
                                       const vd_blob_tag_t *tag, uint64_t length) {
    return vd_vnp_blob_send(vnp, log, session, tag, length);
}
inline void vd_vnp_reset_resend_window(vd_vnp_t *vnp) {
    vd_vnp_disable_first_menus(vnp);
}
inline zr_errstack_t *vd_vnp_refuse(uint32_t version, transact_t *transaction,
                                    uint16_t menu_channel, uint16_t round_channel,
                                    uint16_t error_channel, vd_session_handle_t *session,
                                    vd_handle_store_parsed_t *store, zr_errstack_t *error) {
    return vd_vnp_receive_cancel(version, transaction, menu_channel, round_channel, error_channel,
                                 session, store, error);
}
