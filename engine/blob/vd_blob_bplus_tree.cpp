// BLOB sub-trees as containers: the object and its mutex, the files, opening and closing, the
// classification of storage-layer errors into corruption codes and engine codes, the accounting
// of the files' size, and sequence tags with their high-water file.
#include "engine/blob/vd_blob_bplus_tree.h"

#include "engine/blob/vd_blob_bplus_tree_int.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_file_replace.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mutex.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The amount is a signed change, so a shrinking sub-tree lowers the disk statistic. A tree made
// without statistics is allowed and simply skips the accounting.
void add_disk(vd_blob_bplus_tree_t *tree, zr_log_t *log, int64_t amount) {
    if (tree->statistics != nullptr && amount != 0)
        vd_statistics_add(tree->statistics, log, VD_STAT_DISK, amount);
}

// The counters are reset after each hand-over so that the same I/O is not added twice. Without a
// statistics object the counts are discarded, not kept for later.
void fold_iostat(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    if (tree->statistics != nullptr)
        vd_statistics_add_io_stat(tree->statistics, log, tree->iostat);
    iostat_reset(tree->iostat);
}

// Trailing slashes are stripped first, because otherwise the last slash would be the directory's
// own. "/pool/blobs/0000001A/" becomes "/pool/blobs/", with its slash kept; a path with no parent,
// such as "blobs/", gives an empty string, which vd_blob_bplus_tree_ensure_directories skips.
std::string parent_of(const std::string &directory) {
    std::string d = directory;
    while (!d.empty() && d.back() == '/')
        d.pop_back();
    const size_t slash = d.rfind('/');
    return slash == std::string::npos ? std::string() : d.substr(0, slash + 1);
}

// Four zero bytes, the sub-tree number as a big-endian u32, then the sequence number as a
// big-endian u64, as built by vd_blob_bplus_next_sequence_tag.
constexpr uint32_t SEQUENCE_TAG_LENGTH = 16;

// The high-water file: the mark as a big-endian u64, then the MD5 of those 8 bytes.
constexpr uint32_t SEQUENCE_FILE_LENGTH = 8 + 16;

// Returns false for an unreadable file, a wrong length or a digest that does not match, and leaves
// the mark untouched in those cases. The read error is destroyed here, since the caller treats all
// three alike and falls back to the stored tags.
bool read_sequence_mark(const std::string &path, uint64_t *mark) {
    // The spare byte lets a file longer than 24 bytes show a count other than 24, so that it fails
    // the length test instead of passing on its first 24 bytes.
    uint8_t bytes[SEQUENCE_FILE_LENGTH + 1];
    uint32_t count = 0;
    zr_errstack_t *error = file_read_name(path.c_str(), FILE_BINARY, bytes, sizeof bytes, &count);
    if (error != nullptr) {
        zr_errstack_destroy(error);
        return false;
    }
    if (count != SEQUENCE_FILE_LENGTH || !vd_wrapper_md5_equals(bytes, 8, bytes + 8))
        return false;
    *mark = vd_get_be64(bytes);
    return true;
}

// The digest covers only the 8 bytes of the mark, matching the test in read_sequence_mark; both
// must change together if the layout changes.
zr_errstack_t *write_sequence_mark(const std::string &path, uint64_t mark) {
    uint8_t bytes[SEQUENCE_FILE_LENGTH];
    vd_put_be64(bytes, mark);
    sf_md5_buffer(bytes, 8, bytes + 8);
    return vd_file_replace(path.c_str(), bytes, sizeof bytes);
}

// The counter starts at the mark, so that no number handed out before (by a BLOB that was then
// cancelled, failed or deleted) is handed out again; without a sound mark, a batch past the
// greatest stored tag stands in for it.
zr_errstack_t *load_sequence_counter(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    // Both fields are cleared first, so a tree without sequence tags, or one whose load fails,
    // does not keep numbers from an earlier opening.
    tree->sequence_counter = 0;
    tree->sequence_mark = 0;
    if (!tree->sequence_tags)
        return nullptr;
    zr_block_t *key = nullptr;
    // Taking the last key as the one with the greatest number relies on keys sorting by their
    // bytes: the prefix is the same throughout a sub-tree and the number behind it is big-endian.
    // An empty index gives no key, and the stored number stays 0.
    if (zr_errstack_t *error = zr_strand_system_last_key(tree->system, log, &key))
        return error;
    uint64_t stored = 0;
    if (key != nullptr) {
        // The length must be checked before the read at offset 8, which needs all 16 bytes. The
        // key block belongs to this function and is destroyed on both paths.
        if (zr_block_get_length(key) != SEQUENCE_TAG_LENGTH) {
            zr_block_destroy(key);
            return zr_errstack_create(VD_ERROR_CORRUPT, "Sequence tag wrong length.");
        }
        stored = vd_get_be64(zr_block_get_address(key) + 8);
        zr_block_destroy(key);
    }
    uint64_t mark = 0;
    if (read_sequence_mark(vd_blob_bplus_tree_file(tree, VD_BLOB_SEQUENCE_FILE), &mark)) {
        // The larger value wins, so a mark that lags behind the index cannot cause a stored number
        // to be issued again: mark 900 with stored tag 905 continues from 905, and the next number
        // is 906.
        tree->sequence_counter = std::max(mark, stored);
    } else {
        vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                    "BLOB sub-tree 0x%08X sequence file is missing or damaged; sequence numbers "
                    "continue a batch past the greatest stored tag.",
                    tree->number);
        tree->sequence_counter = stored + VD_BLOB_SEQUENCE_BATCH;
    }
    // With the mark equal to the counter, the first request for a tag must write a new mark before
    // it gets a number. That write also replaces a missing or damaged sequence file.
    tree->sequence_mark = tree->sequence_counter;
    return nullptr;
}

