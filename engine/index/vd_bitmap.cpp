// The presence bitmap of a Hybrid cycle.
#include "engine/index/vd_bitmap.h"

#include "engine/index/vd_index_mask.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <algorithm>
#include <cstring>

namespace {

// Decides which storage the bitmap owns: separate runs in runs when true, one flat byte array in
// bytes when false. The other pointer stays null, so each access has to branch on this first.
bool compressed(const vd_bitmap_t *b) {
    return b->compression != 0;
}

// Overwrites the run pointers without freeing them, so they must be fresh or already released by
// free_runs.
void make_runs(vd_bitmap_t *b) {
    for (uint32_t r = 0; r < b->run_count; ++r)
        b->runs[r] = bitmap_create(b->bits_per_run);
}

// Releases the runs but keeps the pointer array, which make_runs can then fill again.
void free_runs(vd_bitmap_t *b) {
    for (uint32_t r = 0; r < b->run_count; ++r)
        if (b->runs[r] != nullptr) {
            bitmap_destroy(b->runs[r]);
            b->runs[r] = nullptr;
        }
}

// All of a key's positions lie in this one run, so setting and testing must both choose it here.
uint32_t run_index(const vd_bitmap_t *b, uint64_t key) {
    return vd_index_mask_low_top_nibble(key) % b->run_count;
}

// Calls f(position) for each of the key's positions until it answers false.
template <typename F> bool each_position(const vd_bitmap_t *b, uint64_t key, F f) {
    // Double hashing: position i is (v + i * d) mod n, the sum wrapping at 32 bits. With v = 100,
    // d = 7 and n = 64 the positions are 36, 43, 50 and so on.
    uint32_t v = vd_index_mask_low_28_bits(key);
    uint32_t d = vd_bitmap_mix(v);
    uint32_t n = b->bits_per_run;
    uint64_t r = b->run_reciprocal;
    for (uint32_t i = 0; i < b->bits_per_key; ++i)
        if (!f(vd_index_remainder(v + i * d, r, n)))
            return false;
    // Also reached when bits_per_key is 0, in which case every key tests as present.
    return true;
}

} // namespace

// Derives the step between a key's positions. Each operation is reversible modulo 2^32, so
// different inputs give different steps, and no input below 2^28 gives a step of 0. For example, 0
// gives 0x55175517.
uint32_t vd_bitmap_mix(uint32_t v) {
    uint32_t a = (v << 15) + ~v;
    a ^= a >> 11;
    a *= 9;
    a ^= a >> 5;
    a *= 1025;
    return a ^ (a >> 16);
}

// Returns a size in bytes that grows with the split threshold, so that cycles which split later
// get larger bitmaps. A configured size of 0 or less gives 0.
uint32_t vd_bitmap_size_for(const vd_settings_t *settings, uint32_t split_threshold) {
    int64_t size = vd_settings_get(settings, VD_SETTING_BITMAP_SIZE);
    if (size <= 0)
        return 0;
    int64_t lo = vd_settings_get(settings, VD_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD);
    int64_t hi = vd_settings_get(settings, VD_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD);
    uint32_t hundredth = vd_cycle_capacity(settings) / 100;
    // Cycles of fewer than 100 entries and a lowest threshold of 0 take the plain size: the
    // formula would divide by zero.
    if (hi - lo < 1 || lo <= 0 || hundredth == 0)
        return static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
    // The threshold as a whole percentage of the cycle's capacity, the unit of lo and hi: 500 of
    // 1000 entries gives 50.
    uint32_t p = split_threshold / hundredth;
    double ratio = static_cast<double>(hi) / static_cast<double>(lo);
    // Chosen so that the sizes at lo and hi average to the configured size. With size 1000, lo 50
    // and hi 150, the ratio is 3, base is 500 and span is 1000, so p = 50 gives 500 bytes, 100
    // gives 1000 and 150 gives 1500.
    double base = 2.0 / (1.0 + ratio) * static_cast<double>(size);
    double span = base * ratio - base;
    double bytes = base + (static_cast<double>(p) - static_cast<double>(lo)) /
                              static_cast<double>(hi - lo) * span;
    // p is not limited to lo..hi, so the line extends beyond both ends; the result is bounded
    // before the cast.
    return bytes <= 0 ? 0 : static_cast<uint32_t>(std::min<double>(bytes, UINT32_MAX));
}

