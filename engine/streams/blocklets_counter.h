// The cut and hash counts of the block a blocklets object is working on, and the waits of its
// consumer: for blocklet n to be cut (or to learn that the block has none), for it to be hashed,
// and for the whole block to be finished.
#pragma once

#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_mutex.h"

#include <atomic>
#include <cstdint>

struct zr_log_t;

inline constexpr uint32_t BLOCKLETS_COUNTER_MAG1 = 0xAEBB9453;
inline constexpr uint32_t BLOCKLETS_COUNTER_MAG2 = 0xBF375A03;
inline constexpr uint32_t BLOCKLETS_COUNTER_DEAD1 = 0x51446BAC;
inline constexpr uint32_t BLOCKLETS_COUNTER_DEAD2 = 0x40C8A5FC;
inline constexpr uint32_t BLOCKLETS_COUNTER_NO_THRESHOLD = 0xFFFFFFFF;

// The counts change by atomic adds under the mutex and are read without it on the fast paths;
// everything else is guarded by the mutex.
struct blocklets_counter_t {
    uint32_t mag1;
    std::atomic<uint32_t> hash_count;
    std::atomic<uint32_t> parse_count;
    zr_mutex_t *mutex; // "Blocklets counter mutex."
    windows_condition_t *condition;
    uint32_t idle; // no block is being cut
    uint32_t idle_waiters;
    uint32_t parse_threshold; // smallest parse count a waiter waits for
    uint32_t hash_threshold;
    uint32_t waiters;
    uint32_t resetting;
    uint32_t mag2;
};

zr_errstack_t *blocklets_counter_create(zr_log_t *log, blocklets_counter_t **out);
void blocklets_counter_destroy(blocklets_counter_t *counter);
void blocklets_counter_check(const blocklets_counter_t *counter, uint32_t strength);
// Waits until no other thread waits, then zeroes both counts and marks the parser idle.
void blocklets_counter_reset(blocklets_counter_t *counter);
void blocklets_counter_set_idle(blocklets_counter_t *counter, uint32_t idle);
void blocklets_counter_add_parsed(blocklets_counter_t *counter, uint32_t n);
void blocklets_counter_add_hashed(blocklets_counter_t *counter, uint32_t n);
uint32_t blocklets_counter_get_parsed(blocklets_counter_t *counter);
void blocklets_counter_get_counts(blocklets_counter_t *counter, uint32_t *parsed, uint32_t *hashed);
// Until the parser is idle; with idle_only 0 also until every blocklet cut is hashed.
void blocklets_counter_wait_idle(blocklets_counter_t *counter, uint32_t idle_only);
// Until the hash count is above n (blocklets hashed in order).
void blocklets_counter_wait_hashed(blocklets_counter_t *counter, uint32_t n);
// Until the progress word, which a hasher raises before it reports to the counter, is above the
// target: the wait for one blocklet where several hashers share a block.
void blocklets_counter_wait_progress(blocklets_counter_t *counter,
                                     const std::atomic<uint32_t> *progress, uint32_t target);
// True once blocklet n is cut; false when the parser went idle without cutting it.
bool blocklets_counter_wait_parsed(blocklets_counter_t *counter, uint32_t n);
