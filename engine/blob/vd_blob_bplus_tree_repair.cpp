// Verification of a sub-tree on request, and its repair by corruption code: missing files put
// back, the index rebuilt from the stored headers in the data heap, or the heap recovered and
// the index rebuilt after it.
#include "engine/blob/vd_blob_bplus_tree.h"

#include "engine/blob/vd_blob_bplus_tree_int.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mutex.h"

#include <cstdio>
#include <string>

namespace {

// Narrows the stored value to 32 bits. Settings whose range has to be checked first, such as the
// tenure threshold in rebuild_index, are read through vd_settings_get directly so that an
// oversized value is still visible.
uint32_t setting(const vd_blob_bplus_tree_t *tree, uint32_t id) {
    return static_cast<uint32_t>(vd_settings_get(tree->settings, id));
}

// Takes the error as the strand layer returned it. Callers ask this before
// vd_blob_bplus_tree_map_error runs, because mapping may replace the code compared here.
bool is_data_corruption(const zr_errstack_t *error) {
    const uint32_t code = zr_errstack_get_code(error);
    return code == ZR_STRAND_DATA_FAILED || code == ZR_STRAND_EMPTY;
}

// The index rebuilt from every data list that starts with a sound stored header.
zr_errstack_t *rebuild_index(vd_blob_bplus_tree_t *tree, zr_log_t *log, bool *data_corrupt) {
    *data_corrupt = false;
    vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                "Attempting to repair BLOB sub-tree 0x%08X index from data. This may take a while.",
                tree->number);
    // Read at full width so the range check sees the real number. The threshold is later cast to
    // uint32_t, where 0x100000000 would turn into 0.
    const int64_t threshold = vd_settings_get(tree->settings, VD_SETTING_BLOB_TENURE_THRESHOLD);
    if (threshold < 1 || threshold > 0xFFFFFFFF)
        return zr_errstack_create(VD_ERROR_BAD_SETTINGS, "Invalid BLOB tenure threshold.");
    zr_strand_repairer_t *repairer = nullptr;
    zr_errstack_t *error = zr_strand_repairer_create(
        &repairer, tree->directory.c_str(), VD_BLOB_STRAND_NAME, tree->description.c_str(),
        tree->tag_length, VD_BLOB_SHORT_HEADER_LENGTH,
        setting(tree, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE), 4096, 8192, 4096,
        setting(tree, VD_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE), tree->repair_flag != 0, tree->system,
        tree->iostat, log);
    // No repairer exists on this path, so there is nothing to finish. The corruption verdict is
    // taken first and the error mapped after it.
    if (error != nullptr) {
        *data_corrupt = is_data_corruption(error);
        return vd_blob_bplus_tree_map_error(error);
    }
    // Without a states store, or with the state equal to 1, the reference counts in the stored
    // headers are used as they are. Any other value makes the loop below raise them.
    const bool trusted =
        tree->states == nullptr ||
        vd_states_get(tree->states, VD_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED) == 1;
    if (!trusted) {
        // The states pointer cannot be null here, since a null one has already made the flag above
        // true. The state is recorded before the first record is inserted, so it stays set even if
        // the rebuild later fails or is cancelled.
        vd_states_set(tree->states, VD_STATES_BLOB_REFERENCE_COUNTS_INVALID, 1);
        vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                    "BLOB reference counts not trusted during BLOB index rebuild. Giving all BLOBs "
                    "tenure.");
    }
    // The total is the size of the repairer's file, and the loop reports the repairer's position
    // against it.
    zr_progress_t *progress =
        vd_progress_create_format(log, zr_strand_repairer_file_size(repairer), nullptr,
                                  "Repairing BLOB sub-tree 0x%08X index", tree->number);
    vd_progress_start(progress);
    // Tells failures of the repairer from a cancellation. Only the former may be judged as data
    // corruption and mapped after the loop; a cancelled rebuild must keep its own code and must
    // not lead to a data recovery.
    bool storage_error = false;
    // Each pass handles one data list: read its first block, parse the header, insert an index
    // record if the header is usable, report progress, then advance. Advancing comes last, so the
    // position reported belongs to the list just handled.
    while (error == nullptr && !zr_strand_repairer_at_end(repairer)) {
        zr_block_t *data = nullptr;
        bool is_last = false;
        error = zr_strand_repairer_read(repairer, log, &data, &is_last);
        if (error != nullptr) {
            storage_error = true;
            break;
        }
        const uint8_t *cursor = zr_block_get_address(data);
        vd_blob_header_t *header = nullptr;
        // A header that does not parse is no reason to stop. The parse error is dropped, no index
        // record is written for that list, and the pass goes on to the progress update and the
        // advance. One damaged header therefore costs one BLOB and not the whole rebuild.
        zr_errstack_t *parse = vd_blob_header_deserialise(tree->settings, log, &cursor,
                                                          zr_block_get_length(data), 0, &header);
        zr_block_destroy(data);
        if (parse != nullptr) {
            zr_errstack_destroy(parse);
        } else if (is_last && vd_blob_header_get_blocklet_count(header) > 0) {
            // Its pages are gone: a record without them would read as a hole.
        } else {
            if (!trusted) {
                // Counts that cannot be relied on are raised to the tenure threshold, while the
                // blocklet references are passed back unchanged. With a threshold of 10, a header
                // with 3 blocklet references ends up with 10 references and 3 blocklet references.
                // A header with no blocklet references is left alone and is still inserted below.
                const uint32_t blocklets = vd_blob_header_get_blocklet_references(header);
                if (blocklets > 0) {
                    vd_blob_header_set_references(header, static_cast<uint32_t>(threshold),
                                                  blocklets);
                } else {
                    // Room for two characters per tag byte at the greatest width, plus the
                    // terminator: a 32-byte tag would need 65.
                    char text[2 * VD_BLOB_TAG_MAX_WIDTH + 1];
                    vd_blob_tag_data_to_ascii(vd_blob_header_get_tag_data(header),
                                              vd_blob_header_get_tag_width(header), text);
                    vd_blob_log(log, ZR_LOG_DEBUG, nullptr,
                                "Partially deleted BLOB %s found during repair. Not adjusting BLOB "
                                "reference count.",
                                text);
                }
            }
            // Both forms are produced, but only the short header goes into the index. The stored
            // form is thrown away, so raised reference counts are not written back to the data
            // heap by this loop.
            zr_block_t *stored = nullptr, *short_header = nullptr;
            vd_blob_header_serialise(header, true, &stored, &short_header);
            // The key is set from the header's own tag bytes, so the header has to outlive the
            // insert; it is destroyed only further down.
            zr_block_t key;
            zr_block_set(&key, const_cast<uint8_t *>(vd_blob_header_get_tag_data(header)),
                         vd_blob_header_get_tag_width(header));
            error = zr_strand_repairer_insert(repairer, &key, short_header, log);
            // Assigned on both outcomes, so a successful insert leaves the flag false and a
            // cancellation right after it is not taken for a storage failure.
            storage_error = error != nullptr;
            zr_block_destroy(stored);
            zr_block_destroy(short_header);
        }
        vd_blob_header_destroy(header);
        if (error != nullptr)
            break;
        // A cancellation leaves the loop here with storage_error false, so its code reaches the
        // caller unmapped and *data_corrupt stays false.
        error =
            vd_progress_update_check_cancel(progress, zr_strand_repairer_position(repairer), log);
        if (error != nullptr) {
            zr_errstack_add(error, "BLOB sub-tree 0x%08X index repair cancelled.", tree->number);
            break;
        }
        error = zr_strand_repairer_advance(repairer, log);
        storage_error = error != nullptr;
    }
    // The order matters: the corruption test needs the strand code, and the mapping then changes
    // the same error stack in place, which is why its return value is not used.
    if (error != nullptr && storage_error) {
        *data_corrupt = is_data_corruption(error);
        vd_blob_bplus_tree_map_error(error);
    }
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    if (error != nullptr)
        vd_blob_log(log, ZR_LOG_WARNING, error,
                    "Repairing BLOB sub-tree 0x%08X index (failed to complete).", tree->number);
    // The repairer is told whether the whole pass succeeded; after a failure or a cancellation it
    // gets false. Its own error is reported only if there was none before, and it does not set
    // *data_corrupt.
    zr_errstack_t *finish = zr_strand_repairer_destroy(repairer, error == nullptr, log);
    return zr_errstack_keep_first(error, vd_blob_bplus_tree_map_error(finish));
}

