// Persistent states: the table of defaults, the record, the states file and its backup.
#include "engine/maintenance/vd_states.h"

#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_quarantine.h"
#include "utility/core/zr_rope.h"
#include "utility/core/zr_string.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Holds a numbered set of 64 bit values behind a mutex and keeps them in a checksummed file with a
// backup copy. A new record starts with the defaults of the table; loading replaces them from the
// main file or, if that is missing or damaged, from the backup. Changes mark the record dirty, and
// a write without force does nothing unless it is. A failed load puts the defaults back and stores
// its error code in refused, which blocks writing until the defaults are reset on purpose or a
// later load succeeds.
constexpr uint32_t HEAD = 0xE86EDB42;
constexpr uint32_t TAIL = 0xDE3946EC;
// The dead guards are the live ones with all bits inverted. vd_states_destroy sets them so that a
// check through a stale pointer can fail.
constexpr uint32_t HEAD_DEAD = 0x179124BD;
constexpr uint32_t TAIL_DEAD = 0x21C6B913;
constexpr int32_t RANK = 38;
constexpr uint32_t LOG_WARNING = 6;

struct row_t {
    int64_t value;
    const char *name;
};

// A row's position is the state's index, both in memory and in the file, so rows must stand in the
// order of the index constants. Moving one would give stored values another meaning.
const row_t table[VD_STATES_COUNT] = {
    {0, "VD_STATES_HAS_SIFTED_INDEX"},
    {0, "VD_STATES_UNCLEAN_SHUTDOWN"},
    {0, "VD_STATES_REPOPULATE_INDEX_CLUSTER"},
    {0, "VD_STATES_INTEGRITY_TAG"},
    {0, "VD_STATES_UPGRADE_CLUSTER_HEADER_STATE"},
    {0, "VD_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT"},
    {0, "VD_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT"},
    {0, "VD_STATES_CLUSTER_TABLE_UPGRADING_VERSION"},
    {0, "VD_STATES_MAX_CLUSTER_RUN_SIZE"},
    {0, "VD_STATES_MIN_INDEX_FREQUENCY"},
    {0, "VD_STATES_MAX_INDEX_FREQUENCY"},
    {1, "VD_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC"},
    {VD_STATES_NOT_SET, "VD_STATES_INITIAL_COMPRESSION_FUNCTION"},
    {0, "VD_STATES_LAST_BLOB_SEQUENCE_NUMBER"},
    {0, "VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET"},
    {0, "VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET"},
    {0, "VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP"},
    {0, "VD_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE"},
    {0, "VD_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS"},
    {0, "VD_STATES_REFERENCE_JOURNAL_TAIL_OFFSET"},
    {0, "VD_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET"},
    {0, "VD_STATES_REFERENCE_COUNTS_SUSPECT"},
    {0, "VD_STATES_CLUSTER_CACHE2_INDEX_AGE"},
    {0, "VD_STATES_MASTER_JOURNAL_COUNT"},
    {1, "VD_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED"},
    {0, "VD_STATES_BLOB_REFERENCE_COUNTS_INVALID"},
    {VD_STATES_NOT_SET, "VD_STATES_STORE_COMPACT_CLUSTERS"},
    {0, "VD_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG"},
    {0, "VD_STATES_CLUSTER_UPGRADE_DELETED_BYTES"},
    {0, "VD_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS"},
    {0x0D80313E, "VD_STATES_CLUSTER_TABLE_VERIFY"},
    {0, "VD_STATES_BLOB_TREE_SUB_TREE_COUNT"},
    {0xFFFFFFFF, "VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME"},
    {0xFFFFFFFF, "VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME"},
    {0xFFFFFFFF, "VD_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME"},
    {0xFFFFFFFF, "VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME"},
    {0, "VD_STATES_COMPACT_DISABLED"},
    {0x56A6D861, "VD_STATES_RCVOL_PHASE"},
    {0, "VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT"},
};

constexpr const char *MAIN_NAME = "admin/states.dat";
constexpr const char *BACKUP_NAME = "backup/admin/states.dat";

// Takes no lock and tests no range; the caller sees to both. The pointer should not be kept across
// a change of the array's size, as parse can make.
int64_t *value_at(const vd_states_t *states, uint32_t i) {
    return static_cast<int64_t *>(zr_array_get(states->values, i));
}

