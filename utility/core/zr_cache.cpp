// Keyed caches: the key map to entries in frames of a frame cache, the entry list in ageing
// order, and the iterators over it.
#include "utility/core/zr_cache.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_string.h"

#include <cstddef>
#include <cstring>

namespace {

// An entry fills one frame: its link, its use count, then the data.
struct entry_t {
    zr_link_t link;
    uint32_t uses; // LFU only
};
// The data keeps the alignment of a pointer.
constexpr uint32_t data_offset = sizeof(entry_t);
static_assert(data_offset % alignof(void *) == 0);

// Frames are rounded up to the entry's alignment, so that every frame of a slab, not only the
// first, holds its link where a pointer may stand.
uint64_t frame_bytes(uint32_t data_size) {
    constexpr uint64_t align = alignof(entry_t);
    return (data_offset + uint64_t{data_size} + align - 1) / align * align;
}

uint8_t *data_of(entry_t *entry) {
    return reinterpret_cast<uint8_t *>(entry) + data_offset;
}
entry_t *entry_of_data(void *data) {
    return reinterpret_cast<entry_t *>(static_cast<uint8_t *>(data) - data_offset);
}
entry_t *entry_of_link(zr_link_t *link) {
    return reinterpret_cast<entry_t *>(reinterpret_cast<uint8_t *>(link) - offsetof(entry_t, link));
}

entry_t *find(const zr_cache_t *cache, const void *key) {
    const void *value = zr_hash_table_find(cache->key_map, key);
    if (value == nullptr)
        return nullptr;
    entry_t *entry;
    memcpy(&entry, value, sizeof entry);
    return entry;
}

void add_slab(zr_cache_t *cache) {
    uint64_t bytes = uint64_t{cache->n} * frame_bytes(cache->data_size);
    ZR_ASSERT(bytes <= UINT32_MAX, "Cache slab too large.");
    uint32_t size = zr_mem_cache_bytes_for(cache->frames, cache->n);
    zr_mem_cache_add_slab(cache->frames, zr_mem_alloc(size), size);
    // The key map holds an entry for every frame without growing, so that zr_cache_try_put,
    // which never grows it, can use every frame a slab added.
    const uint64_t frames = zr_mem_cache_frame_count(cache->frames);
    if (cache->key_map->grow_threshold <= frames)
        zr_hash_table_reserve(cache->key_map, static_cast<uint32_t>(frames));
}

// The new key's entry in a free frame, linked at the back and aged; false without a frame.
bool insert(zr_cache_t *cache, const void *key, const void *data, bool may_grow) {
    auto *entry = static_cast<entry_t *>(zr_mem_cache_allocate(cache->frames));
    if (entry == nullptr) {
        if (!may_grow)
            return false;
        add_slab(cache);
        entry = static_cast<entry_t *>(zr_mem_cache_allocate(cache->frames));
    }
    entry->uses = 0;
    memcpy(data_of(entry), data, cache->data_size);
    if (may_grow) {
        zr_hash_table_insert(cache->key_map, key, &entry);
    } else if (zr_hash_table_insert_no_grow(cache->key_map, key, &entry, nullptr) == 0) {
        ZR_ASSERT_FAIL("Failed to add entry.");
        zr_mem_cache_free(cache->frames, entry);
        return false;
    }
    zr_link_insert_before(&cache->entries, &entry->link);
    zr_cache_touch(cache, data_of(entry));
    return true;
}

} // namespace

void zr_cache_check(const zr_cache_t *cache) {
    if (cache == nullptr) {
        ZR_ASSERT_FAIL("Cache is NULL.");
        return;
    }
    ZR_ASSERT(cache->head_guard == ZR_CACHE_HEAD, "Cache MAG1.");
    ZR_ASSERT(cache->tail_guard == ZR_CACHE_TAIL, "Cache MAG2.");
}

void zr_cache_iterator_check(const zr_cache_iterator_t *iterator) {
    if (iterator == nullptr) {
        ZR_ASSERT_FAIL("Cache Iterator is NULL.");
        return;
    }
    ZR_ASSERT(iterator->head_guard == ZR_CACHE_ITERATOR_HEAD, "Cache Iterator MAG1.");
    ZR_ASSERT(iterator->tail_guard == ZR_CACHE_ITERATOR_TAIL, "Cache Iterator MAG2.");
}

