// Cluster headers: the key map, modified types, placeholders and reference counts.
#include "engine/cluster/vd_cluster_header.h"

#include "engine/cluster/vd_cluster_flags.h"
#include "engine/cluster/vd_cluster_key_map.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_operation_statistics.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <cstring>

namespace {

constexpr uint32_t HEAD = 0x978B5573;
constexpr uint32_t TAIL = 0xA58E2743;
// The dead guards are the bitwise complements of the live ones, written just before the memory is
// freed.
constexpr uint32_t HEAD_DEAD = 0x6874AA8C;
constexpr uint32_t TAIL_DEAD = 0x5A71D8BC;
constexpr uint32_t LOG_WARNING = 6;

// For keys that must not be in the map yet. A key is only the start of a hash, so two different
// hashes that begin with the same eight bytes also trip the assertion. Code that moves an existing
// blocklet calls the map directly instead.
void enter_key(vd_cluster_header_t *h, uint64_t key, uint32_t index) {
    int present = vd_cluster_key_map_put(h->key_map, key, index);
    ZR_ASSERT(present == 0, "Blocklet already present in map.");
}

// A blocklet whose count reaches this value is tenured: the increment and decrement functions no
// longer change it. The setting is read again on each call.
uint32_t tenure_threshold(const vd_cluster_header_t *h) {
    return static_cast<uint32_t>(
        vd_settings_get(h->settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD));
}

void require_reference_counting(const vd_cluster_header_t *h) {
    ZR_ASSERT(vd_settings_get(h->settings, VD_SETTING_REFERENCE_COUNTING) == 1,
              "Reference counting is disabled.");
}

// The deduplication statistics of a reference count change from old to now.
void count_change(const vd_cluster_header_t *h, vd_statistics_t *stats, zr_log_t *log, uint32_t i,
                  uint32_t old, uint32_t now, vd_operation_statistics_t *operation) {
    const vd_cluster_blocklets_t *t = h->blocklets;
    uint32_t threshold = tenure_threshold(h);
    auto second = static_cast<int64_t>(vd_cluster_blocklets_get_second_length(t, i));
    auto length4 = static_cast<int64_t>(vd_cluster_blocklets_get_length(t, i)) + 4;
    auto serialised = static_cast<int64_t>(vd_cluster_blocklets_get_serialised_length(t, i));
    uint32_t flags = vd_cluster_blocklets_get_flags(t, i);
    bool compressed = (flags & VD_BLOCKLET_FLAG_COMPRESSED) != 0;
    // The size after compression: the serialised length for a compressed blocklet, otherwise the
    // same figure as before compression, so that an uncompressed blocklet shows no saving.
    int64_t post = compressed ? serialised : length4;
    if (stats != nullptr) {
        // Tenure is counted by crossings only. With a threshold of 100, 99 to 100 adds one
        // blocklet and its bytes, 100 to 99 takes them away, and 100 to 101 does nothing.
        if (old >= threshold && now < threshold)
            vd_statistics_add2(stats, log, VD_STAT_TENURE_BLOCKLETS, -1, VD_STAT_TENURE_BYTES,
                               -second);
        else if (old < threshold && now >= threshold)
            vd_statistics_add2(stats, log, VD_STAT_TENURE_BLOCKLETS, 1, VD_STAT_TENURE_BYTES,
                               second);
    }
    // Both counts zero or both non-zero means that the blocklet stays on the same side, live or
    // deleted, so the totals below do not move.
    if ((old == 0) == (now == 0))
        return;
    bool budget = (flags & VD_BLOCKLET_FLAG_BUDGET_LIMITED) != 0;
    bool copy = (flags & VD_BLOCKLET_FLAG_COPY) != 0;
    if (stats != nullptr) {
        // The signs are written for a blocklet that comes back to life: data goes up and deleted
        // goes down. Subtracting the same list handles a deletion, so 1 to 0 gives one data
        // blocklet less and one deleted blocklet more. Entries that do not apply to this blocklet
        // are zero.
        const vd_stat_entry_t list[] = {
            {VD_STAT_BUDGET_LIMITED_BLOCKLETS, budget ? 1 : 0},
            {VD_STAT_BUDGET_LIMITED_BYTES, budget ? second : 0},
            {VD_STAT_COMPRESS_BLOCKLETS, compressed ? 1 : 0},
            {VD_STAT_COMPRESS_INPUT_BYTES, compressed ? length4 : 0},
            {VD_STAT_COMPRESS_OUTPUT_BYTES, compressed ? serialised : 0},
            {VD_STAT_DATA_BLOCKLETS, 1},
            {VD_STAT_DATA_BYTES, second},
            {VD_STAT_DELETED_BLOCKLETS, -1},
            {VD_STAT_DELETED_BYTES, -serialised},
            {VD_STAT_DUPLICATE_BLOCKLETS, copy ? 1 : 0},
            {VD_STAT_DUPLICATE_BYTES, copy ? second : 0},
            {VD_STAT_SERIALISED_PRE_DATA_BYTES, length4},
            {VD_STAT_SERIALISED_POST_DATA_BYTES, post},
            {VD_STAT_NONE, 0},
        };
        if (old == 0) {
            vd_statistics_add_list(stats, log, list);
            // Kept out of the list because a deletion must not take back an earlier resurrection.
            vd_statistics_add(stats, log, VD_STAT_RESURRECTED_BLOCKLETS, 1);
        } else {
            vd_statistics_subtract_list(stats, log, list);
        }
    }
    // The operation is told only of blocklets that lose their last reference, and this does not
    // depend on whether pool statistics were passed.
    if (now == 0 && operation != nullptr)
        vd_operation_statistics_add(operation, 0, static_cast<uint64_t>(length4),
                                    static_cast<uint64_t>(post));
}

} // namespace

