// Fixed-length bitmaps over a byte buffer, most significant bit first: the set of files a disk
// array transfer touches, and (compressed once by a bitmap compression method) the blocklet
// index's bitmaps, read and set bit by bit in their stored form.
#pragma once

#include "utility/core/zr_check.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t BITMAP_HEAD = 0xF8FC55B0;
inline constexpr uint32_t BITMAP_TAIL = 0x84349FFD;
inline constexpr uint32_t BITMAP_HEAD_DEAD = 0x0703AA4F;
inline constexpr uint32_t BITMAP_TAIL_DEAD = 0x7BCB6002;

// Bitmap compression methods.
inline constexpr uint32_t BITMAP_METHOD_RLC = 1;
inline constexpr uint32_t BITMAP_METHOD_MERROW = 2;
inline constexpr uint32_t BITMAP_METHOD_NULL = 3; // uncompressed bytes

struct bitmap_t {
    uint32_t head_guard;
    uint32_t method;
    uint32_t bit_count;
    zr_rope_t content; // ceil(bits / 8) zero bytes at creation
    uint32_t tail_guard;
};

void bitmap_check(const bitmap_t *bitmap, uint32_t strength);
void bitmap_initialise(bitmap_t *bitmap, uint32_t bit_count);
bitmap_t *bitmap_create(uint32_t bit_count);
void bitmap_finalise(bitmap_t *bitmap);
void bitmap_destroy(bitmap_t *bitmap);
uint32_t bitmap_get(const bitmap_t *bitmap, uint32_t bit);
uint32_t bitmap_set(bitmap_t *bitmap, uint32_t bit); // 1
uint32_t bitmap_test_and_set(bitmap_t *bitmap, uint32_t bit);
uint32_t bitmap_count_range(const bitmap_t *bitmap, uint32_t first, uint32_t last); // inclusive
uint32_t bitmap_count(const bitmap_t *bitmap);
// Scans first ... last for a bit equal to value: when found stores its index and answers value;
// else leaves the index as it was and answers the value of bit last.
uint32_t bitmap_find(const bitmap_t *bitmap, uint32_t value, uint32_t first, uint32_t last,
                     uint32_t *index);
uint32_t bitmap_find_first(const bitmap_t *bitmap, uint32_t value, uint32_t first, uint32_t last,
                           uint32_t *index);
uint32_t bitmap_get_bit_count(const bitmap_t *bitmap);
uint64_t bitmap_memory_size(const bitmap_t *bitmap);
// Compresses an uncompressed bitmap once, in no more space than its bytes: 1 done, 0 when the
// method could not (the bitmap then stays as it was). There is no way back.
uint32_t bitmap_compress(bitmap_t *bitmap, uint32_t method);
