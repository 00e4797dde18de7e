// Fixed-size allocators over memory the caller holds: the slab hands out runs of contiguous
// frames from one area, tracked by a bitmap; the frame cache hands out single frames from any
// number of areas through free lists threaded through the free frames; the huge pool serves
// page-aligned buffers from huge-page memory when the platform offers it, else from ordinary
// 4096-byte aligned memory.
#pragma once

#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_mutex.h"

#include <cstdint>

inline constexpr uint32_t ZR_MEM_SLAB_HEAD = 0x669691F3;
inline constexpr uint32_t ZR_MEM_SLAB_TAIL = 0xCEBE578E;
inline constexpr uint32_t ZR_MEM_CACHE_HEAD = 0x5CE33457;
inline constexpr uint32_t ZR_MEM_CACHE_TAIL = 0xBB3CBEA2;
inline constexpr uint32_t ZR_MEM_CACHE_SLAB_HEAD = 0xBC1DA946;
inline constexpr uint32_t ZR_MEM_CACHE_SLAB_TAIL = 0xEA6D695A;
inline constexpr uint32_t ZR_HUGE_POOL_HEAD = 0xFBFF585B;
inline constexpr uint32_t ZR_HUGE_POOL_TAIL = 0xA82EF6A0;
inline constexpr uint32_t ZR_HUGE_POOL_FRAME = 4096;

struct zr_mem_slab_t {
    uint32_t head_guard;
    uint8_t *area; // not owned
    uint32_t area_size;
    uint32_t frame_size;
    zr_memory_bitmap_t *used; // one bit per frame, set while taken
    uint32_t frame_count;
    uint32_t allocated;
    zr_hash_table_t *runs; // first frame index to run length
    uint32_t tail_guard;
};

zr_mem_slab_t *zr_mem_slab_create(void *area, uint32_t area_size, uint32_t frame_size);
// The block, when given, receives the area and its size for the caller to free.
void zr_mem_slab_destroy(zr_mem_slab_t *slab, zr_block_t *block);
// First fit: the lowest run of n free frames; NULL when there is none.
void *zr_mem_slab_allocate(zr_mem_slab_t *slab, uint32_t n);
void *zr_mem_slab_allocate_bytes(zr_mem_slab_t *slab, uint32_t bytes);
// Gives back the whole run that began at the address.
void zr_mem_slab_free(zr_mem_slab_t *slab, void *address);
// The next taken frame after the address (from frame 0 for NULL), frame by frame.
void *zr_mem_slab_next_allocated(zr_mem_slab_t *slab, const void *address);
bool zr_mem_slab_contains(const zr_mem_slab_t *slab, const void *address);
uint32_t zr_mem_slab_frame_size(const zr_mem_slab_t *slab);
uint32_t zr_mem_slab_frame_count(const zr_mem_slab_t *slab);
uint32_t zr_mem_slab_allocated_count(const zr_mem_slab_t *slab);
void zr_mem_slab_check(const zr_mem_slab_t *slab, uint32_t strength);

// A slab of a frame cache. A free frame's first pointer-sized word links to the next free
// frame. A frame handed out is wholly its user's: the cache writes (first frame address - 1),
// which no link can hold, into that word when it hands the frame out and never reads it again;
// which frames are out is kept in the slab's own bitmap.
struct zr_mem_cache_slab_t {
    uint32_t head_guard;
    void *memory;
    uint8_t *first_frame;
    uint8_t *free_list;
    uint32_t size;
    uint32_t frame_count;
    uint32_t allocated;
    zr_memory_bitmap_t *taken; // one bit per frame, set while handed out
    uint32_t tail_guard;
};

struct zr_mem_cache_t {
    uint32_t head_guard;
    uint32_t frame_size; // at least a pointer
    zr_array_t *slabs;   // of zr_mem_cache_slab_t, in the order added
    int64_t current;     // index of the first slab with a free frame, or -1
    uint32_t tail_guard;
};

zr_mem_cache_t *zr_mem_cache_create(uint32_t frame_size);
void zr_mem_cache_add_slab(zr_mem_cache_t *cache, void *memory, uint32_t size);
void *zr_mem_cache_allocate(zr_mem_cache_t *cache);
void zr_mem_cache_free(zr_mem_cache_t *cache, void *frame);
// The memory of the first slab with no frame handed out, removed from the cache; or NULL.
void *zr_mem_cache_remove_empty_slab(zr_mem_cache_t *cache);
// The owner takes every slab back first.
void zr_mem_cache_destroy(zr_mem_cache_t *cache);
zr_mem_cache_slab_t *zr_mem_cache_find_slab(const zr_mem_cache_t *cache, const void *frame,
                                            uint32_t *index);
uint32_t zr_mem_cache_bytes_for(const zr_mem_cache_t *cache, uint32_t n);
uint64_t zr_mem_cache_memory_size(const zr_mem_cache_t *cache);
uint64_t zr_mem_cache_frame_count(const zr_mem_cache_t *cache);
uint64_t zr_mem_cache_free_count(const zr_mem_cache_t *cache);
uint64_t zr_mem_cache_allocated_count(const zr_mem_cache_t *cache);
uint32_t zr_mem_cache_slab_count(const zr_mem_cache_t *cache);
void zr_mem_cache_check(const zr_mem_cache_t *cache);
void zr_mem_cache_slab_check(const zr_mem_cache_slab_t *slab);

// The process-wide huge pool (started and stopped with the library).
struct zr_huge_pool_t {
    uint32_t head_guard;
    zr_mutex_t *mutex;
    zr_mem_slab_t *slab; // 4096-byte frames over huge-page memory, made at first use
    uint32_t pool_size;  // 0 disables the pool
    uint32_t warned;
    uint32_t tail_guard;
};

bool zr_huge_pool_initialise();
zr_errstack_t *zr_huge_pool_set_size(uint32_t bytes);
void *zr_huge_pool_allocate(uint32_t n);
void *zr_huge_pool_allocate_buffer(uint32_t n);
void *zr_huge_pool_try_allocate_buffer(uint32_t n);
void zr_huge_pool_free(void *address);
bool zr_huge_pool_finalise();
