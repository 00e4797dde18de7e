// Blocklet matchers: one blocklet of a cluster against a parsed blocklet, with its data compared
// where the hash alone cannot decide and a corrupt stored copy repaired from the parsed bytes.
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_repair.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_blocklet_matcher_int.h"
#include "engine/settings/vd_log.h"
#include "engine/streams/vd_parsed_blocklet.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t DAMAGED_DATA = 6;

vd_blocklet_matcher_stored_t record_of(const vd_cluster_t *cluster, uint32_t i) {
    return vd_blocklet_matcher_stored(cluster, i);
}

bool is_compressed(const vd_parsed_blocklet_t *parsed) {
    return (parsed->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0;
}

bool repair_from_parsed(vd_cluster_t *cluster, zr_log_t *log, uint32_t *i,
                        const vd_parsed_blocklet_t *parsed) {
    if (is_compressed(parsed))
        return vd_cluster_decompress_blocklet_data(cluster, log, i, parsed->data,
                                                   parsed->compressed_length,
                                                   parsed->blocklet_length) == 1;
    return vd_cluster_repair_blocklet(cluster, log, i, parsed->data, parsed->blocklet_length) == 1;
}

// The cluster with its body, and the blocklet of the full hash in it (-1 when none).
zr_errstack_t *complete_and_find(vd_cluster_view_t *view, zr_log_t *log, vd_cluster_t *cluster,
                                 const uint8_t *hash, int64_t *at) {
    *at = -1;
    if (zr_errstack_t *error = vd_cluster_view_complete(view, log, cluster))
        return error;
    *at = vd_cluster_find_blocklet(cluster, hash);
    return nullptr;
}

// Whether blocklet *i holds the parsed bytes. A stored copy too damaged to read counts as equal
// once it is repaired from them, where that is allowed.
zr_errstack_t *compare_data(vd_cluster_t *cluster, zr_log_t *log, vd_cluster_context_t *context,
                            uint32_t *i, const vd_parsed_blocklet_t *parsed, bool may_repair,
                            bool *equal) {
    *equal = false;
    const uint32_t length = parsed->blocklet_length;
    // Compressed parsed bytes are not compared: unequal, so the blocklet is stored anew.
    if (record_of(cluster, *i).length != length || is_compressed(parsed))
        return nullptr;
    std::vector<uint8_t> stored(length);
    zr_errstack_t *error =
        vd_cluster_read_blocklet(cluster, log, context, *i, stored.data(), length);
    if (error != nullptr) {
        if (zr_errstack_get_code(error) != DAMAGED_DATA)
            return error;
        zr_errstack_destroy(error);
        *equal = may_repair && repair_from_parsed(cluster, log, i, parsed);
        return nullptr;
    }
    *equal = memcmp(stored.data(), parsed->data, length) == 0;
    return nullptr;
}

void collision(vd_cluster_t *cluster, zr_log_t *log, vd_statistics_t *stats, uint32_t i,
               const char *text, uint32_t *collided) {
    VD_LOG(log, ZR_LOG_WARNING, "%s", text);
    vd_cluster_set_blocklet_flags(cluster, i, VD_BLOCKLET_FLAG_COLLIDED, true);
    if (stats != nullptr)
        vd_statistics_add(stats, log, VD_STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
    *collided = 1;
}

} // namespace

zr_errstack_t *vd_blocklet_matcher_test_parsed_blocklet(
    vd_cluster_view_t *view, zr_log_t *log, vd_statistics_t *stats, vd_cluster_context_t *context,
    vd_cluster_t *cluster, uint32_t *i, const vd_parsed_blocklet_t *parsed, uint32_t hash_length,
    bool data_compare, uint32_t *matched, uint32_t *collided) {
    *collided = 0;
    const uint8_t *hash = parsed->hash.bytes;
    const uint32_t width =
        hash_length < VD_BLOCKLET_HASH_MAX_WIDTH ? hash_length : VD_BLOCKLET_HASH_MAX_WIDTH;
    vd_blocklet_matcher_stored_t b = record_of(cluster, *i);
    const bool same = vd_blocklet_matcher_same_hash(b, hash, width);
    // What nearly every test of a store is: the same hash and length of a sound, plain blocklet,
    // decided before anything else is looked at.
    if (same && !data_compare && parsed->blocklet_length == b.length &&
        (b.flags &
         (VD_BLOCKLET_FLAG_COLLIDED | VD_BLOCKLET_FLAG_CORRUPT | VD_BLOCKLET_FLAG_COPY)) == 0) {
        *matched = 1;
        return nullptr;
    }
    *matched = 0;
    if (!same) {
        if (vd_blocklet_matcher_same_hash(b, hash, width < 8 ? width : 8) && stats != nullptr)
            vd_statistics_add(stats, log, VD_STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
        return nullptr;
    }
    int64_t at = -1;
    // Another blocklet shares a collided blocklet's hash: the parsed bytes may not be its own,
    // so they never repair it, and only equal data matches it.
    if ((b.flags & VD_BLOCKLET_FLAG_COLLIDED) != 0) {
        *collided = 1;
        if ((b.flags & VD_BLOCKLET_FLAG_COPY) != 0)
            return nullptr;
        zr_errstack_t *error = complete_and_find(view, log, cluster, hash, &at);
        if (error != nullptr || at < 0)
            return error;
        *i = static_cast<uint32_t>(at);
        bool equal = false;
        error = compare_data(cluster, log, context, i, parsed, false, &equal);
        *matched = equal ? 1 : 0;
        return error;
    }
    if ((b.flags & VD_BLOCKLET_FLAG_CORRUPT) != 0) {
        if (zr_errstack_t *error = complete_and_find(view, log, cluster, hash, &at))
            return error;
        if (at >= 0 &&
            record_of(cluster, static_cast<uint32_t>(at)).length == parsed->blocklet_length) {
            uint32_t k = static_cast<uint32_t>(at);
            repair_from_parsed(cluster, log, &k, parsed);
            *i = k;
        }
        b = record_of(cluster, *i);
    }
    if ((b.flags & (VD_BLOCKLET_FLAG_CORRUPT | VD_BLOCKLET_FLAG_COPY)) != 0)
        return nullptr;
    if (data_compare) {
        zr_errstack_t *error = complete_and_find(view, log, cluster, hash, &at);
        if (error != nullptr || at < 0)
            return error;
        *i = static_cast<uint32_t>(at);
        bool equal = false;
        if ((error = compare_data(cluster, log, context, i, parsed, true, &equal)) != nullptr)
            return error;
        if (equal)
            *matched = 1;
        else
            collision(cluster, log, stats, *i,
                      "Blocklet hash collision detected by blocklet length check or data "
                      "comparison.",
                      collided);
        return nullptr;
    }
    if (parsed->blocklet_length == b.length)
        *matched = 1;
    else
        collision(cluster, log, stats, *i,
                  "Blocklet hash collision detected by blocklet length check.", collided);
    return nullptr;
}
