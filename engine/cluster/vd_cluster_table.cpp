// The cluster table: its files, the run cache, and the changes and tests of single clusters.
#include "engine/cluster/vd_cluster_table.h"

#include "engine/cluster/vd_cluster_table_int.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// The position of a row is the index used for the table's bitmaps and repaired_seen arrays, so
// rows and arrays must stay in step. The last column is the fill value of a run that had to be
// reset: a lost "corrupt" run comes back all set, so its clusters count as corrupt, while the
// other flags come back clear.
const vd_cluster_table_flag_t vd_cluster_table_flags[VD_CLUSTER_TABLE_FLAG_COUNT] = {
    {VD_CLUSTER_TABLE_REUSE, "reuse", "Skip Reuse", 0},
    {VD_CLUSTER_TABLE_COMPACT, "compact", "Skipped compaction", 0},
    {VD_CLUSTER_TABLE_COMPRESS, "compress", "Skipped compression", 0},
    {VD_CLUSTER_TABLE_DEDUPE, "dedupe", "Skipped dedupe", 0},
    {VD_CLUSTER_TABLE_CORRUPT, "corrupt", "Corrupt", 1},
    {VD_CLUSTER_TABLE_VERIFIED, "verified", "Verified", 0},
};

namespace {

// A live table carries the first two values. Destruction overwrites them with the dead pair, so a
// guard check that still reads the old memory asserts.
constexpr uint32_t HEAD = 0xD22F4DB8;
constexpr uint32_t TAIL = 0xED779BBA;
constexpr uint32_t HEAD_DEAD = 0x2DD0B247;
constexpr uint32_t TAIL_DEAD = 0x12886445;
constexpr int32_t RANK = 30;
// One byte for the flag and four for the first cluster number of the run.
constexpr uint32_t KEY_SIZE = 5;

struct run_key {
    uint8_t bytes[KEY_SIZE];
};

// The number is split byte by byte, lowest first, so the key has no padding and does not depend on
// the machine's byte order. First cluster 65537 gives the flag followed by 1, 0, 1, 0. Lookup,
// insertion and removal must all build their keys here.
run_key key_of(uint8_t flag, uint32_t first) {
    return {
        {flag, uint8_t(first), uint8_t(first >> 8), uint8_t(first >> 16), uint8_t(first >> 24)}};
}

// The cache holds pointers to entries, not the entries themselves. Copying the pointer out with
// memcpy makes no demand on the alignment of the cache's storage.
vd_cluster_table_run_t *entry_at(void *data) {
    vd_cluster_table_run_t *entry = nullptr;
    memcpy(&entry, data, sizeof entry);
    return entry;
}

// The bitmap goes first, because its pointer is stored in the entry.
void free_entry(vd_cluster_table_run_t *entry) {
    zr_bitmap_destroy(entry->bits);
    zr_mem_free(entry);
}

// The result has exactly one slash added where needed: "pool" and "pool/" both give
// "pool/cluster_table/". An empty directory gives the relative path "cluster_table/".
std::string table_directory(const zr_rope_t *pool_directory) {
    std::string dir = zr_rope_text(pool_directory);
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + "cluster_table/";
}

std::string bitmap_name(const zr_rope_t *pool_directory, uint32_t index) {
    return table_directory(pool_directory) + vd_cluster_table_flags[index].base_name;
}

// Every cached entry, from the least recently used.
std::vector<vd_cluster_table_run_t *> cached_entries(vd_cluster_table_t *table) {
    // The pointers are copied out and the iterator is finished before anything is returned, so
    // callers may remove entries from the cache while they walk the list.
    std::vector<vd_cluster_table_run_t *> out;
    zr_cache_iterator_t iterator;
    zr_cache_iterator_initialise(table->cache, ZR_CACHE_FROM_BACK, &iterator);
    while (void *data = zr_cache_iterator_next(&iterator))
        out.push_back(entry_at(data));
    zr_cache_iterator_finalise(&iterator);
    return out;
}

void uncache(vd_cluster_table_t *table, vd_cluster_table_run_t *entry) {
    // The key is built from the entry, so this must happen before the entry is freed. Nothing is
    // written here: changes in a dirty entry are lost unless the caller has written it.
    run_key key = key_of(entry->flag, entry->first);
    zr_cache_remove(table->cache, key.bytes);
    free_entry(entry);
}

// Room for one more run: the coldest entry that is not pinned goes, written first when dirty.
zr_errstack_t *evict_one(vd_cluster_table_t *table) {
    zr_errstack_t *failed = nullptr;
    bool unpinned = false;
    for (vd_cluster_table_run_t *entry : cached_entries(table)) {
        // A pinned run is in use through its pointer, so freeing it would leave that pointer
        // dangling.
        if (entry->pinned != 0)
            continue;
        unpinned = true;
        // Returns at once for a clean run, so only a dirty one costs a disk write.
        zr_errstack_t *error = vd_cluster_table_write_run(table, entry);
        // A run that cannot be written stays cached with its changes, and the next coldest is
        // tried. Only the latest error is kept.
        if (error != nullptr) {
            if (failed != nullptr)
                zr_errstack_destroy(failed);
            failed = error;
            continue;
        }
        // One freed place is enough. Errors from colder runs are dropped, because the eviction as
        // a whole succeeded and those runs remain dirty for a later attempt.
        uncache(table, entry);
        if (failed != nullptr)
            zr_errstack_destroy(failed);
        return nullptr;
    }
    ZR_ASSERT(unpinned, "Cache full of pinned entries.");
    // Reached when every unpinned run failed to be written; the caller then gives up its own load.
    return failed;
}

// Runs the disk bitmap found damaged and reset to the fill value: the table no longer knows what
// they held, so a cluster verify is asked for, and the request is kept in the states.
void report_repairs(vd_cluster_table_t *table, uint32_t index) {
    const zr_array_t *repaired = zr_disk_bitmap_get_repaired_runs(table->bitmaps[index]);
    uint32_t count = zr_array_count(repaired);
    // Starts after the repairs already reported, so each is logged once. With 2 seen and a count
    // of 3, only index 2 is handled.
    for (uint32_t i = table->repaired_seen[index]; i < count; ++i) {
        uint64_t run = *static_cast<const uint64_t *>(zr_array_get(repaired, i));
        VD_LOG(table->log, ZR_LOG_WARNING,
               "Cluster table run %" PRIu64 " of flag \"%s\" was damaged and has been reset to "
               "all %s. A cluster verify is required.",
               run, vd_cluster_table_flags[index].name,
               vd_cluster_table_flags[index].fill != 0 ? "set" : "clear");
        table->verify_required = 1;
        // The state is written only when no request is pending, so an earlier request, such as one
        // for an automatic verify, is not overwritten.
        if (table->states != nullptr &&
            vd_states_get(table->states, VD_STATES_CLUSTER_TABLE_VERIFY) ==
                VD_CLUSTER_TABLE_VERIFY_NONE)
            vd_states_set(table->states, VD_STATES_CLUSTER_TABLE_VERIFY,
                          VD_CLUSTER_TABLE_VERIFY_RUNS_RESET);
    }
    table->repaired_seen[index] = count;
}

zr_errstack_t *close_bitmaps(vd_cluster_table_t *table) {
    zr_errstack_t *error = nullptr;
    // Taken by reference so that the null below lands in the table itself. An error does not end
    // the loop: the remaining bitmaps are closed too.
    for (zr_disk_bitmap_t *&bitmap : table->bitmaps) {
        error = zr_errstack_keep_first(
            error, vd_timed_disk_bitmap_close(table->stats, table->log, bitmap));
        bitmap = nullptr;
    }
    return error;
}

// Flush of the flags of a mask: their dirty runs, then their bitmaps.
zr_errstack_t *flush_mask(vd_cluster_table_t *table, uint8_t mask) {
    zr_errstack_t *error = nullptr;
    // The cached runs must reach their bitmaps first, or the flush below would miss the changes
    // still held in the cache.
    for (vd_cluster_table_run_t *entry : cached_entries(table))
        if ((entry->flag & mask) != 0)
            error = zr_errstack_keep_first(error, vd_cluster_table_write_run(table, entry));
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT; ++i) {
        if ((vd_cluster_table_flags[i].flag & mask) == 0 || table->bitmaps[i] == nullptr)
            continue;
        zr_errstack_t *flushed =
            vd_timed_disk_bitmap_flush(table->stats, table->log, table->bitmaps[i]);
        // Only a flush that succeeded is counted.
        if (flushed == nullptr)
            vd_statistics_add(table->stats, table->log, VD_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT, 1);
        error = zr_errstack_keep_first(error, flushed);
    }
    return error;
}

