// Statistics counters: the record, adding and reading, names and histogram buckets.
#include "engine/settings/vd_statistics.h"

#include "engine/settings/vd_log.h"
#include "engine/settings/vd_statistics_int.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"

#include <cinttypes>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <vector>

namespace {

// Keeps a record of 64-bit counters indexed by statistic id, which callers change by signed
// amounts, read, name and copy. The add and subtract calls all end in add_one, which stores the
// sum and then deals with a counter that has gone below zero. A mutex and a bitmap shared by those
// calls limit the warnings, and a dirty flag marks changes made through the id-based calls. Names
// are built from a descriptor table, and the bucket functions turn sizes, densities, counts and
// times into histogram positions.
constexpr uint32_t TRACKED[VD_STAT_TRACKED] = {VD_STAT_INPUT_BYTES, VD_STAT_DATA_BYTES,
                                               VD_STAT_DISK, VD_STAT_DELETED_BYTES};
constexpr uint64_t MIB = 1048576;

// There is no range check here, so the caller must keep index below stats->count. A const record
// still yields a writable counter.
zr_locked_u64_t *counter(const vd_statistics_t *stats, uint32_t index) {
    return static_cast<zr_locked_u64_t *>(zr_array_data(stats->counters)) + index;
}

bool valid_id(uint32_t id) {
    // The limit is the built-in count, not stats->count, so counters gained through
    // vd_statistics_grow cannot be reached by id, only by raw index.
    if (id < VD_STAT_COUNT)
        return true;
    ZR_ASSERT_FAIL("Invalid statistic.");
    return false;
}

void report_negative(vd_statistics_t *stats, zr_log_t *log, uint32_t index, int64_t amount,
                     int64_t now) {
    // Leaving before the bitmap is touched means a call without a log does not use up the
    // counter's single warning.
    if (log == nullptr)
        return;
    zr_mutex_lock(stats->warned_lock);
    // The range test must come first, because it keeps the bitmap from being accessed past its
    // end. Test and set under the lock lets just one of several threads see the bit clear and
    // write the message.
    bool first = index < stats->warned->bit_count && !zr_bitmap_test_and_set(stats->warned, index);
    zr_mutex_unlock(stats->warned_lock);
    if (!first)
        return;
    char name[VD_STAT_NAME_SIZE];
    // An index without a descriptor row still gets a readable label made from its number.
    if (!vd_statistics_get_name(index, name))
        snprintf(name, sizeof name, "(unknown stat %" PRIu32 ")", index);
    VD_LOG(log, ZR_LOG_INFORMATION,
           "Statistic field %s has become negative when adding %" PRId64 "; the result was %" PRId64
           ".",
           name, amount, now);
}

// The step behind every add: store, then report a counter that went below zero. Counting the
// crossing into VD_STAT_NEGATIVE_COUNT is left out while a file is loaded.
void add_one(vd_statistics_t *stats, zr_log_t *log, uint32_t index, int64_t amount,
             bool count_crossing) {
    // The amount is added modulo 2^64, so negative amounts work on the unsigned counter: 3 plus -5
    // is stored as 2^64 - 2 and read back as -2.
    auto now = static_cast<int64_t>(
        zr_locked_u64_add_fetch(counter(stats, index), static_cast<uint64_t>(amount)));
    if (now >= 0)
        return;
    report_negative(stats, log, index, amount, now);
    // The earlier value is worked out from the result rather than read separately, since another
    // thread could change the counter in between. With now -2 and amount -5 it is 3, so this is a
    // crossing; a further -1 gives now -3 and old -2, which is not counted again. Unsigned
    // arithmetic avoids signed overflow.
    auto old = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(amount));
    if (count_crossing && old >= 0)
        zr_locked_u64_add(counter(stats, VD_STAT_NEGATIVE_COUNT), 1);
}

void add_checked(vd_statistics_t *stats, zr_log_t *log,
                 std::initializer_list<vd_stat_entry_t> entries) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    // All ids are checked before the first add, so one bad id leaves every counter in the batch
    // unchanged. The adds themselves are separate operations, and a concurrent reader can see a
    // batch half applied.
    for (const vd_stat_entry_t &e : entries)
        if (!valid_id(e.id))
            return;
    for (const vd_stat_entry_t &e : entries)
        add_one(stats, log, e.id, e.amount, true);
    stats->dirty.store(1, std::memory_order_relaxed);
}

