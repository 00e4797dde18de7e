// Blocklet hashes: guarded inline records of up to 32 hash bytes.
#include "engine/streams/vd_blocklet_hash.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// A width that passed its assertion only because a handler returned is held to the maximum.
uint32_t checked_width(uint32_t width) {
    // Later copies and zeroing rely on the result being at most 32, so that they stay inside the
    // 32-byte array.
    if (width > VD_BLOCKLET_HASH_MAX_WIDTH) {
        ZR_ASSERT_FAIL("Blocklet hash width larger than maximum hash width.");
        return VD_BLOCKLET_HASH_MAX_WIDTH;
    }
    return width;
}

} // namespace

// The record comes from zr_mem_alloc and belongs to the caller, who gives it back with
// vd_blocklet_hash_destroy.
vd_blocklet_hash_t *vd_blocklet_hash_create(const void *bytes, uint32_t width) {
    auto *hash = static_cast<vd_blocklet_hash_t *>(zr_mem_alloc(sizeof(vd_blocklet_hash_t)));
    vd_blocklet_hash_initialise(hash, bytes, width);
    return hash;
}

// The old content is not checked first, because fresh memory holds no guard words yet; the check
// comes last, once they are written.
void vd_blocklet_hash_initialise(vd_blocklet_hash_t *hash, const void *bytes, uint32_t width) {
    width = checked_width(width);
    // Staged, so that a source inside the record survives the zeroing.
    uint8_t staged[VD_BLOCKLET_HASH_MAX_WIDTH] = {};
    // NULL bytes leave the staged copy all zero, yet the width is still recorded.
    if (bytes != nullptr)
        memcpy(staged, bytes, width);
    hash->mag1 = VD_BLOCKLET_HASH_MAG1;
    hash->mag2 = VD_BLOCKLET_HASH_MAG2;
    // All 32 bytes are copied, not just the width, which keeps the bytes past the width zero for
    // vd_blocklet_hash_key.
    memcpy(hash->bytes, staged, sizeof staged);
    hash->width = width;
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
}

// The second parameter is unnamed, so the same checks run for any strength.
void vd_blocklet_hash_check(const vd_blocklet_hash_t *hash, uint32_t) {
    if (hash == nullptr) {
        ZR_ASSERT_FAIL("Blocklet hash is NULL.");
        return;
    }
    if (hash->mag1 != VD_BLOCKLET_HASH_MAG1)
        ZR_ASSERT_FAIL("Incorrect starting magic number.");
    if (hash->mag2 != VD_BLOCKLET_HASH_MAG2)
        ZR_ASSERT_FAIL("Incorrect end magic number.");
}

bool vd_blocklet_hash_equal(const vd_blocklet_hash_t *a, const vd_blocklet_hash_t *b) {
    vd_blocklet_hash_check(a, ZR_CHECK_NORMAL);
    vd_blocklet_hash_check(b, ZR_CHECK_NORMAL);
    // The widths are compared first, so a 20-byte hash never equals a 32-byte one with the same
    // first 20 bytes, and one width then bounds both arrays.
    return a->width == b->width && memcmp(a->bytes, b->bytes, checked_width(a->width)) == 0;
}

vd_blocklet_hash_t *vd_blocklet_hash_copy(const vd_blocklet_hash_t *hash) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    return vd_blocklet_hash_create(hash->bytes, hash->width);
}

const uint8_t *vd_blocklet_hash_get_bytes(const vd_blocklet_hash_t *hash) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    return hash->bytes;
}

uint8_t *vd_blocklet_hash_get_bytes_mutable(vd_blocklet_hash_t *hash) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    return hash->bytes;
}

uint32_t vd_blocklet_hash_get_width(const vd_blocklet_hash_t *hash) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    return hash->width;
}

uint64_t vd_blocklet_hash_key(const vd_blocklet_hash_t *hash) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    uint64_t key = 0;
    // Going from byte 7 down leaves byte 0 lowest whatever the host's byte order: 01 02 followed
    // by zeros gives 0x0201.
    for (int i = 7; i >= 0; --i)
        key = key << 8 | hash->bytes[i];
    return key;
}

void vd_blocklet_hash_set(vd_blocklet_hash_t *hash, const void *bytes, uint32_t width) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    width = checked_width(width);
    // The new bytes may lie inside this record, so they are staged before the zeroing below.
    uint8_t staged[VD_BLOCKLET_HASH_MAX_WIDTH] = {};
    if (bytes != nullptr)
        memcpy(staged, bytes, width);
    uint32_t old = checked_width(hash->width);
    // Going from 32 to 20 bytes clears the 12 bytes from offset 20; a wider hash overwrites all
    // the old bytes anyway.
    if (width < old)
        memset(hash->bytes + width, 0, old - width);
    memcpy(hash->bytes, staged, width);
    hash->width = width;
}

uint32_t vd_blocklet_hash_serialised_size(const vd_blocklet_hash_t *hash) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    return hash->width + 1;
}

void vd_blocklet_hash_serialise(const vd_blocklet_hash_t *hash, uint8_t *output,
                                uint32_t expected_size, uint32_t *written) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    uint32_t width = checked_width(hash->width);
    // The size must match exactly, not just suffice: a 20-byte hash needs 21. On a mismatch the
    // output is left alone.
    if (width + 1 != expected_size) {
        ZR_ASSERT_FAIL("Unexpected serialised length.");
        *written = 0;
        return;
    }
    output[0] = static_cast<uint8_t>(width);
    memcpy(output + 1, hash->bytes, width);
    *written = width + 1;
}

zr_errstack_t *vd_blocklet_hash_deserialise(vd_blocklet_hash_t *hash, const uint8_t *input,
                                            uint64_t available, uint32_t *consumed) {
    // The count is tested before input[0] is read. A width byte of 20 needs 21 bytes to be there.
    if (available == 0 || available < uint64_t{input[0]} + 1) {
        zr_errstack_t *error =
            zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Internal reference #79EC6EB3");
        zr_errstack_add(error, "Given buffer is too small for deserialized blocklet object, need "
                               "to increase buffer size.");
        return error;
    }
    uint32_t width = input[0];
    // An oversized width is refused here as an error, so outside input does not reach the
    // assertion in checked_width.
    if (width > VD_BLOCKLET_HASH_MAX_WIDTH) {
        zr_errstack_t *error = zr_errstack_create(8, "Internal reference #79EC6EB4");
        zr_errstack_add(error,
                        "Serialised blocklet hash width %u is larger than the maximum of %u.",
                        width, VD_BLOCKLET_HASH_MAX_WIDTH);
        return error;
    }
    // Initialising rather than setting means the record need not hold a valid hash beforehand.
    vd_blocklet_hash_initialise(hash, input + 1, width);
    *consumed = width + 1;
    return nullptr;
}

void vd_blocklet_hash_invalidate(vd_blocklet_hash_t *hash) {
    vd_blocklet_hash_check(hash, ZR_CHECK_NORMAL);
    // With the dead words in place, a later check of this record asserts.
    hash->mag1 = VD_BLOCKLET_HASH_DEAD1;
    hash->mag2 = VD_BLOCKLET_HASH_DEAD2;
}

void vd_blocklet_hash_destroy(vd_blocklet_hash_t *hash) {
    vd_blocklet_hash_invalidate(hash);
    zr_mem_free(hash);
}