void destroy_record(vd_cluster_table_t *table) {
    // Cache and mutex may be null, since this also cleans up after an open that failed before
    // creating them. Dirty runs are discarded and the bitmaps are not closed, so both must be
    // dealt with beforehand.
    if (table->cache != nullptr) {
        for (vd_cluster_table_run_t *entry : cached_entries(table))
            uncache(table, entry);
        zr_cache_destroy(table->cache);
    }
    if (table->mutex != nullptr)
        zr_mutex_destroy(table->mutex);
    table->head_guard = HEAD_DEAD;
    table->tail_guard = TAIL_DEAD;
    zr_mem_free(table);
}

zr_errstack_t *correct_sizes(vd_cluster_table_t *table, vd_settings_t *settings,
                             bool upgrade_files) {
    // Clusters count from 1, hence the subtraction. With 1000 bits per run, cluster 1000 needs 999
    // / 1000 + 1 = 1 run and cluster 1001 needs 2. The case of 0 is separate because the
    // subtraction would wrap.
    const uint64_t needed =
        table->highest == 0 ? 0 : (uint64_t(table->highest) - 1) / table->run_bits + 1;
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT; ++i) {
        const char *name = vd_cluster_table_flags[i].name;
        const uint64_t runs = zr_disk_bitmap_get_run_count(table->bitmaps[i]);
        zr_errstack_t *error = nullptr;
        // Runs beyond the highest cluster are cut off. The change is signed, as the disk statistic
        // has to go down when a file shrinks.
        if (runs > needed) {
            VD_LOG(table->log, ZR_LOG_WARNING,
                   "Cluster table data file too large for flag \"%s\", correcting...", name);
            int64_t change = 0;
            error = vd_timed_disk_bitmap_truncate(table->stats, table->log, table->bitmaps[i],
                                                  needed, &change);
            if (error == nullptr)
                vd_statistics_add(table->stats, table->log, VD_STAT_DISK, change);
        } else if (runs < needed &&
                   (i != 0 ||
                    vd_settings_get(settings, VD_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS) != 0)) {
            // During an upgrade of the files a short one is no surprise, so it is extended without
            // a warning.
            if (!upgrade_files)
                VD_LOG(table->log, ZR_LOG_WARNING,
                       "Cluster table data file too small for flag \"%s\", correcting...", name);
            // The bitmap only gives the read somewhere to put its bits; the read is made for its
            // effect on the file's length.
            zr_memory_bitmap_t *scratch = zr_bitmap_create(table->run_bits);
            uint64_t grown = 0;
            // Reading the last run needed extends the file to that run, and grown receives the
            // added bytes for the disk statistic. needed - 1 cannot wrap, because runs < needed
            // means needed is at least 1.
            error = vd_timed_disk_bitmap_read_run(table->stats, table->log, table->bitmaps[i],
                                                  scratch, needed - 1, &grown);
            zr_bitmap_destroy(scratch);
            if (error == nullptr) {
                vd_statistics_add(table->stats, table->log, VD_STAT_DISK, int64_t(grown));
                vd_statistics_add(table->stats, table->log, VD_STAT_CLUSTER_TABLE_DISK_READ_COUNT,
                                  1);
            }
        }
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

} // namespace

