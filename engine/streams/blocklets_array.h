// The blocklets of the block being cut, in order: where each begins, its length and its hash.
// The cutter appends and hashers and the consumer read older elements at the same time, all in
// shared mode; the storage is sized per block so that it does not move while they do, and only
// grows or is emptied in exclusive mode.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_mutex_shared.h"

#include <cstdint>

struct zr_log_t;

inline constexpr uint32_t BLOCKLETS_ARRAY_MAG1 = 0xD0A05B33;
inline constexpr uint32_t BLOCKLETS_ARRAY_MAG2 = 0x6E496410;
inline constexpr uint32_t BLOCKLETS_ARRAY_DEAD1 = 0x2F5FA4CC;
inline constexpr uint32_t BLOCKLETS_ARRAY_DEAD2 = 0x91B69BEF;

struct blocklets_array_t {
    uint32_t mag1;
    zr_log_t *log;
    zr_mutex_shared_t *mutex; // "Blocklets array mutex."
    zr_array_t *elements;     // address, u32 length, hash bytes
    uint32_t hash_width;
    uint32_t expected; // bytes of the current block
    uint32_t mean;     // the parser's mean blocklet length, never 0
    uint32_t mag2;
};

zr_errstack_t *blocklets_array_create(zr_log_t *log, uint32_t hash_width, uint32_t mean,
                                      blocklets_array_t **out);
void blocklets_array_destroy(blocklets_array_t *array);
void blocklets_array_check(const blocklets_array_t *array, uint32_t strength);
// Sizes the storage for the blocklets of a block of that many bytes.
void blocklets_array_expect(blocklets_array_t *array, uint32_t bytes);
// A new element with a zeroed hash; the cutting thread is the only appender.
void blocklets_array_append(blocklets_array_t *array, const uint8_t *address, uint32_t length);
// Element n's length and, when hash is not NULL, a copy of its hash bytes.
void blocklets_array_get(blocklets_array_t *array, uint32_t n, uint32_t *length, uint8_t *hash);
// For a caller holding the shared lock: element n's address, length and hash bytes.
void blocklets_array_get_locked(blocklets_array_t *array, uint32_t n, const uint8_t **address,
                                uint32_t *length, uint8_t **hash);
void blocklets_array_read_lock(blocklets_array_t *array);
void blocklets_array_read_unlock(blocklets_array_t *array);
void blocklets_array_clear(blocklets_array_t *array);
