// The index object: the record, its files, loading with the repairs it makes, saving, closing and
// the queries of the engine.
#include "engine/index/vd_index.h"

#include "engine/index/vd_cycle_iterator.h"
#include "engine/index/vd_index_mask.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_miscsys.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t index_rank = 30;
constexpr int32_t bucket_rank = 50;
// This is the size of the whole frame area. vd_index_open allocates it once, and
// vd_index_limit_bucket_frames later divides a smaller part of the same area.
constexpr uint32_t slab_bytes = VD_INDEX_BUCKET_FRAMES * VD_INDEX_BUCKET_SIZE;

int64_t setting(const vd_index_t *index, uint32_t id) {
    return vd_settings_get(index->settings, id);
}

// Turns a signed setting into a usable count: values below 1 become the fallback and values above
// UINT32_MAX are capped. With a fallback of 1, a setting of 0 or -5 gives 1, and 5000000000 gives
// 4294967295.
uint32_t positive(int64_t v, uint32_t otherwise) {
    return v < 1 ? otherwise : static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX));
}

// Cleanup steps use this to go on after a failure, so that an error already held is not replaced
// by one that follows from it.
void keep(zr_errstack_t **first, zr_errstack_t *next) {
    *first = zr_errstack_keep_first(*first, next);
}

std::string text_of(const zr_rope_t *rope) {
    return std::string(zr_rope_text(rope), zr_rope_length(rope));
}

// The name is plain concatenation, so the directory must already end in a slash. vd_index_open
// sees to that for its own record, but vd_index_create_data passes on what its caller gives.
std::string data_name(const char *directory) {
    return std::string(directory) + "index_data";
}

std::string reorder_name(const vd_index_t *index) {
    return text_of(index->data_name) + "_reorder";
}

// Cycles of the load buffer: IndexLoadBufferSize over the cycle size.
uint32_t load_buffer_cycles(const vd_index_t *index, const char *what) {
    // The division drops any remainder: a 10 MiB buffer over 4 MiB cycles gives 2. A setting
    // smaller than one cycle gives 0, which fails the assertion and falls back to a single cycle,
    // so callers never size a buffer with zero.
    int64_t n = setting(index, VD_SETTING_INDEX_LOAD_BUFFER_SIZE) / vd_cycle_size(index->settings);
    if (n <= 0 || n > int64_t{UINT32_MAX}) {
        ZR_ASSERT_FAIL("%s is out of range.", what);
        return 1;
    }
    return static_cast<uint32_t>(n);
}

// Opens the disk cache and the index cache, then loads the tree and checks it against the data,
// or rebuilds it.
zr_errstack_t *open_caches_and_tree(vd_index_t *index, zr_log_t *log, int load_cycles);

} // namespace

// The disk cache is a separate argument because a save may pass null to send pending changes into
// the cycles instead. The context copies the array pointer held at this moment, so one built
// before the array is reopened must not be used afterwards.
vd_cycle_context_t vd_index_context(vd_index_t *index, vd_index_disk_cache_t *disk_cache) {
    return vd_cycle_context_t{index->array, index->log, index->stats, index->settings, disk_cache};
}

// The sign of bytes picks the call, and the statistic is given the magnitude: -4096 subtracts
// 4096. A null stats or a zero change does nothing.
void vd_index_count_disk(vd_statistics_t *stats, zr_log_t *log, int64_t bytes) {
    if (stats == nullptr || bytes == 0)
        return;
    if (bytes > 0)
        vd_statistics_add(stats, log, VD_STAT_DISK, bytes);
    else
        vd_statistics_subtract(stats, log, VD_STAT_DISK, -bytes);
}

// A null index returns before the guards are read. vd_index_open writes the two live values and
// vd_index_close replaces them with the dead ones, so a record that has been closed no longer
// passes.
void vd_index_check(const vd_index_t *index) {
    if (index == nullptr) {
        ZR_ASSERT_FAIL("Index is null.");
        return;
    }
    if (index->head_guard != VD_INDEX_HEAD)
        ZR_ASSERT_FAIL("Index mag1.");
    if (index->tail_guard != VD_INDEX_TAIL)
        ZR_ASSERT_FAIL("Index mag2.");
}

// Builds the record in memory and leaves the array and both caches null; vd_index_load opens
// those. The record keeps the log, stats, states and settings pointers, so they must outlive it.
// On failure *out stays null and everything built so far is released. On success the caller ends
// the record's life with vd_index_close.
zr_errstack_t *vd_index_open(zr_log_t *log, vd_statistics_t *stats, vd_states_t *states,
                             const char *directory, const vd_settings_t *settings, uint32_t mode,
                             vd_index_t **out) {
    *out = nullptr;
    if (directory == nullptr || directory[0] == '\0') {
        ZR_ASSERT_FAIL("Directory is empty.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Directory is empty.");
    }
    if (mode > VD_CACHE_MODE_EXTENDED) {
        ZR_ASSERT_FAIL("Unknown mode.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Unknown mode.");
    }
    auto *index = static_cast<vd_index_t *>(zr_mem_alloc(sizeof(vd_index_t)));
    // The zeroes matter beyond tidiness: close_files and vd_index_close tell what was built by
    // testing pointers for null, which is what lets a half-built record be closed.
    memset(static_cast<void *>(index), 0, sizeof *index);
    index->head_guard = VD_INDEX_HEAD;
    index->tail_guard = VD_INDEX_TAIL;
    index->log = log;
    index->stats = stats;
    index->states = states;
    index->settings = settings;
    // File names are made by appending to the directory, so "/a" must become "/a/" before
    // "index_data" is added. A directory that already ends in a slash is left as it is.
    std::string dir = directory;
    if (dir.back() != '/')
        dir += '/';
    index->directory = zr_rope_create(dir.c_str());
    index->data_name = zr_rope_create(data_name(dir.c_str()).c_str());
    index->mode = mode;
    index->tree = vd_index_tree_create(stats, settings, dir.c_str());
    index->slab_area = static_cast<uint8_t *>(zr_mem_aligned_alloc(slab_bytes, 512));
    // The slab only divides slab_area into frames of VD_INDEX_BUCKET_SIZE and is destroyed apart
    // from it. The area has to stay allocated until the slab is gone, which is the order
    // vd_index_close follows.
    index->slab = zr_mem_slab_create(index->slab_area, slab_bytes, VD_INDEX_BUCKET_SIZE);
    zr_random_initialise(&index->random, 42, 42);
    int64_t frequency = vd_settings_get(settings, VD_SETTING_BLOCKLET_INDEX_FREQUENCY);
    if (states != nullptr) {
        if (vd_states_get(states, VD_STATES_MAX_INDEX_FREQUENCY) <= 0)
            vd_states_set(states, VD_STATES_MAX_INDEX_FREQUENCY, frequency);
        if (vd_states_get(states, VD_STATES_MIN_INDEX_FREQUENCY) >= 0)
            vd_states_set(states, VD_STATES_MIN_INDEX_FREQUENCY, frequency);
    }
    if (!misc_is_power_of_two_multiple(1, 256, frequency > 0 ? uint64_t(frequency) : 0)) {
        ZR_ASSERT_FAIL("Index frequency must be a power of 2.");
        frequency = 1;
    }
    // A power of two less one is a run of set low bits: 8 gives 7 (binary 111) and 1 gives 0. A
    // frequency of 6 would give 5 (binary 101), which is no such run, hence the check and the
    // fallback to 1 above.
    index->frequency_mask = static_cast<uint32_t>(frequency - 1);
    zr_errstack_t *error =
        vd_wrapper_create_mutex(log, &index->mutex, index_rank, "index object mutex");
    if (error == nullptr)
        error = vd_wrapper_create_mutex(log, &index->bucket_mutex, bucket_rank,
                                        "index object bucket mutex");
    // Array and cache are still null here, so vd_index_close skips its save and frees just the
    // parts that exist. The mutex error stays the one returned.
    if (error != nullptr) {
        index->loaded = 0;
        keep(&error, vd_index_close(index, log));
        return error;
    }
    *out = index;
    return nullptr;
}

