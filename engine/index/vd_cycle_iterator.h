// Walks a range of cycles of index_data.dat in batches read through one disk-array buffer, and
// hands out one finished cycle at a time (used in place in the buffer).
#pragma once

#include "engine/index/vd_cycle.h"
#include "utility/storage/zr_disk_array_buffer.h"

#include <cstdint>

inline constexpr uint32_t VD_CYCLE_ITERATOR_HEAD = 0x957E838B;
inline constexpr uint32_t VD_CYCLE_ITERATOR_TAIL = 0xA903EF04;
inline constexpr uint32_t VD_CYCLE_ITERATOR_HEAD_DEAD = 0x6A817C74;
inline constexpr uint32_t VD_CYCLE_ITERATOR_TAIL_DEAD = 0x56FC10FB;

struct vd_cycle_iterator_t {
    uint32_t head_guard;
    vd_cycle_context_t context;
    zr_disk_array_buffer_t *buffer; // none between batches
    uint32_t first;                 // of the current batch
    uint32_t handed_out;
    uint32_t capacity; // cycles per batch
    uint32_t end;      // exclusive
    uint32_t tail_guard;
};

vd_cycle_iterator_t *vd_cycle_iterator_create(const vd_cycle_context_t *context,
                                              uint32_t load_buffer_cycles, uint32_t first,
                                              uint32_t count);
void vd_cycle_iterator_check(const vd_cycle_iterator_t *iterator);
// *cycle the next cycle (valid until the next call), or NULL past the range. A failed read hands
// out nothing; the next call tries the same batch again.
zr_errstack_t *vd_cycle_iterator_next(vd_cycle_iterator_t *iterator, vd_cycle_t **cycle);
void vd_cycle_iterator_destroy(vd_cycle_iterator_t *iterator);
