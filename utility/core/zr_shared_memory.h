// Named shared memory segments that another process created, attached for reading or for
// reading and writing. The system's named mappings are POSIX shared memory objects here.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_SHARED_MEMORY_HEAD = 0xD68690F4;
inline constexpr uint32_t ZR_SHARED_MEMORY_TAIL = 0xCFBED88E;
inline constexpr uint32_t ZR_SHARED_MEMORY_HEAD_DEAD = 0x29796F0B;
inline constexpr uint32_t ZR_SHARED_MEMORY_TAIL_DEAD = 0x30412771;

// Attach modes, with the values the system gives its read and all-access mapping rights.
inline constexpr uint32_t ZR_FILE_MAP_READ = 0x0004;
inline constexpr uint32_t ZR_FILE_MAP_ALL_ACCESS = 0xF001F;

// Kinds: 1 "Posix Realtime shared memory", 2 "Windows shared memory" (the named mappings the
// attach opens), 3 "XSI shared memory".
inline constexpr uint32_t ZR_SHARED_MEMORY_POSIX = 1;
inline constexpr uint32_t ZR_SHARED_MEMORY_WINDOWS = 2;
inline constexpr uint32_t ZR_SHARED_MEMORY_XSI = 3;

struct zr_shared_memory_t {
    uint32_t head_guard;
    int handle; // the open mapping object, -1 for none
    uint32_t size;
    zr_rope_t name;
    void *address; // NULL when detached
    uint32_t access;
    uint32_t kind;
    uint32_t tail_guard;
};

// A name without a leading "/" is looked up as "/" and the name.
zr_errstack_t *zr_shared_memory_attach(const zr_rope_t *name, uint32_t kind, uint32_t access,
                                       zr_shared_memory_t **out);
zr_errstack_t *zr_shared_memory_detach(zr_shared_memory_t *segment);
// Closes the mapping object as well.
void zr_shared_memory_destroy(zr_shared_memory_t *segment);
void *zr_shared_memory_address(const zr_shared_memory_t *segment);
uint32_t zr_shared_memory_size(const zr_shared_memory_t *segment);
uint32_t zr_shared_memory_kind(const zr_shared_memory_t *segment);
const zr_rope_t *zr_shared_memory_name(const zr_shared_memory_t *segment);
const char *zr_shared_memory_kind_name(const zr_shared_memory_t *segment);
void zr_shared_memory_check(const zr_shared_memory_t *segment);
zr_errstack_t *zr_shared_memory_query_size(zr_shared_memory_t *segment, uint32_t *size);
