// Flushing a pool: writes (or empties) the chosen parts of an open pool in a fixed order.
// STAND-IN: until engine maintenance defines the flush here, the states and statistics are
// written (the parts a pool object holds today); the other parts have nothing to write.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_vollerand_t;

inline constexpr uint32_t VD_FLUSH_BLOB_TREE = 0x01;
inline constexpr uint32_t VD_FLUSH_INDEX = 0x02;
inline constexpr uint32_t VD_FLUSH_STATES = 0x04;
inline constexpr uint32_t VD_FLUSH_STATISTICS = 0x08;
inline constexpr uint32_t VD_FLUSH_CLUSTER_TABLE = 0x10;

// Each part's failure is joined behind the first.
zr_errstack_t *vd_flush(vd_vollerand_t *pool, uint32_t flags, bool empty, zr_log_t *log,
                        bool verbose);
