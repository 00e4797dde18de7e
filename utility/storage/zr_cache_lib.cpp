// Cache library: entries in one list per status, most recently moved first, a key table over
// the keyed ones, references and iterators that pin what they stand on.
#include "utility/storage/zr_cache_lib.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cstddef>
#include <cstring>

namespace {

// Keeps a bounded set of entries, each on the list of its current status, and finds the keyed ones
// through a hash table. Inserting takes a free entry, or allocates one while the maximum allows,
// and dropping returns it to the free list for reuse. Status changes go through set_entry_status,
// which keeps lists and counts in step and puts the entry at the front, so the back of a list is
// the entry left alone longest. References hang on a list in their entry and are detached when it
// is dropped, while iterators are only counted and must have moved off first. The links are
// embedded in their owners, which are recovered by subtracting the link's offset. No lock is
// taken, so threads that share a cache must serialise their calls.
zr_cache_lib_entry_t *entry_of(zr_link_t *link) {
    return link == nullptr
               ? nullptr
               : reinterpret_cast<zr_cache_lib_entry_t *>(reinterpret_cast<uint8_t *>(link) -
                                                          offsetof(zr_cache_lib_entry_t, link));
}

// Unlike entry_of this has no null case, so the caller must already know that the link belongs to
// a reference.
zr_cache_lib_reference_t *reference_of(zr_link_t *link) {
    return reinterpret_cast<zr_cache_lib_reference_t *>(reinterpret_cast<uint8_t *>(link) -
                                                        offsetof(zr_cache_lib_reference_t, link));
}

// The item bytes follow the entry in the same allocation. There is room for them only in a cache
// that copies its items, since item_size is 0 in one that stores pointers.
uint8_t *storage_of(zr_cache_lib_entry_t *entry) {
    return reinterpret_cast<uint8_t *>(entry) + sizeof(zr_cache_lib_entry_t);
}

// The most recently moved entry, or null for an empty list. The head is passed twice, as the list
// and as the place to start from.
zr_cache_lib_entry_t *front(zr_cache_lib_t *cache, uint32_t status) {
    return entry_of(zr_link_next(&cache->lists[status], &cache->lists[status]));
}

// The least recently moved entry. The empty test keeps entry_of from being applied to the list
// head, which is not inside an entry.
zr_cache_lib_entry_t *back(zr_cache_lib_t *cache, uint32_t status) {
    zr_link_t *head = &cache->lists[status];
    return zr_link_is_empty(head) ? nullptr : entry_of(head->previous);
}

// Reports the first fault found and stops, so later fields are read only once both guards have
// matched.
void check_entry(const zr_cache_lib_entry_t *entry, uint32_t strength) {
    if (entry == nullptr)
        ZR_ASSERT_FAIL("zr_cache_lib.check_entry: Entry is NULL.");
    else if (entry->head_guard != ZR_CACHE_LIB_ENTRY_HEAD)
        ZR_ASSERT_FAIL("zr_cache_lib.check_entry: Cache entry MAG1.");
    else if (entry->tail_guard != ZR_CACHE_LIB_ENTRY_TAIL)
        ZR_ASSERT_FAIL("zr_cache_lib.check_entry: Cache entry MAG2.");
    else if (strength == ZR_CHECK_GUARDS)
        return;
    else if (strength != ZR_CHECK_NORMAL && strength != ZR_CHECK_FULL)
        ZR_ASSERT_FAIL("zr_cache_lib.check_entry: Invalid check strength.");
    else if (entry->key != 0 && entry->item == nullptr)
        ZR_ASSERT_FAIL("zr_cache_lib.check_entry: Data pointer NULL for non-zero key.");
    else if (entry->status > ZR_CACHE_LIB_INITIALISING)
        ZR_ASSERT_FAIL("zr_cache_lib.check_entry: Invalid entry status.");
    else {
        zr_link_check(const_cast<zr_link_t *>(&entry->link));
        zr_link_check(const_cast<zr_link_t *>(&entry->references));
        // The references are checked at guard strength only. A full reference check would check
        // the whole cache, which would come back here and never end.
        if (strength == ZR_CHECK_FULL)
            for (zr_link_t *l = zr_link_next(&entry->references, &entry->references); l != nullptr;
                 l = zr_link_next(&entry->references, l))
                zr_cache_lib_reference_check(reference_of(l), ZR_CHECK_GUARDS);
    }
}

// Moves an entry between lists and counts. Giving an entry the status it already has is valid: the
// count goes down and up again, and the entry moves to the front as the most recent.
void set_entry_status(zr_cache_lib_t *cache, zr_cache_lib_entry_t *entry, uint32_t status) {
    // The old count must be lowered while entry->status still names the old list.
    if (cache->counts[entry->status] == 0)
        ZR_ASSERT_FAIL("Link count underflow.");
    else
        --cache->counts[entry->status];
    zr_link_remove(&entry->link);
    entry->status = status;
    zr_link_insert_after(&cache->lists[status], &entry->link);
    ++cache->counts[status];
}

// The entry comes back on no list and uncounted; expand_cache does both. Only the header is
// zeroed, so the item bytes behind it are undefined until something is copied in.
zr_cache_lib_entry_t *new_entry(zr_cache_lib_t *cache) {
    auto *entry = static_cast<zr_cache_lib_entry_t *>(
        zr_mem_alloc(static_cast<uint32_t>(sizeof(zr_cache_lib_entry_t) + cache->item_size)));
    memset(static_cast<void *>(entry), 0, sizeof(zr_cache_lib_entry_t));
    entry->head_guard = ZR_CACHE_LIB_ENTRY_HEAD;
    entry->status = ZR_CACHE_LIB_FREE;
    zr_link_initialise(&entry->link);
    zr_link_initialise(&entry->references);
    entry->tail_guard = ZR_CACHE_LIB_ENTRY_TAIL;
    return entry;
}

// Adds one entry to the free list. The allocated count never falls, because entries return to the
// free list and their memory is released only by zr_cache_lib_destroy.
void expand_cache(zr_cache_lib_t *cache) {
    if (cache->allocated >= cache->maximum) {
        ZR_ASSERT_FAIL("zr_cache_lib.expand_cache: Cache at max size.");
        return;
    }
    zr_cache_lib_entry_t *entry = new_entry(cache);
    // New entries go to the back, so a recently dropped entry at the front is reused before an
    // untouched one.
    zr_link_insert_before(&cache->lists[ZR_CACHE_LIB_FREE], &entry->link);
    ++cache->counts[ZR_CACHE_LIB_FREE];
    ++cache->allocated;
}

// Takes an entry off the free list, gives it its item, key and status, and maps the key. Null
// means that the cache is at its maximum with nothing free.
zr_cache_lib_entry_t *assign_free_entry(zr_cache_lib_t *cache, uint64_t key, uint32_t status,
                                        void *item) {
    // At the maximum expand_cache adds nothing, and the null test below then catches the list that
    // is still empty.
    if (zr_link_is_empty(&cache->lists[ZR_CACHE_LIB_FREE]))
        expand_cache(cache);
    zr_cache_lib_entry_t *entry = front(cache, ZR_CACHE_LIB_FREE);
    if (entry == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib.assign_free_entry: Cache full.");
        return nullptr;
    }
    if (entry->status != ZR_CACHE_LIB_FREE)
        ZR_ASSERT_FAIL("zr_cache_lib.assign_free_entry: Cache entry inconsistent.");
    if (entry->iterators != 0)
        ZR_ASSERT_FAIL("zr_cache_lib.assign_free_entry: Cache entry inconsistent iterator count.");
    // A pointer cache keeps the caller's pointer itself. A copying cache takes item_size bytes
    // into the entry's own storage, and a null item leaves that storage as it was.
    if (cache->store_pointers != 0) {
        entry->item = item;
    } else {
        if (item != nullptr)
            memcpy(storage_of(entry), item, cache->item_size);
        entry->item = storage_of(entry);
    }
    entry->key = key;
    set_entry_status(cache, entry, status);
    // Key 0 means unkeyed and stays out of the table. A key that is already mapped is reported.
    if (key != 0 && zr_hash_table_insert_new(cache->keys, &key, &entry) == 0)
        ZR_ASSERT_FAIL("zr_cache_lib.assign_free_entry: Already mapped.");
    return entry;
}

// Unmaps the entry, detaches its references and frees it for reuse. The stored item is only
// forgotten, so in a pointer cache the caller must read entry->item beforehand or lose it.
void drop_entry(zr_cache_lib_t *cache, zr_cache_lib_entry_t *entry) {
    const uint64_t key = entry->key;
    if (entry->iterators != 0)
        ZR_ASSERT_FAIL("zr_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    // The key has to leave the table before it is zeroed below, or a lookup would still lead to
    // the free entry.
    if (zr_hash_table_remove(cache->keys, &key) == 0)
        ZR_ASSERT_FAIL("zr_cache_lib.drop_entry: Attempt to drop entry not in hash table.");
    // The references belong to their holders, so they are emptied rather than freed. Each holder
    // must still release its own, and the release then finds no entry to update.
    while (!zr_link_is_empty(&entry->references)) {
        zr_cache_lib_reference_t *r = reference_of(entry->references.next);
        zr_link_remove(&r->link);
        // Makes the link stand alone, so nothing in the reference leads back to the entry's list.
        zr_link_initialise(&r->link);
        r->entry = nullptr;
        r->item = nullptr;
    }
    if (!zr_link_is_empty(&entry->references))
        ZR_ASSERT_FAIL("zr_cache_lib.drop_entry: Error deleting reference");
    entry->key = 0;
    entry->item = nullptr;
    set_entry_status(cache, entry, ZR_CACHE_LIB_FREE);
}

// Does not change the status itself, so callers must first have put the entry into a referenced
// one.
zr_cache_lib_reference_t *create_reference(zr_cache_lib_t *cache, zr_cache_lib_entry_t *entry) {
    if (entry == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib.create_reference: Passed NULL entry.");
        return nullptr;
    }
    auto *r =
        static_cast<zr_cache_lib_reference_t *>(zr_mem_alloc(sizeof(zr_cache_lib_reference_t)));
    r->head_guard = ZR_CACHE_LIB_REFERENCE_HEAD;
    r->cache = cache;
    // Key and item are copied so that zr_cache_lib_reference_check can later compare them with the
    // entry.
    r->key = entry->key;
    r->item = entry->item;
    r->entry = entry;
    zr_link_initialise(&r->link);
    zr_link_insert_before(&entry->references, &r->link);
    r->tail_guard = ZR_CACHE_LIB_REFERENCE_TAIL;
    return r;
}

// The table's values are entry pointers, so a hit is a pointer to a pointer. An absent key gives
// null.
zr_cache_lib_entry_t *find(zr_cache_lib_t *cache, uint64_t key) {
    auto *found = static_cast<zr_cache_lib_entry_t **>(zr_hash_table_find(cache->keys, &key));
    return found == nullptr ? nullptr : *found;
}

// The first entry from status on, up to last, or NULL.
zr_cache_lib_entry_t *first_from(zr_cache_lib_t *cache, uint32_t status, uint32_t last) {
    for (uint32_t s = status; s <= last; ++s)
        if (zr_cache_lib_entry_t *e = front(cache, s))
            return e;
    return nullptr;
}

// Moves the iterator's pin. The old entry is unpinned before the new one is pinned, so standing on
// the same entry again leaves its count unchanged, and null merely lets go.
void stand_on(zr_cache_lib_iterator_t *iterator, zr_cache_lib_entry_t *entry) {
    if (iterator->current != nullptr)
        --iterator->current->iterators;
    iterator->current = entry;
    if (entry != nullptr)
        ++entry->iterators;
}

} // namespace

// Guard strength looks at the two guards, normal strength adds the sizes and list heads, and full
// strength walks every entry. A failed guard returns at once, because the remaining fields cannot
// be relied on.
void zr_cache_lib_check(const zr_cache_lib_t *cache, uint32_t strength) {
    if (cache == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_check: Cache is NULL.");
        return;
    }
    if (cache->head_guard != ZR_CACHE_LIB_HEAD) {
        ZR_ASSERT_FAIL("zr_cache_lib_check: Cache MAG1.");
        return;
    }
    if (cache->tail_guard != ZR_CACHE_LIB_TAIL) {
        ZR_ASSERT_FAIL("zr_cache_lib_check: Cache MAG2.");
        return;
    }
    if (strength == ZR_CHECK_GUARDS)
        return;
    if (strength != ZR_CHECK_NORMAL && strength != ZR_CHECK_FULL) {
        ZR_ASSERT_FAIL("zr_cache_lib_check: Invalid check strength.");
        return;
    }
    // Exactly one of the two holds: the cache stores pointers, or it has an item size.
    if (cache->store_pointers != 0 && cache->item_size != 0)
        ZR_ASSERT_FAIL("zr_cache_lib_check.Item size not zero, but storing pointers.");
    if (cache->store_pointers == 0 && cache->item_size == 0)
        ZR_ASSERT_FAIL("zr_cache_lib_check.Item size zero, but not storing pointers.");
    if (cache->allocated > cache->maximum)
        ZR_ASSERT_FAIL("zr_cache_lib_check: Cache too large.");
    for (uint32_t s = 0; s < ZR_CACHE_LIB_STATUSES; ++s)
        zr_link_check(const_cast<zr_link_t *>(&cache->lists[s]));
    if (strength != ZR_CHECK_FULL)
        return;
    // Each entry must carry the status of the list it stands on, and the walk must find as many
    // entries as the stored count says.
    for (uint32_t s = 0; s < ZR_CACHE_LIB_STATUSES; ++s) {
        uint32_t n = 0;
        const zr_link_t *head = &cache->lists[s];
        for (zr_link_t *l = zr_link_next(head, head); l != nullptr; l = zr_link_next(head, l)) {
            const zr_cache_lib_entry_t *e = entry_of(l);
            check_entry(e, ZR_CHECK_FULL);
            if (e->status != s)
                ZR_ASSERT_FAIL("zr_cache_lib.check_entries: Entry has wrong status.");
            ++n;
        }
        if (n != cache->counts[s])
            ZR_ASSERT_FAIL("Actual link count does not match stored value.");
    }
}

void zr_cache_lib_reference_check(const zr_cache_lib_reference_t *reference, uint32_t strength) {
    if (reference == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_reference_check: Reference is NULL.");
        return;
    }
    if (reference->head_guard != ZR_CACHE_LIB_REFERENCE_HEAD) {
        ZR_ASSERT_FAIL("zr_cache_lib_reference_check: Cache reference MAG1.");
        return;
    }
    if (reference->tail_guard != ZR_CACHE_LIB_REFERENCE_TAIL) {
        ZR_ASSERT_FAIL("zr_cache_lib_reference_check: Cache reference MAG2.");
        return;
    }
    // The cache is checked at the same strength, so even a guard check of a reference reads its
    // cache.
    zr_cache_lib_check(reference->cache, strength);
    if (strength == ZR_CHECK_GUARDS)
        return;
    if (strength != ZR_CHECK_NORMAL && strength != ZR_CHECK_FULL) {
        ZR_ASSERT_FAIL("zr_cache_lib_refernece_check: Invalid check strength.");
        return;
    }
    const zr_cache_lib_entry_t *e = reference->entry;
    // drop_entry clears the entry and the item together, so one without the other is an error. A
    // detached reference has neither and passes every test here.
    if (e != nullptr && reference->item == nullptr)
        ZR_ASSERT_FAIL("zr_cache_lib_reference_check: Entry valid, but item pointer invalid.");
    else if (e == nullptr && reference->item != nullptr)
        ZR_ASSERT_FAIL("zr_cache_lib_reference_check: Item valid, but entry pointer invalid.");
    else if (e != nullptr && e->key == 0 && e->status != ZR_CACHE_LIB_INITIALISING)
        ZR_ASSERT_FAIL("zr_cache_lib_reference_check: Key zero, but entry not Initialising.");
    else if (e != nullptr && e->key != reference->key)
        ZR_ASSERT_FAIL("zr_cache_lib_reference_check: Referenced entry key mismatch.");
    else if (e != nullptr && e->status != ZR_CACHE_LIB_REFERENCED &&
             e->status != ZR_CACHE_LIB_LOCKED_REFERENCED && e->status != ZR_CACHE_LIB_INITIALISING)
        ZR_ASSERT_FAIL("zr_cache_lib_reference_check: Referenced entry status error.");
}

// At guard strength this stops before the cache and the current entry are looked at.
void zr_cache_lib_iterator_check(const zr_cache_lib_iterator_t *iterator, uint32_t strength) {
    if (iterator == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_iterator_check: Iterator is NULL.");
        return;
    }
    if (iterator->head_guard != ZR_CACHE_LIB_ITERATOR_HEAD) {
        ZR_ASSERT_FAIL("zr_cache_lib_iterator_check: Cache iterator MAG1.");
        return;
    }
    if (iterator->tail_guard != ZR_CACHE_LIB_ITERATOR_TAIL) {
        ZR_ASSERT_FAIL("zr_cache_lib_iterator_check: Cache iterator MAG2.");
        return;
    }
    if (strength == ZR_CHECK_GUARDS)
        return;
    if (strength != ZR_CHECK_NORMAL && strength != ZR_CHECK_FULL) {
        ZR_ASSERT_FAIL("zr_cache_lib_iterator_check: Invalid check strength.");
        return;
    }
    zr_cache_lib_check(iterator->cache, strength);
    if (iterator->current != nullptr) {
        check_entry(iterator->current, strength);
        // The iterator itself accounts for at least one, through stand_on.
        if (iterator->current->iterators == 0)
            ZR_ASSERT_FAIL("zr_cache_lib_iterator_check: Entry invalid for iterator.");
    }
    if (iterator->last_status > ZR_CACHE_LIB_LOCKED_REFERENCED)
        ZR_ASSERT_FAIL("zr_cache_lib_iterator_check: Last status invalid.");
}

// Allocates the minimum number of entries up front; the others are added one at a time when an
// insert finds nothing free.
zr_cache_lib_t *zr_cache_lib_create(uint32_t store_pointers, uint32_t item_size, uint32_t minimum,
                                    uint32_t maximum) {
    if (minimum > maximum)
        ZR_ASSERT_FAIL("zr_cache_lib_create: Minimum entries less than maximum entries.");
    if (maximum < 1)
        ZR_ASSERT_FAIL("zr_cache_lib_create: Maximum entries less than 1.");
    auto *cache = static_cast<zr_cache_lib_t *>(zr_mem_alloc(sizeof(zr_cache_lib_t)));
    memset(static_cast<void *>(cache), 0, sizeof *cache);
    cache->head_guard = ZR_CACHE_LIB_HEAD;
    cache->store_pointers = store_pointers;
    cache->item_size = store_pointers != 0 ? 0 : item_size;
    // Raises the maximum when it is the smaller: a minimum of 10 with a maximum of 4 gives 10, so
    // the loop below can allocate all of its entries.
    cache->maximum = maximum < minimum ? minimum : maximum;
    for (zr_link_t &l : cache->lists)
        zr_link_initialise(&l);
    cache->keys = zr_hash_table_create(minimum, sizeof(uint64_t), sizeof(zr_cache_lib_entry_t *));
    cache->tail_guard = ZR_CACHE_LIB_TAIL;
    for (uint32_t i = 0; i < minimum; ++i)
        expand_cache(cache);
    if (cache->allocated != minimum)
        ZR_ASSERT_FAIL("zr_cache_lib_create: Wrong size.");
    return cache;
}

// Empties the other lists into the free list, then frees every entry from there. Iterators must be
// destroyed first, since drop_entry reports pinned entries. Pointers still stored are not freed,
// so a pointer cache's owner has to take its items out beforehand.
void zr_cache_lib_destroy(zr_cache_lib_t *cache) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    // Starts past the free list. Each drop moves the front entry there, which is what brings the
    // inner loop to its end.
    for (uint32_t s = 1; s < ZR_CACHE_LIB_STATUSES; ++s)
        while (zr_cache_lib_entry_t *e = front(cache, s))
            drop_entry(cache, e);
    while (zr_cache_lib_entry_t *e = front(cache, ZR_CACHE_LIB_FREE)) {
        zr_link_remove(&e->link);
        e->head_guard = ZR_CACHE_LIB_ENTRY_HEAD_DEAD;
        e->tail_guard = ZR_CACHE_LIB_ENTRY_TAIL_DEAD;
        zr_mem_free(e);
    }
    zr_hash_table_destroy(cache->keys);
    cache->head_guard = ZR_CACHE_LIB_HEAD_DEAD;
    cache->tail_guard = ZR_CACHE_LIB_TAIL_DEAD;
    zr_mem_free(cache);
}

