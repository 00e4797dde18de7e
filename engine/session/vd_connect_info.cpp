// Connect information records.
#include "engine/session/vd_connect_info.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

// Builds, checks and frees the record that vd_handle_connect reads; a new one has its own three
// ropes, the default port, no credential and the local handle type, so a remote connection must
// change the type.
vd_connect_info_t *vd_connect_info_create() {
    auto *info = static_cast<vd_connect_info_t *>(zr_mem_alloc(sizeof(vd_connect_info_t)));
    *info = {zr_rope_create(nullptr), zr_rope_create(nullptr), VD_CONNECT_DEFAULT_PORT, nullptr, 0,
             VD_HANDLE_LOCAL,         zr_rope_create(nullptr)};
    return info;
}

void vd_connect_info_check(const vd_connect_info_t *info) {
    if (info == nullptr)
        ZR_ASSERT_FAIL("Connect info is NULL.");
}

void vd_connect_info_destroy(vd_connect_info_t *info) {
    vd_connect_info_check(info);
    // Stops here if the failed assertion in the check returns.
    if (info == nullptr)
        return;
    zr_rope_destroy(info->server_id);
    zr_rope_destroy(info->host);
    zr_rope_destroy(info->root_directory);
    zr_mem_free(info);
}