// Recovers the data heap first and rebuilds the index from the result. It calls rebuild_index and
// not repair_index, because the latter answers corruption by calling this function and the two
// could then call each other without end.
zr_errstack_t *repair_data(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                "Repairing BLOB sub-tree 0x%08X data. This may take a while.", tree->number);
    const zr_disk_heap1_config_t config = vd_blob_bplus_tree_heap_config(tree->settings);
    zr_errstack_t *error = zr_strand_system_recover_data(
        tree->directory.c_str(), VD_BLOB_STRAND_NAME, tree->description.c_str(),
        tree->repair_flag != 0, setting(tree, VD_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE), &config,
        tree->iostat, tree->system, log);
    if (error != nullptr) {
        // Data that still fails after a recovery has no further repair step here, so it is
        // reported as an internal error. Other failures go through the usual mapping.
        if (zr_errstack_get_code(error) == ZR_STRAND_DATA_FAILED)
            zr_errstack_set_code(error, VD_ERROR_INTERNAL);
        else
            vd_blob_bplus_tree_map_error(error);
    } else {
        bool corrupt = false;
        error = rebuild_index(tree, log, &corrupt);
        // Corruption found in a heap that has just been recovered is treated the same way. The
        // code set by the mapping inside rebuild_index is overwritten; a cancellation has corrupt
        // false and keeps its code.
        if (error != nullptr && corrupt)
            zr_errstack_set_code(error, VD_ERROR_INTERNAL);
    }
    if (error != nullptr)
        vd_blob_log(log, ZR_LOG_ERROR, error, "Failed to repair BLOB sub-tree 0x%08X data.",
                    tree->number);
    return error;
}