// Hands the same reference back through the result and the parameter. The parameter is cleared
// early, so it is null when the key is zero or the cache is full.
zr_cache_lib_reference_t *zr_cache_lib_insert(zr_cache_lib_t *cache, uint64_t key, void *item,
                                              zr_cache_lib_reference_t **reference) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    if (reference == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_insert: NULL reference handle.");
        return nullptr;
    }
    *reference = nullptr;
    if (key == 0) {
        ZR_ASSERT_FAIL("zr_cache_lib_insert: Zero key");
        return nullptr;
    }
    zr_cache_lib_entry_t *entry = assign_free_entry(cache, key, ZR_CACHE_LIB_REFERENCED, item);
    if (entry == nullptr)
        return nullptr;
    *reference = create_reference(cache, entry);
    return *reference;
}

// A missing key is an ordinary outcome, answered with a null reference and no assertion.
void zr_cache_lib_get_reference(zr_cache_lib_t *cache, uint64_t key,
                                zr_cache_lib_reference_t **reference) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    if (reference == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_get_reference: Passed NULL handle for reference.");
        return;
    }
    *reference = nullptr;
    zr_cache_lib_entry_t *entry = find(cache, key);
    if (entry == nullptr)
        return;
    // Referencing must not undo a lock, so a locked entry goes to the locked referenced list.
    // Setting the status also moves an already referenced entry to the front, which marks it as
    // recently used.
    const bool locked = entry->status == ZR_CACHE_LIB_LOCKED_UNREFERENCED ||
                        entry->status == ZR_CACHE_LIB_LOCKED_REFERENCED;
    set_entry_status(cache, entry,
                     locked ? ZR_CACHE_LIB_LOCKED_REFERENCED : ZR_CACHE_LIB_REFERENCED);
    *reference = create_reference(cache, entry);
}

