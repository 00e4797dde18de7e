// The creation of a local pool on disk: every component's files laid out and synced, then the
// settings file renamed into place, which is what makes the root a pool.
#include "engine/pool/vd_vollerand.h"
#include "engine/pool/vd_vollerand_int.h"

#include "engine/blob/vd_blob_tree.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_header_index.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/index/vd_cycle.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A new pool starts with one sub-tree; the BLOB tree adds more as it needs them.
constexpr uint32_t FIRST_SUB_TREES = 1;

// The state one creation hands from step to step. The pool is owned by vd_vollerand_create_pool,
// which releases and destroys it after the last step or the first failing one, so a step can store
// what it makes in the pool and return without freeing it. The root must end in "/", because the
// steps form paths by appending a name straight to it.
struct create_run {
    vd_vollerand_t *pool;
    zr_log_t *log;
    std::string root;
};

using create_step = zr_errstack_t *(*)(create_run &run);

// The names directly under a directory ("." and ".." left out), with their kinds.
zr_errstack_t *list_directory(const std::string &directory,
                              std::vector<std::pair<std::string, uint32_t>> *entries) {
    // On an error the list may hold only the names read so far, so callers check the error before
    // using it.
    entries->clear();
    zr_dirread_t *reader = zr_dirread_create();
    zr_errstack_t *error =
        zr_dirread_open(reader, directory.c_str(), static_cast<uint32_t>(directory.size()));
    zr_rope_t *name = zr_rope_create(nullptr);
    while (error == nullptr) {
        uint32_t end = 0, kind = 0;
        // The rope is reused for each entry and has to be emptied first, or a name would be joined
        // to the one before it.
        zr_rope_clear(name);
        error = zr_dirread_next(reader, name, &end, &kind);
        // When the end is reported there is no name to store, so the loop leaves before the
        // append.
        if (error != nullptr || end != 0)
            break;
        entries->emplace_back(zr_rope_text(name), kind);
    }
    zr_rope_destroy(name);
    // The close runs even when the open or a read failed, and the earlier error takes precedence
    // over one from the close.
    if (zr_errstack_t *closed = zr_dirread_close(reader))
        error = zr_errstack_keep_first(error, closed);
    zr_dirread_destroy(reader);
    return vd_wrapper_map_error(error, true);
}

// The match is on the whole name. A new file or directory placed directly under the root also
// needs an entry in VD_VOLLERAND_ROOT_ENTRIES, or a create repeated after an interruption would
// refuse the directory as foreign.
bool is_pool_entry(const std::string &name) {
    return std::any_of(std::begin(VD_VOLLERAND_ROOT_ENTRIES), std::end(VD_VOLLERAND_ROOT_ENTRIES),
                       [&](const char *entry) { return name == entry; });
}

// An empty root is taken as it is; one holding only the pool's names but no settings file is
// what a create cut short left, and is cleared; anything else is refused.
zr_errstack_t *clear_remnant(create_run &run) {
    vd_vollerand_t *pool = run.pool;
    uint32_t exists = 0;
    // No statistics exist yet, as make_records runs after this step, hence the null first argument
    // here and in the directory sync below.
    if (zr_errstack_t *error = vd_wrapper_file_exists(nullptr, run.log, true,
                                                      zr_rope_text(pool->settings_file), &exists))
        return error;
    if (exists != 0)
        return zr_errstack_create(VD_VOLLERAND_WRONG_STATE, "A Vollerand already exists at \"%s\".",
                                  run.root.c_str());
    std::vector<std::pair<std::string, uint32_t>> entries;
    if (zr_errstack_t *error = list_directory(run.root, &entries))
        return error;
    // Every name is checked before the first deletion, so a directory with even one foreign entry
    // is refused with nothing removed from it.
    for (const auto &[name, kind] : entries)
        if (!is_pool_entry(name))
            return zr_errstack_create(VD_VOLLERAND_WRONG_STATE,
                                      "The directory \"%s\" is not empty: \"%s\" is not part of a "
                                      "Vollerand.",
                                      run.root.c_str(), name.c_str());
    if (!entries.empty())
        VD_LOG(run.log, ZR_LOG_WARNING,
               "Removing what an interrupted creation of a Vollerand left in \"%s\".",
               run.root.c_str());
    for (const auto &[name, kind] : entries) {
        const std::string path = run.root + name;
        // Any kind other than a directory is deleted as a file. If a deletion fails, the names
        // still present are pool names, so a later create can take up the clearing again.
        zr_errstack_t *error =
            zr_filemisc_delete(path.c_str(), static_cast<uint32_t>(path.size()),
                               kind == ZR_FT_DIRECTORY ? ZR_FT_DIRECTORY : ZR_FT_FILE);
        if (error != nullptr) {
            zr_errstack_add(error, "Error removing \"%s\".", path.c_str());
            return vd_wrapper_map_error(error, true);
        }
    }
    if (entries.empty())
        return nullptr;
    // The removals are synced before new files are laid out under the same names. An empty root
    // skips this, having changed nothing.
    return vd_wrapper_sync_directory(nullptr, run.log, true, run.root.c_str());
}

