// Reading one cluster's header back from its newest log entry, rebuilt from the cluster's body
// when the entry is missing or damaged; entries into cluster objects and quarantine events.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_header_log_int.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_reconstruct.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/settings/vd_log.h"
#include "filters/signature/sf_crc32.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <nmmintrin.h>

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// The seal of an entry's bytes: the CRC-32C of its first half in the high word and of the rest
// in the low one. Two CRCs side by side run at twice the rate of one (each instruction waits
// only for the one before in its own CRC); a burst of up to 32 bits inside either half, or
// across the middle (a burst in each), changes a CRC. 0 marks an offset never found sound: a
// seal of 0 is not kept.
__attribute__((target("sse4.2"))) uint64_t seal_side_by_side(const uint8_t *entry, uint32_t half,
                                                             uint32_t size) {
    uint64_t a = 0xFFFFFFFF, b = 0xFFFFFFFF;
    const uint8_t *second = entry + half;
    uint32_t i = 0;
    for (; i + 8 <= half && half + i + 8 <= size; i += 8) {
        uint64_t x, y;
        memcpy(&x, entry + i, 8);
        memcpy(&y, second + i, 8);
        a = _mm_crc32_u64(a, x);
        b = _mm_crc32_u64(b, y);
    }
    for (uint32_t j = i; j < half; ++j)
        a = _mm_crc32_u8(static_cast<uint32_t>(a), entry[j]);
    for (uint32_t j = half + i; j < size; ++j)
        b = _mm_crc32_u8(static_cast<uint32_t>(b), entry[j]);
    return uint64_t(~static_cast<uint32_t>(a)) << 32 | ~static_cast<uint32_t>(b);
}

uint64_t seal_of(const uint8_t *entry, uint32_t size) {
    static const bool instruction = __builtin_cpu_supports("sse4.2") != 0;
    const uint32_t half = size / 2;
    if (instruction)
        return seal_side_by_side(entry, half, size);
    return uint64_t(crc32c_update(0, entry, half)) << 32 |
           crc32c_update(0, entry + half, size - half);
}

// Logs what is wrong with the entry at o read for the cluster; answers the cluster number its
// serialised header holds (0 when it fails its digests, *part naming what failed). sound: these
// bytes passed every digest before.
uint32_t examine(vd_cluster_header_log_t *chl, zr_log_t *log, const uint8_t *entry, uint64_t o,
                 uint32_t number, bool sound, const char **part) {
    const uint32_t held =
        sound ? vd_cluster_check_header_table(chl->settings, chl->states, entry, part)
              : vd_cluster_check_header_summary(chl->settings, chl->states, log, entry, part);
    if (vd_settings_get(chl->settings, VD_SETTING_CLUSTER_HEADER_EXTRA_CHECKING) != 1)
        return held;
    vd_cluster_header_log_header_t header{};
    const bool readable = vd_cluster_header_log_header_read(entry, log, &header);
    if (!readable)
        VD_LOG(log, ZR_LOG_WARNING,
               "Corrupt cluster header log entry found at offset %" PRIu64 ". Ignoring.", o);
    else if (header.offset != o)
        VD_LOG(log, ZR_LOG_WARNING,
               "Cluster log entry at offset %" PRIu64 " expected to be at offset %" PRIu64
               ". Ignoring.",
               o, header.offset);
    if (held == 0)
        VD_LOG(log, ZR_LOG_WARNING,
               "Cluster log entry at offset %" PRIu64
               " contains a corrupt cluster header, failed %s checksum. Ignoring.",
               o, *part);
    if (readable && header.cluster != number && held == number)
        VD_LOG(log, ZR_LOG_WARNING,
               "Log entry for cluster header %u contains cluster header %u. Requested cluster "
               "header was %u. Ignoring.",
               header.cluster, held, number);
    return held;
}

// The header rebuilt from what the cluster's body file holds.
zr_errstack_t *repair_from_body(vd_cluster_header_log_t *chl, zr_log_t *log, uint32_t number,
                                vd_cluster_t *cluster) {
    vd_cluster_body_t *body = vd_cluster_body_create();
    zr_errstack_t *error = vd_cluster_body_tree_read(chl->bodies, log, number, body);
    if (error != nullptr) {
        vd_cluster_body_destroy(body);
        return error;
    }
    error = vd_cluster_reconstruct_header(log, number, body, cluster, chl->stats);
    if (error != nullptr)
        return error;
    vd_cluster_set_stored_body_length(cluster, vd_cluster_get_body_length(cluster));
    if (vd_cluster_is_complete(cluster))
        vd_cluster_body_destroy(vd_cluster_release_body(cluster));
    return nullptr;
}

} // namespace

