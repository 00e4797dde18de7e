// The BLOB space: tag records in a table under the space mutex, spare records in a pool, and
// the four tag lock types over each record's shared mutex and condition.
#include "engine/blob/vd_blob_space.h"

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

// Threads that use the same tag share one record, which counts their references and carries their
// read, write and delete locks. A caller takes a reference first, locks and unlocks through the
// record or the tag, and drops the reference last. The first take puts a record in the table and
// the last drop moves it to the pool. The space mutex covers the table, the pool, the reference
// counts and the delete requests, while the lock count and generation are atomics. Delete locks
// depend on the reference count, so both drop and unlock may signal the record's condition.
constexpr uint32_t MINIMUM_KEY = 4;
// A deleter whose exclusive mode is still held by another deleter looks again after this wait
// (or at once when woken), rather than spinning.
constexpr uint32_t DELETE_RETRY_MILLISECONDS = 1;
const char *const SPACE_MUTEX_NAME = "BLOB space mutex";
const char *const TAG_LOCK_NAME = "BLOB tag shared mutex";

struct space_key {
    uint8_t bytes[VD_BLOB_TAG_MAX_WIDTH];
};

// The key length given to the table: a 2-byte tag gets a 4-byte key, a 20-byte tag a 20-byte one.
// It reads tag_width, so that field must be set before the table is created.
uint32_t key_size(const vd_blob_space_t *space) {
    return std::max(space->tag_width, MINIMUM_KEY);
}

// Zeroing the whole key first gives a short tag the same padding each time, so equal tags make
// equal keys. Tag bytes 0A 0B become 0A 0B 00 00. Exactly tag_width bytes are read from the
// caller's pointer.
space_key make_key(const vd_blob_space_t *space, const void *tag) {
    space_key key = {};
    memcpy(key.bytes, tag, space->tag_width);
    return key;
}

// The conversion writes two characters per byte and a terminator, so a 3-byte tag needs room for 7
// characters. The resize then cuts the string to 6, since std::string keeps its own terminator.
std::string tag_text(const vd_blob_space_t *space, const void *tag) {
    std::string text(2 * space->tag_width + 1, '\0');
    vd_blob_tag_data_to_ascii(tag, space->tag_width, text.data());
    text.resize(2 * space->tag_width);
    return text;
}

// The assert handler may return, so each failure also yields false and the callers leave without
// touching the space.
bool valid(const vd_blob_space_t *space) {
    if (space == nullptr) {
        ZR_ASSERT_FAIL("NULL BLOB space object.");
        return false;
    }
    if (space->head_guard != VD_BLOB_SPACE_HEAD) {
        ZR_ASSERT_FAIL("BLOB space magic 1.");
        return false;
    }
    if (space->tail_guard != VD_BLOB_SPACE_TAIL) {
        ZR_ASSERT_FAIL("BLOB space magic 2.");
        return false;
    }
    return true;
}

bool valid_record(const vd_blob_space_record_t *record) {
    if (record == nullptr) {
        ZR_ASSERT_FAIL("NULL BLOB record object.");
        return false;
    }
    if (record->head_guard != VD_BLOB_SPACE_RECORD_HEAD) {
        ZR_ASSERT_FAIL("BLOB record magic 1.");
        return false;
    }
    if (record->tail_guard != VD_BLOB_SPACE_RECORD_TAIL) {
        ZR_ASSERT_FAIL("BLOB record magic 2.");
        return false;
    }
    return true;
}

bool valid_tag(const void *tag, const char *message = "NULL BLOB tag.") {
    if (tag == nullptr) {
        ZR_ASSERT_FAIL("%s", message);
        return false;
    }
    return true;
}

