// Repair of a cluster's damaged blocklets from sound copies that other clusters hold. Blocklets
// no copy restores stay flagged corrupt but are made findable through the index again, so that a
// later store of the same data matches them and writes them anew.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"

#include <cstdint>
#include <vector>

struct vd_cluster_view_t;
struct vd_vollerand_t;

// What vd_repair_cluster achieved.
inline constexpr uint32_t VD_REPAIR_ALL = 0;  // every referenced corrupt blocklet (at least one)
inline constexpr uint32_t VD_REPAIR_SOME = 1; // some of them
inline constexpr uint32_t VD_REPAIR_NONE = 2; // none, or there was nothing to repair

// The cluster must not be checked out by the caller. An error of a check-out, read or index
// operation ends the repair (what was repaired stays so) and skips the re-indexing.
zr_errstack_t *vd_repair_cluster(vd_vollerand_t *pool, vd_cluster_view_t *view, uint32_t number,
                                 uint32_t *result, zr_log_t *log);
// One blocklet of the cluster, by its hash (the pool's hash length).
zr_errstack_t *vd_repair_blocklet(vd_vollerand_t *pool, vd_cluster_view_t *view, uint32_t number,
                                  const uint8_t *hash, bool *repaired, zr_log_t *log);
// The blocklet's data from a sound copy in any other cluster into the empty rope; the rope stays
// empty when there is none.
zr_errstack_t *vd_repair_find_good_copy(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                        uint32_t number, const uint8_t *hash, zr_rope_t *data,
                                        zr_log_t *log);
// Rewrites the cluster's blocklet of the hash from the data when it is flagged corrupt; one no
// longer flagged counts as repaired, a hash the cluster lacks as not.
zr_errstack_t *vd_repair_write_blocklet(vd_cluster_view_t *view, uint32_t number,
                                        const uint8_t *hash, const void *data, uint32_t length,
                                        bool *repaired, zr_log_t *log);
// Every referenced blocklet still flagged corrupt loses its not-indexed flag and gets an index
// entry to this cluster unless the index already leads to a copy.
zr_errstack_t *vd_repair_reindex_corrupt(vd_vollerand_t *pool, zr_log_t *log,
                                         vd_cluster_view_t *view, uint32_t number);
// hashes: the pool's hash length each.
zr_errstack_t *vd_repair_index_blocklets(vd_vollerand_t *pool, zr_log_t *log,
                                         vd_cluster_view_t *view, uint32_t number,
                                         const std::vector<std::vector<uint8_t>> &hashes);
