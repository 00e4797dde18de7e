// The engine's settings record: 171 signed 64-bit values read by number. This is the least of
// it that the BLOB store and the streams read (defaults, get and set, the hash and tag lengths);
// the full record with its names, forms, files and verification replaces it in place.
#pragma once

#include <cstdint>

inline constexpr uint32_t VD_SETTINGS_COUNT = 171;

struct vd_settings_t {
    uint32_t head_guard;
    int64_t values[VD_SETTINGS_COUNT];
    uint32_t tail_guard;
};

// A new record holding every default this record knows.
vd_settings_t *vd_settings_create();
void vd_settings_destroy(vd_settings_t *settings);
// An id above 170 asserts "Setting out of range.".
int64_t vd_settings_get(const vd_settings_t *settings, uint32_t id);
void vd_settings_set(vd_settings_t *settings, uint32_t id, int64_t value);
// Digest bytes of the blocklet hash function that HashFunction selects (0 for none).
uint32_t vd_settings_get_hash_length(const vd_settings_t *settings);
// The pool's BLOB tag length: the hash length for Hash and HashOfHashes, 16 for Sequence.
uint32_t vd_settings_get_blob_tag_length(const vd_settings_t *settings);
