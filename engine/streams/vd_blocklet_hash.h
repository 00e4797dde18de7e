// A blocklet's signature: up to 32 hash bytes and their width, guarded, kept inline in the
// records that carry it (parsed blocklets, the BLOB store's records) or in an allocation of its
// own. Blocklets are looked up by its 64-bit key, the first eight hash bytes.
#pragma once

#include "utility/core/zr_errstack.h"

#include <cstdint>

inline constexpr uint32_t VD_BLOCKLET_HASH_MAG1 = 0xD1FDEAF2;
inline constexpr uint32_t VD_BLOCKLET_HASH_MAG2 = 0x87B764D2;
inline constexpr uint32_t VD_BLOCKLET_HASH_DEAD1 = 0x2E02150D;
inline constexpr uint32_t VD_BLOCKLET_HASH_DEAD2 = 0x78489B2D;
// The widest digest a blocklet hash holds (SHA-256).
inline constexpr uint32_t VD_BLOCKLET_HASH_MAX_WIDTH = 32;

struct vd_blocklet_hash_t {
    uint32_t mag1;
    uint8_t bytes[VD_BLOCKLET_HASH_MAX_WIDTH]; // past the width: zero
    uint32_t width;
    uint32_t mag2;
};

// A new record; bytes may be NULL (zero hash bytes). A width above 32 asserts.
vd_blocklet_hash_t *vd_blocklet_hash_create(const void *bytes, uint32_t width);
// Writes the guard words, zeroes all 32 bytes, sets the width and copies width bytes when given
// (the source may lie inside the record).
void vd_blocklet_hash_initialise(vd_blocklet_hash_t *hash, const void *bytes, uint32_t width);
void vd_blocklet_hash_check(const vd_blocklet_hash_t *hash, uint32_t strength);
bool vd_blocklet_hash_equal(const vd_blocklet_hash_t *a, const vd_blocklet_hash_t *b);
vd_blocklet_hash_t *vd_blocklet_hash_copy(const vd_blocklet_hash_t *hash);
const uint8_t *vd_blocklet_hash_get_bytes(const vd_blocklet_hash_t *hash);
uint8_t *vd_blocklet_hash_get_bytes_mutable(vd_blocklet_hash_t *hash);
uint32_t vd_blocklet_hash_get_width(const vd_blocklet_hash_t *hash);
// The first eight hash bytes as a little-endian number (bytes past the width read as zero).
uint64_t vd_blocklet_hash_key(const vd_blocklet_hash_t *hash);
// Refills an initialised record; a narrower width zeroes the bytes the old one used. NULL bytes
// zero the new width's bytes.
void vd_blocklet_hash_set(vd_blocklet_hash_t *hash, const void *bytes, uint32_t width);

// Serial form: the width byte, then the width hash bytes.
uint32_t vd_blocklet_hash_serialised_size(const vd_blocklet_hash_t *hash);
void vd_blocklet_hash_serialise(const vd_blocklet_hash_t *hash, uint8_t *output,
                                uint32_t expected_size, uint32_t *written);
// Reads a serial form from outside input. An input shorter than its width byte says (an empty
// one included) is code 0xFFFFFFFF with the short-buffer text; a width above 32 is code 8. On
// any refusal the record and *consumed are left as they were.
zr_errstack_t *vd_blocklet_hash_deserialise(vd_blocklet_hash_t *hash, const uint8_t *input,
                                            uint64_t available, uint32_t *consumed);
void vd_blocklet_hash_invalidate(vd_blocklet_hash_t *hash);
void vd_blocklet_hash_destroy(vd_blocklet_hash_t *hash);
