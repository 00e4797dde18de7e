// Hash tables. The used bits are read and written a word at a time here; the bitmap keeps its
// padding clear because slots beyond the count are never touched.
#include "utility/core/zr_hash_table.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"

#include <cmath>
#include <cstring>

namespace {

// Keeps fixed-size entries, each a key with its value right behind it, in one array of slots, and
// a bitmap that tells which slots are used. The first four key bytes are hashed and scaled to a
// home slot; a search walks on from there, wrapping at the end, until it meets the key or a free
// slot. So no free slot may lie between an entry's home and its place, and removal moves later
// entries back to keep this. A new entry is stored first and counted after; reaching the threshold
// then doubles the table or, in the no-grow insertion, takes the entry out again.
constexpr uint32_t dead_head = 0x6FBA8E5C;
constexpr uint32_t dead_tail = 0x23EB5B38;
constexpr uint32_t not_found = 0xFFFFFFFF;

// A snapshot of the table's pointers and sizes. It goes stale when a resize replaces both arrays,
// so take a new one afterwards.
struct slots {
    uint8_t *entries;
    uint32_t *used;
    uint32_t count;
    uint32_t entry_size;
};

slots view(const zr_hash_table_t *t) {
    return {t->entries->data, zr_bitmap_words(t->used), t->slot_count, t->entry_size};
}

bool is_used(const slots &s, uint32_t i) {
    return (s.used[i / 32] >> (i % 32)) & 1;
}

void mark(const slots &s, uint32_t i, bool value) {
    if (value)
        s.used[i / 32] |= 1u << (i % 32);
    else
        s.used[i / 32] &= ~(1u << (i % 32));
}

uint8_t *entry(const slots &s, uint32_t i) {
    // The cast widens the product: slot 0x10000000 with 16-byte entries would wrap to offset 0 in
    // 32 bits.
    return s.entries + static_cast<size_t>(i) * s.entry_size;
}

// The entry count at which a table must grow: 8 slots give 7, so 6 entries may stay. For small
// tables it equals the slot count (4 slots give 4), so a table can be full for the moment between
// storing and growing.
uint32_t threshold_for(uint32_t slot_count) {
    return static_cast<uint32_t>(std::floor(slot_count * 0.75)) + 1;
}

// The slot holding the key, or the free slot where it would go (*found false); not_found when
// every slot was probed without an end.
uint32_t probe(const zr_hash_table_t *t, const void *key, bool *found) {
    slots s = view(t);
    uint32_t i = zr_hash_table_home(zr_hash_table_hash(key), s.count);
    for (uint32_t n = 0; n < s.count; ++n) {
        if (!is_used(s, i)) {
            *found = false;
            return i;
        }
        // The whole key is compared byte for byte, so any padding inside a key must be set the
        // same way each time.
        if (memcmp(entry(s, i), key, t->key_size) == 0) {
            *found = true;
            return i;
        }
        if (++i == s.count)
            i = 0;
    }
    ZR_ASSERT_FAIL("Hash table is full.");
    *found = false;
    return not_found;
}

// Stores a key that is not yet present (or overwrites when asked); answers whether it was there.
bool insert_internal(zr_hash_table_t *t, const void *key, const void *value, bool overwrite,
                     bool *stored) {
    bool found = false;
    uint32_t i = probe(t, key, &found);
    *stored = false;
    if (i == not_found)
        return false;
    slots s = view(t);
    if (found) {
        // memmove allows the value to be the very pointer that a find returned for this key.
        if (overwrite && t->value_size != 0)
            memmove(entry(s, i) + t->key_size, value, t->value_size);
        return true;
    }
    memcpy(entry(s, i), key, t->key_size);
    if (t->value_size != 0)
        memcpy(entry(s, i) + t->key_size, value, t->value_size);
    // The entry count is left alone here: callers add a new entry themselves, while a resize,
    // which only moves entries, must not count them again.
    mark(s, i, true);
    *stored = true;
    return false;
}

void resize(zr_hash_table_t *t, uint32_t m) {
    zr_array_t *old_entries = t->entries;
    zr_memory_bitmap_t *old_used = t->used;
    // Taken before the fields are replaced, since the loop below reads the old arrays through it.
    slots old = view(t);
    t->entries = zr_array_create_with_count(t->entry_size, m);
    t->used = zr_bitmap_create(m);
    t->slot_count = m;
    t->grow_threshold = threshold_for(m);
    // Homes depend on the slot count, so each entry is probed afresh instead of being copied to
    // its old index. Pointers into the old entries are invalid after this.
    for (uint32_t i = 0; i < old.count; ++i) {
        if (!is_used(old, i))
            continue;
        bool stored = false;
        if (insert_internal(t, entry(old, i), entry(old, i) + t->key_size, false, &stored))
            ZR_ASSERT_FAIL("Found duplicate mapping!");
    }
    zr_array_destroy(old_entries);
    zr_bitmap_destroy(old_used);
}

void count_new_entry(zr_hash_table_t *t) {
    // With 8 slots the seventh entry brings the count to 7 and the table goes to 16 slots, with a
    // threshold of 13. The new entry is already stored and moves with the rest.
    if (++t->entry_count >= t->grow_threshold) {
        uint64_t doubled = static_cast<uint64_t>(t->slot_count) * 2;
        resize(t, doubled > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(doubled));
    }
}

// Removes the key; answers whether it was there, and whether a used slot followed it.
bool remove_internal(zr_hash_table_t *t, const void *key, bool *followed) {
    *followed = false;
    bool found = false;
    uint32_t g = probe(t, key, &found);
    if (!found)
        return false;
    slots s = view(t);
    mark(s, g, false);
    uint32_t i = g;
    // The bound ends the walk after one round when every slot is used, which the no-grow insertion
    // can cause.
    for (uint32_t n = 1; n < s.count; ++n) {
        if (++i == s.count)
            i = 0;
        if (!is_used(s, i))
            break;
        if (n == 1)
            *followed = true;
        uint32_t home = zr_hash_table_home(zr_hash_table_hash(entry(s, i)), s.count);
        uint32_t after_gap = g + 1 == s.count ? 0 : g + 1;
        // Say A and B have home 2 and C has home 4, in slots 2, 3 and 4. Removing A moves B to
        // slot 2, as its home lies before slot 3; the gap is then slot 3, and C stays because it
        // is at home.
        if (misc_in_cyclic_range(home, after_gap, i))
            continue; // still reachable from its home without crossing the gap
        memcpy(entry(s, g), entry(s, i), s.entry_size);
        mark(s, g, true);
        mark(s, i, false);
        // The moved entry leaves a new gap, which the rest of the run is tested against.
        g = i;
    }
    t->entry_count -= 1;
    return true;
}

zr_hash_table_t *make(uint32_t slot_count, uint32_t key_size, uint32_t value_size) {
    auto *t = static_cast<zr_hash_table_t *>(zr_mem_alloc(sizeof(zr_hash_table_t)));
    t->head_guard = ZR_HASH_TABLE_HEAD;
    t->slot_count = slot_count;
    t->entry_count = 0;
    t->grow_threshold = threshold_for(slot_count);
    // No padding separates key and value, so a value is only as well aligned as the key size makes
    // it.
    t->entry_size = key_size + value_size;
    t->key_size = key_size;
    t->value_size = value_size;
    t->entries = zr_array_create_with_count(t->entry_size, slot_count);
    t->used = zr_bitmap_create(slot_count);
    t->tail_guard = ZR_HASH_TABLE_TAIL;
    return t;
}

} // namespace

