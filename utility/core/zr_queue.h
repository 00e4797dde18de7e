// A first-in first-out queue of fixed-size elements in a growable ring.
#pragma once

#include "utility/core/zr_array.h"

#include <cstdint>

inline constexpr uint32_t ZR_QUEUE_HEAD = 0xC4C9546A;
inline constexpr uint32_t ZR_QUEUE_TAIL = 0xD64212A3;

struct zr_queue_t {
    uint32_t head_guard;
    uint32_t last_index; // slot of the element pushed last
    uint32_t next_index; // slot the next push fills
    uint32_t element_size;
    zr_array_t *ring;    // its count is the ring size
    uint32_t head_index; // slot of the oldest element
    uint32_t count;
    uint32_t tail_guard;
};

void zr_queue_check(const zr_queue_t *queue);
zr_queue_t *zr_queue_create(uint32_t element_size);
// Elements still queued are dropped.
void zr_queue_destroy(zr_queue_t *queue);
uint32_t zr_queue_count(const zr_queue_t *queue);
void zr_queue_push(zr_queue_t *queue, const void *element);
void zr_queue_pop(zr_queue_t *queue, void *element);
// The first pointer-sized word of the oldest element, for queues of pointers (shorter
// elements are zero-extended).
void *zr_queue_peek(const zr_queue_t *queue);
void *zr_queue_peek_index(const zr_queue_t *queue, uint32_t n);
void zr_queue_compact(zr_queue_t *queue);