// The settings and states pointers are kept but not owned, so they must outlive the header. The
// map and the table must exist before the reset at the end, which empties both. The modified tag
// starts at zero from the memset, as the reset does not touch it.
vd_cluster_header_t *vd_cluster_header_create(uint32_t number, const vd_settings_t *settings,
                                              vd_states_t *states) {
    auto *h = static_cast<vd_cluster_header_t *>(zr_mem_alloc(sizeof(vd_cluster_header_t)));
    memset(h, 0, sizeof *h);
    h->head_guard = HEAD;
    h->tail_guard = TAIL;
    h->settings = settings;
    h->states = states;
    uint32_t k = vd_cluster_blocklets_compute_capacity(settings, states);
    h->key_map = vd_cluster_key_map_create(k);
    h->blocklets = vd_cluster_blocklets_create(settings, states);
    h->signature_function = vd_settings_get_signature_function(settings);
    h->compression_function =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_COMPRESSION_FUNCTION));
    vd_cluster_header_reset(h, states, number);
    return h;
}

// Takes the integrity tag from the pool's current states, for a header that starts out new rather
// than being loaded.
void vd_cluster_header_reset(vd_cluster_header_t *header, vd_states_t *states, uint32_t number) {
    header->integrity_tag = static_cast<uint32_t>(vd_states_get(states, VD_STATES_INTEGRITY_TAG));
    vd_cluster_header_reset_for_load(header, number);
}

void vd_cluster_header_reset_for_load(vd_cluster_header_t *header, uint32_t number) {
    header->modified_type = VD_CLUSTER_MODIFIED_CLEAN;
    header->number = number;
    vd_cluster_key_map_clear(header->key_map);
    vd_cluster_blocklets_reset(header->blocklets);
}

// Keeps the number, the tags and the modified type. The map and the table are emptied together
// because the map holds indexes into the table: a key left behind would point at a row that is
// gone.
void vd_cluster_header_clear(vd_cluster_header_t *header) {
    vd_cluster_key_map_clear(header->key_map);
    vd_cluster_blocklets_reset(header->blocklets);
}

