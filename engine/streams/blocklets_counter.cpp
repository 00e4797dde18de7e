// Blocklets counter: counts, thresholds and the waits on them.
#include "engine/streams/blocklets_counter.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"

#include <new>

namespace {

// One wait on the condition, counted among the waiters. A waiter that leaves while a reset
// waits for the others to go wakes the resetting thread once it is the last one left.
void wait_once(blocklets_counter_t *c) {
    // The caller holds the mutex, which the wait gives up and takes again. A broadcast wakes every
    // waiter whatever it waits for, so callers test their own condition again in a loop.
    c->waiters += 1;
    windows_condition_wait(c->condition);
    c->waiters -= 1;
    if (c->resetting != 0 && c->waiters == 1)
        windows_condition_broadcast(c->condition);
}

// One threshold serves several waiters by keeping the smallest. With waiters for 5 and 9 it is 5;
// the add that reaches 5 clears it and wakes both, and the second then sets it to 9.
void lower(uint32_t *threshold, uint32_t value) {
    if (*threshold > value)
        *threshold = value;
}

} // namespace

zr_errstack_t *blocklets_counter_create(zr_log_t *log, blocklets_counter_t **out) {
    *out = nullptr;
    auto *c = static_cast<blocklets_counter_t *>(zr_mem_alloc(sizeof(blocklets_counter_t)));
    // The atomics need constructing in the raw memory, and the braces zero the remaining fields.
    new (c) blocklets_counter_t{};
    zr_errstack_t *error =
        zr_wrapper_mutex_create(log, nullptr, "Blocklets counter mutex.", &c->mutex);
    if (error == nullptr) {
        error = zr_wrapper_condition_create(log, nullptr, c->mutex, &c->condition);
        if (error != nullptr)
            zr_mutex_destroy(c->mutex);
    }
    if (error != nullptr) {
        zr_errstack_add(error, "Error creating blocklets counter.");
        zr_mem_free(c);
        return error;
    }
    c->mag1 = BLOCKLETS_COUNTER_MAG1;
    // Starting idle lets a wait for the end of a block return at once when none has been started.
    c->idle = 1;
    c->parse_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
    c->hash_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
    c->mag2 = BLOCKLETS_COUNTER_MAG2;
    *out = c;
    return nullptr;
}

void blocklets_counter_destroy(blocklets_counter_t *c) {
    blocklets_counter_check(c, ZR_CHECK_FULL);
    c->mag1 = BLOCKLETS_COUNTER_DEAD1;
    windows_condition_destroy(c->condition);
    zr_mutex_destroy(c->mutex);
    c->mag2 = BLOCKLETS_COUNTER_DEAD2;
    zr_mem_free(c);
}

void blocklets_counter_check(const blocklets_counter_t *c, uint32_t) {
    if (c == nullptr) {
        ZR_ASSERT_FAIL("Blocklets counter is NULL.");
        return;
    }
    if (c->mag1 != BLOCKLETS_COUNTER_MAG1)
        ZR_ASSERT_FAIL("Blocklets counter MAG1.");
    if (c->mag2 != BLOCKLETS_COUNTER_MAG2)
        ZR_ASSERT_FAIL("Blocklets counter MAG2.");
}

void blocklets_counter_reset(blocklets_counter_t *c) {
    zr_mutex_hold hold(c->mutex);
    c->resetting = 1;
    // The resetting thread counts itself, which is why a count of 1 in wait_once means that all
    // others have left. It does not wake them: they leave when their own conditions are met.
    c->waiters += 1;
    while (c->waiters > 1)
        windows_condition_wait(c->condition);
    c->waiters -= 1;
    if (c->parse_threshold != BLOCKLETS_COUNTER_NO_THRESHOLD)
        ZR_ASSERT_FAIL("Parse count waiter exists.");
    if (c->hash_threshold != BLOCKLETS_COUNTER_NO_THRESHOLD)
        ZR_ASSERT_FAIL("Hash count waiter exists.");
    if (c->idle_waiters != 0)
        ZR_ASSERT_FAIL("Idle waiters exist.");
    c->parse_count.store(0);
    c->hash_count.store(0);
    // Blocklets can be reported again only after the idle mark has been taken off, as
    // blocklets_counter_add_parsed asserts.
    c->idle = 1;
    c->resetting = 0;
}

void blocklets_counter_set_idle(blocklets_counter_t *c, uint32_t idle) {
    zr_mutex_hold hold(c->mutex);
    c->idle = idle;
    // Idle waiters are both those waiting for the end of the block and those waiting for one
    // blocklet. The latter must wake here even if their count was not reached, and set the
    // threshold again if they go on waiting.
    if (c->idle_waiters > 0) {
        c->parse_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
        windows_condition_broadcast(c->condition);
    }
}

