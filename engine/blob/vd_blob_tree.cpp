// The BLOB tree: its sub-trees in slots under the tree mutex, opening them, the corruption
// handler that takes a sub-tree out of service and queues its repair, the whole-tree walks, the
// tags of the BLOB space, and the upgrade of the older single-directory layout.
#include "engine/blob/vd_blob_tree.h"

#include "engine/blob/vd_blob.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_variable.h"
#include "utility/core/zr_o_stream.h"

#include <cstdio>
#include <new>
#include <optional>

// Spreads a pool's BLOBs over numbered sub-trees and goes on working while some of them are out of
// service. vd_blob_tree_open builds the sub-tree objects, first moving an older layout when no
// sub-tree is recorded; vd_blob_tree_open_sub_trees then opens their files, and vd_blob_tree_close
// frees everything once no repair job is outstanding. The tree mutex guards the slots, the counts
// and the epoch, and is released while a sub-tree opens, reports or is walked. A corrupt sub-tree
// calls back into the tree, which lowers the available count and, where repair is possible, queues
// a job.
void vd_blob_tree_corruption_handler(void *context, uint32_t number, zr_log_t *log);
zr_errstack_t *vd_blob_tree_add_new_sub_tree(vd_blob_tree_t *tree, zr_log_t *log);
void vd_blob_tree_advance_epoch(vd_blob_tree_t *tree);

