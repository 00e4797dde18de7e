// Mutex spaces.
#include "utility/core/zr_mutex_space.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_locked.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Gives each key its own mutex, found through a hash table of pointers to records. The shared
// mutex main guards the table and the spares: finding a known key takes a shared hold, while
// adding or retiring a record takes an exclusive one. A record's reference count keeps it in the
// table while a thread holds or waits for its mutex, although main has been let go by then.
// Unlocks are counted, and the one that reaches the threshold moves unreferenced records back to
// the spares, ready for other keys.
constexpr uint32_t DEAD_HEAD = 0x3FBEDD50;
constexpr uint32_t DEAD_TAIL = 0x64C1D33E;
constexpr uint32_t RECORD_FREED = 0xAFA3C7D0;

// Makes a record with a reference count of 0, which is what the spares must hold. A shared mutex
// keeps the name by pointer, so the text in space->record_name has to outlive the records.
zr_mutex_space_record_t *new_record(zr_mutex_space_t *space) {
    auto *record =
        static_cast<zr_mutex_space_record_t *>(zr_mem_alloc(sizeof(zr_mutex_space_record_t)));
    memset(static_cast<void *>(record), 0, sizeof *record);
    const char *name = zr_rope_text(&space->record_name);
    bool made = space->kind == ZR_MUTEX_SPACE_SHARED
                    ? zr_mutex_shared_initialise(&record->shared, name, space->record_rank)
                    : zr_mutex_initialise(&record->plain, name, space->record_rank) != 0;
    if (!made) {
        zr_mem_free(record);
        return nullptr;
    }
    record->head_guard = ZR_MUTEX_SPACE_RECORD_HEAD;
    return record;
}

// The kind says which union member was initialised, so it must not change during the life of the
// space.
void free_record(zr_mutex_space_t *space, zr_mutex_space_record_t *record) {
    if (space->kind == ZR_MUTEX_SPACE_SHARED)
        zr_mutex_shared_finalise(&record->shared);
    else
        zr_mutex_finalise(&record->plain);
    record->head_guard = RECORD_FREED;
    zr_mem_free(record);
}

// The table's value slot holds the bytes of a record pointer, not the record itself. Copying them
// out makes no demand on the slot's alignment.
zr_mutex_space_record_t *record_of(const void *value) {
    zr_mutex_space_record_t *record;
    memcpy(&record, value, sizeof record);
    return record;
}

void free_spares(zr_mutex_space_t *space) {
    while (object_pool_count(space->spares) > 0) {
        void *object = nullptr;
        object_pool_get_object(space->spares, &object);
        auto *record = static_cast<zr_mutex_space_record_t *>(object);
        if (record->references != 0)
            ZR_ASSERT_FAIL("Mutex from pool has non-zero refcount.");
        free_record(space, record);
    }
}

// Serves both destroy and a creation that failed midway. The space was zeroed at the start, so a
// null table or pool means that step was not reached, and main_made tells whether main needs
// finalising. The name ropes go last, after the mutexes that were given their text.
void take_down(zr_mutex_space_t *space, bool main_made) {
    if (space->table != nullptr) {
        uint32_t position = 0;
        void *value = nullptr;
        zr_hash_table_iterator_start(space->table, &position);
        // The table stores only pointers, so the records are freed one by one before it is
        // destroyed.
        while (zr_hash_table_iterator_next(space->table, &position, &value) != nullptr)
            free_record(space, record_of(value));
        zr_hash_table_destroy(space->table);
    }
    if (space->spares != nullptr) {
        free_spares(space);
        object_pool_destroy(space->spares);
    }
    if (main_made)
        zr_mutex_shared_finalise(&space->main);
    zr_rope_finalise(&space->main_name);
    zr_rope_finalise(&space->record_name);
    zr_mem_free(space);
}

} // namespace

zr_mutex_space_t *zr_mutex_space_create(const char *name, uint32_t key_size, uint32_t expected,
                                        int32_t record_rank, uint32_t kind) {
    return zr_mutex_space_create_with_threshold(ZR_MUTEX_SPACE_THRESHOLD, name, key_size, expected,
                                                record_rank, kind);
}