void zr_cache_lib_release_reference(zr_cache_lib_reference_t *reference) {
    zr_cache_lib_reference_check(reference, ZR_CHECK_NORMAL);
    zr_cache_lib_t *cache = reference->cache;
    // The entry is null if it was dropped while this reference was held; then only the reference
    // remains to be freed.
    if (zr_cache_lib_entry_t *entry = reference->entry) {
        zr_link_remove(&reference->link);
        // Only the last release changes the status: with two references the first just unlinks
        // itself. The entry then enters its unreferenced list at the front, so
        // zr_cache_lib_get_lowest reaches it after the older ones.
        if (zr_link_is_empty(&entry->references)) {
            if (entry->status == ZR_CACHE_LIB_REFERENCED)
                set_entry_status(cache, entry, ZR_CACHE_LIB_UNREFERENCED);
            else if (entry->status == ZR_CACHE_LIB_LOCKED_REFERENCED)
                set_entry_status(cache, entry, ZR_CACHE_LIB_LOCKED_UNREFERENCED);
            else
                ZR_ASSERT_FAIL("Reference to unreferenced cache entry.");
        }
    }
    reference->head_guard = ZR_CACHE_LIB_REFERENCE_HEAD_DEAD;
    reference->tail_guard = ZR_CACHE_LIB_REFERENCE_TAIL_DEAD;
    zr_mem_free(reference);
}