namespace {

// Strips trailing slashes but keeps a lone one, so that the file system root stays a path:
// "/pool/blobs//" becomes "/pool/blobs", "/" stays "/", and an empty string stays empty.
std::string without_slash(const std::string &directory) {
    std::string d = directory;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

// *exists is written even when the query fails, so a caller must look at the error before using
// it; upgrade does so after its three queries.
zr_errstack_t *directory_exists(vd_statistics_t *statistics, zr_log_t *log, const std::string &path,
                                bool *exists) {
    uint32_t found = 0;
    zr_errstack_t *error =
        vd_wrapper_directory_exists(statistics, log, without_slash(path).c_str(), &found);
    *exists = found != 0;
    return error;
}

zr_errstack_t *make_directory(vd_statistics_t *statistics, zr_log_t *log, const std::string &path) {
    const std::string p = without_slash(path);
    zr_errstack_t *error = vd_wrapper_create_directory(
        statistics, log, true, p.c_str(), static_cast<uint32_t>(p.size()), ZR_FT_DIRECTORY);
    // An error of code 2 is dropped and counts as success, so callers go on as if the directory
    // had just been made. Errors with other codes reach the caller.
    if (error != nullptr && zr_errstack_get_code(error) == 2) {
        zr_errstack_destroy(error);
        error = nullptr;
    }
    return error;
}

zr_errstack_t *rename_directory(zr_log_t *log, const std::string &from, const std::string &to) {
    return vd_wrapper_map_error(zr_wrapper_file_rename(nullptr, nullptr, log,
                                                       without_slash(from).c_str(),
                                                       without_slash(to).c_str(), ZR_FT_DIRECTORY),
                                true);
}

zr_errstack_t *inconsistent_upgrade() {
    return zr_errstack_create(10001, "BLOB tree upgrade error: upgrade started from an "
                                     "inconsistent state. Aborting to prevent possible data "
                                     "loss.");
}

// Moves the BLOB files of the older layout (directly in the BLOB root) into sub-tree 0 through
// the temporary directory; every step leaves a combination from which this continues.
zr_errstack_t *upgrade(const std::string &root, vd_states_t *states, vd_statistics_t *statistics,
                       zr_log_t *log) {
    // A recorded count of 0 is the mark that the upgrade is still due. The count rises at the very
    // end, so a run that stops anywhere earlier is taken up again by the next vd_blob_tree_open.
    if (vd_states_get(states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT) != 0)
        ZR_ASSERT_FAIL("Sub-tree count not 0.");
    if (root.empty())
        ZR_ASSERT_FAIL("Empty dir path");
    if (root.back() != '/')
        ZR_ASSERT_FAIL("No trailing slash");
    const std::string temporary = vd_blob_tree_upgrade_directory(root);
    const std::string first = vd_blob_bplus_tree_directory(root, 0);
    bool first_exists = false, temporary_exists = false, root_exists = false;
    zr_errstack_t *error = directory_exists(statistics, log, first, &first_exists);
    if (error == nullptr)
        error = directory_exists(statistics, log, temporary, &temporary_exists);
    if (error == nullptr)
        error = directory_exists(statistics, log, root, &root_exists);
    if (error != nullptr)
        return error;
    auto continuing = [&] {
        vd_blob_log(log, ZR_LOG_WARNING, nullptr, "BLOB tree upgrade continuing.");
    };
    // With sub-tree 0 in place the moves are done and just the count is missing. A temporary
    // directory, or BLOB files still lying in the root, would then be a second set of data beside
    // it, and going on could lose one of the two.
    if (first_exists) {
        if (temporary_exists || !vd_blob_bplus_tree_files_absent(root.c_str()))
            return inconsistent_upgrade();
        continuing();
    } else if (temporary_exists) {
        continuing();
        // A run that stopped between moving the root away and making it anew leaves no root.
        // Sub-tree 0 lies below the root, so the root has to exist before the temporary directory
        // can be renamed into place.
        if (!root_exists)
            error = make_directory(statistics, log, root);
        if (error == nullptr)
            error = rename_directory(log, temporary, first);
    } else if (root_exists) {
        // The full sequence: "/pool/blobs" becomes "/pool/blobs_tmp", an empty "/pool/blobs" is
        // made, and the temporary directory becomes sub-tree 0 inside it. A directory cannot be
        // renamed to a place below itself, hence the detour.
        error = rename_directory(log, root, temporary);
        if (error == nullptr)
            error = make_directory(statistics, log, root);
        if (error == nullptr)
            error = rename_directory(log, temporary, first);
    } else {
        continuing();
    }
    if (error != nullptr)
        return error;
    // Taking the ID raises the recorded count from 0 to 1 and so ends the upgrade. It must follow
    // the last rename: recorded earlier, a failed move would not be resumed, because
    // vd_blob_tree_open calls upgrade just for a count of 0.
    vd_states_next_sub_tree_id(states);
    if (vd_states_get(states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT) != 1)
        ZR_ASSERT_FAIL("Sub-tree count not 1.");
    return nullptr;
}

// Adds the object of sub-tree n (the next one), its files closed. Tree mutex held.
zr_errstack_t *add_sub_tree(vd_blob_tree_t *tree, uint32_t n) {
    // Sub-trees are added in number order, so a sub-tree's number is also its slot and the filled
    // slots run from 0 without a gap. With three sub-trees present, the next one must be number 3.
    if (n != tree->sub_tree_count)
        ZR_ASSERT_FAIL("Attempt to create sub-tree out of order.");
    // The vector has maximum_count slots, so this test must come before the slot is read. The
    // return keeps n from indexing past the end where the assertion lets execution continue.
    if (n >= tree->maximum_count) {
        ZR_ASSERT_FAIL("Sub-tree index out of range.");
        return zr_errstack_create(VD_ERROR_INTERNAL, "Sub-tree index out of range.");
    }
    if (tree->sub_trees[n] != nullptr)
        ZR_ASSERT_FAIL("Attempting to open an already-open sub-tree.");
    vd_blob_bplus_tree_t *sub_tree = nullptr;
    zr_errstack_t *error = vd_blob_bplus_tree_create(
        &sub_tree, tree->log, n, vd_blob_bplus_tree_directory(tree->root, n).c_str(),
        tree->settings, tree->states, tree->statistics, tree->repair_flag,
        vd_blob_tree_corruption_handler, tree);
    // Exactly one of error and object must be null: a success without an object would put a null
    // pointer into a counted slot, and a failure with one would leave an object that nobody
    // destroys.
    if ((error == nullptr) == (sub_tree == nullptr))
        ZR_ASSERT_FAIL("Inconsistent vd_blob_bplus_tree_create() return values.");
    if (error != nullptr)
        return error;
    tree->sub_trees[n] = sub_tree;
    ++tree->sub_tree_count;
    return nullptr;
}

// Opens sub-tree i's files with the tree mutex released meanwhile. Tree mutex held.
zr_errstack_t *open_one(vd_blob_tree_t *tree, uint32_t i) {
    vd_blob_bplus_tree_t *sub_tree = tree->sub_trees[i];
    if (sub_tree == nullptr)
        return nullptr;
    if (tree->available_count >= tree->sub_tree_count)
        ZR_ASSERT_FAIL("Available sub-tree count too large.");
    // The sub-tree is counted as available before its files open, because the corruption handler
    // may run during the open and takes one off the count. With 1 available it becomes 2; a
    // corrupt sub-tree brings it back to 1 through the handler, another failure through the
    // decrement below. Counting afterwards could let the handler meet a count of 0 and assert.
    ++tree->available_count;
    // The handler takes the tree mutex itself, so it is released for the open. Other threads may
    // change the counts meanwhile, and callers must not rely on values they read before this call.
    zr_mutex_unlock(tree->mutex);
    zr_errstack_t *error = vd_blob_bplus_tree_open(sub_tree, tree->log);
    zr_mutex_lock(tree->mutex);
    // A 17 went through the corruption handler, which took the sub-tree out of the count.
    if (error != nullptr && zr_errstack_get_code(error) != VD_ERROR_AGAIN) {
        if (tree->available_count == 0)
            ZR_ASSERT_FAIL("Available sub-tree count too small.");
        else
            --tree->available_count;
    }
    return error;
}

// Also clears up after a vd_blob_tree_open that failed half way, hence the null tests and the
// absence of a vd_blob_tree_check, which would assert on a tree without sub-trees. The mutex goes
// after the sub-trees, the space and the repair counter.
void destroy_tree(vd_blob_tree_t *tree) {
    for (vd_blob_bplus_tree_t *&sub_tree : tree->sub_trees) {
        vd_blob_bplus_tree_destroy(sub_tree, tree->log);
        sub_tree = nullptr;
    }
    if (tree->space != nullptr)
        vd_blob_space_destroy(tree->space);
    if (tree->outstanding_repairs != nullptr)
        mutex_variable_destroy(tree->outstanding_repairs);
    if (tree->mutex != nullptr)
        zr_mutex_destroy(tree->mutex);
    // The dead guards are the bitwise complements of the live ones (0x83E4CC31 and 0x7C1B33CE), so
    // a check through a stale pointer asserts as long as the memory still holds them.
    tree->head_guard = VD_BLOB_TREE_HEAD_DEAD;
    tree->tail_guard = VD_BLOB_TREE_TAIL_DEAD;
    delete tree;
}

// Visits every present sub-tree with the tree mutex released for the call; the first error
// stays, except that a 17 gives way to a later error of another code.
template <typename Call>
zr_errstack_t *walk(vd_blob_tree_t *tree, zr_log_t *log, const char *what, uint32_t level,
                    Call call) {
    zr_errstack_t *result = nullptr;
    zr_mutex_lock(tree->mutex);
    // The count is read again under the mutex on each pass, so a sub-tree added during the walk is
    // visited too. An error does not end the walk: if sub-trees 0, 1 and 2 answer 17, 10001 and 5,
    // all three are visited and 10001 is returned.
    for (uint32_t i = 0; i < tree->sub_tree_count; ++i) {
        vd_blob_bplus_tree_t *sub_tree = tree->sub_trees[i];
        if (sub_tree == nullptr)
            continue;
        zr_mutex_unlock(tree->mutex);
        zr_errstack_t *error = call(sub_tree);
        // A null what turns the logging off, for callers that leave reporting to whoever receives
        // the error.
        if (error != nullptr && what != nullptr)
            vd_blob_log(log, level, error, "BLOB tree is unable to %s sub-tree 0x%08X.", what, i);
        result = zr_errstack_keep_first_except(result, error, VD_ERROR_AGAIN);
        zr_mutex_lock(tree->mutex);
    }
    zr_mutex_unlock(tree->mutex);
    return result;
}

} // namespace

// The temporary directory is a sibling of the BLOB root, not a child: "/pool/blobs/" gives
// "/pool/blobs_tmp/". Being outside the root, it can take the root's own content by a single
// rename.
std::string vd_blob_tree_upgrade_directory(const std::string &blob_root) {
    return without_slash(blob_root) + "_tmp/";
}

void vd_blob_tree_check(const vd_blob_tree_t *tree) {
    if (tree == nullptr) {
        ZR_ASSERT_FAIL("BLOB tree is NULL.");
        return;
    }
    if (tree->head_guard != VD_BLOB_TREE_HEAD) {
        ZR_ASSERT_FAIL("BLOB tree incorrect starting magic number.");
        return;
    }
    if (tree->tail_guard != VD_BLOB_TREE_TAIL) {
        ZR_ASSERT_FAIL("BLOB tree incorrect end magic number.");
        return;
    }
    // The counts and the epoch change under the tree mutex, from the corruption handler and
    // the repair jobs on other threads: they are read under it unless the caller holds it.
    std::optional<zr_mutex_hold> hold;
    // The ownership test lets code that already holds the tree mutex call this without taking it a
    // second time. The hold ends with this function, so a caller that needs the counts to stay put
    // must lock for itself.
    if (tree->mutex != nullptr && !zr_mutex_is_owned(tree->mutex))
        hold.emplace(tree->mutex);
    if (tree->sub_tree_count == 0)
        ZR_ASSERT_FAIL("BLOB tree must contain at least one sub-tree object.");
    else if (tree->sub_tree_count > tree->maximum_count)
        ZR_ASSERT_FAIL("BLOB tree contains too many sub-trees.");
    else if (tree->available_count > tree->sub_tree_count)
        ZR_ASSERT_FAIL("BLOB tree contains more available trees than trees exist.");
    else if (tree->sub_trees.empty())
        ZR_ASSERT_FAIL("BLOB tree must contain a sub-trees array.");
    else if (tree->corruption_epoch >= (uint64_t{1} << 63))
        ZR_ASSERT_FAIL("BLOB tree corruption epoch must not be negative.");
}

zr_errstack_t *vd_blob_tree_create_sub_trees(const char *pool_root, uint32_t count,
                                             vd_settings_t *settings, vd_states_t *states,
                                             zr_log_t *log, vd_statistics_t *statistics) {
    if (count < 1) {
        ZR_ASSERT_FAIL("Must specify at least one sub-tree.");
        return zr_errstack_create(VD_ERROR_INTERNAL, "Must specify at least one sub-tree.");
    }
    const std::string root = vd_blob_bplus_tree_blob_root(pool_root);
    if (zr_errstack_t *error = make_directory(statistics, log, root))
        return error;
    for (uint32_t i = 0; i < count; ++i) {
        // The IDs come from the pool's states, which must therefore have handed out none before:
        // the first call has to return 0, the next 1, and so on, matching the directory numbers.
        if (vd_states_next_sub_tree_id(states) != i)
            ZR_ASSERT_FAIL("BLOB tree ID out of sequence.");
        if (zr_errstack_t *error = vd_blob_bplus_tree_create_files(
                vd_blob_bplus_tree_directory(root, i).c_str(), i, settings, log, statistics))
            return error;
    }
    return nullptr;
}

zr_errstack_t *vd_blob_tree_open(vd_blob_tree_t **out, vd_work_queue_t *work_queue,
                                 uint32_t repair_flag, zr_log_t *log, uint32_t signature_function,
                                 const char *pool_root, vd_settings_t *settings,
                                 vd_statistics_t *statistics, vd_states_t *states,
                                 uint32_t space_size) {
    if (out == nullptr) {
        ZR_ASSERT_FAIL("NULL BLOB tree pointer.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "NULL BLOB tree pointer.");
    }
    *out = nullptr;
    const std::string root = vd_blob_bplus_tree_blob_root(pool_root);
    int64_t count = vd_states_get(states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT);
    const int64_t maximum = vd_settings_get(settings, VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES);
    // The maximum is narrowed to 32 bits below and sizes the slot vector, so values outside 1 to
    // 0xFFFFFFFF are refused before anything is built.
    if (maximum < 1 || maximum > 0xFFFFFFFF)
        return zr_errstack_create(VD_ERROR_BAD_SETTINGS,
                                  "Maximum sub-tree count in settings out of bounds.");
    // No recorded sub-tree means the older layout. After a successful upgrade the count is read
    // again and is 1, which also gives the tree the one sub-tree vd_blob_tree_check demands.
    if (count == 0) {
        if (zr_errstack_t *error = upgrade(root, states, statistics, log))
            return error;
        count = vd_states_get(states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT);
    }
    if (count < 0 || count > 0xFFFFFFFF)
        return zr_errstack_create(10001, "VD_STATES_BLOB_TREE_SUB_TREE_COUNT out of range.");
    // Each recorded sub-tree needs a slot: 5 recorded sub-trees with a maximum of 4 is refused
    // here, where otherwise add_sub_tree would fail at number 4.
    if (count > maximum)
        return zr_errstack_create(10001, "BLOBTreeMaximumSubTrees settings is less than actual "
                                         "number of sub-trees.");
    auto *tree = new (std::nothrow) vd_blob_tree_t{};
    if (tree == nullptr)
        return zr_errstack_create(VD_ERROR_OUT_OF_MEMORY, "Unable to make the BLOB tree.");
    tree->head_guard = VD_BLOB_TREE_HEAD;
    tree->tail_guard = VD_BLOB_TREE_TAIL;
    tree->log = log;
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &tree->mutex, 0x7FFFFFFF, "BLOB tree sub-tree mutex")) {
        zr_errstack_destroy(error);
        destroy_tree(tree);
        return zr_errstack_create(VD_ERROR_OUT_OF_RESOURCES,
                                  "Failed to create BLOB tree sub-tree mutex.");
    }
    tree->tag_length = vd_settings_get_blob_tag_length(settings);
    tree->space = vd_blob_space_create(space_size, tree->tag_length, log);
    if (tree->space == nullptr) {
        destroy_tree(tree);
        return zr_errstack_create(VD_ERROR_OUT_OF_RESOURCES,
                                  "Failed to create BLOB tree BLOB space.");
    }
    if (zr_errstack_t *error = vd_wrapper_create_mutex_variable(
            log, 0, "Number of outstanding BLOB tree repair jobs", &tree->outstanding_repairs)) {
        destroy_tree(tree);
        return error;
    }
    tree->maximum_count = static_cast<uint32_t>(maximum);
    tree->sub_trees.assign(tree->maximum_count, nullptr);
    tree->root = root;
    tree->settings = settings;
    tree->sequence_tags = vd_settings_get(settings, VD_SETTING_BLOB_TAG) == 2;
    tree->statistics = statistics;
    tree->states = states;
    tree->signature_function = signature_function;
    tree->zero_tag.assign(tree->tag_length, 0);
    tree->work_queue = work_queue;
    tree->repair_flag = repair_flag;
    tree->repair_enabled = 1;
    tree->last_sub_tree_reached = 1;
    zr_errstack_t *error = nullptr;
    // add_sub_tree expects the tree mutex to be held. The sub-trees' files stay closed and the
    // available count stays 0 until vd_blob_tree_open_sub_trees runs.
    zr_mutex_lock(tree->mutex);
    for (uint32_t n = 0; n < count && error == nullptr; ++n) {
        error = add_sub_tree(tree, n);
        if (error == nullptr && tree->sub_tree_count != n + 1)
            ZR_ASSERT_FAIL("Not incrementing sub-tree count in tree structure.");
    }
    zr_mutex_unlock(tree->mutex);
    if (error != nullptr) {
        destroy_tree(tree);
        return error;
    }
    *out = tree;
    return nullptr;
}