void vd_bitmap_init(vd_bitmap_t *b, const vd_settings_t *settings, uint32_t split_threshold) {
    memset(b, 0, sizeof *b);
    b->head_guard = VD_BITMAP_HEAD;
    b->tail_guard = VD_BITMAP_TAIL;
    b->compression = static_cast<uint32_t>(std::clamp<int64_t>(
        vd_settings_get(settings, VD_SETTING_BITMAP_COMPRESSION_FUNCTION), 0, 3));
    int64_t runs = vd_settings_get(settings, VD_SETTING_BITMAP_RUNS_PER_CYCLE);
    // At least one run, since the size is divided by this count below.
    b->run_count = static_cast<uint16_t>(std::clamp<int64_t>(runs, 1, 0xFFFF));
    b->bits_per_key = static_cast<uint16_t>(
        std::clamp<int64_t>(vd_settings_get(settings, VD_SETTING_BITMAP_SET_BIT_COUNT), 0, 0xFFFF));
    uint32_t bytes_per_run = vd_bitmap_size_for(settings, split_threshold) / b->run_count;
    // A multiple of 8, so the later divisions by 8 lose nothing.
    b->bits_per_run = bytes_per_run * 8;
    if (b->bits_per_run == 0) {
        ZR_ASSERT_FAIL("Bits per run is zero.");
        b->bits_per_run = 8;
    }
    // Must follow the last change to bits_per_run, because every position is computed from the two
    // together.
    b->run_reciprocal = vd_index_reciprocal(b->bits_per_run);
    if (!compressed(b)) {
        if (b->run_count != 1) {
            ZR_ASSERT_FAIL("Bad run count.");
            b->run_count = 1;
        }
        b->bytes = static_cast<uint8_t *>(zr_mem_alloc(b->bits_per_run / 8));
        memset(b->bytes, 0, b->bits_per_run / 8);
        return;
    }
    if (b->run_count > VD_BITMAP_MAX_RUNS) {
        ZR_ASSERT_FAIL("VD_INDEX_MASK_RUN_BITS too small for run count.");
        b->run_count = VD_BITMAP_MAX_RUNS;
    }
    b->runs = static_cast<bitmap_t **>(zr_mem_alloc(b->run_count * sizeof(bitmap_t *)));
    make_runs(b);
}

void vd_bitmap_check(const vd_bitmap_t *b) {
    if (b == nullptr) {
        ZR_ASSERT_FAIL("Bitmap is NULL.");
        return;
    }
    if (b->head_guard != VD_BITMAP_HEAD)
        ZR_ASSERT_FAIL("Bitmap mag1.");
    if (b->tail_guard != VD_BITMAP_TAIL)
        ZR_ASSERT_FAIL("Bitmap mag2.");
}

void vd_bitmap_destroy(vd_bitmap_t *b) {
    vd_bitmap_check(b);
    if (compressed(b)) {
        free_runs(b);
        zr_mem_free(b->runs);
    } else {
        zr_mem_free(b->bytes);
    }
    b->runs = nullptr;
    b->bytes = nullptr;
    // With the guards changed, a later vd_bitmap_check of this memory asserts. The structure
    // itself is left to the caller.
    b->head_guard = VD_BITMAP_HEAD_DEAD;
    b->tail_guard = VD_BITMAP_TAIL_DEAD;
}

void vd_bitmap_set_key(vd_bitmap_t *b, uint64_t key) {
    if (compressed(b)) {
        bitmap_t *run = b->runs[run_index(b, key)];
        // The comma expression yields true whatever bitmap_set does, so no position is skipped.
        each_position(b, key, [&](uint32_t p) { return bitmap_set(run, p), true; });
        return;
    }
    // The positions lie anywhere in the run, so each is likely a cache miss: all of a batch are
    // asked for before the first is written, and the misses overlap rather than follow one
    // another.
    uint8_t *bytes = b->bytes;
    uint32_t v = vd_index_mask_low_28_bits(key);
    uint32_t d = vd_bitmap_mix(v);
    uint32_t n = b->bits_per_run, k = b->bits_per_key;
    uint64_t r = b->run_reciprocal;
    constexpr uint32_t batch = 16;
    for (uint32_t first = 0; first < k; first += batch) {
        uint32_t count = std::min(batch, k - first), at[batch];
        for (uint32_t i = 0; i < count; ++i) {
            // The same formula as each_position, which the test uses; if the two differed, keys
            // that were set could test as absent.
            at[i] = vd_index_remainder(v + (first + i) * d, r, n);
            __builtin_prefetch(bytes + at[i] / 8, 1);
        }
        // The highest bit of a byte comes first: position 10 is mask 0x20 in byte 1.
        // vd_bitmap_test_key reads with the same order.
        for (uint32_t i = 0; i < count; ++i)
            bytes[at[i] / 8] |= static_cast<uint8_t>(0x80 >> (at[i] % 8));
    }
}