zr_cache_t *zr_cache_create(uint32_t n, uint32_t key_size, uint32_t data_size, uint32_t algorithm) {
    if (n == 0) {
        ZR_ASSERT_FAIL("Attempt to create 0 size cache!");
        n = 1;
    }
    if (algorithm > ZR_CACHE_NONE)
        ZR_ASSERT_FAIL("Unknown cache aging algorithm.");
    auto *cache = static_cast<zr_cache_t *>(zr_mem_alloc(sizeof(zr_cache_t)));
    cache->head_guard = ZR_CACHE_HEAD;
    cache->algorithm = algorithm;
    // The map's values are entry addresses, as wide as a pointer.
    cache->key_map = zr_hash_table_create(n, key_size, sizeof(entry_t *));
    ZR_ASSERT(frame_bytes(data_size) <= UINT32_MAX, "Cache slab too large.");
    cache->frames = zr_mem_cache_create(static_cast<uint32_t>(frame_bytes(data_size)));
    cache->n = n;
    cache->key_size = key_size;
    cache->data_size = data_size;
    zr_link_initialise(&cache->entries);
    cache->tail_guard = ZR_CACHE_TAIL;
    add_slab(cache);
    return cache;
}

void zr_cache_destroy(zr_cache_t *cache) {
    zr_cache_check(cache);
    while (!zr_link_is_empty(&cache->entries)) {
        zr_link_t *link = cache->entries.next;
        zr_link_remove(link);
        zr_mem_cache_free(cache->frames, entry_of_link(link));
    }
    while (void *slab = zr_mem_cache_remove_empty_slab(cache->frames))
        zr_mem_free(slab);
    zr_mem_cache_destroy(cache->frames);
    zr_hash_table_destroy(cache->key_map);
    cache->head_guard = ZR_CACHE_HEAD_DEAD;
    cache->tail_guard = ZR_CACHE_TAIL_DEAD;
    zr_mem_free(cache);
}

void zr_cache_touch(zr_cache_t *cache, void *data) {
    entry_t *entry = entry_of_data(data);
    zr_link_t *head = &cache->entries;
    switch (cache->algorithm) {
    case ZR_CACHE_LRU:
        zr_link_remove(&entry->link);
        zr_link_insert_after(head, &entry->link);
        return;
    case ZR_CACHE_LFU: {
        const uint32_t c = ++entry->uses;
        if (head->next == &entry->link)
            return;
        zr_link_t *at = entry->link.previous;
        if (at == nullptr) {
            ZR_ASSERT_FAIL("Unable to find previous link in LFU.");
            return;
        }
        if (entry_of_link(at)->uses >= c)
            return;
        // Frontwards over the entries used less than this one.
        while (at != head && entry_of_link(at)->uses < c)
            at = at->previous;
        zr_link_remove(&entry->link);
        if (at == head)
            zr_link_insert_after(head, &entry->link);
        else
            zr_link_insert_before(at, &entry->link); // in front of the one used as much or more
        return;
    }
    case ZR_CACHE_NONE:
        return;
    default:
        ZR_ASSERT_FAIL("Unknown cache age algorithm!");
        return;
    }
}

void zr_cache_put(zr_cache_t *cache, const void *key, const void *data) {
    zr_cache_check(cache);
    if (entry_t *entry = find(cache, key)) {
        memcpy(data_of(entry), data, cache->data_size);
        zr_cache_touch(cache, data_of(entry));
        return;
    }
    insert(cache, key, data, true);
}

int zr_cache_try_put(zr_cache_t *cache, const void *key, const void *data) {
    zr_cache_check(cache);
    if (entry_t *entry = find(cache, key)) {
        memcpy(data_of(entry), data, cache->data_size);
        zr_cache_touch(cache, data_of(entry));
        return 1;
    }
    return insert(cache, key, data, false) ? 1 : 0;
}

void *zr_cache_get(zr_cache_t *cache, const void *key) {
    zr_cache_check(cache);
    entry_t *entry = find(cache, key);
    if (entry == nullptr)
        return nullptr;
    zr_cache_touch(cache, data_of(entry));
    return data_of(entry);
}

void *zr_cache_peek(zr_cache_t *cache, const void *key) {
    zr_cache_check(cache);
    entry_t *entry = find(cache, key);
    return entry != nullptr ? data_of(entry) : nullptr;
}