// Expects exactly one flag. A combination of flags matches no row and ends in the assertion.
uint32_t vd_cluster_table_flag_index(uint8_t flag) {
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT; ++i)
        if (vd_cluster_table_flags[i].flag == flag)
            return i;
    ZR_ASSERT_FAIL("Invalid flag.");
    return 0;
}

const char *vd_cluster_table_flag_name(uint8_t flag) {
    return vd_cluster_table_flags[vd_cluster_table_flag_index(flag)].name;
}

void vd_cluster_table_check_flags(uint8_t flags) {
    // The six flags occupy the low six bits, so any value from 64 up has an unknown bit. An empty
    // set is refused as well, since a call with it would do nothing.
    ZR_ASSERT(flags < 64, "Unknown cluster flags.");
    ZR_ASSERT(flags != 0, "Invalid flags.");
}

void vd_cluster_table_check_range(uint32_t first, uint32_t last) {
    // Both ends belong to the range, and 0 is not a cluster number.
    ZR_ASSERT(first != 0 && last != 0 && last >= first,
              "Invalid cluster range %" PRIu32 "-%" PRIu32 ".", first, last);
}

void vd_cluster_table_check(const vd_cluster_table_t *table, uint32_t) {
    ZR_ASSERT(table != nullptr, "NULL.");
    // Keeps the guards from being read through a null pointer where the assertion lets execution
    // go on.
    if (table == nullptr)
        return;
    ZR_ASSERT(table->head_guard == HEAD, "Mag1.");
    ZR_ASSERT(table->tail_guard == TAIL, "Mag2.");
}

uint32_t vd_cluster_table_stored_count(const vd_cluster_table_t *table, uint32_t index,
                                       uint32_t run) {
    // A count file is data from disk: a count beyond the run's bits is taken as a full run, so
    // the run is read (and its count rebuilt) before anything relies on it.
    const uint64_t count = zr_disk_bitmap_get_run_bit_count(table->bitmaps[index], run);
    // The smaller value is chosen in 64 bits, before narrowing. With 1000 bits per run, a stored
    // count of 5000 becomes 1000 instead of being cut to its low 32 bits.
    return static_cast<uint32_t>(std::min<uint64_t>(count, table->run_bits));
}

uint64_t vd_cluster_table_run_count(const vd_cluster_table_t *table, uint32_t index) {
    return zr_disk_bitmap_get_run_count(table->bitmaps[index]);
}

vd_cluster_table_run_t *vd_cluster_table_peek_run(vd_cluster_table_t *table, uint8_t flag,
                                                  uint32_t run) {
    // Runs count from 0 and clusters from 1: with 1000 bits per run, run 2 starts at cluster 2001.
    // A null result means only that the run is not cached; it says nothing about its bits.
    run_key key = key_of(flag, run * table->run_bits + 1);
    void *data = zr_cache_peek(table->cache, key.bytes);
    return data == nullptr ? nullptr : entry_at(data);
}