// Leaves either both the array and its buffered reader open or neither: if the reader can't be
// made, the array is closed again and its pointer cleared. It also serves to reopen the array
// while a cycle cache exists. *changed comes from the open call, and open_files warns about
// missing or damaged data when it is set.
zr_errstack_t *vd_index_open_data_array(vd_index_t *index, zr_log_t *log, uint32_t *changed) {
    *changed = 0;
    uint32_t cycle_size = vd_cycle_size(index->settings);
    zr_errstack_t *error = vd_timed_disk_array_open(
        index->stats, log, &index->array, zr_rope_text(index->data_name), ".dat",
        positive(setting(index, VD_SETTING_INDEX_FILE_COUNT), 1), 0,
        positive(setting(index, VD_SETTING_INDEX_FILE_CYCLES_PER_RUN), 1), cycle_size,
        static_cast<uint32_t>(std::max<int64_t>(0, setting(index, VD_SETTING_INDEX_FILE_GROWTH))),
        setting(index, VD_SETTING_DIRECT_IO) == 1 ? 1 : 0, changed);
    if (error != nullptr)
        return error;
    // Read-ahead is counted in cycles, not bytes: a 1 MiB transfer size over 256 KiB cycles gives
    // 4. A transfer size below one cycle divides to 0 and is raised to 1.
    uint32_t read_ahead =
        positive(setting(index, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE) / cycle_size, 1);
    error = vd_buffered_disk_array_create(log, index->array, read_ahead, 512, &index->buffered);
    if (error != nullptr) {
        keep(&error, vd_timed_disk_array_close(index->stats, log, index->array));
        index->array = nullptr;
        return error;
    }
    // The cycle cache keeps its own context with its own array pointer. Without this line it would
    // go on using the array that was closed before the reopen. On a first load the cache does not
    // exist yet and picks up the pointer when it is created.
    if (index->cache != nullptr)
        index->cache->context.array = index->array;
    return nullptr;
}

// The buffered reader goes first because it was created over the array. Both pointers are cleared,
// so a second call does nothing. An existing cycle cache keeps the old array pointer until
// vd_index_open_data_array runs, so it must do no disk work in between.
void vd_index_close_data_array(vd_index_t *index, zr_log_t *log, zr_errstack_t **error) {
    if (index->buffered != nullptr)
        vd_buffered_disk_array_destroy(index->buffered);
    index->buffered = nullptr;
    if (index->array != nullptr)
        keep(error, vd_timed_disk_array_close(index->stats, log, index->array));
    index->array = nullptr;
}

// Settles which set of data files counts before anything is opened. The normal set wins whenever
// it exists, and a reordered set beside it is deleted. With neither present *exists is 0 and
// vd_index_load creates new data. *exists is written only when both existence checks succeed, so
// callers must look at the error first.
zr_errstack_t *vd_index_check_data_files(vd_index_t *index, zr_log_t *log, uint32_t *exists) {
    uint32_t files = positive(setting(index, VD_SETTING_INDEX_FILE_COUNT), 1);
    std::string name = text_of(index->data_name), reorder = reorder_name(index);
    uint32_t data = 0, moved = 0;
    zr_errstack_t *error =
        vd_timed_disk_array_exists(index->stats, log, name.c_str(), ".dat", files, &data);
    if (error == nullptr)
        error =
            vd_timed_disk_array_exists(index->stats, log, reorder.c_str(), ".dat", files, &moved);
    if (error != nullptr)
        return error;
    // Here the reordered files are the only copy of the index, so they are renamed into place
    // instead of deleted. The directory is synced so that the rename lasts through a crash, and
    // data counts as present only if both steps succeed.
    if (!data && moved) {
        VD_LOG(log, ZR_LOG_NOTICE, "Moving reordered index disk array into place.");
        error = vd_disk_array_rename(log, reorder.c_str(), name.c_str(), ".dat", files);
        if (error == nullptr)
            error =
                vd_wrapper_sync_directory(index->stats, log, true, zr_rope_text(index->directory));
        data = error == nullptr ? 1 : 0;
    } else if (data && moved) {
        VD_LOG(log, ZR_LOG_NOTICE,
               "Removing temporary disk array left by a previous index reorder operation.");
        error = vd_timed_disk_array_delete(index->stats, log, reorder.c_str(), ".dat", files);
    } else if (!data) {
        VD_LOG(log, ZR_LOG_WARNING, "Index data file(s) are missing.");
    }
    *exists = data;
    return error;
}

// With the tree file gone, the next load finds no tree and open_caches_and_tree rebuilds it from
// the cycle headers. A missing file counts as success, so the call can be repeated.
zr_errstack_t *vd_index_drop_tree_file(vd_index_t *index, zr_log_t *log) {
    std::string path = text_of(index->directory) + "index_tree.dat";
    uint32_t kind = 0;
    if (zr_errstack_t *error = vd_wrapper_get_path_type(
            index->stats, log, path.c_str(), static_cast<uint32_t>(path.size()), &kind)) {
        zr_errstack_destroy(error); // nothing there
        return nullptr;
    }
    // A path of another kind is left alone, and the same kind is passed to the delete below.
    if (kind != 2)
        return nullptr;
    if (zr_errstack_t *error = vd_wrapper_delete_path(index->stats, log, true, path.c_str(),
                                                      static_cast<uint32_t>(path.size()), 2))
        return error;
    return vd_wrapper_sync_directory(index->stats, log, true, zr_rope_text(index->directory));
}

