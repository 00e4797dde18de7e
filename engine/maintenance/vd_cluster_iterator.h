// Cluster iterators: the walks of the cluster-wide maintenance passes over cluster numbers,
// from a list, over every cluster with a header (log order first), over every number up to the
// highest, or over the clusters that carry given cluster table flags.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"

#include <cstdint>

struct vd_cluster_header_log_iterator_t;
struct vd_cluster_table_iterator_t;
struct vd_cluster_view_t;
struct vd_master_journal_t;

inline constexpr uint32_t VD_CLUSTER_ITERATOR_HEAD = 0xF91A93D0;
inline constexpr uint32_t VD_CLUSTER_ITERATOR_TAIL = 0x9FE273E9;
inline constexpr uint32_t VD_CLUSTER_ITERATOR_HEAD_DEAD = 0x06E56C2F;
inline constexpr uint32_t VD_CLUSTER_ITERATOR_TAIL_DEAD = 0x601D8C16;

inline constexpr uint32_t VD_CLUSTER_ITERATOR_LIST = 0;
inline constexpr uint32_t VD_CLUSTER_ITERATOR_LOGGED = 1;
inline constexpr uint32_t VD_CLUSTER_ITERATOR_TABLE = 2;
inline constexpr uint32_t VD_CLUSTER_ITERATOR_ALL = 3;

struct vd_cluster_iterator_t {
    uint32_t head_guard;
    uint32_t kind;
    bool done;
    uint32_t position;
    zr_array_t *list; // u32 numbers, owned
    vd_cluster_table_iterator_t *table;
    uint32_t highest; // at creation
    vd_cluster_header_log_iterator_t *logged;
    uint32_t tail_guard;
};

void vd_cluster_iterator_check(const vd_cluster_iterator_t *iterator, uint32_t strength);
// Takes ownership of the array of u32 cluster numbers. A number above the highest cluster at
// creation ends the walk.
vd_cluster_iterator_t *vd_cluster_iterator_create_from_list(vd_cluster_view_t *view,
                                                            zr_array_t *numbers);
// Every cluster that has a header: header-log order first, then the rest by number.
zr_errstack_t *vd_cluster_iterator_create_logged(vd_cluster_view_t *view,
                                                 vd_cluster_iterator_t **out);
// Every number from 1 to the highest, with a header or not.
zr_errstack_t *vd_cluster_iterator_create_all(vd_cluster_view_t *view, vd_cluster_iterator_t **out);
// The clusters that carry any of the cluster table flag bits.
vd_cluster_iterator_t *vd_cluster_iterator_create_from_table(vd_cluster_view_t *view,
                                                             uint8_t flags);
// After a damaged master journal every logged cluster; otherwise the clusters that the journals
// of the previous run left open.
zr_errstack_t *vd_cluster_iterator_create_for_recovery(vd_cluster_view_t *view,
                                                       vd_master_journal_t *master,
                                                       vd_cluster_iterator_t **out);
// The next number, 0 at the end.
zr_errstack_t *vd_cluster_iterator_next(vd_cluster_iterator_t *iterator, uint32_t *number);
// The size of the walk for progress totals: the list's length, the flagged clusters, or the
// largest number a header-log walk considers.
zr_errstack_t *vd_cluster_iterator_count(vd_cluster_iterator_t *iterator, uint32_t *count);
bool vd_cluster_iterator_is_logged(const vd_cluster_iterator_t *iterator);
void vd_cluster_iterator_destroy(vd_cluster_iterator_t *iterator);