uint32_t zr_hash_table_hash(const void *key) {
    auto *p = static_cast<const uint8_t *>(key);
    // The bytes are joined in a fixed order, so the hash is the same on any byte order. Keys that
    // differ only after the fourth byte share a home.
    uint32_t h = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                 static_cast<uint32_t>(p[2]) << 8 | p[3];
    // This and the steps below can each be undone (odd factors, shifts folded in by exclusive or),
    // so different four-byte starts never get the same hash.
    h = h * 32767u - 1;
    h ^= h >> 11;
    h *= 9;
    h ^= h >> 5;
    h *= 1025;
    h ^= h >> 16;
    return h;
}

uint32_t zr_hash_table_home(uint32_t hash, uint32_t slot_count) {
    // Scales the hash to 0 up to slot_count - 1 without a division: hash 0x80000000 with 8 slots
    // gives 4. The high bits decide the home.
    return static_cast<uint32_t>((static_cast<uint64_t>(hash) * slot_count) >> 32);
}

// The slots that let n entries stay below the growth threshold: 6 entries give 8 slots, whose
// threshold is 7.
uint32_t zr_hash_table_slots_for(uint32_t n) {
    double slots = std::ceil(n / 0.75);
    if (slots > 0xFFFFFFFFu) {
        ZR_ASSERT_FAIL("Requested array size is too large.");
        slots = 0xFFFFFFFFu;
    }
    auto count = static_cast<uint32_t>(slots);
    // For n = 0 the quotient is 0, and the added one gives the table a slot to probe.
    return count == n ? count + 1 : count;
}