// The copy is a separate reference that needs its own release. Making it does not refresh the
// entry's place in its list. A detached reference cannot be copied.
zr_cache_lib_reference_t *zr_cache_lib_reference_create_copy(zr_cache_lib_reference_t *reference) {
    zr_cache_lib_reference_check(reference, ZR_CHECK_NORMAL);
    if (reference->entry == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_reference_create_copy: Invalid reference passed in.");
        return nullptr;
    }
    return create_reference(reference->cache, reference->entry);
}

void *zr_cache_lib_reference_get_item(zr_cache_lib_reference_t *reference) {
    zr_cache_lib_reference_check(reference, ZR_CHECK_NORMAL);
    // Null once the entry has been dropped, even though the reference itself is still held.
    return reference->item;
}

// Puts the entry where zr_cache_lib_get_lowest does not look. Locks are not counted, so one unlock
// undoes any number of them. A detached reference is ignored.
void zr_cache_lib_lock(zr_cache_lib_reference_t *reference) {
    zr_cache_lib_reference_check(reference, ZR_CHECK_NORMAL);
    if (reference->entry != nullptr)
        set_entry_status(reference->cache, reference->entry, ZR_CACHE_LIB_LOCKED_REFERENCED);
}

// Works by key, so an entry can be unlocked after its last reference is gone. Whether it is
// referenced is preserved.
void zr_cache_lib_unlock_key(zr_cache_lib_t *cache, uint64_t key) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    zr_cache_lib_entry_t *entry = find(cache, key);
    if (entry == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_unlock_key: Attempt to unlock non-present entry.");
        return;
    }
    if (entry->status == ZR_CACHE_LIB_LOCKED_REFERENCED)
        set_entry_status(cache, entry, ZR_CACHE_LIB_REFERENCED);
    else if (entry->status == ZR_CACHE_LIB_LOCKED_UNREFERENCED)
        set_entry_status(cache, entry, ZR_CACHE_LIB_UNREFERENCED);
    else
        ZR_ASSERT_FAIL("zr_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
}

