// The cluster table: six flags per cluster (reuse, compact, compress, dedupe, corrupt, verified),
// one disk bitmap per flag under "cluster_table", with a cache of runs written back after a
// share of their bits changed, corrupt marks made durable at once, and the queries over many
// clusters: first flagged or clear, counts, the best run for reuse, pins, an iterator, and the
// start-up upgrades of older pools.
#pragma once

#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_cache.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_range_list.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_disk_bitmap.h"

#include <cstdint>

inline constexpr uint8_t VD_CLUSTER_TABLE_REUSE = 0x01;
inline constexpr uint8_t VD_CLUSTER_TABLE_COMPACT = 0x02;
inline constexpr uint8_t VD_CLUSTER_TABLE_COMPRESS = 0x04;
inline constexpr uint8_t VD_CLUSTER_TABLE_DEDUPE = 0x08;
inline constexpr uint8_t VD_CLUSTER_TABLE_CORRUPT = 0x10;
inline constexpr uint8_t VD_CLUSTER_TABLE_VERIFIED = 0x20;
inline constexpr uint32_t VD_CLUSTER_TABLE_FLAG_COUNT = 6;

// How a change is reported.
inline constexpr uint32_t VD_CLUSTER_TABLE_TAG_PLAIN = 0x7C21923D;
inline constexpr uint32_t VD_CLUSTER_TABLE_TAG_RESYNC = 0x4B4F018E;
inline constexpr uint32_t VD_CLUSTER_TABLE_TAG_RESYNC_DEFAULT = 0x26FE25EE;

// Values of VD_STATES_CLUSTER_TABLE_VERIFY: none pending, the automatic verify after a settings
// change, and a verify asked for because runs of the table were lost and reset.
inline constexpr int64_t VD_CLUSTER_TABLE_VERIFY_NONE = 0x0D80313E;
inline constexpr int64_t VD_CLUSTER_TABLE_VERIFY_AUTOMATIC = 0x287456AA;
inline constexpr int64_t VD_CLUSTER_TABLE_VERIFY_RUNS_RESET = 0x3C15E7A9;

// Test results: 0 no, 1 yes, 2 not known without reading (cached tests only).
inline constexpr uint32_t VD_CLUSTER_TABLE_MAYBE = 2;

struct vd_cluster_table_run_t {
    uint8_t flag;
    uint32_t first; // the run's first cluster number
    zr_memory_bitmap_t *bits;
    uint32_t set_count;
    uint32_t dirty; // changes since last written
    uint32_t pinned;
};

struct vd_cluster_table_t {
    uint32_t head_guard;
    uint32_t verify_required;
    uint32_t automatic_verify;
    zr_mutex_t *mutex;
    vd_statistics_t *stats;
    zr_log_t *log;
    zr_disk_bitmap_t *bitmaps[VD_CLUSTER_TABLE_FLAG_COUNT];
    zr_cache_t *cache; // 5-byte keys (flag, first cluster LE) -> run entry pointer
    uint32_t capacity; // runs the cache holds
    uint32_t run_bits; // R
    uint32_t dirty_threshold;
    uint32_t highest;
    vd_states_t *states;
    uint32_t repaired_seen[VD_CLUSTER_TABLE_FLAG_COUNT]; // repaired runs already reported
    uint32_t tail_guard;
};

struct vd_cluster_table_iterator_t {
    uint32_t head_guard;
    vd_cluster_table_t *table;
    uint8_t flags;
    uint32_t last;
    uint32_t returned;
    uint32_t tail_guard;
};

void vd_cluster_table_check(const vd_cluster_table_t *table, uint32_t strength);
// The cluster flag name of one flag ("Skip Reuse", ...).
const char *vd_cluster_table_flag_name(uint8_t flag);

// Pool creation, removal and presence.
zr_errstack_t *vd_cluster_table_create(vd_statistics_t *stats, zr_log_t *log,
                                       const zr_rope_t *pool_directory);
zr_errstack_t *vd_cluster_table_delete(const zr_rope_t *pool_directory);
zr_errstack_t *vd_cluster_table_exists(const zr_rope_t *pool_directory, uint32_t *exists);

// Opens (creating what is missing), runs the upgrades, and with correct_sizes makes every flag
// file exactly as long as the highest cluster number needs.
zr_errstack_t *vd_cluster_table_open(vd_cluster_table_t **out, vd_statistics_t *stats,
                                     zr_log_t *log, const zr_rope_t *pool_directory,
                                     vd_settings_t *settings, vd_states_t *states,
                                     bool correct_sizes, uint32_t highest);