zr_hash_table_t *zr_hash_table_create(uint32_t expected, uint32_t key_size, uint32_t value_size) {
    // The hash reads four bytes of every key.
    if (key_size < 4) {
        ZR_ASSERT_FAIL("Key size too small.");
        key_size = 4;
    }
    return make(zr_hash_table_slots_for(expected), key_size, value_size);
}

void zr_hash_table_destroy(zr_hash_table_t *t) {
    if (t == nullptr)
        return;
    zr_array_destroy(t->entries);
    zr_bitmap_destroy(t->used);
    t->head_guard = dead_head;
    t->tail_guard = dead_tail;
    zr_mem_free(t);
}

// Answers 1 when the key was there and its value was overwritten, 0 when it was not. Growth may
// move all entries, so pointers from earlier finds do not outlive a new key.
int zr_hash_table_insert(zr_hash_table_t *t, const void *key, const void *value) {
    bool stored = false;
    if (insert_internal(t, key, value, true, &stored))
        return 1;
    if (stored)
        count_new_entry(t);
    return 0;
}

// Answers 1 only for a newly stored key; a key already there keeps its old value and gives 0.
int zr_hash_table_insert_new(zr_hash_table_t *t, const void *key, const void *value) {
    bool stored = false;
    if (insert_internal(t, key, value, false, &stored))
        return 0;
    if (!stored)
        return 0;
    count_new_entry(t);
    return 1;
}

// Answers 1 when the key is in the table afterwards, 0 when there was no room. An existing key is
// overwritten even at the limit.
int zr_hash_table_insert_no_grow(zr_hash_table_t *t, const void *key, const void *value,
                                 int *existed) {
    bool stored = false;
    bool was_there = insert_internal(t, key, value, true, &stored);
    if (existed != nullptr)
        *existed = was_there ? 1 : 0;
    if (was_there)
        return 1;
    if (!stored)
        return 0;
    // With 8 slots and 6 entries a seventh key is stored, counted and removed again, which also
    // takes the count back to 6. The other entries keep their slots, as none of them was placed by
    // passing this one.
    if (++t->entry_count >= t->grow_threshold) {
        bool followed = false;
        if (!remove_internal(t, key, &followed))
            ZR_ASSERT_FAIL("Where did the entry go?");
        return 0;
    }
    return 1;
}

void *zr_hash_table_find(const zr_hash_table_t *t, const void *key) {
    bool found = false;
    uint32_t i = probe(t, key, &found);
    if (!found)
        return nullptr;
    // Points into the table, so a removal or a growing insertion can invalidate it. With a value
    // size of 0 it tells only that the key is present.
    return entry(view(t), i) + t->key_size;
}