namespace {

// Each entry goes to the front of the target list, so their order is reversed: A, B, C arrive as
// C, B, A, ahead of what was there.
void move_list(zr_cache_lib_t *cache, uint32_t from, uint32_t to) {
    // With equal lists each entry would return to the front it was taken from, and the loop below
    // would not end.
    if (from == to) {
        ZR_ASSERT_FAIL("zr_cache_lib.move_list: Attempt to set status to itself.");
        return;
    }
    while (zr_cache_lib_entry_t *e = front(cache, from))
        set_entry_status(cache, e, to);
}

} // namespace

void zr_cache_lib_unlock_all(zr_cache_lib_t *cache) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    move_list(cache, ZR_CACHE_LIB_LOCKED_REFERENCED, ZR_CACHE_LIB_REFERENCED);
    move_list(cache, ZR_CACHE_LIB_LOCKED_UNREFERENCED, ZR_CACHE_LIB_UNREFERENCED);
}

// Picks the unlocked entry that was left alone longest, preferring unreferenced ones. Referenced
// entries are considered only when allowed and no unreferenced one exists. Null means that there
// is no candidate.
void zr_cache_lib_get_lowest(zr_cache_lib_t *cache, uint32_t allow_referenced,
                             zr_cache_lib_reference_t **reference) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    if (reference == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_get_lowest: Passed NULL handle.");
        return;
    }
    *reference = nullptr;
    zr_cache_lib_entry_t *entry = back(cache, ZR_CACHE_LIB_UNREFERENCED);
    if (entry == nullptr && allow_referenced != 0)
        entry = back(cache, ZR_CACHE_LIB_REFERENCED);
    if (entry == nullptr)
        return;
    set_entry_status(cache, entry, ZR_CACHE_LIB_REFERENCED);
    // set_entry_status has just put the entry at the front; this returns it to the back, so being
    // picked does not make it look recently used.
    zr_link_move_before(&cache->lists[ZR_CACHE_LIB_REFERENCED], &entry->link);
    *reference = create_reference(cache, entry);
}

