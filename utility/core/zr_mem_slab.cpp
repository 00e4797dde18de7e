// Slabs, frame caches and the huge pool.
#include "utility/core/zr_mem_slab.h"

#include "utility/core/zr_array.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mem_huge.h"

#include <atomic>
#include <cstring>

namespace {

// Three allocators, stacked in part: the huge pool carves its buffers out of a slab of 4096-byte
// frames, while the frame cache stands alone and keeps its own list of areas. A slab finds free
// runs in a bitmap and remembers each run's length, so a free needs just the address. The cache
// pops and pushes single frames on per-area free lists. Slabs and caches take no lock here,
// whereas the pool allocates and frees slab frames under its mutex. The huge-page module must be
// started before the pool is given a size and finalised after it.
constexpr uint32_t CACHE_DEAD_HEAD = 0xA31CCBA8;
constexpr uint32_t CACHE_DEAD_TAIL = 0x44C3415D;
constexpr uint32_t HUGE_DEAD_HEAD = 0x0400A7A4;
constexpr uint32_t HUGE_DEAD_TAIL = 0x57D1095F;

bool guards_ok(const zr_mem_slab_t *slab) {
    if (slab == nullptr) {
        ZR_ASSERT_FAIL("Is NULL.");
        return false;
    }
    if (slab->head_guard != ZR_MEM_SLAB_HEAD) {
        ZR_ASSERT_FAIL("MAG1.");
        return false;
    }
    if (slab->tail_guard != ZR_MEM_SLAB_TAIL) {
        ZR_ASSERT_FAIL("MAG2.");
        return false;
    }
    return true;
}

// Copied with memcpy, since a frame need not be aligned for a pointer: with 12-byte frames the
// second one starts 12 bytes in, off an 8-byte boundary.
uint8_t *read_link(const uint8_t *frame) {
    uint8_t *next;
    memcpy(&next, frame, sizeof next);
    return next;
}

void write_link(uint8_t *frame, const uint8_t *next) {
    memcpy(frame, &next, sizeof next);
}

zr_mem_cache_slab_t *slab_at(const zr_mem_cache_t *cache, uint32_t i) {
    return static_cast<zr_mem_cache_slab_t *>(zr_array_get(cache->slabs, i));
}

// The frame must lie in this slab, as the offset is taken from first_frame. With 64-byte frames an
// address 192 bytes in gives 192 / 64 = 3.
uint32_t frame_index(const zr_mem_cache_t *cache, const zr_mem_cache_slab_t *slab,
                     const uint8_t *frame) {
    return static_cast<uint32_t>(static_cast<uint64_t>(frame - slab->first_frame) /
                                 cache->frame_size);
}

// One count of every slab added up, 64-bit.
uint64_t sum_over_slabs(const zr_mem_cache_t *cache, uint32_t zr_mem_cache_slab_t::*count) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < zr_array_count(cache->slabs); ++i)
        sum += slab_at(cache, i)->*count;
    return sum;
}

// Scans from index 0 and settles on the first slab whose free list is not empty, or on -1 when
// there is none. Needed when the current slab runs dry and when slabs join or leave the array.
void recompute_current(zr_mem_cache_t *cache) {
    cache->current = -1;
    uint32_t count = zr_array_count(cache->slabs);
    for (uint32_t i = 0; i < count; ++i)
        if (slab_at(cache, i)->free_list != nullptr) {
            cache->current = i;
            return;
        }
}

std::atomic<zr_huge_pool_t *> huge_pool{nullptr};

} // namespace

