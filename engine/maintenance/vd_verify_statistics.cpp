// Statistics recomputed from the pool's files, BLOB instances and cluster tables, and the live
// statistics corrected from them.
#include "engine/maintenance/vd_verify_statistics.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_flush.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_quarantine.h"

#include <array>
#include <cstring>

namespace {

// Lengths of three runs of consecutive counter ids. Each run is addressed as a base id plus an
// offset, so the fragmentation run covers VD_STAT_FRAGMENTATION + 0 to + 219. A length must match
// the run it describes, because the correction code reads and overwrites every id listed.
constexpr uint32_t FRAGMENTATION_COUNTERS = 220;
constexpr uint32_t FRAGMENTATION_SUMMARY_COUNTERS = 10;
constexpr uint32_t BLOB_SIZE_COUNTERS = 22;

// Counters with an id of their own, as opposed to the runs. Only listed counters are compared and
// corrected; one that is recomputed but missing here would never reach the live statistics.
constexpr uint32_t SINGLE[] = {
    VD_STAT_INPUT_BYTES,
    VD_STAT_INPUT_BLOCKLETS,
    VD_STAT_INPUT_BLOBS,
    VD_STAT_DATA_BYTES,
    VD_STAT_DATA_BLOCKLETS,
    VD_STAT_DATA_BLOBS,
    VD_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES,
    VD_STAT_TENURE_BYTES,
    VD_STAT_TENURE_BLOCKLETS,
    VD_STAT_TENURE_BLOBS,
    VD_STAT_FILTERED_BYTES,
    VD_STAT_FILTERED_BLOCKLETS,
    VD_STAT_FILTERED_BLOBS,
    VD_STAT_DUPLICATE_BYTES,
    VD_STAT_DUPLICATE_BLOCKLETS,
    VD_STAT_DELETED_BYTES,
    VD_STAT_DELETED_BLOCKLETS,
    VD_STAT_DELETED_CLUSTERS,
    VD_STAT_COMPRESS_INPUT_BYTES,
    VD_STAT_COMPRESS_OUTPUT_BYTES,
    VD_STAT_COMPRESS_BLOCKLETS,
    VD_STAT_COMPRESS_TOTAL_INPUT_BYTES,
    VD_STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
    VD_STAT_COMPRESS_TOTAL_BLOCKLETS,
    VD_STAT_BUDGET_LIMITED_BYTES,
    VD_STAT_BUDGET_LIMITED_BLOCKLETS,
    VD_STAT_BUDGET_LIMITED_BLOBS,
    VD_STAT_DISK,
    VD_STAT_SERIALISED_PRE_DATA_BYTES,
    VD_STAT_SERIALISED_POST_DATA_BYTES,
    VD_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT,
    VD_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
    VD_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
};
constexpr uint32_t SINGLE_COUNT = sizeof(SINGLE) / sizeof(SINGLE[0]);
// 33 single ids + 220 + 10 + 22 make 285. Adding or removing an id therefore means changing
// VD_VERIFY_STATISTICS_COUNT as well, or the build stops here.
static_assert(SINGLE_COUNT + FRAGMENTATION_COUNTERS + FRAGMENTATION_SUMMARY_COUNTERS +
                      BLOB_SIZE_COUNTERS ==
                  VD_VERIFY_STATISTICS_COUNT,
              "Unexpected offset value.");

// Builds the id table during compilation: the single ids first, then each run expanded from its
// base. The assertion above ensures that n ends exactly at the array's size; with too few ids the
// tail would keep the zeros of the initialiser and be treated as real ids.
constexpr std::array<uint32_t, VD_VERIFY_STATISTICS_COUNT> make_list() {
    std::array<uint32_t, VD_VERIFY_STATISTICS_COUNT> list{};
    uint32_t n = 0;
    for (uint32_t id : SINGLE)
        list[n++] = id;
    for (uint32_t k = 0; k < FRAGMENTATION_COUNTERS; ++k)
        list[n++] = VD_STAT_FRAGMENTATION + k;
    for (uint32_t k = 0; k < FRAGMENTATION_SUMMARY_COUNTERS; ++k)
        list[n++] = VD_STAT_FRAGMENTATION_SUMMARY + k;
    for (uint32_t k = 0; k < BLOB_SIZE_COUNTERS; ++k)
        list[n++] = VD_STAT_BLOB_SIZE + k;
    return list;
}

constexpr std::array<uint32_t, VD_VERIFY_STATISTICS_COUNT> LIST = make_list();

} // namespace

