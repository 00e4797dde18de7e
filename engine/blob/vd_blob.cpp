// Until the pool opens BLOBs no BLOB object exists, so nothing reaches these.
#include "engine/blob/vd_blob.h"

#include "utility/core/zr_assert.h"

uint64_t vd_blob_get_blob_references(vd_blob_t *) {
    ZR_ASSERT_FAIL("Not a BLOB.");
    return 0;
}

uint64_t vd_blob_get_length(vd_blob_t *) {
    ZR_ASSERT_FAIL("Not a BLOB.");
    return 0;
}

uint32_t vd_blob_get_flags(vd_blob_t *) {
    ZR_ASSERT_FAIL("Not a BLOB.");
    return 0;
}

void vd_blob_destroy(vd_blob_t *blob) {
    if (blob != nullptr)
        ZR_ASSERT_FAIL("Not a BLOB.");
}

void vd_blob_next_sequence_tag(vd_blob_t *, uint8_t *tag) {
    ZR_ASSERT_FAIL("Not a BLOB.");
    for (uint32_t i = 0; i < VD_BLOB_SEQUENCE_TAG_SIZE; i++)
        tag[i] = 0;
}
