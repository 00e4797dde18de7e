// A hasher thread ("blocklets_hasher") of a blocklets object: of the blocklets of a block it
// hashes every stride-th one from its index on, in batches, as the cutter assigns them.
#pragma once

#include "engine/streams/blocklets_array.h"
#include "engine/streams/blocklets_counter.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_condition.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_thread.h"

#include <atomic>
#include <cstdint>

struct zr_log_t;

inline constexpr uint32_t BLOCKLETS_HASH_THREAD_MAG1 = 0xD1F30905;
inline constexpr uint32_t BLOCKLETS_HASH_THREAD_MAG2 = 0xF910CE20;
inline constexpr uint32_t BLOCKLETS_HASH_THREAD_INVALID1 = 0x2E0CF6FA;
inline constexpr uint32_t BLOCKLETS_HASH_THREAD_DEAD2 = 0x06EF31DF;
// The most blocklets one call of sgf_hash_many takes.
inline constexpr uint32_t BLOCKLETS_HASH_BATCH_LIMIT = 256;

struct blocklets_hash_thread_t {
    uint32_t mag1;
    zr_mutex_t *mutex; // "Blocklets hash thread mutex."
    windows_condition_t *condition;
    sgf_hash_request_t *requests; // batch size entries
    uint32_t batch_size;          // the smaller of hash block count and 256
    uint32_t stop;
    uint32_t pending; // assigned, not yet hashed
    uint32_t next;    // number of the next blocklet this thread hashes
    uint32_t waiting;
    blocklets_array_t *array;
    blocklets_counter_t *counter;
    uint32_t hash_block_count; // pending blocklets that wake the thread
    uint32_t stride;           // the number of hash threads
    int32_t hash_function;
    uint32_t index;
    // Blocklets of this thread's share hashed in this block; raised before each report to the
    // counter, so a consumer can wait for one blocklet.
    std::atomic<uint32_t> hashed;
    zr_thread_t *thread;
    uint32_t mag2;
};

zr_errstack_t *blocklets_hash_thread_create(zr_log_t *log, blocklets_array_t *array,
                                            blocklets_counter_t *counter, uint32_t index,
                                            uint32_t hash_block_count, uint32_t thread_count,
                                            int32_t hash_function, blocklets_hash_thread_t **out);
void blocklets_hash_thread_destroy(blocklets_hash_thread_t *thread);
void blocklets_hash_thread_check(const blocklets_hash_thread_t *thread, uint32_t strength);
// Rewinds to the first blocklet of the thread's share; the thread must have worked off its
// blocklets.
void blocklets_hash_thread_reset(blocklets_hash_thread_t *thread, uint32_t index);
void blocklets_hash_thread_add(blocklets_hash_thread_t *thread, uint32_t n);
// Wakes the thread whatever it has pending (the end of a block).
void blocklets_hash_thread_flush(blocklets_hash_thread_t *thread);
// The place of blocklet n, which belongs to this thread, among the thread's blocklets.
inline uint32_t blocklets_hash_thread_share(const blocklets_hash_thread_t *thread, uint32_t n) {
    return n / thread->stride;
}
