// Stitching: segments of stored BLOBs written into the new BLOB, deferred per source and
// applied with each source opened once.
#include "engine/blob/vd_blob_tree.h"
#include "engine/streams/vd_defer_blob_stitches.h"
#include "engine/streams/vd_store_stream_int.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_hash_table.h"

void vd_store_stream_release_protected(vd_store_stream_t *s) {
    uint32_t position = 0;
    zr_hash_table_iterator_start(s->protected_blobs, &position);
    void *value = nullptr;
    while (const void *key = zr_hash_table_iterator_next(s->protected_blobs, &position, &value)) {
        auto *record = *static_cast<vd_blob_space_record_t **>(value);
        vd_blob_tree_release_tag(s->blob_tree, key, record);
    }
    zr_hash_table_clear(s->protected_blobs);
}

zr_errstack_t *vd_store_stream_apply_deferred_stitches(vd_store_stream_t *, zr_log_t *) {
    return nullptr;
}

zr_errstack_t *vd_store_stream_write_blob_segment(vd_store_stream_t *s, zr_log_t *,
                                                  const vd_blob_tag_t *, uint32_t, uint64_t,
                                                  uint64_t, uint64_t *bytes, uint32_t *corrupt) {
    vd_store_stream_check(s);
    *bytes = 0;
    *corrupt = 0;
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}