// Gives the stored pointer back to the caller and ends both the entry and this reference. Other
// references to the entry remain, but are detached. Copying caches are refused, as their item
// lives in storage that will be reused.
void zr_cache_lib_drop_release(zr_cache_lib_reference_t *reference, void **item) {
    zr_cache_lib_reference_check(reference, ZR_CHECK_NORMAL);
    zr_cache_lib_t *cache = reference->cache;
    if (cache->store_pointers == 0) {
        ZR_ASSERT_FAIL("zr_cache_lib_drop_release: Attempt to drop non-pointer entry.");
        return;
    }
    if (item == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_drop_release: NULL data handle.");
        return;
    }
    *item = reference->item;
    // The item had to be read first, because this clears it in the reference too. With the entry
    // gone, the release below only frees the reference.
    if (reference->entry != nullptr)
        drop_entry(cache, reference->entry);
    zr_cache_lib_release_reference(reference);
}

// The same hand-over without a reference in hand. An absent key leaves *item null and raises no
// assertion.
void zr_cache_lib_drop_release_key(zr_cache_lib_t *cache, uint64_t key, void **item) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    if (item == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_drop_release_key: NULL data handle.");
        return;
    }
    if (cache->store_pointers == 0) {
        ZR_ASSERT_FAIL("zr_cache_lib_drop_release_key: Attempt to drop non entry.");
        return;
    }
    *item = nullptr;
    zr_cache_lib_entry_t *entry = find(cache, key);
    if (entry == nullptr)
        return;
    *item = entry->item;
    drop_entry(cache, entry);
}

