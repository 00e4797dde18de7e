// The index disk cache, index_cache.dat: at a save, the pending changes of each Hybrid cycle as
// one fixed-size record per cycle (slot 0 the header, slot c + 1 cycle c), so that a save need
// not rewrite the cycles; a cycle's next load applies its record. A save writes a new file
// (synced and renamed over the old one, after the caller has synced index_data.dat); loads mark
// records consumed in memory only; a completed save that writes no record removes the file.
#pragma once

#include "engine/index/vd_disk_cache_cycle.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_rope.h"

#include <cstdint>
#include <vector>

inline constexpr uint32_t VD_INDEX_DISK_CACHE_HEAD = 0xE0B1B806;
inline constexpr uint32_t VD_INDEX_DISK_CACHE_TAIL = 0xDFE20584;
inline constexpr uint32_t VD_INDEX_DISK_CACHE_HEAD_DEAD = 0x1F4E47F9;
inline constexpr uint32_t VD_INDEX_DISK_CACHE_TAIL_DEAD = 0x201DFA7B;
inline constexpr uint32_t VD_INDEX_DISK_CACHE_HEADER = 160;
inline constexpr uint32_t VD_INDEX_DISK_CACHE_VERSION = 2;

struct vd_index_disk_cache_header_t {
    uint32_t version;
    uint32_t record_size; // R = 12 E + 44
    uint32_t entries;     // E, 10..65535 (the header fills one record)
};

struct vd_index_disk_cache_t {
    uint32_t head_guard;
    const vd_settings_t *settings;
    vd_statistics_t *stats;
    zr_mutex_t *mutex; // "index disk cache mutex"
    zr_rope_t *path;
    uint64_t file_size;
    uint32_t open; // a sound file is there
    vd_index_disk_cache_header_t header;
    uint32_t record_count;
    std::vector<uint8_t> *present; // per cycle: the file's record not yet consumed
    uint32_t present_count;
    std::vector<uint8_t> *staged; // the file a save is writing, slot by slot
    uint32_t tail_guard;
};

// 0 for a sound header of a version this program reads; 6 when the 160 bytes are short, their
// digest fails, or the flag, R or E are not what a save writes; 10004 for an unknown version.
uint32_t vd_index_disk_cache_read_header(const uint8_t *data, uint64_t size,
                                         vd_index_disk_cache_header_t *header);
// Opens the file when it exists. A corrupt one is logged ("The index disk cache is corrupt.
// Fixed."), deleted, and the cache opens empty; an unknown version is code 10004.
zr_errstack_t *vd_index_disk_cache_create(const vd_settings_t *settings, vd_statistics_t *stats,
                                          zr_log_t *log, const char *path,
                                          vd_index_disk_cache_t **out);
void vd_index_disk_cache_destroy(vd_index_disk_cache_t *cache);
void vd_index_disk_cache_check(const vd_index_disk_cache_t *cache);
int vd_index_disk_cache_is_empty(vd_index_disk_cache_t *cache);
int vd_index_disk_cache_can_hold(const vd_index_disk_cache_t *cache, uint32_t n);
uint64_t vd_index_disk_cache_get_file_size(vd_index_disk_cache_t *cache);
// The cycle's record (empty when it has none or it is corrupt); without keep it is consumed.
zr_errstack_t *vd_index_disk_cache_read_cycle(vd_index_disk_cache_t *cache, zr_log_t *log,
                                              uint32_t cycle, int keep, vd_disk_cache_cycle_t *out);
// A save: the write cache's pending changes become the cycle's record in the file being written;
// the commit (after index_data.dat is synced) puts that file in place of the old one, or removes
// the old one when no record was written.
void vd_index_disk_cache_write_cycle(vd_index_disk_cache_t *cache, uint32_t cycle,
                                     const vd_index_write_cache_t *write_cache);
zr_errstack_t *vd_index_disk_cache_commit(vd_index_disk_cache_t *cache, zr_log_t *log);
// A load's part: the cycle's record (consumed) applied to the cycle in memory; *applied 1 when
// it changed anything. Nothing is done without a disk cache.
zr_errstack_t *vd_index_disk_cache_apply_to_cycle(vd_index_disk_cache_t *cache, zr_log_t *log,
                                                  vd_cycle_t *cycle, uint32_t *applied);