// Rejects bad arguments before anything is allocated; from then on a failure goes through
// take_down. The guards are written last, when the space is ready for use.
zr_mutex_space_t *zr_mutex_space_create_with_threshold(uint32_t threshold, const char *name,
                                                       uint32_t key_size, uint32_t expected,
                                                       int32_t record_rank, uint32_t kind) {
    if (kind != ZR_MUTEX_SPACE_PLAIN && kind != ZR_MUTEX_SPACE_SHARED) {
        ZR_ASSERT_FAIL("Unknown mutex space kind.");
        return nullptr;
    }
    if (key_size < 4) {
        ZR_ASSERT_FAIL("Lockname_size must be at least 4.");
        return nullptr;
    }
    if (threshold == 0) {
        ZR_ASSERT_FAIL("Cleanup threshold must be greater than zero.");
        return nullptr;
    }
    auto *space = static_cast<zr_mutex_space_t *>(zr_mem_alloc(sizeof(zr_mutex_space_t)));
    memset(static_cast<void *>(space), 0, sizeof *space);
    zr_rope_initialise(&space->main_name, nullptr);
    zr_rope_printf(&space->main_name, "%s main mutex", name);
    zr_rope_initialise(&space->record_name, nullptr);
    zr_rope_printf(&space->record_name, "%s mutex space shared mutex", name);
    space->key_size = key_size;
    space->record_rank = record_rank;
    space->threshold = threshold;
    space->kind = kind;
    if (!zr_mutex_shared_initialise(&space->main, zr_rope_text(&space->main_name),
                                    ZR_MUTEX_RANK_DEFAULT)) {
        take_down(space, false);
        return nullptr;
    }
    space->table = zr_hash_table_create(expected, key_size, sizeof(zr_mutex_space_record_t *));
    // Summed in 64 bits so that a total past UINT32_MAX is noticed and not wrapped. A threshold of
    // 100 and 50 expected keys give 150 spare records made in advance, so early look-ups need not
    // create mutexes.
    uint64_t prefill = static_cast<uint64_t>(threshold) + expected;
    if (prefill > UINT32_MAX) {
        ZR_ASSERT_FAIL("Mutex space is too large.");
        take_down(space, true);
        return nullptr;
    }
    space->spares = object_pool_create(static_cast<uint32_t>(prefill));
    for (uint64_t i = 0; i < prefill; ++i) {
        zr_mutex_space_record_t *record = new_record(space);
        if (record == nullptr) {
            take_down(space, true);
            return nullptr;
        }
        object_pool_put_object(space->spares, record);
    }
    zr_hash_table_reserve(space->table, static_cast<uint32_t>(prefill));
    space->head_guard = ZR_MUTEX_SPACE_HEAD;
    space->tail_guard = ZR_MUTEX_SPACE_TAIL;
    return space;
}

// Looks the key up under a shared hold first, so threads using known keys do not block each other
// here. The caller owns the reference it gets and has to drop it later; NULL means that no record
// could be made and nothing is owed.
zr_mutex_space_record_t *zr_mutex_space_get_record(zr_mutex_space_t *space, const void *key) {
    zr_mutex_shared_lock(&space->main, ZR_LOCK_SHARED);
    void *value = zr_hash_table_find(space->table, key);
    if (value != nullptr) {
        zr_mutex_space_record_t *record = record_of(value);
        if (record->head_guard != ZR_MUTEX_SPACE_RECORD_HEAD)
            ZR_ASSERT_FAIL("Mutex space record mag1.");
        // Raised before the shared hold ends, so that no clean-up can retire it meanwhile.
        zr_atomic_add_fetch(&record->references, 1);
        zr_mutex_shared_unlock(&space->main, ZR_LOCK_SHARED);
        return record;
    }
    zr_mutex_shared_unlock(&space->main, ZR_LOCK_SHARED);

    zr_mutex_shared_lock(&space->main, ZR_LOCK_EXCLUSIVE);
    zr_mutex_space_record_t *record = nullptr;
    // Searched again because main was free between the two holds, and another thread may have
    // added the same key. Without this, two threads could each bring a record for one key.
    value = zr_hash_table_find(space->table, key);
    if (value != nullptr) {
        record = record_of(value);
        zr_atomic_add_fetch(&record->references, 1);
    } else {
        if (object_pool_count(space->spares) > 0) {
            void *object = nullptr;
            object_pool_get_object(space->spares, &object);
            record = static_cast<zr_mutex_space_record_t *>(object);
            if (record->references != 0)
                ZR_ASSERT_FAIL("Mutex from pool has non-zero refcount.");
        } else {
            record = new_record(space);
            if (record == nullptr) {
                ZR_ASSERT_FAIL("Could not create mutex record.");
                zr_mutex_shared_unlock(&space->main, ZR_LOCK_EXCLUSIVE);
                return nullptr;
            }
        }
        // Set before the record enters the table, while main is still held exclusively, so no
        // clean-up can see the new entry with a count of 0.
        zr_atomic_set(&record->references, 1);
        if (zr_hash_table_insert_new(space->table, key, &record) == 0)
            ZR_ASSERT_FAIL("Mutex already present.");
    }
    zr_mutex_shared_unlock(&space->main, ZR_LOCK_EXCLUSIVE);
    return record;
}