// NULL when the memory, the condition or the tag lock cannot be had.
vd_blob_space_record_t *record_create(vd_blob_space_t *space) {
    // The try form may give NULL, which goes back to the caller as a failure; take turns it into
    // an error.
    auto *record =
        static_cast<vd_blob_space_record_t *>(zr_mem_try_alloc(sizeof(vd_blob_space_record_t)));
    if (record == nullptr)
        return nullptr;
    // The memory is raw, so the atomics are constructed in place after the zeroing rather than
    // assigned to.
    memset(static_cast<void *>(record), 0, sizeof *record);
    new (&record->lock_count) std::atomic<int32_t>(0);
    new (&record->generation) std::atomic<uint32_t>(0);
    // The condition is bound to the space mutex, which must therefore exist before the first
    // record is made.
    if (!windows_condition_initialise(&record->condition, space->mutex)) {
        zr_mem_free(record);
        return nullptr;
    }
    if (!zr_mutex_shared_initialise(&record->tag_lock, TAG_LOCK_NAME, ZR_MUTEX_RANK_DEFAULT)) {
        windows_condition_finalise(&record->condition);
        zr_mem_free(record);
        return nullptr;
    }
    // The guards go on last, so a half-built record does not pass valid_record; the failure paths
    // above undo their own steps instead of calling record_destroy.
    record->head_guard = VD_BLOB_SPACE_RECORD_HEAD;
    record->tail_guard = VD_BLOB_SPACE_RECORD_TAIL;
    return record;
}

void record_destroy(vd_blob_space_record_t *record) {
    if (!valid_record(record))
        return;
    zr_mutex_shared_finalise(&record->tag_lock);
    windows_condition_finalise(&record->condition);
    // Inverted guards keep the bytes of a dead record from looking like a live one.
    record->head_guard = ~VD_BLOB_SPACE_RECORD_HEAD;
    record->tail_guard = ~VD_BLOB_SPACE_RECORD_TAIL;
    zr_mem_free(record);
}

// The table keeps record pointers after keys of any width: copied, not addressed.
vd_blob_space_record_t *table_find(const vd_blob_space_t *space, const space_key &key) {
    void *slot = zr_hash_table_find(space->table, &key);
    if (slot == nullptr)
        return nullptr;
    vd_blob_space_record_t *record;
    memcpy(static_cast<void *>(&record), slot, sizeof record);
    return record;
}

// Under the space mutex: wakes one deleter when every reference left belongs to a deleter.
void wake_deleter(vd_blob_space_record_t *record) {
    // Example: with 3 references and 1 delete request nothing happens, because two users remain.
    // When those two have dropped, 1 <= 1 holds and the waiting deleter is signalled.
    if (record->delete_requests > 0 && record->volatile_references <= record->delete_requests)
        windows_condition_signal(&record->condition);
}

// Counts the caller before it waits for the tag lock, so the count covers waiting threads as well
// as holders. The addition that would reach INT32_MAX is taken back and refused, which keeps the
// counter from overflowing.
bool count_lock(vd_blob_space_record_t *record) {
    int32_t count = record->lock_count.fetch_add(1) + 1;
    if (count == INT32_MAX) {
        ZR_ASSERT_FAIL("Too many locks on blob tag.");
        record->lock_count.fetch_sub(1);
        return false;
    }
    return true;
}

void uncount_lock(vd_blob_space_record_t *record) {
    // fetch_sub returns the value before the subtraction, so 0 or less means there was no lock to
    // give back, and the count is restored.
    if (record->lock_count.fetch_sub(1) <= 0) {
        ZR_ASSERT_FAIL("BLOB tag lock count under run.");
        record->lock_count.fetch_add(1);
    }
}

// The mutex is released again before the record is returned. The caller must already hold a
// reference on the tag, or the record could go to the pool and serve another tag while it is being
// used.
vd_blob_space_record_t *record_of(vd_blob_space_t *space, const void *tag) {
    if (!valid(space) || !valid_tag(tag))
        return nullptr;
    return vd_blob_space_find(space, tag);
}

} // namespace

void vd_blob_space_check(const vd_blob_space_t *space) {
    valid(space);
}

void vd_blob_space_record_check(const vd_blob_space_record_t *record) {
    valid_record(record);
}

