// The open of a local pool: its components made one after the other in the order the close
// reverses, each step one function of the table below.
#include "engine/pool/vd_vollerand.h"
#include "engine/pool/vd_vollerand_int.h"

#include "engine/blob/vd_blob_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/index/vd_cycle.h"
#include "engine/index/vd_index.h"
#include "engine/index/vd_pattern_blocklet_matcher.h"
#include "engine/maintenance/vd_integrity.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify.h"
#include "engine/maintenance/vd_verify_scrub.h"
#include "engine/maintenance/vd_work_queue.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_retrieve_queue.h"
#include "utility/core/zr_quarantine.h"

#include <string>

namespace {

// The number of BLOBs whose tags the BLOB space tracks at once.
constexpr uint32_t BLOB_SPACE_SIZE = 16;
// The fixed-length parser cuts every blocklet at its mean length; the others cut a run of one
// byte value at their maximum.
constexpr int64_t FIXED_PARSER = 0;

struct open_run {
    vd_vollerand_t *pool;
    zr_log_t *log;
    std::string root;
    bool unclean = false; // the lock file was there before this open took it
};

using open_step = zr_errstack_t *(*)(open_run &run);

// A root is a pool once its settings file is in place: create renames it there last.
zr_errstack_t *check_root(open_run &run) {
    if (zr_errstack_t *error = vd_vollerand_check_root(run.root.c_str()))
        return error;
    uint32_t exists = 0;
    zr_errstack_t *error = vd_wrapper_file_exists(nullptr, run.log, true,
                                                  zr_rope_text(run.pool->settings_file), &exists);
    if (error == nullptr && exists == 0)
        error = zr_errstack_create(VD_ERROR_IO, "Critical files were not found in \"%s\".",
                                   run.root.c_str());
    return error;
}

// A lock file left on disk is a pool that was not closed cleanly: a clean close deletes it.
zr_errstack_t *lock(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    const char *path = zr_rope_text(pool->lock_file);
    uint32_t exists = 0;
    if (zr_errstack_t *error = vd_wrapper_file_exists(nullptr, run.log, true, path, &exists))
        return error;
    if (zr_errstack_t *error =
            vd_wrapper_lock_pool(nullptr, true, path, run.log, &pool->lock_handle))
        return error;
    run.unclean = exists != 0;
    // The lock file must outlive a crash, or that crash would pass for a clean close.
    const std::string admin = run.root + "admin";
    return vd_wrapper_sync_directory(nullptr, run.log, true, admin.c_str());
}

zr_errstack_t *load_statistics(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    if (zr_errstack_t *error = vd_statistics_create(&pool->statistics))
        return error;
    return vd_statistics_load(pool->statistics, run.log, pool->statistics_file);
}

zr_errstack_t *load_settings(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    bool upgraded = false;
    zr_errstack_t *error = vd_settings_read_file(pool->statistics, run.log, pool->settings,
                                                 zr_rope_text(pool->settings_file), &upgraded);
    if (error == nullptr)
        error = vd_settings_verify_all(pool->settings, nullptr);
    if (error != nullptr)
        return error;
    vd_settings_copy(pool->settings, pool->pending);
    pool->blocklet_hash_length = vd_settings_get_hash_length(pool->settings);
    pool->signature_function = vd_settings_get_signature_function(pool->settings);
    pool->compression_function =
        static_cast<uint32_t>(vd_settings_get(pool->settings, VD_SETTING_COMPRESSION_FUNCTION));
    // Every BLOB store, retrieve, query, reference increment and delete is logged at its own
    // level; which of those lines are written is the log's severity to decide.
    pool->log_blob_operations = 1;
    return nullptr;
}

zr_errstack_t *load_states(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    if (zr_errstack_t *error = vd_states_create(run.log, &pool->states))
        return error;
    zr_errstack_t *error = vd_states_load(pool->states, run.log, pool->statistics,
                                          zr_rope_text(pool->states_file), false);
    if (error == nullptr)
        vd_states_get_initial_compression_function(pool->states, pool->settings);
    return error;
}

zr_errstack_t *open_quarantine(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    const std::string directory = run.root + "quarantine";
    const int64_t quota = vd_settings_get(pool->settings, VD_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA);
    return zr_quarantine_create(directory.c_str(), quota > 0 ? uint64_t(quota) : 0,
                                &pool->quarantine);
}

zr_errstack_t *create_access(open_run &run) {
    return vd_access_create(&run.pool->access, run.pool);
}

zr_errstack_t *open_master_journal(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    return vd_master_journal_open(run.log, run.root.c_str(), pool->settings, pool->statistics,
                                  pool->states, zr_rope_text(pool->states_file), pool->quarantine,
                                  &pool->master_journal);
}

zr_errstack_t *create_integrity(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    return vd_integrity_create(pool->master_journal, run.log, pool->statistics, pool->states,
                               run.unclean, &pool->integrity);
}

zr_errstack_t *open_index(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    const int64_t mode = vd_settings_get(pool->settings, VD_SETTING_INDEX_CACHE_MODE);
    zr_errstack_t *error =
        vd_index_open(run.log, pool->statistics, pool->states, zr_rope_text(pool->index_directory),
                      pool->settings, static_cast<uint32_t>(mode), &pool->index);
    if (error != nullptr)
        return error;
    const int64_t minimum = vd_settings_get(pool->settings, VD_SETTING_INDEX_MIN_SIZE);
    uint32_t recreated = 0;
    return vd_index_load(pool->index, run.log, minimum > 0 ? uint64_t(minimum) : 0, 1, nullptr,
                         &recreated);
}

zr_errstack_t *create_cluster_cache(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    return vd_cluster_cache_create(run.log, pool->statistics, pool->states,
                                   pool->clusters_directory, pool->settings, pool->integrity,
                                   pool->quarantine, true, &pool->cluster_cache);
}

// Before the BLOB tree: the tree queues its repairs on the work queue, which the close ends
// before it closes the tree.
zr_errstack_t *create_work_queue(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    return vd_work_queue_create(pool->settings, pool->statistics, run.log, &pool->work_queue);
}

zr_errstack_t *open_blob_tree(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    zr_errstack_t *error = vd_blob_tree_open(
        &pool->blob_tree, pool->work_queue, 0, run.log, pool->signature_function, run.root.c_str(),
        pool->settings, pool->statistics, pool->states, BLOB_SPACE_SIZE);
    if (error == nullptr)
        error = vd_blob_tree_open_sub_trees(pool->blob_tree);
    return error;
}

// After the BLOB tree: every read of stored blocklet data goes through it.
zr_errstack_t *create_retrieve_queue(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    return vd_retrieve_queue_create(pool->settings, pool->states, run.log, &pool->retrieve_queue);
}

zr_errstack_t *create_parser(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    pool->parser = vd_settings_create_parser(pool->settings);
    const bool fixed = vd_settings_get(pool->settings, VD_SETTING_BLOCKLET_PARSER) == FIXED_PARSER;
    const int64_t length =
        vd_settings_get(pool->settings, fixed ? VD_SETTING_MEAN_BLOCKLET_LENGTH
                                              : VD_SETTING_MAXIMUM_BLOCKLET_LENGTH);
    pool->pattern_matcher = vd_pattern_blocklet_matcher_create(
        static_cast<uint32_t>(length), static_cast<int32_t>(pool->signature_function));
    return nullptr;
}

// After an unclean stop, before other work reaches the pool: what the journals left open is
// checked and repaired, and the pool marked clean. A verify that cannot finish leaves the pool
// marked unclean for a later verify; the pool opens all the same.
zr_errstack_t *verify_after_recovery(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    if (!vd_integrity_is_checking(pool->integrity))
        return nullptr;
    vd_transaction_t *transaction = nullptr;
    zr_errstack_t *error = vd_transaction_create(pool, run.log, &transaction);
    uint32_t corrupt = 0;
    if (error == nullptr) {
        error =
            vd_verify_after_recovery(pool, run.log, vd_transaction_get_cluster_view(transaction),
                                     pool->master_journal, pool->observe, &corrupt);
        error = zr_errstack_keep_first(error, vd_transaction_destroy(transaction, run.log));
    }
    if (error != nullptr) {
        zr_log_write_with_errstack(run.log, ZR_LOG_ERROR, error, __FILE__, __func__, __LINE__,
                                   "The verify after the recovery did not finish: the Vollerand "
                                   "stays marked as uncleanly shut down until a verify completes.");
        zr_errstack_destroy(error);
    } else if (corrupt != 0) {
        VD_LOG(run.log, ZR_LOG_WARNING,
               "The verify after the recovery found corrupt BLOBs; they are marked \"Possibly "
               "Corrupt\".");
    }
    return nullptr;
}

// StoreCompactClusters changed since the pool last ran: the clusters that skipped compaction
// under the old value are put right in the cluster table before stores reach them. A pass that
// fails leaves the stored state as it was, so the next open tries again; the pool opens anyway.
zr_errstack_t *verify_reuse_table(open_run &run) {
    vd_vollerand_t *pool = run.pool;
    if (!vd_cluster_cache_compaction_setting_changed(pool->settings, pool->states))
        return nullptr;
    vd_transaction_t *transaction = nullptr;
    zr_errstack_t *error = vd_transaction_create(pool, run.log, &transaction);
    if (error == nullptr) {
        error = vd_verify_cluster_reuse_table(
            pool, run.log, vd_transaction_get_cluster_view(transaction), pool->observe);
        error = zr_errstack_keep_first(error, vd_transaction_destroy(transaction, run.log));
    }
    if (error != nullptr) {
        zr_log_write_with_errstack(run.log, ZR_LOG_ERROR, error, __FILE__, __func__, __LINE__,
                                   "The cluster table could not be brought in line with the "
                                   "changed compaction setting; the next open tries again.");
        zr_errstack_destroy(error);
    }
    return nullptr;
}

zr_errstack_t *create_verify_scrub(open_run &run) {
    return vd_verify_scrub_create(run.pool, run.log, &run.pool->verify_scrub);
}

zr_errstack_t *register_pool(open_run &run) {
    vd_vollerand_registry_add(vd_vollerand_registry(), run.pool);
    return nullptr;
}

// The open's steps in order; the close releases what they make in the reverse order.
// clang-format off
constexpr open_step OPEN_STEPS[] = {
    check_root,           // before anything is touched: a root without settings is no pool
    lock,                 // 10002 while another process holds the pool
    load_statistics,
    load_settings,
    load_states,
    open_quarantine,
    create_access,
    open_master_journal,
    create_integrity,     // an unclean shutdown is counted and logged here
    open_index,
    create_cluster_cache,
    create_work_queue,
    open_blob_tree,
    create_retrieve_queue,
    create_parser,        // with the pattern matcher
    verify_after_recovery, // only after an unclean stop
    verify_reuse_table,   // only after StoreCompactClusters changed
    create_verify_scrub,  // its jobs reach every component above
    register_pool,        // last: the memory hook may reach every component from then on
};
// clang-format on

} // namespace