zr_errstack_t *vd_blob_tree_open_sub_trees(vd_blob_tree_t *tree) {
    vd_blob_tree_check(tree);
    zr_mutex_hold hold(tree->mutex);
    if (tree->open)
        return zr_errstack_create(VD_ERROR_LOCKED, "BLOB tree is already open.");
    tree->open = 1;
    // While the sub-trees are opened one after another, an available count of 0 may just mean that
    // later ones have not been tried. Clearing this flag until the last one is reached keeps
    // vd_blob_tree_add_new_sub_tree from creating a sub-tree too early.
    tree->last_sub_tree_reached = 0;
    zr_errstack_t *first = nullptr;
    uint32_t opened = 0;
    for (uint32_t i = 0; i < tree->sub_tree_count; ++i) {
        if (i + 1 == tree->sub_tree_count)
            tree->last_sub_tree_reached = 1;
        zr_errstack_t *error = open_one(tree, i);
        // Code 17 counts as opened: the sub-tree was found corrupt and the handler has already
        // dealt with it, so the tree can start and wait for the repair.
        if (error == nullptr || zr_errstack_get_code(error) == VD_ERROR_AGAIN) {
            ++opened;
            if (error != nullptr)
                zr_errstack_destroy(error);
        } else {
            first = zr_errstack_keep_first(first, error);
        }
    }
    // The open fails just when no sub-tree counted as opened, and then returns the first error and
    // clears the flag so that it can be tried again. Otherwise the errors are dropped, and a
    // sub-tree that failed shows in the lower available count.
    if (opened == 0) {
        tree->open = 0;
        return first;
    }
    if (first != nullptr)
        zr_errstack_destroy(first);
    return nullptr;
}