// Does not touch stats->count; the caller has to keep it equal to n.
void make_counters(vd_statistics_t *stats, uint32_t n) {
    stats->counters = zr_array_create_with_count(sizeof(zr_locked_u64_t), n);
    for (uint32_t i = 0; i < n; ++i)
        zr_locked_u64_initialise(counter(stats, i), 0);
}

void free_counters(vd_statistics_t *stats) {
    // Relies on stats->count still describing the current array, so it must run before the count
    // is changed.
    for (uint32_t i = 0; i < stats->count; ++i)
        zr_locked_u64_finalise(counter(stats, i));
    zr_array_destroy(stats->counters);
    stats->counters = nullptr;
}

// The row that covers the id, or NULL.
const vd_stat_descriptor_t *row_of(uint32_t id) {
    // A row reaches up to the first id of the next one, so the table must be sorted and needs a
    // closing entry after its last row.
    for (uint32_t r = 0; r < VD_STAT_DESCRIPTOR_ROWS; ++r) {
        const vd_stat_descriptor_t &row = vd_stat_descriptors[r];
        if (id >= row.first && id < vd_stat_descriptors[r + 1].first)
            return &row;
    }
    return nullptr;
}

} // namespace

// Returns NULL on success. On failure *out stays NULL and the caller receives the error. A
// finished record is released with vd_statistics_destroy.
zr_errstack_t *vd_statistics_create(vd_statistics_t **out) {
    *out = nullptr;
    auto *stats = static_cast<vd_statistics_t *>(zr_mem_alloc(sizeof(vd_statistics_t)));
    // The mutex comes first because its failure is handled here, and at this point the bare
    // allocation is all there is to undo.
    stats->warned_lock = zr_mutex_create("statistics warnings", 0, ZR_MUTEX_RANK_DEFAULT);
    if (stats->warned_lock == nullptr) {
        zr_mem_free(stats);
        return zr_errstack_create(10009, "Out of memory or other system resources.");
    }
    stats->head_guard = VD_STATISTICS_HEAD;
    stats->count = VD_STAT_COUNT;
    make_counters(stats, VD_STAT_COUNT);
    stats->warned = zr_bitmap_create(VD_STAT_COUNT);
    // The memory came from a plain allocation and no constructor has run, so the atomic has to be
    // constructed in place.
    new (&stats->dirty) std::atomic<uint32_t>(0);
    for (zr_locked_u64_t &saved : stats->saved)
        zr_locked_u64_initialise(&saved, 0);
    stats->tail_guard = VD_STATISTICS_TAIL;
    vd_statistics_check(stats, ZR_CHECK_FULL);
    *out = stats;
    return nullptr;
}

// Copies the built-in counters only, with negative values raised to 0. Counters beyond
// VD_STAT_COUNT, the saved values and the set of warnings already given are not carried over, and
// the copy starts out dirty.
zr_errstack_t *vd_statistics_duplicate(vd_statistics_t **out, vd_statistics_t *source) {
    vd_statistics_check(source, ZR_CHECK_GUARDS);
    zr_errstack_t *error = vd_statistics_create(out);
    if (error != nullptr)
        return error;
    for (uint32_t id = 0; id < VD_STAT_COUNT; ++id)
        zr_locked_u64_set(counter(*out, id),
                          static_cast<uint64_t>(vd_statistics_get_max(source, id, 0)));
    (*out)->dirty.store(1);
    return nullptr;
}

void vd_statistics_destroy(vd_statistics_t *stats) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    // Uses stats->count, so it has to happen while the record is still intact.
    free_counters(stats);
    for (zr_locked_u64_t &saved : stats->saved)
        zr_locked_u64_finalise(&saved);
    zr_bitmap_destroy(stats->warned);
    zr_mutex_destroy(stats->warned_lock);
    stats->head_guard = VD_STATISTICS_HEAD_DEAD;
    stats->tail_guard = VD_STATISTICS_TAIL_DEAD;
    zr_mem_free(stats);
}

// The level argument is ignored: both guards are compared whichever level is passed. Problems are
// reported through assertions alone, with no result for the caller.
void vd_statistics_check(const vd_statistics_t *stats, uint32_t) {
    if (stats == nullptr) {
        ZR_ASSERT_FAIL("Pointer is NULL.");
        return;
    }
    if (stats->head_guard != VD_STATISTICS_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (stats->tail_guard != VD_STATISTICS_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

bool vd_statistics_is_dirty(const vd_statistics_t *stats) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    return stats->dirty.load(std::memory_order_relaxed) != 0;
}

uint32_t vd_statistics_count(const vd_statistics_t *stats) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    return stats->count;
}

// An invalid id yields 0, which looks the same as a counter that really is 0.
int64_t vd_statistics_get(vd_statistics_t *stats, uint32_t id) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    if (!valid_id(id))
        return 0;
    return static_cast<int64_t>(zr_locked_u64_get(counter(stats, id)));
}