namespace {

// The data array holds n cycles whose headers come from the tree.
zr_errstack_t *create_unbalanced_index(vd_index_tree_t *tree, zr_log_t *log, vd_statistics_t *stats,
                                       const vd_settings_t *settings, const char *directory,
                                       uint32_t n) {
    uint32_t files = positive(vd_settings_get(settings, VD_SETTING_INDEX_FILE_COUNT), 1);
    uint32_t run = positive(vd_settings_get(settings, VD_SETTING_INDEX_FILE_CYCLES_PER_RUN), 1);
    // The cycle count has to fill whole stripes across the files. With 4 files and 8 cycles per
    // run a stripe is 32, so 64 cycles are accepted and 40 are refused with 10007. The product is
    // taken in 64 bits, so two large settings can't wrap it.
    uint64_t stripe = uint64_t{files} * run;
    if (n % stripe != 0)
        return zr_errstack_create(10007, "Can not create an unbalanced index.");
    uint32_t cycle_size = vd_cycle_size(settings);
    // A batch holds as many cycles as fit in 16 MiB, and at least one: 256 KiB cycles give 64 per
    // write, while a cycle larger than 16 MiB is written by itself.
    uint32_t batch = std::max<uint32_t>(1, (16u << 20) / cycle_size);
    zr_progress_t *progress = nullptr;
    if (n > 1) {
        char size[64];
        VD_LOG(log, ZR_LOG_NOTICE, "Creating an index of size %s...",
               misc_size_to_text(uint64_t{n} * cycle_size, size));
        progress = vd_progress_create(log, "Building index", n, nullptr);
    }
    std::string name = data_name(directory);
    uint32_t created = 0;
    zr_errstack_t *error = vd_timed_disk_array_create(stats, log, name.c_str(), ".dat", files, run,
                                                      cycle_size, n, &created);
    // Disk use is raised only when the create call reports that it made the files, and by the full
    // size of all n cycles.
    if (error == nullptr && created)
        vd_index_count_disk(stats, log, int64_t{n} * cycle_size);
    // These stay null until each is made. Every later step runs only while error is null, and the
    // cleanup at the end releases whatever exists, with the reader going before the array it was
    // created over.
    zr_disk_array_t *array = nullptr;
    zr_buffered_disk_array_t *buffered = nullptr;
    vd_cycle_buffer_t *buffer = nullptr;
    uint32_t changed = 0;
    if (error == nullptr)
        error = vd_timed_disk_array_open(
            stats, log, &array, name.c_str(), ".dat", files, 0, run, cycle_size,
            static_cast<uint32_t>(
                std::max<int64_t>(0, vd_settings_get(settings, VD_SETTING_INDEX_FILE_GROWTH))),
            vd_settings_get(settings, VD_SETTING_DIRECT_IO) == 1 ? 1 : 0, &changed);
    if (error == nullptr)
        error = vd_buffered_disk_array_create(
            log, array,
            positive(vd_settings_get(settings, VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE) / cycle_size,
                     1),
            512, &buffered);
    // A small index needs no larger buffer than its own cycle count.
    batch = std::min(batch, n);
    if (error == nullptr)
        error = vd_cycle_buffer_create(log, "index build buffer", settings, batch, &buffer);
    for (uint32_t first = 0; error == nullptr && first < n; first += batch) {
        // The last batch may be short: with n at 100 and a batch of 64, the writes cover 64 and
        // then 36 cycles.
        uint32_t count = std::min(batch, n - first);
        for (uint32_t i = 0; i < count; ++i)
            vd_index_tree_init_cycle_header(tree, vd_cycle_buffer_get(buffer, i), first + i);
        error = vd_cycle_write_many(buffered, log, stats, buffer, first, count);
        if (error == nullptr && progress != nullptr)
            error = vd_progress_update_check_cancel(progress, first + count, log);
    }
    // The cycles are synced before this function returns, and vd_index_create_data saves the tree
    // only after that, so a saved tree does not get ahead of the cycles it describes.
    if (error == nullptr && array != nullptr)
        error = vd_disk_array_sync_files(log, array);
    if (buffer != nullptr)
        vd_cycle_buffer_destroy(buffer);
    if (buffered != nullptr)
        vd_buffered_disk_array_destroy(buffered);
    if (array != nullptr)
        keep(&error, vd_timed_disk_array_close(stats, log, array));
    if (progress != nullptr) {
        vd_progress_finish(progress, error);
        vd_progress_destroy(progress);
    }
    return error;
}

} // namespace

// Writes a new index to disk without an index record. A temporary tree supplies the cycle headers
// and is then saved beside the data, so that a following load finds the two in step. The size must
// be a whole number of cycles, and 0 gives one cycle. count_disk is handed to the tree save alone;
// the data files are counted either way.
zr_errstack_t *vd_index_create_data(vd_statistics_t *stats, zr_log_t *log,
                                    const vd_settings_t *settings, const char *directory,
                                    uint64_t size, int count_disk) {
    uint32_t cycle_size = vd_cycle_size(settings);
    if (size % cycle_size != 0) {
        ZR_ASSERT_FAIL("Index size is not a multiple of cycle size.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Index size is not a multiple of cycle "
                                                       "size.");
    }
    uint64_t n = std::max<uint64_t>(1, size / cycle_size);
    if (n > UINT32_MAX)
        return zr_errstack_create(10007, "Can not create an unbalanced index.");
    vd_index_tree_t *tree = vd_index_tree_create(stats, settings, directory);
    vd_index_tree_build(tree, static_cast<uint32_t>(n));
    zr_errstack_t *error =
        create_unbalanced_index(tree, log, stats, settings, directory, static_cast<uint32_t>(n));
    if (error == nullptr)
        error = vd_index_tree_save(tree, log, count_disk);
    vd_index_tree_destroy(tree);
    return error;
}

