// The pool object: creation, accessors, checks, settings changes and the close.
#include "engine/pool/vd_vollerand.h"
#include "engine/pool/vd_vollerand_int.h"

#include "engine/blob/vd_blob_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_header_log_format.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_maintenance_parts.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify_scrub.h"
#include "engine/session/vd_access.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_retrieve_queue.h"
#include "filters/parser/blocklet_parser.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_pathname.h"
#include "utility/core/zr_pid_file.h"
#include "utility/core/zr_quarantine.h"

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t SIZE_FIELD = 1048576;

// Joins without adding a separator, so the root must already end in a slash: "/pool/" gives
// "/pool/blobs/", while "/pool" would give "/poolblobs/". vd_vollerand_directory_of brings a root
// into that form.
zr_rope_t *path_of(const char *root, const char *name) {
    return zr_rope_create_printf("%s%s", root, name);
}

// A rope that was never set counts as empty too, so the check reports a missing path and a blank
// one alike.
bool empty(const zr_rope_t *text) {
    return text == nullptr || zr_rope_is_empty(text);
}

// Lets the accessors test the pool and read a field in one expression. The guards-only strength
// keeps that to two comparisons, without looking at the paths or the settings on each call.
const vd_vollerand_t *checked(const vd_vollerand_t *pool) {
    vd_vollerand_check(pool, ZR_CHECK_GUARDS);
    return pool;
}

// The first error is kept; later ones are dropped.
void keep(zr_errstack_t **first, zr_errstack_t *next) {
    *first = zr_errstack_keep_first(*first, next);
}

} // namespace

// Builds the bare pool: paths, two settings objects and the observe object. The index, caches,
// queues and other components stay null here. The root is taken as given and must end in a slash,
// because each path is made by plain joining.
vd_vollerand_t *vd_vollerand_create(const char *root) {
    auto *pool = static_cast<vd_vollerand_t *>(zr_mem_alloc(sizeof(vd_vollerand_t)));
    // Zeroing makes each component pointer null. vd_vollerand_release tells by those nulls which
    // parts exist, so it can also close a pool that was only partly opened.
    memset(static_cast<void *>(pool), 0, sizeof *pool);
    pool->head_guard = VD_VOLLERAND_HEAD;
    pool->root_directory = zr_rope_create(root);
    pool->blobs_directory = path_of(root, "blobs/");
    pool->clusters_directory = path_of(root, "clusters/");
    pool->index_directory = path_of(root, "index/");
    pool->settings_file = path_of(root, "admin/settings.dat");
    pool->statistics_file = path_of(root, "admin/statistics.dat");
    pool->states_file = path_of(root, "admin/states.dat");
    pool->lock_file = path_of(root, "admin/file_lock.txt");
    pool->settings = vd_settings_create();
    // Scratch copy for settings changes: new values are applied and validated here before
    // pool->settings is touched.
    pool->pending = vd_settings_create();
    // Twice what the memory bank has allocated at this moment, the settings and paths above
    // included. With 10 MB allocated the baseline is 20 MB. vd_vollerand_estimate_memory starts
    // from this figure, so moving the line changes the estimate.
    pool->baseline_memory = 2 * zr_mem_bank_get_allocated(zr_mem_get_bank());
    pool->size_field = SIZE_FIELD;
    if (zr_errstack_t *error = zr_observe_create(&pool->observe)) {
        zr_errstack_destroy(error);
        ZR_ASSERT_FAIL("Failed to create observe object.");
    }
    // Both guards and all paths must be in place before the check below, which tests each of them.
    pool->tail_guard = VD_VOLLERAND_TAIL;
    vd_vollerand_check(pool, ZR_CHECK_NORMAL);
    return pool;
}