// Each text takes the sub-tree number and then the reference, in that order, so a new case must
// keep both placeholders. This function only logs; vd_blob_bplus_tree_note_error then records
// corruption code 211 for every code accepted here. A code added to those cases there must be
// added here too, or the assertion fires.
void log_index_problem(vd_blob_bplus_tree_t *tree, zr_log_t *log, zr_errstack_t *error,
                       const char *reference) {
    const char *text = nullptr;
    switch (zr_errstack_get_code(error)) {
    case 201:
    case 221:
    case 222:
        text = "BLOB sub-tree 0x%08X index access error. %s";
        break;
    case 211:
        text = "BLOB sub-tree 0x%08X index reported corruption. %s";
        break;
    case 212:
        text = "BLOB sub-tree 0x%08X index reported too new. Changing to old format. %s";
        break;
    case 213:
        text = "BLOB sub-tree 0x%08X index reported too old. Attempting to update. %s";
        break;
    default:
        ZR_ASSERT_FAIL("Inconsistent error code of %u.", zr_errstack_get_code(error));
        return;
    }
    vd_blob_log(log, ZR_LOG_WARNING, error, text, tree->number, reference);
}

// Closes the files with the mutex held; their final size is accounted in every case.
zr_errstack_t *close_files(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    // Files that are already closed are not an error: vd_blob_bplus_tree_destroy comes through
    // here for a tree that was never opened or whose opening failed.
    if (tree->system == nullptr) {
        vd_blob_log(log, ZR_LOG_INFORMATION, nullptr, "BLOB sub-tree 0x%08X files not open. %s",
                    tree->number, "Internal reference #6E1C0A31.");
        return nullptr;
    }
    uint64_t measured = tree->last_size;
    if (zr_errstack_t *error = zr_strand_system_get_current_size(tree->system, &measured)) {
        // The failed query may have written to the variable, so the last known size is put back.
        measured = tree->last_size;
        vd_blob_log(log, ZR_LOG_WARNING, error, "BLOB sub-tree 0x%08X cannot determine size.",
                    tree->number);
        zr_errstack_destroy(error);
    }
    // Starting from the measured size makes the difference accounted below zero when the close
    // does not report a size of its own.
    uint64_t final_size = measured;
    zr_errstack_t *error = zr_strand_system_close(tree->system, log, &final_size);
    // The handle is dropped even if the close failed, so that no later call uses it or closes it a
    // second time.
    tree->system = nullptr;
    if (error != nullptr) {
        vd_blob_log(log, ZR_LOG_WARNING, nullptr, "Failed to close BLOB sub-tree 0x%08X files.",
                    tree->number);
        vd_blob_log(log, ZR_LOG_DEBUG, nullptr, "BLOB sub-tree 0x%08X error: %s", tree->number,
                    zr_errstack_get_text(error, 0));
        // The storage error is logged before this step, because the mapping overwrites its code
        // and several storage codes share one engine code.
        error = vd_blob_bplus_tree_map_error(error);
    }
    add_disk(tree, log, static_cast<int64_t>(final_size - measured));
    tree->last_size = final_size;
    fold_iostat(tree, log);
    return error;
}

} // namespace

// Accepts a null log, so callers need no test of their own. The error is only written out: it
// still belongs to the caller, who must destroy or return it afterwards.
void vd_blob_log(zr_log_t *log, uint32_t level, zr_errstack_t *error, const char *format, ...) {
    if (log == nullptr)
        return;
    // Longer messages are cut to 1023 characters, since vsnprintf always terminates the text
    // within the buffer.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text is passed as an argument to "%s" and not as the format, because a percent
    // sign in a path or error text would otherwise be read as a placeholder.
    if (error != nullptr)
        zr_log_write_with_errstack(log, level, error, __FILE__, "", __LINE__, "%s", text);
    else
        zr_log_write(log, level, __FILE__, "", __LINE__, "%s", text);
}

// The pool root must already end in a slash, as nothing is inserted before "blobs/".
std::string vd_blob_bplus_tree_blob_root(const char *pool_root) {
    return std::string(pool_root) + "blobs/";
}