int zr_hash_table_remove(zr_hash_table_t *t, const void *key) {
    bool followed = false;
    return remove_internal(t, key, &followed) ? 1 : 0;
}

// Meant for the key the iterator returned last, whose slot is the position less one.
int zr_hash_table_remove_iterating(zr_hash_table_t *t, const void *key, uint32_t *position) {
    bool followed = false;
    if (!remove_internal(t, key, &followed))
        return 0;
    // A later entry may have moved into the emptied slot, so the iterator looks there again. If
    // nothing moved, the slot is free and is just skipped.
    if (followed && *position > 0)
        *position -= 1;
    return 1;
}

void zr_hash_table_iterator_start(const zr_hash_table_t *, uint32_t *position) {
    *position = 0;
}

const void *zr_hash_table_iterator_next(const zr_hash_table_t *t, uint32_t *position,
                                        void **value) {
    slots s = view(t);
    for (uint32_t i = *position; i < s.count; ++i) {
        if (!is_used(s, i))
            continue;
        *position = i + 1;
        if (value != nullptr)
            *value = t->value_size != 0 ? entry(s, i) + t->key_size : nullptr;
        return entry(s, i);
    }
    *position = s.count;
    return nullptr;
}

zr_array_t *zr_hash_table_to_array(const zr_hash_table_t *t) {
    zr_array_t *keys = zr_array_create(t->key_size);
    slots s = view(t);
    uint32_t used = 0;
    for (uint32_t i = 0; i < s.count; ++i) {
        if (!is_used(s, i))
            continue;
        // The bitmap is checked against the entry count; when it shows more, the keys gathered so
        // far are returned.
        if (++used > t->entry_count) {
            ZR_ASSERT_FAIL("Too many entries in the hash table.");
            return keys;
        }
        zr_array_append(keys, entry(s, i));
    }
    if (used < t->entry_count)
        ZR_ASSERT_FAIL("Too few entries in the hash table.");
    return keys;
}

void zr_hash_table_reserve(zr_hash_table_t *t, uint32_t n) {
    // Can shrink the table too, but never below what the present entries need: n = 3 with 6
    // entries gives 8 slots.
    uint32_t m = zr_hash_table_slots_for(n > t->entry_count ? n : t->entry_count);
    if (m != t->slot_count)
        resize(t, m);
}

void zr_hash_table_clear(zr_hash_table_t *t) {
    // The slot count and the old entry bytes stay; the cleared bits alone make the slots free.
    zr_bitmap_clear_all(t->used);
    t->entry_count = 0;
}

zr_hash_table_t *zr_hash_table_duplicate(const zr_hash_table_t *t) {
    auto *copy = static_cast<zr_hash_table_t *>(zr_mem_alloc(sizeof(zr_hash_table_t)));
    *copy = *t;
    // The plain copy above shares both arrays with the original; each table needs its own, since
    // destroying a table frees them.
    copy->entries = zr_array_duplicate(t->entries);
    copy->used = zr_bitmap_duplicate(t->used);
    return copy;
}

void zr_hash_table_copy(zr_hash_table_t *destination, const zr_hash_table_t *source) {
    if (destination == source) {
        ZR_ASSERT_FAIL("Source and destination must be different.");
        return;
    }
    // The source is duplicated before the destination's arrays are freed. The destination must be
    // an existing table, and it takes over the source's key, value and slot sizes.
    zr_array_t *entries = zr_array_duplicate(source->entries);
    zr_memory_bitmap_t *used = zr_bitmap_duplicate(source->used);
    zr_array_destroy(destination->entries);
    zr_bitmap_destroy(destination->used);
    *destination = *source;
    destination->entries = entries;
    destination->used = used;
}

uint64_t zr_hash_table_memory_size(const zr_hash_table_t *t) {
    return zr_bitmap_memory_size(t->used) + zr_array_memory_size(t->entries) +
           sizeof(zr_hash_table_t);
}