// Rebuilds the index and goes on to a data recovery only when the rebuild reports corruption.
// *data_repaired becomes true only if that recovery ran and succeeded, so a plain index rebuild
// returns null with it false.
zr_errstack_t *repair_index(vd_blob_bplus_tree_t *tree, zr_log_t *log, bool *data_repaired) {
    *data_repaired = false;
    bool corrupt = false;
    zr_errstack_t *error = rebuild_index(tree, log, &corrupt);
    if (error == nullptr)
        return nullptr;
    if (corrupt) {
        vd_blob_log(log, ZR_LOG_INFORMATION, error,
                    "BLOB sub-tree 0x%08X index repair detected data corruption.", tree->number);
        // The first error has been logged and is replaced by the outcome of the recovery, so a
        // successful recovery returns null.
        zr_errstack_destroy(error);
        error = repair_data(tree, log);
        *data_repaired = error == nullptr;
    }
    if (error != nullptr)
        vd_blob_log(log, ZR_LOG_ERROR, error, "Failed to repair BLOB sub-tree 0x%08X index.",
                    tree->number);
    return error;
}

zr_errstack_t *file_present(vd_blob_bplus_tree_t *tree, zr_log_t *log, const std::string &path,
                            uint32_t *exists) {
    return vd_wrapper_map_error(
        zr_wrapper_file_exists(tree->iostat, nullptr, log, path.c_str(), exists), true);
}

