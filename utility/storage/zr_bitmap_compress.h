// The bitmap compression dispatch: compress, read and set a bitmap's bits by method number
// (1 RLC, 2 Merrow, 3 Null), and the methods' names for the settings text.
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

// 1 when the method compressed source into destination, 0 when it does not fit.
uint32_t compress_bitmap_compress(uint32_t method, const uint8_t *source, uint32_t source_length,
                                  uint8_t *destination, uint32_t destination_capacity,
                                  uint32_t *out_length);
uint32_t zr_bitmap_compress_get_bit(uint32_t method, const zr_rope_t *content, uint32_t bit);
uint32_t zr_bitmap_compress_set(uint32_t method, zr_rope_t *content, uint32_t bit); // 1
// Sets the bit; answers its previous value.
uint32_t zr_bitmap_compress_set_bit(uint32_t method, zr_rope_t *content, uint32_t bit);
const char *zr_bitmap_compress_name(uint32_t method);