zr_mem_slab_t *zr_mem_slab_create(void *area, uint32_t area_size, uint32_t frame_size) {
    if (frame_size == 0) {
        ZR_ASSERT_FAIL("Frame size 0.");
        return nullptr;
    }
    // The division drops a remainder: a 200-byte area of 64-byte frames holds 3, with 8 bytes left
    // over. An area smaller than one frame gives 0 and is refused.
    uint32_t count = area_size / frame_size;
    if (count == 0 || count == 0xFFFFFFFF) {
        ZR_ASSERT_FAIL("Frame count invalid.");
        return nullptr;
    }
    auto *slab = static_cast<zr_mem_slab_t *>(zr_mem_alloc(sizeof(zr_mem_slab_t)));
    slab->head_guard = ZR_MEM_SLAB_HEAD;
    slab->area = static_cast<uint8_t *>(area);
    slab->area_size = area_size;
    slab->frame_size = frame_size;
    slab->used = zr_bitmap_create(count);
    slab->frame_count = count;
    slab->allocated = 0;
    slab->runs = zr_hash_table_create(count, 4, 4);
    slab->tail_guard = ZR_MEM_SLAB_TAIL;
    zr_mem_slab_check(slab, ZR_CHECK_FULL);
    return slab;
}

void zr_mem_slab_destroy(zr_mem_slab_t *slab, zr_block_t *block) {
    zr_mem_slab_check(slab, ZR_CHECK_FULL);
    if (slab->allocated != 0)
        ZR_ASSERT_FAIL("Destroying slab with %u allocated frame(s).", slab->allocated);
    // The area belongs to the caller, so it is handed back before the record that holds its
    // address is freed.
    if (block != nullptr)
        zr_block_set(block, slab->area, slab->area_size);
    zr_bitmap_destroy(slab->used);
    zr_hash_table_destroy(slab->runs);
    slab->head_guard = 0;
    slab->tail_guard = 0;
    zr_mem_free(slab);
}

void *zr_mem_slab_allocate(zr_mem_slab_t *slab, uint32_t n) {
    if (!guards_ok(slab) || n == 0)
        return nullptr;
    uint32_t first = 0;
    // Nothing is marked until a run is found, so a failed search leaves the slab as it was.
    if (zr_bitmap_find_run(slab->used, 0, n, &first) == 0)
        return nullptr;
    zr_bitmap_set_range(slab->used, first, n);
    slab->allocated += n;
    // The run is filed under its first frame, where free looks it up. Taking 3 frames of 4096
    // bytes at index 5 stores 5 -> 3 and returns area + 20480.
    zr_hash_table_insert(slab->runs, &first, &n);
    return slab->area + static_cast<uint64_t>(slab->frame_size) * first;
}

void *zr_mem_slab_allocate_bytes(zr_mem_slab_t *slab, uint32_t bytes) {
    if (!guards_ok(slab))
        return nullptr;
    // Rounded up in 64 bits, so a size near the 32-bit limit does not wrap. With 4096-byte frames
    // 5000 bytes give 9095 / 4096 = 2; 0 bytes give 0 frames and a null result.
    uint64_t n = (static_cast<uint64_t>(bytes) + slab->frame_size - 1) / slab->frame_size;
    return zr_mem_slab_allocate(slab, static_cast<uint32_t>(n));
}

void zr_mem_slab_free(zr_mem_slab_t *slab, void *address) {
    if (!guards_ok(slab))
        return;
    if (!zr_mem_slab_contains(slab, address)) {
        ZR_ASSERT_FAIL("Invalid slab frame: %p.", address);
        return;
    }
    // Rounds down to the frame holding the address. Bytes left over after the last whole frame
    // pass the range test but map to index frame_count, where no run begins.
    auto index =
        static_cast<uint32_t>((static_cast<uint8_t *>(address) - slab->area) / slab->frame_size);
    auto *run = static_cast<uint32_t *>(zr_hash_table_find(slab->runs, &index));
    if (run == nullptr) {
        ZR_ASSERT_FAIL("Frame not found.");
        return;
    }
    uint32_t n = *run;
    // The run's table entry outlasts a free, so the bitmap has the last word: freeing the same
    // address twice in a row finds the length again but none of its bits set.
    if (zr_bitmap_count_range(slab->used, index, n) != n) {
        ZR_ASSERT_FAIL("Frame not allocated.");
        return;
    }
    zr_bitmap_clear_range(slab->used, index, n);
    slab->allocated -= n;
}