// A missing data file is put back only from what the sub-tree itself kept: the work file of a
// recovery whose swap was cut short, or (when the index went too) an empty heap. Otherwise its
// BLOBs would be dropped silently, so the sub-tree waits for an operator.
zr_errstack_t *recreate_missing_data(vd_blob_bplus_tree_t *tree, zr_log_t *log, bool *index_rebuilt,
                                     bool *data_recreated) {
    const std::string data = vd_blob_bplus_tree_file(tree, "blob_data.dat");
    const std::string fresh = vd_blob_bplus_tree_file(tree, "blob_rec_data.dat");
    const std::string saved = vd_blob_bplus_tree_file(tree, "blob_saved_data.dat");
    // All three facts are gathered before anything is changed, and a failure to find out any of
    // them ends the attempt with the files untouched.
    uint32_t fresh_exists = 0, saved_exists = 0, index_exists = 0;
    zr_errstack_t *error = file_present(tree, log, fresh, &fresh_exists);
    if (error == nullptr)
        error = file_present(tree, log, saved, &saved_exists);
    if (error == nullptr)
        error = vd_blob_bplus_tree_map_error(zr_strand_system_index_exists(
            tree->directory.c_str(), VD_BLOB_STRAND_NAME, tree->iostat, log, &index_exists));
    if (error != nullptr)
        return error;
    // Both files are required. The saved copy shows that the interrupted swap had already moved
    // the old data aside; a work file on its own is not taken as finished and falls through to the
    // checks below.
    if (fresh_exists && saved_exists) {
        vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                    "BLOB sub-tree 0x%08X data file is missing after an interrupted data repair; "
                    "using the repaired data file %s.",
                    tree->number, fresh.c_str());
        error = zr_wrapper_file_rename(tree->iostat, nullptr, log, fresh.c_str(), data.c_str(),
                                       ZR_FT_FILE);
        if (error != nullptr)
            return vd_wrapper_map_error(error, true);
        // The index may still describe the old data file, so it is rebuilt from the file just
        // renamed. If that finds corruption, repair_index recovers the data as well, and only then
        // is *data_recreated set.
        bool data_repaired = false;
        error = repair_index(tree, log, &data_repaired);
        *index_rebuilt = error == nullptr;
        *data_recreated = error == nullptr && data_repaired;
        return error;
    }
    // With the index gone as well, an empty heap is created and an index is built from it. The
    // error text further down relies on this branch: once an operator has removed the index files,
    // the next attempt arrives here.
    if (!index_exists) {
        uint32_t created = 0;
        error = vd_blob_bplus_tree_map_error(zr_strand_system_recreate_data(
            tree->directory.c_str(), VD_BLOB_STRAND_NAME,
            setting(tree, VD_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE), tree->iostat, log, &created));
        if (error != nullptr)
            return error;
        vd_blob_log(log, ZR_LOG_INFORMATION, nullptr,
                    "BLOB sub-tree 0x%08X data reported missing and recreated. Create new index.",
                    tree->number);
        bool data_repaired = false;
        error = repair_index(tree, log, &data_repaired);
        // A new, empty heap should give the rebuild nothing corrupt to find, so a data repair at
        // this point is asserted against when repair_flag is 0.
        if (error == nullptr && data_repaired && tree->repair_flag == 0)
            ZR_ASSERT_FAIL(
                "Recovering index from new, empty BLOB data file triggered BLOB data repair.");
        *index_rebuilt = *data_recreated = error == nullptr && created != 0;
        return error;
    }
    // The index still exists and so may refer to BLOBs whose data is missing. Nothing is created
    // here; the error only names the choices, and mentions the saved copy when there is one.
    if (saved_exists)
        error = zr_errstack_create(
            VD_ERROR_IO,
            "BLOB sub-tree 0x%08X data file %s is missing; an older copy is %s. Restore the data "
            "file, or remove the index files to accept the loss of the sub-tree's BLOBs.",
            tree->number, data.c_str(), saved.c_str());
    else
        error = zr_errstack_create(VD_ERROR_IO,
                                   "BLOB sub-tree 0x%08X data file %s is missing. Restore it, or "
                                   "remove the index files to accept the loss of the sub-tree's "
                                   "BLOBs.",
                                   tree->number, data.c_str());
    // The text is passed as an argument to "%s" because it contains file paths, where a percent
    // sign would otherwise be read as a format.
    vd_blob_log(log, ZR_LOG_ERROR, nullptr, "%s", zr_errstack_get_line(error, 0));
    return error;
}

zr_errstack_t *recreate_missing(vd_blob_bplus_tree_t *tree, zr_log_t *log, bool *index_rebuilt,
                                bool *data_recreated) {
    *index_rebuilt = *data_recreated = false;
    // The directories come first, because the steps below may create or rename files in them.
    if (zr_errstack_t *error =
            vd_blob_bplus_tree_ensure_directories(tree->directory, tree->statistics, log, true))
        return error;
    uint32_t exists = 0;
    zr_errstack_t *error = vd_blob_bplus_tree_map_error(zr_strand_system_data_exists(
        tree->directory.c_str(), VD_BLOB_STRAND_NAME, tree->iostat, log, &exists));
    if (error == nullptr && !exists)
        error = recreate_missing_data(tree, log, index_rebuilt, data_recreated);
    else if (error == nullptr) {
        // The index is checked on its own only when the data file is present; the missing-data
        // path deals with the index itself. If both files exist, the function returns null with
        // both flags false and the caller merely reopens the sub-tree.
        error = vd_blob_bplus_tree_map_error(zr_strand_system_index_exists(
            tree->directory.c_str(), VD_BLOB_STRAND_NAME, tree->iostat, log, &exists));
        if (error == nullptr && !exists) {
            vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                        "BLOB sub-tree 0x%08X index reported missing, rebuilding.", tree->number);
            bool data_repaired = false;
            error = repair_index(tree, log, &data_repaired);
            *index_rebuilt = error == nullptr;
            *data_recreated = error == nullptr && data_repaired;
        }
    }
    if (error != nullptr)
        *index_rebuilt = *data_recreated = false;
    return error;
}

