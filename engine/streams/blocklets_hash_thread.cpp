// Blocklets hash threads: a share of each block's blocklets hashed in batches.
#include "engine/streams/blocklets_hash_thread.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"

#include <algorithm>
#include <new>

namespace {

// Takes up to a batch of pending blocklets, points the requests at their array elements, hashes
// them together and reports the number to the counter, until it is told to stop.
void run(void *argument) {
    auto *t = static_cast<blocklets_hash_thread_t *>(argument);
    // The array is held in shared mode while there is work, so that it does not grow under the
    // hashes, and let go while the thread waits.
    blocklets_array_read_lock(t->array);
    bool holding = true;
    zr_mutex_lock(t->mutex);
    for (;;) {
        while (t->pending == 0 && t->stop == 0) {
            // An idle thread that kept its shared hold would block the cutter from growing or
            // clearing the array.
            if (holding) {
                blocklets_array_read_unlock(t->array);
                holding = false;
            }
            t->waiting = 1;
            windows_condition_wait(t->condition);
            t->waiting = 0;
        }
        // Stop goes before pending work, so blocklets not yet taken into a batch stay unhashed.
        if (t->stop != 0)
            break;
        // Once awake the thread works until nothing is pending, even below the wake-up count: 300
        // pending at a batch size of 256 are done as 256 and then 44.
        uint32_t n = std::min(t->pending, t->batch_size);
        uint32_t first = t->next;
        // The mutex is free during the hashing so that the cutter can assign more blocklets
        // without waiting for the batch.
        zr_mutex_unlock(t->mutex);
        if (!holding) {
            blocklets_array_read_lock(t->array);
            holding = true;
        }
        for (uint32_t i = 0; i < n; ++i) {
            sgf_hash_request_t &r = t->requests[i];
            const uint8_t *address = nullptr;
            // Thread 1 of 4 hashes blocklets 1, 5, 9 and so on. The digest pointer leads into the
            // array element, so the hash function writes its result in place and nothing is copied
            // afterwards.
            blocklets_array_get_locked(t->array, first + i * t->stride, &address, &r.length,
                                       &r.digest);
            r.data = address;
        }
        sgf_hash_many(t->hash_function, t->requests, n);
        // Pending falls before the counter hears of the batch, so a thread is done with every
        // blocklet the counter counts as hashed.
        zr_mutex_lock(t->mutex);
        // Steps over the other threads' blocklets: from 1, a batch of 3 with stride 4 goes on at
        // 13.
        t->next += n * t->stride;
        t->pending -= n;
        zr_mutex_unlock(t->mutex);
        t->hashed.fetch_add(n);
        blocklets_counter_add_hashed(t->counter, n);
        zr_mutex_lock(t->mutex);
    }
    zr_mutex_unlock(t->mutex);
    if (holding)
        blocklets_array_read_unlock(t->array);
}

// Also serves a half-built thread, whose missing parts are still null. The thread itself must have
// ended or not been started, because it uses everything freed here.
void free_parts(blocklets_hash_thread_t *t) {
    if (t->condition != nullptr)
        windows_condition_destroy(t->condition);
    if (t->mutex != nullptr)
        zr_mutex_destroy(t->mutex);
    zr_mem_free(t->requests);
    zr_mem_free(t);
}

} // namespace

