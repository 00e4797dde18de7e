// Blocks (an address and a 32-bit length) and the raw memory routines every container uses to
// copy, move, fill and compare bytes.
#pragma once

#include <cstdint>

// The address is NULL exactly when the length is 0. A block owns its memory once it is freed
// or destroyed here: such memory must come from zr_mem_alloc.
struct zr_block_t {
    uint8_t *address;
    uint32_t length;
};

void zr_block_check(const zr_block_t *block);
void zr_block_set(zr_block_t *block, void *address, uint32_t length);
void zr_block_initialise_zeroed(zr_block_t *block, uint32_t n);
zr_block_t *zr_block_create(void *address, uint32_t length);
zr_block_t *zr_block_create_zeroed(uint32_t n);
zr_block_t *zr_block_create_copy(const void *address, uint32_t n);
zr_block_t *zr_block_duplicate(const zr_block_t *block);
uint8_t *zr_block_get_address(const zr_block_t *block);
uint32_t zr_block_get_length(const zr_block_t *block);
bool zr_block_is_empty(const zr_block_t *block);
bool zr_block_contains(const zr_block_t *block, const void *p, uint32_t n);
bool zr_block_is_end(const zr_block_t *block, const void *p);
bool zr_block_equal(const zr_block_t *a, const zr_block_t *b);
int zr_block_binary_compare(const zr_block_t *a, const zr_block_t *b);
int zr_block_compare(const zr_block_t *a, const zr_block_t *b, int ignore_case);
// n = 0 copies the shorter of the two lengths.
void zr_block_copy(zr_block_t *destination, const zr_block_t *source, uint32_t n);
void zr_block_copy_shorter(zr_block_t *destination, const zr_block_t *source);
void zr_block_free_memory(zr_block_t *block);
void zr_block_destroy(zr_block_t *block);

bool zr_block_memory_equal(const void *p, const void *q, uint32_t n);
// -1, 0 or 1; unsigned bytes; a proper prefix sorts first.
int zr_block_memory_compare(const void *p, uint32_t length_p, const void *q, uint32_t length_q);
int zr_block_memory_compare_nocase(const void *p, uint32_t length_p, const void *q,
                                   uint32_t length_q);
bool zr_block_memory_is_filled(const void *p, uint32_t n, uint8_t byte);
void zr_block_memory_fill(void *p, uint32_t n, uint8_t byte);
bool zr_block_memory_contains_zero(const void *p, uint32_t n);
bool zr_block_memory_contains_byte(uint8_t byte, const void *p, uint32_t n);
uint32_t zr_block_memory_count_byte(const void *p, uint32_t n, uint8_t byte);
// Index of the first (last) equal byte; n when there is none.
uint32_t zr_block_memory_find_byte(const void *p, uint32_t n, uint8_t byte);
uint32_t zr_block_memory_find_last_byte(const void *p, uint32_t n, uint8_t byte);
void zr_block_memory_xor(void *destination, const void *a, const void *b, uint32_t n);
void zr_block_memory_move(void *destination, const void *source, uint32_t n);
void zr_block_memory_copy(void *destination, const void *source, uint32_t n);
void zr_block_fill_pattern(void *destination, uint32_t n, const void *pattern,
                           uint32_t pattern_length);
void zr_block_fill_pattern_unchecked(void *destination, uint32_t n, const void *pattern,
                                     uint32_t pattern_length);
