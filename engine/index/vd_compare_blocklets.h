// Whether two stored blocklets, each named by its cluster and its index key, hold the same
// blocklet: by their stored hashes, or by their data read out of both clusters.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_view_t;

// Equal at once, touching no cluster, when both names are the same. Otherwise with data the
// bytes of both are compared, else their stored hashes over the signature function's width. A
// cluster that does not hold its key, or a blocklet that cannot be read (a placeholder, damaged
// data), is code 6; the clusters are checked in in every case.
zr_errstack_t *vd_compare_blocklets(uint32_t signature_function, vd_cluster_view_t *view,
                                    zr_log_t *log, bool data, uint32_t cluster_a, uint64_t key_a,
                                    uint32_t cluster_b, uint64_t key_b, bool *equal);
// The data half: *equal when both blocklets' bytes are identical.
zr_errstack_t *compare_blocklet_data(vd_cluster_view_t *view, zr_log_t *log, uint32_t cluster_a,
                                     uint64_t key_a, uint32_t cluster_b, uint64_t key_b,
                                     bool *equal);