// Both records go straight into the pool, so if the states cannot be created, the statistics
// already made are still released with it. The steps after this one pass these records on and
// cannot run before it.
zr_errstack_t *make_records(create_run &run) {
    vd_vollerand_t *pool = run.pool;
    if (zr_errstack_t *error = vd_statistics_create(&pool->statistics))
        return error;
    if (zr_errstack_t *error = vd_states_create(run.log, &pool->states))
        return error;
    // The return value is not used. The call takes the new states together with the settings, so
    // it has to follow the creation of the states.
    vd_states_get_initial_compression_function(pool->states, pool->settings);
    return nullptr;
}

zr_errstack_t *make_directories(create_run &run) {
    // A parent stands before its child: "backup" has to exist when "backup/admin" is created.
    for (const char *name :
         {"admin", "backup", "backup/admin", "clusters", "index", "quarantine"}) {
        const std::string path = run.root + name;
        if (zr_errstack_t *error =
                vd_wrapper_create_directory(run.pool->statistics, run.log, true, path.c_str(),
                                            static_cast<uint32_t>(path.size()), ZR_FT_DIRECTORY)) {
            zr_errstack_add(error, "Error creating directory \"%s\".", path.c_str());
            return error;
        }
    }
    return nullptr;
}

// Each part is made only if the one before it succeeded, and the first error is returned
// unchanged.
zr_errstack_t *create_cluster_store(create_run &run) {
    vd_vollerand_t *pool = run.pool;
    zr_errstack_t *error = vd_cluster_header_log_create_files(
        pool->statistics, pool->settings, pool->states, run.log, pool->clusters_directory);
    // The index beside the log is made here too: an open that finds it missing reports it as
    // missing or damaged, which a pool just created is not.
    if (error == nullptr)
        error = vd_cluster_header_index_create_file(pool->statistics, run.log,
                                                    pool->clusters_directory);
    if (error == nullptr)
        error = vd_cluster_body_tree_create_directory(pool->statistics, run.log,
                                                      pool->clusters_directory);
    if (error == nullptr)
        error = vd_cluster_table_create(pool->statistics, run.log, pool->clusters_directory);
    return error;
}

// The index size is the configured minimum rounded up to whole cycles, and at least one cycle.
// With a cycle of 64 and a minimum of 100, (100 + 63) / 64 * 64 gives 128; a minimum of 128 stays
// 128. The cycle size must not be zero, as it is the divisor.
zr_errstack_t *create_index(create_run &run) {
    vd_vollerand_t *pool = run.pool;
    const uint64_t cycle = vd_cycle_size(pool->settings);
    const int64_t minimum = vd_settings_get(pool->settings, VD_SETTING_INDEX_MIN_SIZE);
    // A negative minimum counts as zero; cast directly, -1 would become the largest 64-bit value.
    const uint64_t wanted = minimum > 0 ? uint64_t(minimum) : 0;
    // For a minimum of zero the rounding gives 0, and the maximum raises that to one cycle.
    const uint64_t size = std::max(cycle, (wanted + cycle - 1) / cycle * cycle);
    return vd_index_create_data(pool->statistics, run.log, pool->settings,
                                zr_rope_text(pool->index_directory), size, 1);
}

zr_errstack_t *create_journal_directory(create_run &run) {
    return vd_master_journal_create_directory(run.pool->statistics, run.log, run.root.c_str());
}

zr_errstack_t *create_blob_tree(create_run &run) {
    vd_vollerand_t *pool = run.pool;
    return vd_blob_tree_create_sub_trees(run.root.c_str(), FIRST_SUB_TREES, pool->settings,
                                         pool->states, run.log, pool->statistics);
}

// The states are written after the steps that receive them, so whatever those steps change in them
// is in the file. The backup is made only once the main file has been written.
zr_errstack_t *write_states(create_run &run) {
    vd_vollerand_t *pool = run.pool;
    const char *path = zr_rope_text(pool->states_file);
    zr_errstack_t *error = vd_states_write(pool->states, run.log, pool->statistics, path, true);
    if (error == nullptr)
        error = vd_states_make_first_backup(run.log, pool->statistics, path);
    return error;
}