// Only from the table: the refusal a failed load left stays.
void fill_defaults(vd_states_t *states) {
    // The record can hold more values than the table when a loaded file had more. Those beyond the
    // table have no default and become 0.
    for (uint32_t i = 0; i < states->count; ++i)
        *value_at(states, i) = i < VD_STATES_COUNT ? table[i].value : 0;
}

// "" when the path names no main states file.
std::string backup_path_of(const char *path) {
    zr_rope_t *rope = zr_rope_create(path);
    std::string out;
    // A path such as pool/admin/states.dat becomes pool/backup/admin/states.dat. When nothing was
    // replaced the result stays empty, and callers take that as having no backup to read or write.
    if (zr_rope_replace_first(rope, MAIN_NAME, BACKUP_NAME) != 0)
        out = zr_rope_text(rope);
    zr_rope_destroy(rope);
    return out;
}

// Reads a states file whole and tests its checksum; warns when it is missing or damaged.
bool read_good(zr_log_t *log, vd_statistics_t *statistics, const char *path, const char *suffix,
               std::vector<uint8_t> *bytes) {
    // The buffer is sized for the largest file accepted and cut to the length read further down,
    // so callers can take its size as the file's length.
    bytes->assign(VD_STATES_FILE_MAXIMUM, 0);
    bool missing = false;
    uint32_t length = 0;
    zr_errstack_t *error = vd_wrapper_load_file(statistics, log, true, path, VD_STATES_FILE_MAXIMUM,
                                                0, &missing, bytes->data(), &length);
    if (error != nullptr) {
        zr_errstack_destroy(error);
        // A failed load counts as an empty file. The error is destroyed here, and from now on its
        // pointer is only compared with null.
        length = 0;
    }
    bytes->resize(length);
    // The last 16 bytes are the MD5 of everything before them. Requiring more than 16 keeps the
    // subtraction from wrapping and leaves at least one byte to sum. On a mismatch the buffer
    // still holds the damaged bytes, so the result has to be tested before they are used.
    if (error == nullptr && length > 16 &&
        vd_wrapper_md5_equals(bytes->data(), length - 16, bytes->data() + length - 16))
        return true;
    if (missing)
        VD_LOG(log, LOG_WARNING, "The states file %s is missing.%s", path, suffix);
    else
        VD_LOG(log, LOG_WARNING, "States file %s checksum mismatch.%s", path, suffix);
    return false;
}

// Parses a checked image into the record (caller holds the mutex).
zr_errstack_t *parse(vd_states_t *states, zr_log_t *log, vd_statistics_t *statistics,
                     const uint8_t *image, uint32_t length, bool no_repair) {
    // A file is a four byte count, eight bytes for each value and the 16 byte MD5, little-endian
    // for the numbers: 10 values take 4 + 80 + 16 = 100 bytes.
    uint32_t n = length >= 4 ? vd_get_le32(image) : 0;
    // Computed in 64 bits because the count comes from the file. In 32 bits a count of 0x20000000
    // would wrap to an expected length of 20 and match a file that holds no values at all.
    uint64_t expected = 8 * static_cast<uint64_t>(n) + 20;
    if (length < 4 || expected != length) {
        uint32_t shown = expected > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(expected);
        return zr_errstack_create(10001, "States file length is %u. Expected %u.", length, shown);
    }
    // A file with more values than the table knows makes the record grow. The extra values are
    // kept and written back by vd_states_serialise, which goes by the record's count, so they are
    // not lost at the next write.
    if (n > VD_STATES_COUNT) {
        zr_array_set_count(states->values, n);
        for (uint32_t i = states->count; i < n; ++i)
            *value_at(states, i) = 0;
        states->count = n;
    }
    for (uint32_t i = 0; i < n; ++i) {
        int64_t value = static_cast<int64_t>(vd_get_le64(image + 4 + 8 * static_cast<size_t>(i)));
        // These tests only warn. The value is stored as it was read in each case, even an unknown
        // field or a flag that is neither 0 nor 1.
        if (i >= VD_STATES_COUNT)
            VD_LOG(log, LOG_WARNING, "State field %d is invalid.", static_cast<int>(i));
        else if ((i == VD_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED ||
                  i == VD_STATES_BLOB_REFERENCE_COUNTS_INVALID) &&
                 value != 0 && value != 1)
            VD_LOG(log, LOG_WARNING,
                   "State \"%s\" contains invalid value (%" PRId64
                   "). Should contain a boolean (0/1) value.",
                   table[i].name, value);
        *value_at(states, i) = value;
    }
    uint64_t full = 8 * static_cast<uint64_t>(states->count) + 20;
    // A file with fewer values than the record leaves the remaining ones as they were and marks
    // the record dirty, so that the next write stores the full set. For a file of 30 values and a
    // record of 39 the disk statistic grows by 332 - 260 = 72 bytes. With no_repair neither
    // happens.
    if (!no_repair && length < full) {
        if (statistics != nullptr)
            vd_statistics_add(statistics, log, VD_STAT_DISK, static_cast<int64_t>(full - length));
        states->dirty = 1;
    }
    return nullptr;
}

} // namespace