zr_errstack_t *vd_vollerand_open(vd_vollerand_t *pool, zr_log_t *log) {
    vd_vollerand_check(pool, ZR_CHECK_NORMAL);
    if (!vd_library_is_initialised())
        return zr_errstack_create(VD_VOLLERAND_WRONG_STATE,
                                  "The Vollerand library is not initialised.");
    // The components log through the caller's log for as long as the pool is open.
    if (log == nullptr)
        return zr_errstack_create(VD_VOLLERAND_WRONG_STATE, "No log given to the Vollerand.");
    if (pool->statistics != nullptr || pool->lock_handle != nullptr)
        return zr_errstack_create(VD_VOLLERAND_WRONG_STATE, "The Vollerand is already open.");
    open_run run{pool, log, zr_rope_text(pool->root_directory)};
    zr_errstack_t *error = nullptr;
    for (open_step step : OPEN_STEPS)
        if ((error = step(run)) != nullptr)
            break;
    if (error == nullptr)
        return nullptr;
    // Undone is only what this open made; a lock file it found stays for the next open.
    if (zr_errstack_t *undone = vd_vollerand_release(pool, false, !run.unclean, log))
        zr_errstack_destroy(undone);
    zr_errstack_add(error, "Error opening the Vollerand at \"%s\".", run.root.c_str());
    return error;
}
