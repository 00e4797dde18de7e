// The index key (the first eight bytes of a blocklet hash read little-endian) and the bit fields
// of it that place a key in the index: its words, the bitmap fields of hybrid cycles, the key
// prefix a tree leaf owns, and the index-frequency rule that leaves some blocklets out.
#pragma once

#include <cstdint>

// The key of a hash of at least eight bytes.
uint64_t vd_index_key_from_hash(const uint8_t *hash);

inline uint64_t vd_index_mask_high_word(uint64_t key) {
    return key >> 32;
}
inline uint64_t vd_index_mask_low_word(uint64_t key) {
    return key & 0xFFFFFFFFu;
}
inline uint32_t vd_index_mask_low_top_nibble(uint64_t key) {
    return static_cast<uint32_t>((key >> 28) & 0xF);
}
inline uint32_t vd_index_mask_low_28_bits(uint64_t key) {
    return static_cast<uint32_t>(key & 0x0FFFFFFF);
}
// Only the mask's low eight bits count.
inline uint64_t vd_index_mask_frequency_bits(uint64_t key, uint32_t mask) {
    return vd_index_mask_high_word(key) & (mask & 0xFF);
}
// The key with only its top bits kept; more than 32 bits asserts "Hash mask bit count too
// high.".
uint64_t vd_index_mask_top_bits(uint64_t key, uint32_t bits);
// 32 minus the set bits of the mask: how deep a leaf may lie under that frequency mask.
uint32_t vd_index_mask_usable_bits(uint64_t mask);
// 1 when the frequency mask leaves a key out of the index: any of the mask's bits set in the
// high word.
inline int vd_index_mask_skips_key(uint32_t mask, uint64_t key) {
    return (mask & 0xFF) != 0 && vd_index_mask_frequency_bits(key, mask) != 0 ? 1 : 0;
}
// The same for a hash of at least eight bytes.
int vd_index_mask_skips_hash(uint32_t mask, const uint8_t *hash);
// The frequency mask of the setting BlockletIndexFrequency (a power of two in 1..256).
uint32_t vd_index_mask_frequency_mask(int64_t frequency);

// a % d without a division, for the hot paths that take many remainders by one d (the bitmap's
// positions, a Compact cycle's rebuild): r = vd_index_reciprocal(d) = ceil(2^64 / d), and the
// fraction a * r / 2^64 keeps the remainder in its top bits (Lemire, Kaser and Kurz). Exact for
// every 32-bit a and every d > 0.
inline uint64_t vd_index_reciprocal(uint32_t d) {
    return UINT64_MAX / d + 1;
}
inline uint32_t vd_index_remainder(uint32_t a, uint64_t reciprocal, uint32_t d) {
    uint64_t fraction = reciprocal * a;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(fraction) * d) >> 64);
}
