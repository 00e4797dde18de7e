// Persistent states in memory.
#include "engine/maintenance/vd_states.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {

constexpr uint32_t HEAD = 0xE86EDB42;
constexpr uint32_t TAIL = 0x17911B9D;

constexpr int64_t defaults[VD_STATES_COUNT] = {0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               1,
                                               VD_STATES_NOT_SET,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0,
                                               1,
                                               0,
                                               VD_STATES_NOT_SET,
                                               0,
                                               0,
                                               0,
                                               0x0D80313E,
                                               0,
                                               0xFFFFFFFF,
                                               0xFFFFFFFF,
                                               0xFFFFFFFF,
                                               0xFFFFFFFF,
                                               0,
                                               0x56A6D861,
                                               0};

bool valid(const vd_states_t *states, uint32_t number) {
    if (states == nullptr || states->head_guard != HEAD || states->tail_guard != TAIL) {
        ZR_ASSERT_FAIL("Bad states record.");
        return false;
    }
    if (number >= VD_STATES_COUNT) {
        ZR_ASSERT_FAIL("Invalid state number.");
        return false;
    }
    return true;
}

} // namespace

vd_states_t *vd_states_create() {
    auto *states = static_cast<vd_states_t *>(zr_mem_alloc(sizeof(vd_states_t)));
    states->head_guard = HEAD;
    for (uint32_t i = 0; i < VD_STATES_COUNT; ++i)
        states->values[i] = defaults[i];
    states->dirty = 0;
    states->tail_guard = TAIL;
    return states;
}

int64_t vd_states_get(const vd_states_t *states, uint32_t number) {
    return valid(states, number) ? states->values[number] : 0;
}

void vd_states_set(vd_states_t *states, uint32_t number, int64_t value, zr_log_t *) {
    if (!valid(states, number) || states->values[number] == value)
        return;
    states->values[number] = value;
    states->dirty = 1;
}

zr_errstack_t *vd_states_write(vd_states_t *states, zr_log_t *, vd_statistics_t *, const char *) {
    if (valid(states, 0))
        states->dirty = 0;
    return nullptr;
}

void vd_states_destroy(vd_states_t *states) {
    if (!valid(states, 0))
        return;
    states->head_guard = 0;
    states->tail_guard = 0;
    zr_mem_free(states);
}