// Walks the lists from first_status to last_status in numeric order, each from its most recently
// moved entry. Free entries and those still initialising lie outside the allowed range. The caller
// must destroy the iterator to release its pin.
zr_cache_lib_iterator_t *zr_cache_lib_get_first_reference(zr_cache_lib_t *cache,
                                                          uint32_t first_status,
                                                          uint32_t last_status) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    if (first_status < 1)
        ZR_ASSERT_FAIL("zr_cache_lib_get_first_reference: first_status too low.");
    if (last_status > ZR_CACHE_LIB_LOCKED_REFERENCED)
        ZR_ASSERT_FAIL("zr_cache_lib_get_first_reference: last_status too high.");
    if (first_status > last_status)
        ZR_ASSERT_FAIL("zr_cache_lib_get_first_reference: first_status > last_status.");
    auto *iterator =
        static_cast<zr_cache_lib_iterator_t *>(zr_mem_alloc(sizeof(zr_cache_lib_iterator_t)));
    iterator->head_guard = ZR_CACHE_LIB_ITERATOR_HEAD;
    iterator->first_status = first_status;
    iterator->last_status = last_status;
    iterator->cache = cache;
    // Must be set before stand_on, which would otherwise lower the pin count of whatever the fresh
    // memory points to.
    iterator->current = nullptr;
    iterator->tail_guard = ZR_CACHE_LIB_ITERATOR_TAIL;
    stand_on(iterator, first_from(cache, first_status, last_status));
    return iterator;
}

