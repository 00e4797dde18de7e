// What the cluster cache's sources share: entry lookups, check-out keys, the body budget,
// insertion, eviction, completion and the write of one cluster.
#pragma once

#include "engine/cluster/vd_cluster_cache.h"

#include <cstdint>

namespace vd_cluster_cache_int {

// Cache mutex held for all of these unless said otherwise.
vd_cluster_cache_entry_t *peek(vd_cluster_cache_t *c, uint32_t number);
bool try_key(vd_cluster_cache_t *c, uint32_t number);
void take_key(vd_cluster_cache_t *c, uint32_t number);
// Without the cache mutex, or with it: wakes reservations waiting for a body to come free.
void release_key(vd_cluster_cache_t *c, uint32_t number);

zr_errstack_t *reserve(vd_cluster_cache_t *c, zr_log_t *log, uint32_t amount, bool blocking);
void give_back(vd_cluster_cache_t *c, uint64_t amount);
void bodies_add(vd_cluster_cache_t *c, uint32_t number);
void bodies_remove(vd_cluster_cache_t *c, uint32_t number);
// A body no cluster holds any more, its bytes still counted: kept as the spare when there is
// none, nobody else holds it, it is about a full body and the budget has room for it; else
// freed.
void let_go(vd_cluster_cache_t *c, vd_cluster_body_t *body);
// The spare (empty, its room kept), or a new empty body.
vd_cluster_body_t *new_body(vd_cluster_cache_t *c);
// Frees the entry's blocklet cache, if any, and gives its bytes back.
void drop_blocklets(vd_cluster_cache_t *c, vd_cluster_cache_entry_t *e);

// The cluster's key is held for these; the cache mutex is released around queue calls.
zr_errstack_t *insert(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster, bool is_new,
                      bool referenced_only);
zr_errstack_t *evict(vd_cluster_cache_t *c, zr_log_t *log, uint32_t number);
zr_errstack_t *drop_data(vd_cluster_cache_t *c, zr_log_t *log, uint32_t number);
zr_errstack_t *complete(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster);
// A complete cluster whose body the queue still shares gets a copy of its own, so that it can
// be changed.
zr_errstack_t *own_body(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster);
zr_errstack_t *make_incomplete(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster);
zr_errstack_t *write_cluster(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster,
                             bool keep_complete);
// Frees the record, taking the parts apart when started.
zr_errstack_t *take_apart_record(vd_cluster_cache_t *c, zr_log_t *log);
// The statistics upgrade: started from the states with the highest cluster number, a cluster's
// share added at its first check-out.
void upgrade_start(vd_cluster_cache_t *c, zr_log_t *log, uint32_t highest);
void upgrade_destroy(vd_cluster_cache_t *c);
void upgrade_account(vd_cluster_cache_t *c, zr_log_t *log, vd_cluster_t *cluster);
// Numbers in eviction order, oldest first.
template <typename F> void walk(zr_cache_t *cache, F &&visit);

} // namespace vd_cluster_cache_int

#include "utility/core/zr_cache.h"

template <typename F> void vd_cluster_cache_int::walk(zr_cache_t *cache, F &&visit) {
    zr_cache_iterator_t it;
    zr_cache_iterator_initialise(cache, ZR_CACHE_FROM_BACK, &it);
    for (void *data = zr_cache_iterator_next(&it); data != nullptr;
         data = zr_cache_iterator_next(&it))
        if (!visit(data))
            break;
    zr_cache_iterator_finalise(&it);
}