int64_t vd_statistics_get_max(vd_statistics_t *stats, uint32_t id, int64_t floor) {
    int64_t value = vd_statistics_get(stats, id);
    return value > floor ? value : floor;
}

void vd_statistics_set(vd_statistics_t *stats, zr_log_t *log, uint32_t id, int64_t value) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    if (!valid_id(id))
        return;
    // Setting clips to 0, whereas adding may leave a counter negative. VD_STAT_NEGATIVE_COUNT is
    // not raised here.
    if (value < 0) {
        if (log != nullptr) {
            char name[VD_STAT_NAME_SIZE];
            vd_statistics_get_name(id, name);
            zr_log_stack_trace(log, ZR_LOG_INFORMATION);
            VD_LOG(log, ZR_LOG_INFORMATION,
                   "Statistic field %s has been clipped to 0 when attempting to set it to "
                   "negative value %" PRId64 ".",
                   name, value);
        }
        value = 0;
    }
    zr_locked_u64_set(counter(stats, id), static_cast<uint64_t>(value));
    stats->dirty.store(1, std::memory_order_relaxed);
}

void vd_statistics_add(vd_statistics_t *stats, zr_log_t *log, uint32_t id, int64_t amount) {
    add_checked(stats, log, {{id, amount}});
}

void vd_statistics_subtract(vd_statistics_t *stats, zr_log_t *log, uint32_t id, int64_t amount) {
    // Negating as unsigned keeps the smallest int64_t well defined: it wraps to itself instead of
    // overflowing.
    add_checked(stats, log, {{id, static_cast<int64_t>(0 - static_cast<uint64_t>(amount))}});
}

// The pairs form one batch, so an invalid id2 also prevents the add to id1. The longer variants
// below behave alike.
void vd_statistics_add2(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2) {
    add_checked(stats, log, {{id1, a1}, {id2, a2}});
}

void vd_statistics_add3(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2, uint32_t id3, int64_t a3) {
    add_checked(stats, log, {{id1, a1}, {id2, a2}, {id3, a3}});
}

void vd_statistics_add4(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2, uint32_t id3, int64_t a3, uint32_t id4,
                        int64_t a4) {
    add_checked(stats, log, {{id1, a1}, {id2, a2}, {id3, a3}, {id4, a4}});
}

void vd_statistics_add5(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2, uint32_t id3, int64_t a3, uint32_t id4,
                        int64_t a4, uint32_t id5, int64_t a5) {
    add_checked(stats, log, {{id1, a1}, {id2, a2}, {id3, a3}, {id4, a4}, {id5, a5}});
}

void vd_statistics_add6(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2, uint32_t id3, int64_t a3, uint32_t id4,
                        int64_t a4, uint32_t id5, int64_t a5, uint32_t id6, int64_t a6) {
    add_checked(stats, log, {{id1, a1}, {id2, a2}, {id3, a3}, {id4, a4}, {id5, a5}, {id6, a6}});
}

namespace {

// The list must end with a VD_STAT_NONE entry, as nothing else stops the loops. The first pass
// only validates, so a bad id leaves the counters untouched.
void add_list(vd_statistics_t *stats, zr_log_t *log, const vd_stat_entry_t *list, bool negate) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    const vd_stat_entry_t *e = list;
    for (; e->id != VD_STAT_NONE; ++e)
        if (!valid_id(e->id))
            return;
    // After the first loop e points at the terminator, whose amount is expected to be 0.
    if (e->amount != 0)
        ZR_ASSERT_FAIL("Terminating value should be 0.");
    for (e = list; e->id != VD_STAT_NONE; ++e)
        add_one(stats, log, e->id,
                negate ? static_cast<int64_t>(0 - static_cast<uint64_t>(e->amount)) : e->amount,
                true);
    stats->dirty.store(1, std::memory_order_relaxed);
}

} // namespace

void vd_statistics_add_list(vd_statistics_t *stats, zr_log_t *log, const vd_stat_entry_t *list) {
    add_list(stats, log, list, false);
}

void vd_statistics_subtract_list(vd_statistics_t *stats, zr_log_t *log,
                                 const vd_stat_entry_t *list) {
    add_list(stats, log, list, true);
}

