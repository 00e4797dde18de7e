// Queues: the live elements occupy the ring from the head index on, wrapping to slot 0.
#include "utility/core/zr_queue.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Copies fixed-size elements in and out of a ring held in a zr_array. A push makes room if the
// ring is full, then fills the slot at next_index; a pop empties the slot at head_index and may
// pass the ring on to zr_queue_compact, which cuts unused slots off its end. A queue that runs
// empty starts again at slot 0. Nothing here takes a lock, so threads sharing a queue must
// serialise their calls.
constexpr uint32_t DEAD_HEAD = 0x3B36AB95;
constexpr uint32_t DEAD_TAIL = 0x29BDED5C;
constexpr uint32_t FIRST_RING = 10;

uint32_t ring_size(const zr_queue_t *queue) {
    return zr_array_count(queue->ring);
}

void *slot(const zr_queue_t *queue, uint32_t i) {
    return zr_array_get(queue->ring, i);
}

// Returns the element's own bytes as a pointer value, not the address of its slot, so the result
// stays usable after the ring is moved or the element popped.
void *first_word(const zr_queue_t *queue, uint32_t index) {
    uintptr_t word = 0;
    uint32_t n = queue->element_size < sizeof word ? queue->element_size : sizeof word;
    memcpy(&word, slot(queue, index), n);
    return reinterpret_cast<void *>(word);
}

} // namespace

void zr_queue_check(const zr_queue_t *queue) {
    if (queue == nullptr)
        ZR_ASSERT_FAIL("queue_check: Queue is NULL.");
    else if (queue->head_guard != ZR_QUEUE_HEAD)
        ZR_ASSERT_FAIL("zr_queue_check: Queue MAG1.");
    else if (queue->tail_guard != ZR_QUEUE_TAIL)
        ZR_ASSERT_FAIL("zr_queue_check: Queue MAG2.");
}

zr_queue_t *zr_queue_create(uint32_t element_size) {
    auto *queue = static_cast<zr_queue_t *>(zr_mem_alloc(sizeof(zr_queue_t)));
    memset(static_cast<void *>(queue), 0, sizeof *queue);
    queue->head_guard = ZR_QUEUE_HEAD;
    queue->element_size = element_size;
    queue->ring = zr_array_create(element_size);
    queue->tail_guard = ZR_QUEUE_TAIL;
    return queue;
}

void zr_queue_destroy(zr_queue_t *queue) {
    zr_queue_check(queue);
    zr_array_destroy(queue->ring);
    // Replaced before the free, so that a stale pointer fails zr_queue_check for as long as the
    // memory keeps these values.
    queue->head_guard = DEAD_HEAD;
    queue->tail_guard = DEAD_TAIL;
    zr_mem_free(queue);
}

uint32_t zr_queue_count(const zr_queue_t *queue) {
    zr_queue_check(queue);
    return queue->count;
}

void zr_queue_push(zr_queue_t *queue, const void *element) {
    zr_queue_check(queue);
    // Holds for a new queue and for one that a pop has emptied, so a ring that had grown also goes
    // back to ten slots here.
    if (queue->count == 0 && queue->last_index == queue->head_index)
        zr_array_set_count(queue->ring, FIRST_RING);
    // With the head at slot 0 and no slot left at the end, the elements fill the ring in order,
    // and appending slots keeps that order.
    if (queue->next_index == ring_size(queue) && queue->head_index == 0)
        zr_array_set_count(queue->ring, 2 * queue->count);
    if (queue->next_index == ring_size(queue))
        queue->next_index = 0;
    if (queue->next_index == queue->head_index && queue->next_index != queue->last_index) {
        // Full and wrapped: open count empty slots where the next element goes, so that the
        // oldest elements move up with the head.
        zr_array_insert_zeroed(queue->ring, queue->next_index, queue->count);
        // With ten slots and both indices at 3, ten slots are inserted at 3: the oldest element is
        // now at 13 and the push fills 3.
        queue->head_index += queue->count;
    }
    memcpy(slot(queue, queue->next_index), element, queue->element_size);
    queue->last_index = queue->next_index;
    ++queue->next_index;
    ++queue->count;
}

void zr_queue_pop(zr_queue_t *queue, void *element) {
    zr_queue_check(queue);
    if (queue->count == 0) {
        ZR_ASSERT_FAIL("zr_queue_pop: Queue is Empty");
        return;
    }
    uint32_t free_before = ring_size(queue) - queue->count;
    void *oldest = slot(queue, queue->head_index);
    memcpy(element, oldest, queue->element_size);
    memset(oldest, 0, queue->element_size);
    ++queue->head_index;
    --queue->count;
    if (queue->count == 0) {
        // zr_queue_push recognises the empty queue by its equal head and last indices, so all
        // three are reset together.
        queue->head_index = 0;
        queue->last_index = 0;
        queue->next_index = 0;
    } else if (queue->head_index == ring_size(queue)) {
        queue->head_index = 0;
    }
    if (queue->count > 0 && free_before > FIRST_RING)
        zr_queue_compact(queue);
}

void *zr_queue_peek(const zr_queue_t *queue) {
    zr_queue_check(queue);
    if (queue->count == 0) {
        ZR_ASSERT_FAIL("zr_queue_peek: Queue is Empty");
        return nullptr;
    }
    return first_word(queue, queue->head_index);
}

void *zr_queue_peek_index(const zr_queue_t *queue, uint32_t n) {
    zr_queue_check(queue);
    if (n >= queue->count) {
        ZR_ASSERT_FAIL("zr_queue_peek: Queue is Empty");
        return nullptr;
    }
    // Since n is below the count, one subtraction is enough: in a ring of 10 with the head at 8, n
    // = 5 gives 13, which is slot 3.
    uint32_t index = queue->head_index + n;
    if (index >= ring_size(queue))
        index -= ring_size(queue);
    return first_word(queue, index);
}

void zr_queue_compact(zr_queue_t *queue) {
    zr_queue_check(queue);
    uint32_t size = ring_size(queue);
    uint32_t free_slots = size - queue->count;
    // Only a ring whose elements do not wrap may lose its tail, because the slots from next_index
    // on are then all unused.
    bool unwrapped = queue->head_index < queue->last_index &&
                     queue->head_index < queue->next_index && queue->next_index < size;
    if (free_slots > 4 * static_cast<uint64_t>(queue->count) && unwrapped)
        zr_array_remove_range(queue->ring, queue->next_index, size - queue->next_index);
}
