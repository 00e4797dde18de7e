// Operation statistics: what a store took in and how much of it was new, before and after
// compression; kept inside the record that owns them and read from a transaction's
// observations.
#pragma once

#include "utility/core/zr_observe.h"

#include <cstdint>

inline constexpr uint32_t VD_OPERATION_STATISTICS_HEAD = 0x45A967BB;
inline constexpr uint32_t VD_OPERATION_STATISTICS_TAIL = 0x92E1A442;

struct vd_operation_statistics_t {
    uint32_t head_guard;
    uint32_t valid;
    uint64_t input_bytes;
    uint64_t unique_bytes_before;
    uint64_t unique_bytes_after;
    uint32_t tail_guard;
};

void vd_operation_statistics_initialise(vd_operation_statistics_t *stats);
void vd_operation_statistics_check(const vd_operation_statistics_t *stats, uint32_t strength);
void vd_operation_statistics_set(vd_operation_statistics_t *stats, uint64_t input,
                                 uint64_t unique_before, uint64_t unique_after);
// Adds modulo 2^64.
void vd_operation_statistics_add(vd_operation_statistics_t *stats, uint64_t input,
                                 uint64_t unique_before, uint64_t unique_after);
void vd_operation_statistics_copy(vd_operation_statistics_t *destination,
                                  const vd_operation_statistics_t *source);
void vd_operation_statistics_accumulate(vd_operation_statistics_t *destination,
                                        const vd_operation_statistics_t *source);
// Valid only when "Operation stats are valid" reads "Yes" (any case) and the three numbers are
// unsigned 64-bit decimals; otherwise invalid with the numbers as they were.
void vd_operation_statistics_read(vd_operation_statistics_t *stats, zr_observe_t *observations);