// Returns the cached run or reads it from disk and caches it. The cache keeps ownership of *out,
// and a later load may evict and free it, so a pointer held beyond the next load needs the entry
// pinned.
zr_errstack_t *vd_cluster_table_get_run(vd_cluster_table_t *table, uint8_t flag, uint32_t run,
                                        vd_cluster_table_run_t **out) {
    *out = nullptr;
    const uint32_t first = run * table->run_bits + 1;
    run_key key = key_of(flag, first);
    vd_statistics_add(table->stats, table->log, VD_STAT_CLUSTER_TABLE_READ_COUNT, 1);
    if (void *data = zr_cache_get(table->cache, key.bytes)) {
        vd_statistics_add(table->stats, table->log, VD_STAT_CLUSTER_TABLE_HIT_COUNT, 1);
        vd_cluster_table_run_t *entry = entry_at(data);
        // Catches a cache entry filed under a key that does not belong to it.
        ZR_ASSERT(entry->flag == flag && entry->first == first, "Invalid entry loaded.");
        *out = entry;
        return nullptr;
    }
    const uint32_t index = vd_cluster_table_flag_index(flag);
    auto *entry =
        static_cast<vd_cluster_table_run_t *>(zr_mem_alloc(sizeof(vd_cluster_table_run_t)));
    *entry = {flag, first, zr_bitmap_create(table->run_bits), 0, 0, 0};
    uint64_t grown = 0;
    zr_errstack_t *error = vd_timed_disk_bitmap_read_run(
        table->stats, table->log, table->bitmaps[index], entry->bits, run, &grown);
    if (error == nullptr) {
        if (grown != 0)
            vd_statistics_add(table->stats, table->log, VD_STAT_DISK, int64_t(grown));
        vd_statistics_add(table->stats, table->log, VD_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
        // The read is where a damaged run can be found and reset, so new repairs are looked for
        // right after it.
        report_repairs(table, index);
        // Counted from the bits just read, not taken from the stored count, so the assertions made
        // when bits change rest on the real contents.
        entry->set_count = zr_bitmap_count(entry->bits);
        // Room is made before the insertion, so the cache does not grow past its capacity. This
        // can write another flag's dirty run, which means that even a plain lookup can fail with a
        // write error.
        if (zr_cache_count(table->cache) >= table->capacity)
            error = evict_one(table);
    }
    if (error != nullptr) {
        // The entry is not in the cache yet, so nobody else will free it.
        free_entry(entry);
        zr_errstack_add(error, "Cluster table run read failed for \"%s\".",
                        vd_cluster_table_flags[index].name);
        return error;
    }
    zr_cache_put(table->cache, key.bytes, &entry);
    *out = entry;
    return nullptr;
}

zr_errstack_t *vd_cluster_table_write_run(vd_cluster_table_t *table,
                                          vd_cluster_table_run_t *entry) {
    if (entry->dirty == 0)
        return nullptr;
    const uint32_t index = vd_cluster_table_flag_index(entry->flag);
    uint64_t grown = 0;
    zr_errstack_t *error =
        vd_timed_disk_bitmap_write_run(table->stats, table->log, table->bitmaps[index], entry->bits,
                                       vd_cluster_table_run_of(table, entry->first), &grown);
    if (error != nullptr) {
        zr_errstack_add(error, "Cluster table run write failed for \"%s\".",
                        vd_cluster_table_flags[index].name);
        return error;
    }
    // Reset only after a successful write. After a failure the run stays dirty, and a later flush
    // or eviction tries again.
    entry->dirty = 0;
    vd_statistics_add(table->stats, table->log, VD_STAT_DISK, int64_t(grown));
    vd_statistics_add(table->stats, table->log, VD_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT, 1);
    return nullptr;
}

// Changes one flag after another and stops at the first error, so flags handled before it keep
// their new value. The public functions call this with the table's mutex held.
zr_errstack_t *vd_cluster_table_change(vd_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                       bool set, uint32_t tag, bool durable) {
    for (const vd_cluster_table_flag_t &f : vd_cluster_table_flags) {
        if ((flags & f.flag) == 0)
            continue;
        vd_cluster_table_run_t *entry = nullptr;
        if (zr_errstack_t *error = vd_cluster_table_get_run(
                table, f.flag, vd_cluster_table_run_of(table, cluster), &entry))
            return error;
        uint32_t resolved = tag;
        // With the default tag, clearing "corrupt" is taken as an ordinary change, while every
        // other difference is treated as a stale table being corrected and may be logged.
        if (tag == VD_CLUSTER_TABLE_TAG_RESYNC_DEFAULT)
            resolved = !set && f.flag == VD_CLUSTER_TABLE_CORRUPT ? VD_CLUSTER_TABLE_TAG_PLAIN
                                                                  : VD_CLUSTER_TABLE_TAG_RESYNC;
        const uint32_t bit = vd_cluster_table_bit_of(table, cluster);
        // A bit that already has the wanted value costs nothing: no warning, no dirty count and no
        // write.
        if (zr_bitmap_test(entry->bits, bit) == set)
            continue;
        // While an automatic verify is due, differences are expected, so they are corrected
        // without a warning each.
        if (resolved == VD_CLUSTER_TABLE_TAG_RESYNC && table->automatic_verify == 0)
            VD_LOG(table->log, ZR_LOG_WARNING,
                   "Cluster table: cluster %" PRIu32
                   " flag \"%s\" is stale (%s) with respect to the header. Correcting. Internal "
                   "reference #%s.",
                   cluster, f.name, set ? "clear" : "set", "CC8A629C");
        if (set) {
            // A clear bit was just seen, so the count must be below the run's length; if it is
            // not, count and bits have drifted apart. The branch below checks the opposite case.
            ZR_ASSERT(entry->set_count < table->run_bits, "Too many set bits.");
            zr_bitmap_set(entry->bits, bit);
            ++entry->set_count;
        } else {
            ZR_ASSERT(entry->set_count != 0, "Too many unset bits.");
            zr_bitmap_clear(entry->bits, bit);
            --entry->set_count;
        }
        // Counts changes since the last write, not distinct bits: setting and clearing the same
        // bit adds 2. If the write fails, the change remains in the cached run and the error goes
        // to the caller.
        if (++entry->dirty >= table->dirty_threshold)
            if (zr_errstack_t *error = vd_cluster_table_write_run(table, entry))
                return error;
    }
    // Runs even when the bit was already set. A repeated call therefore still syncs a mark whose
    // earlier write or sync failed.
    if (set && (flags & VD_CLUSTER_TABLE_CORRUPT) != 0 && durable)
        return vd_cluster_table_corrupt_durable(table);
    return nullptr;
}

zr_errstack_t *vd_cluster_table_corrupt_durable(vd_cluster_table_t *table) {
    zr_errstack_t *error = nullptr;
    // Writes every dirty "corrupt" run, not just the one last changed, so marks left over from
    // earlier failures go out as well.
    for (vd_cluster_table_run_t *entry : cached_entries(table))
        if (entry->flag == VD_CLUSTER_TABLE_CORRUPT && entry->dirty != 0)
            error = zr_errstack_keep_first(error, vd_cluster_table_write_run(table, entry));
    const uint32_t index = vd_cluster_table_flag_index(VD_CLUSTER_TABLE_CORRUPT);
    // The sync waits until all writes have succeeded; otherwise success could be reported for a
    // mark that is still only in memory.
    if (error == nullptr)
        error = vd_timed_disk_bitmap_sync(table->stats, table->log, table->bitmaps[index]);
    if (error == nullptr)
        vd_statistics_add(table->stats, table->log, VD_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT, 1);
    return error;
}

// Mode 0 asks whether at least one of the flags is set, mode 1 whether all of them are. Both stop
// at the first flag that settles the answer, so later runs may never be read.
zr_errstack_t *vd_cluster_table_test(vd_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                     uint32_t mode, bool cached_only, uint32_t *result) {
    *result = 0;
    const uint32_t run = vd_cluster_table_run_of(table, cluster);
    const uint32_t bit = vd_cluster_table_bit_of(table, cluster);
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT; ++i) {
        const uint8_t flag = vd_cluster_table_flags[i].flag;
        if ((flags & flag) == 0)
            continue;
        // The cache is asked first because a dirty run there is newer than the count stored for it
        // on disk.
        vd_cluster_table_run_t *entry = vd_cluster_table_peek_run(table, flag, run);
        bool is_set = false;
        if (entry == nullptr) {
            // An uncached run leaves the answer open, but the loop goes on, since another flag may
            // still settle it: a set one in mode 0, a clear one in mode 1.
            if (cached_only) {
                *result = VD_CLUSTER_TABLE_MAYBE;
                continue;
            }
            // A stored count of 0 means that the bit is clear, and the disk read is saved.
            if (vd_cluster_table_stored_count(table, i, run) != 0) {
                if (zr_errstack_t *error = vd_cluster_table_get_run(table, flag, run, &entry))
                    return error;
                is_set = entry->set_count != 0 && zr_bitmap_test(entry->bits, bit);
            }
        } else {
            is_set = entry->set_count != 0 && zr_bitmap_test(entry->bits, bit);
        }
        if (mode == 0 && is_set) {
            *result = 1;
            return nullptr;
        }
        if (mode == 1) {
            if (!is_set) {
                *result = 0;
                return nullptr;
            }
            // Only a result of 0 is raised to 1, so a "maybe" from an earlier uncached flag
            // survives. In mode 1, one uncached flag followed by a set one still gives "maybe".
            if (*result == 0)
                *result = 1;
        }
    }
    return nullptr;
}