// Eight upper-case hex digits and a slash: sub-tree 26 becomes "0000001A/". With the terminator
// that takes 10 of the 16 bytes for any 32-bit number.
std::string vd_blob_bplus_tree_directory(const std::string &blob_root, uint32_t number) {
    char name[16];
    snprintf(name, sizeof name, "%08X/", number);
    return blob_root + name;
}

// The suffix is appended as it stands, so the tree's directory has to carry its trailing slash.
std::string vd_blob_bplus_tree_file(const vd_blob_bplus_tree_t *tree, const char *suffix) {
    return tree->directory + suffix;
}

// Two guard values bracket the object's life: vd_blob_bplus_tree_create sets them and
// vd_blob_bplus_tree_destroy overwrites them, so a stray or overwritten pointer is likely to fail
// here. The null test must come first because the others read through the pointer.
void vd_blob_bplus_tree_check(const vd_blob_bplus_tree_t *tree) {
    if (tree == nullptr)
        ZR_ASSERT_FAIL("BLOB B+ tree is NULL.");
    else if (tree->head_guard != VD_BLOB_BPLUS_TREE_HEAD)
        ZR_ASSERT_FAIL("BLOB B+ tree MAG1.");
    else if (tree->tail_guard != VD_BLOB_BPLUS_TREE_TAIL)
        ZR_ASSERT_FAIL("BLOB B+ tree MAG2.");
}

// Translates storage codes for callers outside the BLOB layer. Corruption codes such as 211, 311
// and 341 are not listed and would come out as VD_ERROR_INTERNAL, so an error that should mark the
// tree must go through vd_blob_bplus_tree_note_error, which picks them out before mapping the
// rest.
uint32_t vd_blob_bplus_tree_map_code(uint32_t code) {
    switch (code) {
    case 201:
    case 202:
    case 221:
    case 222:
    case 301:
    case 302:
    case 321:
    case 322:
    case 331:
    case 332:
        return VD_ERROR_IO;
    case 212:
        return VD_ERROR_VERSION_TOO_NEW;
    case 213:
        return VD_ERROR_VERSION_TOO_OLD;
    case 223:
        return VD_ERROR_POOL_DISK_FULL;
    case 224:
        return VD_ERROR_OUT_OF_RESOURCES;
    case 231:
        return VD_ERROR_NOT_FOUND;
    case 232:
        return VD_ERROR_BAD_SETTINGS;
    case 241:
    case 361:
        return VD_ERROR_PROGRAM;
    case 251:
        return VD_ERROR_CANCELLED;
    case 391:
        return VD_ERROR_CORRUPT;
    default:
        return VD_ERROR_INTERNAL;
    }
}

// Changes the code in place and returns the same object, so a call can be wrapped directly around
// a result; null, meaning success, passes through.
zr_errstack_t *vd_blob_bplus_tree_map_error(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_set_code(error, vd_blob_bplus_tree_map_code(zr_errstack_get_code(error)));
    return error;
}

// Creating and opening the files both take their configuration from here, so the two cannot drift
// apart. The empty braces give a defined value to fields that are not set below.
zr_disk_heap1_config_t vd_blob_bplus_tree_heap_config(const vd_settings_t *settings) {
    zr_disk_heap1_config_t config{};
    config.growth_blocks =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS));
    config.free_list_preferred_blocks = static_cast<uint32_t>(
        vd_settings_get(settings, VD_SETTING_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS));
    config.minimum_allocation =
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC));
    config.minimum_allocation_percent = static_cast<uint32_t>(
        vd_settings_get(settings, VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT));
    config.maximum_allocation =
        static_cast<uint64_t>(vd_settings_get(settings, VD_SETTING_BLOB_INDEX_DATA_MAX_ALLOC));
    return config;
}