// Stops at the first clear bit. 0 means the key was not set since the last clear; 1 may also come
// from bits that other keys set.
int vd_bitmap_test_key(const vd_bitmap_t *b, uint64_t key) {
    if (compressed(b)) {
        const bitmap_t *run = b->runs[run_index(b, key)];
        return each_position(b, key, [&](uint32_t p) { return bitmap_get(run, p) != 0; }) ? 1 : 0;
    }
    return each_position(b, key,
                         [&](uint32_t p) { return (b->bytes[p / 8] & (0x80 >> (p % 8))) != 0; })
               ? 1
               : 0;
}

int vd_bitmap_test_and_set_key(vd_bitmap_t *b, uint64_t key) {
    // The test must come first, as afterwards the key's own bits would answer it.
    int before = vd_bitmap_test_key(b, key);
    vd_bitmap_set_key(b, key);
    return before;
}

void vd_bitmap_clear(vd_bitmap_t *b) {
    // The runs are replaced by new ones, so pointers obtained earlier from vd_bitmap_run or
    // vd_bitmap_run_of_key become invalid.
    if (compressed(b)) {
        free_runs(b);
        make_runs(b);
    } else {
        memset(b->bytes, 0, b->bits_per_run / 8);
    }
}

// Keys share bits, so one cannot be removed alone; dropping stale keys means clearing everything
// and setting the cycle's present entries again. Entries whose cluster is 0 are left out.
void vd_bitmap_rebuild(vd_bitmap_t *b, zr_log_t *log, vd_cycle_t *cycle) {
    vd_bitmap_clear(b);
    uint32_t n = vd_cycle_get_bucket_count(cycle);
    for (uint32_t bucket = 0; bucket < n; ++bucket) {
        vd_index_bucket_t *bk = vd_cycle_get_bucket(cycle, bucket);
        uint32_t count = vd_cycle_bucket_entry_count(bk);
        for (uint32_t i = 0; i < count; ++i)
            if (vd_index_entry_cluster(&bk->slots[i]) != 0)
                vd_bitmap_set_key(b, vd_index_entry_key(&bk->slots[i]));
    }
    if (!compressed(b))
        return;
    // Compression waits until all keys are set. A run that fails to compress only logs a warning
    // and remains in use.
    for (uint32_t r = 0; r < b->run_count; ++r)
        if (bitmap_compress(b->runs[r], b->compression) == 0)
            VD_LOG(log, ZR_LOG_WARNING,
                   "Couldn't compress bitmap run. Perhaps the index is too dense?");
}

// A flat bitmap of 8192 bits reports 1024 + 24 = 1048 bytes; a compressed one adds up what its
// runs report.
uint64_t vd_bitmap_memory_size(const vd_bitmap_t *b) {
    if (!compressed(b))
        return b->bits_per_run / 8 + 24;
    uint64_t total = 24;
    for (uint32_t r = 0; r < b->run_count; ++r)
        total += bitmap_memory_size(b->runs[r]);
    return total;
}

// The bitmap keeps ownership of the returned run; the caller must not destroy it.
bitmap_t *vd_bitmap_run_of_key(const vd_bitmap_t *b, uint64_t key) {
    if (!compressed(b)) {
        ZR_ASSERT_FAIL("Only compressed bitmaps have runs.");
        return nullptr;
    }
    return b->runs[run_index(b, key)];
}

bitmap_t *vd_bitmap_run(const vd_bitmap_t *b, uint32_t run) {
    if (!compressed(b)) {
        ZR_ASSERT_FAIL("Bitmap is not compressed.");
        return nullptr;
    }
    // Valid run numbers are 0 to run_count - 1.
    if (run >= b->run_count) {
        ZR_ASSERT_FAIL("Run number too high.");
        return nullptr;
    }
    return b->runs[run];
}
