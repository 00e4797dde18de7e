// The record of one cycle in the index disk cache (index_cache.dat): the pending inserts and
// deletes of a Hybrid cycle at a save, read back when the cycle is next loaded and applied to its
// write cache or to the cycle. A record is parsed whole before anything of it is applied.
#pragma once

#include "engine/index/vd_cycle.h"
#include "engine/index/vd_index_write_cache.h"

#include <cstdint>

inline constexpr uint32_t VD_DISK_CACHE_CYCLE_HEAD = 0xD2B1DB3D;
inline constexpr uint32_t VD_DISK_CACHE_CYCLE_TAIL = 0xE1A5E422;
inline constexpr uint32_t VD_DISK_CACHE_CYCLE_HEAD_DEAD = 0x2D4E24C2;
inline constexpr uint32_t VD_DISK_CACHE_CYCLE_TAIL_DEAD = 0x1E5A1BDD;
// Bytes before a record's entries: number, counts, reserved, MD5 of bytes 0..27.
inline constexpr uint32_t VD_DISK_CACHE_RECORD_HEADER = 44;

struct vd_disk_cache_cycle_t {
    uint32_t head_guard;
    uint32_t version1; // new entries before deleted ones
    vd_index_entry_t *added;
    uint32_t added_count;
    vd_index_entry_t *deleted;
    uint32_t deleted_count;
    uint32_t tail_guard;
};

void vd_disk_cache_cycle_init(vd_disk_cache_cycle_t *c, uint32_t version1);
void vd_disk_cache_cycle_finalise(vd_disk_cache_cycle_t *c);
void vd_disk_cache_cycle_check(const vd_disk_cache_cycle_t *c);
uint32_t vd_disk_cache_cycle_count(const vd_disk_cache_cycle_t *c);
// The record of `cycle` from `size` bytes (a record of R bytes, or what of it the file held).
// A record whose digest fails, that names another cycle, holds more than `entries` entries or
// more than its bytes, or an entry of cluster 0 is corrupt: the Warning "Index disk cache cycle
// %u is corrupt." and an empty result; 0 then, else 1.
int vd_disk_cache_cycle_parse(vd_disk_cache_cycle_t *c, zr_log_t *log, const uint8_t *record,
                              uint64_t size, uint32_t entries, uint32_t cycle);
// R bytes of the record of a write cache's pending changes.
void vd_disk_cache_cycle_build(uint8_t *record, uint32_t size, uint32_t cycle,
                               const vd_index_write_cache_t *cache);
void vd_disk_cache_cycle_apply_to_cycle(vd_disk_cache_cycle_t *c, zr_log_t *log, vd_cycle_t *cycle);
void vd_disk_cache_cycle_apply_to_write_cache(vd_disk_cache_cycle_t *c, vd_cycle_t *cycle,
                                              vd_index_write_cache_t *cache);