zr_errstack_t *vd_cluster_table_create(vd_statistics_t *stats, zr_log_t *log,
                                       const zr_rope_t *pool_directory) {
    zr_rope_t *dir = zr_rope_create(table_directory(pool_directory).c_str());
    zr_errstack_t *error = zr_filemisc_create_directory_path(dir);
    zr_rope_destroy(dir);
    if (error != nullptr)
        return vd_wrapper_map_error(error, true);
    // Stops at the first failure and leaves the files already created in place.
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT && error == nullptr; ++i) {
        const std::string name = bitmap_name(pool_directory, i);
        uint64_t size = 0;
        error = vd_wrapper_disk_bitmap_create(stats, log, name.c_str(), &size);
        if (error != nullptr)
            zr_errstack_add(error, "Error creating cluster table file \"%s\".", name.c_str());
        else
            vd_statistics_add(stats, log, VD_STAT_DISK, int64_t(size));
    }
    return error;
}

zr_errstack_t *vd_cluster_table_delete(const zr_rope_t *pool_directory) {
    zr_errstack_t *error = nullptr;
    // Tries every file even after a failure. The directory itself is not removed.
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT; ++i) {
        const std::string name = bitmap_name(pool_directory, i);
        zr_errstack_t *deleted = vd_disk_bitmap_delete(name.c_str());
        if (deleted != nullptr)
            zr_errstack_add(deleted, "Error deleting cluster table file \"%s\".", name.c_str());
        error = zr_errstack_keep_first(error, deleted);
    }
    return error;
}

