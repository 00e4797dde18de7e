// Lookups in the BLOB tree by tag. Until BLOB objects open from the tree, the pool answers that
// it cannot look BLOBs up.
#include "engine/blob/vd_blob_tree.h"

namespace {

zr_errstack_t *no_tree() {
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}

} // namespace

zr_errstack_t *vd_blob_tree_open_blob(vd_blob_tree_t *, const uint8_t *, uint32_t, uint32_t,
                                      uint32_t, zr_log_t *, uint64_t *subtree, vd_blob_t **blob) {
    *subtree = 0;
    *blob = nullptr;
    return no_tree();
}

zr_errstack_t *vd_blob_tree_query_blob(vd_blob_tree_t *, const vd_blob_tag_t *, uint32_t,
                                       uint32_t *exists, uint32_t *references, uint64_t *length,
                                       uint32_t *flags, uint32_t statistics[3]) {
    *exists = 0;
    *references = 0;
    *length = 0;
    *flags = 0;
    statistics[0] = statistics[1] = statistics[2] = 0;
    return no_tree();
}
