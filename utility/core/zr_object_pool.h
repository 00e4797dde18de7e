// A stack of spare object pointers that lets an owner keep retired records for reuse.
#pragma once

#include <cstdint>

inline constexpr uint32_t OBJECT_POOL_HEAD = 0x54A9C21F;
inline constexpr uint32_t OBJECT_POOL_TAIL = 0x9EC30A04;

struct object_pool_t {
    uint32_t head_guard;
    uint32_t count;
    uint32_t capacity;
    void **objects; // slots at and above count hold NULL
    uint32_t tail_guard;
};

object_pool_t *object_pool_create(uint32_t capacity);
// A full pool grows by 100 slots.
void object_pool_put_object(object_pool_t *pool, void *object);
void object_pool_get_object(object_pool_t *pool, void **object);
uint32_t object_pool_count(const object_pool_t *pool);
// The pointer slots and the record.
uint64_t object_pool_memory_size(const object_pool_t *pool);
void object_pool_destroy(object_pool_t *pool);
void object_pool_check(const object_pool_t *pool);
