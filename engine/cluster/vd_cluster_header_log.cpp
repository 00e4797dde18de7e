// The cluster header log: open and close, appending in runs at the tail, the guard, roll-over,
// flush and the accessors.
#include "engine/cluster/vd_cluster_header_log.h"

#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_header_log_int.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ctime>

namespace {

// HEAD and TAIL mark a live log; open sets them and vd_cluster_header_log_check tests them. The
// two DEAD values are their bitwise complements, written by release_all just before the memory is
// freed, so that a pointer kept past the close fails the check as long as the memory is not
// reused.
constexpr uint32_t HEAD = 0x77A78EB8;
constexpr uint32_t TAIL = 0x0399DA3E;
constexpr uint32_t HEAD_DEAD = 0x88587147;
constexpr uint32_t TAIL_DEAD = 0xFC6625C1;
constexpr int32_t RANK = 24;
// The one value that vd_cluster_header_log_check_version accepts. Open tests it before it
// allocates or touches anything.
constexpr int64_t HEADER_VERSION = 2;

// An empty directory stays empty and gets no slash, since a lone "/" would move the files to the
// root.
std::string with_slash(const zr_rope_t *pool_directory) {
    std::string dir = zr_rope_text(pool_directory);
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

// The array's geometry from the settings, within what a disk array takes: one file has runs
// of one block.
uint32_t file_count(const vd_settings_t *settings) {
    // A setting of 0, or a negative one that vd_cluster_header_log_setting has turned into 0,
    // becomes one file. Creating and opening both come through here and through blocks_per_run, so
    // they agree on the geometry.
    return static_cast<uint32_t>(std::clamp<uint64_t>(
        vd_cluster_header_log_setting(settings, VD_SETTING_CLUSTER_HEADER_FILE_COUNT), 1,
        ZR_DISK_ARRAY_MAX_FILES));
}

uint64_t blocks_per_run(const vd_settings_t *settings) {
    if (file_count(settings) == 1)
        return 1;
    return std::max<uint64_t>(
        1, vd_cluster_header_log_setting(settings, VD_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN));
}

std::string log_name(const zr_rope_t *pool_directory) {
    return with_slash(pool_directory) + "cluster_headers";
}

// A log may run without states: storing is then skipped and get_state gives 0, so that open starts
// from tail 0 and time stamp 1.
void set_state(vd_cluster_header_log_t *chl, uint32_t state, uint64_t value) {
    if (chl->states != nullptr)
        vd_states_set(chl->states, state, static_cast<int64_t>(value));
}

uint64_t get_state(vd_cluster_header_log_t *chl, uint32_t state) {
    return chl->states == nullptr ? 0 : static_cast<uint64_t>(vd_states_get(chl->states, state));
}

// Zero amounts are dropped here, so callers can pass counts such as moved or grown without testing
// them first.
void count(vd_cluster_header_log_t *chl, zr_log_t *log, uint32_t id, int64_t amount) {
    if (chl->stats != nullptr && amount != 0)
        vd_statistics_add(chl->stats, log, id, amount);
}

// Kind 1 for the first item of each cluster the index does not know; the number of them.
uint32_t mark_new(vd_cluster_header_log_t *chl, vd_cluster_header_log_item_t *items, uint32_t n) {
    // Only the first item of a cluster may count as new, since the later ones in the list replace
    // it. With items for clusters 5, 5 and 9, and 9 already in the index, the kinds become NEW,
    // KNOWN, KNOWN and the result is 1.
    std::unordered_set<uint32_t> seen;
    uint32_t fresh = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Whatever kind the caller left is overwritten. Append calls this again for the remaining
        // items on each pass, because clusters written by an earlier pass are in the index by
        // then.
        items[i].kind = VD_CLUSTER_HEADER_LOG_KIND_KNOWN;
        if (!seen.insert(items[i].cluster).second)
            continue;
        // This lookup takes the index's own mutex while append holds the log's, so the lock order
        // is log first, index second. Code that holds the index's mutex must not wait for the
        // log's.
        if (vd_cluster_header_index_find_cluster(chl->index, items[i].cluster) ==
            VD_CLUSTER_HEADER_INDEX_NONE) {
            items[i].kind = VD_CLUSTER_HEADER_LOG_KIND_NEW;
            ++fresh;
        }
    }
    return fresh;
}

// Counts the kinds that mark_new left, for one run only, since write_items may cut an append into
// several runs.
uint32_t count_new(const vd_cluster_header_log_item_t *items, uint32_t n) {
    uint32_t fresh = 0;
    for (uint32_t i = 0; i < n; ++i)
        fresh += items[i].kind == VD_CLUSTER_HEADER_LOG_KIND_NEW;
    return fresh;
}

std::vector<uint32_t> clusters_of(const vd_cluster_header_log_item_t *items, uint32_t n) {
    std::vector<uint32_t> clusters;
    clusters.reserve(n);
    for (uint32_t i = 0; i < n; ++i)
        clusters.push_back(items[i].cluster);
    return clusters;
}

// new_count is the count the free space was judged with: the runs roll over at the capacity
// that count gives, so that they never reach an offset the free space did not include.
zr_errstack_t *claimed_write(vd_cluster_header_log_t *chl, zr_log_t *log,
                             vd_cluster_header_log_item_t *items, uint32_t n, uint32_t new_count) {
    // The claim keeps header reads and other claims off these clusters while write_run lets go of
    // the mutex for its disk write. It is released on failure too, otherwise later readers and
    // writers of the clusters would wait forever.
    const std::vector<uint32_t> clusters = clusters_of(items, n);
    vd_cluster_header_log_claim(chl, clusters.data(), clusters.size());
    zr_errstack_t *error = vd_cluster_header_log_write_items(chl, log, items, n, new_count);
    vd_cluster_header_log_release(chl, clusters.data(), clusters.size());
    return error;
}

// The dump of a roll-over writes nothing: the file only records when it happened.
void roll_over_dump(vd_cluster_header_log_t *chl, zr_log_t *log) {
    // Runs in the middle of an append, so a failure is logged and destroyed rather than returned:
    // a missing dump must not stop the write that caused the roll-over.
    const std::string &dir = *chl->dump_directory;
    uint32_t exists = 0;
    zr_errstack_t *error = vd_wrapper_directory_exists(chl->stats, log, dir.c_str(), &exists);
    if (error == nullptr && exists == 0) {
        error = vd_wrapper_create_directory(chl->stats, log, true, dir.c_str(),
                                            static_cast<uint32_t>(dir.size()), ZR_FT_DIRECTORY);
        if (error == nullptr)
            VD_LOG(log, ZR_LOG_NOTICE,
                   "The directory \"%s.\" is created for dumping the cluster header log every "
                   "time it rolls over.",
                   dir.c_str());
    }
    if (error != nullptr) {
        zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_WARNING,
               "Failed to check cluster header log roll over dump directory. Ignored.");
        return;
    }
    zr_dt_tv_t now{};
    zr_dt_tv_now(&now);
    struct tm t {};
    zr_datetime_unpack(now.dt, &t);
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds are cut to
    // milliseconds: 07:08:09 with 123456 microseconds ends the stamp in "070809123".
    snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u%03u", unsigned(t.tm_year + 1900),
             unsigned(t.tm_mon + 1), unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min),
             unsigned(t.tm_sec), unsigned(now.microseconds / 1000));
    const std::string path = dir + "cluster_header_log_dump" + stamp + ".txt";
    zr_file_t *file = nullptr;
    error = vd_wrapper_open_file(chl->stats, log, true, path.c_str(),
                                 FILE_WRITE_ONLY | FILE_CREATE | FILE_BINARY, &file);
    // There is a file to close only when the open succeeded; a failed open falls through to the
    // warning below.
    if (error == nullptr)
        error = vd_wrapper_close_file(chl->stats, log, true, file);
    if (error != nullptr) {
        zr_errstack_destroy(error);
        VD_LOG(log, ZR_LOG_WARNING,
               "Failed to dump cluster header log when it rolls over. Ignored.");
    }
}

