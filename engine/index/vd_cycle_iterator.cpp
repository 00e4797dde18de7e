// The batched walk over the cycles of index_data.dat.
#include "engine/index/vd_cycle_iterator.h"

#include "engine/settings/vd_storage_wrapper.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>

// Walks a range of cycles in ascending order, loading them from disk in batches and handing them
// out one by one. Creation copies the context, so the caller's struct need not outlive the call,
// though the objects it points to must. Each call to vd_cycle_iterator_next drops a used-up batch,
// loads another if needed, and prepares one cycle in place. The fields first, handed_out and
// buffer together form the position and must change together.
vd_cycle_iterator_t *vd_cycle_iterator_create(const vd_cycle_context_t *context,
                                              uint32_t load_buffer_cycles, uint32_t first,
                                              uint32_t count) {
    if (load_buffer_cycles == 0) {
        ZR_ASSERT_FAIL("Load buffer must hold at least one cycle.");
        load_buffer_cycles = 1;
    }
    auto *it = static_cast<vd_cycle_iterator_t *>(zr_mem_alloc(sizeof(vd_cycle_iterator_t)));
    // A null buffer with handed_out at 0 is the state that tells the first call to load a batch.
    memset(it, 0, sizeof *it);
    it->head_guard = VD_CYCLE_ITERATOR_HEAD;
    it->tail_guard = VD_CYCLE_ITERATOR_TAIL;
    it->context = *context;
    it->first = first;
    it->capacity = load_buffer_cycles;
    // The end is capped so it cannot wrap: first 4294967290 with count 10 gives 4294967295 instead
    // of 4.
    it->end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + count, UINT32_MAX));
    return it;
}

void vd_cycle_iterator_check(const vd_cycle_iterator_t *it) {
    if (it == nullptr) {
        ZR_ASSERT_FAIL("Cycle iterator pointer is null.");
        return;
    }
    if (it->head_guard != VD_CYCLE_ITERATOR_HEAD)
        ZR_ASSERT_FAIL("Cycle iterator mag1.");
    if (it->tail_guard != VD_CYCLE_ITERATOR_TAIL)
        ZR_ASSERT_FAIL("Cycle iterator mag2.");
}

zr_errstack_t *vd_cycle_iterator_next(vd_cycle_iterator_t *it, vd_cycle_t **cycle) {
    vd_cycle_iterator_check(it);
    if (cycle == nullptr) {
        ZR_ASSERT_FAIL("Cycle buffer pointer is null.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle buffer pointer is null.");
    }
    *cycle = nullptr;
    // A finished batch is dropped on the following call, not when its last cycle is handed out,
    // because the caller is still using that cycle.
    if (it->buffer != nullptr && it->handed_out >= it->capacity) {
        it->first += it->capacity;
        zr_disk_array_buffer_destroy(it->buffer);
        it->buffer = nullptr;
    }
    if (it->first >= it->end)
        return nullptr;
    if (it->buffer == nullptr) {
        // The last batch may be smaller: cycles 0 to 9 with a capacity of 4 load as 4, 4 and 2.
        uint32_t k = std::min(it->capacity, it->end - it->first);
        zr_disk_array_buffer_t *buffer =
            zr_disk_array_buffer_create_for_read(it->context.array, it->first, k, 4096, 0);
        if (buffer == nullptr)
            return zr_errstack_create(VD_ERROR_OUT_OF_MEMORY,
                                      "Out of memory reading %u index cycles.", k);
        uint32_t tolerate_short = 1;
        if (zr_errstack_t *error = vd_timed_disk_array_read_buffer(
                it->context.stats, it->context.log, it->context.array, buffer, &tolerate_short)) {
            zr_disk_array_buffer_destroy(buffer);
            return error;
        }
        // The iterator changes only once the read has succeeded, which is what leaves a failed
        // batch ready to be tried again.
        it->buffer = buffer;
        it->handed_out = 0;
        // Shrinking the capacity makes the test at the top see a short last batch as used up after
        // k cycles.
        it->capacity = k;
    }
    uint32_t number = it->first + it->handed_out;
    auto *c =
        reinterpret_cast<vd_cycle_t *>(zr_disk_array_buffer_block_address(it->buffer, number));
    vd_cycle_prepare_loaded(it->context.settings, c, number);
    ++it->handed_out;
    *cycle = c;
    return nullptr;
}

void vd_cycle_iterator_destroy(vd_cycle_iterator_t *it) {
    if (it == nullptr)
        return;
    vd_cycle_iterator_check(it);
    if (it->buffer != nullptr)
        zr_disk_array_buffer_destroy(it->buffer);
    it->head_guard = VD_CYCLE_ITERATOR_HEAD_DEAD;
    it->tail_guard = VD_CYCLE_ITERATOR_TAIL_DEAD;
    zr_mem_free(it);
}
