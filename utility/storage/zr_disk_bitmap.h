// Disk bitmaps: a large bitmap on disk as equal runs, each one block of an array file (N.dat)
// followed by its MD5, and a counts file (N_counts.dat) with every run's number of set bits, so
// that callers find runs with free or used bits without reading them. A damaged run comes back
// as the bitmap's fill bits (and is listed for its owner to rebuild); counts that are missing,
// damaged or older than the runs are rebuilt from the runs.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_file.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/storage/zr_array_file.h"

#include <cstdint>

inline constexpr uint32_t ZR_DISK_BITMAP_HEAD = 0xD699C778;
inline constexpr uint32_t ZR_DISK_BITMAP_TAIL = 0x829895D7;
inline constexpr uint32_t ZR_DISK_BITMAP_HEAD_DEAD = 0x29663887;
inline constexpr uint32_t ZR_DISK_BITMAP_TAIL_DEAD = 0x7D676A28;
// Paths of the two files are formed in at most this many characters; a longer name is refused.
inline constexpr uint32_t ZR_DISK_BITMAP_PATH_LIMIT = 512;

struct zr_disk_bitmap_t {
    uint32_t head_guard;
    uint32_t run_bytes; // n, the bitmap bytes of one run
    uint32_t fill;      // 1: new and repaired runs all set
    zr_array_file_t *data;
    zr_file_t *counts_file; // NULL when not open
    zr_array_t *counts;     // uint64_t, the set bits of every run
    zr_rope_t name;
    // The counts file matches the runs on disk; before the next run write it is emptied, so
    // that counts older than the runs never pass for current.
    uint32_t counts_current;
    // Both files are durable as they stand: set by a sync that succeeded, cleared before any
    // run write, growth or cut and by a sync that fails, so that a flush with nothing new to
    // make durable costs no disk sync.
    uint32_t synced;
    zr_array_t *repaired; // uint64_t, runs repaired since the open
    uint32_t tail_guard;
};

// The bits a run of the given size in bytes (digest included) can use: 8 x size - 128 for sizes
// above 15 bytes, else 0.
uint32_t zr_disk_bitmap_bits_per_run(uint32_t size);

void zr_disk_bitmap_check(const zr_disk_bitmap_t *bitmap, uint32_t strength);
zr_errstack_t *zr_disk_bitmap_create(const char *name, iostat_t *iostat, zr_log_t *log,
                                     uint64_t *bytes);
zr_errstack_t *zr_disk_bitmap_delete(const char *name);
zr_errstack_t *zr_disk_bitmap_file_exists(const char *name, iostat_t *iostat, zr_log_t *log,
                                          uint32_t *exists);
// The bytes of both files together (a missing one counts 0).
zr_errstack_t *zr_disk_bitmap_get_file_size(const char *name, iostat_t *iostat, zr_log_t *log,
                                            uint64_t *size);
zr_errstack_t *zr_disk_bitmap_rename(const char *old_name, const char *new_name, iostat_t *iostat,
                                     zr_log_t *log, uint32_t required, uint32_t *done);
zr_errstack_t *zr_disk_bitmap_open(const char *name, uint64_t run_bits, uint32_t fill,
                                   uint32_t direct, iostat_t *iostat, zr_log_t *log,
                                   zr_disk_bitmap_t **out, uint32_t *created, uint32_t *trimmed,
                                   uint64_t *bytes);
zr_errstack_t *zr_disk_bitmap_close(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log);
zr_errstack_t *zr_disk_bitmap_read_run(zr_disk_bitmap_t *bitmap, zr_memory_bitmap_t *memory,
                                       uint64_t run, iostat_t *iostat, zr_log_t *log,
                                       uint64_t *bytes_grown);
zr_errstack_t *zr_disk_bitmap_write(zr_disk_bitmap_t *bitmap, const zr_memory_bitmap_t *memory,
                                    uint64_t run, iostat_t *iostat, uint64_t *bytes_grown);
zr_errstack_t *zr_disk_bitmap_truncate(zr_disk_bitmap_t *bitmap, uint64_t runs, iostat_t *iostat);
// Both write the counts only after the runs are synced.
zr_errstack_t *zr_disk_bitmap_flush(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log);
zr_errstack_t *zr_disk_bitmap_sync(zr_disk_bitmap_t *bitmap, iostat_t *iostat, zr_log_t *log);
uint64_t zr_disk_bitmap_get_run_count(const zr_disk_bitmap_t *bitmap);
uint64_t zr_disk_bitmap_get_run_bits(const zr_disk_bitmap_t *bitmap);
uint64_t zr_disk_bitmap_get_run_bit_count(const zr_disk_bitmap_t *bitmap, uint64_t run);
uint64_t zr_disk_bitmap_get_size(const zr_disk_bitmap_t *bitmap);
// The runs repaired (reset to the fill bits) since the open, in the order met; the owner
// rebuilds them from what it knows.
const zr_array_t *zr_disk_bitmap_get_repaired_runs(const zr_disk_bitmap_t *bitmap);
