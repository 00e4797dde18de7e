// Cluster runs read for the retrieve queue and its callers.
#include "engine/streams/vd_read_blocklets.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_repair_cluster.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_assert.h"

#include <cstring>
#include <vector>

// Reads blocklets out of clusters into the destinations their requests name. Requests are sorted
// and cut into runs; a run for cluster 0 is filled from its patterns, and any other run has its
// cluster checked out, its hash keys turned into indexes, its data read and the cluster checked in
// again. Error code 6 marks missing or damaged data and drives control: the first one for a run
// leads to a repair and one more read, while other codes go straight back. The group key decides
// whether plain data is wanted or the stored form, whose flags and lengths are then written to the
// parsed records.
zr_errstack_t *vd_retrieve_missing(const char *reference) {
    zr_errstack_t *e = zr_errstack_create(6, "Internal reference #%s.", reference);
    zr_errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

// Keeps one cluster checked out across calls, so consecutive requests for the same number cost no
// new checkout. Asking for another number checks the old one in first. The last cluster is still
// checked out on return, and checking it in is left to the caller.
zr_errstack_t *vd_retrieve_hold_cluster(vd_cluster_view_t *view, zr_log_t *log, uint32_t number,
                                        vd_cluster_t **held, const char *reference) {
    if (*held != nullptr && vd_cluster_get_number(*held) == number)
        return nullptr;
    if (*held != nullptr) {
        // The pointer is cleared before the error is looked at, so a failed checkin cannot lead to
        // the same cluster being checked in twice.
        zr_errstack_t *e = vd_cluster_view_checkin(view, *held);
        *held = nullptr;
        if (e != nullptr)
            return e;
    }
    if (zr_errstack_t *e = vd_cluster_view_checkout(view, log, number, 0, held))
        return e;
    // A checkout can succeed and still give no cluster; that becomes a code 6 error carrying the
    // caller's reference.
    return *held != nullptr ? nullptr : vd_retrieve_missing(reference);
}

namespace {

zr_errstack_t *missing(const char *reference) {
    return vd_retrieve_missing(reference);
}

void fill_patterns(vd_retrieve_blocklet_t *b, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (b[i].cluster != 0)
            ZR_ASSERT_FAIL("Blocklet is not a pattern blocklet.");
        uint8_t word[4];
        // The pattern is laid out low byte first whatever the host's byte order, and repeats every
        // four bytes: pattern 0x44332211 with length 6 gives 11 22 33 44 11 22.
        for (uint32_t k = 0; k < 4; ++k)
            word[k] = static_cast<uint8_t>(b[i].pattern >> (8 * k));
        for (uint32_t k = 0; k < b[i].length; ++k)
            b[i].destination[k] = word[k & 3];
    }
}

// Every count of the cluster becomes the tenure threshold: a count found at 0 for a blocklet
// still in use means the counts cannot be trusted.
void fix_reference_counts(vd_vollerand_t *pool, vd_cluster_t *cluster, zr_log_t *log) {
    const uint32_t tenure = static_cast<uint32_t>(
        vd_settings_get(pool->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD));
    const uint32_t n = vd_cluster_get_blocklet_count(cluster);
    for (uint32_t i = 0; i < n; ++i)
        vd_cluster_set_blocklet_reference_count(cluster, log, pool->statistics, i, tenure, nullptr);
    // The state is set and the warning logged only when the state is not already 1, so later zero
    // counts do not repeat it.
    if (vd_states_get(pool->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 1) {
        vd_states_set(pool->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
        VD_LOG(log, ZR_LOG_WARNING,
               "Cluster blocklet reference counts are now untrusted. It is possible data loss "
               "has already occurred and there is a risk of future data loss until a "
               "\"blocklet_references\" or \"blocklet_references_online\" verify is completed.");
    }
}

// Finds each request's index in the checked-out cluster by hash key and copies what the record
// knows into the parsed blocklet, if there is one. It stops at the first key not found, leaving
// later entries without an index, so the run must not be read after an error.
zr_errstack_t *locate(vd_vollerand_t *pool, vd_cluster_t *cluster, vd_retrieve_blocklet_t *b,
                      uint32_t count, zr_log_t *log) {
    zr_errstack_t *error = nullptr;
    bool fix = false;
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t at = vd_cluster_find_blocklet_by_key(cluster, b[i].hash_key);
        if (at < 0) {
            error = missing("A8F23415");
            break;
        }
        b[i].index = static_cast<uint32_t>(at);
        vd_cluster_blocklet_t record{};
        vd_cluster_get_blocklet_record(cluster, b[i].index, &record);
        if (b[i].parsed != nullptr) {
            if ((record.flags & VD_BLOCKLET_FLAG_META_DATA) != 0)
                b[i].parsed->flags |= VD_PARSED_BLOCKLET_META_DATA;
            b[i].parsed->input_length = record.second_length;
        }
        if (record.reference_count == 0) {
            char text[2 * VD_BLOCKLET_HASH_MAX_WIDTH + 1];
            vd_cluster_hash_text(cluster, record.hash.bytes, text);
            VD_LOG(log, ZR_LOG_WARNING,
                   "Cluster %u contains a blocklet with hash %s, whose reference count was too "
                   "low. Reference count was 0. Fixed.",
                   vd_cluster_get_number(cluster), text);
            fix = true;
        }
    }
    // Runs once after the loop however many zero counts were met, and also when a key was missing,
    // since the cluster is still checked out here.
    if (fix)
        fix_reference_counts(pool, cluster, log);
    return error;
}

bool predates_incompressible_flag(const vd_settings_t *settings) {
    return !vd_settings_version_at_least(settings, 115, 2);
}

zr_errstack_t *read_located(vd_vollerand_t *pool, vd_cluster_view_t *view, vd_cluster_t *cluster,
                            uint64_t group_key, vd_cluster_context_t *context,
                            vd_retrieve_blocklet_t *b, uint32_t count, zr_log_t *log) {
    // The indexes are known only now, hence a second sort. It must come before the reads are
    // built, because entry i of both arrays has to describe the same blocklet below.
    vd_retrieve_blocklet_sort(b, count);
    std::vector<vd_cluster_blocklet_read_t> reads(count);
    // The length goes in as the size requested and is compared afterwards as the size the cluster
    // gave.
    for (uint32_t i = 0; i < count; ++i)
        reads[i] = {b[i].destination, b[i].length, b[i].index, 0, 0, 0};
    zr_errstack_t *error =
        vd_cluster_view_read_blocklets(view, log, cluster, group_key, context, reads.data(), count);
    if (error != nullptr)
        return error;
    if (group_key == VD_RETRIEVE_PLAIN) {
        // Plain data must fill what the BLOB says it stored: less would leave stale bytes.
        for (uint32_t i = 0; i < count; ++i)
            if (reads[i].length != b[i].length) {
                // With 4096 bytes named and 4000 held, the last 96 bytes of the destination would
                // be stale. Code 6 makes the caller repair the cluster and read again.
                zr_errstack_t *e = zr_errstack_create(
                    6, "Blocklet %u of cluster %u holds %u bytes, not the %u its BLOB names.",
                    b[i].index, vd_cluster_get_number(cluster), reads[i].length, b[i].length);
                zr_errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
                return e;
            }
        return nullptr;
    }
    const uint32_t method = vd_cluster_context_get_compressor(context)->method;
    const bool legacy = predates_incompressible_flag(pool->settings);
    for (uint32_t i = 0; i < count; ++i) {
        vd_parsed_blocklet_t *p = b[i].parsed;
        if (p == nullptr) {
            ZR_ASSERT_FAIL("Expecting parsed blocklet.");
            continue;
        }
        const uint32_t f = reads[i].flags;
        // Settings below 115.2 have no explicit mark, so it is inferred: neither compressed nor
        // skipped, under a method that really compresses, means compression was tried and did not
        // pay. A blocklet with the skipped flag is not marked, as nothing was tried.
        if ((f & 0x10000) != 0 ||
            (legacy &&
             (f & (VD_BLOCKLET_FLAG_COMPRESSED | VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION)) == 0 &&
             method != COMPRESS_NONE && method != COMPRESS_NULL))
            p->flags |= VD_PARSED_BLOCKLET_INCOMPRESSIBLE;
        if (reads[i].compressed != 0) {
            p->flags |= VD_PARSED_BLOCKLET_COMPRESSED;
            p->compressed_length = reads[i].length;
        } else if ((p->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0) {
            ZR_ASSERT_FAIL("Parsed blocklet is erroneously flagged as compressed.");
        }
    }
    return nullptr;
}

zr_errstack_t *read_cluster(vd_vollerand_t *pool, uint32_t number, uint64_t group_key,
                            vd_cluster_context_t *context, vd_cluster_view_t *view,
                            vd_retrieve_blocklet_t *b, uint32_t count, zr_log_t *log) {
    // Cancellation is tested before the checkout, so returning here leaves nothing to check in.
    if (zr_errstack_t *error = vd_check_cancel(log))
        return error;
    vd_cluster_t *cluster = nullptr;
    if (zr_errstack_t *error = vd_cluster_view_checkout(view, log, number, 0, &cluster))
        return error;
    if (cluster == nullptr)
        return missing("A8F23415");
    zr_errstack_t *error = locate(pool, cluster, b, count, log);
    if (error == nullptr)
        error = read_located(pool, view, cluster, group_key, context, b, count, log);
    // The checkin happens whether or not the read worked, and an earlier error takes precedence
    // over one from the checkin.
    return zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
}

// A damaged header is rebuilt from the body by the verify; the blocklets a damaged body lost
// come back from their copies in other clusters.
zr_errstack_t *repair_cluster(vd_vollerand_t *pool, vd_cluster_view_t *view, uint32_t number,
                              vd_cluster_context_t *context, zr_log_t *log) {
    vd_cluster_t *cluster = nullptr;
    if (zr_errstack_t *error =
            vd_cluster_view_checkout(view, log, number, VD_CLUSTER_CACHE_COMPLETE, &cluster))
        return error;
    if (cluster == nullptr)
        return missing("A8F23415");
    bool corrupt = false;
    zr_errstack_t *error = vd_cluster_view_verify_cluster(view, log, context, cluster, 1, &corrupt);
    // Code 6 from the verify only confirms the damage that led here, so it is dropped and the
    // repair goes on; any other code ends the attempt.
    if (error != nullptr && zr_errstack_get_code(error) == 6) {
        zr_errstack_destroy(error);
        error = nullptr;
    }
    // The cluster is checked in before the repair, which is given its number and not this pointer.
    error = zr_errstack_keep_first(error, vd_cluster_view_checkin(view, cluster));
    if (error != nullptr)
        return error;
    // The result is not examined, because the caller's second read shows whether the blocklets are
    // back.
    uint32_t result = VD_REPAIR_NONE;
    return vd_repair_cluster(pool, view, number, &result, log);
}

} // namespace

zr_errstack_t *vd_retrieve_blocklets_from_cluster(vd_vollerand_t *pool, uint32_t number,
                                                  uint64_t group_key, vd_cluster_context_t *context,
                                                  vd_cluster_view_t *view,
                                                  vd_retrieve_blocklet_t *b, uint32_t count,
                                                  zr_log_t *log) {
    if (number == 0) {
        fill_patterns(b, count);
        return nullptr;
    }
    // A number beyond the highest cluster has nothing to repair, so this code 6 is returned
    // without a second attempt.
    if (number > vd_cluster_view_get_highest_cluster_number(view, log))
        return missing("9F3AD471");
    zr_errstack_t *error = read_cluster(pool, number, group_key, context, view, b, count, log);
    if (error == nullptr || zr_errstack_get_code(error) != 6)
        return error;
    zr_errstack_destroy(error);
    if (zr_errstack_t *repair = repair_cluster(pool, view, number, context, log))
        return repair;
    // The whole read is repeated, lookup included, since indexes found before the repair may no
    // longer hold. Its outcome is final, so a second code 6 reaches the caller and cannot loop.
    return read_cluster(pool, number, group_key, context, view, b, count, log);
}

// Reorders the caller's array and stops at the first run that fails, by which time earlier runs
// have already filled their destinations.
zr_errstack_t *vd_retrieve_blocklets(vd_vollerand_t *pool, vd_cluster_view_t *view,
                                     uint64_t group_key, vd_cluster_context_t *context,
                                     vd_retrieve_blocklet_t *b, uint32_t count, zr_log_t *log) {
    if (count == 0) {
        ZR_ASSERT_FAIL("No data to read.");
        return nullptr;
    }
    vd_retrieve_blocklet_sort(b, count);
    for (uint32_t at = 0; at < count;) {
        // Clusters in the order 0, 0, 7, 7, 7, 9 give runs of 2, 3 and 1 starting at 0, 2 and 5.
        // Sorting inside a run moves only its own entries, so the position stays valid.
        const uint32_t n = vd_retrieve_blocklet_run_length(b, count, at);
        if (zr_errstack_t *error = vd_retrieve_blocklets_from_cluster(
                pool, b[at].cluster, group_key, context, view, b + at, n, log))
            return error;
        at += n;
    }
    return nullptr;
}