void vd_statistics_add_array(vd_statistics_t *stats, zr_log_t *log, const zr_array_t *entries) {
    vd_statistics_check(stats, ZR_CHECK_GUARDS);
    for (uint32_t i = 0; i < zr_array_count(entries); ++i) {
        auto *e = static_cast<const vd_stat_entry_t *>(zr_array_get(entries, i));
        // Unlike the batch calls, an invalid entry is skipped by itself and the others are still
        // added.
        if (valid_id(e->id))
            add_one(stats, log, e->id, e->amount, true);
    }
    stats->dirty.store(1, std::memory_order_relaxed);
}

void vd_statistics_add_io_stat(vd_statistics_t *stats, zr_log_t *log, const iostat_t *io) {
    // Brace initialisation rejects an implicit narrowing from uint64_t to int64_t, so the
    // conversion is spelled out.
    auto s = [](uint64_t v) { return static_cast<int64_t>(v); };
    add_checked(stats, log,
                {{VD_STAT_OPEN_COUNT, s(iostat_get_open_count(io))},
                 {VD_STAT_READ_COUNT, s(iostat_get_read_count(io))},
                 {VD_STAT_READ_BYTES, s(iostat_get_read_bytes(io))},
                 {VD_STAT_SEEK_COUNT, s(iostat_get_seek_count(io))},
                 {VD_STAT_WRITE_COUNT, s(iostat_get_write_count(io))},
                 {VD_STAT_WRITE_BYTES, s(iostat_get_write_bytes(io))},
                 {VD_STAT_ALLOC_NEW_COUNT, s(iostat_get_alloc_new_count(io))},
                 {VD_STAT_ALLOC_EXISTING_COUNT, s(iostat_get_alloc_existing_count(io))},
                 {VD_STAT_ALLOC_BYTES, s(iostat_get_alloc_bytes(io))},
                 {VD_STAT_UNALLOC_COUNT, s(iostat_get_unalloc_count(io))},
                 {VD_STAT_UNALLOC_BYTES, s(iostat_get_unalloc_bytes(io))},
                 {VD_STAT_UNUSED_ALLOC_BYTES, iostat_get_unused_alloc_bytes(io)}});
}

void vd_statistics_add_with_io_stat(vd_statistics_t *stats, zr_log_t *log, uint32_t id,
                                    int64_t amount, const iostat_t *io) {
    // These are two separate batches: an invalid id drops the first, but the I/O figures are still
    // added.
    vd_statistics_add(stats, log, id, amount);
    vd_statistics_add_io_stat(stats, log, io);
}

// Used by the file image: any counter the record holds, beyond 481 as well.
void vd_statistics_add_loaded(vd_statistics_t *stats, zr_log_t *log, uint32_t index,
                              int64_t amount) {
    // There is no id check and the dirty flag stays as it was. The index must be below
    // stats->count, so the record has to be grown beforehand if needed.
    add_one(stats, log, index, amount, false);
}

// Only ever enlarges. The counter array is torn down and rebuilt, so no other thread may use the
// record meanwhile.
void vd_statistics_grow(vd_statistics_t *stats, uint32_t n) {
    if (n <= stats->count)
        return;
    // New locks for every counter: a lock is never moved in memory.
    uint32_t old_count = stats->count;
    std::vector<uint64_t> values(old_count);
    // Raw 64-bit values are kept, so negative counters survive the move.
    for (uint32_t i = 0; i < old_count; ++i)
        values[i] = zr_locked_u64_get(counter(stats, i));
    // Must precede the change of stats->count, which tells it how many old locks to finalise.
    free_counters(stats);
    make_counters(stats, n);
    for (uint32_t i = 0; i < old_count; ++i)
        zr_locked_u64_set(counter(stats, i), values[i]);
    stats->count = n;
    // The warned-once set covers every counter the record holds.
    zr_memory_bitmap_t *warned = zr_bitmap_resize_copy(stats->warned, n);
    // The old bitmap is the source of the resized one, so it can go only now.
    zr_bitmap_destroy(stats->warned);
    stats->warned = warned;
}

uint64_t vd_statistics_raw(const vd_statistics_t *stats, uint32_t index) {
    return zr_locked_u64_get(counter(stats, index));
}

// Stores the bits as given: no clipping of negatives, no range check and no dirty mark.
void vd_statistics_raw_set(vd_statistics_t *stats, uint32_t index, uint64_t value) {
    zr_locked_u64_set(counter(stats, index), value);
}