void vd_cluster_header_copy(vd_cluster_header_t *destination, const vd_cluster_header_t *source) {
    ZR_ASSERT(destination != source, "Source and destination are the same!");
    if (destination == source)
        return;
    // The struct assignment below overwrites these two pointers with those of the source. They are
    // saved and put back so that each header keeps its own map and table; otherwise the
    // destination's would leak and the source's would be destroyed twice. The contents are then
    // copied across separately. Everything else is taken over as it is, including the modified
    // type.
    vd_cluster_key_map_t *map = destination->key_map;
    vd_cluster_blocklets_t *table = destination->blocklets;
    *destination = *source;
    destination->key_map = map;
    destination->blocklets = table;
    vd_cluster_key_map_copy(map, source->key_map);
    vd_cluster_blocklets_copy(table, source->blocklets);
}

void vd_cluster_header_destroy(vd_cluster_header_t *header) {
    // The map and the table are the header's own; settings and states are left to their owner.
    vd_cluster_key_map_destroy(header->key_map);
    vd_cluster_blocklets_destroy(header->blocklets);
    header->head_guard = HEAD_DEAD;
    header->tail_guard = TAIL_DEAD;
    zr_mem_free(header);
}

uint64_t vd_cluster_header_get_memory_size(const vd_cluster_header_t *header) {
    return vd_cluster_blocklets_get_memory_size(header->blocklets) +
           vd_cluster_key_map_memory_size(header->key_map) + sizeof(vd_cluster_header_t);
}

void vd_cluster_header_deserialise_table(vd_cluster_header_t *header, const uint8_t *area,
                                         uint32_t n, uint32_t m, vd_cluster_blocklets_gap_t gap) {
    vd_cluster_blocklets_deserialise(header->blocklets, area, n, m, gap);
    // The map is not part of the loaded area, so it is rebuilt from the table, which must be
    // loaded first to supply the count and the keys. Old keys are cleared beforehand, since
    // enter_key asserts that a key is absent.
    vd_cluster_key_map_clear(header->key_map);
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(header->blocklets); ++i)
        enter_key(header, vd_cluster_blocklets_get_key(header->blocklets, i), i);
}

uint32_t vd_cluster_header_get_number(const vd_cluster_header_t *header) {
    return header->number;
}
uint32_t vd_cluster_header_get_integrity_tag(const vd_cluster_header_t *header) {
    return header->integrity_tag;
}
void vd_cluster_header_set_integrity_tag(vd_cluster_header_t *header, uint32_t tag) {
    // Setting the tag it already has leaves the header clean, so that an unchanged header is not
    // marked for writing.
    if (header->integrity_tag != tag) {
        header->integrity_tag = tag;
        vd_cluster_header_set_modified(header, VD_CLUSTER_MODIFIED_HEADER);
    }
}
uint64_t vd_cluster_header_get_modified_tag(const vd_cluster_header_t *header) {
    return header->modified_tag;
}
void vd_cluster_header_set_modified_tag(vd_cluster_header_t *header, uint64_t tag) {
    // As with the integrity tag, only a real change marks the header modified.
    if (header->modified_tag != tag) {
        header->modified_tag = tag;
        vd_cluster_header_set_modified(header, VD_CLUSTER_MODIFIED_HEADER);
    }
}
uint32_t vd_cluster_header_get_compression_function(const vd_cluster_header_t *header) {
    return header->compression_function;
}
uint32_t vd_cluster_header_get_hash_width(const vd_cluster_header_t *header) {
    // The table's hash field is the signature function's digest width.
    return vd_cluster_blocklets_get_hash_width(header->blocklets);
}
vd_cluster_blocklets_t *vd_cluster_header_get_blocklets(const vd_cluster_header_t *header) {
    return header->blocklets;
}
uint32_t vd_cluster_header_get_blocklet_count(const vd_cluster_header_t *header) {
    return vd_cluster_blocklets_get_count(header->blocklets);
}
uint32_t vd_cluster_header_get_capacity(const vd_cluster_header_t *header) {
    return vd_cluster_blocklets_get_capacity(header->blocklets);
}
uint32_t vd_cluster_header_get_compacted_count(const vd_cluster_header_t *header) {
    return vd_cluster_blocklets_get_compacted_count(header->blocklets);
}
uint32_t vd_cluster_header_get_unreferenced_count(const vd_cluster_header_t *header) {
    return vd_cluster_blocklets_get_unreferenced_count(header->blocklets);
}
uint32_t vd_cluster_header_get_unreferenced_length(const vd_cluster_header_t *header) {
    return vd_cluster_blocklets_get_unreferenced_length(header->blocklets);
}
uint32_t vd_cluster_header_get_corrupt_count(const vd_cluster_header_t *header) {
    return vd_cluster_blocklets_get_corrupt_count(header->blocklets);
}
bool vd_cluster_header_take_corrupt_changed(vd_cluster_header_t *header) {
    return vd_cluster_blocklets_take_corrupt_changed(header->blocklets);
}
bool vd_cluster_header_has_room(const vd_cluster_header_t *header, uint32_t k,
                                bool unreferenced_free) {
    return vd_cluster_blocklets_has_room(header->blocklets, k, unreferenced_free);
}
void vd_cluster_header_get_blocklet_record(const vd_cluster_header_t *header, uint32_t i,
                                           vd_cluster_blocklet_t *record) {
    vd_cluster_blocklets_get_record(header->blocklets, i, record);
}
void vd_cluster_header_get_compacted_record(const vd_cluster_header_t *header, uint32_t j,
                                            vd_cluster_blocklet_t *record) {
    vd_cluster_blocklets_get_compacted_record(header->blocklets, j, record);
}
uint32_t vd_cluster_header_capacity(const vd_settings_t *settings, vd_states_t *states) {
    return vd_cluster_blocklets_compute_capacity(settings, states);
}
uint32_t vd_cluster_header_serialised_size(const vd_settings_t *settings, vd_states_t *states) {
    return vd_cluster_blocklets_serialised_size(settings, states);
}