zr_errstack_t *vd_cluster_header_log_read_cluster(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                  uint32_t number, vd_cluster_t **out) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    ZR_ASSERT(number != 0, "Cluster number 0 read from the cluster header log.");
    *out = nullptr;
    // Not zeroed: the read fills every byte or fails, and without an entry nothing reads it.
    auto *entry = static_cast<uint8_t *>(zr_mem_alloc(chl->entry_size));
    zr_mutex_lock(chl->mutex);
    vd_cluster_header_log_claim(chl, &number, 1);
    const uint32_t o = vd_cluster_header_index_find_cluster(chl->index, number);
    const bool found = o != VD_CLUSTER_HEADER_INDEX_NONE;
    zr_errstack_t *error =
        found ? vd_cluster_header_log_read_entries(chl, log, o, 1, entry) : nullptr;
    vd_cluster_t *cluster = nullptr;
    if (error == nullptr) {
        cluster = vd_cluster_pool_get(chl->pool, number, false);
        const char *part = "";
        // The digests cover the whole entry: a read of bytes found sound before checks their
        // seal instead, which any change to them fails.
        const uint64_t seal = found ? seal_of(entry, chl->entry_size) : 0;
        const bool sound = seal != 0 && o < chl->verified->size() && (*chl->verified)[o] == seal;
        const uint32_t held = found ? examine(chl, log, entry, o, number, sound, &part) : 0;
        if (seal != 0 && !sound && held == number) {
            if (chl->verified->size() <= o)
                chl->verified->resize(uint64_t(o) + 1, 0);
            (*chl->verified)[o] = seal;
        }
        const bool repairable = chl->analysis == 0 && chl->bodies != nullptr;
        bool exists = false;
        if (!found && repairable)
            error = vd_cluster_body_tree_body_exists(chl->bodies, log, number, false, &exists);
        if (error == nullptr && (found || exists)) {
            if (found && held == number) {
                vd_cluster_load_header(cluster, entry);
            } else if (!repairable) {
                VD_LOG(log, ZR_LOG_WARNING,
                       "Cluster header %u is corrupt and cannot be repaired in the analysis pool.",
                       number);
            } else {
                if (!found)
                    VD_LOG(log, ZR_LOG_WARNING, "Cluster header %u is missing.", number);
                else if (held == 0)
                    VD_LOG(log, ZR_LOG_WARNING, "Cluster header %u is corrupt, failed %s checksum.",
                           number, part);
                else
                    VD_LOG(log, ZR_LOG_WARNING,
                           "Cluster header %u is corrupt. Expected %u but found %u.", number,
                           number, held);
                error = repair_from_body(chl, log, number, cluster);
            }
        }
        if (error != nullptr) {
            vd_cluster_pool_put(chl->pool, cluster);
            cluster = nullptr;
        }
    }
    vd_cluster_header_log_release(chl, &number, 1);
    zr_mutex_unlock(chl->mutex);
    zr_mem_free(entry);
    *out = cluster;
    return error;
}

vd_cluster_t *vd_cluster_header_log_entry_to_cluster(vd_cluster_header_log_t *chl, uint32_t number,
                                                     const uint8_t *entry) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    const char *part = "";
    // The entry came from the disk: one that does not hold this cluster loads nothing.
    if (vd_cluster_check_header_summary(chl->settings, chl->states, nullptr, entry, &part) !=
        number)
        return nullptr;
    vd_cluster_t *cluster = vd_cluster_pool_get(chl->pool, number, false);
    vd_cluster_load_header(cluster, entry);
    ZR_ASSERT(vd_cluster_get_number(cluster) == number, "Loaded cluster %u for cluster %u.",
              vd_cluster_get_number(cluster), number);
    return cluster;
}

zr_errstack_t *vd_cluster_header_log_quarantine_entry(vd_cluster_header_log_t *chl,
                                                      zr_quarantine_event_t *event, zr_log_t *log,
                                                      uint32_t number) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    std::string name = "original cluster header log entry for cluster " + std::to_string(number);
    uint8_t *entry = vd_cluster_header_log_alloc_entries(chl, 1);
    zr_mutex_lock(chl->mutex);
    vd_cluster_header_log_claim(chl, &number, 1);
    const uint32_t o = vd_cluster_header_index_find_cluster(chl->index, number);
    zr_errstack_t *error = nullptr;
    if (o != VD_CLUSTER_HEADER_INDEX_NONE)
        error = vd_cluster_header_log_read_entries(chl, log, o, 1, entry);
    vd_cluster_header_log_release(chl, &number, 1);
    zr_mutex_unlock(chl->mutex);
    if (error == nullptr) {
        if (o == VD_CLUSTER_HEADER_INDEX_NONE) {
            name += "\nUnable to find cluster " + std::to_string(number) +
                    " in the cluster header log index.";
            error = zr_quarantine_event_attach(event, log, nullptr, name.c_str(), entry, 0);
        } else {
            error = zr_quarantine_event_attach(event, log, nullptr, name.c_str(), entry,
                                               chl->entry_size);
        }
    }
    if (error != nullptr)
        zr_errstack_add(error,
                        "Error attaching cluster header log entry for cluster %u to quarantine "
                        "event.",
                        number);
    zr_mem_free(entry);
    return error;
}