namespace {

// The tree agrees with the data when it counts the same cycles and the headers of cycles c / 2
// and c - 1 name leaves with their prefix and depth. A header naming a cycle the tree lacks is
// out of step too.
zr_errstack_t *check_tree_sync(vd_index_t *index, zr_log_t *log, int *in_step) {
    *in_step = 0;
    // Each return without an error before the end leaves *in_step at 0, which sends
    // open_caches_and_tree to rebuild the tree. A failed read is returned as an error instead and
    // stops the load. The counts are compared first because that needs no cycle read.
    uint64_t blocks = vd_disk_array_block_count(index->array);
    uint32_t cycles = vd_index_tree_get_cycle_count(index->tree);
    if (blocks != cycles) {
        VD_LOG(log, ZR_LOG_WARNING,
               "Index data array (%u cycles) and index tree (%u cycles) are out of sync.",
               static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX)), cycles);
        return nullptr;
    }
    // One or two cycles are accepted on the count alone. Otherwise two cycles are sampled: 1000
    // cycles read numbers 500 and 999, and 3 cycles read 1 and 2. The others are not compared
    // here.
    if (cycles > 2) {
        vd_cycle_t *cycle = vd_cycle_create(index->settings, 0, 0, 0);
        for (uint32_t at : {cycles / 2, cycles - 1}) {
            uint32_t short_read = 0;
            uint64_t bytes = 0;
            zr_errstack_t *error = vd_timed_disk_array_read(index->stats, log, index->array, at, 1,
                                                            &short_read, cycle, &bytes);
            if (error != nullptr) {
                vd_cycle_free(cycle);
                return error;
            }
            // The number is taken from the header before vd_cycle_prepare_loaded, which is given
            // the position in the array, so the tests below judge what was actually stored.
            uint32_t number = vd_cycle_get_number(cycle);
            vd_cycle_prepare_loaded(index->settings, cycle, at);
            // The number came from disk, so it is bounded before it is used to look up a prefix
            // and depth in the tree.
            if (number >= cycles) {
                VD_LOG(log, ZR_LOG_WARNING,
                       "Index tree entry for cycle %u is not consistent. Index tree cycle has hash "
                       "mask bit %u, index has %u.",
                       number, 0u, vd_cycle_get_mask_bits(cycle));
                vd_cycle_free(cycle);
                return nullptr;
            }
            uint64_t prefix = vd_index_tree_get_hash_mask(index->tree, number);
            uint32_t bits = vd_index_tree_get_mask_bits(index->tree, number);
            if (prefix != vd_cycle_get_prefix(cycle)) {
                VD_LOG(log, ZR_LOG_WARNING,
                       "Index tree entry for cycle %u is not consistent. Index tree cycle has hash "
                       "mask 0x%llx, index has 0x%llx.",
                       number, static_cast<unsigned long long>(prefix),
                       static_cast<unsigned long long>(vd_cycle_get_prefix(cycle)));
                vd_cycle_free(cycle);
                return nullptr;
            }
            if (bits != vd_cycle_get_mask_bits(cycle)) {
                VD_LOG(log, ZR_LOG_WARNING,
                       "Index tree entry for cycle %u is not consistent. Index tree cycle has hash "
                       "mask bit %u, index has %u.",
                       number, bits, vd_cycle_get_mask_bits(cycle));
                vd_cycle_free(cycle);
                return nullptr;
            }
        }
        vd_cycle_free(cycle);
    }
    *in_step = 1;
    return nullptr;
}

zr_errstack_t *load_cycles(vd_index_t *index, zr_log_t *log, int load) {
    // The loop adds one cache entry per tree cycle, in cycle order, with its count and split
    // threshold from the tree. With load 0 no cycle is read and the entries are added without
    // contents, for vd_index_load_all_cycles to fill in later.
    uint32_t n = vd_index_tree_get_cycle_count(index->tree);
    uint32_t mode = vd_index_cache_get_new_mode(index->cache);
    zr_progress_t *progress = nullptr;
    // No progress is shown when the mode is disk or extended and the disk cache is empty, nor when
    // nothing is loaded. The code below therefore tests progress for null.
    if (load && (!vd_index_disk_cache_is_empty(index->disk_cache) ||
                 (mode != VD_CACHE_MODE_DISK && mode != VD_CACHE_MODE_EXTENDED)))
        progress = vd_progress_create(log, "Loading index", n, index->progress_parent);
    vd_cycle_context_t x = vd_index_context(index, index->disk_cache);
    vd_cycle_iterator_t *it =
        load ? vd_cycle_iterator_create(&x, load_buffer_cycles(index, "cycle_buffer_count"), 0, n)
             : nullptr;
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; error == nullptr && i < n; ++i) {
        vd_cycle_t *cycle = nullptr;
        if (it != nullptr) {
            error = vd_cycle_iterator_next(it, &cycle);
            if (error != nullptr)
                break;
            // Running out early is treated as an error, because the entry would otherwise be added
            // as loaded with no cycle behind it.
            if (cycle == nullptr) {
                ZR_ASSERT_FAIL("Cycle iterator terminated early.");
                error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle iterator terminated early.");
                break;
            }
        }
        error = vd_index_cache_add_cycle(
            index->cache, vd_index_tree_get_entry_count(index->tree, i),
            vd_index_tree_get_split_threshold(index->tree, i), load ? 1 : 0, cycle);
        if (error == nullptr && progress != nullptr)
            error = vd_progress_update_check_cancel(progress, i + 1, log);
    }
    if (it != nullptr)
        vd_cycle_iterator_destroy(it);
    if (progress != nullptr) {
        vd_progress_finish(progress, error);
        vd_progress_destroy(progress);
    }
    // Without load the flag is left alone, so vd_index_load_all_cycles still sees work to do and
    // vd_index_wait_loaded keeps waiting.
    if (error == nullptr && load)
        index->loaded = 1;
    return error;
}

