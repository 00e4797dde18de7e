// The cluster header index: where the newest log entry of each cluster is and which cluster's
// newest entry each log offset holds, mirrored one 64-byte record per log offset in
// "cluster_header_index.dat" and loaded from it at open after checks against the log's states.
#pragma once

#include "engine/cluster/vd_cluster_header_log_format.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_buffered_disk_array.h"
#include "utility/storage/zr_disk_array.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

inline constexpr uint32_t VD_CLUSTER_HEADER_INDEX_NONE = 0xFFFFFFFF;

// The maps' allocator: a resize leaves the new elements unset, since a load sets every one of
// them from its threads (which then take the fresh pages' faults side by side); every other
// resize names the value.
template <typename T> struct vd_cluster_header_index_allocator : std::allocator<T> {
    vd_cluster_header_index_allocator() = default;
    template <typename U>
    vd_cluster_header_index_allocator(const vd_cluster_header_index_allocator<U> &) noexcept {}
    template <typename U> void construct(U *at) noexcept { ::new (static_cast<void *>(at)) U; }
    template <typename U, typename... A> void construct(U *at, A &&...values) {
        ::new (static_cast<void *>(at)) U(std::forward<A>(values)...);
    }
};
using vd_cluster_header_index_map =
    std::vector<uint32_t, vd_cluster_header_index_allocator<uint32_t>>;

struct vd_cluster_header_index_t {
    uint32_t head_guard;
    vd_statistics_t *stats;
    vd_states_t *states;
    const vd_settings_t *settings;
    uint64_t count; // records in the file
    zr_mutex_t *mutex;
    zr_disk_array_t *file;
    zr_buffered_disk_array_t *buffered;
    vd_cluster_header_index_map *cluster_to_offset; // by cluster - 1; NONE when absent
    vd_cluster_header_index_map *offset_to_cluster; // by offset; 0 when dead
    uint64_t live;
    uint32_t highest;
    uint64_t tail;
    uint64_t pending_base;
    uint64_t next_time_stamp;
    std::vector<vd_cluster_header_log_header_t> *pending;
    uint32_t unit; // records per transfer unit
    uint32_t buffer_records;
    uint32_t cluster_limit; // no record names a cluster above it
    uint32_t tail_guard;
};

void vd_cluster_header_index_check(const vd_cluster_header_index_t *index, uint32_t strength);
zr_errstack_t *vd_cluster_header_index_create_file(vd_statistics_t *stats, zr_log_t *log,
                                                   const zr_rope_t *pool_directory);
// Opens and loads the index; a corrupt or inconsistent one is logged and emptied.
zr_errstack_t *vd_cluster_header_index_create(const vd_settings_t *settings, zr_log_t *log,
                                              vd_statistics_t *stats, vd_states_t *states,
                                              const zr_rope_t *pool_directory, uint64_t log_count,
                                              vd_cluster_header_index_t **out);
zr_errstack_t *vd_cluster_header_index_close(vd_cluster_header_index_t *index, zr_log_t *log);
zr_errstack_t *vd_cluster_header_index_add(vd_cluster_header_index_t *index, zr_log_t *log,
                                           const vd_cluster_header_log_item_t *items, uint32_t n,
                                           uint64_t start);
zr_errstack_t *vd_cluster_header_index_add_dummies(vd_cluster_header_index_t *index, zr_log_t *log,
                                                   uint64_t count, uint64_t start);
zr_errstack_t *vd_cluster_header_index_add_one(vd_cluster_header_index_t *index, zr_log_t *log,
                                               uint32_t cluster, uint32_t kind, uint64_t offset);
zr_errstack_t *vd_cluster_header_index_sync(vd_cluster_header_index_t *index, zr_log_t *log);
uint32_t vd_cluster_header_index_find_cluster(vd_cluster_header_index_t *index, uint32_t cluster);
// The same for a caller holding the cluster header log's mutex, which every change to the map
// of an open log's index is made under (appends and moves add to it only while holding it): the
// index's own mutex is not taken.
uint32_t vd_cluster_header_index_find_cluster_held(vd_cluster_header_index_t *index,
                                                   uint32_t cluster);
uint32_t vd_cluster_header_index_next_live(vd_cluster_header_index_t *index, uint64_t offset);
uint32_t vd_cluster_header_index_cluster_at(vd_cluster_header_index_t *index, uint64_t offset);
uint64_t vd_cluster_header_index_get_live_count(vd_cluster_header_index_t *index);
uint32_t vd_cluster_header_index_get_highest(vd_cluster_header_index_t *index);
void vd_cluster_header_index_set_highest(vd_cluster_header_index_t *index, uint32_t cluster);
uint64_t vd_cluster_header_index_get_time_stamp(vd_cluster_header_index_t *index);
void vd_cluster_header_index_set_time_stamp(vd_cluster_header_index_t *index, uint64_t stamp);
uint64_t vd_cluster_header_index_get_disk_size(vd_cluster_header_index_t *index);
uint64_t vd_cluster_header_index_get_memory_size(vd_cluster_header_index_t *index);