void roll_over(vd_cluster_header_log_t *chl, zr_log_t *log) {
    // The read-ahead positions go back to 0 together with the tail, since they are offsets into
    // the same cycle. The tail state is not stored here; write_run stores it after the next run.
    chl->tail = 0;
    chl->read_ahead.read_position = 0;
    chl->read_ahead.last_tail = 0;
    VD_LOG(log, ZR_LOG_DEBUG, "Cluster header log has rolled over.");
    count(chl, log, VD_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT, 1);
    if (chl->roll_over_dump != 0)
        roll_over_dump(chl, log);
}

// One run of r items at the tail, written by one gathered write.
zr_errstack_t *write_run(vd_cluster_header_log_t *chl, zr_log_t *log,
                         vd_cluster_header_log_item_t *items, uint32_t r) {
    // The caller holds the mutex and has made sure that r records fit between the tail and the end
    // of the log. The tail stays at t until the run is both written and indexed.
    const uint64_t t = chl->tail;
    uint32_t moved = 0;
    for (uint32_t i = 0; i < r; ++i)
        moved += items[i].move_count != 0;
    count(chl, log, VD_STAT_CLUSTER_HEADER_WRITE_COUNT, r);
    count(chl, log, VD_STAT_CLUSTER_HEADER_REWRITE_COUNT, moved);
    if (r > 1) {
        count(chl, log, VD_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT, 1);
        count(chl, log, VD_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH, r);
    }
    zr_errstack_t *error = nullptr;
    // The guard is the head as it was at the last sync, so an old record is overwritten only once
    // the files have been synced with the head already past it. The new tail may reach the guard
    // but not pass it: with tail 10 and guard 14, a run of 4 ends at 14 and goes ahead, while a
    // run of 5 ends at 15 and syncs first.
    if (chl->guard_set != 0 &&
        !vd_cluster_header_log_in_cyclic_range(t + r, chl->tail, chl->guard)) {
        count(chl, log, VD_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT, 1);
        // This lets go of the mutex during the sync and moves the guard up to the current head, or
        // clears it when there is no live entry. The assertion then tests the same range again.
        error = vd_cluster_header_log_sync_guard(chl, log);
        ZR_ASSERT(error != nullptr || chl->guard_set == 0 ||
                      vd_cluster_header_log_in_cyclic_range(t + r, chl->tail, chl->guard),
                  "Cluster header log tail %" PRIu64 " is beyond the guard %" PRIu64 ".", t + r,
                  chl->guard);
    }
    int64_t grown = 0;
    if (error == nullptr) {
        // Offsets and time stamps are handed out by position in the run. With t 100 and the next
        // stamp 500, the third item gets offset 102 and stamp 502.
        std::vector<zr_array_file_io_t> vector(r);
        for (uint32_t i = 0; i < r; ++i) {
            const vd_cluster_header_log_header_t header{
                t + i, chl->next_time_stamp + i, items[i].cluster, items[i].move_count, {}};
            // The header is written into the caller's own entry buffer, which therefore has to
            // stay valid and unshared until the write is over.
            vd_cluster_header_log_header_write(items[i].entry, &header);
            vector[i] = {items[i].entry, 1};
        }
        // Readers and the background thread can go on during the disk write. Because append_active
        // is still set and the clusters are claimed, no second append can take the same offsets
        // meanwhile.
        zr_mutex_unlock(chl->mutex);
        error = vd_timed_buffered_disk_array_write_list(chl->stats, log, chl->buffered, 0, t,
                                                        vector.data(), r, &grown);
        zr_mutex_lock(chl->mutex);
    }
    // Nothing has been advanced yet, neither tail, stamp nor states, so a later append starts
    // again at the same offset with the same stamps.
    if (error != nullptr) {
        zr_errstack_add(error, "Error writing cluster header log.");
        return error;
    }
    count(chl, log, VD_STAT_DISK, grown);
    // The index learns of the records before the tail moves past them. If this fails, the records
    // are on disk but the tail stays in front of them.
    if ((error = vd_cluster_header_index_add(chl->index, log, items, r, t)) != nullptr)
        return error;
    chl->tail = t + r;
    chl->entries_written += r;
    // After a roll-over the tail is small again while the log keeps its length: with 1000 entries
    // and a run of 8 at offset 0, the tail becomes 8 and log_count stays 1000.
    chl->log_count = std::max(chl->log_count, chl->tail);
    chl->next_time_stamp += r;
    set_state(chl, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, chl->tail);
    // The state holds the last stamp used, not the next one; open adds the 1 back.
    set_state(chl, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, chl->next_time_stamp - 1);
    return nullptr;
}