// Frees only what vd_vollerand_create made. The components belong to vd_vollerand_release, which
// has to run first on an opened pool, since it still needs the settings and the file paths that
// are freed here.
void vd_vollerand_destroy(vd_vollerand_t *pool) {
    vd_vollerand_check(pool, ZR_CHECK_GUARDS);
    vd_settings_destroy(pool->settings);
    vd_settings_destroy(pool->pending);
    for (zr_rope_t *text : {pool->root_directory, pool->blobs_directory, pool->clusters_directory,
                            pool->index_directory, pool->settings_file, pool->statistics_file,
                            pool->states_file, pool->lock_file})
        zr_rope_destroy(text);
    if (pool->observe != nullptr)
        zr_observe_destroy(pool->observe);
    // The dead values make a later check through a stale pointer fail on its guards, as long as
    // the memory has not been reused.
    pool->head_guard = VD_VOLLERAND_HEAD_DEAD;
    pool->tail_guard = VD_VOLLERAND_TAIL_DEAD;
    zr_mem_free(pool);
}

// Works at two strengths. ZR_CHECK_GUARDS compares the guard words only; ZR_CHECK_NORMAL also
// requires all eight paths to be non-empty and checks both settings objects. The components are
// not looked at, so a pool that is not open passes as well.
void vd_vollerand_check(const vd_vollerand_t *pool, uint32_t strength) {
    if (pool == nullptr) {
        ZR_ASSERT_FAIL("NULL!");
        return;
    }
    if (pool->head_guard != VD_VOLLERAND_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (pool->tail_guard != VD_VOLLERAND_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
    if (strength == ZR_CHECK_GUARDS)
        return;
    // An unknown strength is reported only after the guards were tested, so a damaged pool shows
    // up as such first.
    if (strength != ZR_CHECK_NORMAL) {
        ZR_ASSERT_FAIL("Unknown strength argument.");
        return;
    }
    const struct {
        const zr_rope_t *text;
        const char *message;
    } texts[] = {
        {pool->root_directory, "Root dir."},        {pool->blobs_directory, "BLOBs dir."},
        {pool->clusters_directory, "Cluster dir."}, {pool->index_directory, "Index dir."},
        {pool->settings_file, "Settings file."},    {pool->lock_file, "Lock file."},
        {pool->states_file, "States file."},        {pool->statistics_file, "Statistic file."}};
    for (const auto &t : texts)
        if (empty(t.text))
            ZR_ASSERT_FAIL("%s", t.message);
    vd_settings_check(pool->settings);
    vd_settings_check(pool->pending);
}

// Like the getters below, answers the pointer as it stands: null until the component is set and
// again after vd_vollerand_release. Ownership stays with the pool.
vd_access_t *vd_vollerand_get_access(const vd_vollerand_t *pool) {
    return checked(pool)->access;
}
vd_blob_tree_t *vd_vollerand_get_blob_tree(const vd_vollerand_t *pool) {
    return checked(pool)->blob_tree;
}
vd_cluster_cache_t *vd_vollerand_get_cluster_cache(const vd_vollerand_t *pool) {
    return checked(pool)->cluster_cache;
}
uint32_t vd_vollerand_get_compression_function(const vd_vollerand_t *pool) {
    return checked(pool)->compression_function;
}
uint32_t vd_vollerand_get_signature_function(const vd_vollerand_t *pool) {
    return checked(pool)->signature_function;
}
uint32_t vd_vollerand_get_blocklet_hash_length(const vd_vollerand_t *pool) {
    return checked(pool)->blocklet_hash_length;
}
vd_index_t *vd_vollerand_get_index(const vd_vollerand_t *pool) {
    return checked(pool)->index;
}
vd_integrity_t *vd_vollerand_get_integrity(const vd_vollerand_t *pool) {
    return checked(pool)->integrity;
}
zr_quarantine_t *vd_vollerand_get_quarantine(const vd_vollerand_t *pool) {
    return checked(pool)->quarantine;
}
uint32_t vd_vollerand_get_log_blob_operations(const vd_vollerand_t *pool) {
    return checked(pool)->log_blob_operations;
}
vd_master_journal_t *vd_vollerand_get_master_journal(const vd_vollerand_t *pool) {
    return checked(pool)->master_journal;
}
blocklet_parser_t *vd_vollerand_get_parser(const vd_vollerand_t *pool) {
    return checked(pool)->parser;
}
vd_statistics_t *vd_vollerand_get_statistics(const vd_vollerand_t *pool) {
    return checked(pool)->statistics;
}
vd_states_t *vd_vollerand_get_states(const vd_vollerand_t *pool) {
    return checked(pool)->states;
}
vd_retrieve_queue_t *vd_vollerand_get_retrieve_queue(const vd_vollerand_t *pool) {
    return checked(pool)->retrieve_queue;
}
vd_work_queue_t *vd_vollerand_get_work_queue(const vd_vollerand_t *pool) {
    return checked(pool)->work_queue;
}
vd_pattern_blocklet_matcher_t *vd_vollerand_get_pattern_matcher(const vd_vollerand_t *pool) {
    return checked(pool)->pattern_matcher;
}
// The live settings, not a copy. vd_vollerand_change_settings copies new values into this same
// object, so the pointer stays valid until the pool is destroyed, but the values behind it can
// change.
vd_settings_t *vd_vollerand_get_settings(const vd_vollerand_t *pool) {
    return checked(pool)->settings;
}

// Goes by the function number kept in the pool itself, not by the compression setting; 0 means no
// compression.
bool vd_vollerand_is_compressed(const vd_vollerand_t *pool) {
    return checked(pool)->compression_function != 0;
}

uint32_t vd_vollerand_get_blob_tag_length(const vd_vollerand_t *pool) {
    return vd_settings_get_blob_tag_length(checked(pool)->settings);
}

int64_t vd_vollerand_get_setting(const vd_vollerand_t *pool, uint32_t id) {
    return vd_settings_get(checked(pool)->settings, id);
}

// The path is appended, so the caller must pass an empty rope or the result would carry the old
// text in front.
void vd_vollerand_get_root_directory(const vd_vollerand_t *pool, zr_rope_t *text) {
    checked(pool);
    if (!zr_rope_is_empty(text))
        ZR_ASSERT_FAIL("Arg rope.");
    zr_rope_append_rope(text, pool->root_directory);
}

const char *vd_vollerand_get_settings_path(const vd_vollerand_t *pool) {
    return zr_rope_text(checked(pool)->settings_file);
}

// True only between start and stop: the thread exists, has reported itself running and has not
// been told to stop. A pool that is stopping answers false although its thread may still be
// working.
bool vd_vollerand_is_running(const vd_vollerand_t *pool) {
    checked(pool);
    return pool->thread != nullptr && pool->running_word != 0 && pool->stopping_word == 0;
}

int64_t vd_vollerand_get_index_cache_mode(const vd_vollerand_t *pool) {
    return vd_index_get_cache_mode(checked(pool)->index);
}

uint64_t vd_vollerand_get_mode_cycle_count(const vd_vollerand_t *pool, uint32_t mode) {
    return vd_index_get_mode_cycle_count(checked(pool)->index, mode);
}

// Asks one source at a time: the cluster cache gets its turn only when the index had nothing to
// release. Answers 1 if either gave something up, 0 if neither did. Both components must be
// present, which is why release takes the pool off the registry before closing them.
int vd_vollerand_release_memory(vd_vollerand_t *pool) {
    checked(pool);
    if (vd_index_release_memory(pool->index) != 0)
        return 1;
    return vd_cluster_cache_release_memory(pool->cluster_cache) != 0 ? 1 : 0;
}

// Adds up the baseline, the configured sizes of the cluster caches and queue, the index's actual
// memory and the largest set of stream buffers. The two statistics calls must come first, because
// the sum reads index_memory from the report they fill.
void vd_vollerand_estimate_memory(const vd_vollerand_t *pool, vd_memory_report_t *report) {
    checked(pool);
    memset(report, 0, sizeof *report);
    vd_index_get_statistics(pool->index, report);
    vd_cluster_cache_get_statistics(pool->cluster_cache, report);
    // Every setting as the unsigned 64-bit count it stands for: caches of up to 2 GiB each
    // add up past 32 bits.
    auto setting = [pool](uint32_t id) {
        int64_t v = vd_settings_get(pool->settings, id);
        // A negative setting counts as 0; cast directly it would wrap to a huge unsigned number
        // and swamp the sum.
        return v > 0 ? static_cast<uint64_t>(v) : 0;
    };
    uint64_t blocklets = setting(VD_SETTING_BLOCKLET_BUFFER_SIZE);
    // Only the most demanding operation is counted, not the sum of all. With a blocklet buffer of
    // 1 MB, store 4, retrieve 8, retrieve stream 6 and delete 2, the candidates are 5, 9, 6 and 3
    // MB, so 9 MB enters the estimate. The retrieve stream size is compared without the blocklet
    // buffer.
    uint64_t buffers = setting(VD_SETTING_STORE_BUFFER_SIZE) + blocklets;
    for (uint64_t candidate : {setting(VD_SETTING_RETRIEVE_BUFFER_SIZE) + blocklets,
                               setting(VD_SETTING_RETRIEVE_STREAM_BUFFER_SIZE),
                               setting(VD_SETTING_DELETE_BUFFER_SIZE) + blocklets})
        if (candidate > buffers)
            buffers = candidate;
    report->estimate = pool->baseline_memory + setting(VD_SETTING_CLUSTER_HEADER_CACHE_SIZE) +
                       setting(VD_SETTING_CLUSTER_BODY_CACHE_SIZE) +
                       setting(VD_SETTING_CLUSTER_QUEUE_SIZE) + report->index_memory + buffers;
}

// Answers an error once the limit is reached, not only when it is passed: with a limit of 1000
// bytes, 999 used is accepted and 1000 is refused. A limit of 0 means unlimited, and without
// statistics there is no usage to compare, so both answer null.
zr_errstack_t *vd_vollerand_check_disk_usage(const vd_vollerand_t *pool) {
    checked(pool);
    int64_t limit = vd_settings_get(pool->settings, VD_SETTING_MAX_DISK);
    if (limit == 0 || pool->statistics == nullptr)
        return nullptr;
    int64_t used = vd_statistics_get(pool->statistics, VD_STAT_DISK);
    if (used < limit)
        return nullptr;
    return zr_errstack_create(10013,
                              "Vollerand disk usage limit exceeded:\nCurrent usage = %" PRId64
                              " bytes, MaxDisk = %" PRId64 " bytes.",
                              used, limit);
}

// Tests the syntax before asking the file system, and gives each failure its own code: 4 for a
// malformed path, VD_ERROR_IO when the query itself fails, 10003 when the directory is not there.
zr_errstack_t *vd_vollerand_check_directory(const char *root) {
    uint32_t length = static_cast<uint32_t>(strlen(root));
    if (const char *reason = zr_dirpath_check_absolute(root, length)) {
        zr_errstack_t *error = zr_errstack_create(4, "%s", reason);
        zr_errstack_add(error,
                        "The string \"%s\" is not a syntactically valid directory "
                        "specification.",
                        root);
        return error;
    }
    uint32_t exists = 0;
    if (zr_errstack_t *error = zr_filemisc_directory_exists(root, &exists)) {
        zr_errstack_set_code(error, VD_ERROR_IO);
        return error;
    }
    if (exists == 0)
        return zr_errstack_create(10003, "No directory found at \"%s\".", root);
    return nullptr;
}

// Gives the form the path joins rely on: "/pool" becomes "/pool/", "/pool/" stays as it is, and an
// empty string becomes "/".
std::string vd_vollerand_directory_of(const char *root) {
    std::string directory = root;
    if (directory.empty() || directory.back() != '/')
        directory += '/';
    return directory;
}

// Beyond the directory itself, requires its admin subdirectory, where the settings, statistics,
// states and lock files live. The root must end in a slash, as "admin" is simply appended. A
// missing admin directory answers VD_ERROR_IO, unlike the 10003 of a missing root.
zr_errstack_t *vd_vollerand_check_root(const char *root) {
    if (zr_errstack_t *error = vd_vollerand_check_directory(root))
        return error;
    uint32_t exists = 0;
    std::string admin = std::string(root) + "admin";
    if (zr_errstack_t *error = zr_filemisc_directory_exists(admin.c_str(), &exists)) {
        zr_errstack_set_code(error, VD_ERROR_IO);
        return error;
    }
    if (exists == 0)
        return zr_errstack_create(VD_ERROR_IO, "Critical files were not found in \"%s\".", root);
    return nullptr;
}

// Judges the proposed settings against the pool's current ones without changing either. The first
// violation is returned; the compression warnings come last, so they are logged only for settings
// that passed everything else.
zr_errstack_t *vd_vollerand_validate_settings(vd_vollerand_t *pool, const vd_settings_t *next,
                                              zr_log_t *log) {
    const vd_settings_t *now = pool->settings;
    uint32_t first = 0;
    // A false answer means the two differ in a create-time setting, and first then holds the id of
    // the one to name.
    if (!vd_settings_compare(now, next, 2, &first))
        return zr_errstack_create(VD_SETTINGS_INVALID,
                                  "Create-time settings are fixed and cannot be modified: %s is "
                                  "different.",
                                  vd_settings_get_name(first));
    if (zr_errstack_t *error = vd_settings_verify_all(next, nullptr))
        return error;
    struct tenure {
        uint32_t id;
        const char *format;
    };
    for (const tenure &t :
         {tenure{VD_SETTING_BLOCKLET_TENURE_THRESHOLD,
                 "Blocklet tenure threshold cannot be increased (from %" PRId64 " to %" PRId64
                 ")."},
          tenure{VD_SETTING_BLOB_TENURE_THRESHOLD,
                 "BLOB tenure threshold cannot be increased (from %" PRId64 " to %" PRId64 ")."}}) {
        int64_t before = vd_settings_get(now, t.id), after = vd_settings_get(next, t.id);
        // Keeping or lowering a threshold is allowed: from 30, both 30 and 20 pass, 31 is refused.
        if (after > before)
            return zr_errstack_create(VD_SETTINGS_INVALID, t.format, before, after);
    }
    // The header log's limits depend on the pool's states; a pool not open yet has them checked
    // when its log opens.
    if (pool->states != nullptr)
        if (zr_errstack_t *error = vd_cluster_header_log_check_settings(next, pool->states))
            return error;
    const uint32_t trees = VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES;
    int64_t current = vd_settings_get(now, trees), wanted = vd_settings_get(next, trees);
    // The number of sub-trees may only grow, up to a fixed ceiling. From 256, the values 256 to
    // 4294967295 pass and 255 is refused below.
    if (wanted > 4294967295)
        return zr_errstack_create(VD_SETTINGS_INVALID,
                                  "%s must be a value between %" PRId64 " and %" PRId64 ".",
                                  vd_settings_get_name(trees), current, int64_t{4294967295});
    if (wanted < current)
        return zr_errstack_create(VD_SETTINGS_INVALID,
                                  "%s is currently set to %" PRId64
                                  ". It cannot be set lower than this.",
                                  vd_settings_get_name(trees), current);
    // Compares with the compression the pool was created with, not with the current setting. A
    // pool created uncompressed and now compressed therefore logs the warning at each validated
    // change, even one that concerns another setting. Neither warning refuses the change.
    if (pool->states != nullptr) {
        int64_t initial = vd_states_get(pool->states, VD_STATES_INITIAL_COMPRESSION_FUNCTION);
        int64_t compression = vd_settings_get(next, VD_SETTING_COMPRESSION_FUNCTION);
        if (initial == 0 && compression != 0)
            VD_LOG(log, ZR_LOG_WARNING,
                   "Turning on compression in a repository created with compression\ndisabled, "
                   "may cause the VFST to create small cluster bodies.");
        else if (initial != 0 && compression == 0)
            VD_LOG(log, ZR_LOG_WARNING,
                   "Turning off compression in a repository created with compression\nenabled, "
                   "may cause the VFST to cache cluster headers less efficiently.");
    }
    return nullptr;
}

namespace {

// Steps 1 and 2 of both changes: the pending copy with the pairs applied, validated.
zr_errstack_t *prepare(vd_vollerand_t *pool, const zr_array_t *pairs, zr_log_t *log) {
    vd_vollerand_check(pool, ZR_CHECK_NORMAL);
    // Starting afresh from the current settings wipes what an earlier refused change left in
    // pending. Until the callers go further, pool->settings is untouched, so a failure here needs
    // no undoing.
    vd_settings_copy(pool->settings, pool->pending);
    vd_settings_apply(pool->pending, pairs);
    zr_errstack_t *error = vd_vollerand_validate_settings(pool, pool->pending, log);
    if (error != nullptr) {
        zr_errstack_add(error, "The settings provided are invalid.");
        // Replaces whatever code the failed check had set, so callers see the same code for every
        // refused value.
        zr_errstack_set_code(error, VD_SETTINGS_INVALID);
    }
    return error;
}

// Passes null through, so a call's result can be wrapped directly, whether it failed or not.
zr_errstack_t *updating(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_add(error, "Error updating settings.");
    return error;
}

} // namespace

// Changes the settings of an open pool at once: validate, write the file, copy into the live
// settings, then tell the components. The cluster cache and its resize are part of this, so the
// pool must have its cache.
zr_errstack_t *vd_vollerand_change_settings(vd_vollerand_t *pool, const zr_array_t *pairs,
                                            zr_log_t *log) {
    if (zr_errstack_t *error = prepare(pool, pairs, log))
        return updating(error);
    uint32_t first = 0;
    // Some settings may only be changed through vd_vollerand_update_settings_locally; a difference
    // in one of them is refused before anything is written.
    if (!vd_settings_compare(pool->settings, pool->pending, 3, &first))
        return updating(zr_errstack_create(VD_FEATURE_UNSUPPORTED,
                                           "%s can only be changed locally.",
                                           vd_settings_get_name(first)));
    // The file comes before memory: if the write fails, the pool goes on with its old settings and
    // no component has heard of the new ones.
    if (zr_errstack_t *error = vd_settings_write_file(pool->statistics, log, pool->pending,
                                                      zr_rope_text(pool->settings_file)))
        return updating(error);
    // Needs the old and the new values side by side, so it must run before the copy below makes
    // them equal.
    vd_settings_report_changes(pool->settings, pool->pending, log);
    vd_settings_copy(pool->pending, pool->settings);
    // The queue takes the throttle percentage from the current settings, so this has to follow the
    // copy.
    vd_work_queue_set_throttle(pool->work_queue, log);
    if (pool->verify_scrub != nullptr)
        vd_verify_scrub_settings_changed(pool->verify_scrub, log);
    // By now the new settings are in the file and in memory; an error from the resize reports the
    // cache's trouble and does not take them back.
    return updating(vd_cluster_cache_resize(pool->cluster_cache, log));
}

// Accepts the settings that vd_vollerand_change_settings refuses as local only. The new values go
// to the file and stay in pending; pool->settings keeps the old ones and no component is told.
zr_errstack_t *vd_vollerand_update_settings_locally(vd_vollerand_t *pool, const zr_array_t *pairs,
                                                    zr_log_t *log) {
    if (zr_errstack_t *error = prepare(pool, pairs, log))
        return updating(error);
    const uint32_t fat = VD_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT;
    // Compares old with pending, so naming the setting with its present value triggers nothing.
    // Without states there is nowhere to record the due verify, and the step is skipped.
    if (vd_settings_get(pool->settings, fat) != vd_settings_get(pool->pending, fat) &&
        pool->states != nullptr) {
        vd_states_set(pool->states, VD_STATES_CLUSTER_TABLE_VERIFY,
                      VD_STATES_CLUSTER_TABLE_VERIFY_DUE, log);
        VD_LOG(log, ZR_LOG_NOTICE,
               "Setting %s has changed. An automatic cluster table verify has been triggered.",
               vd_settings_get_name(fat));
    }
    if (zr_errstack_t *error = vd_settings_write_file(pool->statistics, log, pool->pending,
                                                      zr_rope_text(pool->settings_file)))
        return updating(error);
    vd_settings_report_changes(pool->settings, pool->pending, log);
    return nullptr;
}

// Takes an open or partly open pool apart. A failing step does not stop the rest: the first error
// is kept and returned at the end. Each pointer is set to null once its component is gone, so a
// second call finds nothing left to close. The pool object, its paths and its settings remain for
// vd_vollerand_destroy.
zr_errstack_t *vd_vollerand_release(vd_vollerand_t *pool, bool write, bool delete_lock_file,
                                    zr_log_t *log) {
    vd_vollerand_check(pool, ZR_CHECK_NORMAL);
    zr_errstack_t *error = nullptr;
    // Off the registry first: its memory hook must never reach a component being closed.
    vd_vollerand_registry_t *registry = vd_vollerand_registry();
    if (registry != nullptr && vd_vollerand_registry_contains(registry, pool))
        vd_vollerand_registry_remove(registry, pool);
    // Only waits and does not ask the thread to stop; the caller must have seen to that, or the
    // join blocks. It comes before the teardown because the thread could still be using the
    // components.
    if (pool->thread != nullptr) {
        zr_thread_join(pool->thread);
        pool->thread = nullptr;
    }
    vd_verify_scrub_destroy(pool->verify_scrub);
    pool->verify_scrub = nullptr;
    // Returns once no slice runs and the queued entries are destroyed. Its jobs verify and repair
    // clusters and BLOBs, so it must be gone before the BLOB tree, the cluster cache and the index
    // are closed.
    vd_work_queue_destroy(pool->work_queue);
    pool->work_queue = nullptr;
    vd_retrieve_queue_destroy(pool->retrieve_queue);
    pool->retrieve_queue = nullptr;
    vd_blob_tree_close(pool->blob_tree);
    pool->blob_tree = nullptr;
    if (pool->parser != nullptr) {
        blocklet_parser_destroy(pool->parser);
        pool->parser = nullptr;
    }
    // Emptied while the master journal, index, states and statistics are still there. The pointer
    // is dropped even if this fails; the kept error then leaves the lock file on disk.
    if (pool->cluster_cache != nullptr)
        keep(&error, vd_cluster_cache_empty(pool->cluster_cache, log));
    pool->cluster_cache = nullptr;
    vd_integrity_destroy(pool->integrity);
    pool->integrity = nullptr;
    if (pool->master_journal != nullptr)
        keep(&error, vd_master_journal_close(pool->master_journal, log));
    pool->master_journal = nullptr;
    if (pool->index != nullptr)
        keep(&error, vd_index_close(pool->index, log));
    pool->index = nullptr;
    if (pool->quarantine != nullptr) {
        zr_quarantine_destroy(pool->quarantine);
        pool->quarantine = nullptr;
    }
    if (pool->states != nullptr) {
        // Without write, the states in memory are discarded and the file stays as it was. Writing
        // them takes the statistics along, so the statistics are saved after this step.
        if (write)
            keep(&error, vd_states_write(pool->states, log, pool->statistics,
                                         zr_rope_text(pool->states_file)));
        vd_states_destroy(pool->states);
        pool->states = nullptr;
    }
    if (pool->statistics != nullptr && write)
        keep(&error, vd_statistics_write(pool->statistics, log, pool->statistics_file));
    // The lock file goes last: while it is on disk the next open treats the shutdown as unclean,
    // so a crash before the states and statistics are written is never taken for a clean close,
    // and neither is a close that failed to write back what it held.
    if (pool->lock_handle != nullptr) {
        // Both branches give up the lock, but a kept error from any earlier step overrides the
        // caller's wish to delete the file. If writing the states failed, for example, the second
        // branch runs even with delete_lock_file set.
        if (delete_lock_file && error == nullptr)
            keep(&error, vd_wrapper_unlock_pool(pool->statistics, true, pool->lock_handle, log));
        else
            keep(&error, vd_wrapper_map_error(pid_file_release(pool->lock_handle, log, 0), true));
        pool->lock_handle = nullptr;
    }
    // Freed only now because unlocking the pool above still uses them.
    if (pool->statistics != nullptr) {
        vd_statistics_destroy(pool->statistics);
        pool->statistics = nullptr;
    }
    vd_pattern_blocklet_matcher_destroy(pool->pattern_matcher);
    pool->pattern_matcher = nullptr;
    if (pool->access != nullptr) {
        vd_access_destroy(pool->access);
        pool->access = nullptr;
    }
    // Only the pointer is cleared; nothing is freed through it here.
    pool->matcher_reference = nullptr;
    if (error != nullptr)
        zr_errstack_add(error, "Error closing the Vollerand.");
    return error;
}

// The ordinary close, which asks for the lock file to be removed. It still stays on disk if any
// step fails.
zr_errstack_t *vd_vollerand_close(vd_vollerand_t *pool, bool write, zr_log_t *log) {
    return vd_vollerand_release(pool, write, true, log);
}
