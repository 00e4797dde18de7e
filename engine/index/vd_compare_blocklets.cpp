// Comparing two stored blocklets through a cluster view.
#include "engine/index/vd_compare_blocklets.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_view.h"
#include "filters/signature/signature.h"

#include <cstring>
#include <vector>

namespace {

constexpr const char *DATA_REFERENCE = "#3EDE42C1";
constexpr const char *HASH_REFERENCE = "#62649B2E";

// Checks the cluster out, hands the blocklet of the key to use, and checks the cluster in,
// keeping the first error. A cluster that cannot be had or lacks the key is damaged data.
template <typename Use>
zr_errstack_t *with_blocklet(vd_cluster_view_t *view, zr_log_t *log, uint32_t number, uint64_t key,
                             uint32_t flags, const char *reference, Use use) {
    // Without clusters to read (no view, or a pool without a cluster cache) the blocklet cannot
    // be had: its caller counts it as different rather than failing.
    if (view == nullptr || vd_cluster_view_get_cluster_cache(view) == nullptr)
        return vd_cluster_corrupt(reference);
    vd_cluster_t *cluster = nullptr;
    zr_errstack_t *error = vd_cluster_view_checkout(view, log, number, flags, &cluster);
    if (error != nullptr)
        return error;
    if (cluster == nullptr)
        return vd_cluster_corrupt(reference);
    const int64_t at = vd_cluster_find_blocklet_by_key(cluster, key);
    if (at < 0)
        error = vd_cluster_corrupt(reference);
    else
        error = use(cluster, static_cast<uint32_t>(at));
    return zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
}

zr_errstack_t *read_data(vd_cluster_view_t *view, zr_log_t *log, uint32_t number, uint64_t key,
                         std::vector<uint8_t> *bytes) {
    bytes->clear();
    return with_blocklet(view, log, number, key, VD_CLUSTER_CACHE_COMPLETE, DATA_REFERENCE,
                         [&](vd_cluster_t *cluster, uint32_t i) -> zr_errstack_t * {
                             vd_cluster_blocklet_t record{};
                             vd_cluster_get_blocklet_record(cluster, i, &record);
                             bytes->resize(record.length);
                             zr_errstack_t *error = vd_cluster_read_blocklet(
                                 cluster, log, nullptr, i, bytes->data(), record.length);
                             if (error != nullptr)
                                 bytes->clear();
                             return error;
                         });
}

zr_errstack_t *read_hash(vd_cluster_view_t *view, zr_log_t *log, uint32_t number, uint64_t key,
                         uint32_t width, std::vector<uint8_t> *hash) {
    return with_blocklet(view, log, number, key, 0, HASH_REFERENCE,
                         [&](vd_cluster_t *cluster, uint32_t i) -> zr_errstack_t * {
                             vd_cluster_blocklet_t record{};
                             vd_cluster_get_blocklet_record(cluster, i, &record);
                             hash->assign(record.hash.bytes, record.hash.bytes + width);
                             return nullptr;
                         });
}

} // namespace

zr_errstack_t *compare_blocklet_data(vd_cluster_view_t *view, zr_log_t *log, uint32_t cluster_a,
                                     uint64_t key_a, uint32_t cluster_b, uint64_t key_b,
                                     bool *equal) {
    *equal = false;
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    // A read that fails ends the comparison with its own error: an empty buffer must never be
    // taken for a blocklet's data.
    if (zr_errstack_t *error = read_data(view, log, cluster_a, key_a, &a))
        return error;
    if (zr_errstack_t *error = read_data(view, log, cluster_b, key_b, &b))
        return error;
    if (a.empty() || b.empty())
        return vd_cluster_corrupt(DATA_REFERENCE);
    *equal = a == b;
    return nullptr;
}

zr_errstack_t *vd_compare_blocklets(uint32_t signature_function, vd_cluster_view_t *view,
                                    zr_log_t *log, bool data, uint32_t cluster_a, uint64_t key_a,
                                    uint32_t cluster_b, uint64_t key_b, bool *equal) {
    *equal = false;
    if (cluster_a == cluster_b && key_a == key_b) {
        *equal = true;
        return nullptr;
    }
    if (data)
        return compare_blocklet_data(view, log, cluster_a, key_a, cluster_b, key_b, equal);
    const uint32_t width = signature_function < static_cast<uint32_t>(SGF_COUNT)
                               ? sgf_width_of(static_cast<int32_t>(signature_function))
                               : 0;
    if (width == 0 || width > VD_BLOCKLET_HASH_MAX_WIDTH)
        return zr_errstack_create(7, "Unknown signature function %u.", signature_function);
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    if (zr_errstack_t *error = read_hash(view, log, cluster_a, key_a, width, &a))
        return error;
    if (zr_errstack_t *error = read_hash(view, log, cluster_b, key_b, width, &b))
        return error;
    *equal = a == b;
    return nullptr;
}