zr_errstack_t *vd_states_create(zr_log_t *log, vd_states_t **out) {
    *out = nullptr;
    // Creating the mutex is the step whose failure is reported, so it comes before any allocation
    // and an error needs no clean-up.
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error = vd_wrapper_create_mutex(log, &mutex, RANK, "vd_states_mutex"))
        return error;
    auto *states = static_cast<vd_states_t *>(zr_mem_alloc(sizeof(vd_states_t)));
    states->head_guard = HEAD;
    states->values = zr_array_create_with_count(sizeof(int64_t), VD_STATES_COUNT);
    states->count = VD_STATES_COUNT;
    states->dirty = 0;
    states->mutex = mutex;
    states->refused = 0;
    states->tail_guard = TAIL;
    // Needs the array and the count to be set already. Dirty stays 0, so an untouched new record
    // is not written without force.
    fill_defaults(states);
    *out = states;
    return nullptr;
}

// Changes not yet written are dropped, since dirty is not looked at here. No other thread may
// still use the record, because its mutex goes too.
void vd_states_destroy(vd_states_t *states) {
    vd_states_check(states, ZR_CHECK_NORMAL);
    zr_array_destroy(states->values);
    zr_mutex_destroy(states->mutex);
    states->head_guard = HEAD_DEAD;
    states->tail_guard = TAIL_DEAD;
    zr_mem_free(states);
}

// The pointer is tested before the guards that are read through it. The second parameter has no
// effect: both check levels used in these functions run the same tests.
void vd_states_check(const vd_states_t *states, uint32_t) {
    ZR_ASSERT(states != nullptr, "States is NULL.");
    ZR_ASSERT(states->head_guard == HEAD, "States MAG1.");
    ZR_ASSERT(states->tail_guard == TAIL, "States MAG2.");
    ZR_ASSERT(states->values != nullptr, "States array.");
    ZR_ASSERT(states->mutex != nullptr, "States mutex.");
}

int64_t vd_states_get(vd_states_t *states, uint32_t index) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    ZR_ASSERT(index < VD_STATES_COUNT, "State out of range.");
    zr_mutex_hold hold(states->mutex);
    return *value_at(states, index);
}

void vd_states_set(vd_states_t *states, uint32_t index, int64_t value) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    ZR_ASSERT(index < VD_STATES_COUNT, "State out of range.");
    zr_mutex_hold hold(states->mutex);
    // Setting a value it already has leaves dirty alone, so repeated calls do not cause a write.
    if (*value_at(states, index) != value) {
        *value_at(states, index) = value;
        states->dirty = 1;
    }
}

int64_t vd_states_get_initial_compression_function(vd_states_t *states,
                                                   const vd_settings_t *settings) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(states->mutex);
    int64_t *value = value_at(states, VD_STATES_INITIAL_COMPRESSION_FUNCTION);
    // The first call fixes the choice: it copies the current setting into the record and marks it
    // dirty. Later calls return the stored value even when the setting has changed since.
    if (*value == VD_STATES_NOT_SET) {
        *value = vd_settings_get(settings, VD_SETTING_COMPRESSION_FUNCTION);
        states->dirty = 1;
    }
    return *value;
}

