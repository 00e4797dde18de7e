// Finding a BLOB by tag on a session: the pool's BLOB tree opens its best usable copy, searching
// the sub-trees in service. A session without a pool (or a pool without a BLOB store) answers
// that the feature is not there.
#include "engine/session/vd_session_handle.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/pool/vd_vollerand.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_assert.h"

zr_errstack_t *vd_session_handle_find_blob(vd_session_handle_t *session, const vd_blob_tag_t *tag,
                                           uint32_t lock_type, zr_log_t *log, vd_blob_t **blob,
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
    vd_vollerand_t *owner = session != nullptr ? vd_session_handle_get_vollerand(session) : nullptr;
    if (owner == nullptr)
        return zr_errstack_create(7, "Vollerand feature is not supported.");
    uint32_t partial = 0;
    vd_blob_t *found = nullptr;
    zr_errstack_t *error =
        vd_blob_tree_open_blob(vd_vollerand_get_blob_tree(owner), vd_blob_tag_get_data(tag),
                               static_cast<vd_blob_lock_type_t>(lock_type), VD_BLOB_USABLE,
                               VD_BLOB_TREE_PARTIAL, log, &partial, &found);
    if (error != nullptr && found != nullptr)
        ZR_ASSERT_FAIL("Can only have BLOB when no error detected.");
    if (error != nullptr)
        return error;
    if (found == nullptr) {
        error = zr_errstack_create(5, "Internal reference #0896D5CD.");
        vd_error_add_blob_not_in_pool(error, tag);
        return error;
    }
    *blob = found;
    if (pool != nullptr)
        *pool = owner;
    if (incomplete != nullptr)
        *incomplete = partial != 0;
    return nullptr;
}