// Gives out the static table itself, so the caller must not free it. It holds
// VD_VERIFY_STATISTICS_COUNT entries and no end marker.
const uint32_t *vd_verify_statistics_ids() {
    return LIST.data();
}

// Compares only the counters in LIST and stops at the first mismatch; a difference in any other
// counter goes unreported.
bool vd_verify_statistics_differ(vd_statistics_t *a, vd_statistics_t *b) {
    for (uint32_t id : LIST)
        if (vd_statistics_get(a, id) != vd_statistics_get(b, id))
            return true;
    return false;
}

// Corrects live from the recomputed values, allowing for changes made while the verification ran.
// saved must be a copy of live taken before the recomputation began. recomputed is modified too:
// it ends up holding the adjusted targets.
void vd_verify_fix_statistics(zr_log_t *log, vd_statistics_t *saved, vd_statistics_t *live,
                              vd_statistics_t *recomputed) {
    for (uint32_t id : LIST) {
        const int64_t r = vd_statistics_get_max(recomputed, id, 0);
        const int64_t l = vd_statistics_get_max(live, id, 0);
        const int64_t s = vd_statistics_get_max(saved, id, 0);
        // live minus saved is what changed during the run, and it is carried over to the
        // recomputed value. With saved 100, live 107 and recomputed 98 the target is 98 + (107 -
        // 100) = 105, so the error of 2 is removed and the 7 added meanwhile are kept.
        vd_statistics_set(recomputed, log, id, r + (l - s));
    }
    uint32_t wrong = 0;
    // A second pass, because the comparison needs the adjusted targets that the first one stored
    // in recomputed.
    for (uint32_t id : LIST) {
        const int64_t l = vd_statistics_get(live, id);
        const int64_t r = vd_statistics_get(recomputed, id);
        if (l == r)
            continue;
        ++wrong;
        char name[VD_STAT_NAME_SIZE];
        // An id without a name still gets its log line and its correction; only the text shown
        // differs.
        if (!vd_statistics_get_name(id, name))
            std::strcpy(name, "VD_STAT_???");
        VD_LOG(log, ZR_LOG_DEBUG, "Statistic %s was %lld should be %lld. Fixed.", name,
               static_cast<long long>(l), static_cast<long long>(r));
    }
    // With nothing wrong the live statistics are not written at all.
    if (wrong == 0)
        return;
    // One wrong counter is enough to have all listed counters written, including those that
    // already matched.
    for (uint32_t id : LIST)
        vd_statistics_set(live, log, id, vd_statistics_get(recomputed, id));
    VD_LOG(log, ZR_LOG_DEBUG, "%u statistics were incorrect. Fixed.", wrong);
}