// Runs with the tree mutex held, after repair_by_code has locked it again. The strand system was
// abandoned before the work, so it is reopened if there is one; otherwise the files are opened for
// the first time.
zr_errstack_t *reopen(vd_blob_bplus_tree_t *tree, zr_log_t *log, bool index_rebuilt,
                      bool data_recreated) {
    zr_errstack_t *error = tree->system != nullptr ? zr_strand_system_reopen(tree->system, log)
                                                   : vd_blob_bplus_tree_open_files(tree, log);
    if (error != nullptr) {
        vd_blob_log(log, ZR_LOG_WARNING, error, "Failed to open repaired BLOB sub-tree 0x%08X.",
                    tree->number);
        // Classification comes before mapping, since vd_blob_bplus_tree_update_corruption switches
        // on the code as the strand layer set it.
        vd_blob_bplus_tree_update_corruption(tree, log, error);
        return vd_blob_bplus_tree_map_error(error);
    }
    if (data_recreated) {
        if (!index_rebuilt)
            ZR_ASSERT_FAIL("Recreated data without index.");
        // Marks what vd_blob_bplus_tree_verify may skip. Recreated data comes with a new index, so
        // both checks count as done. An index rebuilt over existing data settles only the quick
        // check, and a full verify still has the data to read.
        tree->quick_check_done = 1;
        tree->full_check_done = 1;
    } else if (index_rebuilt) {
        tree->quick_check_done = 1;
    }
    return nullptr;
}

// Expects the tree mutex to be held and returns with it held on every path, which the caller's
// unlock depends on. The corruption code is read once at the start, because the mutex is released
// during the work.
zr_errstack_t *repair_by_code(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    const uint32_t code = tree->corruption_code;
    vd_blob_log(log, ZR_LOG_DEBUG, nullptr, "Repairing BLOB sub-tree 0x%08X with error code %u.",
                tree->number, code);
    bool index_rebuilt = false, data_recreated = false;
    zr_errstack_t *error = nullptr;
    // Abandons the open system while the mutex is still held, then releases the mutex for the long
    // file work and takes it again afterwards. The work therefore must not count on state that the
    // mutex guards.
    auto unlocked = [&](auto work) {
        if (tree->system != nullptr)
            zr_strand_system_abandon(tree->system, log);
        zr_mutex_unlock(tree->mutex);
        work();
        zr_mutex_lock(tree->mutex);
    };
    switch (code) {
    case 203:
    case 331:
    case 332:
    case 351:
        unlocked([&] { error = recreate_missing(tree, log, &index_rebuilt, &data_recreated); });
        break;
    // Damaged index. The local data_repaired is not passed on, so even if the repair had to
    // recover the data, reopen marks only the quick check as done.
    case 211:
        unlocked([&] {
            bool data_repaired = false;
            error = repair_index(tree, log, &data_repaired);
            index_rebuilt = error == nullptr;
        });
        break;
    // Damaged data. Recovery includes an index rebuild, so one success sets both flags.
    case 311:
        unlocked([&] {
            error = repair_data(tree, log);
            index_rebuilt = data_recreated = error == nullptr;
        });
        break;
    // Reached before anything is abandoned or unlocked, so the sub-tree stays as it was. A
    // corruption code of 0 ends here too.
    default:
        return zr_errstack_create(VD_ERROR_INTERNAL,
                                  "BLOB sub-tree 0x%08X repair failed. Error code %u is not "
                                  "repairable.",
                                  tree->number, code);
    }
    if (error == nullptr)
        error = reopen(tree, log, index_rebuilt, data_recreated);
    return error;
}

} // namespace

// Reduces an error to the code that selects a repair in repair_by_code. Index errors such as 213
// become 211, data errors such as 322 become 311, and 331 and 332 are kept as they are. Any other
// code leaves the earlier value standing, so an unrelated error does not clear a known corruption.
// The value is never reset to 0 here; a successful repair does that.
void vd_blob_bplus_tree_update_corruption(vd_blob_bplus_tree_t *tree, zr_log_t *log,
                                          const zr_errstack_t *error) {
    if (error == nullptr) {
        ZR_ASSERT_FAIL("Error stack is NULL.");
        return;
    }
    const uint32_t before = tree->corruption_code;
    switch (zr_errstack_get_code(error)) {
    case 201:
    case 211:
    case 212:
    case 213:
    case 221:
    case 222:
        tree->corruption_code = 211;
        break;
    case 301:
    case 311:
    case 321:
    case 322:
        tree->corruption_code = 311;
        break;
    case 331:
    case 332:
        tree->corruption_code = zr_errstack_get_code(error);
        break;
    default:
        break;
    }
    if (tree->corruption_code != before)
        vd_blob_log(log, ZR_LOG_DEBUG, nullptr,
                    "BLOB sub-tree 0x%08X corruption code changed from %u to %u.", tree->number,
                    before, tree->corruption_code);
}