// Builds only the object; the files stay closed until vd_blob_bplus_tree_open. The settings,
// states, statistics, log and handler context are kept as plain pointers and are not released by
// vd_blob_bplus_tree_destroy, so they must outlive the tree.
zr_errstack_t *vd_blob_bplus_tree_create(vd_blob_bplus_tree_t **out, zr_log_t *log, uint32_t number,
                                         const char *directory, vd_settings_t *settings,
                                         vd_states_t *states, vd_statistics_t *statistics,
                                         uint32_t repair_flag,
                                         vd_blob_bplus_tree_corruption_handler_t handler,
                                         void *handler_context) {
    *out = nullptr;
    // The handler is required here because vd_blob_bplus_tree_note_error calls it without testing
    // for null.
    if (handler == nullptr)
        ZR_ASSERT_FAIL("NULL corruption handler function.");
    if (handler_context == nullptr)
        ZR_ASSERT_FAIL("NULL object for corruption function.");
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error = vd_wrapper_create_mutex(log, &mutex, VD_BLOB_BPLUS_TREE_MUTEX_RANK,
                                                       "BLOB B+ tree mutex"))
        return error;
    // The empty braces matter: fields not assigned below, such as system and corruption_code, get
    // their starting values from them.
    auto *tree = new (std::nothrow) vd_blob_bplus_tree_t{};
    if (tree == nullptr) {
        // No tree owns the mutex yet, so it has to be released by hand on this path.
        zr_mutex_destroy(mutex);
        return zr_errstack_create(VD_ERROR_OUT_OF_MEMORY, "Unable to make BLOB sub-tree %u.",
                                  number);
    }
    char description[40];
    snprintf(description, sizeof description, "BLOB sub-tree 0x%08X", number);
    tree->head_guard = VD_BLOB_BPLUS_TREE_HEAD;
    tree->number = number;
    tree->description = description;
    tree->directory = directory;
    // Read once and kept, so a later change of the setting does not alter how an existing object
    // hands out tags.
    tree->sequence_tags = vd_settings_get(settings, VD_SETTING_BLOB_TAG) == 2;
    tree->tag_length = vd_settings_get_blob_tag_length(settings);
    tree->iostat = iostat_create();
    tree->log = log;
    tree->statistics = statistics;
    tree->mutex = mutex;
    tree->settings = settings;
    tree->states = states;
    tree->handler = handler;
    tree->handler_context = handler_context;
    tree->repair_flag = repair_flag;
    tree->tail_guard = VD_BLOB_BPLUS_TREE_TAIL;
    *out = tree;
    return nullptr;
}

// Works from the parent down, since the sub-tree's directory cannot be created before the one that
// holds it. A missing parent is always logged, while the sub-tree's own directory is logged only
// on request: for a new sub-tree its absence is expected, and vd_blob_bplus_tree_create_files
// passes false.
zr_errstack_t *vd_blob_bplus_tree_ensure_directories(const std::string &directory,
                                                     vd_statistics_t *statistics, zr_log_t *log,
                                                     bool log_sub_tree) {
    const std::string root = parent_of(directory);
    struct step {
        std::string path;
        bool log;
    };
    for (const step &s : {step{root, true}, step{directory, log_sub_tree}}) {
        if (s.path.empty())
            continue;
        uint32_t exists = 0;
        if (zr_errstack_t *error =
                vd_wrapper_directory_exists(statistics, log, s.path.c_str(), &exists))
            return error;
        if (exists)
            continue;
        if (s.log)
            vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                        "BLOB directory [%s] is missing. Recreating...", s.path.c_str());
        zr_errstack_t *error =
            vd_wrapper_create_directory(statistics, log, true, s.path.c_str(),
                                        static_cast<uint32_t>(s.path.size()), ZR_FT_DIRECTORY);
        // This one code does not stop the walk: the error is destroyed and the loop goes on as if
        // the directory had been created.
        if (error != nullptr && zr_errstack_get_code(error) == 2) {
            zr_errstack_destroy(error);
            error = nullptr;
        }
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// Works without a tree object, and therefore brings its own I/O counters. Each step runs only if
// the one before succeeded, and the size and I/O reach the statistics only when the files and the
// sequence mark are all in place.
zr_errstack_t *vd_blob_bplus_tree_create_files(const char *directory, uint32_t number,
                                               vd_settings_t *settings, zr_log_t *log,
                                               vd_statistics_t *statistics) {
    zr_errstack_t *error = vd_blob_bplus_tree_ensure_directories(directory, statistics, log, false);
    if (error == nullptr) {
        iostat_t *iostat = iostat_create();
        const zr_disk_heap1_config_t config = vd_blob_bplus_tree_heap_config(settings);
        uint64_t size = 0;
        error = zr_strand_system_create(
            directory, VD_BLOB_STRAND_NAME, vd_settings_get_blob_tag_length(settings),
            VD_BLOB_SHORT_HEADER_LENGTH,
            static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE)),
            static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE)),
            &config, iostat, log, &size);
        // Only the strand system's codes need mapping, so this comes before the sequence mark is
        // written and does not touch an error from that step.
        error = vd_blob_bplus_tree_map_error(error);
        // A new sub-tree has handed out no sequence number yet.
        if (error == nullptr)
            error = write_sequence_mark(std::string(directory) + VD_BLOB_SEQUENCE_FILE, 0);
        if (error == nullptr && statistics != nullptr)
            vd_statistics_add_with_io_stat(statistics, log, VD_STAT_DISK,
                                           static_cast<int64_t>(size), iostat);
        iostat_destroy(iostat);
    }
    if (error != nullptr)
        zr_errstack_add(error, "Unable to create new BLOB sub-tree 0x%08X.", number);
    return error;
}

bool vd_blob_bplus_tree_files_absent(const char *directory) {
    return zr_strand_system_is_absent(directory, VD_BLOB_STRAND_NAME);
}

