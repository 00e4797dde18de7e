// A growable bitmap kept in fixed-size pages, so that growing it never copies the bits it has.
#pragma once

#include "utility/core/zr_array.h"

#include <cstdint>

inline constexpr uint32_t BITMAP2_NONE = 0xFFFFFFFF;

struct bitmap2_t {
    uint32_t head_guard;
    uint32_t count;    // bits
    zr_array_t *pages; // zr_memory_bitmap_t *, each of page_bytes x 8 bits
    uint32_t page_bytes;
    uint32_t tail_guard;
};

bitmap2_t *bitmap2_create(uint32_t count, uint32_t page_bytes);
void bitmap2_destroy(bitmap2_t *bitmap);
void bitmap2_set(bitmap2_t *bitmap, uint32_t i);
bool bitmap2_test(const bitmap2_t *bitmap, uint32_t i);
uint32_t bitmap2_count(const bitmap2_t *bitmap);
// Pages past the new count go, missing ones come clear; the bits of the pages kept stay.
void bitmap2_set_count(bitmap2_t *bitmap, uint32_t count);
// The first bit at or after start equal to value; BITMAP2_NONE when there is none.
void bitmap2_find(const bitmap2_t *bitmap, int value, uint32_t *index);
void bitmap2_find_from(const bitmap2_t *bitmap, int value, uint32_t start, uint32_t *index);
