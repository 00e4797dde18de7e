// The pattern blocklet matcher: recognises from its hash a blocklet that is one byte value
// repeated over the one length it knows, so that the blocklet can be stored as a 4-byte pattern.
#pragma once

#include "utility/core/zr_hash_table.h"

#include <cstdint>

inline constexpr uint32_t VD_PATTERN_BLOCKLET_MATCHER_MAG1 = 0xBFD0E82A;
inline constexpr uint32_t VD_PATTERN_BLOCKLET_MATCHER_MAG2 = 0x7A24CAB8;
inline constexpr uint32_t VD_PATTERN_BLOCKLET_MATCHER_DEAD1 = 0x402F17D5;
inline constexpr uint32_t VD_PATTERN_BLOCKLET_MATCHER_DEAD2 = 0x85DB3547;

struct vd_pattern_blocklet_matcher_t {
    uint32_t mag1;
    uint32_t pattern_length;
    uint32_t hash_width;
    zr_hash_table_t *patterns; // digest of L bytes of value v -> v, for all 256 values
    uint32_t mag2;
};

// A matcher of blocklets of the length, hashed with the signature function.
vd_pattern_blocklet_matcher_t *vd_pattern_blocklet_matcher_create(uint32_t pattern_length,
                                                                  int32_t signature_function);
void vd_pattern_blocklet_matcher_check(const vd_pattern_blocklet_matcher_t *matcher);
// Whether the blocklet is one byte value repeated: by its length and hash, and then every byte
// (verify) or only the first. *pattern is the value in all four bytes, or 0.
bool vd_pattern_blocklet_matcher_match(const vd_pattern_blocklet_matcher_t *matcher,
                                       const uint8_t *hash, uint32_t hash_width,
                                       const uint8_t *data, uint32_t length, bool verify,
                                       uint32_t *pattern);
// NULL does nothing.
void vd_pattern_blocklet_matcher_destroy(vd_pattern_blocklet_matcher_t *matcher);