void *zr_mem_slab_next_allocated(zr_mem_slab_t *slab, const void *address) {
    if (!guards_ok(slab))
        return nullptr;
    uint32_t start = 0;
    if (address != nullptr) {
        if (!zr_mem_slab_contains(slab, address)) {
            ZR_ASSERT_FAIL("Invalid slab frame: %p.", address);
            return nullptr;
        }
        // Starts one past the given frame. For a run of two at index 2, successive calls return
        // frame 2, then frame 3, then null if nothing later is taken.
        start = static_cast<uint32_t>((static_cast<const uint8_t *>(address) - slab->area) /
                                      slab->frame_size) +
                1;
    }
    if (start >= slab->frame_count)
        return nullptr;
    uint32_t bit = 0;
    if (zr_bitmap_find(slab->used, 1, start, slab->frame_count - start, &bit) == 0)
        return nullptr;
    return slab->area + static_cast<uint64_t>(slab->frame_size) * bit;
}

bool zr_mem_slab_contains(const zr_mem_slab_t *slab, const void *address) {
    auto *p = static_cast<const uint8_t *>(address);
    return p >= slab->area && p < slab->area + slab->area_size;
}

uint32_t zr_mem_slab_frame_size(const zr_mem_slab_t *slab) {
    return guards_ok(slab) ? slab->frame_size : 0;
}

uint32_t zr_mem_slab_frame_count(const zr_mem_slab_t *slab) {
    return guards_ok(slab) ? slab->frame_count : 0;
}

uint32_t zr_mem_slab_allocated_count(const zr_mem_slab_t *slab) {
    return guards_ok(slab) ? slab->allocated : 0;
}

void zr_mem_slab_check(const zr_mem_slab_t *slab, uint32_t strength) {
    // ZR_CHECK_GUARDS stops after the guard words; other strengths also count the bitmap, which
    // must agree with the total that allocate and free keep.
    if (!guards_ok(slab) || strength == ZR_CHECK_GUARDS)
        return;
    uint32_t bits = zr_bitmap_count(slab->used);
    if (bits != slab->allocated)
        ZR_ASSERT_FAIL("Allocated frame count is wrong: %u vs. %u.", bits, slab->allocated);
}

zr_mem_cache_t *zr_mem_cache_create(uint32_t frame_size) {
    // A free frame stores the link to the next one in its own first bytes, so it cannot be smaller
    // than a pointer.
    if (frame_size < sizeof(void *)) {
        ZR_ASSERT_FAIL("Frame size is too small.");
        return nullptr;
    }
    auto *cache = static_cast<zr_mem_cache_t *>(zr_mem_alloc(sizeof(zr_mem_cache_t)));
    cache->head_guard = ZR_MEM_CACHE_HEAD;
    cache->frame_size = frame_size;
    cache->slabs = zr_array_create(sizeof(zr_mem_cache_slab_t));
    cache->current = -1;
    cache->tail_guard = ZR_MEM_CACHE_TAIL;
    return cache;
}

void zr_mem_cache_add_slab(zr_mem_cache_t *cache, void *memory, uint32_t size) {
    zr_mem_cache_check(cache);
    uint32_t count = zr_array_count(cache->slabs);
    // Adding the same area twice would put its frames on two free lists and hand them out twice.
    // The test compares start addresses.
    for (uint32_t i = 0; i < count; ++i)
        if (slab_at(cache, i)->memory == memory) {
            ZR_ASSERT_FAIL("Slab already added.");
            return;
        }
    uint32_t frames = size / cache->frame_size;
    if (frames == 0) {
        ZR_ASSERT_FAIL("No frames can be stored on this slab.");
        return;
    }
    zr_mem_cache_slab_t slab = {};
    slab.head_guard = ZR_MEM_CACHE_SLAB_HEAD;
    slab.memory = memory;
    slab.first_frame = static_cast<uint8_t *>(memory);
    slab.size = size;
    slab.frame_count = frames;
    slab.taken = zr_bitmap_create(frames);
    slab.tail_guard = ZR_MEM_CACHE_SLAB_TAIL;
    // Threaded in address order, the last holding NULL.
    for (uint32_t i = 0; i < frames; ++i) {
        uint8_t *frame = slab.first_frame + static_cast<uint64_t>(i) * cache->frame_size;
        // Three 64-byte frames link offset 0 to 64, 64 to 128, and 128 to null.
        write_link(frame, i + 1 < frames ? frame + cache->frame_size : nullptr);
    }
    slab.free_list = slab.first_frame;
    zr_array_append(cache->slabs, &slab);
    recompute_current(cache);
}