zr_errstack_t *vd_cluster_table_exists(const zr_rope_t *pool_directory, uint32_t *exists) {
    *exists = 0;
    std::string pool = zr_rope_text(pool_directory);
    std::string table = table_directory(pool_directory);
    // Drops the trailing slash that table_directory adds, so the plain directory path is tested.
    table.pop_back();
    zr_errstack_t *error = nullptr;
    // Anything but a directory on either level means no table.
    for (const std::string *dir : {&pool, &table})
        if (!zr_filemisc_is_directory(dir->c_str()))
            return nullptr;
    // One bitmap file is enough for a table to exist, so the search ends at the first found.
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT && error == nullptr && *exists == 0; ++i)
        error = zr_disk_bitmap_file_exists(bitmap_name(pool_directory, i).c_str(), nullptr, nullptr,
                                           exists);
    if (error != nullptr) {
        zr_errstack_add(error, "Error determining the existence of a cluster table at \"%s\".",
                        pool.c_str());
        *exists = 0;
        return vd_wrapper_map_error(error, true);
    }
    return nullptr;
}

zr_errstack_t *vd_cluster_table_open(vd_cluster_table_t **out, vd_statistics_t *stats,
                                     zr_log_t *log, const zr_rope_t *pool_directory,
                                     vd_settings_t *settings, vd_states_t *states,
                                     bool correct_sizes_flag, uint32_t highest) {
    ZR_ASSERT(out != nullptr, "pp_table should not be NULL!");
    ZR_ASSERT(pool_directory != nullptr, "p_directory should not be NULL!");
    *out = nullptr;
    auto *table = static_cast<vd_cluster_table_t *>(zr_mem_alloc(sizeof(vd_cluster_table_t)));
    // The zeros matter for cleanup: a failed open tells by the null pointers whether mutex and
    // cache were created. They also start the repaired_seen counts at 0.
    memset(static_cast<void *>(table), 0, sizeof *table);
    table->head_guard = HEAD;
    table->tail_guard = TAIL;
    table->stats = stats;
    table->log = log;
    table->states = states;
    zr_errstack_t *error = vd_wrapper_create_mutex(log, &table->mutex, RANK, "cluster table mutex");
    bool upgrade_files = false, verify = false, automatic = false;
    // The upgrade runs before any bitmap is opened, and its results decide which warnings and
    // verify requests follow.
    if (error == nullptr)
        error = vd_cluster_table_upgrade(log, pool_directory, settings, states, &upgrade_files,
                                         &verify, &automatic);
    // A request kept in the states from an earlier run still counts. Without states, nothing is
    // pending.
    const int64_t pending = states == nullptr
                                ? VD_CLUSTER_TABLE_VERIFY_NONE
                                : vd_states_get(states, VD_STATES_CLUSTER_TABLE_VERIFY);
    table->verify_required = verify || pending != VD_CLUSTER_TABLE_VERIFY_NONE ? 1 : 0;
    table->automatic_verify = automatic || pending == VD_CLUSTER_TABLE_VERIFY_AUTOMATIC ? 1 : 0;
    if (error == nullptr) {
        zr_rope_t *dir = zr_rope_create(table_directory(pool_directory).c_str());
        error = zr_filemisc_create_directory_path(dir);
        if (error != nullptr) {
            zr_errstack_set_code(error, 1);
            zr_errstack_add(error, "Internal reference #69790B0B.");
            zr_errstack_add(error, "Error creating cluster table directory \"%s\".",
                            zr_rope_text(dir));
        }
        zr_rope_destroy(dir);
    }
    const uint32_t block =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_CLUSTER_TABLE_BLOCK_SIZE));
    const uint32_t bits = zr_disk_bitmap_bits_per_run(block);
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT && error == nullptr; ++i) {
        const std::string name = bitmap_name(pool_directory, i);
        uint32_t created = 0, damaged = 0;
        uint64_t bytes = 0;
        error = vd_timed_disk_bitmap_open(stats, log, &table->bitmaps[i], name.c_str(), bits,
                                          vd_cluster_table_flags[i].fill, 0, &created, &damaged,
                                          &bytes);
        if (error != nullptr) {
            zr_errstack_add(error, "Cluster table open failed for \"%s\".",
                            vd_cluster_table_flags[i].name);
            // Closes the bitmaps opened before this one. An error from that is dropped, so the
            // caller sees why the open failed.
            zr_errstack_t *ignored = close_bitmaps(table);
            if (ignored != nullptr)
                zr_errstack_destroy(ignored);
            break;
        }
        vd_statistics_add(stats, log, VD_STAT_DISK, int64_t(bytes));
        if (created != 0 && !upgrade_files)
            VD_LOG(log, ZR_LOG_WARNING, "Cluster table file(s) for \"%s\" missing, recreated.",
                   vd_cluster_table_flags[i].name);
        if (damaged != 0)
            VD_LOG(log, ZR_LOG_WARNING, "Cluster table meta data corrupt, recreating...");
    }
    if (error != nullptr) {
        // The full destroy cannot be used yet: it flushes through the cache, which does not exist
        // at this point.
        destroy_record(table);
        return error;
    }
    // The run length is taken from the opened bitmap, not from the value asked for, and the first
    // bitmap's length serves for all flags.
    const uint64_t run_bits = zr_disk_bitmap_get_run_bits(table->bitmaps[0]);
    ZR_ASSERT(run_bits <= UINT32_MAX, "Bitmap run length too long.");
    table->run_bits = static_cast<uint32_t>(run_bits);
    const uint64_t percent =
        uint64_t(vd_settings_get(settings, VD_SETTING_CLUSTER_TABLE_FLUSH_PERCENT));
    // Rounded up, so a small run with a low percentage still gets a threshold: 50 bits at 1
    // percent give (50 + 99) / 100 = 1. Only a percentage of 0 gives 0.
    table->dirty_threshold = static_cast<uint32_t>((run_bits * percent + 99) / 100);
    ZR_ASSERT(table->dirty_threshold != 0, "Dirty flush threshold too low.");
    const uint64_t cache_bytes =
        uint64_t(vd_settings_get(settings, VD_SETTING_CLUSTER_TABLE_CACHE_SIZE));
    // Capacity is the number of whole runs that fit by their bitmap bytes: 32768 bits are 4096
    // bytes, so a cache of 1048576 bytes holds 256 runs. The test for fewer than 8 bits avoids a
    // division by zero.
    const uint64_t capacity = run_bits < 8 ? 0 : cache_bytes / (run_bits / 8);
    ZR_ASSERT(capacity >= 2, "Cluster table cache too small.");
    table->capacity =
        static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(capacity, 2), UINT32_MAX));
    // The limit on cached runs is kept by vd_cluster_table_get_run, which compares the cache's
    // count with the table's capacity before each insertion.
    table->cache = zr_cache_create(std::min<uint32_t>(table->capacity, 1024), KEY_SIZE,
                                   sizeof(vd_cluster_table_run_t *), ZR_CACHE_LRU);
    // Must be set before the sizes are corrected, because the number of runs needed is worked out
    // from it.
    table->highest = highest;
    // Picks up the repairs the bitmaps already list after opening, before any run is loaded
    // through the cache.
    for (uint32_t i = 0; i < VD_CLUSTER_TABLE_FLAG_COUNT; ++i)
        report_repairs(table, i);
    if (correct_sizes_flag) {
        // The lock ends with this block. The destroy below takes the same mutex for its flush and
        // then destroys it.
        zr_mutex_hold hold(table->mutex);
        error = correct_sizes(table, settings, upgrade_files);
    }
    if (error != nullptr) {
        // With the cache in place the full destroy can be used. Its own error is dropped in favour
        // of the one that stopped the open.
        zr_errstack_t *ignored = vd_cluster_table_destroy(table);
        if (ignored != nullptr)
            zr_errstack_destroy(ignored);
        zr_errstack_add(error, "Error creating cluster table.");
        return error;
    }
    *out = table;
    return nullptr;
}