void vd_blob_tree_wait_for_repairs(vd_blob_tree_t *tree) {
    vd_blob_tree_check(tree);
    mutex_variable_wait_equal(tree->outstanding_repairs, 0);
}

void vd_blob_tree_close(vd_blob_tree_t *tree) {
    if (tree == nullptr)
        return;
    vd_blob_tree_check(tree);
    // From here on the handler logs a corruption and queues nothing, so no new repair job gets a
    // pointer to a tree about to be freed. Jobs queued earlier must be gone already;
    // vd_blob_tree_wait_for_repairs waits for that.
    tree->repair_enabled = 0;
    const uint32_t outstanding = mutex_variable_get(tree->outstanding_repairs);
    if (outstanding != 0)
        ZR_ASSERT_FAIL("Shutting down BLOB tree with %u outstanding repair jobs", outstanding);
    destroy_tree(tree);
}

void vd_blob_tree_advance_epoch(vd_blob_tree_t *tree) {
    // The epoch stops at 2^63 - 1, the largest value vd_blob_tree_check accepts, instead of
    // stepping over it. The caller holds the tree mutex.
    if (tree->corruption_epoch >= (uint64_t{1} << 63) - 1) {
        ZR_ASSERT_FAIL("Corruption epoch overflow.");
        return;
    }
    ++tree->corruption_epoch;
}