// The data file is tested first, so when both files are gone the data file is the one reported.
// The codes are returned unmapped for vd_blob_bplus_tree_note_error to classify.
zr_errstack_t *vd_blob_bplus_tree_check_files(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    const char *dir = tree->directory.c_str();
    uint32_t exists = 0;
    if (zr_errstack_t *error =
            zr_strand_system_data_exists(dir, VD_BLOB_STRAND_NAME, tree->iostat, log, &exists))
        return error;
    if (!exists)
        return zr_errstack_create(ZR_STRAND_DATA_EXISTS_FAILED,
                                  "BLOB sub-tree 0x%08X data file is missing.", tree->number);
    if (zr_errstack_t *error =
            zr_strand_system_index_exists(dir, VD_BLOB_STRAND_NAME, tree->iostat, log, &exists))
        return error;
    if (!exists)
        return zr_errstack_create(ZR_STRAND_INDEX_EXISTS_FAILED,
                                  "BLOB sub-tree 0x%08X index file is missing.", tree->number);
    return nullptr;
}

// Expects the mutex to be held and tree->system to be null, as it is overwritten without being
// closed. Afterwards the tree is either fully open, with its sequence counter loaded, or has no
// system at all. Errors come back unclassified, and vd_blob_bplus_tree_open passes them on to
// vd_blob_bplus_tree_note_error.
zr_errstack_t *vd_blob_bplus_tree_open_files(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    if (zr_errstack_t *error = vd_blob_bplus_tree_check_files(tree, log))
        return error;
    const char *dir = tree->directory.c_str();
    const zr_disk_heap1_config_t config = vd_blob_bplus_tree_heap_config(tree->settings);
    const uint32_t leaf = static_cast<uint32_t>(
        vd_settings_get(tree->settings, VD_SETTING_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE));
    const uint32_t internal = static_cast<uint32_t>(
        vd_settings_get(tree->settings, VD_SETTING_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE));
    zr_strand_system_t *system = nullptr;
    if (zr_errstack_t *error =
            zr_strand_system_open(&system, dir, VD_BLOB_STRAND_NAME, tree->tag_length, leaf,
                                  internal, tree->description.c_str(), &config, tree->iostat, log))
        return error;
    // Set before the remaining steps because load_sequence_counter reads the last key through
    // tree->system.
    tree->system = system;
    zr_errstack_t *error = nullptr;
    // An index whose records are narrower than the short header is rewritten, with each header
    // reserialised into the wider form. The node size reported by the upgrade is then stored in
    // the settings, so that they agree with the index.
    if (zr_strand_system_user_data_width(system) < VD_BLOB_SHORT_HEADER_LENGTH) {
        char title[64];
        snprintf(title, sizeof title, "Upgrading BLOB sub-tree 0x%08X index", tree->number);
        uint32_t node_size = 0;
        error = zr_strand_system_upgrade_user_data(
            system, &node_size, VD_BLOB_SHORT_HEADER_LENGTH, leaf, internal, log, title,
            [](const zr_block_t *source, zr_block_t *destination, zr_log_t *l) {
                vd_blob_header_reserialise(source, destination, l);
            });
        if (error == nullptr)
            vd_settings_set(tree->settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, node_size);
    }
    if (error == nullptr)
        error = load_sequence_counter(tree, log);
    // A failure after the open must close the files again, or the tree would count as available
    // without a valid sequence counter. An error from this close is dropped in favour of the one
    // that caused it.
    if (error != nullptr) {
        uint64_t size = 0;
        if (zr_errstack_t *dropped = zr_strand_system_close(system, log, &size))
            zr_errstack_destroy(dropped);
        tree->system = nullptr;
    }
    return error;
}

// Opening an open tree does nothing and succeeds, so callers may repeat the call.
zr_errstack_t *vd_blob_bplus_tree_open(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    vd_blob_bplus_tree_check(tree);
    zr_mutex_hold hold(tree->mutex);
    if (tree->system != nullptr)
        return nullptr;
    // Recorded corruption blocks reopening: the caller gets VD_ERROR_AGAIN and the files are not
    // touched.
    if (tree->corruption_code != 0)
        return vd_blob_bplus_tree_check_available(tree, "Internal reference #6E1C0A01.");
    zr_errstack_t *error = vd_blob_bplus_tree_open_files(tree, log);
    fold_iostat(tree, log);
    uint64_t size = 0;
    // After a failed open there is no system to ask, so the size is taken from the files in the
    // directory. Failing to get a size is only logged and does not change the result of the open.
    zr_errstack_t *size_error =
        tree->system != nullptr
            ? zr_strand_system_get_current_size(tree->system, &size)
            : zr_strand_system_get_size(tree->directory.c_str(), VD_BLOB_STRAND_NAME, tree->iostat,
                                        log, &size);
    if (size_error != nullptr) {
        vd_blob_log(log, ZR_LOG_WARNING, size_error,
                    "Unable to retrieve BLOB sub-tree 0x%08X on-disk size.", tree->number);
        zr_errstack_destroy(size_error);
    } else {
        // This is the baseline for the differences that vd_blob_bplus_tree_unlock adds later; the
        // size itself is not added to the disk statistic here.
        tree->last_size = size;
    }
    if (error != nullptr) {
        vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_OPEN,
                                      "Internal reference #6E1C0A02.", &error);
        zr_errstack_add(error, "Error opening BLOB sub-tree 0x%08X.", tree->number);
    }
    // The size query for closed files charges its I/O to the same counters after the first
    // hand-over, so they are handed over once more.
    fold_iostat(tree, log);
    return error;
}