uint8_t vd_cluster_header_get_modified_type(const vd_cluster_header_t *header) {
    return header->modified_type;
}
// Clean is the bit 1 and not 0, so the test compares with that value; a modified type of 0 would
// count as modified.
bool vd_cluster_header_is_modified(const vd_cluster_header_t *header) {
    return header->modified_type != VD_CLUSTER_MODIFIED_CLEAN;
}
// Bits accumulate while the clean bit is dropped: from clean (1), setting header (2) gives 2, and
// then setting body (4) gives 6. Asking for the clean value alone is an error;
// vd_cluster_header_set_clean does that.
void vd_cluster_header_set_modified(vd_cluster_header_t *header, uint8_t bits) {
    ZR_ASSERT(bits != VD_CLUSTER_MODIFIED_CLEAN, "Bad modified type.");
    header->modified_type =
        static_cast<uint8_t>((header->modified_type & ~VD_CLUSTER_MODIFIED_CLEAN) | bits);
}
// Replaces the whole value, unlike vd_cluster_header_set_modified, so bits set earlier are lost
// unless the caller includes them.
void vd_cluster_header_set_modified_type(vd_cluster_header_t *header, uint8_t value) {
    header->modified_type = value;
}
void vd_cluster_header_set_clean(vd_cluster_header_t *header) {
    header->modified_type = VD_CLUSTER_MODIFIED_CLEAN;
}

// Compares the key only, so a hit can be a blocklet with another hash that starts with the same
// eight bytes; vd_cluster_header_find_blocklet compares the rest too.
int64_t vd_cluster_header_find_blocklet_by_key(const vd_cluster_header_t *header, uint64_t key) {
    int64_t index = vd_cluster_key_map_find(header->key_map, key);
    // The count is cast to signed so that the -1 of an absent key passes the check; in an unsigned
    // comparison it would become a huge index.
    ZR_ASSERT(index < static_cast<int64_t>(vd_cluster_blocklets_get_count(header->blocklets)),
              "Out of bounds.");
    return index;
}

// The table appends the row, so the new index is the count less one, and the key is read back from
// that row. The modified type is not changed here; marking the cluster is left to the caller.
void vd_cluster_header_add_blocklet(vd_cluster_header_t *header, uint32_t length,
                                    uint32_t second_length, uint32_t offset,
                                    uint32_t serialised_length, const uint8_t *hash, uint32_t flags,
                                    uint32_t reference_count) {
    vd_cluster_blocklets_add(header->blocklets, reference_count, length, second_length, offset,
                             serialised_length, flags, hash);
    uint32_t i = vd_cluster_blocklets_get_count(header->blocklets) - 1;
    enter_key(header, vd_cluster_blocklets_get_key(header->blocklets, i), i);
}