// Called by a sub-tree that finds itself corrupt, with the tree as context. It takes the tree
// mutex for the bookkeeping, which is why the tree releases that mutex before work that may end
// here.
void vd_blob_tree_corruption_handler(void *context, uint32_t number, zr_log_t *log) {
    auto *tree = static_cast<vd_blob_tree_t *>(context);
    {
        zr_mutex_hold hold(tree->mutex);
        if (tree->available_count == 0)
            ZR_ASSERT_FAIL("Available sub-tree count too small.");
        else
            --tree->available_count;
        if (tree->available_count >= tree->sub_tree_count)
            ZR_ASSERT_FAIL("No corrupted sub-trees.");
        // The epoch advances under the same hold as the count, so a reader with the mutex sees
        // both changes or neither. Creating and queueing the job follow with the mutex released.
        vd_blob_tree_advance_epoch(tree);
    }
    if (!tree->repair_enabled) {
        vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                    "Corruption detected in BLOB sub-tree 0x%08X was not queued for repair.",
                    number);
        return;
    }
    if (tree->work_queue == nullptr) {
        vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                    "Unable to repair BLOB sub-tree 0x%08X: no work queue.", number);
        return;
    }
    vd_blob_tree_repair_t *job = vd_blob_tree_repair_create(tree, number);
    const uint64_t job_number =
        vd_work_queue_add(tree->work_queue, VD_WORK_TYPE_BTR, VD_WORK_PRIORITY_HIGH, job, log);
    vd_blob_log(tree->log, ZR_LOG_DEBUG, nullptr,
                "BLOB tree registered repair job %llu for sub-tree 0x%08X.",
                static_cast<unsigned long long>(job_number), number);
}

