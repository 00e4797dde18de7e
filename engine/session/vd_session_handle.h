// Session handles: one unit of work on an engine handle. Local: it owns an engine transaction
// on the handle's pool. Remote: it borrows the handle's engine client and what was agreed at
// connect.
#pragma once

#include "engine/session/vd_handle.h"
#include "engine/session/vd_transaction.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

inline constexpr uint32_t VD_SESSION_HANDLE_HEAD = 0xE67D40E9;
inline constexpr uint32_t VD_SESSION_HANDLE_TAIL = 0xD2C1BD64;
inline constexpr uint32_t VD_SESSION_HANDLE_HEAD_DEAD = 0x1982BF16;
inline constexpr uint32_t VD_SESSION_HANDLE_TAIL_DEAD = 0x2D3E429B;
inline constexpr uint32_t VD_SESSION_HANDLE_TYPE_LOCAL = 0x0B856030;
inline constexpr uint32_t VD_SESSION_HANDLE_TYPE_REMOTE = 0x0C8D50E0;

struct vd_session_handle_t {
    uint32_t head_guard;
    vd_handle_t *handle; // borrowed
    uint32_t type;
    vd_transaction_t *transaction; // local, owned
    vd_client_t *client;           // remote, borrowed
    uint32_t protocol;
    uint32_t link_compression;
    uint32_t tail_guard;
};

void vd_session_handle_check(const vd_session_handle_t *session);
zr_errstack_t *vd_session_handle_create(vd_handle_t *handle, zr_log_t *log,
                                        vd_session_handle_t **session);
zr_errstack_t *vd_session_handle_destroy(vd_session_handle_t *session, zr_log_t *log);
zr_errstack_t *vd_session_handle_transaction_start(vd_session_handle_t *session);
zr_errstack_t *vd_session_handle_transaction_finish(vd_session_handle_t *session);
zr_errstack_t *vd_session_handle_start_operation(vd_session_handle_t *session, zr_log_t *log,
                                                 zr_log_t *operation_log, uint32_t mode,
                                                 uint32_t kind, bool refuse);
int vd_session_handle_in_operation(const vd_session_handle_t *session);
void vd_session_handle_finish_operation(vd_session_handle_t *session);
void vd_session_handle_add_statistics(vd_session_handle_t *session, zr_log_t *log,
                                      uint32_t statistic, int64_t amount);
vd_transaction_t *vd_session_handle_get_transaction(const vd_session_handle_t *session);
void vd_session_handle_set_observe(vd_session_handle_t *session, zr_observe_t *observe);
vd_vollerand_t *vd_session_handle_get_vollerand(const vd_session_handle_t *session);
vd_client_t *vd_session_handle_get_client(const vd_session_handle_t *session);
int vd_session_handle_has_feature(const vd_session_handle_t *session, uint32_t feature);
uint32_t vd_session_handle_get_type(const vd_session_handle_t *session);
vd_handle_t *vd_session_handle_get_handle(const vd_session_handle_t *session);
uint32_t vd_session_handle_get_protocol(const vd_session_handle_t *session);
uint32_t vd_session_handle_get_link_compression(const vd_session_handle_t *session);
vd_settings_t *vd_session_handle_get_settings(const vd_session_handle_t *session);
uint32_t vd_session_handle_get_blob_tag_size(const vd_session_handle_t *session);
zr_log_t *vd_session_handle_get_log(const vd_session_handle_t *session);

// The BLOB with the tag on a local session, opened with the lock type (vd_blob_lock_type); a
// BLOB comes back only without an error (error 5 when absent). *incomplete tells that the
// look-up could not search every part of the BLOB tree.
struct vd_blob_t;
struct vd_blob_tag_t;
zr_errstack_t *vd_session_handle_find_blob(vd_session_handle_t *session, const vd_blob_tag_t *tag,
                                           uint32_t lock_type, zr_log_t *log, vd_blob_t **blob,
                                           vd_vollerand_t **pool, bool *incomplete);
