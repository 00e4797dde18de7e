// Object pools.
#include "utility/core/zr_object_pool.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Keeps pointers to spare objects on a last-in, first-out stack, so the object put back latest is
// handed out first. The pool neither creates nor frees the objects, and its owner must take them
// all out before destroying it. Nothing here locks, so threads sharing a pool have to serialise
// their calls.
constexpr uint32_t GROWTH = 100;

// Gives zeroed slots, and at least one of them, so that a capacity of 0 still has an array to free
// later.
void **new_slots(uint32_t capacity) {
    uint64_t bytes = static_cast<uint64_t>(capacity) * sizeof(void *);
    if (bytes == 0)
        bytes = sizeof(void *);
    // The allocator takes a 32-bit size; with 8-byte pointers the limit is 536870911 slots.
    if (bytes > UINT32_MAX) {
        ZR_ASSERT_FAIL("Requested object pool size is too large.");
        bytes = sizeof(void *);
    }
    auto **slots = static_cast<void **>(zr_mem_alloc(static_cast<uint32_t>(bytes)));
    memset(static_cast<void *>(slots), 0, bytes);
    return slots;
}

} // namespace

object_pool_t *object_pool_create(uint32_t capacity) {
    auto *pool = static_cast<object_pool_t *>(zr_mem_alloc(sizeof(object_pool_t)));
    pool->head_guard = OBJECT_POOL_HEAD;
    pool->count = 0;
    pool->capacity = capacity;
    pool->objects = new_slots(capacity);
    pool->tail_guard = OBJECT_POOL_TAIL;
    return pool;
}

void object_pool_put_object(object_pool_t *pool, void *object) {
    object_pool_check(pool);
    if (object == nullptr) {
        ZR_ASSERT_FAIL("object_pool_put_object: Object is NULL.");
        return;
    }
    // A pool created with capacity 0 arrives here on its first put and grows to 100 slots.
    if (pool->count == pool->capacity) {
        uint32_t capacity = pool->capacity + GROWTH;
        void **slots = new_slots(capacity);
        memcpy(static_cast<void *>(slots), static_cast<void *>(pool->objects),
               pool->count * sizeof(void *));
        zr_mem_free(static_cast<void *>(pool->objects));
        pool->objects = slots;
        pool->capacity = capacity;
    }
    pool->objects[pool->count++] = object;
}

void object_pool_get_object(object_pool_t *pool, void **object) {
    object_pool_check(pool);
    if (pool->count == 0) {
        ZR_ASSERT_FAIL("object_pool_get_object: Pool is empty.");
        *object = nullptr;
        return;
    }
    // After the decrement, count is the index of the top object: with 3 objects, slot 2 is handed
    // out and then cleared, which keeps the slots from count upwards NULL.
    --pool->count;
    *object = pool->objects[pool->count];
    pool->objects[pool->count] = nullptr;
}

uint32_t object_pool_count(const object_pool_t *pool) {
    object_pool_check(pool);
    return pool->count;
}

uint64_t object_pool_memory_size(const object_pool_t *pool) {
    object_pool_check(pool);
    // The objects themselves are not included: 100 slots of 8 bytes give 800 bytes plus the
    // record.
    return static_cast<uint64_t>(pool->capacity) * sizeof(void *) + sizeof(object_pool_t);
}

void object_pool_destroy(object_pool_t *pool) {
    object_pool_check(pool);
    if (pool->count != 0)
        ZR_ASSERT_FAIL("object_pool_destroy: Pool is not empty.");
    pool->head_guard = 0;
    pool->tail_guard = 0;
    zr_mem_free(static_cast<void *>(pool->objects));
    zr_mem_free(pool);
}

// The NULL test has to come first, as the others read through the pointer. Only the first failure
// is reported.
void object_pool_check(const object_pool_t *pool) {
    if (pool == nullptr)
        ZR_ASSERT_FAIL("object_pool_check: NULL.");
    else if (pool->head_guard != OBJECT_POOL_HEAD)
        ZR_ASSERT_FAIL("object_pool_check: Mag1.");
    else if (pool->tail_guard != OBJECT_POOL_TAIL)
        ZR_ASSERT_FAIL("object_pool_check: Mag2.");
    else if (pool->count > pool->capacity)
        ZR_ASSERT_FAIL("object_pool_check: Pool size is greater than array size.");
}