bool vd_states_store_compact_clusters(vd_states_t *states, const vd_settings_t *settings) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(states->mutex);
    int64_t *value = value_at(states, VD_STATES_STORE_COMPACT_CLUSTERS);
    // Fixed at the first call in the same way, but stored as 0 or 1, so a setting of 5 is kept as
    // 1.
    if (*value == VD_STATES_NOT_SET) {
        *value = vd_settings_get(settings, VD_SETTING_STORE_COMPACT_CLUSTERS) != 0 ? 1 : 0;
        states->dirty = 1;
    }
    // Only exactly 1 means yes; any other number a file may have brought in reads as no.
    return *value == 1;
}

int64_t vd_states_next_blob_sequence_number(vd_states_t *states) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    int64_t next;
    {
        zr_mutex_hold hold(states->mutex);
        int64_t *value = value_at(states, VD_STATES_LAST_BLOB_SEQUENCE_NUMBER);
        // Returns the value after the step, so a pool that starts from the default 0 gets 1 first.
        // The addition is unsigned because signed overflow is undefined in C++: from the largest
        // int64 the result turns negative, which the assertion below catches.
        next = static_cast<int64_t>(static_cast<uint64_t>(*value) + 1);
        *value = next;
        // The new number lives only in memory until the next vd_states_write.
        states->dirty = 1;
    }
    ZR_ASSERT(next > 0, "Invalid BLOB sequenece number found (possible overflow).");
    return next;
}

int64_t vd_states_next_sub_tree_id(vd_states_t *states) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    int64_t id;
    {
        zr_mutex_hold hold(states->mutex);
        int64_t *value = value_at(states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT);
        // Unlike the BLOB sequence number, the value before the step is handed out, so the first
        // ID is 0 and the stored value is the count of IDs given.
        id = *value;
        *value = static_cast<int64_t>(static_cast<uint64_t>(id) + 1);
        states->dirty = 1;
    }
    // An ID must fit in 32 bits, though the record stores 64; 0xFFFFFFFF is the last one accepted.
    ZR_ASSERT(id >= 0 && id <= UINT32_MAX, "Next sub-tree ID is out of range.");
    return id;
}

// Case does not matter. The result is the index that vd_states_get and vd_states_set take, or -1
// for an unknown name, which has to be tested before it is passed on as an unsigned index.
int64_t vd_states_index_by_name(const char *name) {
    for (uint32_t i = 0; i < VD_STATES_COUNT; ++i)
        if (zr_string_equal(table[i].name, name, ZR_CASE_INSENSITIVE))
            return i;
    return -1;
}

const char *vd_states_name(uint32_t index) {
    ZR_ASSERT(index < VD_STATES_COUNT, "State value is unknown.");
    // The range is tested again so that, should the assertion return, the caller gets an empty
    // string and not a read past the table.
    return index < VD_STATES_COUNT ? table[index].name : "";
}

void vd_states_reset_defaults(vd_states_t *states) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    fill_defaults(states);
    // This is the deliberate step that allows writing again after a failed load. Dirty is not
    // changed, so a caller who wants the defaults on disk passes force to vd_states_write.
    states->refused = 0;
}

uint32_t vd_states_serialised_size(vd_states_t *states) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(states->mutex);
    // The 20 are the 4 bytes of the count and the 16 of the checksum. The size follows the
    // record's count, so it grows after loading a file with extra values.
    return 8 * states->count + 20;
}

// Takes no lock: vd_states_write and vd_states_quarantine call it with the mutex held, and locking
// here would take the same mutex twice. The caller destroys the rope.
zr_rope_t *vd_states_serialise(vd_states_t *states) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    uint32_t size = 8 * states->count + 20;
    zr_rope_t *rope = zr_rope_create_size(size);
    auto *p = reinterpret_cast<uint8_t *>(zr_rope_text(rope));
    vd_put_le32(p, states->count);
    uint32_t at = 4;
    for (uint32_t i = 0; i < states->count; ++i, at += 8)
        vd_put_le64(p + at, static_cast<uint64_t>(*value_at(states, i)));
    // The checksum covers the count and the values, that is the bytes up to this position, and is
    // placed right behind them, where read_good looks for it.
    sf_md5_buffer(p, at, p + at);
    at += 16;
    ZR_ASSERT(at == zr_rope_length(rope), "Serialised states size is incorrect.");
    return rope;
}

