// Finding a BLOB by tag on a session. Until the pool opens BLOBs from its BLOB tree, a local
// session answers that the feature is not there.
#include "engine/session/vd_session_handle.h"

#include "utility/core/zr_assert.h"

zr_errstack_t *vd_session_handle_find_blob(vd_session_handle_t *session, const vd_blob_tag_t *,
                                           uint32_t, zr_log_t *, vd_blob_t **blob,
                                           vd_vollerand_t **pool, bool *incomplete) {
    *blob = nullptr;
    if (pool != nullptr)
        *pool = nullptr;
    if (incomplete != nullptr)
        *incomplete = false;
    if (session != nullptr && vd_session_handle_get_type(session) != VD_SESSION_HANDLE_TYPE_LOCAL) {
        ZR_ASSERT_FAIL("Cannot find BLOB on remote session handle!");
        return zr_errstack_create(7, "Vollerand feature is not supported.");
    }
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}