void *zr_mem_cache_allocate(zr_mem_cache_t *cache) {
    zr_mem_cache_check(cache);
    if (cache->current < 0)
        return nullptr;
    zr_mem_cache_slab_t *slab = slab_at(cache, static_cast<uint32_t>(cache->current));
    if (slab->free_list == nullptr) {
        ZR_ASSERT_FAIL("Current slab does not have free frames.");
        return nullptr;
    }
    uint8_t *frame = slab->free_list;
    // The link has to be read before the marker below overwrites it.
    slab->free_list = read_link(frame);
    ++slab->allocated;
    // Count and list have to agree: once every frame of the slab is out, the list must be empty.
    if (slab->allocated == slab->frame_count && slab->free_list != nullptr)
        ZR_ASSERT_FAIL("Pointer invalid.");
    write_link(frame, slab->first_frame - 1);
    zr_bitmap_set(slab->taken, frame_index(cache, slab, frame));
    // This slab's last free frame is gone, so current moves to a slab that still has one, or to
    // -1.
    if (slab->free_list == nullptr)
        recompute_current(cache);
    return frame;
}

void zr_mem_cache_free(zr_mem_cache_t *cache, void *frame) {
    zr_mem_cache_check(cache);
    zr_mem_cache_slab_t *slab = zr_mem_cache_find_slab(cache, frame, nullptr);
    if (slab == nullptr) {
        ZR_ASSERT_FAIL("Invalid slab frame: %p.", frame);
        return;
    }
    auto *p = static_cast<uint8_t *>(frame);
    // An address inside a frame but not at its start is refused, as linking it would thread the
    // list through the middle of a frame.
    if (static_cast<uint64_t>(p - slab->first_frame) % cache->frame_size != 0) {
        ZR_ASSERT_FAIL("Invalid slab frame: %p.", frame);
        return;
    }
    // The bitmap, not the frame, tells a frame handed out: its user may have written anything.
    uint32_t index = frame_index(cache, slab, p);
    if (!zr_bitmap_test(slab->taken, index)) {
        ZR_ASSERT_FAIL("Frame not allocated.");
        return;
    }
    zr_bitmap_clear(slab->taken, index);
    // Pushed on the front, so the frame freed last is the next one this slab hands out.
    write_link(p, slab->free_list);
    slab->free_list = p;
    --slab->allocated;
    // A current of 0 or more already names a slab with a free frame, so only -1 calls for a new
    // search.
    if (cache->current < 0)
        recompute_current(cache);
}

void *zr_mem_cache_remove_empty_slab(zr_mem_cache_t *cache) {
    zr_mem_cache_check(cache);
    uint32_t count = zr_array_count(cache->slabs);
    for (uint32_t i = 0; i < count; ++i) {
        zr_mem_cache_slab_t *slab = slab_at(cache, i);
        if (slab->allocated != 0)
            continue;
        void *memory = slab->memory;
        zr_bitmap_destroy(slab->taken);
        zr_array_remove(cache->slabs, i);
        // Removal may have taken the current slab or moved others to new indexes, so the index is
        // worked out again.
        recompute_current(cache);
        return memory;
    }
    return nullptr;
}

void zr_mem_cache_destroy(zr_mem_cache_t *cache) {
    zr_mem_cache_check(cache);
    uint32_t count = zr_array_count(cache->slabs);
    if (count != 0)
        ZR_ASSERT_FAIL("Destroying cache with %u allocated slab(s).", count);
    // Slabs left behind keep their memory, which is the caller's; their bitmaps are the cache's.
    for (uint32_t i = 0; i < count; ++i)
        zr_bitmap_destroy(slab_at(cache, i)->taken);
    zr_array_destroy(cache->slabs);
    cache->head_guard = CACHE_DEAD_HEAD;
    cache->tail_guard = CACHE_DEAD_TAIL;
    zr_mem_free(cache);
}