// Anything the final settings write adds to the statistics is not in this file, since the release
// afterwards does not write them again.
zr_errstack_t *write_statistics(create_run &run) {
    vd_vollerand_t *pool = run.pool;
    return vd_statistics_write(pool->statistics, run.log, pool->statistics_file);
}

// The file is closed even when the sync fails, and the sync error is then the one returned.
zr_errstack_t *sync_file(const std::string &path) {
    zr_file_t *file = nullptr;
    zr_errstack_t *error = file_open(&file, path.c_str(), FILE_READ_ONLY | FILE_BINARY);
    if (error == nullptr) {
        error = file_sync(file);
        error = zr_errstack_keep_first(error, file_close(file));
    }
    return error;
}

// Every file and directory under the directory reaches the disk, so that the settings file,
// renamed into place after this, never names a pool whose files a crash could still take.
zr_errstack_t *sync_tree(const std::string &directory) {
    std::vector<std::pair<std::string, uint32_t>> entries;
    zr_errstack_t *error = list_directory(directory, &entries);
    for (size_t i = 0; error == nullptr && i < entries.size(); ++i) {
        const std::string path = directory + entries[i].first;
        if (entries[i].second == ZR_FT_DIRECTORY)
            error = sync_tree(path + "/");
        else
            error = vd_wrapper_map_error(sync_file(path), true);
    }
    if (error == nullptr)
        error = vd_wrapper_map_error(zr_filemisc_sync_directory(directory.c_str()), true);
    // Each level adds its own directory, so a failure inside "index" names that directory first
    // and then the root.
    if (error != nullptr)
        zr_errstack_add(error, "Error syncing \"%s\".", directory.c_str());
    return error;
}

zr_errstack_t *sync_everything(create_run &run) {
    return sync_tree(run.root);
}

// This file is written after sync_everything, so its own durability rests on
// vd_settings_write_file. A new step that writes files belongs before the sync, not between it and
// this step.
zr_errstack_t *put_settings_in_place(create_run &run) {
    vd_vollerand_t *pool = run.pool;
    return vd_settings_write_file(pool->statistics, run.log, pool->settings,
                                  zr_rope_text(pool->settings_file));
}

// In this order: the settings file comes last.
// clang-format off
constexpr create_step CREATE_STEPS[] = {
    clear_remnant,
    make_records,
    make_directories,
    create_cluster_store,
    create_index,
    create_journal_directory,
    create_blob_tree,
    write_states,
    write_statistics,
    sync_everything,
    put_settings_in_place,
};
// clang-format on

} // namespace

// The arguments, directory and settings are checked before the pool object exists, so these early
// returns have nothing to release. The caller's settings are only copied from. If a step fails,
// the files made so far stay on disk, and clear_remnant removes them on the next attempt.
zr_errstack_t *vd_vollerand_create_pool(const char *root, const vd_settings_t *settings,
                                        zr_log_t *log) {
    if (root == nullptr)
        return zr_errstack_create(4, "No directory given for the new Vollerand.");
    if (log == nullptr)
        return zr_errstack_create(VD_VOLLERAND_WRONG_STATE, "No log given to the Vollerand.");
    const std::string directory = vd_vollerand_directory_of(root);
    zr_errstack_t *error = vd_vollerand_check_directory(directory.c_str());
    if (error == nullptr)
        error = vd_settings_verify_all(settings, nullptr);
    if (error != nullptr) {
        zr_errstack_add(error, "Error creating a Vollerand at \"%s\".", directory.c_str());
        return error;
    }
    // From here on there is no early return: success and failure both pass through the release and
    // the destroy below.
    vd_vollerand_t *pool = vd_vollerand_create(directory.c_str());
    vd_settings_copy(settings, pool->settings);
    vd_settings_copy(settings, pool->pending);
    create_run run{pool, log, directory};
    for (create_step step : CREATE_STEPS)
        if ((error = step(run)) != nullptr)
            break;
    // Nothing was opened: the records go without being written again.
    if (zr_errstack_t *released = vd_vollerand_release(pool, false, true, log))
        zr_errstack_destroy(released);
    vd_vollerand_destroy(pool);
    if (error != nullptr)
        zr_errstack_add(error, "Error creating a Vollerand at \"%s\".", directory.c_str());
    return error;
}
