// Blocklets: the cut of each block, its hashing, and the background parser.
#include "engine/streams/blocklets.h"

#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"

#include <algorithm>
#include <new>

namespace {

// Cuts a block of bytes into blocklets, with lengths taken from a parser and from the caller's
// boundary offsets, and computes a digest for each. blocklets_parse cuts on the calling thread or
// hands the block to a background thread; the digests come from hash threads or, without them, in
// batches from the cutting thread. The array holds the blocklets and the counter tells how many
// are cut and hashed. Readers wait on that counter, so they can fetch early blocklets while later
// ones are still being cut. Only one block is cut at a time, and blocklets_reset empties the
// results.
bool uses_hash_threads(const blocklets_t *b) {
    return b->hash_thread_count > 0;
}

// Hashes, on the cutting thread, the blocklets cut but not yet hashed, in order.
void hash_pending(blocklets_t *b) {
    // The cap keeps a batch within the requests array on the stack. The batch is at least 1, since
    // blocklets_create replaces a zero hash_block_count; a batch of 0 would keep the loop below
    // from ending.
    uint32_t batch = std::min(b->hash_block_count, BLOCKLETS_HASH_BATCH_LIMIT);
    uint32_t parsed = 0;
    uint32_t hashed = 0;
    blocklets_counter_get_counts(b->counter, &parsed, &hashed);
    if (hashed > parsed) {
        ZR_ASSERT_FAIL("Hashed count greater than parsed count.");
        return;
    }
    sgf_hash_request_t requests[BLOCKLETS_HASH_BATCH_LIMIT];
    // The read lock stays held until the digests are written, because the requests carry pointers
    // obtained from the array.
    blocklets_array_read_lock(b->array);
    while (hashed < parsed) {
        // The last round takes what is left: with a batch of 4 and 10 pending blocklets the rounds
        // are 4, 4 and 2.
        uint32_t n = std::min(batch, parsed - hashed);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t *address = nullptr;
            blocklets_array_get_locked(b->array, hashed + i, &address, &requests[i].length,
                                       &requests[i].digest);
            requests[i].data = address;
        }
        sgf_hash_many(b->hash_function, requests, n);
        // Counted only after the digests are written, as readers take this count as the sign that
        // a digest is ready.
        blocklets_counter_add_hashed(b->counter, n);
        hashed += n;
    }
    blocklets_array_read_unlock(b->array);
}

uint64_t boundary_at(const zr_array_t *boundaries, uint32_t i) {
    return *static_cast<const uint64_t *>(zr_array_get(boundaries, i));
}

// The index of the first boundary from i on that lies at least at the offset; the count when
// none does.
uint32_t boundary_from(const zr_array_t *boundaries, uint32_t count, uint32_t i, uint64_t at) {
    while (i < count && boundary_at(boundaries, i) < at)
        ++i;
    return i;
}