// Sets the baseline that vd_statistics_moved measures against; saved[i] belongs to TRACKED[i].
void vd_statistics_refresh_saved(vd_statistics_t *stats) {
    for (uint32_t i = 0; i < VD_STAT_TRACKED; ++i)
        zr_locked_u64_set(&stats->saved[i], zr_locked_u64_get(counter(stats, TRACKED[i])));
}

bool vd_statistics_moved(vd_statistics_t *stats) {
    for (uint32_t i = 0; i < VD_STAT_TRACKED; ++i) {
        uint64_t now = zr_locked_u64_get(counter(stats, TRACKED[i]));
        uint64_t saved = zr_locked_u64_get(&stats->saved[i]);
        // The signed comparison finds the larger value and the unsigned subtraction gives the
        // distance without overflow: now -2 and saved 3 give 5.
        uint64_t distance =
            static_cast<int64_t>(now) >= static_cast<int64_t>(saved) ? now - saved : saved - now;
        // One tracked counter moving far enough is sufficient; the distances are not summed.
        if (distance >= VD_STATISTICS_SAVE_STEP)
            return true;
    }
    return false;
}

// The buffer must hold VD_STAT_NAME_SIZE bytes. With a NULL buffer the call only tells whether the
// id has a row.
bool vd_statistics_get_name(uint32_t id, char *buffer) {
    const vd_stat_descriptor_t *row = row_of(id);
    if (row == nullptr)
        return false;
    if (buffer == nullptr)
        return true;
    uint32_t k = id - row->first;
    int n;
    if (row->dimension1 == 0) {
        n = snprintf(buffer, VD_STAT_NAME_SIZE, "%s", row->name);
    } else if (row->dimension2 == 0) {
        if (k >= row->dimension1)
            ZR_ASSERT_FAIL("Element is out of range.");
        n = snprintf(buffer, VD_STAT_NAME_SIZE, "%s[%" PRIi32 "]", row->name,
                     static_cast<int32_t>(k));
    } else {
        if (k >= row->dimension1 * row->dimension2)
            ZR_ASSERT_FAIL("Element is out of range.");
        // Elements are laid out row by row: with dimension2 equal to 10, k = 23 becomes [2][3].
        n = snprintf(buffer, VD_STAT_NAME_SIZE, "%s[%" PRIi32 "][%" PRId32 "]", row->name,
                     static_cast<int32_t>(k / row->dimension2),
                     static_cast<int32_t>(k % row->dimension2));
    }
    // snprintf returns the length the full text needs, so a value equal to the buffer size already
    // means it was cut.
    if (n < 0 || static_cast<uint32_t>(n) >= VD_STAT_NAME_SIZE)
        ZR_ASSERT_FAIL("Statistic name too long: %s", buffer);
    return true;
}

uint32_t vd_statistics_find_by_name(const char *text) {
    uint32_t found = VD_STAT_NONE;
    char name[VD_STAT_NAME_SIZE];
    // The search does not stop at a match, so the highest id wins if names coincide. Array
    // elements match only with their indexes included, and each call rebuilds all the names.
    for (uint32_t id = 0; id < VD_STAT_COUNT; ++id)
        if (vd_statistics_get_name(id, name) && zr_string_equal(name, text, ZR_CASE_INSENSITIVE))
            found = id;
    return found;
}

uint32_t vd_statistics_max_name_length() {
    uint32_t longest = 0;
    char name[VD_STAT_NAME_SIZE];
    for (uint32_t id = 0; id < VD_STAT_COUNT; ++id)
        if (vd_statistics_get_name(id, name) && zr_string_length(name) > longest)
            longest = zr_string_length(name);
    return longest;
}

uint32_t vd_statistics_size_bucket(uint64_t size) {
    // Bucket i takes sizes below 2^i MiB that missed the earlier ones: exactly 1 MiB goes to 1, 3
    // MiB to 2. Sizes from 1 TiB up share bucket 21.
    for (uint32_t i = 0; i <= 20; ++i)
        if (size < (MIB << i))
            return i;
    return 21;
}

uint32_t vd_statistics_density_bucket(uint32_t density) {
    if (density <= 1)
        return density;
    // Bucket i covers 2^(i-1) to 2^i - 1: 2 and 3 go to 2, 4 to 7 go to 3, 128 to 255 go to 8.
    // From 256 up it is 9.
    for (uint32_t i = 2; i <= 8; ++i)
        if (density <= (1u << i) - 1)
            return i;
    return 9;
}