vd_blob_space_t *vd_blob_space_create(uint32_t record_count, uint32_t tag_width, zr_log_t *) {
    if (tag_width > VD_BLOB_TAG_MAX_WIDTH) {
        ZR_ASSERT_FAIL("BLOB tag width is too long.");
        return nullptr;
    }
    auto *space = static_cast<vd_blob_space_t *>(zr_mem_alloc(sizeof(vd_blob_space_t)));
    memset(static_cast<void *>(space), 0, sizeof *space);
    // The mutex comes first because each record's condition is bound to it.
    space->mutex = zr_mutex_create(SPACE_MUTEX_NAME, 0, ZR_MUTEX_RANK_DEFAULT);
    if (space->mutex == nullptr) {
        zr_mem_free(space);
        return nullptr;
    }
    // Guards, pool and table are all in place before the loop, because a failing record_create
    // hands the partly filled space to vd_blob_space_destroy, which checks the guards and empties
    // both containers.
    space->head_guard = VD_BLOB_SPACE_HEAD;
    space->tail_guard = VD_BLOB_SPACE_TAIL;
    space->tag_width = tag_width;
    space->free_records = object_pool_create(record_count);
    // The table stores the record pointer itself as its value, hence the size of a pointer.
    space->table = zr_hash_table_create(record_count, key_size(space), sizeof(void *));
    for (uint32_t i = 0; i < record_count; ++i) {
        vd_blob_space_record_t *record = record_create(space);
        if (record == nullptr) {
            vd_blob_space_destroy(space);
            return nullptr;
        }
        object_pool_put_object(space->free_records, record);
    }
    return space;
}

void vd_blob_space_destroy(vd_blob_space_t *space) {
    if (!valid(space))
        return;
    // A record still in the table has at least one reference, since the drop that reaches zero
    // removes it.
    uint32_t referenced = space->table->entry_count;
    if (referenced != 0) {
        ZR_ASSERT_FAIL("Destroying BLOB space with %u referenced records.", referenced);
        // Past a handler that returns, the referenced records go too.
        uint32_t position = 0;
        zr_hash_table_iterator_start(space->table, &position);
        void *slot = nullptr;
        while (zr_hash_table_iterator_next(space->table, &position, &slot) != nullptr) {
            vd_blob_space_record_t *record;
            memcpy(static_cast<void *>(&record), slot, sizeof record);
            record_destroy(record);
        }
    }
    space->head_guard = ~VD_BLOB_SPACE_HEAD;
    zr_hash_table_destroy(space->table);
    // The pool holds bare pointers, so each spare record is destroyed before the pool. The mutex
    // goes after them all, because their conditions are bound to it.
    while (object_pool_count(space->free_records) != 0) {
        void *record = nullptr;
        object_pool_get_object(space->free_records, &record);
        record_destroy(static_cast<vd_blob_space_record_t *>(record));
    }
    object_pool_destroy(space->free_records);
    zr_mutex_destroy(space->mutex);
    space->tail_guard = ~VD_BLOB_SPACE_TAIL;
    zr_mem_free(space);
}

// Finds or makes the tag's record and adds one reference under a single hold of the space mutex,
// so two threads that take a new tag together end up with the same record. Each successful take
// must be matched by one vd_blob_space_drop with the same tag. On failure the output stays NULL
// and no reference is added.
zr_errstack_t *vd_blob_space_take(vd_blob_space_t *space, const void *tag,
                                  vd_blob_space_record_t **out) {
    *out = nullptr;
    if (!valid(space) || !valid_tag(tag))
        return zr_errstack_create(10009, "NULL BLOB tag.");
    space_key key = make_key(space, tag);
    zr_mutex_lock(space->mutex);
    vd_blob_space_record_t *record = table_find(space, key);
    if (record != nullptr) {
        // One more would wrap the count to 0 and make a tag in use look unreferenced.
        if (record->volatile_references == UINT32_MAX) {
            std::string text = tag_text(space, tag);
            ZR_ASSERT_FAIL("Too many references on BLOB tag %s.", text.c_str());
            zr_mutex_unlock(space->mutex);
            return zr_errstack_create(10009, "Too many references on BLOB tag %s.", text.c_str());
        }
        ++record->volatile_references;
    } else {
        // The pool holds what was made before; a tag beyond them gets a new record.
        if (object_pool_count(space->free_records) != 0) {
            void *spare = nullptr;
            object_pool_get_object(space->free_records, &spare);
            record = static_cast<vd_blob_space_record_t *>(spare);
        } else {
            record = record_create(space);
        }
        if (record == nullptr) {
            zr_mutex_unlock(space->mutex);
            zr_errstack_t *error = zr_errstack_create(10009, "Internal reference #3F6A20D1.");
            zr_errstack_add(error, "Unable to make a BLOB space record for BLOB %s.",
                            tag_text(space, tag).c_str());
            return error;
        }
        // A spare record still carries values from its last tag, so all counters restart here. The
        // generation starts again at 0 too, which means generations can be compared just while a
        // reference keeps the record on its tag.
        record->volatile_references = 1;
        record->delete_requests = 0;
        record->lock_count.store(0);
        record->generation.store(0);
        // The address of the local pointer is passed, so the table copies the pointer's bytes,
        // which table_find later copies out.
        zr_hash_table_insert(space->table, &key, &record);
    }
    // Refused takes have returned above and are not counted.
    ++space->take_requests;
    zr_mutex_unlock(space->mutex);
    *out = record;
    return nullptr;
}

