// Bit fields of the index key.
#include "engine/index/vd_index_mask.h"

#include "engine/settings/vd_bytes.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_bitmap.h"

uint64_t vd_index_key_from_hash(const uint8_t *hash) {
    return vd_get_le64(hash);
}

uint64_t vd_index_mask_top_bits(uint64_t key, uint32_t bits) {
    // Exactly 32 bits is the most allowed and keeps the whole high word; a larger count is cut to
    // that after the assertion.
    if (bits > 32) {
        ZR_ASSERT_FAIL("Hash mask bit count too high.");
        bits = 32;
    }
    // Zero needs its own return, as a shift of a 64-bit value by 64 is undefined.
    if (bits == 0)
        return 0;
    return key & (~uint64_t{0} << (64 - bits));
}

uint32_t vd_index_mask_usable_bits(uint64_t mask) {
    return 32 - zr_bit_count64(mask);
}

int vd_index_mask_skips_hash(uint32_t mask, const uint8_t *hash) {
    return vd_index_mask_skips_key(mask, vd_index_key_from_hash(hash));
}

uint32_t vd_index_mask_frequency_mask(int64_t frequency) {
    // Frequency 8 gives mask 7, so one key in eight has those bits clear; 1 gives 0, which skips
    // nothing.
    return static_cast<uint32_t>(frequency - 1) & 0xFF;
}