zr_errstack_t *rebuild_tree(vd_index_t *index, zr_log_t *log) {
    // Rebuilding takes two passes. The first reads each cycle's depth, prefix and entry count into
    // the tree and lets vd_index_tree_rebuild settle the shape. The second rewrites the headers
    // that do not fit the result, through the same lock, check-out and check-in calls as other
    // changes to a cycle, which is why the cache entries have to exist by then.
    uint32_t n = static_cast<uint32_t>(
        std::min<uint64_t>(vd_disk_array_block_count(index->array), UINT32_MAX));
    VD_LOG(log, ZR_LOG_WARNING, "Rebuilding index tree...");
    vd_index_tree_build(index->tree, 1);
    zr_progress_t *progress = vd_progress_create(log, "Loading index", n, index->progress_parent);
    vd_cycle_t *cycle = vd_cycle_create(index->settings, 0, 0, 0);
    std::vector<uint32_t> counts(n);
    zr_errstack_t *error = nullptr;
    std::vector<uint32_t> renumbered; // headers naming another cycle than their place
    for (uint32_t i = 0; error == nullptr && i < n; ++i) {
        uint32_t short_read = 0;
        uint64_t bytes = 0;
        error = vd_timed_disk_array_read(index->stats, log, index->array, i, 1, &short_read, cycle,
                                         &bytes);
        if (error != nullptr)
            break;
        // The stored number has to be compared before vd_cycle_prepare_loaded is given the
        // position i. A mismatch does not stop the rebuild; the cycle is noted and its header
        // rewritten later.
        if (vd_cycle_get_number(cycle) != i)
            renumbered.push_back(i);
        vd_cycle_prepare_loaded(index->settings, cycle, i);
        // The count is kept outside the tree as well, since the cache entries that need it are
        // added only after the rebuild has fixed their split thresholds.
        counts[i] = vd_cycle_count_entries(cycle);
        vd_index_tree_set_cycle(index->tree, i, vd_cycle_get_mask_bits(cycle),
                                vd_cycle_get_prefix(cycle), counts[i]);
        error = vd_progress_update_check_cancel(progress, i + 1, log);
    }
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    zr_array_t *lost = nullptr;
    if (error == nullptr) {
        lost = vd_index_tree_rebuild(index->tree, log);
        // The thresholds are the rebuilt tree's; the entries load once every header is right.
        for (uint32_t i = 0; error == nullptr && i < n; ++i)
            error = vd_index_cache_add_cycle(index->cache, counts[i],
                                             vd_index_tree_get_split_threshold(index->tree, i), 0,
                                             nullptr);
    }
    // The tree is saved once before the header fixes and again after them, because the fixes set
    // entry counts anew.
    if (error == nullptr)
        error = vd_index_tree_save(index->tree, log, 0);
    std::vector<uint32_t> fix(renumbered);
    for (uint32_t k = 0; lost != nullptr && k < zr_array_count(lost); ++k)
        fix.push_back(*static_cast<uint32_t *>(zr_array_get(lost, k)));
    // A cycle can be both renumbered and in the rebuild's list. Sorting and removing duplicates
    // means each is locked and rewritten once: renumbered 3 and 7 with listed 7 and 1 become 1, 3,
    // 7.
    std::sort(fix.begin(), fix.end());
    fix.erase(std::unique(fix.begin(), fix.end()), fix.end());
    auto lost_count = static_cast<uint32_t>(fix.size());
    if (error == nullptr && lost_count != 0) {
        zr_progress_t *fixing =
            vd_progress_create(log, "Fixing cycle headers", lost_count, index->progress_parent);
        for (uint32_t k = 0; error == nullptr && k < lost_count; ++k) {
            uint32_t c = fix[k];
            vd_cycle_lock_t lock{};
            vd_index_lock_cycle_number(index, c, &lock);
            vd_cycle_t *whole = nullptr;
            error = vd_index_checkout_cycle(index, log, &lock, &whole);
            if (error == nullptr) {
                // The scratch cycle only carries the header the tree wants for c. Depth and prefix
                // are copied from it and the number is set, so the entries of the checked-out
                // cycle are not overwritten.
                vd_index_tree_init_cycle_header(index->tree, cycle, c);
                vd_cycle_set_mask_bits(whole, vd_cycle_get_mask_bits(cycle));
                vd_cycle_set_prefix(whole, vd_cycle_get_prefix(cycle));
                vd_cycle_set_number(whole, c);
                vd_index_tree_verify_cycle(index->tree, log, whole, 1, VD_INDEX_TREE_NO_CYCLE);
                // Entries are counted after vd_index_tree_verify_cycle has handled the cycle, so
                // the tree's count matches what is checked in.
                vd_index_tree_set_entry_count(index->tree, log, c, vd_cycle_count_entries(whole));
                error = vd_index_checkin_cycle(index, log, &lock, whole);
            }
            // The lock is released whether or not the check-out or check-in succeeded.
            vd_index_unlock_cycle(index, log, &lock);
            // This form does not look for a cancel, unlike the reading loop above, so a cancel is
            // not acted on between header fixes.
            vd_progress_update(fixing, c);
        }
        vd_progress_finish(fixing, error);
        vd_progress_destroy(fixing);
        if (error == nullptr)
            error = vd_index_tree_save(index->tree, log, 0);
    }
    if (lost != nullptr)
        zr_array_destroy(lost);
    vd_cycle_free(cycle);
    return error;
}

zr_errstack_t *open_caches_and_tree(vd_index_t *index, zr_log_t *log, int load_cycles_flag) {
    std::string cache_path = text_of(index->directory) + "index_cache.dat";
    // The order is fixed: the context copies the disk cache pointer and the cycle cache is created
    // from that context, so the disk cache has to exist first. Cycle entries can be added only
    // once the cycle cache exists.
    zr_errstack_t *error = vd_index_disk_cache_create(index->settings, index->stats, log,
                                                      cache_path.c_str(), &index->disk_cache);
    vd_cycle_context_t x = vd_index_context(index, index->disk_cache);
    if (error == nullptr)
        error = vd_index_cache_create(&index->cache, &x, index->mode);
    int loaded = 0, in_step = 0;
    if (error == nullptr)
        error = vd_index_tree_load(index->tree, log, &loaded);
    if (error == nullptr && loaded)
        error = check_tree_sync(index, log, &in_step);
    if (error == nullptr) {
        // A tree that was not found and a tree that disagrees with the data are handled alike: the
        // tree is cleared and rebuilt from the cycles.
        if (loaded && in_step) {
            error = load_cycles(index, log, load_cycles_flag);
        } else {
            vd_index_tree_clear(index->tree);
            error = rebuild_tree(index, log);
            // rebuild_tree adds its entries without contents, so loading takes a second step. The
            // flag is cleared first because vd_index_load_all_cycles returns at once when it is
            // set.
            if (error == nullptr && load_cycles_flag) {
                index->loaded = 0;
                error = vd_index_load_all_cycles(index, log);
            }
        }
    }
    return error;
}

// Every file closed and every structure of the files freed, the errors merged.
void close_files(vd_index_t *index, zr_log_t *log, zr_errstack_t **error) {
    // The cycle cache goes first because its context points at both the disk cache and the array.
    // Each pointer is cleared after use, so vd_index_close can call this again after a failed load
    // has already done so.
    if (index->cache != nullptr)
        vd_index_cache_destroy(index->cache);
    index->cache = nullptr;
    if (index->disk_cache != nullptr)
        vd_index_disk_cache_destroy(index->disk_cache);
    index->disk_cache = nullptr;
    vd_index_close_data_array(index, log, error);
}

zr_errstack_t *open_files(vd_index_t *index, zr_log_t *log, int load_cycles_flag) {
    uint32_t changed = 0;
    zr_errstack_t *error = vd_index_open_data_array(index, log, &changed);
    if (error != nullptr)
        return error;
    uint64_t blocks = vd_disk_array_block_count(index->array);
    if (blocks > UINT32_MAX)
        VD_LOG(log, ZR_LOG_WARNING, "Too many cycles found in the index.");
    // An array without blocks gets one empty cycle numbered 0, so the tree and the caches have a
    // cycle to work with. If a saved tree counts more cycles, check_tree_sync notices and the tree
    // is rebuilt.
    if (blocks == 0) {
        vd_cycle_t *empty = vd_cycle_create(index->settings, 0, 0, 0);
        error = vd_cycle_write(index->array, log, index->stats, empty);
        vd_cycle_free(empty);
    }
    if (changed)
        VD_LOG(log, ZR_LOG_WARNING, "The index data array is missing or damaged. Recreating...");
    if (error == nullptr)
        error = open_caches_and_tree(index, log, load_cycles_flag);
    // A failed load closes whatever was opened and clears the pointers. A later vd_index_close
    // then finds no cache and does not try to save.
    if (error != nullptr)
        close_files(index, log, &error);
    return error;
}

} // namespace

