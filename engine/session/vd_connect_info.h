// What an engine handle connects to: the virtual server, the appliance's host and port, the
// credential, the differencing protocol asked for, the handle type, and a local pool's root.
#pragma once

#include "engine/session/vd_credential.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t VD_HANDLE_REMOTE = 0x07BD2344;
inline constexpr uint32_t VD_HANDLE_LOCAL = 0x0981B162;
inline constexpr uint16_t VD_CONNECT_DEFAULT_PORT = 1062;

struct vd_connect_info_t {
    zr_rope_t *server_id;
    zr_rope_t *host;
    uint16_t port;
    vd_credential_t *credential; // not owned
    uint32_t protocol;           // vd_vnp_version_t asked for
    uint32_t handle_type;
    zr_rope_t *root_directory;
};

vd_connect_info_t *vd_connect_info_create();
void vd_connect_info_check(const vd_connect_info_t *info);
// Frees the ropes and the record, not the credential.
void vd_connect_info_destroy(vd_connect_info_t *info);
