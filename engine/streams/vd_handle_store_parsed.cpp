// Until the pool stores parsed blocklets every call answers that the feature is not there.
#include "engine/streams/vd_handle_store_parsed.h"

namespace {

zr_errstack_t *not_supported() {
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}

} // namespace

zr_errstack_t *vd_handle_store_parsed_query_presence(vd_handle_store_parsed_t *, zr_log_t *,
                                                     const vd_parsed_blocklet_t *, bool *present,
                                                     uint64_t *location_hint) {
    *present = false;
    *location_hint = 0;
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_store_data(vd_handle_store_parsed_t *, zr_log_t *,
                                                 const vd_parsed_blocklet_t *) {
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_store_replacement(vd_handle_store_parsed_t *, zr_log_t *,
                                                        const vd_parsed_blocklet_t *) {
    return not_supported();
}

zr_errstack_t *vd_handle_store_parsed_store_by_hash(vd_handle_store_parsed_t *, zr_log_t *,
                                                    const vd_parsed_blocklet_t *, uint64_t,
                                                    bool *stored) {
    *stored = false;
    return not_supported();
}

uint64_t vd_handle_store_parsed_get_length(vd_handle_store_parsed_t *) {
    return 0;
}