// Takes apart a log at any stage of being opened, which is why each part is tested for null. The
// order matters: the thread stops before the things it works on go away, the buffered array goes
// before the file beneath it, and the condition before the mutex it was created on.
void release_all(vd_cluster_header_log_t *chl, zr_log_t *log) {
    if (chl->read_ahead.thread != nullptr)
        vd_cluster_header_log_stop_read_thread(chl);
    if (chl->index != nullptr) {
        // Errors from closing are dropped here, because the caller already has its own result to
        // return.
        zr_errstack_t *ignored = vd_cluster_header_index_close(chl->index, log);
        if (ignored != nullptr)
            zr_errstack_destroy(ignored);
    }
    if (chl->buffered != nullptr)
        vd_buffered_disk_array_destroy(chl->buffered);
    if (chl->file != nullptr) {
        zr_errstack_t *ignored = vd_timed_disk_array_close(chl->stats, log, chl->file);
        if (ignored != nullptr)
            zr_errstack_destroy(ignored);
    }
    if (chl->condition != nullptr)
        windows_condition_destroy(chl->condition);
    if (chl->mutex != nullptr)
        zr_mutex_destroy(chl->mutex);
    delete chl->busy;
    delete chl->spare_busy;
    delete chl->verified;
    // Tables are created by vd_cluster_header_log_claim_reading when a slot is first used, so the
    // entries of unused slots are still null.
    for (vd_cluster_blocklets_t *table : chl->reading_tables)
        if (table != nullptr)
            vd_cluster_blocklets_destroy(table);
    delete chl->dump_directory;
    chl->head_guard = HEAD_DEAD;
    chl->tail_guard = TAIL_DEAD;
    zr_mem_free(chl);
}

} // namespace

