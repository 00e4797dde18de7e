// The verify-clusters job. This build has no background cluster walk yet: a request for one is
// refused with a clear error, which the scrub logs.
#include "engine/maintenance/vd_verify_clusters.h"

zr_errstack_t *vd_verify_clusters_create(vd_vollerand_t *, vd_statistics_t *, bool, bool, bool,
                                         zr_log_t *, zr_errstack_t **waiter,
                                         vd_verify_clusters_t **out) {
    *out = nullptr;
    if (waiter != nullptr)
        *waiter = nullptr;
    return zr_errstack_create(50008, "Background cluster verification is not available in this "
                                     "build.");
}
