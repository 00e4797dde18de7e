// Fixed-size bitmaps in memory (bit i is bit i mod 32 of word i / 32), with range operations,
// searches, counts and the byte image that files store (most significant bit of byte 0 first).
#pragma once

#include "utility/core/zr_check.h"

#include <cstdint>

inline constexpr uint32_t ZR_BITMAP_HEAD = 0xE636A664;

// One allocation: this header, then word_bytes / 4 words. Padding bits beyond the bit count
// are 0.
struct zr_memory_bitmap_t {
    uint32_t head_guard;
    uint32_t bit_count;
    uint32_t word_bytes;
};

uint32_t *zr_bitmap_words(const zr_memory_bitmap_t *bitmap);
zr_memory_bitmap_t *zr_bitmap_create(uint32_t bit_count);
void zr_bitmap_destroy(zr_memory_bitmap_t *bitmap);
zr_memory_bitmap_t *zr_bitmap_duplicate(const zr_memory_bitmap_t *bitmap);
zr_memory_bitmap_t *zr_bitmap_resize_copy(const zr_memory_bitmap_t *bitmap, uint32_t n);
int zr_bitmap_copy_into(zr_memory_bitmap_t *destination, const zr_memory_bitmap_t *source);
void zr_bitmap_or(zr_memory_bitmap_t *first, const zr_memory_bitmap_t *second);
bool zr_bitmap_test(const zr_memory_bitmap_t *bitmap, uint32_t bit);
bool zr_bitmap_test_and_set(zr_memory_bitmap_t *bitmap, uint32_t bit);
void zr_bitmap_set(zr_memory_bitmap_t *bitmap, uint32_t bit);
void zr_bitmap_clear(zr_memory_bitmap_t *bitmap, uint32_t bit);
void zr_bitmap_set_all(zr_memory_bitmap_t *bitmap);
void zr_bitmap_clear_all(zr_memory_bitmap_t *bitmap);
void zr_bitmap_set_range(zr_memory_bitmap_t *bitmap, uint32_t first, uint32_t count);
void zr_bitmap_clear_range(zr_memory_bitmap_t *bitmap, uint32_t first, uint32_t count);
uint32_t zr_bitmap_count_range(const zr_memory_bitmap_t *bitmap, uint32_t first, uint32_t count);
uint32_t zr_bitmap_count(const zr_memory_bitmap_t *bitmap);
// 1 with the lowest bit of the range that has the value, else 0.
int zr_bitmap_find(const zr_memory_bitmap_t *bitmap, int value, uint32_t first, uint32_t count,
                   uint32_t *bit);
int zr_bitmap_find_bit(const zr_memory_bitmap_t *bitmap, int value, uint32_t first, uint32_t count,
                       uint32_t *bit);
int zr_bitmap_find_first(const zr_memory_bitmap_t *bitmap, int value, uint32_t *bit);
int zr_bitmap_find_last(const zr_memory_bitmap_t *bitmap, int value, uint32_t *bit);
// 1 with the first bit of the lowest run of at least n bits of the value.
int zr_bitmap_find_run(const zr_memory_bitmap_t *bitmap, int value, uint32_t n,
                       uint32_t *first_bit);
int zr_bitmap_find_span(const zr_memory_bitmap_t *bitmap, uint32_t *first, uint32_t *span);
uint32_t zr_bitmap_byte_size(const zr_memory_bitmap_t *bitmap);
void zr_bitmap_to_bytes(const zr_memory_bitmap_t *bitmap, uint8_t *bytes, uint32_t n);
void zr_bitmap_from_bytes(zr_memory_bitmap_t *bitmap, const uint8_t *bytes, uint32_t n);
uint64_t zr_bitmap_memory_size(const zr_memory_bitmap_t *bitmap);

uint64_t zr_bit_shift_low_bits(uint64_t value, uint32_t n);
uint32_t zr_bit_count64(uint64_t value);