// No other thread may use the tree or wait for its mutex any longer, as both are gone on return.
// The order matters: the files are closed under the mutex, which is then unlocked before it is
// destroyed, and the I/O counters go only after close_files has handed them over. A failed close
// is logged but not reported.
void vd_blob_bplus_tree_destroy(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    if (tree == nullptr)
        return;
    vd_blob_bplus_tree_check(tree);
    zr_mutex_lock(tree->mutex);
    if (zr_errstack_t *dropped = close_files(tree, log))
        zr_errstack_destroy(dropped);
    zr_mutex_unlock(tree->mutex);
    zr_mutex_destroy(tree->mutex);
    iostat_destroy(tree->iostat);
    if (tree->corruption_code != 0)
        vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                    "Shutting down BLOB sub-tree 0x%08X with outstanding corruption.",
                    tree->number);
    tree->head_guard = VD_BLOB_BPLUS_TREE_HEAD_DEAD;
    tree->tail_guard = VD_BLOB_BPLUS_TREE_TAIL_DEAD;
    delete tree;
}

// The answer can be out of date as soon as the mutex is released, so operations test again with
// vd_blob_bplus_tree_check_available while holding it.
bool vd_blob_bplus_tree_is_available(vd_blob_bplus_tree_t *tree) {
    vd_blob_bplus_tree_check(tree);
    zr_mutex_hold hold(tree->mutex);
    return tree->corruption_code == 0 && tree->system != nullptr;
}

// Returns with the mutex held; vd_blob_bplus_tree_unlock is the usual counterpart. A caller that
// means to change the tree passes true, which withdraws the results of earlier checks, since they
// say nothing about the changed contents.
void vd_blob_bplus_tree_lock(vd_blob_bplus_tree_t *tree, bool changes) {
    zr_mutex_lock(tree->mutex);
    if (changes) {
        tree->quick_check_done = 0;
        tree->full_check_done = 0;
    }
}

// The mutex must be held, or the answer could change before it is used. Corruption is tested
// first, so a tree that is both corrupt and closed reports the corruption; both cases return
// VD_ERROR_AGAIN.
zr_errstack_t *vd_blob_bplus_tree_check_available(vd_blob_bplus_tree_t *tree,
                                                  const char *reference) {
    if (tree->corruption_code != 0)
        return zr_errstack_create(
            VD_ERROR_AGAIN, "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s",
            tree->number, reference);
    if (tree->system == nullptr)
        return zr_errstack_create(VD_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open. %s",
                                  tree->number, reference);
    return nullptr;
}

// Does more than release the mutex: it syncs or measures the files, accounts the growth,
// classifies a failure and hands over the I/O counters. The mutex is released on every path, also
// when an error is returned. A strand that was just written may be passed only together with a
// flush.
zr_errstack_t *vd_blob_bplus_tree_unlock(vd_blob_bplus_tree_t *tree, bool flush,
                                         zr_strand_t *new_strand, zr_log_t *log) {
    if (new_strand != nullptr && !flush)
        ZR_ASSERT_FAIL("Must not supply strand object if not flushing.");
    zr_errstack_t *error = nullptr;
    if (tree->system != nullptr) {
        uint64_t size = tree->last_size;
        if (!flush) {
            error = zr_strand_system_get_current_size(tree->system, &size);
        } else {
            error = zr_strand_system_sync(tree->system, log, &size);
            if (error != nullptr && new_strand != nullptr) {
                // No record may survive whose write was not made durable.
                bool deleted = false;
                zr_errstack_t *gone = zr_strand_delete(new_strand, log, &deleted);
                // Either way the strand is finished after a failed sync: it is deleted or, if that
                // did not happen, closed. The caller must not use it again after an error.
                if (!deleted)
                    zr_strand_close(new_strand);
                if (gone != nullptr)
                    zr_errstack_destroy(gone);
            }
        }
        if (error == nullptr) {
            // The unsigned difference wraps when the files shrink and the cast turns it back into
            // a negative number: from 8192 down to 4096 gives -4096.
            add_disk(tree, log, static_cast<int64_t>(size - tree->last_size));
            tree->last_size = size;
        } else {
            // The old size is kept on failure, so the next successful unlock accounts the whole
            // change since then.
            vd_blob_bplus_tree_note_error(tree, log, VD_BLOB_ERROR_WRITE,
                                          "Internal reference #6E1C0A03.", &error);
        }
        fold_iostat(tree, log);
    }
    zr_mutex_unlock(tree->mutex);
    return error;
}

