// Growable arrays of fixed-size elements (capacity doubles on growth and halves below half use)
// and chunked arrays whose elements never move.
#pragma once

#include "utility/core/zr_check.h"

#include <cstdint>

inline constexpr uint32_t ZR_ARRAY_HEAD = 0xB3B8435F;
inline constexpr uint32_t ZR_ARRAY_TAIL = 0xB753085A;
inline constexpr uint32_t ZR_ARRAY2_HEAD = 0x807AA17B;
inline constexpr uint32_t ZR_ARRAY2_TAIL = 0x830ECDAC;

struct zr_array_t {
    uint32_t head_guard;
    uint8_t *data; // capacity x element size bytes
    uint32_t element_size;
    uint32_t count;
    uint32_t capacity; // at least 1
    uint32_t minimum;  // lower bound of the capacity, at least 1
    uint32_t tail_guard;
};

struct zr_array2_t {
    uint32_t head_guard;
    zr_array_t *chunks; // chunk pointers
    uint32_t per_chunk;
    uint32_t element_size;
    uint32_t count;
    uint32_t allocated; // chunks x per chunk
    uint32_t tail_guard;
};

using zr_array_compare_t = int (*)(const void *a, const void *b);

zr_array_t *zr_array_create(uint32_t element_size);
zr_array_t *zr_array_create_with_count(uint32_t element_size, uint32_t n);
zr_array_t *zr_array_try_create_with_count(uint32_t element_size, uint32_t n);
zr_array_t *zr_array_duplicate(const zr_array_t *array);
void zr_array_copy(zr_array_t *destination, const zr_array_t *source);
zr_array_t *zr_array_copy_range(const zr_array_t *source, uint32_t i, uint32_t n);
void zr_array_destroy(zr_array_t *array);
void *zr_array_get(const zr_array_t *array, uint32_t i);
void *zr_array_first(const zr_array_t *array);
void *zr_array_last(const zr_array_t *array);
void zr_array_set(zr_array_t *array, uint32_t i, const void *element);
// NULL appends a zero-filled element.
void zr_array_append(zr_array_t *array, const void *element);
// 0, with the array unchanged, when the growth is refused.
int zr_array_try_append(zr_array_t *array, const void *element);
void zr_array_append_many(zr_array_t *array, const void *elements, uint32_t n);
void zr_array_insert(zr_array_t *array, uint32_t i, const void *element);
void zr_array_insert_zeroed(zr_array_t *array, uint32_t i, uint32_t n);
void zr_array_remove_range(zr_array_t *array, uint32_t i, uint32_t n);
void zr_array_remove(zr_array_t *array, uint32_t i);
void zr_array_clear(zr_array_t *array);
void zr_array_set_count(zr_array_t *array, uint32_t n);
void zr_array_set_minimum(zr_array_t *array, uint32_t m);
uint32_t zr_array_get_minimum(const zr_array_t *array);
uint32_t zr_array_count(const zr_array_t *array);
uint32_t zr_array_element_size(const zr_array_t *array);
void *zr_array_data(const zr_array_t *array);
uint64_t zr_array_memory_size(const zr_array_t *array);
bool zr_array_equal(const zr_array_t *a, const zr_array_t *b);
void zr_array_sort(zr_array_t *array, zr_array_compare_t compare);
void zr_array_add_array(const zr_array_t *source, zr_array_t *destination);
void zr_array_check(const zr_array_t *array, uint32_t strength);
// The growth step of append, insert and removal (exposed for the chunked array and tests).
void zr_array_resize(zr_array_t *array, uint32_t count);

zr_array2_t *zr_array2_create(uint32_t element_size, uint32_t per_chunk);
void *zr_array2_get(const zr_array2_t *array, uint32_t i);
void zr_array2_set(zr_array2_t *array, uint32_t i, const void *element);
uint32_t zr_array2_count(const zr_array2_t *array);
void zr_array2_set_count(zr_array2_t *array, uint32_t n);
uint64_t zr_array2_memory_size(const zr_array2_t *array);
void zr_array2_destroy(zr_array2_t *array);
