// The persistent states of a pool: 39 numbered 64-bit values kept in the states file. This build
// holds the values and their defaults in memory; the file itself comes with engine maintenance.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_statistics_t;

inline constexpr uint32_t VD_STATES_COUNT = 39;
inline constexpr uint32_t VD_STATES_INITIAL_COMPRESSION_FUNCTION = 12;
inline constexpr uint32_t VD_STATES_CLUSTER_TABLE_VERIFY = 30;
inline constexpr int64_t VD_STATES_NOT_SET = 0x7FFFFFFFFFFFFFFF;
// The value of VD_STATES_CLUSTER_TABLE_VERIFY that asks for a verify at the next open.
inline constexpr int64_t VD_STATES_CLUSTER_TABLE_VERIFY_DUE = 678713002;

struct vd_states_t {
    uint32_t head_guard;
    int64_t values[VD_STATES_COUNT];
    uint32_t dirty;
    uint32_t tail_guard;
};

// Every state at its default.
vd_states_t *vd_states_create();
int64_t vd_states_get(const vd_states_t *states, uint32_t number);
// Marks the states dirty when the value changes.
void vd_states_set(vd_states_t *states, uint32_t number, int64_t value, zr_log_t *log);
zr_errstack_t *vd_states_write(vd_states_t *states, zr_log_t *log, vd_statistics_t *stats,
                               const char *path);
void vd_states_destroy(vd_states_t *states);