zr_errstack_t *vd_states_load(vd_states_t *states, zr_log_t *log, vd_statistics_t *statistics,
                              const char *path, bool no_repair) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    std::vector<uint8_t> image;
    // The files are read before the mutex is taken, so other threads can go on using the record
    // during the disk access.
    bool good = read_good(log, statistics, path, " Trying to read backup file...", &image);
    bool from_backup = false;
    std::string backup = backup_path_of(path);
    // With no_repair the backup is not even read, and a bad main file ends in an error. That mode
    // changes nothing on disk.
    if (!good && !no_repair && !backup.empty()) {
        good = read_good(log, statistics, backup.c_str(), "", &image);
        if (good) {
            from_backup = true;
            // The backup replaces the damaged file the same safe way a write does.
            if (zr_errstack_t *copy = vd_wrapper_replace_contents(
                    statistics, log, true, path, image.data(), static_cast<uint32_t>(image.size())))
                zr_errstack_destroy(copy);
        }
    }
    zr_errstack_t *error = nullptr;
    {
        zr_mutex_hold hold(states->mutex);
        // Each load judges afresh: a success lifts the block an earlier failure left.
        states->refused = 0;
        if (!good) {
            error = zr_errstack_create(10007, "Unable to read the states files.");
        } else {
            error = parse(states, log, statistics, image.data(),
                          static_cast<uint32_t>(image.size()), no_repair);
            if (error != nullptr)
                zr_errstack_add(error, "The states file \"%s\" is invalid.", path);
        }
        if (error != nullptr) {
            // parse may have failed, or there was nothing to parse. Either way the record goes
            // back to defaults, and the error's code, 10001 for a wrong length or 10007 for
            // unreadable files, is kept for vd_states_write to report.
            fill_defaults(states);
            states->refused = zr_errstack_get_code(error);
        } else if (from_backup) {
            // The backup may be older than the pool's files: the shutdown counts as unclean and
            // the reference counts as suspect until they are verified again.
            *value_at(states, VD_STATES_UNCLEAN_SHUTDOWN) = 1;
            *value_at(states, VD_STATES_REFERENCE_COUNTS_SUSPECT) = 1;
            states->dirty = 1;
        }
    }
    if (error == nullptr && from_backup)
        VD_LOG(log, LOG_WARNING,
               "The states were read from the backup file %s; the pool is treated as shut down "
               "uncleanly and its reference counts as suspect.",
               backup.c_str());
    // The backup is refreshed only from a main file that has just passed its checksum and been
    // parsed. Doing it after a failure could overwrite the last good copy. A failed refresh is
    // logged and does not fail the load.
    if (error == nullptr && !from_backup && !no_repair && !backup.empty()) {
        if (zr_errstack_t *refresh = vd_states_backup(log, statistics, path)) {
            VD_LOG(log, LOG_WARNING, "The states backup file %s could not be refreshed.",
                   backup.c_str());
            zr_errstack_destroy(refresh);
        }
    }
    return error;
}

zr_errstack_t *vd_states_load_image(vd_states_t *states, zr_log_t *log, vd_statistics_t *statistics,
                                    const uint8_t *image, uint32_t length, bool no_repair) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(states->mutex);
    zr_errstack_t *error = nullptr;
    // The length is tested first, so a short image is refused before the subtraction could wrap or
    // any byte of it is read.
    if (length <= 16 || !vd_wrapper_md5_equals(image, length - 16, image + length - 16))
        error = zr_errstack_create(10007, "Unable to read the states files.");
    else
        error = parse(states, log, statistics, image, length, no_repair);
    states->refused = 0;
    if (error != nullptr) {
        // Leaves the record as a failed vd_states_load does: defaults in place and writing
        // refused.
        fill_defaults(states);
        states->refused = zr_errstack_get_code(error);
    }
    return error;
}

