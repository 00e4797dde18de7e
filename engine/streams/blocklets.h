// Cutting a block into blocklets with a blocklet parser, honouring forced boundaries, and
// hashing every blocklet with a signature function: on the caller's thread, or cut on a
// background thread ("background_parser") while the consumer already takes the first blocklets,
// with the hashing done by the cutter or by hasher threads ("blocklets_hasher").
#pragma once

#include "engine/streams/blocklets_array.h"
#include "engine/streams/blocklets_counter.h"
#include "engine/streams/blocklets_hash_thread.h"
#include "filters/parser/blocklet_parser.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_thread.h"

#include <cstdint>

struct zr_log_t;
struct blocklets_t;

inline constexpr uint32_t BLOCKLETS_MAG1 = 0xB6F106D0;
inline constexpr uint32_t BLOCKLETS_MAG2 = 0xA115FB92;
inline constexpr uint32_t BLOCKLETS_DEAD1 = 0x490EF92F;
inline constexpr uint32_t BLOCKLETS_DEAD2 = 0x5EEA046D;

// Modes: where a block is cut and where its blocklets are hashed. Any other type is type 0.
enum : uint32_t {
    BLOCKLETS_TYPE_FOREGROUND = 0, // cut and hashed on the caller's thread
    BLOCKLETS_TYPE_BACKGROUND = 1, // cut and hashed on the background parser
    BLOCKLETS_TYPE_FPBH = 2,       // cut on the caller's thread, hashed by hasher threads
    BLOCKLETS_TYPE_BPBH = 3,       // cut on the background parser, hashed by hasher threads
};

// The hand-over to the background parser; the work is all zero when there is none.
struct blocklets_parse_data_t {
    zr_mutex_t *mutex; // "Blocklets parse data mutex."
    windows_condition_t *condition;
    zr_thread_t *thread;
    blocklets_t *owner;
    uint32_t stop;
    const uint8_t *block;
    uint32_t length;
    const zr_array_t *boundaries;
    uint64_t gap;
    uint32_t has_work;
};

struct blocklets_t {
    uint32_t mag1;
    blocklets_array_t *array;
    blocklet_parser_t *parser; // not owned
    int32_t hash_function;
    blocklets_counter_t *counter;
    blocklets_parse_data_t *parse_data;
    blocklets_hash_thread_t **hash_threads;
    uint32_t hash_thread_count;
    uint32_t background;
    uint32_t hash_block_count; // blocklets hashed together, never 0
    uint32_t mag2;
};

// The signature function's width must be at least 4 bytes; types 2 and 3 need hash threads.
zr_errstack_t *blocklets_create(zr_log_t *log, blocklet_parser_t *parser, int32_t hash_function,
                                uint32_t type, uint32_t hash_block_count,
                                uint32_t hash_thread_count, blocklets_t **out);
// Waits until the current block is cut and hashed, then stops the threads and frees all.
void blocklets_destroy(blocklets_t *blocklets);
void blocklets_check(uint32_t strength, const blocklets_t *blocklets);
// Waits until the previous block is cut and hashed, then starts on this one (types 1 and 3
// return at once). The boundary array (u64 offsets, increasing; may be NULL or empty) names where
// a blocklet must end; a boundary within the minimum gap after a cut is dropped. The block and
// the boundaries must stay as they are until the cut is finished.
void blocklets_parse(blocklets_t *blocklets, const uint8_t *block, uint32_t length,
                     const zr_array_t *boundaries, uint64_t minimum_gap);
// Whether blocklet n (from 0) of the current block exists; waits until it is cut or the block is
// finished.
bool blocklets_has_blocklet(blocklets_t *blocklets, uint32_t n);
// Waits until blocklet n is hashed (hash wanted) or cut, then gives its length and copies its
// hash bytes.
void blocklets_get_blocklet(blocklets_t *blocklets, uint32_t n, uint32_t *length, uint8_t *hash);
// Waits until the current block is cut and every blocklet of it hashed.
void blocklets_wait(blocklets_t *blocklets);
// Waits as blocklets_wait, then forgets the block: blocklet numbers start at 0 again.
void blocklets_reset(blocklets_t *blocklets);
uint32_t blocklets_get_hash_width(const blocklets_t *blocklets);