// Decides whether a storage error condemns the tree or only fails the current call. It replaces
// the code inside the caller's error, which the caller still owns, and must run with the mutex
// held because it changes the tree's state.
void vd_blob_bplus_tree_note_error(vd_blob_bplus_tree_t *tree, zr_log_t *log, uint32_t kind,
                                   const char *reference, zr_errstack_t **error) {
    if (*error == nullptr)
        return;
    const uint32_t before = tree->corruption_code;
    const uint32_t code = zr_errstack_get_code(*error);
    // The tree remembers the storage-side cause while the caller sees only VD_ERROR_AGAIN. A later
    // corruption overwrites the remembered code.
    auto corrupt = [&](uint32_t c) {
        tree->corruption_code = c;
        zr_errstack_set_code(*error, VD_ERROR_AGAIN);
    };
    // Opening is judged more strictly than later work. Code 221 during an open is logged, recorded
    // as corruption 211 and returned as VD_ERROR_AGAIN; the same code from a write falls to the
    // default below, becomes VD_ERROR_IO and leaves the tree available.
    if (kind == VD_BLOB_ERROR_OPEN) {
        switch (code) {
        case 201:
        case 211:
        case 212:
        case 213:
        case 221:
        case 222:
            log_index_problem(tree, log, *error, reference);
            corrupt(211);
            break;
        case 301:
        case 311:
        case 321:
        case 322:
            corrupt(311);
            break;
        case 331:
        case 332:
            corrupt(code);
            break;
        default:
            vd_blob_bplus_tree_map_error(*error);
        }
    } else {
        switch (code) {
        case 203:
        case 351:
            vd_blob_log(log, ZR_LOG_WARNING, *error, "BLOB sub-tree 0x%08X files not open. %s",
                        tree->number, reference);
            corrupt(code);
            break;
        // The caller is told to try again, but the tree is not marked and the handler is not
        // called.
        case 371:
            zr_errstack_set_code(*error, VD_ERROR_AGAIN);
            break;
        case 211:
        case 212:
        case 213:
            log_index_problem(tree, log, *error, reference);
            corrupt(211);
            break;
        case 311:
        case 341:
            vd_blob_log(log, ZR_LOG_WARNING, *error, "BLOB sub-tree 0x%08X reported corruption. %s",
                        tree->number, reference);
            corrupt(311);
            break;
        case 331:
            vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                        "BLOB sub-tree 0x%08X index file is missing. %s", tree->number, reference);
            corrupt(331);
            break;
        case 332:
            vd_blob_log(log, ZR_LOG_WARNING, nullptr,
                        "BLOB sub-tree 0x%08X data file is missing. %s", tree->number, reference);
            corrupt(332);
            break;
        default:
            vd_blob_log(log, ZR_LOG_DEBUG, *error, "BLOB sub-tree 0x%08X error: %s", tree->number,
                        zr_errstack_get_text(*error, 0));
            vd_blob_bplus_tree_map_error(*error);
        }
    }
    // Check results from before the corruption no longer hold, so both marks are withdrawn.
    if (tree->corruption_code != 0) {
        tree->quick_check_done = 0;
        tree->full_check_done = 0;
    }
    // The handler is told only when the tree goes from sound to corrupt; further errors while a
    // code is recorded do not call it again. It runs while vd_blob_bplus_tree_open or
    // vd_blob_bplus_tree_unlock still holds the mutex, so it must not wait for another thread that
    // needs this tree.
    if (before == 0 && tree->corruption_code != 0)
        tree->handler(tree->handler_context, tree->number, log);
}

zr_errstack_t *vd_blob_bplus_tree_flush(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    vd_blob_bplus_tree_check(tree);
    vd_blob_bplus_tree_lock(tree, false);
    if (zr_errstack_t *error =
            vd_blob_bplus_tree_check_available(tree, "Internal reference #6E1C0A04.")) {
        // Releases the mutex directly, because vd_blob_bplus_tree_unlock would sync a tree that is
        // open but marked corrupt.
        zr_mutex_unlock(tree->mutex);
        return error;
    }
    return vd_blob_bplus_tree_unlock(tree, true, nullptr, log);
}

zr_errstack_t *vd_blob_bplus_tree_empty_caches(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    vd_blob_bplus_tree_check(tree);
    vd_blob_bplus_tree_lock(tree, false);
    zr_errstack_t *error =
        vd_blob_bplus_tree_check_available(tree, "Internal reference #6E1C0A05.");
    if (error != nullptr) {
        zr_mutex_unlock(tree->mutex);
        return error;
    }
    error = zr_strand_system_empty_index_caches(tree->system, log);
    // The unlock is called whether or not emptying the caches succeeded, since it is what releases
    // the mutex.
    return zr_errstack_keep_first(error, vd_blob_bplus_tree_unlock(tree, false, nullptr, log));
}