void *zr_cache_remove(zr_cache_t *cache, const void *key) {
    zr_cache_check(cache);
    entry_t *entry = find(cache, key);
    if (entry == nullptr) {
        ZR_ASSERT_FAIL("Attempt to remove non-existent key.");
        return nullptr;
    }
    if (zr_hash_table_remove(cache->key_map, key) == 0)
        ZR_ASSERT_FAIL("Cache item not found in hash table.");
    zr_link_remove(&entry->link);
    zr_mem_cache_free(cache->frames, entry);
    return data_of(entry);
}

uint64_t zr_cache_capacity(zr_cache_t *cache) {
    zr_cache_check(cache);
    return zr_mem_cache_frame_count(cache->frames);
}

uint64_t zr_cache_count(zr_cache_t *cache) {
    zr_cache_check(cache);
    return zr_mem_cache_allocated_count(cache->frames);
}

uint64_t zr_cache_memory_size(zr_cache_t *cache) {
    zr_cache_check(cache);
    // In 64 bits: a cache of more than 4 GiB is an ordinary size, not an overflow.
    uint64_t size = sizeof(zr_cache_t);
    const uint64_t hash = zr_hash_table_memory_size(cache->key_map);
    if (hash > UINT64_MAX - size)
        ZR_ASSERT_FAIL("UWIDE overflow detected adding hash memory.");
    size += hash;
    const uint64_t frames = zr_mem_cache_memory_size(cache->frames);
    if (frames > UINT64_MAX - size)
        ZR_ASSERT_FAIL("UWIDE overflow detected adding data memory.");
    return size + frames;
}

uint32_t zr_cache_algorithm_from_name(const char *name) {
    if (zr_string_equal(name, "LRU", ZR_CASE_INSENSITIVE))
        return ZR_CACHE_LRU;
    if (zr_string_equal(name, "LFU", ZR_CASE_INSENSITIVE))
        return ZR_CACHE_LFU;
    if (zr_string_equal(name, "None", ZR_CASE_INSENSITIVE))
        return ZR_CACHE_NONE;
    return ZR_CACHE_UNKNOWN;
}

const char *zr_cache_algorithm_name(uint32_t algorithm) {
    switch (algorithm) {
    case ZR_CACHE_LRU:
        return "LRU";
    case ZR_CACHE_LFU:
        return "LFU";
    case ZR_CACHE_NONE:
        return "None";
    default:
        ZR_ASSERT_FAIL("Unknown cache enumeration!");
        return nullptr;
    }
}

void zr_cache_iterator_initialise(zr_cache_t *cache, uint32_t direction,
                                  zr_cache_iterator_t *iterator) {
    zr_cache_check(cache);
    iterator->head_guard = ZR_CACHE_ITERATOR_HEAD;
    iterator->cache = cache;
    iterator->direction = direction;
    iterator->tail_guard = ZR_CACHE_ITERATOR_TAIL;
    switch (direction) {
    case ZR_CACHE_FROM_FRONT:
        iterator->current = cache->entries.next;
        break;
    case ZR_CACHE_FROM_BACK:
        iterator->current = cache->entries.previous;
        break;
    default:
        ZR_ASSERT_FAIL("Unknown iteration type.");
        iterator->current = &cache->entries;
        break;
    }
}

zr_cache_iterator_t *zr_cache_iterator_create(zr_cache_t *cache, uint32_t direction) {
    auto *iterator = static_cast<zr_cache_iterator_t *>(zr_mem_alloc(sizeof(zr_cache_iterator_t)));
    zr_cache_iterator_initialise(cache, direction, iterator);
    return iterator;
}

void *zr_cache_iterator_next(zr_cache_iterator_t *iterator) {
    zr_cache_iterator_check(iterator);
    zr_link_t *link = iterator->current;
    if (link == &iterator->cache->entries)
        return nullptr;
    iterator->current = iterator->direction == ZR_CACHE_FROM_BACK ? link->previous : link->next;
    return data_of(entry_of_link(link));
}

void zr_cache_iterator_finalise(zr_cache_iterator_t *iterator) {
    zr_cache_iterator_check(iterator);
    iterator->cache = nullptr;
    iterator->current = nullptr;
    iterator->direction = 0;
    iterator->head_guard = ZR_CACHE_ITERATOR_HEAD_DEAD;
    iterator->tail_guard = ZR_CACHE_ITERATOR_TAIL_DEAD;
}

void zr_cache_iterator_destroy(zr_cache_iterator_t *iterator) {
    zr_cache_iterator_finalise(iterator);
    zr_mem_free(iterator);
}