void parse_block(blocklets_t *b, const uint8_t *block, uint32_t length,
                 const zr_array_t *boundaries, uint64_t gap) {
    if (block == nullptr && length != 0) {
        ZR_ASSERT_FAIL("NULL input block.");
        length = 0;
    }
    const uint64_t min = blocklet_parser_get_minimum(b->parser);
    const uint64_t max = blocklet_parser_get_maximum(b->parser);
    blocklets_array_expect(b->array, length);
    uint32_t boundary_count = boundaries != nullptr ? zr_array_count(boundaries) : 0;
    // Boundaries closer to the block's start than the gap are dropped: with a gap of 10, a
    // boundary at 5 is passed over and one at 40 is kept.
    uint32_t bi = boundary_from(boundaries, boundary_count, 0, gap);
    uint32_t parsed = 0;
    uint64_t p = 0;
    while (p < length) {
        const uint64_t left = length - p;
        const bool has_boundary = bi < boundary_count;
        const uint64_t boundary = has_boundary ? boundary_at(boundaries, bi) : 0;
        uint64_t n;
        // A boundary within the minimum length is cut at once without asking the parser, so a
        // blocklet ending at a boundary may be shorter than the minimum.
        if (has_boundary && boundary - p <= min) {
            n = std::min(boundary - p, left);
        } else {
            n = blocklet_parser_parse(b->parser, block + p, static_cast<uint32_t>(left));
            // Only the blocklet that uses up the rest of the block may come from the parser
            // shorter than the minimum.
            if (n < min && n != left)
                ZR_ASSERT_FAIL("Blocklet too short.");
            // The parser knows nothing of boundaries, so its cut is shortened when it would run
            // over one: at p = 0, a cut of 300 with a boundary at 200 becomes 200.
            if (has_boundary && boundary - p < n)
                n = boundary - p;
        }
        // Past a returning handler, the rest of the block becomes one blocklet.
        if (n == 0) {
            ZR_ASSERT_FAIL("Blocklet length is 0.");
            n = left;
        }
        if (n > left) {
            ZR_ASSERT_FAIL("Blocklet length out of bounds.");
            n = left;
        }
        if (n > max)
            ZR_ASSERT_FAIL("Blocklet too long.");
        // Moves on once the cut reaches the boundary or ends within the gap before it. With a gap
        // of 10 and a cut ending at 95, a boundary at 100 is dropped, which avoids a tiny blocklet
        // of 5 bytes. A boundary of 2^32 or more lies beyond any 32-bit block length and is left
        // as the current one.
        if (has_boundary && (boundary >> 32) == 0 && boundary <= p + n + gap) {
            bi = boundary_from(boundaries, boundary_count, bi + 1, p + n + gap);
            if (bi < boundary_count && boundary_at(boundaries, bi) <= boundary)
                ZR_ASSERT_FAIL("Boundary offsets are not increasing.");
        }
        blocklets_array_append(b->array, block + p, static_cast<uint32_t>(n));
        // Counted after the append, so a reader released by the count finds the blocklet in the
        // array.
        blocklets_counter_add_parsed(b->counter, 1);
        parsed += 1;
        // Blocklets are dealt to the hash threads in turn: with 3 threads, blocklet 4 goes to
        // thread 1. blocklets_get_blocklet relies on the same rule. The local count starts at 0
        // for each block, so it matches the array's numbering only when the array was empty before
        // the block.
        if (uses_hash_threads(b))
            blocklets_hash_thread_add(b->hash_threads[(parsed - 1) % b->hash_thread_count], 1);
        else if (parsed % b->hash_block_count == 0)
            hash_pending(b);
        if (n > length)
            ZR_ASSERT_FAIL("Ran past end of block.");
        p += n;
    }
    // Idle means that the whole block is cut, not that it is hashed: the remaining digests are
    // still to come below.
    blocklets_counter_set_idle(b->counter, 1);
    if (uses_hash_threads(b)) {
        for (uint32_t i = 0; i < b->hash_thread_count; ++i)
            blocklets_hash_thread_flush(b->hash_threads[i]);
    } else {
        // Hashes the tail that did not fill a batch: with a batch of 4 and 10 blocklets, the last
        // 2.
        hash_pending(b);
    }
}

// The background parser: waits for a block, cuts it while holding the hand-over mutex.
void background_parser(void *argument) {
    auto *pd = static_cast<blocklets_parse_data_t *>(argument);
    zr_mutex_lock(pd->mutex);
    for (;;) {
        // The flags are tested before each wait, so a signal sent before this thread began waiting
        // is not lost and a wakeup without work goes back to waiting.
        while (pd->has_work == 0 && pd->stop == 0)
            windows_condition_wait(pd->condition);
        // Work is looked at before the stop flag, so a block already handed over is still cut
        // before the thread ends.
        if (pd->has_work != 0) {
            parse_block(pd->owner, pd->block, pd->length, pd->boundaries, pd->gap);
            pd->block = nullptr;
            pd->length = 0;
            pd->boundaries = nullptr;
            pd->gap = 0;
            pd->has_work = 0;
            continue;
        }
        break;
    }
    zr_mutex_unlock(pd->mutex);
}

// The mutex and condition are made even without a background thread; only the thread depends on
// the flag. On failure everything made so far is released and *out stays NULL.
zr_errstack_t *parse_data_create(zr_log_t *log, blocklets_t *owner, bool background,
                                 blocklets_parse_data_t **out) {
    *out = nullptr;
    auto *pd = static_cast<blocklets_parse_data_t *>(zr_mem_alloc(sizeof(blocklets_parse_data_t)));
    new (pd) blocklets_parse_data_t{};
    pd->owner = owner;
    zr_errstack_t *error =
        zr_wrapper_mutex_create(log, nullptr, "Blocklets parse data mutex.", &pd->mutex);
    if (error == nullptr)
        error = zr_wrapper_condition_create(log, nullptr, pd->mutex, &pd->condition);
    if (error == nullptr && background)
        error = zr_wrapper_thread_create(log, nullptr, background_parser, pd, "background_parser",
                                         &pd->thread);
    // The thread is created last, so a failure here never leaves a running thread that uses the
    // mutex or the condition.
    if (error != nullptr) {
        zr_errstack_add(error, "Error creating blocklets parse thread.");
        if (pd->condition != nullptr)
            windows_condition_destroy(pd->condition);
        if (pd->mutex != nullptr)
            zr_mutex_destroy(pd->mutex);
        zr_mem_free(pd);
        return error;
    }
    *out = pd;
    return nullptr;
}