zr_errstack_t *vd_cluster_table_destroy(vd_cluster_table_t *table) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    // The flush comes before the close because dirty runs are written through the open bitmaps. A
    // failure in either does not stop the teardown: the table is gone whatever is returned.
    zr_errstack_t *error = vd_cluster_table_flush(table);
    error = zr_errstack_keep_first(error, close_bitmaps(table));
    destroy_record(table);
    if (error != nullptr)
        zr_errstack_add(error, "Error destroying cluster table.");
    return error;
}

zr_errstack_t *vd_cluster_table_set_flags(vd_cluster_table_t *table, uint32_t cluster,
                                          uint8_t flags, bool set, uint32_t tag) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_flags(flags);
    ZR_ASSERT(cluster != 0, "Invalid cluster number.");
    zr_mutex_hold hold(table->mutex);
    // The highest number is raised before the change and stays raised if the change fails.
    table->highest = std::max(table->highest, cluster);
    return vd_cluster_table_change(table, cluster, flags, set, tag);
}

zr_errstack_t *vd_cluster_table_set_flags_range(vd_cluster_table_t *table, uint32_t first,
                                                uint32_t last, uint8_t flags, bool set,
                                                uint32_t tag) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_flags(flags);
    vd_cluster_table_check_range(first, last);
    zr_mutex_hold hold(table->mutex);
    // UINT32_MAX as the end means "up to the highest known cluster". Raising the highest to first
    // beforehand keeps the range valid: with a highest of 500 and first 600, both become 600 and
    // one cluster is changed.
    table->highest = std::max(table->highest, first);
    if (last == UINT32_MAX)
        last = table->highest;
    table->highest = std::max(table->highest, last);
    // Corrupt marks of the whole range reach the disk together, before the call returns.
    for (uint64_t n = first; n <= last; ++n)
        if (zr_errstack_t *error =
                vd_cluster_table_change(table, static_cast<uint32_t>(n), flags, set, tag, false))
            return error;
    if (set && (flags & VD_CLUSTER_TABLE_CORRUPT) != 0)
        return vd_cluster_table_corrupt_durable(table);
    return nullptr;
}