// Brings a record from vd_index_open into use: directory, data files, caches and tree, then the
// size limits. Missing pieces are created rather than reported, and *recreated becomes 1 only when
// new data files were written. The parent is kept for later progress reports, in saves too, so it
// must stay valid as long as the index does. With load_cycles_flag 0 the contents are left for
// vd_index_load_all_cycles.
zr_errstack_t *vd_index_load(vd_index_t *index, zr_log_t *log, uint64_t initial_size,
                             int load_cycles_flag, zr_observe_t *parent, uint32_t *recreated) {
    vd_index_check(index);
    *recreated = 0;
    index->progress_parent = parent;
    const char *dir = zr_rope_text(index->directory);
    uint32_t exists = 0;
    zr_errstack_t *error = vd_wrapper_directory_exists(index->stats, log, dir, &exists);
    if (error != nullptr)
        return error;
    if (!exists) {
        VD_LOG(log, ZR_LOG_WARNING, "Index directory is missing. Recreating...");
        error = vd_wrapper_create_directory(index->stats, log, true, dir,
                                            static_cast<uint32_t>(strlen(dir)), 1);
        if (error != nullptr) {
            zr_errstack_add(error, "Error creating directory \"%s\".", dir);
            return error;
        }
    }
    error = vd_index_check_data_files(index, log, &exists);
    if (error != nullptr)
        return error;
    if (!exists) {
        VD_LOG(log, ZR_LOG_WARNING, "Recreating index data array...");
        // New data holds nothing sifted. If the flag stayed set, vd_index_is_exact would keep
        // answering 0 for the fresh index.
        if (index->states != nullptr)
            vd_states_set(index->states, VD_STATES_HAS_SIFTED_INDEX, 0);
        uint32_t cycle_size = vd_cycle_size(index->settings);
        // The requested size is rounded down to whole cycles, with one cycle as the least: for 256
        // KiB cycles, 1000 KiB becomes 768 KiB and 0 becomes 256 KiB. This meets the
        // multiple-of-cycle rule in vd_index_create_data.
        uint64_t size = std::max<uint64_t>(cycle_size, initial_size / cycle_size * cycle_size);
        error = vd_index_create_data(index->stats, log, index->settings, dir, size, 0);
        if (error != nullptr)
            return error;
        *recreated = 1;
    }
    error = open_files(index, log, load_cycles_flag);
    if (error != nullptr)
        return error;
    int64_t min = setting(index, VD_SETTING_INDEX_MIN_SIZE);
    int64_t max = setting(index, VD_SETTING_INDEX_MAX_SIZE);
    // Limits that make no sense only skip the resize. The index is already open at this point, so
    // the load still returns success.
    if (min < 0 || max < 0) {
        ZR_ASSERT_FAIL("Index setting sizes negative.");
        return nullptr;
    }
    if (max != 0 && max < min) {
        ZR_ASSERT_FAIL("Maximum index size is less than minimum size.");
        return nullptr;
    }
    uint64_t cycle_size = vd_cycle_size(index->settings);
    uint64_t size = vd_index_get_size(index);
    // Targets are whole cycles: a minimum rounds up, a maximum down (never below one cycle).
    uint64_t low = (uint64_t(min) + cycle_size - 1) / cycle_size * cycle_size;
    // With 256 KiB cycles, a minimum of 300 KiB gives low 512 KiB, a maximum of 1000 KiB gives
    // high 768 KiB and a maximum of 100 KiB gives 256 KiB. A maximum of 0 also computes one cycle
    // here, but it means no limit, so the comparison below tests max first.
    uint64_t high = std::max(cycle_size, uint64_t(max) / cycle_size * cycle_size);
    if (size < low)
        return vd_index_resize(index, log, low);
    if (max != 0 && size > high)
        return vd_index_resize(index, log, high);
    return nullptr;
}

// Saves each cycle under its own lock, so the index as a whole is not held still during the save.
// With a null disk_cache the pending changes go into the cycles; otherwise the disk cache can take
// them. A record without a cycle cache was never loaded and has nothing to save.
zr_errstack_t *vd_index_save(vd_index_t *index, zr_log_t *log, vd_index_disk_cache_t *disk_cache,
                             int cancellable) {
    vd_index_check(index);
    if (index->cache == nullptr)
        return nullptr;
    uint32_t n = vd_index_get_cycle_count(index);
    uint32_t held_on_disk =
        vd_index_cache_get_mode_cycle_count(index->cache, VD_CACHE_MODE_DISK) +
        vd_index_cache_get_mode_cycle_count(index->cache, VD_CACHE_MODE_EXTENDED);
    zr_progress_t *progress = nullptr;
    // Progress is created only if at least one cycle is in a mode other than disk or extended.
    if (held_on_disk < n)
        progress = vd_progress_create(log, "Saving index", n, index->progress_parent);
    vd_cycle_context_t x = vd_index_context(index, disk_cache);
    zr_errstack_t *error = nullptr;
    for (uint32_t i = 0; error == nullptr && i < n; ++i) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle_number(index, i, &lock);
        error = vd_cycle_cache_save(lock.entry, &x);
        vd_index_unlock_cycle(index, log, &lock);
        // Cancelling is possible only between cycles, after the lock is released. vd_index_close
        // passes 0 for cancellable, so its final save does not stop here on a cancel.
        if (error == nullptr && progress != nullptr)
            error = cancellable ? vd_progress_update_check_cancel(progress, i + 1, log)
                                : (vd_progress_update(progress, i + 1), nullptr);
    }
    if (progress != nullptr) {
        vd_progress_finish(progress, error);
        vd_progress_destroy(progress);
    }
    // The sync runs even after a failed or cancelled loop, so the cycles written so far still
    // reach the disk. The first error remains the one reported.
    keep(&error, vd_disk_array_sync_files(log, index->array));
    // The records go in place only over synced cycles. A save without the disk cache wrote
    // every change into the cycles: once every record has been consumed the old file is
    // spent, and is removed so that no later open applies it over newer cycles.
    if (error == nullptr && index->disk_cache != nullptr &&
        (disk_cache != nullptr || vd_index_disk_cache_is_empty(index->disk_cache)))
        error = vd_index_disk_cache_commit(index->disk_cache, log);
    // The mutex guards the tree against other threads while it is written. The tree is saved even
    // when an earlier step failed, and it comes last, after the cycles it describes have been
    // through the sync.
    zr_mutex_lock(index->mutex);
    keep(&error, vd_index_tree_save(index->tree, log, 1));
    zr_mutex_unlock(index->mutex);
    return error;
}