// Adds one cluster's share to recomputed: the blocklet table is summed into local totals, which
// are then added in a single call. Calling it twice for the same cluster counts it twice.
void vd_verify_add_cluster_statistics(const vd_cluster_t *cluster, zr_log_t *log,
                                      const vd_settings_t *settings, vd_statistics_t *recomputed) {
    // Only the low 32 bits of the setting are used, and the result is compared with the reference
    // count below. A threshold of 0 would make every blocklet tenured, unreferenced ones included.
    const uint32_t tenure = static_cast<uint32_t>(
        vd_settings_get(settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD) & 0xFFFFFFFF);
    const vd_cluster_blocklets_t *table = vd_cluster_get_blocklets(cluster);
    int64_t deleted = 0, deleted_bytes = 0, duplicate = 0, duplicate_bytes = 0;
    int64_t tenured = 0, tenure_bytes = 0, data = 0, data_bytes = 0;
    int64_t filtered = 0, filtered_bytes = 0, limited = 0, limited_bytes = 0;
    int64_t compress_in = 0, compress_out = 0, compressed = 0;
    int64_t total_in = 0, total_out = 0, total_compressed = 0, pre = 0, post = 0;
    const uint32_t count = vd_cluster_get_blocklet_count(cluster);
    for (uint32_t i = 0; i < count; ++i) {
        vd_cluster_blocklet_t b{};
        vd_cluster_get_blocklet_record(cluster, i, &b);
        const int64_t c = b.reference_count;
        // The length is widened before the 4 is added, so the sum cannot wrap at 32 bits.
        const int64_t len4 = static_cast<int64_t>(b.length) + 4;
        const bool is_compressed = (b.flags & VD_BLOCKLET_FLAG_COMPRESSED) != 0;
        const int64_t compressed_length =
            is_compressed ? vd_cluster_blocklets_get_compressed_length(table, i) : 0;
        // A blocklet without references counts as deleted and is measured by its serialised
        // length; one with references counts as data, measured by second_length. Each blocklet
        // lands in exactly one of the two groups.
        if (c == 0) {
            ++deleted;
            deleted_bytes += b.serialised_length;
        } else {
            ++data;
            data_bytes += b.second_length;
            pre += len4;
            // An uncompressed blocklet adds the same amount before and after, so the gap between
            // pre and post comes from compressed blocklets alone.
            post += is_compressed ? compressed_length : len4;
            if ((b.flags & VD_BLOCKLET_FLAG_BUDGET_LIMITED) != 0) {
                ++limited;
                limited_bytes += b.second_length;
            }
            if (is_compressed) {
                ++compressed;
                compress_in += len4;
                compress_out += compressed_length;
            }
        }
        // Tested outside the branch above, so a flagged blocklet counts here even when nothing
        // references it any more.
        if ((b.flags & VD_BLOCKLET_FLAG_DUPLICATED) != 0) {
            ++duplicate;
            duplicate_bytes += b.second_length;
        }
        // Tenured and filtered exclude each other: a metadata blocklet that reaches the threshold
        // counts once as tenured and no longer as filtered.
        if (b.reference_count >= tenure) {
            ++tenured;
            tenure_bytes += b.second_length;
        } else if ((b.flags & VD_BLOCKLET_FLAG_META_DATA) != 0) {
            // Filtered totals are weighted by references. With a second_length of 1000 and 3
            // references below the threshold this adds 3 blocklets and 3000 bytes; with 0
            // references it adds nothing.
            filtered += c;
            filtered_bytes += static_cast<int64_t>(b.second_length) * c;
        }
        // These totals cover deleted blocklets as well, unlike compress_in and compress_out, and
        // take the output size from the serialised length instead of the compressed length.
        if (is_compressed) {
            ++total_compressed;
            total_in += len4;
            total_out += b.serialised_length;
        }
    }
    // The deleted clusters entry is 1 as soon as a single blocklet lacks references, not only when
    // all do. The disk entry adds the body length to the base that
    // vd_verify_compute_disk_statistic has set. VD_STAT_NONE closes the list, so new entries
    // belong before it.
    const vd_stat_entry_t list[] = {
        {VD_STAT_DELETED_BLOCKLETS, deleted},
        {VD_STAT_DELETED_BYTES, deleted_bytes},
        {VD_STAT_DELETED_CLUSTERS, deleted != 0 ? 1 : 0},
        {VD_STAT_DUPLICATE_BLOCKLETS, duplicate},
        {VD_STAT_DUPLICATE_BYTES, duplicate_bytes},
        {VD_STAT_TENURE_BLOCKLETS, tenured},
        {VD_STAT_TENURE_BYTES, tenure_bytes},
        {VD_STAT_DATA_BLOCKLETS, data},
        {VD_STAT_DATA_BYTES, data_bytes},
        {VD_STAT_FILTERED_BLOCKLETS, filtered},
        {VD_STAT_FILTERED_BYTES, filtered_bytes},
        {VD_STAT_DISK, vd_cluster_get_stored_body_length(cluster)},
        {VD_STAT_BUDGET_LIMITED_BYTES, limited_bytes},
        {VD_STAT_BUDGET_LIMITED_BLOCKLETS, limited},
        {VD_STAT_COMPRESS_INPUT_BYTES, compress_in},
        {VD_STAT_COMPRESS_OUTPUT_BYTES, compress_out},
        {VD_STAT_COMPRESS_BLOCKLETS, compressed},
        {VD_STAT_COMPRESS_TOTAL_INPUT_BYTES, total_in},
        {VD_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, total_out},
        {VD_STAT_COMPRESS_TOTAL_BLOCKLETS, total_compressed},
        {VD_STAT_SERIALISED_PRE_DATA_BYTES, pre},
        {VD_STAT_SERIALISED_POST_DATA_BYTES, post},
        {VD_STAT_NONE, 0},
    };
    vd_statistics_add_list(recomputed, log, list);
}