zr_errstack_t *vd_cluster_table_set_flags_masked(vd_cluster_table_t *table, uint32_t cluster,
                                                 uint8_t values, uint8_t mask, uint32_t tag) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_flags(mask);
    ZR_ASSERT(cluster != 0, "Invalid cluster number.");
    zr_mutex_hold hold(table->mutex);
    table->highest = std::max(table->highest, cluster);
    zr_errstack_t *error = nullptr;
    // Bits of values outside the mask are ignored. Values 0x03 with mask 0x06 set 0x02 here and
    // clear 0x04 below. If the setting fails, nothing is cleared.
    if ((values & mask) != 0)
        error = vd_cluster_table_change(table, cluster, values & mask, true, tag);
    if (error == nullptr && (mask & ~values) != 0)
        error = vd_cluster_table_change(table, cluster, mask & ~values, false, tag);
    return error;
}

zr_errstack_t *vd_cluster_table_get_flags(vd_cluster_table_t *table, uint32_t cluster,
                                          uint8_t *flags) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    ZR_ASSERT(cluster != 0, "Invalid cluster number.");
    *flags = 0;
    zr_mutex_hold hold(table->mutex);
    // Loads the run of every flag that is not cached, so one call can read several runs and evict
    // others. On an error, *flags holds only what was found up to then.
    for (const vd_cluster_table_flag_t &f : vd_cluster_table_flags) {
        vd_cluster_table_run_t *entry = nullptr;
        if (zr_errstack_t *error = vd_cluster_table_get_run(
                table, f.flag, vd_cluster_table_run_of(table, cluster), &entry))
            return error;
        if (zr_bitmap_test(entry->bits, vd_cluster_table_bit_of(table, cluster)))
            *flags |= f.flag;
    }
    return nullptr;
}

zr_errstack_t *vd_cluster_table_test_flags(vd_cluster_table_t *table, uint32_t cluster,
                                           uint8_t flags, uint32_t mode, uint32_t *result) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_flags(flags);
    ZR_ASSERT(cluster != 0, "Invalid cluster number.");
    zr_mutex_hold hold(table->mutex);
    zr_errstack_t *error = vd_cluster_table_test(table, cluster, flags, mode, false, result);
    // A full test reads the runs it lacks, so "maybe" cannot be its answer. The result is not
    // looked at after an error.
    ZR_ASSERT(error != nullptr || *result <= 1, "Unexpected non-Boolean result returned.");
    return error;
}

void vd_cluster_table_test_flags_cached(vd_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                        uint32_t mode, uint32_t *result) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    vd_cluster_table_check_flags(flags);
    ZR_ASSERT(cluster != 0, "Invalid cluster number.");
    zr_mutex_hold hold(table->mutex);
    zr_errstack_t *error = vd_cluster_table_test(table, cluster, flags, mode, true, result);
    // The cached test never loads a run, and loading is its only source of errors. Should one
    // appear all the same, it is destroyed and the answer becomes "maybe".
    ZR_ASSERT(error == nullptr, "Unexpected error stack.");
    if (error != nullptr) {
        zr_errstack_destroy(error);
        *result = VD_CLUSTER_TABLE_MAYBE;
    }
}

zr_errstack_t *vd_cluster_table_flush(vd_cluster_table_t *table) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(table->mutex);
    // 0x3F selects all six flags.
    zr_errstack_t *error = flush_mask(table, 0x3F);
    if (error != nullptr)
        zr_errstack_add(error, "Error flushing cluster table.");
    return error;
}

zr_errstack_t *vd_cluster_table_sync(vd_cluster_table_t *table) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    // The flush takes and releases the mutex itself, so the lock for the syncs is taken only
    // afterwards. The syncs are carried out even if the flush failed, and every bitmap gets its
    // turn.
    zr_errstack_t *error = vd_cluster_table_flush(table);
    zr_mutex_hold hold(table->mutex);
    for (zr_disk_bitmap_t *bitmap : table->bitmaps) {
        zr_errstack_t *synced = vd_timed_disk_bitmap_sync(table->stats, table->log, bitmap);
        if (synced != nullptr)
            zr_errstack_add(synced, "Error syncing cluster table.");
        error = zr_errstack_keep_first(error, synced);
    }
    return error;
}

void vd_cluster_table_drop_clean_runs(vd_cluster_table_t *table) {
    vd_cluster_table_check(table, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(table->mutex);
    for (vd_cluster_table_run_t *entry : cached_entries(table))
        if (entry->pinned == 0 && entry->dirty == 0)
            uncache(table, entry);
}

uint32_t vd_cluster_table_get_highest(vd_cluster_table_t *table) {
    return table->highest;
}

uint64_t vd_cluster_table_get_disk_size(vd_cluster_table_t *table) {
    zr_mutex_hold hold(table->mutex);
    uint64_t size = 0;
    for (zr_disk_bitmap_t *bitmap : table->bitmaps)
        size += zr_disk_bitmap_get_size(bitmap);
    return size;
}

uint64_t vd_cluster_table_get_memory(vd_cluster_table_t *table) {
    // Counts only the bitmap bytes, not the entries or the cache's own storage: 10 runs of 32768
    // bits give 40960.
    return uint64_t(table->run_bits / 8) * zr_cache_count(table->cache);
}
