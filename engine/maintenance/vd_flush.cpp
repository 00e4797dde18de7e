// Flushing a pool: each chosen part written or emptied in a fixed order, every one attempted,
// the first failure returned.
#include "engine/maintenance/vd_flush.h"

#include "engine/blob/vd_blob_tree.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_maintenance_parts.h"
#include "engine/maintenance/vd_states.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"

#include <array>

namespace {

// Pairs each flush type with a function of one common signature and runs the chosen ones from a
// table. The functions hide how the parts differ: they skip a part the pool lacks, choose between
// flushing and emptying where both exist, and leave the real work to the part's own module. The
// cluster parts are all reached through the pool's cluster cache. A transaction flush wraps the
// same walk in an operation, while the statistics file also has a path of its own that bypasses
// the table.
struct flush_step {
    vd_flush_type_t type;
    // The part's flush or empty; a part the pool does not hold has nothing to write.
    zr_errstack_t *(*run)(vd_vollerand_t *pool, bool empty, zr_log_t *log);
};

zr_errstack_t *blob_tree(vd_vollerand_t *pool, bool empty, zr_log_t *log) {
    if (pool->blob_tree == nullptr)
        return nullptr;
    return empty ? vd_blob_tree_empty_caches(pool->blob_tree, log)
                 : vd_blob_tree_flush(pool->blob_tree, log);
}

// The empty flag is ignored here, so a request to empty the index flushes it just the same. The
// states, statistics, queue and header index steps do likewise.
zr_errstack_t *index(vd_vollerand_t *pool, bool, zr_log_t *log) {
    return pool->index == nullptr ? nullptr : vd_index_flush(pool->index, log);
}

zr_errstack_t *states(vd_vollerand_t *pool, bool, zr_log_t *log) {
    if (pool->states == nullptr)
        return nullptr;
    return vd_states_write(pool->states, log, pool->statistics, zr_rope_text(pool->states_file));
}

// Writes whether or not the statistics changed, unlike vd_flush_statistics, which leaves that
// decision to vd_statistics_save_if_changed.
zr_errstack_t *statistics(vd_vollerand_t *pool, bool, zr_log_t *log) {
    if (pool->statistics == nullptr)
        return nullptr;
    return vd_statistics_write(pool->statistics, log, pool->statistics_file);
}

zr_errstack_t *reference_count_journal(vd_vollerand_t *, bool, zr_log_t *) {
    // Fails whatever the pool holds. VD_FLUSH_ALL leaves this type and the secondary cluster cache
    // out (0x3FF less 0x080 and 0x020 is 0x35F), so only a caller that names them explicitly gets
    // the error.
    return zr_errstack_create(VD_FLUSH_UNSUPPORTED, "Reference count journal is unsupported.");
}

zr_errstack_t *secondary_cluster_cache(vd_vollerand_t *, bool, zr_log_t *) {
    return zr_errstack_create(VD_FLUSH_UNSUPPORTED, "Secondary cluster cache is unsupported.");
}

zr_errstack_t *cluster_cache(vd_vollerand_t *pool, bool empty, zr_log_t *log) {
    if (pool->cluster_cache == nullptr)
        return nullptr;
    return empty ? vd_maintenance_cache_calls()->drop_clean(pool->cluster_cache, log)
                 : vd_maintenance_cache_calls()->flush(pool->cluster_cache, log);
}

// The table is owned by the cluster cache and has to be fetched through it. NULL means there is no
// cache or the cache returned no table, and callers treat both alike.
vd_cluster_table_t *cluster_table_of(vd_vollerand_t *pool, zr_log_t *log) {
    if (pool->cluster_cache == nullptr)
        return nullptr;
    return vd_maintenance_cache_calls()->get_cluster_table(pool->cluster_cache, log);
}

zr_errstack_t *cluster_table(vd_vollerand_t *pool, bool empty, zr_log_t *log) {
    vd_cluster_table_t *table = cluster_table_of(pool, log);
    if (table == nullptr)
        return nullptr;
    if (!empty)
        return vd_cluster_table_flush(table);
    // Dropping clean runs reports no result, so emptying the table always counts as success.
    vd_cluster_table_drop_clean_runs(table);
    return nullptr;
}

zr_errstack_t *cluster_header_index(vd_vollerand_t *pool, bool, zr_log_t *log) {
    if (pool->cluster_cache == nullptr)
        return nullptr;
    return vd_maintenance_cache_calls()->flush_header_index(pool->cluster_cache, log);
}

zr_errstack_t *cluster_queue(vd_vollerand_t *pool, bool, zr_log_t *log) {
    if (pool->cluster_cache == nullptr)
        return nullptr;
    // This step writes nothing itself: it waits until the cache's queue is idle, and a failure of
    // that wait becomes the step's error.
    return vd_maintenance_cache_calls()->wait_queue_idle(pool->cluster_cache, log);
}

// The order of the steps. The queue is waited for before the header index is synced, so that
// the headers the queue still had to append are in the sync.
constexpr std::array<flush_step, 10> STEPS{{
    {VD_FLUSH_BLOB_TREE, blob_tree},
    {VD_FLUSH_INDEX, index},
    {VD_FLUSH_STATES, states},
    {VD_FLUSH_STATISTICS, statistics},
    {VD_FLUSH_REFERENCE_COUNT_JOURNAL, reference_count_journal},
    {VD_FLUSH_CLUSTER_CACHE, cluster_cache},
    {VD_FLUSH_SECONDARY_CLUSTER_CACHE, secondary_cluster_cache},
    {VD_FLUSH_CLUSTER_TABLE, cluster_table},
    {VD_FLUSH_CLUSTER_QUEUE, cluster_queue},
    {VD_FLUSH_CLUSTER_HEADER_INDEX, cluster_header_index},
}};

// Used only to keep these types out of the progress messages; their steps still run and their
// errors still count.
bool unsupported(vd_flush_type_t type) {
    return type == VD_FLUSH_REFERENCE_COUNT_JOURNAL || type == VD_FLUSH_SECONDARY_CLUSTER_CACHE;
}

} // namespace

