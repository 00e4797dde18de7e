// An open BLOB of a local pool: its header's counts, length and flags, and its release.
#pragma once

#include <cstdint>

struct vd_blob_t;

uint64_t vd_blob_get_blob_references(vd_blob_t *blob);
uint64_t vd_blob_get_length(vd_blob_t *blob);
uint32_t vd_blob_get_flags(vd_blob_t *blob);
void vd_blob_destroy(vd_blob_t *blob);
