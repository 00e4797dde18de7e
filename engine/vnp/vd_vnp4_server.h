// The VNP4 server: the "VNP4Server" transaction's handler on a local pool, and its side of the
// configuration exchange (the server configuration it sends and the client configuration it
// reads, on channel 6 at set-up).
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>

// The compress-header version a server asks its clients to write.
inline constexpr uint32_t VNP4_SERVER_COMPRESS_HEADER_VERSION = 2;

// Command 401 with the pending-menu and menu counts and the compress-header version; flushes.
zr_errstack_t *vd_vnp4_write_server_configuration(transact_t *transaction, uint16_t channel,
                                                  uint32_t pending_menus, uint32_t menu_count,
                                                  uint32_t header_version);
// Command 402; a body that ends after the flags is protocol version 2.
zr_errstack_t *vd_vnp4_read_client_configuration(transact_t *transaction, uint16_t channel,
                                                 uint32_t *flags, uint16_t *version);

struct vd_session_handle_t;
struct vd_vnp_pool_t;

// Serves one BLOB's store (or its match by tag) on the session's pool: 0, or 2 after a failure,
// which is logged.
int vd_vnp4_server_run(vd_session_handle_t *session, transact_t *transaction, zr_log_t *log);
int vd_vnp4_server_run_with(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                            transact_t *transaction, zr_log_t *log);
// "VNP4Server_V" and the version, then the channel's end; and "Cancelled" in its place.
zr_errstack_t *vd_vnp4_server_send_version(transact_t *transaction, uint32_t version);
void vd_vnp4_server_send_cancelled(transact_t *transaction, zr_log_t *log);