// Expects exactly one bit. A combination such as 0x003 matches no case and ends in the assertion.
// The result is a string literal, so the caller must not free it.
const char *vd_flush_type_name(vd_flush_type_t type) {
    switch (type) {
    case VD_FLUSH_BLOB_TREE:
        return "Blob Tree";
    case VD_FLUSH_INDEX:
        return "Index";
    case VD_FLUSH_STATES:
        return "States";
    case VD_FLUSH_STATISTICS:
        return "Statistics";
    case VD_FLUSH_CLUSTER_TABLE:
        return "Cluster Table";
    case VD_FLUSH_SECONDARY_CLUSTER_CACHE:
        return "Secondary Cluster Cache";
    case VD_FLUSH_CLUSTER_HEADER_INDEX:
        return "Cluster Header Index";
    case VD_FLUSH_REFERENCE_COUNT_JOURNAL:
        return "Reference Count Journal";
    case VD_FLUSH_CLUSTER_CACHE:
        return "Cluster Cache";
    case VD_FLUSH_CLUSTER_QUEUE:
        return "Cluster Queue";
    default:
        ZR_ASSERT_FAIL("Invalid flush type  %u.", type);
        return "";
    }
}

// The caller owns the rope. For 0x005 the loop takes bit 0x001, skips 0x002 and takes 0x004,
// giving "Blob Tree, States". Only the exact value VD_FLUSH_ALL gives "All"; VD_FLUSH_KNOWN spells
// out its names, and bits above it are never reached.
zr_rope_t *vd_flush_types_text(uint32_t types) {
    if (types == VD_FLUSH_ALL)
        return zr_rope_create("All");
    zr_rope_t *text = zr_rope_create("");
    bool first = true;
    for (uint32_t bit = 1; bit <= VD_FLUSH_KNOWN; bit <<= 1) {
        if ((types & bit) == 0)
            continue;
        if (!first)
            zr_rope_append(text, ", ");
        zr_rope_append(text, vd_flush_type_name(bit));
        first = false;
    }
    return text;
}

zr_errstack_t *vd_flush(vd_vollerand_t *pool, uint32_t types, bool empty, zr_log_t *log,
                        bool verbose) {
    vd_vollerand_check(pool, ZR_CHECK_NORMAL);
    // Unknown bits are reported and dropped, and the rest goes ahead: 0x405 continues as 0x005.
    if ((types & ~VD_FLUSH_KNOWN) != 0) {
        ZR_ASSERT_FAIL("Unknown flush type: %u.", types);
        types &= VD_FLUSH_KNOWN;
    }
    zr_errstack_t *first = nullptr;
    // The table decides the order, not the bit values: with 0x110 the cluster cache (0x100) runs
    // before the cluster table (0x010).
    for (const flush_step &step : STEPS) {
        if ((types & step.type) == 0)
            continue;
        // The cluster table is a part of the cluster cache, flushed only where there is one.
        if (step.type == VD_FLUSH_CLUSTER_TABLE && cluster_table_of(pool, log) == nullptr)
            continue;
        bool report = verbose && !unsupported(step.type);
        if (report)
            VD_LOG(log, ZR_LOG_INFORMATION, empty ? "Emptying \"%s\" ..." : "Flushing \"%s\" ...",
                   vd_flush_type_name(step.type));
        zr_errstack_t *error = step.run(pool, empty, log);
        if (report)
            VD_LOG(log, ZR_LOG_INFORMATION, error == nullptr ? "Flushed." : "Flush failed.");
        // There is no early exit, so a failed step doesn't keep later parts from being written.
        first = zr_errstack_keep_first(first, error);
    }
    return first;
}

zr_errstack_t *vd_flush_transaction(vd_transaction_t *transaction, uint32_t types, bool empty,
                                    zr_log_t *log) {
    // The operation is finished only if it was started, and then also when the flush failed.
    // Errors from either stage get the same outer message below.
    zr_errstack_t *error = vd_transaction_start_operation(
        transaction, log, nullptr, VD_ACCESS_SHARED_READ, VD_OPERATION_ORDINARY, false);
    if (error == nullptr) {
        error = vd_flush(vd_transaction_get_vollerand(transaction), types, empty, log, true);
        vd_transaction_finish_operation(transaction);
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error flushing the Vollerand.");
    return error;
}

zr_errstack_t *vd_flush_statistics(vd_vollerand_t *pool, zr_log_t *log) {
    vd_vollerand_check(pool, ZR_CHECK_NORMAL);
    if (pool->statistics == nullptr)
        return nullptr;
    return vd_statistics_save_if_changed(pool->statistics, log, pool->statistics_file);
}
