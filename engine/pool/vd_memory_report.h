// The memory report of an open pool: the estimate of what it may use, with the index and
// cluster cache figures behind it.
#pragma once

#include <cstdint>

struct vd_memory_report_t {
    uint64_t estimate;
    uint64_t index_memory; // the index's own memory, part of the estimate
    uint64_t index_cycles; // cycles held in memory
    uint64_t cluster_headers;
    uint64_t cluster_bodies;
    uint64_t cluster_queue;
    uint64_t reserved;
};
static_assert(sizeof(vd_memory_report_t) == 56);
