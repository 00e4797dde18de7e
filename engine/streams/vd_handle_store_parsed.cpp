// Until the pool stores parsed blocklets every call answers that the feature is not there.
#include "engine/streams/vd_handle_store_parsed.h"

namespace {

zr_errstack_t *not_supported() {
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}

} // namespace

zr_errstack_t *vd_handle_store_parsed_query(vd_handle_store_parsed_t *, zr_log_t *,
                                            const vd_parsed_blocklet_t *, bool *present,
                                            uint32_t *cluster) {
    *present = false;
    if (cluster != nullptr)
        *cluster = 0;
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_data(vd_handle_store_parsed_t *, zr_log_t *,
                                           const vd_parsed_blocklet_t *) {
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_data_array(vd_handle_store_parsed_t *, zr_log_t *,
                                                 const zr_array_t *) {
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_data_cached_array(vd_handle_store_parsed_t *, zr_log_t *,
                                                        const zr_array_t *) {
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_hash(vd_handle_store_parsed_t *, zr_log_t *,
                                           const vd_parsed_blocklet_t *, uint32_t, bool *stored) {
    *stored = false;
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_flush(vd_handle_store_parsed_t *, zr_log_t *) {
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_cancel(vd_handle_store_parsed_t *, zr_log_t *) {
    return not_supported();
}

bool vd_handle_store_parsed_has_ended(vd_handle_store_parsed_t *) {
    return true;
}

uint64_t vd_handle_store_parsed_get_length(vd_handle_store_parsed_t *) {
    return 0;
}

vd_blob_t *vd_handle_store_parsed_get_blob(vd_handle_store_parsed_t *) {
    return nullptr;
}