// A placeholder is a row without stored data: its serialised length is 0 and it is flagged corrupt
// whatever the caller passes. The compacted flag is removed, so flags taken from a compacted
// record can be passed in.
void vd_cluster_header_add_placeholder(vd_cluster_header_t *header, uint32_t length,
                                       uint32_t second_length, uint32_t offset, const uint8_t *hash,
                                       uint32_t flags, uint32_t reference_count) {
    vd_cluster_header_add_blocklet(header, length, second_length, offset, 0, hash,
                                   (flags & ~VD_BLOCKLET_FLAG_COMPACTED) | VD_BLOCKLET_FLAG_CORRUPT,
                                   reference_count);
}

// These records get no entry in the key map, so lookups by key or by hash do not find them.
void vd_cluster_header_add_compacted(vd_cluster_header_t *header, uint32_t length,
                                     uint32_t second_length, const uint8_t *hash, uint32_t flags) {
    vd_cluster_blocklets_add_compacted(header->blocklets, length, second_length, flags, hash);
}

// Closes the gap by moving each later row down by one and writes the placeholder last. With four
// rows A P C D and *i = 1, the result is A C D P and *i becomes 3. Any other index the caller
// holds above the old position is one too high afterwards.
void vd_cluster_header_move_placeholder_to_end(vd_cluster_header_t *header, uint32_t *i) {
    vd_cluster_blocklets_t *t = header->blocklets;
    uint32_t n = vd_cluster_blocklets_get_count(t);
    ZR_ASSERT(*i < n, "Blocklet index out of range.");
    if (*i >= n)
        return;
    ZR_ASSERT(vd_cluster_blocklets_is_placeholder(t, *i), "Not a placeholder blocklet.");
    if (*i == n - 1)
        return;
    // Rewriting rows is not a change in corruption, so the mark is saved here and put back at the
    // end.
    bool corrupt_changed = t->corrupt_changed != 0;
    vd_cluster_blocklet_t placeholder;
    vd_cluster_blocklets_get_record(t, *i, &placeholder);
    // The record's count is replaced with the stored one, so that the row is written back with
    // exactly what the table held. The same is done for every row moved below.
    placeholder.reference_count = vd_cluster_blocklets_get_stored_reference_count(t, *i);
    // Rows must go in ascending order: each write lands on a row that has already been copied. The
    // offsets of the moved rows stay as they are, because a placeholder takes up no serialised
    // bytes.
    for (uint32_t j = *i + 1; j < n; ++j) {
        vd_cluster_blocklet_t moved;
        vd_cluster_blocklets_get_record(t, j, &moved);
        moved.reference_count = vd_cluster_blocklets_get_stored_reference_count(t, j);
        vd_cluster_blocklets_write_record(t, j - 1, &moved);
        uint64_t key = vd_cluster_blocklets_get_key(t, j - 1);
        uint32_t index = j - 1;
        // The key is already in the map with its old index, so enter_key and its assertion cannot
        // be used.
        vd_cluster_key_map_put(header->key_map, key, index);
    }
    uint32_t last = n - 1;
    // The placeholder now starts where the row before it ends: offset 300 and serialised length 50
    // give 350.
    placeholder.offset = last == 0 ? 0
                                   : vd_cluster_blocklets_get_offset(t, last - 1) +
                                         vd_cluster_blocklets_get_serialised_length(t, last - 1);
    vd_cluster_blocklets_write_record(t, last, &placeholder);
    uint64_t key = vd_cluster_blocklets_get_key(t, last);
    vd_cluster_key_map_put(header->key_map, key, last);
    *i = last;
    vd_cluster_blocklets_set_corrupt_changed(t, corrupt_changed);
}