zr_mem_cache_slab_t *zr_mem_cache_find_slab(const zr_mem_cache_t *cache, const void *frame,
                                            uint32_t *index) {
    auto *p = static_cast<const uint8_t *>(frame);
    uint32_t count = zr_array_count(cache->slabs);
    for (uint32_t i = 0; i < count; ++i) {
        zr_mem_cache_slab_t *slab = slab_at(cache, i);
        // Covers whole frames only, so an address in the leftover bytes at an area's end belongs
        // to no slab.
        uint64_t span = static_cast<uint64_t>(slab->frame_count) * cache->frame_size;
        if (p >= slab->first_frame && p < slab->first_frame + span) {
            if (index != nullptr)
                *index = i;
            return slab;
        }
    }
    return nullptr;
}

uint32_t zr_mem_cache_bytes_for(const zr_mem_cache_t *cache, uint32_t n) {
    return n * cache->frame_size;
}

uint64_t zr_mem_cache_memory_size(const zr_mem_cache_t *cache) {
    // Adds full area sizes, leftover bytes included, so the sum can exceed the frame count times
    // the frame size.
    return sum_over_slabs(cache, &zr_mem_cache_slab_t::size);
}

uint64_t zr_mem_cache_frame_count(const zr_mem_cache_t *cache) {
    return sum_over_slabs(cache, &zr_mem_cache_slab_t::frame_count);
}

uint64_t zr_mem_cache_free_count(const zr_mem_cache_t *cache) {
    return zr_mem_cache_frame_count(cache) - zr_mem_cache_allocated_count(cache);
}

uint64_t zr_mem_cache_allocated_count(const zr_mem_cache_t *cache) {
    return sum_over_slabs(cache, &zr_mem_cache_slab_t::allocated);
}

uint32_t zr_mem_cache_slab_count(const zr_mem_cache_t *cache) {
    return zr_array_count(cache->slabs);
}

void zr_mem_cache_check(const zr_mem_cache_t *cache) {
    if (cache == nullptr)
        ZR_ASSERT_FAIL("Is NULL.");
    else if (cache->head_guard != ZR_MEM_CACHE_HEAD)
        ZR_ASSERT_FAIL("MAG1.");
    else if (cache->tail_guard != ZR_MEM_CACHE_TAIL)
        ZR_ASSERT_FAIL("MAG2.");
    else if (cache->slabs == nullptr)
        ZR_ASSERT_FAIL("Slabs array is NULL.");
}

void zr_mem_cache_slab_check(const zr_mem_cache_slab_t *slab) {
    if (slab == nullptr)
        ZR_ASSERT_FAIL("Is NULL.");
    else if (slab->head_guard != ZR_MEM_CACHE_SLAB_HEAD)
        ZR_ASSERT_FAIL("Mag1");
    else if (slab->tail_guard != ZR_MEM_CACHE_SLAB_TAIL)
        ZR_ASSERT_FAIL("Mag2");
    else if (slab->memory == nullptr)
        ZR_ASSERT_FAIL("Slab data is NULL.");
}

bool zr_huge_pool_initialise() {
    if (huge_pool.load() != nullptr)
        return true;
    auto *pool = static_cast<zr_huge_pool_t *>(zr_mem_alloc(sizeof(zr_huge_pool_t)));
    memset(pool, 0, sizeof *pool);
    pool->mutex = zr_mutex_create("Huge Pool Mutex", 0, ZR_MUTEX_RANK_DEFAULT);
    if (pool->mutex == nullptr) {
        zr_mem_free(pool);
        return false;
    }
    pool->head_guard = ZR_HUGE_POOL_HEAD;
    pool->tail_guard = ZR_HUGE_POOL_TAIL;
    // Published after the mutex and guards are set, so a thread that loads the pointer sees a
    // finished pool.
    huge_pool.store(pool);
    return true;
}

zr_errstack_t *zr_huge_pool_set_size(uint32_t bytes) {
    zr_huge_pool_t *pool = huge_pool.load();
    if (pool != nullptr) {
        zr_mutex_lock(pool->mutex);
        pool->pool_size = bytes;
        zr_mutex_unlock(pool->mutex);
    }
    return zr_mem_huge_page_set_limit(bytes);
}