void blocklets_counter_add_parsed(blocklets_counter_t *c, uint32_t n) {
    zr_mutex_hold hold(c->mutex);
    if (c->idle != 0)
        ZR_ASSERT_FAIL("Incrementing parse count while parser is idle.");
    // fetch_add returns the old value, so n is added once more to get the new one: 6 cut and 2
    // more give 8, which wakes a waiter for 8. The unset threshold is the largest value, which
    // ordinary counts stay below.
    uint32_t count = c->parse_count.fetch_add(n) + n;
    if (count >= c->parse_threshold) {
        c->parse_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
        windows_condition_broadcast(c->condition);
    }
}

void blocklets_counter_add_hashed(blocklets_counter_t *c, uint32_t n) {
    zr_mutex_hold hold(c->mutex);
    uint32_t count = c->hash_count.fetch_add(n) + n;
    if (count >= c->hash_threshold) {
        c->hash_threshold = BLOCKLETS_COUNTER_NO_THRESHOLD;
        windows_condition_broadcast(c->condition);
    }
}

uint32_t blocklets_counter_get_parsed(blocklets_counter_t *c) {
    // Read without the mutex, so the count may already be higher when the caller uses it.
    return c->parse_count.load();
}

void blocklets_counter_get_counts(blocklets_counter_t *c, uint32_t *parsed, uint32_t *hashed) {
    // Both counts change under this mutex, so holding it gives a pair that belongs to the same
    // moment.
    zr_mutex_hold hold(c->mutex);
    *parsed = c->parse_count.load();
    *hashed = c->hash_count.load();
}

void blocklets_counter_wait_idle(blocklets_counter_t *c, uint32_t idle_only) {
    zr_mutex_hold hold(c->mutex);
    // Idle comes first because the parse count is final only when cutting has ended; the hash
    // count is then compared with a fixed target.
    while (c->idle == 0) {
        c->idle_waiters += 1;
        wait_once(c);
        c->idle_waiters -= 1;
    }
    if (idle_only == 0) {
        while (c->hash_count.load() < c->parse_count.load()) {
            // Asking for the full count avoids a wake-up per batch: with 40 cut and 25 hashed, the
            // waiter sleeps until 40.
            lower(&c->hash_threshold, c->parse_count.load());
            wait_once(c);
        }
    }
    if (c->idle == 0 || (idle_only == 0 && c->hash_count.load() != c->parse_count.load()))
        ZR_ASSERT_FAIL("Postconditions violated.");
}

void blocklets_counter_wait_hashed(blocklets_counter_t *c, uint32_t n) {
    // Within a block the count only rises, so a value above n seen without the mutex stays true.
    if (c->hash_count.load() > n)
        return;
    zr_mutex_hold hold(c->mutex);
    while (c->hash_count.load() <= n) {
        // Blocklet 7 is hashed once the count is 8. The idle mark is not looked at, so blocklet n
        // must be one that the block really has.
        lower(&c->hash_threshold, n + 1);
        wait_once(c);
    }
}

void blocklets_counter_wait_progress(blocklets_counter_t *c, const std::atomic<uint32_t> *progress,
                                     uint32_t target) {
    if (progress->load() > target)
        return;
    zr_mutex_hold hold(c->mutex);
    // Every hasher reports each batch to the counter after raising its progress, so the next
    // report after this check wakes the waiter.
    while (progress->load() <= target) {
        // The target counts one thread's share but the hash count covers all threads, so the two
        // cannot be compared. The threshold therefore asks for the very next report, whichever
        // thread makes it.
        lower(&c->hash_threshold, c->hash_count.load() + 1);
        wait_once(c);
    }
}

bool blocklets_counter_wait_parsed(blocklets_counter_t *c, uint32_t n) {
    if (c->parse_count.load() > n)
        return true;
    zr_mutex_hold hold(c->mutex);
    while (c->parse_count.load() <= n) {
        // The count is tested before the idle mark, so a last blocklet cut just before the parser
        // went idle is still found.
        if (c->idle != 0)
            return false;
        lower(&c->parse_threshold, n + 1);
        // Counting as an idle waiter makes the end of the block wake this thread. In a block of 10
        // blocklets, a wait for number 10 sets the threshold to 11, which is not reached; going
        // idle ends the wait with false.
        c->idle_waiters += 1;
        wait_once(c);
        c->idle_waiters -= 1;
    }
    return true;
}