// The null disk cache forces every pending change into the cycles. The run can be cancelled, which
// returns an error and leaves the remaining cycles unsaved.
zr_errstack_t *vd_index_flush(vd_index_t *index, zr_log_t *log) {
    return vd_index_save(index, log, nullptr, 1);
}

// Accepts null and half-built records, as left by a failed vd_index_open. The record is freed even
// when an error is returned, so the caller must not use it or retry the close; the error only
// tells that saving or closing files went wrong.
zr_errstack_t *vd_index_close(vd_index_t *index, zr_log_t *log) {
    if (index == nullptr)
        return nullptr;
    vd_index_check(index);
    zr_errstack_t *error = nullptr;
    if (index->array != nullptr && index->cache != nullptr) {
        uint32_t n = vd_index_get_cycle_count(index);
        uint32_t hybrid = vd_index_cache_get_mode_cycle_count(index->cache, VD_CACHE_MODE_HYBRID);
        // Changes go to the disk cache file only if the setting is 1 and at least half the cycles
        // are hybrid. Of 10 cycles, 5 hybrid qualify (10 >= 10) and 4 do not (8 < 10); in that
        // case everything is written into the cycles.
        bool with_cache = setting(index, VD_SETTING_INDEX_DISK_CACHE) == 1 && 2 * hybrid >= n;
        error = vd_index_save(index, log, with_cache ? index->disk_cache : nullptr, 0);
    }
    // Files are closed after a failed save too, and before the mutexes and the tree are destroyed.
    close_files(index, log, &error);
    if (index->mutex != nullptr)
        zr_mutex_destroy(index->mutex);
    if (index->bucket_mutex != nullptr)
        zr_mutex_destroy(index->bucket_mutex);
    if (index->slab != nullptr)
        zr_mem_slab_destroy(index->slab, nullptr);
    if (index->slab_area != nullptr)
        zr_mem_aligned_free(index->slab_area);
    vd_index_tree_destroy(index->tree);
    zr_random_finalise(&index->random);
    zr_rope_destroy(index->directory);
    zr_rope_destroy(index->data_name);
    index->head_guard = VD_INDEX_HEAD_DEAD;
    index->tail_guard = VD_INDEX_TAIL_DEAD;
    zr_mem_free(index);
    return error;
}

// Once a cycle cache exists its new mode is the answer; before that it is the mode given to
// vd_index_open. This mode need not be that of each cycle, which vd_index_get_mode_cycle_count
// counts by mode.
uint32_t vd_index_get_mode(vd_index_t *index) {
    vd_index_check(index);
    return index->cache != nullptr ? vd_index_cache_get_new_mode(index->cache) : index->mode;
}

// Callers may ask without an index, in which case the answer is hybrid.
uint32_t vd_index_get_cache_mode(const vd_index_t *index) {
    return index != nullptr ? vd_index_get_mode(const_cast<vd_index_t *>(index))
                            : VD_CACHE_MODE_HYBRID;
}

uint64_t vd_index_get_mode_cycle_count(const vd_index_t *index, uint32_t mode) {
    if (index == nullptr || index->cache == nullptr)
        return 0;
    vd_index_check(index);
    return vd_index_cache_get_mode_cycle_count(index->cache, mode);
}

// The mutex covers only the read, so the number can be out of date once it is returned. Bucket
// count and size are computed from this call and share that limit.
uint32_t vd_index_get_cycle_count(vd_index_t *index) {
    vd_index_check(index);
    zr_mutex_hold hold(index->mutex);
    return vd_index_tree_get_cycle_count(index->tree);
}

// The count is widened first, so the product is formed in 64 bits and can exceed 4294967295.
uint64_t vd_index_get_bucket_count(vd_index_t *index) {
    return uint64_t{vd_index_get_cycle_count(index)} * vd_cycle_buckets_per_cycle(index->settings);
}

uint64_t vd_index_get_entry_count(vd_index_t *index) {
    vd_index_check(index);
    zr_mutex_hold hold(index->mutex);
    return vd_index_tree_get_total_entries(index->tree);
}

uint64_t vd_index_get_size(vd_index_t *index) {
    return uint64_t{vd_index_get_cycle_count(index)} * vd_cycle_size(index->settings);
}

// Adds up the data files, the tree file and the disk cache file, leaving out whichever of the
// array and disk cache is not open. The mutex is held for the tree part alone, so the sum is not
// one consistent snapshot while the index is changing.
uint64_t vd_index_get_disk_size(vd_index_t *index) {
    vd_index_check(index);
    uint64_t size = index->array != nullptr ? vd_disk_array_size_bytes(index->array) : 0;
    {
        zr_mutex_hold hold(index->mutex);
        size += vd_index_tree_get_file_size(index->tree);
    }
    if (index->disk_cache != nullptr)
        size += vd_index_disk_cache_get_file_size(index->disk_cache);
    return size;
}

// The index counts as full when one more cycle would pass the limit, not when the limit is reached
// exactly. With 256 KiB cycles and a limit of 1000 KiB, 768 KiB is full (1024 > 1000) and 512 KiB
// is not. A limit of 0 means never full.
int vd_index_is_at_max_size(vd_index_t *index) {
    int64_t max = setting(index, VD_SETTING_INDEX_MAX_SIZE);
    return max > 0 && vd_index_get_size(index) + vd_cycle_size(index->settings) > uint64_t(max) ? 1
                                                                                                : 0;
}

// Uses the recorded history rather than the current setting: the index must never have been marked
// sifted since its data was made, and the highest recorded frequency must be 1. Without states
// there is no such record and the answer is 1.
int vd_index_is_exact(vd_index_t *index) {
    vd_index_check(index);
    if (index->states == nullptr)
        return 1;
    return vd_states_get(index->states, VD_STATES_HAS_SIFTED_INDEX) == 0 &&
                   vd_states_get(index->states, VD_STATES_MAX_INDEX_FREQUENCY) == 1
               ? 1
               : 0;
}