zr_errstack_t *blocklets_hash_thread_create(zr_log_t *log, blocklets_array_t *array,
                                            blocklets_counter_t *counter, uint32_t index,
                                            uint32_t hash_block_count, uint32_t thread_count,
                                            int32_t hash_function, blocklets_hash_thread_t **out) {
    *out = nullptr;
    auto *t = static_cast<blocklets_hash_thread_t *>(zr_mem_alloc(sizeof(blocklets_hash_thread_t)));
    new (t) blocklets_hash_thread_t{};
    // Kept between 1 and the limit, since a batch of 0 would make no progress. The wake-up count
    // stays uncapped: at 1000 the thread wakes with 1000 pending and works in batches of at most
    // 256.
    t->batch_size = std::max(1u, std::min(hash_block_count, BLOCKLETS_HASH_BATCH_LIMIT));
    t->requests = static_cast<sgf_hash_request_t *>(
        zr_mem_alloc(t->batch_size * static_cast<uint32_t>(sizeof(sgf_hash_request_t))));
    t->next = index;
    t->index = index;
    t->array = array;
    t->counter = counter;
    t->hash_block_count = hash_block_count;
    t->stride = thread_count;
    t->hash_function = hash_function;
    zr_errstack_t *error =
        zr_wrapper_mutex_create(log, nullptr, "Blocklets hash thread mutex.", &t->mutex);
    if (error == nullptr)
        error = zr_wrapper_condition_create(log, nullptr, t->mutex, &t->condition);
    // The new thread may run before its creation returns, so every field it reads is set by now.
    if (error == nullptr) {
        t->mag1 = BLOCKLETS_HASH_THREAD_MAG1;
        t->mag2 = BLOCKLETS_HASH_THREAD_MAG2;
        error = zr_wrapper_thread_create(log, nullptr, run, t, "blocklets_hasher", &t->thread);
    }
    if (error != nullptr) {
        zr_errstack_add(error, "Error creating blocklets hash thread.");
        t->mag1 = BLOCKLETS_HASH_THREAD_INVALID1;
        free_parts(t);
        return error;
    }
    *out = t;
    return nullptr;
}

void blocklets_hash_thread_destroy(blocklets_hash_thread_t *t) {
    blocklets_hash_thread_check(t, ZR_CHECK_FULL);
    zr_mutex_lock(t->mutex);
    // Set under the mutex so that the change cannot fall between the thread's test of the flag and
    // its wait, where the signal would be lost.
    t->stop = 1;
    windows_condition_signal(t->condition);
    zr_mutex_unlock(t->mutex);
    // A batch already begun is still finished and reported, so the array and the counter must
    // outlive this join.
    zr_thread_join(t->thread);
    t->mag1 = BLOCKLETS_HASH_THREAD_INVALID1;
    t->mag2 = BLOCKLETS_HASH_THREAD_DEAD2;
    free_parts(t);
}

void blocklets_hash_thread_check(const blocklets_hash_thread_t *t, uint32_t strength) {
    if (t == nullptr) {
        ZR_ASSERT_FAIL("Blocklets hash thread is NULL.");
        return;
    }
    if (t->mag1 != BLOCKLETS_HASH_THREAD_MAG1)
        ZR_ASSERT_FAIL("Blocklets hash thread MAG1.");
    // The lightest check looks at the first guard only.
    if (strength != ZR_CHECK_GUARDS && t->mag2 != BLOCKLETS_HASH_THREAD_MAG2)
        ZR_ASSERT_FAIL("Blocklets hash thread MAG2.");
}

void blocklets_hash_thread_reset(blocklets_hash_thread_t *t, uint32_t index) {
    zr_mutex_hold hold(t->mutex);
    // Pending reaches 0 before the batch is added to the hashed count, so the caller must first
    // wait until the counter has the last batch. Otherwise a late add would land in the next
    // block's count.
    if (t->pending != 0)
        ZR_ASSERT_FAIL("Resetting hash thread which has not finished working.");
    t->next = index;
    t->hashed.store(0);
}

void blocklets_hash_thread_add(blocklets_hash_thread_t *t, uint32_t n) {
    zr_mutex_hold hold(t->mutex);
    // Only a number is passed, because index and stride already fix which blocklets are meant.
    // They must be in the array before this call, as the thread may read them at once.
    t->pending += n;
    // With a wake-up count of 8, adding 3 and 3 leaves the thread asleep and another 3 makes 9 and
    // wakes it. A remainder below the count sleeps until a flush.
    if (t->waiting != 0 && t->pending >= t->hash_block_count)
        windows_condition_signal(t->condition);
}

void blocklets_hash_thread_flush(blocklets_hash_thread_t *t) {
    zr_mutex_hold hold(t->mutex);
    // With nothing pending the thread just goes back to waiting. If it is not waiting it needs no
    // signal, as it tests pending again before it sleeps.
    if (t->waiting != 0)
        windows_condition_signal(t->condition);
}