void *zr_cache_lib_iterator_get_item(zr_cache_lib_iterator_t *iterator) {
    zr_cache_lib_iterator_check(iterator, ZR_CHECK_NORMAL);
    return iterator->current == nullptr ? nullptr : iterator->current->item;
}

void zr_cache_lib_iterator_next(zr_cache_lib_iterator_t *iterator) {
    zr_cache_lib_iterator_check(iterator, ZR_CHECK_NORMAL);
    zr_cache_lib_entry_t *current = iterator->current;
    if (current == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_iterator_next: Iterator already at end.");
        return;
    }
    zr_cache_lib_t *cache = iterator->cache;
    // The entry's present status is used, so if it was moved since the last step, the walk goes on
    // from its new place.
    const uint32_t s = current->status;
    zr_cache_lib_entry_t *next = entry_of(zr_link_next(&cache->lists[s], &current->link));
    // At the end of a list the later ones are tried in turn: leaving status 1 with last_status 3
    // looks at 2 and then 3. Null puts the iterator at its end.
    if (next == nullptr && s < iterator->last_status)
        next = first_from(cache, s + 1, iterator->last_status);
    stand_on(iterator, next);
}

// Also works from the end, and lets go of the entry it stood on.
void zr_cache_lib_iterator_rewind(zr_cache_lib_iterator_t *iterator) {
    zr_cache_lib_iterator_check(iterator, ZR_CHECK_NORMAL);
    stand_on(iterator, first_from(iterator->cache, iterator->first_status, iterator->last_status));
}

// Drops the current entry and leaves the iterator on the one after it. The item goes to the caller
// for a pointer cache; for a copying cache *item becomes null, as the storage is about to be
// reused.
void zr_cache_lib_iterator_drop(zr_cache_lib_iterator_t *iterator, void **item) {
    zr_cache_lib_iterator_check(iterator, ZR_CHECK_NORMAL);
    zr_cache_lib_t *cache = iterator->cache;
    if (cache->store_pointers != 0 && item == nullptr) {
        ZR_ASSERT_FAIL("zr_cache_lib_iterator_drop: NULL data handle for pointer cache.");
        return;
    }
    zr_cache_lib_entry_t *former = iterator->current;
    // The iterator must move off before the drop, because its pin would be reported and the
    // entry's link is about to join the free list.
    zr_cache_lib_iterator_next(iterator);
    if (former == nullptr)
        return;
    if (item != nullptr)
        *item = cache->store_pointers != 0 ? former->item : nullptr;
    drop_entry(cache, former);
}

void zr_cache_lib_iterator_destroy(zr_cache_lib_iterator_t *iterator) {
    zr_cache_lib_iterator_check(iterator, ZR_CHECK_GUARDS);
    // Releases the pin, so that the entry can be dropped afterwards.
    stand_on(iterator, nullptr);
    iterator->head_guard = ~ZR_CACHE_LIB_ITERATOR_HEAD;
    iterator->tail_guard = ~ZR_CACHE_LIB_ITERATOR_TAIL;
    zr_mem_free(iterator);
}

uint32_t zr_cache_lib_get_locked_count(zr_cache_lib_t *cache) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    return cache->counts[ZR_CACHE_LIB_LOCKED_UNREFERENCED] +
           cache->counts[ZR_CACHE_LIB_LOCKED_REFERENCED];
}

uint32_t zr_cache_lib_get_allocated_count(zr_cache_lib_t *cache) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    return cache->allocated;
}

uint32_t zr_cache_lib_get_max_entries(zr_cache_lib_t *cache) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    return cache->maximum;
}

uint32_t zr_cache_lib_get_available_count(zr_cache_lib_t *cache) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    // Counts free entries and those not yet allocated: a maximum of 10 with 6 allocated and 2 of
    // them free gives 6.
    return cache->counts[ZR_CACHE_LIB_FREE] + (cache->maximum - cache->allocated);
}

// Unreferenced entries still occupy their places, so a full cache needs an entry dropped before
// the next insert.
bool zr_cache_lib_is_full(zr_cache_lib_t *cache) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    return cache->allocated == cache->maximum && cache->counts[ZR_CACHE_LIB_FREE] == 0;
}

bool zr_cache_lib_is_empty(zr_cache_lib_t *cache) {
    zr_cache_lib_check(cache, ZR_CHECK_NORMAL);
    // The free list is skipped, so a new cache counts as empty despite the entries allocated up
    // front.
    for (uint32_t s = 1; s < ZR_CACHE_LIB_STATUSES; ++s)
        if (cache->counts[s] != 0)
            return false;
    return true;
}