// The last resort when no sub-tree is left in service. The tree mutex must be held on entry, since
// add_sub_tree needs it and open_one releases and retakes it. A null result does not prove that a
// sub-tree was added: it also comes back when one is still available or the maximum is reached.
zr_errstack_t *vd_blob_tree_add_new_sub_tree(vd_blob_tree_t *tree, zr_log_t *log) {
    if (!tree->last_sub_tree_reached || tree->available_count != 0)
        return nullptr;
    if (tree->sub_tree_count >= tree->maximum_count) {
        vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                    "BLOB tree reached the maximum allowable number of sub-trees (%u).",
                    tree->maximum_count);
        return nullptr;
    }
    const auto n = static_cast<uint32_t>(vd_states_next_sub_tree_id(tree->states));
    zr_errstack_t *error =
        vd_blob_bplus_tree_create_files(vd_blob_bplus_tree_directory(tree->root, n).c_str(), n,
                                        tree->settings, log, tree->statistics);
    if (error == nullptr)
        error = add_sub_tree(tree, n);
    if (error == nullptr)
        error = open_one(tree, n);
    if (error != nullptr)
        vd_blob_log(log, ZR_LOG_ERROR, error, "BLOB tree failed to create a new sub-tree.");
    else
        vd_blob_log(log, ZR_LOG_INFORMATION, nullptr,
                    "BLOB tree successfully created new BLOB sub-tree 0x%08X.", n);
    return error;
}