// Adds one BLOB instance's share to recomputed. The caller counts the instance itself under
// VD_STAT_DATA_BLOBS; this function adds what depends on its references, length and flags.
void vd_verify_add_blob_statistics(vd_blob_t *blob, zr_log_t *log, const vd_settings_t *settings,
                                   vd_statistics_t *recomputed) {
    const int64_t tenure = vd_settings_get(settings, VD_SETTING_BLOB_TENURE_THRESHOLD);
    const int64_t r = static_cast<int64_t>(vd_blob_get_blob_references(blob));
    const int64_t length = static_cast<int64_t>(vd_blob_get_length(blob));
    const int64_t n = static_cast<int64_t>(vd_blob_get_blocklet_count(blob));
    // Input totals count the BLOB once per reference: length 1000, 4 blocklets and 3 references
    // give 3000 bytes, 12 blocklets and 3 BLOBs. Filtered BLOBs are weighted the same way, while
    // tenured and budget limited ones count once per instance.
    vd_statistics_add6(
        recomputed, log, VD_STAT_INPUT_BYTES, length * r, VD_STAT_INPUT_BLOCKLETS, n * r,
        VD_STAT_INPUT_BLOBS, r, VD_STAT_TENURE_BLOBS, r >= tenure ? 1 : 0, VD_STAT_FILTERED_BLOBS,
        vd_blob_test_flag(blob, VD_BLOB_FLAG_FILTERED) ? r : 0, VD_STAT_BUDGET_LIMITED_BLOBS,
        vd_blob_test_flag(blob, VD_BLOB_FLAG_BUDGET_LIMITED) ? 1 : 0);
    // Instances without this flag take no part in the fragmentation, size and non-linear counters
    // below.
    if (!vd_blob_test_flag(blob, VD_BLOB_FLAG_NEW_STATS))
        return;
    const vd_blob_header_t *header = vd_blob_get_header(blob);
    vd_statistics_add_fragmentation(recomputed, log, static_cast<uint64_t>(length),
                                    vd_blob_header_get_unique_cluster_count(header));
    const int64_t non_linear = static_cast<int64_t>(vd_blob_header_get_non_linear_count(header));
    // The counter to raise is picked by length and grows by the references, so an instance
    // referenced 3 times adds 3 to its size counter. The fragmentation call above is made once per
    // instance, whatever the references.
    vd_statistics_add3(recomputed, log,
                       vd_statistics_blob_size_index(static_cast<uint64_t>(length)), r,
                       VD_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, r * length,
                       VD_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, r * non_linear);
}

// Sets the part of the disk usage that lies outside the cluster bodies. It overwrites the counter
// instead of adding to it, so it must run before vd_verify_blocklet_statistics; run afterwards, it
// would wipe out the body lengths already added. On an error the counter is left alone.
zr_errstack_t *vd_verify_compute_disk_statistic(vd_vollerand_t *pool, zr_log_t *log,
                                                vd_cluster_view_t *view,
                                                vd_statistics_t *recomputed) {
    uint64_t metadata = 0;
    uint64_t blob_tree = 0;
    if (zr_errstack_t *error = vd_cluster_view_get_metadata_size(view, log, &metadata))
        return error;
    if (zr_errstack_t *error = vd_blob_tree_get_size(vd_vollerand_get_blob_tree(pool), &blob_tree))
        return error;
    zr_quarantine_t *quarantine = vd_vollerand_get_quarantine(pool);
    // The settings and the states count double, the statistics once. Their sizes are widened to 64
    // bits before the doubling, so that it cannot wrap. A pool without a quarantine adds 0 for it.
    const uint64_t disk =
        metadata + blob_tree + vd_index_get_disk_size(vd_vollerand_get_index(pool)) +
        vd_master_journal_size(vd_vollerand_get_master_journal(pool)) +
        (quarantine != nullptr ? zr_quarantine_usage(quarantine) : 0) + 50 +
        2 * uint64_t{vd_settings_serialised_size(vd_vollerand_get_settings(pool))} +
        2 * uint64_t{vd_states_serialised_size(vd_vollerand_get_states(pool))} +
        vd_statistics_serialised_size(vd_vollerand_get_statistics(pool));
    vd_statistics_set(recomputed, log, VD_STAT_DISK, static_cast<int64_t>(disk));
    return nullptr;
}

// Walks all BLOB instances of the tree and adds each to recomputed. After an error recomputed
// holds only part of the totals, so the caller must not use it for a correction.
zr_errstack_t *vd_verify_blob_statistics(vd_vollerand_t *pool, zr_log_t *log, zr_observe_t *parent,
                                         vd_statistics_t *recomputed) {
    vd_blob_tree_iterator_t *it =
        vd_blob_tree_iterator_create(vd_vollerand_get_blob_tree(pool), nullptr, VD_BLOB_LOCK_WRITE);
    zr_progress_t *progress = vd_progress_create(log, "Verifying BLOB statistics",
                                                 vd_blob_tree_iterator_get_count(it), parent);
    vd_progress_start(progress);
    const vd_settings_t *settings = vd_vollerand_get_settings(pool);
    uint64_t instances = 0;
    zr_errstack_t *error = nullptr;
    for (;;) {
        vd_blob_t *blob = nullptr;
        // An error and a null BLOB both end the walk; a null BLOB without an error is the normal
        // end.
        if ((error = vd_blob_tree_iterator_next(it, log, &blob)) != nullptr || blob == nullptr)
            break;
        // Every stored instance is one BLOB, as the store counts it when it files the instance's
        // record and a delete takes it away again: counting a tag's instances once would make
        // each verify "fix" the counter below what those deletes later subtract.
        vd_statistics_add2(recomputed, log, VD_STAT_DATA_BLOBS, 1,
                           VD_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES,
                           vd_blob_test_flag(blob, VD_BLOB_FLAG_FULL_HASH) ? 1 : 0);
        vd_verify_add_blob_statistics(blob, log, settings, recomputed);
        // Each BLOB handed out by the iterator is released here, after its last use and before the
        // next is fetched.
        vd_blob_destroy(blob);
        vd_progress_update(progress, ++instances);
    }
    // Reached on success and failure alike, so the progress is closed with the outcome and both
    // objects are freed before the error goes to the caller.
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    vd_blob_tree_iterator_destroy(it);
    return error;
}

