// Until the pool retrieves parsed blocklets no retrieve can be made: creating one answers that
// the feature is not there, and nothing reaches the other calls.
#include "engine/streams/vd_retrieve_parsed.h"

#include "utility/core/zr_assert.h"

namespace {

zr_errstack_t *not_supported() {
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}

} // namespace

zr_errstack_t *vd_retrieve_parsed_create(vd_session_handle_t *, const void *, uint32_t, uint64_t,
                                         uint32_t, vd_retrieve_parsed_t **retrieve, zr_log_t *) {
    *retrieve = nullptr;
    return not_supported();
}

uint64_t vd_retrieve_parsed_get_blocklet_count(vd_retrieve_parsed_t *) {
    ZR_ASSERT_FAIL("Not a parsed retrieve.");
    return 0;
}

zr_errstack_t *vd_retrieve_parsed_next_blocklets(vd_retrieve_parsed_t *, uint32_t, zr_array_t *,
                                                 zr_log_t *) {
    return not_supported();
}

zr_errstack_t *vd_retrieve_parsed_seek(vd_retrieve_parsed_t *, uint64_t) {
    return not_supported();
}

zr_errstack_t *vd_retrieve_parsed_read_blocklets(vd_retrieve_parsed_t *, uint8_t *, uint32_t,
                                                 zr_array_t *, uint32_t, const uint8_t *,
                                                 zr_log_t *) {
    return not_supported();
}

bool vd_retrieve_parsed_test_blob_flag(vd_retrieve_parsed_t *, uint32_t) {
    return false;
}

void vd_retrieve_parsed_destroy(vd_retrieve_parsed_t *retrieve) {
    if (retrieve != nullptr)
        ZR_ASSERT_FAIL("Not a parsed retrieve.");
}
