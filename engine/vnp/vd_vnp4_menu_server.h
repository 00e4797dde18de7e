// The menu server of a VNP4 store: menus received and queued, the blocklets the pool lacks asked
// for, every blocklet stored by reference or from its verified data, the BLOB's length and tag
// checked, the BLOB finished, and each menu answered in order.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"
#include "utility/net/transact.h"

#include <cstdint>

struct vd_session_handle_t;
struct vd_vnp_pool_t;
struct vd_vnp4_menu_server_t;

// Server states.
enum : uint32_t {
    VNP4_SERVER_IDLE = 0,
    VNP4_SERVER_OPEN = 1,
    VNP4_SERVER_TAGGED = 2,
    VNP4_SERVER_FINISHED = 3,
};

vd_vnp4_menu_server_t *vd_vnp4_menu_server_create(const vd_vnp_pool_t *calls,
                                                  vd_session_handle_t *session,
                                                  zr_observe_t *observe, uint32_t pending_limit,
                                                  uint32_t buffer_size, uint32_t client_flags,
                                                  uint32_t protocol_version);
// Gives back every queued menu and cancels an open store; the cancel's error.
zr_errstack_t *vd_vnp4_menu_server_finish(vd_vnp4_menu_server_t *server, zr_log_t *log);
void vd_vnp4_menu_server_destroy(vd_vnp4_menu_server_t *server);

// One step: the menus and cancels waiting on the menu channel, then the head menu as far as the
// blocklet replies that arrived allow.
zr_errstack_t *vd_vnp4_menu_server_step(vd_vnp4_menu_server_t *server, transact_t *transaction,
                                        zr_log_t *log, bool source_corrupt);
// The step can go on without more input: the head's next result is stored by reference, or
// input is buffered that the step has not taken yet.
bool vd_vnp4_menu_server_head_ready(const vd_vnp4_menu_server_t *server, transact_t *transaction);
// A BLOB was finished, or the client cancelled.
bool vd_vnp4_menu_server_done(const vd_vnp4_menu_server_t *server);
uint64_t vd_vnp4_menu_server_pre_dedup_bytes(const vd_vnp4_menu_server_t *server);
// The text of the tag of the BLOB last checked, "" before one.
const char *vd_vnp4_menu_server_tag_text(const vd_vnp4_menu_server_t *server);