// Checks the sub-tree under its lock, skipping work that an earlier verify or repair has already
// settled. The done flags are written only after success, so a failed verify is run again next
// time.
zr_errstack_t *vd_blob_bplus_tree_verify(vd_blob_bplus_tree_t *tree, bool quick, zr_log_t *log) {
    vd_blob_bplus_tree_check(tree);
    vd_blob_bplus_tree_lock(tree, false);
    if (zr_errstack_t *error =
            vd_blob_bplus_tree_check_available(tree, "Internal reference #5A90C301.")) {
        zr_mutex_unlock(tree->mutex);
        return error;
    }
    vd_blob_log(log, ZR_LOG_NOTICE, nullptr, "Verifying BLOB sub-tree 0x%08X.", tree->number);
    zr_errstack_t *error = vd_blob_bplus_tree_check_files(tree, log);
    if (error == nullptr) {
        // A finished full check also covers a quick request, but a finished quick check does not
        // cover a full one. With only quick_check_done set, quick = true is skipped and quick =
        // false still runs.
        if (tree->full_check_done)
            vd_blob_log(log, ZR_LOG_NOTICE, nullptr,
                        "BLOB sub-tree 0x%08X data verify not needed, unchanged since created or "
                        "rebuilt.",
                        tree->number);
        else if (quick && tree->quick_check_done)
            vd_blob_log(
                log, ZR_LOG_NOTICE, nullptr,
                "BLOB sub-tree 0x%08X data index verify not needed, unchanged since created "
                "or rebuilt.",
                tree->number);
        else
            error = zr_strand_system_verify(tree->system, tree->repair_flag != 0, quick, log);
    }
    // Called on success as well, and given the address of the error, so the result is tested again
    // only afterwards.
    vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_ITERATE, "Internal reference #5A90C302.",
                                  &error);
    if (error == nullptr) {
        tree->quick_check_done = 1;
        if (!quick)
            tree->full_check_done = 1;
    }
    error = zr_errstack_keep_first(error, vd_blob_bplus_tree_unlock(tree, false, nullptr, log));
    if (error != nullptr)
        zr_errstack_add(error, "Error verifying BLOB sub-tree 0x%08X data.", tree->number);
    return error;
}

// Repairs according to the corruption code, then flushes through the unlock. On failure the unlock
// gets false for the flush, the corruption code is not reset, and a later call can try again.
zr_errstack_t *vd_blob_bplus_tree_repair(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    vd_blob_bplus_tree_check(tree);
    vd_blob_bplus_tree_lock(tree, true);
    zr_errstack_t *error = repair_by_code(tree, log);
    if (error != nullptr) {
        error = zr_errstack_keep_first(error, vd_blob_bplus_tree_unlock(tree, false, nullptr, log));
    } else {
        // Healthy again before the flush, so that a failure of the flush is classified afresh.
        const uint32_t code = tree->corruption_code;
        tree->corruption_code = 0;
        error = vd_blob_bplus_tree_unlock(tree, true, nullptr, log);
        if (error != nullptr) {
            // The unlock has released the mutex, so it is taken again to touch the corruption
            // code. The old code returns only if the failed flush did not set one: after repairing
            // 311, a flush that recorded 331 keeps 331, while one that recorded nothing gets 311
            // back. Otherwise the sub-tree would look healthy after a failed repair.
            zr_mutex_hold hold(tree->mutex);
            if (tree->corruption_code == 0)
                tree->corruption_code = code;
        }
    }
    if (error != nullptr) {
        // A cancelled rebuild can be told apart here because rebuild_index does not map that
        // error. It is still returned to the caller as an error.
        if (zr_errstack_get_code(error) == VD_ERROR_CANCELLED)
            vd_blob_log(log, ZR_LOG_NOTICE, error, "BLOB sub-tree 0x%08X repair cancelled.",
                        tree->number);
        else
            vd_blob_log(log, ZR_LOG_NOTICE, error, "BLOB sub-tree 0x%08X repair failed.",
                        tree->number);
    } else {
        vd_blob_log(log, ZR_LOG_INFORMATION, nullptr, "BLOB sub-tree 0x%08X repair succeeded.",
                    tree->number);
    }
    return error;
}