// The acquire load pairs with the release store in vd_index_set_loaded, so a thread that sees 1
// also sees the cycle entries filled in before it.
int vd_index_is_loaded(vd_index_t *index) {
    vd_index_check(index);
    return __atomic_load_n(&index->loaded, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

void vd_index_set_loaded(vd_index_t *index) {
    vd_index_check(index);
    __atomic_store_n(&index->loaded, 1, __ATOMIC_RELEASE);
}

// Polls once a second, so it can return up to about a second after loading ends or a cancel
// arrives. It loads nothing itself: another thread has to set the flag, and otherwise only a
// cancel ends the wait.
zr_errstack_t *vd_index_wait_loaded(vd_index_t *index, zr_log_t *log) {
    while (!vd_index_is_loaded(index)) {
        if (zr_errstack_t *error = vd_check_cancel(log))
            return error;
        zr_sleep_microseconds(1000000);
    }
    return nullptr;
}

// Fills the entries that were added without contents, in runs of locked neighbouring cycles so
// that one buffered read serves several. Other threads can use the index meanwhile, since only the
// current run is locked. Calling it on a loaded index does nothing.
zr_errstack_t *vd_index_load_all_cycles(vd_index_t *index, zr_log_t *log) {
    vd_index_check(index);
    if (vd_index_is_loaded(index))
        return nullptr;
    uint32_t n = vd_index_get_cycle_count(index);
    uint32_t batch = std::min(load_buffer_cycles(index, "max_cycles_in_block_unchecked"), n);
    std::vector<vd_cycle_lock_t> locks(batch);
    vd_cycle_context_t x = vd_index_context(index, index->disk_cache);
    zr_progress_t *progress = vd_progress_create(log, "Loading index", n, index->progress_parent);
    zr_errstack_t *error = nullptr;
    for (uint32_t first = 0; error == nullptr && first < n;) {
        // The lock records are reused by each run and must start empty, as the single locks
        // elsewhere do.
        memset(static_cast<void *>(locks.data()), 0, sizeof(vd_cycle_lock_t) * locks.size());
        vd_index_lock_cycle_number(index, first, &locks[0]);
        uint32_t count = 1;
        // Only the first lock of a run waits; the rest are merely tried, so no thread waits for a
        // cycle while holding others. The run ends at the first busy cycle: if first + 3 is taken,
        // 3 cycles are loaded now and the next run begins by waiting for that one.
        while (count < batch && first + count < n &&
               vd_index_try_lock_cycle_number(index, first + count, &locks[count]))
            ++count;
        // Reading starts only after the run is locked, so a cycle cannot be changed by another
        // lock holder between being read and being put into its entry.
        vd_cycle_iterator_t *it = vd_cycle_iterator_create(&x, count, first, count);
        for (uint32_t i = 0; i < count; ++i) {
            vd_cycle_t *cycle = nullptr;
            if (error == nullptr)
                error = vd_cycle_iterator_next(it, &cycle);
            if (error == nullptr && cycle == nullptr) {
                ZR_ASSERT_FAIL("Cycle iterator returned NULL.");
                error = zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Cycle iterator returned NULL.");
            }
            vd_cycle_cache_entry_t *e = locks[i].entry;
            // Another thread may have loaded this entry already, and loading it again would put
            // the cycle read from disk over its current state. The iterator is still advanced for
            // it, which keeps cycle i paired with lock i.
            if (error == nullptr && !e->loaded)
                error = vd_cycle_cache_load(e, &x, cycle);
            // All locks of the run are released here, also after an error, when the remaining
            // passes of the loop do nothing else.
            vd_index_unlock_cycle(index, log, &locks[i]);
        }
        vd_cycle_iterator_destroy(it);
        first += count;
        if (error == nullptr)
            error = vd_progress_update_check_cancel(progress, first, log);
    }
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    // The flag is set only when every run succeeded. After a failure or cancel, the entries
    // already filled keep their contents and a later call skips them.
    if (error == nullptr)
        vd_index_set_loaded(index);
    return error;
}

int vd_index_release_memory(vd_index_t *index) {
    if (index == nullptr || index->cache == nullptr)
        return 0;
    return vd_index_cache_release_memory(index->cache);
}

int vd_index_skips_hash(vd_index_t *index, const uint8_t *hash) {
    vd_index_check(index);
    return vd_index_mask_skips_hash(index->frequency_mask, hash);
}

// Clears *use and fills it from the cache and the tree. The cache is asked before the mutex is
// taken, so the two parts may be from slightly different moments.
void vd_index_get_memory_use(vd_index_t *index, vd_index_memory_use_t *use) {
    vd_index_check(index);
    memset(use, 0, sizeof *use);
    if (index->cache != nullptr)
        vd_index_cache_add_memory_statistics(index->cache, use);
    uint32_t n = 0;
    {
        zr_mutex_hold hold(index->mutex);
        vd_index_tree_add_memory_statistics(index->tree, &use->total);
        n = vd_index_tree_get_cycle_count(index->tree);
    }
    // Spreads the total evenly over the cycles by integer division: 1000000 bytes over 4 cycles
    // adds 250000. It is added because per_cycle may already hold a value from the cache's
    // statistics. The test avoids a division by zero.
    if (n != 0)
        use->per_cycle += use->total / n;
}

// Adds to the report instead of overwriting it, so figures already there are kept. A null index
// adds nothing.
void vd_index_get_statistics(const vd_index_t *index, vd_memory_report_t *report) {
    if (index == nullptr)
        return;
    vd_index_memory_use_t use{};
    vd_index_get_memory_use(const_cast<vd_index_t *>(index), &use);
    report->index_memory += use.total;
    report->index_cycles += use.cycles;
}

// The tree stays owned by the index and ends with vd_index_close. It is returned without locking,
// while the getters here hold index->mutex as they read it.
vd_index_tree_t *vd_index_get_tree(vd_index_t *index) {
    vd_index_check(index);
    return index->tree;
}

// Takes effect only while no frame is in use, since replacing the slab would pull frames from
// under their users. Otherwise, and for 0 or more than VD_INDEX_BUCKET_FRAMES, the call silently
// changes nothing. The mutex keeps the test and the replacement together.
void vd_index_limit_bucket_frames(vd_index_t *index, uint32_t frames) {
    vd_index_check(index);
    zr_mutex_hold hold(index->bucket_mutex);
    if (zr_mem_slab_allocated_count(index->slab) != 0 || frames == 0 ||
        frames > VD_INDEX_BUCKET_FRAMES)
        return;
    zr_mem_slab_destroy(index->slab, nullptr);
    // The new slab covers just the first frames of the unchanged area, so the limit can later be
    // raised again up to VD_INDEX_BUCKET_FRAMES without allocating.
    index->slab =
        zr_mem_slab_create(index->slab_area, frames * VD_INDEX_BUCKET_SIZE, VD_INDEX_BUCKET_SIZE);
}

void vd_index_set_free_space_function(vd_index_t *index, vd_index_free_space_function_t function) {
    vd_index_check(index);
    index->free_space = function;
}