// Walks the clusters of the view and adds each one's blocklet totals to recomputed. As with the
// BLOB walk, an error leaves partial totals behind.
zr_errstack_t *vd_verify_blocklet_statistics(vd_vollerand_t *pool, zr_log_t *log,
                                             zr_observe_t *parent, vd_cluster_view_t *view,
                                             vd_statistics_t *recomputed) {
    vd_cluster_iterator_t *it = nullptr;
    if (zr_errstack_t *error = vd_cluster_iterator_create_logged(view, &it))
        return error;
    uint32_t total = 0;
    // A failed count does not return at once: the loop is skipped, and the progress is still
    // created and finished with that error, so there is a single way out that frees everything.
    zr_errstack_t *error = vd_cluster_iterator_count(it, &total);
    zr_progress_t *progress =
        vd_progress_create(log, "Verifying blocklet statistics", total, parent);
    vd_progress_start(progress);
    const vd_settings_t *settings = vd_vollerand_get_settings(pool);
    uint64_t done = 0;
    while (error == nullptr) {
        uint32_t number = 0;
        // Number 0 marks the end of the clusters, so it is never checked out.
        if ((error = vd_cluster_iterator_next(it, &number)) != nullptr || number == 0)
            break;
        vd_cluster_t *cluster = nullptr;
        if ((error = vd_cluster_view_checkout(view, log, number, VD_CLUSTER_CACHE_PEEK,
                                              &cluster)) != nullptr)
            break;
        // A checkout can succeed without giving a cluster; such a number adds nothing to the
        // statistics but still moves the progress on.
        if (cluster != nullptr) {
            vd_verify_add_cluster_statistics(cluster, log, settings, recomputed);
            // The cluster is checked in only after its table has been read. An error from this
            // call ends the loop at its next test.
            error = vd_cluster_view_checkin(view, cluster);
        }
        vd_progress_update(progress, ++done);
    }
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    vd_cluster_iterator_destroy(it);
    return error;
}

// Runs the recomputation in steps, each only if those before it succeeded. The live statistics are
// therefore corrected only from complete totals; any earlier failure leaves them as they were.
zr_errstack_t *vd_verify_statistics(vd_vollerand_t *pool, zr_log_t *log, zr_observe_t *parent,
                                    vd_cluster_view_t *view) {
    VD_LOG(log, ZR_LOG_NOTICE, "Verifying statistics...");
    vd_statistics_t *live = vd_vollerand_get_statistics(pool);
    vd_statistics_t *recomputed = nullptr;
    vd_statistics_t *saved = nullptr;
    zr_errstack_t *error = vd_statistics_create(&recomputed);
    if (error == nullptr)
        error = vd_statistics_duplicate(&saved, live);
    if (error == nullptr)
        error = vd_verify_compute_disk_statistic(pool, log, view, recomputed);
    if (error == nullptr)
        error = vd_verify_blob_statistics(pool, log, parent, recomputed);
    if (error == nullptr)
        error = vd_verify_blocklet_statistics(pool, log, parent, view, recomputed);
    if (error == nullptr) {
        vd_verify_fix_statistics(log, saved, live, recomputed);
        // The corrected counters are flushed straight away. If the flush fails, its error is
        // returned although the statistics in memory have already been corrected.
        error = vd_flush(pool, VD_FLUSH_STATISTICS, false, log, false);
    }
    // Either object may still be null here if its creation failed, and both are freed whatever the
    // outcome.
    if (saved != nullptr)
        vd_statistics_destroy(saved);
    if (recomputed != nullptr)
        vd_statistics_destroy(recomputed);
    return error;
}
