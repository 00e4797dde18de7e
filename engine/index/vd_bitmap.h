// The presence bitmap of a Hybrid cycle: a probabilistic set of the cycle's keys that answers
// "certainly absent" for most absent keys without a bucket read. k bit positions per key, in one
// plain byte array or in up to 16 compressible run bitmaps chosen by four key bits.
#pragma once

#include "engine/index/vd_cycle.h"
#include "utility/storage/bitmap.h"

#include <cstdint>

inline constexpr uint32_t VD_BITMAP_HEAD = 0xE24943FA;
inline constexpr uint32_t VD_BITMAP_TAIL = 0xD23C831A;
inline constexpr uint32_t VD_BITMAP_HEAD_DEAD = 0x1DB6BC05;
inline constexpr uint32_t VD_BITMAP_TAIL_DEAD = 0x2DC37CE5;
inline constexpr uint32_t VD_BITMAP_MAX_RUNS = 16;

struct vd_bitmap_t {
    uint32_t head_guard;
    uint32_t bits_per_run;
    uint32_t compression; // 0 plain; 1 RLC, 2 Merrow, 3 Null: one run bitmap per run
    uint8_t *bytes;       // plain
    bitmap_t **runs;      // compressed
    uint16_t run_count;
    uint16_t bits_per_key;
    uint64_t run_reciprocal; // 2^64 / bits_per_run rounded up: positions without a division
    uint32_t tail_guard;
};

// Bytes of the bitmap of a cycle with this split threshold; 0 when BitmapSize_ is 0.
uint32_t vd_bitmap_size_for(const vd_settings_t *settings, uint32_t split_threshold);
void vd_bitmap_init(vd_bitmap_t *bitmap, const vd_settings_t *settings, uint32_t split_threshold);
void vd_bitmap_destroy(vd_bitmap_t *bitmap);
void vd_bitmap_check(const vd_bitmap_t *bitmap);
void vd_bitmap_set_key(vd_bitmap_t *bitmap, uint64_t key);
// 0 when the key is certainly absent.
int vd_bitmap_test_key(const vd_bitmap_t *bitmap, uint64_t key);
int vd_bitmap_test_and_set_key(vd_bitmap_t *bitmap, uint64_t key);
void vd_bitmap_clear(vd_bitmap_t *bitmap);
// Cleared, then the bits of every entry of the full cycle; compressed runs are compressed again.
void vd_bitmap_rebuild(vd_bitmap_t *bitmap, zr_log_t *log, vd_cycle_t *cycle);
uint64_t vd_bitmap_memory_size(const vd_bitmap_t *bitmap);
bitmap_t *vd_bitmap_run_of_key(const vd_bitmap_t *bitmap, uint64_t key);
bitmap_t *vd_bitmap_run(const vd_bitmap_t *bitmap, uint32_t run);
// The step between a key's bit positions.
uint32_t vd_bitmap_mix(uint32_t v);
