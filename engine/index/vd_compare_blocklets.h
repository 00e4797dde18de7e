// Whether two stored blocklets hold the same data: by their cluster and hash prefix, else by
// their data read through a cluster view.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_cluster_view_t;

// Equal at once when both clusters and both hash prefixes are equal. Otherwise the data of both
// are compared (byte for byte with the data flag, by their digests under the signature function
// without it); code 6 "BLOB or blocklet data is missing or corrupt." when a blocklet cannot be
// found.
zr_errstack_t *vd_compare_blocklets(uint32_t signature_function, vd_cluster_view_t *view,
                                    zr_log_t *log, bool data, uint32_t cluster_a, uint64_t prefix_a,
                                    uint32_t cluster_b, uint64_t prefix_b, bool *equal);