zr_errstack_t *vd_states_write(vd_states_t *states, zr_log_t *log, vd_statistics_t *statistics,
                               const char *path, bool force) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(states->mutex);
    // Comes before the test of force, so even a forced write is refused. Otherwise the defaults
    // left by a failed load would replace a file that might still be recovered.
    if (states->refused != 0) {
        zr_errstack_t *error =
            zr_errstack_create(states->refused, "The states were not loaded from a sound file; "
                                                "they are reset to their defaults on purpose "
                                                "before they are written.");
        zr_errstack_add(error, "Error writing states to states file.");
        return error;
    }
    if (!force && states->dirty == 0)
        return nullptr;
    // The mutex stays held from here until dirty is cleared. If a value could be set in between,
    // its dirty mark would be wiped although the file lacks the change.
    zr_rope_t *image = vd_states_serialise(states);
    zr_errstack_t *error = vd_wrapper_replace_contents(statistics, log, true, path,
                                                       zr_rope_text(image), zr_rope_length(image));
    zr_rope_destroy(image);
    if (error != nullptr) {
        zr_errstack_add(error, "Error writing states to states file.");
        return error;
    }
    // Reached only after the file was replaced. A failed write leaves the mark, so the next call
    // tries again.
    states->dirty = 0;
    return nullptr;
}

namespace {

zr_errstack_t *copy_to_backup(zr_log_t *log, vd_statistics_t *statistics, const char *path,
                              bool first) {
    std::string backup = backup_path_of(path);
    // A path that names no main states file has no backup; that counts as success.
    if (backup.empty())
        return nullptr;
    uint64_t old_size = 0;
    // Any failure to get the size is treated as a backup that does not exist yet. The old size
    // then counts as 0, and the statistic below grows by the whole file.
    if (zr_errstack_t *error = zr_filemisc_get_size(
            backup.c_str(), static_cast<uint32_t>(backup.size()), 0, &old_size)) {
        if (!first)
            VD_LOG(log, LOG_WARNING, "The states backup file %s is missing.", backup.c_str());
        zr_errstack_destroy(error);
        old_size = 0;
        // The backup's folders appear with its first copy.
        std::string folder = backup.substr(0, backup.rfind('/'));
        zr_rope_t *rope = zr_rope_create(folder.c_str());
        // A failure here is dropped, because writing the backup into a folder that is not there
        // reports its own error below.
        if (zr_errstack_t *made = zr_filemisc_create_directory_path(rope))
            zr_errstack_destroy(made);
        zr_rope_destroy(rope);
    }
    std::vector<uint8_t> image(VD_STATES_FILE_MAXIMUM);
    uint32_t length = 0;
    // The main file's bytes are copied as they are, without a test of the checksum. Callers should
    // come here only when that file is known to be sound, as vd_states_load does.
    if (zr_errstack_t *error = vd_wrapper_load_file(
            statistics, log, true, path, VD_STATES_FILE_MAXIMUM, 0, nullptr, image.data(), &length))
        return error;
    if (zr_errstack_t *error = vd_wrapper_replace_contents(statistics, log, true, backup.c_str(),
                                                           image.data(), length))
        return error;
    // Adds only the change in size: a backup going from 260 to 332 bytes adds 72, and one that
    // shrinks takes bytes off.
    if (statistics != nullptr)
        vd_statistics_add(statistics, log, VD_STAT_DISK,
                          static_cast<int64_t>(length) - static_cast<int64_t>(old_size));
    return nullptr;
}

} // namespace

zr_errstack_t *vd_states_backup(zr_log_t *log, vd_statistics_t *statistics, const char *path) {
    return copy_to_backup(log, statistics, path, false);
}

// Differs from vd_states_backup only in that a backup not found is expected and not logged.
zr_errstack_t *vd_states_make_first_backup(zr_log_t *log, vd_statistics_t *statistics,
                                           const char *path) {
    return copy_to_backup(log, statistics, path, true);
}

zr_errstack_t *vd_states_quarantine(vd_states_t *states, zr_quarantine_event_t *event,
                                    zr_log_t *log) {
    vd_states_check(states, ZR_CHECK_GUARDS);
    zr_rope_t *image;
    {
        // The mutex covers only the copying of the values; the attachment works from that image,
        // so other threads are not held up by it.
        zr_mutex_hold hold(states->mutex);
        image = vd_states_serialise(states);
    }
    zr_errstack_t *error = zr_quarantine_event_attach(event, log, nullptr, "serialized states",
                                                      zr_rope_text(image), zr_rope_length(image));
    zr_rope_destroy(image);
    return error;
}