void *zr_huge_pool_allocate(uint32_t n) {
    zr_huge_pool_t *pool = huge_pool.load();
    if (pool == nullptr)
        return nullptr;
    zr_mutex_lock(pool->mutex);
    void *block = nullptr;
    if (pool->pool_size != 0 && pool->pool_size < n) {
        // Logged for the first oversized request alone; setting a new size does not reset the
        // flag.
        if (pool->warned == 0) {
            zr_low_log_event(ZR_LOG_DEBUG, zr_hooks_program_text(ZR_PROGRAM_PRODUCT_NAME),
                             "Attempt to allocate size larger than huge page memory pool. Perhaps "
                             "more huge pages are needed? Current allocation: %uB, Requested "
                             "allocation: %uB.",
                             pool->pool_size, n);
            pool->warned = 1;
        }
    } else if (pool->pool_size != 0) {
        if (pool->slab == nullptr) {
            // Reserved on first use. When that gives null the size drops to 0, so later calls skip
            // the pool until a new size is set.
            void *memory = zr_mem_huge_page_reserve(pool->pool_size);
            if (memory == nullptr)
                pool->pool_size = 0;
            else
                pool->slab = zr_mem_slab_create(memory, pool->pool_size, ZR_HUGE_POOL_FRAME);
        }
        if (pool->slab != nullptr) {
            // Counted in whole frames: 4097 bytes take 2. If the slab has no such run, block stays
            // null.
            uint64_t bytes = zr_mem_huge_page_request_size(n);
            block = zr_mem_slab_allocate(
                pool->slab,
                static_cast<uint32_t>((bytes + ZR_HUGE_POOL_FRAME - 1) / ZR_HUGE_POOL_FRAME));
        }
    }
    zr_mutex_unlock(pool->mutex);
    return block;
}

void *zr_huge_pool_allocate_buffer(uint32_t n) {
    void *block = zr_huge_pool_allocate(n);
    // A null from the pool is not final: the fallback memory has the same 4096-byte alignment, so
    // callers can rely on it either way.
    return block != nullptr ? block : zr_mem_aligned_alloc(n, ZR_HUGE_POOL_FRAME);
}

void *zr_huge_pool_try_allocate_buffer(uint32_t n) {
    void *block = zr_huge_pool_allocate(n);
    return block != nullptr ? block : zr_mem_aligned_try_alloc(n, ZR_HUGE_POOL_FRAME);
}

void zr_huge_pool_free(void *address) {
    if (address == nullptr)
        return;
    zr_huge_pool_t *pool = huge_pool.load();
    zr_mem_slab_t *slab = pool != nullptr ? pool->slab : nullptr;
    // The address tells where the buffer came from: inside the slab's area it goes back as frames,
    // elsewhere it goes to the aligned allocator.
    if (slab != nullptr && zr_mem_slab_contains(slab, address)) {
        zr_mutex_lock(pool->mutex);
        zr_mem_slab_free(slab, address);
        zr_mutex_unlock(pool->mutex);
        return;
    }
    zr_mem_aligned_free(address);
}

bool zr_huge_pool_finalise() {
    // Swapping in null first means later calls find no pool, and a second finalise returns true at
    // once.
    zr_huge_pool_t *pool = huge_pool.exchange(nullptr);
    if (pool == nullptr)
        return true;
    if (pool->slab != nullptr) {
        zr_mutex_lock(pool->mutex);
        // The slab record is gone after the destroy, so the area's address has to travel out
        // through this block for the release.
        zr_block_t area = {};
        zr_mem_slab_destroy(pool->slab, &area);
        zr_mem_huge_page_release(zr_block_get_address(&area));
        pool->slab = nullptr;
        zr_mutex_unlock(pool->mutex);
    }
    pool->head_guard = HUGE_DEAD_HEAD;
    zr_mutex_destroy(pool->mutex);
    pool->tail_guard = HUGE_DEAD_TAIL;
    zr_mem_free(pool);
    return true;
}