zr_errstack_t *vd_blob_tree_take_tag(vd_blob_tree_t *tree, const void *tag,
                                     vd_blob_space_record_t **record) {
    vd_blob_tree_check(tree);
    if (tag == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB tag.");
    return vd_blob_space_take(tree->space, tag, record);
}

void vd_blob_tree_release_tag(vd_blob_tree_t *tree, const void *tag,
                              vd_blob_space_record_t *record) {
    vd_blob_tree_check(tree);
    vd_blob_space_drop(tree->space, record, tag);
}

zr_errstack_t *vd_blob_tree_lock_tag(vd_blob_tree_t *tree, const void *tag,
                                     vd_blob_lock_type_t type) {
    vd_blob_space_record_t *record = nullptr;
    // The reference is taken before the lock and stays for as long as the lock is held, so that
    // vd_blob_tree_unlock_tag can find the record by its tag. Each successful lock needs one
    // unlock.
    if (zr_errstack_t *error = vd_blob_tree_take_tag(tree, tag, &record))
        return error;
    vd_blob_space_record_lock(tree->space, record, type);
    return nullptr;
}

bool vd_blob_tree_try_lock_tag(vd_blob_tree_t *tree, const void *tag, vd_blob_lock_type_t type) {
    vd_blob_space_record_t *record = nullptr;
    // A failure to get the record also answers false, so false does not tell a held lock from an
    // error.
    if (zr_errstack_t *error = vd_blob_tree_take_tag(tree, tag, &record)) {
        zr_errstack_destroy(error);
        return false;
    }
    if (vd_blob_space_record_try_lock(tree->space, record, type))
        return true;
    vd_blob_space_drop(tree->space, record, tag);
    return false;
}

void vd_blob_tree_unlock_tag(vd_blob_tree_t *tree, const void *tag, vd_blob_lock_type_t type) {
    vd_blob_tree_check(tree);
    vd_blob_space_record_t *record = vd_blob_space_find(tree->space, tag);
    if (record == nullptr) {
        ZR_ASSERT_FAIL("Locked BLOB tag is not referenced.");
        return;
    }
    // Unlock first, then drop: the drop gives back the reference taken when the tag was locked,
    // and the record must not be used after it. The lookup above adds no reference of its own to
    // give back.
    vd_blob_space_record_unlock(tree->space, record, type);
    vd_blob_space_drop(tree->space, record, tag);
}

zr_errstack_t *vd_blob_tree_flush(vd_blob_tree_t *tree, zr_log_t *log) {
    vd_blob_tree_check(tree);
    return walk(tree, log, "flush", ZR_LOG_ERROR,
                [&](vd_blob_bplus_tree_t *s) { return vd_blob_bplus_tree_flush(s, log); });
}

zr_errstack_t *vd_blob_tree_empty_caches(vd_blob_tree_t *tree, zr_log_t *log) {
    vd_blob_tree_check(tree);
    vd_blob_log(log, ZR_LOG_INFORMATION, nullptr, "Emptying BLOB tree caches.");
    return walk(tree, log, "empty caches of", ZR_LOG_ERROR,
                [&](vd_blob_bplus_tree_t *s) { return vd_blob_bplus_tree_empty_caches(s, log); });
}

zr_errstack_t *vd_blob_tree_verify(vd_blob_tree_t *tree, bool quick, zr_log_t *log) {
    vd_blob_tree_check(tree);
    return walk(tree, log, "verify", ZR_LOG_INFORMATION,
                [&](vd_blob_bplus_tree_t *s) { return vd_blob_bplus_tree_verify(s, quick, log); });
}

uint64_t vd_blob_tree_count_blobs(vd_blob_tree_t *tree) {
    vd_blob_tree_check(tree);
    uint64_t count = 0;
    // The callback returns no error, so the walk covers every present sub-tree. The mutex is free
    // between sub-trees, so the sum is not a snapshot: BLOBs stored or deleted meanwhile may or
    // may not be counted.
    zr_errstack_t *error = walk(tree, tree->log, nullptr, 0, [&](vd_blob_bplus_tree_t *s) {
        count += vd_blob_bplus_tree_get_count(s, tree->log);
        return static_cast<zr_errstack_t *>(nullptr);
    });
    if (error != nullptr)
        zr_errstack_destroy(error);
    return count;
}

zr_errstack_t *vd_blob_tree_get_size(vd_blob_tree_t *tree, uint64_t *size) {
    vd_blob_tree_check(tree);
    *size = 0;
    // A sub-tree that fails adds nothing and the walk goes on, so on an error *size still holds
    // the sum of those that answered.
    return walk(tree, tree->log, nullptr, 0, [&](vd_blob_bplus_tree_t *s) {
        uint64_t one = 0;
        zr_errstack_t *error = vd_blob_bplus_tree_get_size(s, &one);
        if (error == nullptr)
            *size += one;
        return error;
    });
}

void vd_blob_tree_get_info(vd_blob_tree_t *tree, vd_blob_tree_info_t *info) {
    vd_blob_tree_check(tree);
    if (info == nullptr) {
        ZR_ASSERT_FAIL("NULL p_info structure.");
        return;
    }
    *info = vd_blob_tree_info_t{};
    // Each sub-tree reports with the tree mutex released, as every call into a sub-tree is
    // made: a sub-tree that finds itself corrupt calls the tree's handler, which takes the tree
    // mutex, while it holds its own.
    zr_mutex_hold hold(tree->mutex);
    info->tree_open = tree->open;
    info->all_complete = 1;
    // Goes over the slots, not just the counted sub-trees: with a maximum of 4 and 2 sub-trees, 4
    // slots and 2 present sub-trees are reported, and the empty slots clear all_complete.
    for (size_t i = 0; i < tree->sub_trees.size(); ++i) {
        vd_blob_bplus_tree_t *s = tree->sub_trees[i];
        ++info->sub_tree_slots;
        if (s == nullptr) {
            info->all_complete = 0;
            continue;
        }
        vd_blob_tree_info_t one;
        zr_mutex_unlock(tree->mutex);
        vd_blob_bplus_tree_report(s, tree->log, &one);
        zr_mutex_lock(tree->mutex);
        // The height is the largest of any sub-tree, while the other figures add up: heights 2 and
        // 3 give 3, leaf reads 10 and 5 give 15.
        info->index_height = std::max(info->index_height, one.index_height);
        info->index_cache_memory += one.index_cache_memory;
        info->index_cache_in_use += one.index_cache_in_use;
        info->leaf_hits += one.leaf_hits;
        info->leaf_reads += one.leaf_reads;
        info->leaf_evictions += one.leaf_evictions;
        info->internal_hits += one.internal_hits;
        info->internal_reads += one.internal_reads;
        info->internal_evictions += one.internal_evictions;
        info->index_stash_blocks += one.index_stash_blocks;
        info->index_free_blocks += one.index_free_blocks;
        info->index_reported += one.index_reported;
        info->complete += one.complete;
        ++info->sub_trees_present;
        if (!one.complete)
            info->all_complete = 0;
    }
    // Read after the last report, so the epoch includes corruption that the sub-trees found while
    // reporting.
    info->corruption_epoch = tree->corruption_epoch;
}

uint32_t vd_blob_tree_get_tag_width(const vd_blob_tree_t *tree) {
    vd_blob_tree_check(tree);
    return tree->tag_length;
}

uint32_t vd_blob_tree_get_sub_tree_count(vd_blob_tree_t *tree) {
    vd_blob_tree_check(tree);
    zr_mutex_hold hold(tree->mutex);
    if (tree->sub_tree_count == 0 || tree->sub_tree_count > tree->maximum_count)
        ZR_ASSERT_FAIL("Sub-tree count is out of range.");
    return tree->sub_tree_count;
}

uint32_t vd_blob_tree_get_available_count(vd_blob_tree_t *tree) {
    vd_blob_tree_check(tree);
    zr_mutex_hold hold(tree->mutex);
    if (tree->available_count > tree->sub_tree_count)
        ZR_ASSERT_FAIL("Available sub-tree count is out of range.");
    return tree->available_count;
}

vd_blob_bplus_tree_t *vd_blob_tree_get_sub_tree(vd_blob_tree_t *tree, uint32_t i) {
    vd_blob_tree_check(tree);
    zr_mutex_hold hold(tree->mutex);
    if (i >= tree->sub_tree_count) {
        ZR_ASSERT_FAIL("Invalid sub-tree index.");
        return nullptr;
    }
    return tree->sub_trees[i];
}

// Also true before vd_blob_tree_open_sub_trees has run, when sub-trees exist but none is counted
// as available.
bool vd_blob_tree_has_unavailable(vd_blob_tree_t *tree) {
    vd_blob_tree_check(tree);
    zr_mutex_hold hold(tree->mutex);
    return tree->available_count < tree->sub_tree_count;
}

zr_errstack_t *vd_blob_tree_sub_tree_for_new_blob(vd_blob_tree_t *tree,
                                                  vd_blob_bplus_tree_t **sub_tree) {
    vd_blob_tree_check(tree);
    *sub_tree = nullptr;
    zr_mutex_lock(tree->mutex);
    // Starting at 0 on every call fills the lowest-numbered sub-tree in service first. The slot is
    // read under the mutex but the sub-tree is asked without it, so the answer holds for that
    // moment: the sub-tree may leave service before the caller uses it.
    for (uint32_t i = 0; i < tree->sub_tree_count && *sub_tree == nullptr; ++i) {
        vd_blob_bplus_tree_t *s = tree->sub_trees[i];
        zr_mutex_unlock(tree->mutex);
        if (s != nullptr && vd_blob_bplus_tree_is_available(s))
            *sub_tree = s;
        zr_mutex_lock(tree->mutex);
    }
    zr_mutex_unlock(tree->mutex);
    if (*sub_tree == nullptr)
        return zr_errstack_create(VD_ERROR_AGAIN, "BLOB tree out of service.");
    return nullptr;
}

zr_errstack_t *vd_blob_tree_create_blob(vd_blob_tree_t *tree, zr_log_t *log, uint32_t hash_width,
                                        bool support_non_linear, vd_blob_t **out) {
    if (out == nullptr) {
        ZR_ASSERT_FAIL("NULL pp_blob.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "NULL pp_blob.");
    }
    *out = nullptr;
    vd_blob_bplus_tree_t *sub_tree = nullptr;
    if (zr_errstack_t *error = vd_blob_tree_sub_tree_for_new_blob(tree, &sub_tree))
        return error;
    *out = vd_blob_create_new(tree->settings, tree->statistics, log, tree->space, sub_tree,
                              hash_width, support_non_linear);
    return nullptr;
}

zr_errstack_t *vd_blob_tree_delete_blob(vd_blob_tree_t *tree, vd_blob_t *blob, zr_log_t *log) {
    vd_blob_tree_check(tree);
    {
        // The hold ends before vd_blob_delete, so this test covers the state at the start of the
        // delete and does not keep a sub-tree from leaving service during it.
        zr_mutex_hold hold(tree->mutex);
        if (tree->open && tree->available_count < tree->sub_tree_count)
            return zr_errstack_create(VD_ERROR_AGAIN, "BLOB tree out of service.");
    }
    return vd_blob_delete(blob, log);
}

void vd_blob_tree_dump(vd_blob_tree_t *tree, zr_o_stream_t *) {
    vd_blob_tree_check(tree);
}

void vd_blob_tree_dump_with_space(vd_blob_tree_t *tree, zr_o_stream_t *stream) {
    vd_blob_tree_check(tree);
    zr_o_stream_write_text(stream, "\nBLOB SPACE\n----------\n\n");
    vd_blob_space_dump(tree->space, stream);
}