// A single flag already in the wanted state changes nothing and leaves the header clean. For
// example, setting 16 on flags 4 stores 20 and marks the header; setting it again does neither.
void vd_cluster_header_change_blocklet_flags(vd_cluster_header_t *header, uint32_t i, uint32_t bits,
                                             bool set) {
    uint32_t flags = vd_cluster_blocklets_get_flags(header->blocklets, i);
    if (set && (flags & bits) == 0) {
        vd_cluster_blocklets_set_flags(header->blocklets, i, flags | bits);
        vd_cluster_header_set_modified(header, VD_CLUSTER_MODIFIED_HEADER);
    } else if (!set && (flags & bits) != 0) {
        vd_cluster_blocklets_set_flags(header->blocklets, i, flags & ~bits);
        vd_cluster_header_set_modified(header, VD_CLUSTER_MODIFIED_HEADER);
    }
}

// Increments and decrements both end up here, which keeps table, statistics and modified type in
// step. The count is stored as given: the tenure limit is applied by those callers, and a direct
// call can also lower a tenured count.
void vd_cluster_header_set_reference_count(vd_cluster_header_t *header, zr_log_t *log,
                                           vd_statistics_t *statistics, uint32_t i, uint32_t count,
                                           vd_operation_statistics_t *operation) {
    require_reference_counting(header);
    uint32_t old = vd_cluster_blocklets_get_reference_count(header->blocklets, i);
    // Done before the comparison, so the operation is informed even when the count stays the same.
    if (operation != nullptr)
        vd_operation_statistics_add(operation, 0, 0, 0);
    if (count == old)
        return;
    // The old count was read before the table is updated, because the statistics need both sides
    // of the change.
    count_change(header, statistics, log, i, old, count, operation);
    vd_cluster_blocklets_set_reference_count(header->blocklets, i, count);
    vd_cluster_header_set_modified(header, VD_CLUSTER_MODIFIED_HEADER);
}

// Returns the resulting count. With a threshold of 100, a count of 98 raised by 5 gives 103 and is
// stored as 100; from then on the blocklet is tenured.
uint32_t vd_cluster_header_increment_reference_count(vd_statistics_t *statistics, zr_log_t *log,
                                                     vd_cluster_header_t *header, uint32_t i,
                                                     uint32_t amount) {
    require_reference_counting(header);
    uint32_t threshold = tenure_threshold(header);
    uint32_t count = vd_cluster_blocklets_get_reference_count(header->blocklets, i);
    if (count >= threshold)
        return count;
    // The sum is taken in 64 bits so that a large amount cannot wrap round to a small count.
    uint64_t sum = static_cast<uint64_t>(count) + amount;
    uint32_t now = sum > threshold ? threshold : static_cast<uint32_t>(sum);
    vd_cluster_header_set_reference_count(header, log, statistics, i, now, nullptr);
    return now;
}