zr_errstack_t *vd_cluster_table_destroy(vd_cluster_table_t *table);

zr_errstack_t *vd_cluster_table_set_flags(vd_cluster_table_t *table, uint32_t cluster,
                                          uint8_t flags, bool set, uint32_t tag);
// last 0xFFFFFFFF: the highest cluster number.
zr_errstack_t *vd_cluster_table_set_flags_range(vd_cluster_table_t *table, uint32_t first,
                                                uint32_t last, uint8_t flags, bool set,
                                                uint32_t tag);
zr_errstack_t *vd_cluster_table_set_flags_masked(vd_cluster_table_t *table, uint32_t cluster,
                                                 uint8_t values, uint8_t mask, uint32_t tag);
zr_errstack_t *vd_cluster_table_get_flags(vd_cluster_table_t *table, uint32_t cluster,
                                          uint8_t *flags);
// mode 0: any of the flags set; mode 1: all of them.
zr_errstack_t *vd_cluster_table_test_flags(vd_cluster_table_t *table, uint32_t cluster,
                                           uint8_t flags, uint32_t mode, uint32_t *result);
// Reads nothing: VD_CLUSTER_TABLE_MAYBE where a run it needs is not cached.
void vd_cluster_table_test_flags_cached(vd_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                        uint32_t mode, uint32_t *result);
zr_errstack_t *vd_cluster_table_flush(vd_cluster_table_t *table);
zr_errstack_t *vd_cluster_table_sync(vd_cluster_table_t *table);
void vd_cluster_table_drop_clean_runs(vd_cluster_table_t *table);
uint32_t vd_cluster_table_get_highest(vd_cluster_table_t *table);
uint64_t vd_cluster_table_get_disk_size(vd_cluster_table_t *table);
uint64_t vd_cluster_table_get_memory(vd_cluster_table_t *table);

// Queries (vd_cluster_table_query.cpp).
zr_errstack_t *vd_cluster_table_find_first(vd_cluster_table_t *table, uint32_t first, uint32_t last,
                                           uint8_t flags, uint32_t value, uint32_t *number);
// The caller holds the table mutex.
zr_errstack_t *vd_cluster_table_count(vd_cluster_table_t *table, uint32_t first, uint32_t last,
                                      uint8_t flags, uint32_t *count);
zr_errstack_t *vd_cluster_table_find_best_run(vd_cluster_table_t *table, zr_range_list_t *excluded,
                                              uint8_t flag, uint32_t value, uint32_t *first,
                                              uint32_t *count);
uint32_t vd_cluster_table_get_run_start(const vd_cluster_table_t *table, uint32_t cluster);
zr_errstack_t *vd_cluster_table_pin_runs(vd_cluster_table_t *table, uint32_t first, uint32_t last,
                                         uint8_t flag, bool pinned);
zr_errstack_t *vd_cluster_table_update_flags(vd_cluster_table_t *table, uint32_t cluster,
                                             uint8_t flags, uint32_t value, uint32_t *changed);
zr_errstack_t *vd_cluster_table_clear_flag_above(vd_cluster_table_t *table, uint32_t cluster,
                                                 uint8_t flag, uint32_t *changed);
bool vd_cluster_table_get_verify_required(const vd_cluster_table_t *table);
void vd_cluster_table_clear_verify_flags(vd_cluster_table_t *table);
// A new rope; numbers may be NULL (every cluster).
zr_rope_t *vd_cluster_table_dump_label(const zr_array_t *numbers);

vd_cluster_table_iterator_t *vd_cluster_table_iterator_create(vd_cluster_table_t *table,
                                                              uint8_t flags);
zr_errstack_t *vd_cluster_table_iterator_next(vd_cluster_table_iterator_t *iterator,
                                              uint32_t *number);
zr_errstack_t *vd_cluster_table_iterator_count(vd_cluster_table_iterator_t *iterator,
                                               uint32_t *count);
void vd_cluster_table_iterator_destroy(vd_cluster_table_iterator_t *iterator);

// The start-up upgrades, run by the open before the bitmaps; out: whether flag files were moved
// or made by an upgrade, whether a verify is required and whether it is the automatic one.
zr_errstack_t *vd_cluster_table_upgrade(zr_log_t *log, const zr_rope_t *pool_directory,
                                        vd_settings_t *settings, vd_states_t *states,
                                        bool *upgrade_files, bool *verify_required,
                                        bool *automatic_verify);