// The caller must have released its tag lock first, since the last drop expects a lock count of 0.
// The tag must be the one the record was taken with: it forms the key that is removed from the
// table.
void vd_blob_space_drop(vd_blob_space_t *space, vd_blob_space_record_t *record, const void *tag) {
    if (!valid(space) || !valid_record(record) || !valid_tag(tag))
        return;
    zr_mutex_lock(space->mutex);
    if (record->volatile_references == 0) {
        ZR_ASSERT_FAIL("Referenced tag has 0 volatile reference count.");
        zr_mutex_unlock(space->mutex);
        return;
    }
    if (--record->volatile_references == 0) {
        if (record->lock_count.load() != 0)
            ZR_ASSERT_FAIL("BLOB tag became unreferenced, but still has locked/locking threads.");
        if (record->delete_requests != 0)
            ZR_ASSERT_FAIL(
                "BLOB tag became unreferenced, with thread performing delete operation.");
        space_key key = make_key(space, tag);
        zr_hash_table_remove(space->table, &key);
        // From here a later take may give the record to another tag, but not before the mutex is
        // released, so wake_deleter below can still read it.
        object_pool_put_object(space->free_records, record);
    }
    // A drop can be what a deleter waits for: going from 2 references to 1 with one delete request
    // leaves just the deleter's own.
    wake_deleter(record);
    ++space->drop_requests;
    zr_mutex_unlock(space->mutex);
}

// The result may go stale once the mutex is released, unless the caller holds a reference on the
// tag.
vd_blob_space_record_t *vd_blob_space_find(vd_blob_space_t *space, const void *tag) {
    if (!valid(space) || !valid_tag(tag))
        return nullptr;
    zr_mutex_lock(space->mutex);
    vd_blob_space_record_t *record = vd_blob_space_lookup(space, tag);
    zr_mutex_unlock(space->mutex);
    return record;
}

// Takes no lock itself, so a caller that already holds the space mutex can use it; find is the
// same lookup with the mutex around it.
vd_blob_space_record_t *vd_blob_space_lookup(vd_blob_space_t *space, const void *tag) {
    if (!valid(space) || !valid_tag(tag))
        return nullptr;
    return table_find(space, make_key(space, tag));
}

// Returns the new value, as fetch_add gives the old one: the first bump of a fresh record returns
// 1. It is atomic and needs no space mutex.
uint32_t vd_blob_space_record_bump_generation(vd_blob_space_record_t *record) {
    if (!valid_record(record))
        return 0;
    return record->generation.fetch_add(1) + 1;
}

// An invalid record gives 0, which is also the generation of a newly taken one.
uint32_t vd_blob_space_record_get_generation(const vd_blob_space_record_t *record) {
    return valid_record(record) ? record->generation.load() : 0;
}

