// Observation transfer: the table of observation entries of an observe object sent over, or
// received from, one channel of a network transaction, as entries of 209 bytes each.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_observe.h"

#include <cstdint>

struct transact_t;

// The bytes of one entry on the channel: the description and the value, each NUL-terminated.
inline constexpr uint32_t VD_OBSERVE_ENTRY_SIZE = sizeof(zr_observation_t);
// More entries than any table holds are refused.
inline constexpr uint32_t VD_OBSERVE_MAX_ENTRIES = 4096;

// Replaces the observe object's entries with those the channel holds.
zr_errstack_t *vd_observe_receive(zr_observe_t *observe, transact_t *transaction, uint16_t channel);
zr_errstack_t *vd_observe_send(zr_observe_t *observe, transact_t *transaction, uint16_t channel);