uint32_t vd_cluster_header_decrement_reference_count(vd_statistics_t *statistics, zr_log_t *log,
                                                     vd_cluster_header_t *header, uint32_t i,
                                                     uint32_t amount,
                                                     vd_operation_statistics_t *operation) {
    require_reference_counting(header);
    uint32_t threshold = tenure_threshold(header);
    uint32_t count = vd_cluster_blocklets_get_reference_count(header->blocklets, i);
    // A tenured count no longer says how many references exist, so it cannot be lowered correctly
    // and stays as it is.
    if (count >= threshold)
        return count;
    // Taking 3 from a count of 2 would wrap below zero. It also shows that references were missed
    // earlier, so the other counts in this cluster are doubted as well.
    if (amount > count) {
        zr_rope_t *hash = vd_cluster_blocklets_hash_text(header->blocklets, i);
        VD_LOG(log, LOG_WARNING,
               "Cluster %u contains a blocklet with hash %s, whose reference count was too low. "
               "Reference count was %u, decrement was %u. Fixed.",
               header->number, zr_rope_text(hash), count, amount);
        zr_rope_destroy(hash);
        // Raising every blocklet to the threshold makes them all tenured, so later decrements
        // cannot bring any of them to zero. The cost is that unused blocklets may be kept. The
        // operation is not passed, as nothing is released.
        for (uint32_t j = 0; j < vd_cluster_blocklets_get_count(header->blocklets); ++j)
            vd_cluster_header_set_reference_count(header, log, statistics, j, threshold, nullptr);
        // The state is set once for the whole pool, so the second warning is not repeated for each
        // further cluster while the state remains 1.
        if (vd_states_get(header->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 1) {
            vd_states_set(header->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
            VD_LOG(log, LOG_WARNING,
                   "Cluster blocklet reference counts are now untrusted. It is possible data loss "
                   "has already occurred and there is a risk of future data loss until a "
                   "\"blocklet_references\" or \"blocklet_references_online\" verify is "
                   "completed.");
        }
        return threshold;
    }
    uint32_t now = count - amount;
    vd_cluster_header_set_reference_count(header, log, statistics, i, now, operation);
    return now;
}

// Worked out afresh from the table's counts at each call. One corrupt and three unreferenced
// blocklets give 16 | 2 = 18. The skip reuse and verified flags cannot be derived from the table
// and are not set here.
uint32_t vd_cluster_header_get_cluster_flags(const vd_cluster_header_t *header) {
    const vd_cluster_blocklets_t *t = header->blocklets;
    uint32_t flags = VD_CLUSTER_FLAG_NORMAL;
    if (vd_cluster_blocklets_get_corrupt_count(t) != 0)
        flags |= VD_CLUSTER_FLAG_CORRUPT;
    if (vd_cluster_blocklets_get_skipped_compression_count(t) != 0)
        flags |= VD_CLUSTER_FLAG_SKIPPED_COMPRESSION;
    if (vd_cluster_blocklets_get_skipped_dedupe_count(t) != 0)
        flags |= VD_CLUSTER_FLAG_SKIPPED_DEDUPE;
    if (vd_cluster_blocklets_get_unreferenced_count(t) != 0)
        flags |= VD_CLUSTER_FLAG_SKIPPED_COMPACTION;
    return flags;
}

// For a header that replaces a previous one of the same cluster. A pending mark on the previous
// header is carried over; without one, the loop looks for a blocklet that is corrupt now but was
// absent or not corrupt before, and stops at the first.
void vd_cluster_header_merge_corrupt_changed(vd_cluster_header_t *header,
                                             vd_cluster_header_t *previous) {
    bool changed = vd_cluster_blocklets_take_corrupt_changed(previous->blocklets);
    const vd_cluster_blocklets_t *t = header->blocklets;
    for (uint32_t i = 0; !changed && i < vd_cluster_blocklets_get_count(t); ++i) {
        if (!vd_cluster_blocklets_test_flags(t, i, VD_BLOCKLET_FLAG_CORRUPT))
            continue;
        int64_t j =
            vd_cluster_header_find_blocklet_by_key(previous, vd_cluster_blocklets_get_key(t, i));
        // The absent case must be tested first, since -1 is no valid index for the flag test.
        changed =
            j < 0 || !vd_cluster_blocklets_test_flags(previous->blocklets, static_cast<uint32_t>(j),
                                                      VD_BLOCKLET_FLAG_CORRUPT);
    }
    vd_cluster_blocklets_set_corrupt_changed(header->blocklets, changed);
}

// Collects the hashes of blocklets that have no references but are not flagged as missing from the
// index. The array is made here and kept nowhere else, so the caller has to destroy it; it is
// empty when nothing qualifies.
zr_array_t *vd_cluster_header_list_unreferenced_indexed(const vd_cluster_header_t *header) {
    const vd_cluster_blocklets_t *t = header->blocklets;
    uint32_t width = vd_cluster_blocklets_get_hash_width(t);
    zr_array_t *list = zr_array_create(width);
    for (uint32_t i = 0; i < vd_cluster_blocklets_get_count(t); ++i)
        if (vd_cluster_blocklets_get_reference_count(t, i) == 0 &&
            !vd_cluster_blocklets_test_flags(t, i, VD_BLOCKLET_FLAG_NOT_INDEXED))
            zr_array_append(list, vd_cluster_blocklets_get_hash(t, i));
    return list;
}