void parse_data_destroy(blocklets_parse_data_t *pd) {
    if (pd->thread != nullptr) {
        // The flag is set under the mutex, so the parser cannot miss it between testing the flags
        // and starting to wait. The join must come before the condition and mutex are destroyed,
        // as the thread uses both until it ends.
        zr_mutex_lock(pd->mutex);
        pd->stop = 1;
        windows_condition_signal(pd->condition);
        zr_mutex_unlock(pd->mutex);
        zr_thread_join(pd->thread);
    }
    windows_condition_destroy(pd->condition);
    zr_mutex_destroy(pd->mutex);
    zr_mem_free(pd);
}

// Undoes a creation that failed part way, or a whole object.
void free_parts(blocklets_t *b) {
    // The parser goes first because it feeds the hash threads, the array and the counter; the hash
    // threads go before the array and counter they work on.
    if (b->parse_data != nullptr)
        parse_data_destroy(b->parse_data);
    for (uint32_t i = 0; i < b->hash_thread_count; ++i)
        if (b->hash_threads[i] != nullptr)
            blocklets_hash_thread_destroy(b->hash_threads[i]);
    zr_mem_free(b->hash_threads);
    if (b->array != nullptr)
        blocklets_array_destroy(b->array);
    if (b->counter != nullptr)
        blocklets_counter_destroy(b->counter);
}

} // namespace

// Builds the object for one of the types. The parser is borrowed: it is not freed with the object
// and must outlive it.
zr_errstack_t *blocklets_create(zr_log_t *log, blocklet_parser_t *parser, int32_t hash_function,
                                uint32_t type, uint32_t hash_block_count,
                                uint32_t hash_thread_count, blocklets_t **out) {
    *out = nullptr;
    auto *b = static_cast<blocklets_t *>(zr_mem_alloc(sizeof(blocklets_t)));
    new (b) blocklets_t{};
    blocklet_parser_check(parser);
    b->parser = parser;
    b->hash_function = hash_function;
    b->hash_block_count = hash_block_count;
    uint32_t width = sgf_width_of(hash_function);
    if (width < 4)
        ZR_ASSERT_FAIL("Hash width too small.");
    zr_errstack_t *error =
        blocklets_array_create(log, width, blocklet_parser_get_mean(parser), &b->array);
    if (error == nullptr)
        error = blocklets_counter_create(log, &b->counter);
    uint32_t threads = 0;
    // The type selects two independent features: BACKGROUND gives a parser thread, FPBH gives hash
    // threads, BPBH gives both, and any other type cuts and hashes on the caller's thread.
    if (type == BLOCKLETS_TYPE_BACKGROUND || type == BLOCKLETS_TYPE_BPBH)
        b->background = 1;
    if (type == BLOCKLETS_TYPE_FPBH || type == BLOCKLETS_TYPE_BPBH) {
        if (hash_thread_count == 0)
            ZR_ASSERT_FAIL(type == BLOCKLETS_TYPE_FPBH ? "No hash threads for FPBH."
                                                       : "No hash threads for BPBH.");
        threads = hash_thread_count;
    }
    // A zero would divide by zero in the batch test of parse_block.
    if (b->hash_block_count == 0) {
        ZR_ASSERT_FAIL("Zero hash block count.");
        b->hash_block_count = 1;
    }
    if (error == nullptr && threads > 0) {
        b->hash_threads = static_cast<blocklets_hash_thread_t **>(
            zr_mem_alloc(threads * static_cast<uint32_t>(sizeof(blocklets_hash_thread_t *))));
        // The entries are cleared before the count is set, so free_parts can tell the threads that
        // were made from those that were not.
        std::fill_n(b->hash_threads, threads, nullptr);
        b->hash_thread_count = threads;
        for (uint32_t i = 0; i < threads && error == nullptr; ++i)
            error = blocklets_hash_thread_create(log, b->array, b->counter, i, b->hash_block_count,
                                                 threads, hash_function, &b->hash_threads[i]);
    }
    // Made last, since the background thread works on the array, counter and hash threads.
    if (error == nullptr)
        error = parse_data_create(log, b, b->background != 0, &b->parse_data);
    if (error != nullptr) {
        b->mag1 = BLOCKLETS_DEAD1;
        free_parts(b);
        zr_mem_free(b);
        return error;
    }
    b->mag1 = BLOCKLETS_MAG1;
    b->mag2 = BLOCKLETS_MAG2;
    blocklets_check(ZR_CHECK_FULL, b);
    *out = b;
    return nullptr;
}

void blocklets_destroy(blocklets_t *b) {
    // The background parser may still be cutting, so this waits for it before the object is marked
    // dead.
    blocklets_wait(b);
    blocklets_check(ZR_CHECK_FULL, b);
    b->mag1 = BLOCKLETS_DEAD1;
    free_parts(b);
    b->mag2 = BLOCKLETS_DEAD2;
    zr_mem_free(b);
}