// Read shares the tag lock and write holds it alone, both blocking on the shared mutex itself.
// Delete also takes it alone, but first waits for the references of non-deleters to go. The
// caller's own reference counts among them, so it must hold one for the whole time.
void vd_blob_space_record_lock(vd_blob_space_t *space, vd_blob_space_record_t *record,
                               vd_blob_lock_type_t type) {
    if (!valid(space) || !valid_record(record))
        return;
    vd_blob_lock_type_check(type);
    if (!count_lock(record))
        return;
    switch (type) {
    case VD_BLOB_LOCK_READ:
        zr_mutex_shared_lock(&record->tag_lock, ZR_LOCK_SHARED);
        return;
    case VD_BLOB_LOCK_WRITE:
        zr_mutex_shared_lock(&record->tag_lock, ZR_LOCK_EXCLUSIVE);
        return;
    case VD_BLOB_LOCK_DELETE:
        break;
    default:
        ZR_ASSERT_FAIL("Invalid lock type %d.", static_cast<int>(type));
        record->lock_count.fetch_sub(1);
        return;
    }
    // Granted once every reference on the tag belongs to a deleter and no other thread holds
    // the tag lock.
    zr_mutex_lock(space->mutex);
    // Registered before the test, so that the deleter's own reference is covered: a sole user has
    // 1 request against 1 reference and does not wait.
    ++record->delete_requests;
    for (;;) {
        // With 2 references and two deleters, the first waits at 1 < 2 and the second passes at 2.
        // After the second unlocks, the first still sees 1 < 2 and goes on once the second has
        // dropped its reference.
        while (record->delete_requests < record->volatile_references)
            windows_condition_wait(&record->condition);
        // It must not block here: a deleter that unlocks needs the space mutex before it releases
        // the tag lock, so waiting for that lock with the mutex held would stop both.
        if (zr_mutex_shared_try_lock(&record->tag_lock, ZR_LOCK_EXCLUSIVE) != 0)
            break;
        // The wait gives up the space mutex, so new references may appear meanwhile; the loop
        // therefore tests the counts again before the next try.
        windows_condition_timed_wait(&record->condition, DELETE_RETRY_MILLISECONDS);
    }
    zr_mutex_unlock(space->mutex);
}

// Returns 1 with the lock held or 0 with every count put back. It does not wait for the tag lock,
// though it may wait briefly for the space mutex.
int vd_blob_space_record_try_lock(vd_blob_space_t *space, vd_blob_space_record_t *record,
                                  vd_blob_lock_type_t type) {
    if (!valid(space) || !valid_record(record))
        return 0;
    vd_blob_lock_type_check(type);
    if (!count_lock(record))
        return 0;
    int taken = 0;
    switch (type) {
    case VD_BLOB_LOCK_READ:
        taken = zr_mutex_shared_try_lock(&record->tag_lock, ZR_LOCK_SHARED);
        break;
    case VD_BLOB_LOCK_WRITE:
        taken = zr_mutex_shared_try_lock(&record->tag_lock, ZR_LOCK_EXCLUSIVE);
        break;
    case VD_BLOB_LOCK_DELETE:
        zr_mutex_lock(space->mutex);
        // Counted first for the same reason as in the waiting form. On success the request stays
        // until unlock takes it away; on failure it is withdrawn before the mutex is released, so
        // no other thread sees it.
        ++record->delete_requests;
        if (record->volatile_references <= record->delete_requests)
            taken = zr_mutex_shared_try_lock(&record->tag_lock, ZR_LOCK_EXCLUSIVE);
        if (taken == 0)
            --record->delete_requests;
        zr_mutex_unlock(space->mutex);
        break;
    default:
        ZR_ASSERT_FAIL("Invalid lock type %d.", static_cast<int>(type));
        break;
    }
    if (taken == 0)
        record->lock_count.fetch_sub(1);
    return taken != 0 ? 1 : 0;
}

