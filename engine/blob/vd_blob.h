// An open BLOB of a local pool: its header's counts, length and flags, and its release.
#pragma once

#include <cstdint>

struct vd_blob_t;

uint64_t vd_blob_get_blob_references(vd_blob_t *blob);
uint64_t vd_blob_get_length(vd_blob_t *blob);
uint32_t vd_blob_get_flags(vd_blob_t *blob);
void vd_blob_destroy(vd_blob_t *blob);
// The BLOB's next 16-byte sequence tag.
inline constexpr uint32_t VD_BLOB_SEQUENCE_TAG_SIZE = 16;
void vd_blob_next_sequence_tag(vd_blob_t *blob, uint8_t *tag);