// An unavailable tree also gives 0, with a log entry as the only difference from an empty one, so
// 0 does not prove that the sub-tree holds nothing.
uint64_t vd_blob_bplus_tree_get_count(vd_blob_bplus_tree_t *tree, zr_log_t *log) {
    vd_blob_bplus_tree_check(tree);
    zr_mutex_hold hold(tree->mutex);
    if (zr_errstack_t *error =
            vd_blob_bplus_tree_check_available(tree, "Internal reference #6E1C0A06.")) {
        vd_blob_log(log, ZR_LOG_INFORMATION, nullptr, "%s", zr_errstack_get_text(error, 0));
        zr_errstack_destroy(error);
        return 0;
    }
    return zr_strand_system_data_list_count(tree->system);
}

// Works for closed and corrupt trees too, because it does not ask for availability. An error is
// only mapped, not noted, so a failed query never marks the tree as corrupt; the accounted size
// stays as it was.
zr_errstack_t *vd_blob_bplus_tree_get_size(vd_blob_bplus_tree_t *tree, uint64_t *size) {
    vd_blob_bplus_tree_check(tree);
    if (size == nullptr)
        ZR_ASSERT_FAIL("NULL p_size.");
    zr_mutex_hold hold(tree->mutex);
    zr_errstack_t *error =
        tree->system != nullptr
            ? zr_strand_system_get_current_size(tree->system, size)
            : zr_strand_system_get_size(tree->directory.c_str(), VD_BLOB_STRAND_NAME, tree->iostat,
                                        tree->log, size);
    return vd_blob_bplus_tree_map_error(error);
}

// The result is cleared first, so figures that cannot be obtained read as zero. The two flags are
// independent: a corrupt tree whose files are still open has index_reported set and complete
// clear, while a closed one has neither.
void vd_blob_bplus_tree_report(vd_blob_bplus_tree_t *tree, zr_log_t *log,
                               vd_blob_tree_info_t *info) {
    vd_blob_bplus_tree_check(tree);
    if (info == nullptr) {
        ZR_ASSERT_FAIL("Report information pointer NULL.");
        return;
    }
    *info = vd_blob_tree_info_t{};
    zr_mutex_hold hold(tree->mutex);
    if (zr_errstack_t *error =
            vd_blob_bplus_tree_check_available(tree, "Internal reference #6E1C0A07.")) {
        vd_blob_log(log, ZR_LOG_INFORMATION, error, "BLOB sub-tree 0x%08X report is incomplete.",
                    tree->number);
        zr_errstack_destroy(error);
    } else {
        info->complete = 1;
    }
    if (tree->system != nullptr) {
        bplustree_info_t index{};
        zr_strand_system_get_information(tree->system, &index);
        info->index_reported = 1;
        info->index_height = index.levels;
        info->index_cache_memory = index.cache_limit;
        info->index_cache_in_use = index.cache_used;
        info->leaf_hits = index.leaf_hits;
        info->leaf_reads = index.leaf_reads;
        info->leaf_evictions = index.leaf_evictions;
        info->internal_hits = index.internal_hits;
        info->internal_reads = index.internal_reads;
        info->internal_evictions = index.internal_evictions;
    }
}

// Numbers are reserved in batches so that most calls need no file write. With a batch of 100, say,
// and counter and mark both at 500, the first call writes 600 and returns 501; calls up to 600
// write nothing, and 601 moves the mark to 700. After a reopening the counter starts at the mark,
// so unused numbers of a batch are skipped.
zr_errstack_t *vd_blob_bplus_next_sequence_tag(vd_blob_bplus_tree_t *tree, zr_log_t *log,
                                               uint8_t tag[16]) {
    vd_blob_bplus_tree_check(tree);
    if (!tree->sequence_tags) {
        ZR_ASSERT_FAIL("BLOB tag is not the sequence tag.");
        return zr_errstack_create(VD_ERROR_PROGRAM, "BLOB tag is not the sequence tag.");
    }
    zr_mutex_hold hold(tree->mutex);
    const uint64_t next = tree->sequence_counter + 1;
    if (next > tree->sequence_mark) {
        // The mark is durable before any number past the old one leaves this sub-tree.
        const uint64_t mark = tree->sequence_counter + VD_BLOB_SEQUENCE_BATCH;
        if (zr_errstack_t *error =
                write_sequence_mark(vd_blob_bplus_tree_file(tree, VD_BLOB_SEQUENCE_FILE), mark)) {
            zr_errstack_add(error, "Unable to reserve sequence numbers of BLOB sub-tree 0x%08X.",
                            tree->number);
            // Counter and mark are still unchanged here and the tag has not been written, so the
            // next call tries the same number again.
            return vd_wrapper_map_error(error, true);
        }
        tree->sequence_mark = mark;
    }
    tree->sequence_counter = next;
    // Number 5 of sub-tree 0x2A gives 00000000 0000002A 0000000000000005. The sub-tree number
    // keeps tags of different sub-trees apart even though each one counts for itself.
    memset(tag, 0, 4);
    vd_put_be32(tag + 4, tree->number);
    vd_put_be64(tag + 8, next);
    (void)log;
    return nullptr;
}