// main is already released when this waits for the key's mutex, so a key held for long does not
// stop users of other keys. The reference from the look-up is kept as the lock's own until the
// unlock.
void zr_mutex_space_lock(zr_mutex_space_t *space, uint32_t mode, const void *key) {
    zr_mutex_space_check(space);
    zr_mutex_space_record_t *record = zr_mutex_space_get_record(space, key);
    if (record == nullptr)
        return;
    if (space->kind == ZR_MUTEX_SPACE_SHARED)
        zr_mutex_shared_lock(&record->shared, mode);
    else
        zr_mutex_lock(&record->plain);
}

bool zr_mutex_space_try_lock(zr_mutex_space_t *space, uint32_t mode, const void *key) {
    zr_mutex_space_check(space);
    zr_mutex_space_record_t *record = zr_mutex_space_get_record(space, key);
    if (record == nullptr)
        return false;
    bool taken = space->kind == ZR_MUTEX_SPACE_SHARED
                     ? zr_mutex_shared_try_lock(&record->shared, mode) != 0
                     : zr_mutex_try_lock(&record->plain) != 0;
    // A failed try gives back its reference at once. It does not count as an unlock, so a record
    // left unused stays in the table until a later clean-up.
    if (!taken)
        zr_atomic_decrement(&record->references);
    return taken;
}

// Finds the record again by key, which works because the lock's reference has kept it in the
// table. A sole holder's count goes from 1 to 2 in the look-up and then to 0; with one waiter it
// goes from 2 to 3 and then to 1. The count drops only after the mutex is released, or a clean-up
// could retire a mutex still in use.
void zr_mutex_space_unlock(zr_mutex_space_t *space, uint32_t mode, const void *key) {
    zr_mutex_space_check(space);
    zr_mutex_space_record_t *record = zr_mutex_space_get_record(space, key);
    if (record == nullptr)
        return;
    if (space->kind == ZR_MUTEX_SPACE_SHARED)
        zr_mutex_shared_unlock(&record->shared, mode);
    else
        zr_mutex_unlock(&record->plain);
    // This look-up's reference and the lock's.
    zr_atomic_add_fetch(&record->references, -2);
    zr_mutex_space_cleanup(space);
}

void zr_mutex_space_cleanup(zr_mutex_space_t *space) {
    // Equality picks a single thread: with a threshold of 100, the 100th call sweeps, and calls
    // 101 and later return until the counter is set back to 0.
    if (zr_atomic_add_fetch(&space->unlock_counter, 1) != space->threshold)
        return;
    zr_mutex_shared_lock(&space->main, ZR_LOCK_EXCLUSIVE);
    uint32_t position = 0;
    zr_hash_table_iterator_start(space->table, &position);
    void *value = nullptr;
    while (const void *key = zr_hash_table_iterator_next(space->table, &position, &value)) {
        if (value == nullptr) {
            ZR_ASSERT_FAIL("Value not found.");
            continue;
        }
        zr_mutex_space_record_t *record = record_of(value);
        if (record->head_guard != ZR_MUTEX_SPACE_RECORD_HEAD) {
            ZR_ASSERT_FAIL("Mutex space record mag1.");
            continue;
        }
        // New references are raised under a hold on main, so a count of 0 seen under this
        // exclusive hold cannot rise before the record is retired.
        if (__atomic_load_n(&record->references, __ATOMIC_SEQ_CST) > 0)
            continue;
        object_pool_put_object(space->spares, record);
        // The key is copied out: the removal shifts the entries it points into.
        uint8_t copy[256];
        uint8_t *held = space->key_size <= sizeof copy
                            ? copy
                            : static_cast<uint8_t *>(zr_mem_alloc(space->key_size));
        memcpy(held, key, space->key_size);
        // Takes the iterator's position by address, since the walk goes on after the removal.
        if (zr_hash_table_remove_iterating(space->table, held, &position) == 0)
            ZR_ASSERT_FAIL("Key not removed.");
        if (held != copy)
            zr_mem_free(held);
    }
    zr_atomic_set(&space->unlock_counter, 0);
    zr_mutex_shared_unlock(&space->main, ZR_LOCK_EXCLUSIVE);
}

// The guards are marked dead first, so a check made while the teardown runs reports the space.
void zr_mutex_space_destroy(zr_mutex_space_t *space) {
    zr_mutex_space_check(space);
    space->head_guard = DEAD_HEAD;
    space->tail_guard = DEAD_TAIL;
    take_down(space, true);
}

void zr_mutex_space_check(const zr_mutex_space_t *space) {
    if (space == nullptr)
        ZR_ASSERT_FAIL("NULL.");
    else if (space->head_guard != ZR_MUTEX_SPACE_HEAD)
        ZR_ASSERT_FAIL("Magic1.");
    else if (space->tail_guard != ZR_MUTEX_SPACE_TAIL)
        ZR_ASSERT_FAIL("Magic2.");
}
