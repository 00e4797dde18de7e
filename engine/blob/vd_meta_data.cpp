// Meta-data records and their serial form.
#include "engine/blob/vd_meta_data.h"

#include "engine/settings/vd_bytes.h"
#include "utility/core/zr_assert.h"

#include <cstring>

// The record only borrows the data pointer; nothing is copied, so the buffer must outlive the
// record's use of it.
void vd_meta_data_initialise(vd_meta_data_t *record, uint8_t kind, uint8_t sub_kind,
                             uint32_t repeated, uint64_t offset, uint8_t *data, uint32_t length) {
    if (record == nullptr) {
        ZR_ASSERT_FAIL("vd_meta_data_initialise: NULL.");
        return;
    }
    record->repeated = repeated;
    record->kind = kind;
    record->sub_kind = sub_kind;
    record->offset = offset;
    record->length = length;
    record->data = data;
}

// Detaches the data without freeing it; the kinds and the repeated value stay as they were.
void vd_meta_data_finalise(vd_meta_data_t *record) {
    if (record == nullptr) {
        ZR_ASSERT_FAIL("vd_meta_data_finalise: NULL.");
        return;
    }
    record->offset = 0;
    record->length = 0;
    record->data = nullptr;
}

uint32_t vd_meta_data_get_repeated(const vd_meta_data_t *record) {
    return record->repeated;
}

uint8_t vd_meta_data_get_kind(const vd_meta_data_t *record) {
    return record->kind;
}

uint8_t vd_meta_data_get_sub_kind(const vd_meta_data_t *record) {
    return record->sub_kind;
}

uint64_t vd_meta_data_get_offset(const vd_meta_data_t *record) {
    return record->offset;
}

uint32_t vd_meta_data_get_length(const vd_meta_data_t *record) {
    return record->length;
}

// The end is exclusive: offset 100 and length 20 give 120. Deserialised records cannot wrap here,
// but the setters do not check for it.
uint64_t vd_meta_data_get_end(const vd_meta_data_t *record) {
    return record->offset + record->length;
}

// Asserts on null even for a record of length 0, so check the length before asking for the data.
uint8_t *vd_meta_data_get_data(const vd_meta_data_t *record) {
    if (record->data == nullptr)
        ZR_ASSERT_FAIL("vd_meta_data_get_data: Pointer is NULL.");
    return record->data;
}

void vd_meta_data_set_data(vd_meta_data_t *record, uint8_t *data) {
    if (data == nullptr) {
        ZR_ASSERT_FAIL("vd_meta_data_set_data: Pointer is NULL.");
        return;
    }
    record->data = data;
}

void vd_meta_data_set_offset(vd_meta_data_t *record, uint64_t offset) {
    record->offset = offset;
}

void vd_meta_data_set_length(vd_meta_data_t *record, uint32_t length) {
    record->length = length;
}

void vd_meta_data_serialise(const vd_meta_data_t *record, uint8_t *output, uint64_t space) {
    // The sum is taken in 64 bits so that a large length cannot wrap past the check. If the space
    // is too small, nothing is written.
    if (space < uint64_t{VD_META_DATA_HEADER_SIZE} + record->length) {
        ZR_ASSERT_FAIL("vd_meta_data_serialise: Buffer too small.");
        return;
    }
    vd_put_le32(output, VD_META_DATA_MAGIC);
    output[4] = record->kind;
    output[5] = record->sub_kind;
    output[6] = static_cast<uint8_t>(record->repeated);
    // The offset starts at byte 7, right after three single bytes, and is not aligned; the length
    // follows at 15 and ends before byte 19. The reader below depends on the same positions.
    vd_put_le64(output + 7, record->offset);
    vd_put_le32(output + 15, record->length);
    // An empty record may have a null data pointer, which must not reach memcpy.
    if (record->length != 0)
        memcpy(output + VD_META_DATA_HEADER_SIZE, record->data, record->length);
}

int vd_meta_data_deserialise(vd_meta_data_t *record, const uint8_t *input, uint64_t length) {
    // The length is tested before the magic is read, so short input is never read past its end.
    // Each refusal returns 0 and leaves the record untouched.
    if (input == nullptr || length < VD_META_DATA_HEADER_SIZE ||
        vd_get_le32(input) != VD_META_DATA_MAGIC)
        return 0;
    uint64_t offset = vd_get_le64(input + 7);
    uint32_t n = vd_get_le32(input + 15);
    // In 64 bits: a stated length near 4 GiB must not wrap past the check.
    if (length - VD_META_DATA_HEADER_SIZE < n || offset > UINT64_MAX - n)
        return 0;
    // The record points into the input buffer instead of owning a copy, so the input must stay
    // alive, and writing through the record's data changes it.
    vd_meta_data_initialise(record, input[4], input[5], input[6], offset,
                            const_cast<uint8_t *>(input) + VD_META_DATA_HEADER_SIZE, n);
    return 1;
}