// The marks are tested at any strength, the parts for presence from ZR_CHECK_NORMAL on, and the
// parts' own checks run only at ZR_CHECK_FULL.
void blocklets_check(uint32_t strength, const blocklets_t *b) {
    if (b == nullptr) {
        ZR_ASSERT_FAIL("Blocklets is NULL.");
        return;
    }
    if (b->mag1 != BLOCKLETS_MAG1)
        ZR_ASSERT_FAIL("Blocklets MAG1.");
    if (b->mag2 != BLOCKLETS_MAG2)
        ZR_ASSERT_FAIL("Blocklets MAG2.");
    if (strength < ZR_CHECK_NORMAL)
        return;
    if (b->array == nullptr)
        ZR_ASSERT_FAIL("Blocklets array is NULL.");
    if (b->counter == nullptr)
        ZR_ASSERT_FAIL("Blocklets counter is NULL.");
    if (b->parse_data == nullptr)
        ZR_ASSERT_FAIL("Blocklets parse data is NULL");
    if (strength < ZR_CHECK_FULL)
        return;
    blocklets_array_check(b->array, ZR_CHECK_FULL);
    blocklets_counter_check(b->counter, ZR_CHECK_FULL);
    blocklet_parser_check(b->parser);
    for (uint32_t i = 0; i < b->hash_thread_count; ++i)
        blocklets_hash_thread_check(b->hash_threads[i], ZR_CHECK_FULL);
}

// Starts a block once the previous one is cut. In background mode it returns before the cutting is
// done, so the block and the boundaries must stay valid until blocklets_wait returns.
void blocklets_parse(blocklets_t *b, const uint8_t *block, uint32_t length,
                     const zr_array_t *boundaries, uint64_t minimum_gap) {
    blocklets_check(ZR_CHECK_NORMAL, b);
    blocklets_counter_wait_idle(b->counter, 0);
    // Cleared before the hand-over, so a blocklets_wait right after this call waits for the new
    // block and does not see the old idle state.
    blocklets_counter_set_idle(b->counter, 0);
    if (b->background == 0) {
        parse_block(b, block, length, boundaries, minimum_gap);
        return;
    }
    blocklets_parse_data_t *pd = b->parse_data;
    // The parser holds this mutex until it has finished a block and cleared the hand-over fields,
    // so taking it here keeps that clearing from wiping the new work.
    zr_mutex_hold hold(pd->mutex);
    pd->block = block;
    pd->length = length;
    pd->boundaries = boundaries;
    pd->gap = minimum_gap;
    pd->has_work = 1;
    windows_condition_signal(pd->condition);
}

// Waits until blocklet n is cut or known not to come; false tells a reader that walks up from 0
// that the block has ended.
bool blocklets_has_blocklet(blocklets_t *b, uint32_t n) {
    return blocklets_counter_wait_parsed(b->counter, n);
}

void blocklets_get_blocklet(blocklets_t *b, uint32_t n, uint32_t *length, uint8_t *hash) {
    if (!blocklets_counter_wait_parsed(b->counter, n)) {
        ZR_ASSERT_FAIL("Blocklet %u is not in the block.", n);
        *length = 0;
        return;
    }
    // A caller that passes no hash buffer needs only the length and does not wait for hashing.
    if (hash != nullptr) {
        // With several hashers the hash count totals all of them: wait for the hasher that owns
        // blocklet n to have passed it.
        if (uses_hash_threads(b)) {
            blocklets_hash_thread_t *t = b->hash_threads[n % b->hash_thread_count];
            blocklets_counter_wait_progress(b->counter, &t->hashed,
                                            blocklets_hash_thread_share(t, n));
        } else {
            blocklets_counter_wait_hashed(b->counter, n);
        }
    }
    blocklets_array_get(b->array, n, length, hash);
}

// Waits for the cutting only; a digest is waited for in blocklets_get_blocklet.
void blocklets_wait(blocklets_t *b) {
    blocklets_counter_wait_idle(b->counter, 0);
}

void blocklets_reset(blocklets_t *b) {
    blocklets_check(ZR_CHECK_NORMAL, b);
    // Without this wait the background parser could go on appending to the array while it is
    // cleared.
    blocklets_wait(b);
    blocklets_counter_reset(b->counter);
    blocklets_array_clear(b->array);
    for (uint32_t i = 0; i < b->hash_thread_count; ++i)
        blocklets_hash_thread_reset(b->hash_threads[i], i);
}

uint32_t blocklets_get_hash_width(const blocklets_t *b) {
    return b->array->hash_width;
}