uint32_t vd_statistics_blob_size_index(uint64_t size) {
    return VD_STAT_BLOB_SIZE + vd_statistics_size_bucket(size);
}

namespace {

void fragmentation(vd_statistics_t *stats, zr_log_t *log, uint64_t size, uint32_t clusters,
                   int64_t sign) {
    // Rounds up to whole MiB, so 2.5 MiB gives 3. Testing the remainder avoids the overflow that
    // adding MIB - 1 first could cause.
    uint64_t m = size / MIB + (size % MIB != 0 ? 1 : 0);
    auto density = static_cast<uint32_t>(m != 0 ? clusters / m : 0);
    uint32_t d = vd_statistics_density_bucket(density);
    // Each size bucket owns ten density cells. For 2.5 MiB and 7 clusters, density is 7 / 3 = 2,
    // size bucket 2 and d 2, so the cell offset is 22.
    uint32_t cell = VD_STAT_FRAGMENTATION + vd_statistics_size_bucket(size) * 10 + d;
    // The cell counts entries, while the summary is weighted by MiB.
    vd_statistics_add3(stats, log, cell, sign, VD_STAT_FRAGMENTATION_SUMMARY + d,
                       sign * static_cast<int64_t>(m), VD_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT,
                       sign * static_cast<int64_t>(clusters));
}

// n must not be 0, for which __builtin_clzll is undefined; both callers rule that out. For 8 the
// result is 63 - 60 = 3.
uint32_t floor_log2(uint64_t n) {
    return 63 - static_cast<uint32_t>(__builtin_clzll(n));
}

// In microseconds: the first time bucket ends at 0.125 seconds.
constexpr uint64_t STITCH_TIME_UNIT = 125000;

} // namespace

void vd_statistics_add_fragmentation(vd_statistics_t *stats, zr_log_t *log, uint64_t size,
                                     uint32_t clusters) {
    fragmentation(stats, log, size, clusters, 1);
}

// Pass the same size and clusters as when adding; other values may lower different cells and leave
// the old ones standing.
void vd_statistics_remove_fragmentation(vd_statistics_t *stats, zr_log_t *log, uint64_t size,
                                        uint32_t clusters) {
    fragmentation(stats, log, size, clusters, -1);
}

uint32_t vd_statistics_stitch_count_index(uint64_t count) {
    if (count == 0) {
        ZR_ASSERT_FAIL("Invalid count.");
        return VD_STAT_BLOB_STITCH_COUNT;
    }
    uint32_t b = floor_log2(count);
    // A count of 5 lands in bucket 2, and 128 or more in bucket 7.
    return VD_STAT_BLOB_STITCH_COUNT + (b < 7 ? b : 7);
}

// Reverses vd_statistics_stitch_count_index, with both bounds inclusive: bucket 2 gives 4 to 7.
// Bucket 7 is open-ended, so its upper bound is UINT64_MAX.
void vd_statistics_stitch_count_bounds(uint32_t bucket, uint64_t *low, uint64_t *high) {
    if (bucket > 7) {
        ZR_ASSERT_FAIL("Invalid bucket number.");
        bucket = 7;
    }
    *low = uint64_t{1} << bucket;
    *high = bucket == 7 ? UINT64_MAX : (uint64_t{1} << (bucket + 1)) - 1;
}

uint32_t vd_statistics_stitch_time_index(uint64_t microseconds) {
    if (microseconds < STITCH_TIME_UNIT)
        return VD_STAT_BLOB_STITCH_TIME;
    // The added 1 leaves bucket 0 to times below one unit, and the early return keeps the
    // logarithm's argument above 0. For 300000 the quotient is 2, giving bucket 2.
    uint32_t b = 1 + floor_log2(microseconds / STITCH_TIME_UNIT);
    return VD_STAT_BLOB_STITCH_TIME + (b < 15 ? b : 15);
}

// Bucket 2 spans 250000 to 499999. Bucket 0 needs its own lower bound because bucket - 1 would
// wrap, and bucket 15 has no upper limit.
void vd_statistics_stitch_time_bounds(uint32_t bucket, uint64_t *low, uint64_t *high) {
    if (bucket > 15) {
        ZR_ASSERT_FAIL("Invalid bucket number.");
        bucket = 15;
    }
    *low = bucket == 0 ? 0 : STITCH_TIME_UNIT << (bucket - 1);
    *high = bucket == 15 ? UINT64_MAX : (STITCH_TIME_UNIT << bucket) - 1;
}
