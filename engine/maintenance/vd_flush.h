// Flushing a pool: writes (or empties) the chosen parts of an open pool in a fixed order,
// chosen by a set of flush types; every chosen part is attempted and the first failure is
// returned.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct vd_vollerand_t;
struct vd_transaction_t;

// Flush types: bits of a u32.
using vd_flush_type_t = uint32_t;
inline constexpr vd_flush_type_t VD_FLUSH_BLOB_TREE = 0x001;
inline constexpr vd_flush_type_t VD_FLUSH_INDEX = 0x002;
inline constexpr vd_flush_type_t VD_FLUSH_STATES = 0x004;
inline constexpr vd_flush_type_t VD_FLUSH_STATISTICS = 0x008;
inline constexpr vd_flush_type_t VD_FLUSH_CLUSTER_TABLE = 0x010;
inline constexpr vd_flush_type_t VD_FLUSH_SECONDARY_CLUSTER_CACHE = 0x020;
inline constexpr vd_flush_type_t VD_FLUSH_CLUSTER_HEADER_INDEX = 0x040;
inline constexpr vd_flush_type_t VD_FLUSH_REFERENCE_COUNT_JOURNAL = 0x080;
inline constexpr vd_flush_type_t VD_FLUSH_CLUSTER_CACHE = 0x100;
inline constexpr vd_flush_type_t VD_FLUSH_CLUSTER_QUEUE = 0x200;
// Every type but the two this engine does not have.
inline constexpr vd_flush_type_t VD_FLUSH_ALL = 0x35F;
inline constexpr vd_flush_type_t VD_FLUSH_KNOWN = 0x3FF;
// The code of the types that always fail.
inline constexpr uint32_t VD_FLUSH_UNSUPPORTED = 7;

zr_errstack_t *vd_flush(vd_vollerand_t *pool, uint32_t types, bool empty, zr_log_t *log,
                        bool verbose);
// Within an operation of the transaction, waiting for access; verbose.
zr_errstack_t *vd_flush_transaction(vd_transaction_t *transaction, uint32_t types, bool empty,
                                    zr_log_t *log);
// The statistics file written when the statistics changed.
zr_errstack_t *vd_flush_statistics(vd_vollerand_t *pool, zr_log_t *log);

// The name of one type, as messages print it.
const char *vd_flush_type_name(vd_flush_type_t type);
// A new rope: "All" for every type, else the names of the set bits from the lowest, joined
// by ", ".
zr_rope_t *vd_flush_types_text(uint32_t types);