// The type must be the one the lock was taken with, as it decides how the shared mutex is released
// and whether a delete request ends.
void vd_blob_space_record_unlock(vd_blob_space_t *space, vd_blob_space_record_t *record,
                                 vd_blob_lock_type_t type) {
    if (!valid(space) || !valid_record(record))
        return;
    vd_blob_lock_type_check(type);
    switch (type) {
    case VD_BLOB_LOCK_READ:
        zr_mutex_shared_unlock(&record->tag_lock, ZR_LOCK_SHARED);
        break;
    case VD_BLOB_LOCK_WRITE:
        zr_mutex_shared_unlock(&record->tag_lock, ZR_LOCK_EXCLUSIVE);
        break;
    case VD_BLOB_LOCK_DELETE:
        zr_mutex_lock(space->mutex);
        if (record->delete_requests == 0) {
            ZR_ASSERT_FAIL("Delete reference is 0.");
            zr_mutex_unlock(space->mutex);
            return;
        }
        // Lock and request are given up under one hold of the space mutex, so another deleter does
        // not see one without the other.
        zr_mutex_shared_unlock(&record->tag_lock, ZR_LOCK_EXCLUSIVE);
        --record->delete_requests;
        zr_mutex_unlock(space->mutex);
        break;
    default:
        ZR_ASSERT_FAIL("Can not unlock %d.", static_cast<int>(type));
        return;
    }
    uncount_lock(record);
    // The reference count has not changed, but the tag lock is free again, so a deleter in its
    // timed wait can be woken early.
    zr_mutex_lock(space->mutex);
    wake_deleter(record);
    zr_mutex_unlock(space->mutex);
}

// The tag forms cost an extra table lookup. For a tag without a record the lookup gives NULL,
// which the record form reports before it returns without a lock.
void vd_blob_space_lock(vd_blob_space_t *space, const void *tag, vd_blob_lock_type_t type) {
    vd_blob_space_record_t *record = record_of(space, tag);
    vd_blob_space_record_lock(space, record, type);
}

int vd_blob_space_try_lock(vd_blob_space_t *space, const void *tag, vd_blob_lock_type_t type) {
    vd_blob_space_record_t *record = record_of(space, tag);
    return vd_blob_space_record_try_lock(space, record, type);
}

void vd_blob_space_unlock(vd_blob_space_t *space, const void *tag, vd_blob_lock_type_t type) {
    vd_blob_space_record_t *record = record_of(space, tag);
    vd_blob_space_record_unlock(space, record, type);
}

// The old lock goes before the new one is awaited, so two threads that move between the same two
// tags in opposite directions do not block each other. Neither lock is held in between, so the
// caller must not rely on what it saw under the old one. References stay as they are; both records
// need their own.
void vd_blob_space_relock(vd_blob_space_t *space, vd_blob_space_record_t *old_record,
                          const void *old_tag, vd_blob_space_record_t *new_record,
                          const void *new_tag, vd_blob_lock_type_t type) {
    if (!valid(space) || !valid_tag(old_tag, "NULL old BLOB tag.") ||
        !valid_tag(new_tag, "NULL new BLOB tag."))
        return;
    // Releasing wakes a deleter of the old tag that only waited for this lock.
    vd_blob_space_record_unlock(space, old_record, type);
    vd_blob_space_record_lock(space, new_record, type);
}

// The mutex is held throughout, so the counters and the list agree: after 5 takes and 3 drops the
// listed counts add up to 2. Takes and drops wait while the output is written.
void vd_blob_space_dump(vd_blob_space_t *space, zr_o_stream_t *stream) {
    if (!valid(space))
        return;
    zr_mutex_lock(space->mutex);
    zr_o_stream_printf(stream,
                       "Total Volatile Reference Take Requests:  %llu\n"
                       "Total Volatile Referenced Drop Requests: %llu\n"
                       "Current Number of Referenced Tags:       %u\n"
                       "Current Number of Free Records:          %u\n",
                       static_cast<unsigned long long>(space->take_requests),
                       static_cast<unsigned long long>(space->drop_requests),
                       space->table->entry_count, object_pool_count(space->free_records));
    zr_o_stream_printf(stream, "\nBLOB Space Referenced Tags: \n");
    uint32_t position = 0;
    zr_hash_table_iterator_start(space->table, &position);
    void *slot = nullptr;
    while (const void *key = zr_hash_table_iterator_next(space->table, &position, &slot)) {
        vd_blob_space_record_t *record;
        memcpy(static_cast<void *>(&record), slot, sizeof record);
        // The key may be longer than the tag, but tag_text reads tag_width bytes, so the padding
        // is not printed.
        zr_o_stream_printf(stream, "Tag %s Volatile Reference Count: %10u\n",
                           tag_text(space, key).c_str(), record->volatile_references);
    }
    zr_o_stream_printf(stream, "\n");
    zr_mutex_unlock(space->mutex);
}