uint64_t vd_cluster_header_log_setting(const vd_settings_t *settings, uint32_t id) {
    // Without this test a negative setting would turn into a huge unsigned number; -1 gives 0
    // instead.
    const int64_t v = vd_settings_get(settings, id);
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Both ends belong to the range, and a start above the end means that it wraps. From 90 to 5, the
// values 95 and 3 are inside and 50 is not.
bool vd_cluster_header_log_in_cyclic_range(uint64_t value, uint64_t start, uint64_t end) {
    if (start <= end)
        return value >= start && value <= end;
    return value >= start || value <= end;
}

void vd_cluster_header_log_check(const vd_cluster_header_log_t *chl, uint32_t strength) {
    ZR_ASSERT(chl != nullptr, "Cluster header log is NULL.");
    if (chl == nullptr)
        return;
    ZR_ASSERT(chl->head_guard == HEAD, "Cluster header log MAG1.");
    ZR_ASSERT(chl->tail_guard == TAIL, "Cluster header log MAG2.");
    // The full check needs a completely opened log, with file, buffered array and index in place.
    // The calls in everyday use pass ZR_CHECK_GUARDS and look at the guards alone.
    if (strength == ZR_CHECK_FULL) {
        ZR_ASSERT(chl->file != nullptr && chl->buffered != nullptr,
                  "Cluster header log disk array is NULL.");
        vd_cluster_header_index_check(chl->index, strength);
    }
}

zr_errstack_t *vd_cluster_header_log_check_version(const vd_settings_t *settings) {
    if (vd_settings_get(settings, VD_SETTING_CLUSTER_HEADER_VERSION) != HEADER_VERSION)
        return zr_errstack_create(7, "Unsupported cluster header format.");
    return nullptr;
}

zr_errstack_t *vd_cluster_header_log_create_files(vd_statistics_t *stats,
                                                  const vd_settings_t *settings,
                                                  vd_states_t *states, zr_log_t *log,
                                                  const zr_rope_t *pool_directory) {
    // Settings are checked before the array is created, so that bad ones leave no files behind.
    zr_errstack_t *error = vd_cluster_header_log_check_settings(settings, states);
    if (error == nullptr) {
        uint32_t created = 0;
        error = vd_timed_disk_array_create(stats, log, log_name(pool_directory).c_str(), ".dat",
                                           file_count(settings), blocks_per_run(settings),
                                           vd_cluster_header_log_entry_size(settings, states), 0,
                                           &created);
    }
    if (error != nullptr)
        zr_errstack_add(error, "Error creating cluster header log on disk.");
    return error;
}

// Each step runs only when the ones before it succeeded, and the first error ends up at the
// bottom, where release_all undoes whatever was built. The caller gets a log through out only on
// success; on failure out stays null.
zr_errstack_t *vd_cluster_header_log_open(vd_cluster_body_tree_t *bodies, vd_cluster_pool_t *pool,
                                          zr_log_t *log, const vd_settings_t *settings,
                                          vd_states_t *states, vd_statistics_t *stats,
                                          const zr_rope_t *pool_directory,
                                          vd_cluster_header_log_t **out) {
    *out = nullptr;
    if (zr_errstack_t *error = vd_cluster_header_log_check_version(settings))
        return error;
    auto *chl =
        static_cast<vd_cluster_header_log_t *>(zr_mem_alloc(sizeof(vd_cluster_header_log_t)));
    // The zeroes are relied on: release_all takes a null member as not built yet, and a zero in a
    // reading slot means that the slot is free.
    memset(static_cast<void *>(chl), 0, sizeof *chl);
    chl->head_guard = HEAD;
    chl->tail_guard = TAIL;
    chl->bodies = bodies;
    chl->pool = pool;
    chl->settings = settings;
    chl->states = states;
    chl->stats = stats;
    chl->analysis = vd_settings_get(settings, VD_SETTING_POOL_TYPE) == 1;
    chl->roll_over_dump =
        vd_settings_get(settings, VD_SETTING_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP) == 1;
    chl->dump_directory = new std::string(with_slash(pool_directory) + "cluster_headers_dump/");
    chl->entry_size = vd_cluster_header_log_entry_size(settings, states);
    chl->cached_head = VD_CLUSTER_HEADER_LOG_NO_OFFSET;
    chl->busy = new std::unordered_set<uint32_t>();
    // Starts as an empty node handle. The first release of a single cluster fills it, and the next
    // claim of a single cluster uses that node instead of allocating one.
    chl->spare_busy = new std::unordered_set<uint32_t>::node_type();
    chl->verified = new std::vector<uint64_t>();
    chl->table_record_size = vd_cluster_blocklets_record_size(settings);
    zr_errstack_t *error =
        vd_wrapper_create_mutex(log, &chl->mutex, RANK, "cluster header log mutex");
    if (error == nullptr)
        error = vd_wrapper_create_condition(log, chl->mutex, &chl->condition);
    uint32_t changed = 0;
    if (error == nullptr)
        error = vd_timed_disk_array_open(stats, log, &chl->file, log_name(pool_directory).c_str(),
                                         ".dat", file_count(settings), 0, blocks_per_run(settings),
                                         chl->entry_size,
                                         static_cast<uint32_t>(vd_cluster_header_log_setting(
                                             settings, VD_SETTING_CLUSTER_HEADER_FILE_GROWTH)),
                                         0, &changed);
    // A damaged or missing log is not an error at this point: open warns and goes on with the
    // array as it now is.
    if (error == nullptr && changed != 0)
        VD_LOG(log, ZR_LOG_WARNING, "The cluster header log is missing or damaged. Recreating...");
    if (error == nullptr) {
        // The buffered array counts in entries, so the transfer size in bytes is divided by the
        // entry size and rounded up. The minimum of 1 byte keeps the result at one entry or more
        // when the setting is 0.
        const uint64_t transfer = std::max<uint64_t>(
            1, vd_cluster_header_log_setting(settings, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
        error = vd_buffered_disk_array_create(
            log, chl->file,
            static_cast<uint32_t>(misc_divide_round_up64(transfer, chl->entry_size)), 512,
            &chl->buffered);
    }
    if (error == nullptr) {
        // These three must be set before vd_cluster_header_log_find_tail, which gets nothing but
        // the log to work from. The stored stamp is the last one used, hence the 1.
        chl->log_count = vd_disk_array_block_count(chl->file);
        chl->tail = get_state(chl, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
        chl->next_time_stamp = get_state(chl, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) + 1;
        error = vd_cluster_header_log_find_tail(chl, log);
    }
    if (error == nullptr)
        error = vd_cluster_header_log_open_index(chl, log, pool_directory);
    if (error == nullptr)
        error = vd_cluster_header_log_start_read_thread(chl, log);
    if (error == nullptr) {
        // The thresholds are set in bytes but compared with free space counted in entries. They
        // are rounded up, so that a threshold of 10000 bytes with entries of 4096 bytes becomes 3
        // entries rather than 2.
        const uint64_t e = chl->entry_size;
        chl->low = misc_divide_round_up64(
            vd_cluster_header_log_setting(settings, VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD),
            e);
        chl->critical = misc_divide_round_up64(
            vd_cluster_header_log_setting(settings,
                                          VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD),
            e);
        chl->max_gap = misc_divide_round_up64(
            vd_cluster_header_log_setting(settings, VD_SETTING_RETRIEVE_MAX_GAP_SIZE), e);
        // The read thread is already running by now, so the head, the guard and the read-ahead
        // positions may be changed only under the mutex.
        zr_mutex_lock(chl->mutex);
        chl->cached_head = vd_cluster_header_index_next_live(chl->index, chl->tail);
        // With no guard set, write_run skips its guard test. The guard is set below, once the head
        // is final.
        chl->guard_set = 0;
        if (get_state(chl, VD_STATES_UNCLEAN_SHUTDOWN) != 0)
            error = vd_cluster_header_log_clear_stale(chl, log);
        // Append needs more than the critical number of entries free, hence the added 1. This
        // makes the room before the first append asks for it.
        if (error == nullptr && vd_cluster_header_log_short_of_space(chl, chl->critical + 1, 0))
            error = vd_cluster_header_log_make_space_at_open(chl, log);
        if (error == nullptr) {
            // The head is asked for again, because the steps above may have moved it. With no live
            // entry the read-ahead starts at 0 and guard_set stays 0, so the value in guard is not
            // used.
            const uint64_t head = vd_cluster_header_log_get_head(chl);
            chl->read_ahead.read_position = head == VD_CLUSTER_HEADER_LOG_NO_OFFSET ? 0 : head;
            chl->read_ahead.last_tail = chl->read_ahead.read_position;
            chl->guard = head;
            chl->guard_set = head != VD_CLUSTER_HEADER_LOG_NO_OFFSET;
        }
        zr_mutex_unlock(chl->mutex);
    }
    if (error == nullptr)
        error = vd_cluster_header_log_check_bodies(chl, log);
    if (error != nullptr) {
        release_all(chl, log);
        return error;
    }
    vd_cluster_header_log_check(chl, ZR_CHECK_FULL);
    *out = chl;
    return nullptr;
}

// The log is freed whatever happens, so the caller must not use it again even when an error comes
// back. The first error is returned and a second one from closing the file is destroyed.
zr_errstack_t *vd_cluster_header_log_destroy(vd_cluster_header_log_t *chl, zr_log_t *log) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    vd_cluster_header_log_stop_read_thread(chl);
    zr_errstack_t *error = vd_cluster_header_index_close(chl->index, log);
    // Each part closed here is set to null so that release_all, which does the rest, does not
    // close it a second time.
    chl->index = nullptr;
    vd_buffered_disk_array_destroy(chl->buffered);
    chl->buffered = nullptr;
    zr_errstack_t *closed = vd_timed_disk_array_close(chl->stats, log, chl->file);
    chl->file = nullptr;
    if (error == nullptr)
        error = closed;
    else if (closed != nullptr)
        zr_errstack_destroy(closed);
    release_all(chl, log);
    return error;
}

// Gives a zeroed buffer for m entries that the caller owns and has to free. The allocator takes a
// 32-bit size, hence the limit: with entries of 4096 bytes, 1048575 of them still fit and one more
// does not.
uint8_t *vd_cluster_header_log_alloc_entries(vd_cluster_header_log_t *chl, uint64_t m) {
    const uint64_t bytes = m * chl->entry_size;
    ZR_ASSERT(bytes <= UINT32_MAX, "Cluster header log buffer too big.");
    auto *buffer = static_cast<uint8_t *>(zr_mem_alloc(static_cast<uint32_t>(bytes)));
    memset(buffer, 0, bytes);
    return buffer;
}

// The offset and time stamp are not known yet; write_run puts them into the entry once it has a
// place in the log.
uint8_t *vd_cluster_header_log_make_entry(vd_cluster_header_log_t *chl, vd_cluster_t *cluster) {
    uint8_t *entry = vd_cluster_header_log_alloc_entries(chl, 1);
    vd_cluster_serialise_header(cluster, entry);
    return entry;
}

namespace {

// One wait on the condition, counted so that whoever frees a claim or a slot knows to wake it.
void wait_counted(vd_cluster_header_log_t *chl) {
    // The mutex must be held, and the wait gives it up until woken. A wake-up says only that
    // something was freed, so each caller tests its own condition again in a loop.
    chl->waiting.fetch_add(1, std::memory_order_seq_cst);
    windows_condition_wait(chl->condition);
    chl->waiting.fetch_sub(1, std::memory_order_seq_cst);
}

// Waits until no header read holds a cluster that a claim holds; the caller's clusters are
// among those. The count goes up before the slots are looked at, and a read gives its slot
// back before it looks at the count: either the claim sees the slot free or the read sees the
// claim waiting and wakes it (it takes the mutex to do so, which the claim lets go only once
// it waits).
void wait_for_reads(vd_cluster_header_log_t *chl) {
    for (;;) {
        chl->waiting.fetch_add(1, std::memory_order_seq_cst);
        bool read = false;
        for (const std::atomic<uint32_t> &slot : chl->reading) {
            const uint32_t cluster = slot.load(std::memory_order_seq_cst);
            // Any claimed cluster counts here, not just the caller's, so a claim may also wait for
            // a read that another claim is waiting for. New reads of claimed clusters cannot
            // start, since vd_cluster_header_log_claim_reading looks at busy first.
            if (cluster != 0 && chl->busy->count(cluster) != 0) {
                read = true;
                break;
            }
        }
        if (read)
            windows_condition_wait(chl->condition);
        chl->waiting.fetch_sub(1, std::memory_order_seq_cst);
        if (!read)
            return;
    }
}

} // namespace

void vd_cluster_header_log_claim(vd_cluster_header_log_t *chl, const uint32_t *clusters, size_t n) {
    // The single-cluster path avoids an allocation by reusing the node left by the last release.
    // The mutex must be held on entry, and it may be let go while waiting.
    if (n == 1) {
        while (chl->busy->count(clusters[0]) != 0)
            wait_counted(chl);
        if (chl->spare_busy->empty()) {
            chl->busy->insert(clusters[0]);
        } else {
            // A node outside the set may have its key changed. The insert cannot meet a duplicate,
            // because the loop above found the cluster absent and the mutex has been held since;
            // so the node moves into the set and the handle becomes empty again.
            chl->spare_busy->value() = clusters[0];
            chl->busy->insert(std::move(*chl->spare_busy));
        }
        wait_for_reads(chl);
        return;
    }
    // All the clusters are taken in one pass or none: two callers claiming 3, 7 and 7, 3 could
    // otherwise each hold one and wait for the other. For the list 3, 7 with 7 busy, 3 goes in, 7
    // stops the pass, 3 comes out again and the caller waits.
    for (;;) {
        size_t i = 0;
        std::vector<uint32_t> inserted;
        for (; i < n; ++i) {
            if (chl->busy->count(clusters[i]) != 0) {
                // A cluster found busy may have been put there by this very pass. Only one that
                // another claim holds makes the pass give up.
                if (std::find(inserted.begin(), inserted.end(), clusters[i]) != inserted.end())
                    continue; // the same cluster twice in the list
                break;
            }
            chl->busy->insert(clusters[i]);
            inserted.push_back(clusters[i]);
        }
        if (i == n)
            break;
        // No broadcast is needed for these, since the mutex was held from the insert to the erase
        // and nobody saw them as busy.
        for (uint32_t c : inserted)
            chl->busy->erase(c);
        wait_counted(chl);
    }
    // Comes after the clusters are marked busy, so that no new read of them can slip in while the
    // old ones finish.
    wait_for_reads(chl);
}

void vd_cluster_header_log_release(vd_cluster_header_log_t *chl, const uint32_t *clusters,
                                   size_t n) {
    // Keeps the node for the next single claim when the spare place is empty, and otherwise erases
    // it. A list that names a cluster twice does no harm, because erasing an absent key does
    // nothing.
    if (n == 1 && chl->spare_busy->empty())
        *chl->spare_busy = chl->busy->extract(clusters[0]);
    else
        for (size_t i = 0; i < n; ++i)
            chl->busy->erase(clusters[i]);
    // Everyone waits on one condition for different clusters or slots, so all are woken and each
    // looks again. The count saves the broadcast when nobody waits.
    if (chl->waiting.load(std::memory_order_seq_cst) != 0)
        windows_condition_broadcast(chl->condition);
}

// Called with the mutex held; returns a slot that the caller must give back with
// vd_cluster_header_log_release_reading. Reads do not exclude one another, so the same cluster can
// sit in two slots at once.
uint32_t vd_cluster_header_log_claim_reading(vd_cluster_header_log_t *chl, uint32_t cluster) {
    for (;;) {
        // A slot is filled only under the mutex; one seen free stays so until this fills it, and
        // what its last read did with the slot's table came before.
        if (chl->busy->count(cluster) == 0)
            for (uint32_t s = 0; s < VD_CLUSTER_HEADER_LOG_READING_SLOTS; ++s)
                if (chl->reading[s].load(std::memory_order_acquire) == 0) {
                    // The cluster must not be 0, since that would leave the slot looking free to
                    // the next read.
                    chl->reading[s].store(cluster, std::memory_order_seq_cst);
                    // The table stays with the slot and serves its later reads, so it is created
                    // once and destroyed only with the log.
                    if (chl->reading_tables[s] == nullptr)
                        chl->reading_tables[s] =
                            vd_cluster_blocklets_create(chl->settings, chl->states);
                    return s;
                }
        // Reached both when a claim holds the cluster and when every slot is taken; either kind of
        // release wakes this wait.
        wait_counted(chl);
    }
}

void vd_cluster_header_log_release_reading(vd_cluster_header_log_t *chl, uint32_t slot) {
    // The caller must be done with the slot's table before this store, as another read may take
    // both from here on.
    chl->reading[slot].store(0, std::memory_order_seq_cst);
    // The broadcast takes the mutex when the caller does not hold it.
    if (chl->waiting.load(std::memory_order_seq_cst) != 0)
        windows_condition_broadcast(chl->condition);
}

// Works without the mutex, so the caller has to keep the entries from being overwritten in the
// meantime. The buffer must have room for n whole entries.
zr_errstack_t *vd_cluster_header_log_read_unlocked(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                   uint64_t o, uint32_t n, uint8_t *buffer) {
    count(chl, log, VD_STAT_CLUSTER_HEADER_READ_COUNT, n);
    if (n >= 2) {
        count(chl, log, VD_STAT_CLUSTER_HEADER_RUN_READ_COUNT, 1);
        count(chl, log, VD_STAT_CLUSTER_HEADER_RUN_READ_LENGTH, n);
    }
    uint32_t short_read = 0;
    zr_errstack_t *error = vd_timed_buffered_disk_array_read(chl->stats, log, chl->buffered, 0, o,
                                                             n, &short_read, buffer);
    if (error != nullptr)
        zr_errstack_add(error, "Error reading cluster header log.");
    return error;
}

zr_errstack_t *vd_cluster_header_log_read_entries(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                  uint64_t o, uint32_t n, uint8_t *buffer) {
    // The mutex is held on entry and on return but not during the read, so whatever the caller
    // knew about tail, head or index must be looked up again afterwards.
    zr_mutex_unlock(chl->mutex);
    zr_errstack_t *error = vd_cluster_header_log_read_unlocked(chl, log, o, n, buffer);
    zr_mutex_lock(chl->mutex);
    return error;
}

zr_errstack_t *vd_cluster_header_log_sync_guard(vd_cluster_header_log_t *chl, zr_log_t *log) {
    // The head is taken before the mutex is let go, because the sync vouches only for what was
    // written before it began. If the head moves from 40 to 50 during the sync, the guard becomes
    // 40. A failed sync leaves the old guard in place.
    const uint64_t head = vd_cluster_header_log_get_head(chl);
    zr_mutex_unlock(chl->mutex);
    zr_errstack_t *error = vd_disk_array_sync_files(log, chl->file);
    zr_mutex_lock(chl->mutex);
    if (error == nullptr) {
        chl->guard = head;
        chl->guard_set = head != VD_CLUSTER_HEADER_LOG_NO_OFFSET;
    }
    return error;
}

// Cuts the items into runs that stop at the end of the log. With room for 3 and 5 items, a run of
// 3 is written, the log rolls over and a run of 2 follows at offset 0.
zr_errstack_t *vd_cluster_header_log_write_items(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                 vd_cluster_header_log_item_t *items, uint32_t n,
                                                 uint32_t new_count) {
    uint64_t room = vd_cluster_header_log_room_to_end(chl, new_count);
    if (room == 0 && n != 0) {
        roll_over(chl, log);
        room = vd_cluster_header_log_room_to_end(chl, new_count);
        ZR_ASSERT(room != 0, "No room in the cluster header log after it rolled over.");
    }
    for (uint32_t done = 0; done < n;) {
        const uint32_t r = static_cast<uint32_t>(std::min<uint64_t>(room, n - done));
        const uint32_t fresh = count_new(items + done, r);
        ZR_ASSERT(fresh <= new_count, "More new clusters in a run than in its append.");
        // On an error the runs already written stay in the log and the index, with the tail behind
        // them.
        if (r != 0)
            if (zr_errstack_t *error = write_run(chl, log, items + done, r))
                return error;
        done += r;
        room -= r;
        // The new clusters of this run are in the index now, so they no longer count as new when
        // the room is worked out again.
        new_count -= std::min(fresh, new_count);
        // The roll-over happens as soon as the end is reached, even with no items left, so a
        // successful call does not leave the tail standing at the end.
        if (room == 0) {
            roll_over(chl, log);
            room = vd_cluster_header_log_room_to_end(chl, new_count);
            ZR_ASSERT(room != 0, "No room in the cluster header log after it rolled over.");
        }
    }
    return nullptr;
}

zr_errstack_t *vd_cluster_header_log_append(vd_cluster_header_log_t *chl, zr_log_t *log,
                                            vd_cluster_header_log_item_t *items, uint32_t count) {
    if (count == 0)
        return nullptr;
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    zr_mutex_lock(chl->mutex);
    // The mutex is let go during waits, syncs and writes, so it does not keep a second append out
    // by itself. Callers have to run appends one at a time, and this flag catches those that do
    // not.
    ZR_ASSERT(chl->append_active == 0, "vd_cluster_header_log_append() is not re-entrant safe.");
    chl->append_active = 1;
    zr_errstack_t *error = nullptr;
    // Each pass writes what the free space allows and then judges the space anew for the rest.
    for (uint32_t done = 0; done < count && error == nullptr;) {
        vd_cluster_header_log_item_t *rest = items + done;
        const uint32_t remaining = count - done;
        for (uint32_t i = 0; i < remaining; ++i)
            ZR_ASSERT(rest[i].cluster != 0, "Cluster number 0 appended to the cluster header log.");
        const uint32_t fresh = mark_new(chl, rest, remaining);
        if (vd_cluster_header_log_short_of_space(chl, chl->critical + 1, fresh))
            if ((error = vd_cluster_header_log_critical_space(chl, log, fresh)) != nullptr)
                break;
        // Measured again, since the critical handler may have freed space. With 20 entries free
        // and a critical threshold of 16, the room is 4, so 10 items need more than this pass.
        const uint64_t free_space = vd_cluster_header_log_free_space(chl, fresh);
        const uint64_t room = free_space > chl->critical ? free_space - chl->critical : 0;
        if (room == 0) {
            // The critical handler leaves more than the critical threshold free.
            error = zr_errstack_create(VD_ERROR_IO, "Cluster header log has no free space.");
            zr_errstack_add(error, "Error writing cluster header log.");
            break;
        }
        uint32_t t = 0;
        if (vd_cluster_header_log_has_buffered(chl)) {
            std::vector<vd_cluster_header_log_item_t> list;
            uint32_t skipped = 0, moved = 0;
            error = vd_cluster_header_log_take_buffered(chl, log, room, &skipped, &list, &moved);
            if (error == nullptr) {
                // The moved entries go first and the caller's items get what is left: with room
                // 10, 6 moved and 8 remaining, 4 are written now. When the moved ones use up the
                // room, t is 0 and the pass only moves entries.
                t = static_cast<uint32_t>(std::min<uint64_t>(room - moved, remaining));
                list.insert(list.end(), rest, rest + t);
                error =
                    claimed_write(chl, log, list.data(), static_cast<uint32_t>(list.size()), fresh);
                // The buffered entries are given back after the write, whether it succeeded or
                // not, and the count includes the skipped ones.
                vd_cluster_header_log_release_buffered(chl, uint64_t(moved) + skipped);
            }
        } else {
            t = static_cast<uint32_t>(std::min<uint64_t>(remaining, room));
            error = claimed_write(chl, log, rest, t, fresh);
        }
        if (error != nullptr)
            break;
        done += t;
        // The background thread is signalled only when it is idle. No new clusters are passed
        // because this pass's are in the index by now.
        if (vd_cluster_header_log_short_of_space(chl, chl->low, 0) && chl->read_ahead.idle != 0) {
            VD_LOG(log, ZR_LOG_DEBUG,
                   "Signalling cluster header log background thread due to low space.");
            vd_cluster_header_log_signal_read_thread(chl);
        }
    }
    // Every way out of the loop comes through here, and the flag is cleared before the mutex is
    // let go so that the next append finds it at 0.
    chl->append_active = 0;
    zr_mutex_unlock(chl->mutex);
    return error;
}

zr_errstack_t *vd_cluster_header_log_flush(vd_cluster_header_log_t *chl, zr_log_t *log,
                                           bool sync_index) {
    vd_cluster_header_log_check(chl, ZR_CHECK_GUARDS);
    zr_mutex_lock(chl->mutex);
    count(chl, log, VD_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT, 1);
    zr_errstack_t *error = vd_cluster_header_log_sync_guard(chl, log);
    zr_mutex_unlock(chl->mutex);
    // The index is synced only after the log's own sync has succeeded, so that this call does not
    // push out an index ahead of the entries it points at. The log's mutex is not held for it.
    if (error == nullptr && sync_index)
        error = vd_cluster_header_index_sync(chl->index, log);
    return error;
}

uint64_t vd_cluster_header_log_get_cluster_count(vd_cluster_header_log_t *chl) {
    return vd_cluster_header_index_get_live_count(chl->index);
}

uint32_t vd_cluster_header_log_get_highest_cluster(vd_cluster_header_log_t *chl) {
    return vd_cluster_header_index_get_highest(chl->index);
}

uint64_t vd_cluster_header_log_get_offset(vd_cluster_header_log_t *chl, uint32_t number) {
    const uint32_t o = vd_cluster_header_index_find_cluster(chl->index, number);
    // The index marks an absent cluster with a 32-bit value that would pass for an offset here, so
    // it is turned into the log's own mark. An append can move the cluster right after the lookup,
    // so the offset may be out of date.
    return o == VD_CLUSTER_HEADER_INDEX_NONE ? VD_CLUSTER_HEADER_LOG_NO_OFFSET : o;
}

uint64_t vd_cluster_header_log_get_disk_size(vd_cluster_header_log_t *chl) {
    zr_mutex_lock(chl->mutex);
    const uint64_t bytes = vd_disk_array_size_bytes(chl->file);
    zr_mutex_unlock(chl->mutex);
    return bytes + vd_cluster_header_index_get_disk_size(chl->index);
}

zr_rope_t *vd_cluster_header_log_get_entry_location(vd_cluster_header_log_t *chl, uint32_t number,
                                                    uint64_t *position) {
    const uint64_t o = vd_cluster_header_log_get_offset(chl, number);
    // For a cluster without an entry the result is null and position is left as it was.
    if (o == VD_CLUSTER_HEADER_LOG_NO_OFFSET)
        return nullptr;
    return vd_disk_array_block_location(chl->file, o, position);
}

void vd_cluster_header_log_get_statistics(vd_cluster_header_log_t *chl, uint64_t *read_ahead_bytes,
                                          uint64_t *index_bytes) {
    // Only the read-ahead figure needs the log's mutex. The index size is taken after it is let
    // go, so the two may belong to slightly different moments.
    zr_mutex_lock(chl->mutex);
    *read_ahead_bytes = chl->read_ahead.bytes_buffered;
    zr_mutex_unlock(chl->mutex);
    *index_bytes = vd_cluster_header_index_get_memory_size(chl->index);
}
