// Engine statistics: 482 signed 64-bit counters, each behind its own lock so that any number of
// threads count into one record at once, named by a table of scalar and array rows; the pool's
// statistics file, the histogram buckets and the rendered counter names.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_bitmap.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_locked.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_rope.h"

#include <atomic>
#include <cstdint>

struct zr_quarantine_event_t;

inline constexpr uint32_t VD_STATISTICS_HEAD = 0xDE7F821A;
inline constexpr uint32_t VD_STATISTICS_TAIL = 0xB521DE33;
inline constexpr uint32_t VD_STATISTICS_HEAD_DEAD = 0x21807DE5;
inline constexpr uint32_t VD_STATISTICS_TAIL_DEAD = 0x4ADE21CC;

// Counters 0 to 481; VD_STAT_NONE ends an add list and answers a failed name search.
inline constexpr uint32_t VD_STAT_COUNT = 482;
inline constexpr uint32_t VD_STAT_NONE = 482;
inline constexpr uint32_t VD_STAT_NAME_SIZE = 128;
inline constexpr uint32_t VD_STAT_TRACKED = 4;
// The read buffer of the statistics file.
inline constexpr uint32_t VD_STATISTICS_FILE_LIMIT = 102400;
// The movement of a tracked counter that makes a save when changed.
inline constexpr uint64_t VD_STATISTICS_SAVE_STEP = 0x40000000;

enum vd_stat_id : uint32_t {
    VD_STAT_INPUT_BYTES = 0,
    VD_STAT_INPUT_BLOCKLETS = 1,
    VD_STAT_INPUT_BLOBS = 2,
    VD_STAT_DATA_BYTES = 3,
    VD_STAT_DATA_BLOCKLETS = 4,
    VD_STAT_DATA_BLOBS = 5,
    VD_STAT_TENURE_BYTES = 6,
    VD_STAT_TENURE_BLOCKLETS = 7,
    VD_STAT_TENURE_BLOBS = 8,
    VD_STAT_DUPLICATE_BYTES = 9,
    VD_STAT_DUPLICATE_BLOCKLETS = 10,
    VD_STAT_DUPLICATE_BLOBS = 11,
    VD_STAT_OPEN_COUNT = 12,
    VD_STAT_SEEK_COUNT = 13,
    VD_STAT_READ_COUNT = 14,
    VD_STAT_WRITE_COUNT = 15,
    VD_STAT_RENAME_COUNT = 16,
    VD_STAT_DELETE_COUNT = 17,
    VD_STAT_READ_BYTES = 18,
    VD_STAT_WRITE_BYTES = 19,
    VD_STAT_OP_DELETE_BLOB_COUNT = 20,
    VD_STAT_OP_QUERY_BLOB_COUNT = 21,
    VD_STAT_OP_REPORT_COUNT = 22,
    VD_STAT_OP_RETRIEVE_BLOB_COUNT = 23,
    VD_STAT_OP_STORE_BLOB_COUNT = 24,
    VD_STAT_OP_VERIFY_COUNT = 25,
    VD_STAT_OP_VERIFY_BLOB_COUNT = 26,
    VD_STAT_READ_CACHE_HITS = 27,
    VD_STAT_WRITE_CACHE_HITS = 28,
    VD_STAT_CYCLE_READ_COUNT = 29,
    VD_STAT_CYCLE_WRITE_COUNT = 30,
    VD_STAT_BUCKET_READ_COUNT = 31,
    VD_STAT_BUCKET_FAULT_COUNT = 32,
    VD_STAT_BUCKET_WRITE_COUNT = 33,
    VD_STAT_BITMAP_TEST_COUNT = 34,
    VD_STAT_BITMAP_HIT_COUNT = 35,
    VD_STAT_CLUSTER_HEADER_GET_REQUESTS = 36,
    VD_STAT_CLUSTER_HEADER_READ_IO_COUNT = 37,
    VD_STAT_CLUSTER_HEADER_READ_IO_DELAY = 38,
    VD_STAT_CLUSTER_BODY_GET_REQUESTS = 39,
    VD_STAT_CLUSTER_BODY_READ_IO_COUNT = 40,
    VD_STAT_CLUSTER_BODY_READ_IO_DELAY = 41,
    VD_STAT_CLUSTER_BODY_RAND_READ_IO_COUNT = 42,
    VD_STAT_CLUSTER_BODY_RAND_READ_IO_DELAY = 43,
    VD_STAT_MAX_OS_CACHED_DELAY = 44,
    VD_STAT_MIN_DISK_READ_DELAY = 45,
    VD_STAT_CLUSTER_HEADER_READ_COUNT = 46,
    VD_STAT_CLUSTER_HEADER_FAULT_COUNT = 47,
    VD_STAT_CLUSTER_HEADER_WRITE_COUNT = 48,
    VD_STAT_CLUSTER_HEADER_RUN_READ_COUNT = 49,
    VD_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT = 50,
    VD_STAT_CLUSTER_BODY_READ_COUNT = 51,
    VD_STAT_CLUSTER_BODY_WRITE_COUNT = 52,
    VD_STAT_CLUSTER_BODY_RANDOM_READ_COUNT = 53,
    VD_STAT_CLUSTER_Q_WAIT = 54,
    VD_STAT_CPU_TIME = 55,
    VD_STAT_ELAPSED_TIME = 56,
    VD_STAT_DISK = 57,
    VD_STAT_SYS_INITIAL_TIME = 58,
    VD_STAT_INITIAL_SIZE = 59,
    VD_STAT_STORE_MATCHED_SPANS = 60,
    VD_STAT_STORE_UNKNOWN_SPANS = 61,
    VD_STAT_DISK_RESERVE = 62,
    VD_STAT_INITIAL_SIZE_RESERVE = 63,
    VD_STAT_TRUNCATE_COUNT = 64,
    VD_STAT_CLUSTER_BODY_TRUNCATE_COUNT = 65,
    VD_STAT_UNCLEAN_SHUTDOWN_COUNT = 66,
    VD_STAT_FILTERED_BYTES = 67,
    VD_STAT_FILTERED_BLOCKLETS = 68,
    VD_STAT_FILTERED_BLOBS = 69,
    VD_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT = 70,
    VD_STAT_OP_QUERY_ALL_BLOB_COUNT = 71,
    VD_STAT_BLOB_HASH_COLLISION_COUNT = 72,
    VD_STAT_BLOCKLET_HASH_COLLISION_COUNT = 73,
    VD_STAT_CLUSTER_HEADER_RUN_READ_LENGTH = 74,
    VD_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH = 75,
    VD_STAT_SOURCE_REPLICATE_COUNT = 76,
    VD_STAT_TARGET_REPLICATE_COUNT = 77,
    VD_STAT_REPLICATION_RESENDS = 78,
    VD_STAT_BUCKET_READ_FOUND_COUNT = 79,
    VD_STAT_BUCKET_READ_NOT_FOUND_COUNT = 80,
    VD_STAT_BUCKET_READ_OVERFLOW_COUNT = 81,
    VD_STAT_BUCKET_READ_FULL_COUNT = 82,
    VD_STAT_BUCKET_READ_ERROR_COUNT = 83,
    VD_STAT_DELETED_BYTES = 84,
    VD_STAT_DELETED_BLOCKLETS = 85,
    VD_STAT_OP_COMPACT_COUNT = 86,
    VD_STAT_COMPRESS_TOTAL_INPUT_BYTES = 87,
    VD_STAT_COMPRESS_TOTAL_OUTPUT_BYTES = 88,
    VD_STAT_COMPRESS_TOTAL_BLOCKLETS = 89,
    VD_STAT_REMOTE_OPEN_COUNT = 90,
    VD_STAT_REMOTE_SEEK_COUNT = 91,
    VD_STAT_REMOTE_READ_COUNT = 92,
    VD_STAT_REMOTE_READ_BYTES = 93,
    VD_STAT_REMOTE_BODY_RANDOM_READ_COUNT = 94,
    VD_STAT_STALE_ENTRIES_FOLLOWED = 95,
    VD_STAT_STALE_ENTRIES_REMOVED = 96,
    VD_STAT_CLUSTER_TABLE_HIT_COUNT = 97,
    VD_STAT_CLUSTER_TABLE_READ_COUNT = 98,
    VD_STAT_OP_VERIFY_CLUSTER_COUNT = 99,
    VD_STAT_REMOTE_REQUEST_MESSAGE_PROCESS_COUNT = 100,
    VD_STAT_LOCAL_REQUEST_MESSAGE_PROCESS_COUNT = 101,
    VD_STAT_REPLICATE_BLOB_DATA_SENT_SIZE = 102,
    VD_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE = 103,
    VD_STAT_REPLICATE_BLOCKLETS_SENT = 104,
    VD_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT = 105,
    VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT = 106,
    VD_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE = 107,
    VD_STAT_REPLICATE_BLOCKLETS_RECEIVED = 108,
    VD_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED = 109,
    VD_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED = 110,
    VD_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE = 111,
    VD_STAT_UNIQUE_CLUSTERS_BIN_1_64 = 112,
    VD_STAT_UNIQUE_CLUSTERS_BIN_65_128 = 113,
    VD_STAT_UNIQUE_CLUSTERS_BIN_129_256 = 114,
    VD_STAT_UNIQUE_CLUSTERS_BIN_257_512 = 115,
    VD_STAT_UNIQUE_CLUSTERS_BIN_513_1024 = 116,
    VD_STAT_UNIQUE_CLUSTERS_BIN_1025_2048 = 117,
    VD_STAT_UNIQUE_CLUSTERS_BIN_2049_4096 = 118,
    VD_STAT_UNIQUE_CLUSTERS_BIN_4097_8192 = 119,
    VD_STAT_UNIQUE_CLUSTERS_BIN_8193_16384 = 120,
    VD_STAT_UNIQUE_CLUSTERS_BIN_16385_OR_MORE = 121,
    VD_STAT_STORED_CLUSTER_NEW = 122,
    VD_STAT_STORED_CLUSTER_EMPTY = 123,
    VD_STAT_STORED_CLUSTER_NOT_EMPTY = 124,
    VD_STAT_CLUSTER_Q_READ_BODY_TOTAL = 125,
    VD_STAT_CLUSTER_Q_READ_HEADERS_TOTAL = 126,
    VD_STAT_CLUSTER_Q_READ_RANDOM_TOTAL = 127,
    VD_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL = 128,
    VD_STAT_CLUSTER_Q_UNALLOCATE_BODY_TOTAL = 129,
    VD_STAT_CLUSTER_Q_WRITE_BODY_TOTAL = 130,
    VD_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK = 131,
    VD_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK = 132,
    VD_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK = 133,
    VD_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK = 134,
    VD_STAT_CLUSTER_Q_UNALLOCATE_BODY_PIGGYBACK = 135,
    VD_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK = 136,
    VD_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES = 137,
    VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ = 138,
    VD_STAT_BUDGET_DENIED_INDEX_BUCKET_READ = 139,
    VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE = 140,
    VD_STAT_BUDGET_LIMITED_BYTES = 141,
    VD_STAT_BUDGET_LIMITED_BLOCKLETS = 142,
    VD_STAT_CLUSTER_CACHE2_READ_COUNT = 143,
    VD_STAT_CLUSTER_CACHE2_WRITE_COUNT = 144,
    VD_STAT_CLUSTER_CACHE2_BLOCK_COUNT = 145,
    VD_STAT_CLUSTER_HEADER_REREAD_COUNT = 146,
    VD_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT = 147,
    VD_STAT_CLUSTER_HEADER_REWRITE_COUNT = 148,
    VD_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT = 149,
    VD_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT = 150,
    VD_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT = 151,
    VD_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT = 152,
    VD_STAT_ALLOC_NEW_COUNT = 153,
    VD_STAT_ALLOC_EXISTING_COUNT = 154,
    VD_STAT_UNALLOC_COUNT = 155,
    VD_STAT_BULK_ALLOC_COUNT = 156,
    VD_STAT_BULK_ALLOC_FILES_COUNT = 157,
    VD_STAT_UNALLOC_BYTES = 158,
    VD_STAT_ALLOC_BYTES = 159,
    VD_STAT_UNUSED_ALLOC_BYTES = 160,
    VD_STAT_BUDGET_DENIED_INDEX_LOOKUP = 161,
    VD_STAT_BUDGET_LIMITED_BLOBS = 162,
    VD_STAT_CHECKOUT_THIN_SUCCESS = 163,
    VD_STAT_CHECKOUT_THIN_MATCH = 164,
    VD_STAT_CHECKOUT_THIN_NOT_THIN = 165,
    VD_STAT_CHECKOUT_THIN_COLLISION = 166,
    VD_STAT_CHECKOUT_THIN_ERROR = 167,
    VD_STAT_REFERENCE_JOURNAL_SYNC_COUNT = 168,
    VD_STAT_REFERENCE_JOURNAL_WRITE_COUNT = 169,
    VD_STAT_REFERENCE_JOURNAL_WRITTEN_BLOCK_COUNT = 170,
    VD_STAT_REFERENCE_JOURNAL_FULL_BLOCK_COUNT = 171,
    VD_STAT_REFERENCE_JOURNAL_USE_COUNT = 172,
    VD_STAT_REFERENCE_JOURNAL_FORCED_MERGE_COUNT = 173,
    VD_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT = 174,
    VD_STAT_REFERENCE_JOURNAL_ROLLOVER_COUNT = 175,
    VD_STAT_REFERENCE_JOURNAL_PENDING_REMOVAL_COUNT = 176,
    VD_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT = 177,
    VD_STAT_FRAGMENTATION = 178,
    VD_STAT_FRAGMENTATION_SUMMARY = 398,
    VD_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT = 408,
    VD_STAT_BLOB_SIZE = 409,
    VD_STAT_COMPRESS_INPUT_BYTES = 431,
    VD_STAT_COMPRESS_OUTPUT_BYTES = 432,
    VD_STAT_COMPRESS_BLOCKLETS = 433,
    VD_STAT_SERIALISED_PRE_DATA_BYTES = 434,
    VD_STAT_SERIALISED_POST_DATA_BYTES = 435,
    VD_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES = 436,
    VD_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT = 437,
    VD_STAT_CLUSTER_TABLE_DISK_READ_COUNT = 438,
    VD_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT = 439,
    VD_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT = 440,
    VD_STAT_RESURRECTED_BLOCKLETS = 441,
    VD_STAT_CLUSTER_COMPACT_COUNT = 442,
    VD_STAT_NEGATIVE_COUNT = 443,
    VD_STAT_CLUSTER_QUEUE_FULL_COUNT = 444,
    VD_STAT_CLUSTER_QUEUE_CONFLICT_COUNT = 445,
    VD_STAT_DELETED_CLUSTERS = 446,
    VD_STAT_QUARANTINE_DISK = 447,
    VD_STAT_CLUSTER_COMPACTED_REUSE_COUNT = 448,
    VD_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT = 449,
    VD_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT = 450,
    VD_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT = 451,
    VD_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT = 452,
    VD_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS = 453,
    VD_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS = 454,
    VD_STAT_BLOB_STITCH_COUNT = 455,
    VD_STAT_BLOB_STITCH_TIME = 463,
    VD_STAT_BLOB_STITCH_COUNT_TOTAL = 479, // named VD_STAT_BLOB_STITCH_COUNT, as the array at 455
    VD_STAT_BLOB_STITCH_DEFERRED_COUNT = 480,
    VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT = 481,
};

struct vd_stat_descriptor_t {
    uint32_t first;
    const char *name;
    uint32_t dimension1;
    uint32_t dimension2;
};
// 211 rows in order of first counter, then the end row {482, NULL, 0, 0}.
inline constexpr uint32_t VD_STAT_DESCRIPTOR_ROWS = 211;
extern const vd_stat_descriptor_t vd_stat_descriptors[VD_STAT_DESCRIPTOR_ROWS + 1];

struct vd_stat_entry_t {
    uint32_t id;
    int64_t amount;
};

struct vd_statistics_t {
    uint32_t head_guard;
    zr_array_t *counters;       // of zr_locked_u64_t, count of them
    zr_memory_bitmap_t *warned; // a bit per counter, set once it was reported negative
    zr_mutex_t *warned_lock;    // for the warned-once set, touched only on the negative path
    std::atomic<uint32_t> dirty;
    zr_locked_u64_t saved[VD_STAT_TRACKED];
    uint32_t count;
    uint32_t tail_guard;
};

zr_errstack_t *vd_statistics_create(vd_statistics_t **out);
zr_errstack_t *vd_statistics_duplicate(vd_statistics_t **out, vd_statistics_t *source);
void vd_statistics_destroy(vd_statistics_t *stats);
void vd_statistics_check(const vd_statistics_t *stats, uint32_t strength);
bool vd_statistics_is_dirty(const vd_statistics_t *stats);
uint32_t vd_statistics_count(const vd_statistics_t *stats);

int64_t vd_statistics_get(vd_statistics_t *stats, uint32_t id);
int64_t vd_statistics_get_max(vd_statistics_t *stats, uint32_t id, int64_t floor);
// A negative value stores 0 and is reported (with the call stack) every time.
void vd_statistics_set(vd_statistics_t *stats, zr_log_t *log, uint32_t id, int64_t value);
void vd_statistics_add(vd_statistics_t *stats, zr_log_t *log, uint32_t id, int64_t amount);
void vd_statistics_subtract(vd_statistics_t *stats, zr_log_t *log, uint32_t id, int64_t amount);
// Every id is validated before the first amount is added.
void vd_statistics_add2(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2);
void vd_statistics_add3(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2, uint32_t id3, int64_t a3);
void vd_statistics_add4(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2, uint32_t id3, int64_t a3, uint32_t id4,
                        int64_t a4);
void vd_statistics_add5(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2, uint32_t id3, int64_t a3, uint32_t id4,
                        int64_t a4, uint32_t id5, int64_t a5);
void vd_statistics_add6(vd_statistics_t *stats, zr_log_t *log, uint32_t id1, int64_t a1,
                        uint32_t id2, int64_t a2, uint32_t id3, int64_t a3, uint32_t id4,
                        int64_t a4, uint32_t id5, int64_t a5, uint32_t id6, int64_t a6);
// Lists end with {VD_STAT_NONE, 0}.
void vd_statistics_add_list(vd_statistics_t *stats, zr_log_t *log, const vd_stat_entry_t *list);
void vd_statistics_subtract_list(vd_statistics_t *stats, zr_log_t *log,
                                 const vd_stat_entry_t *list);
// An array of vd_stat_entry_t, without an end entry.
void vd_statistics_add_array(vd_statistics_t *stats, zr_log_t *log, const zr_array_t *entries);
void vd_statistics_add_io_stat(vd_statistics_t *stats, zr_log_t *log, const iostat_t *io);
void vd_statistics_add_with_io_stat(vd_statistics_t *stats, zr_log_t *log, uint32_t id,
                                    int64_t amount, const iostat_t *io);

// The file image: little-endian count, the counters, and the MD5 of what precedes it.
uint32_t vd_statistics_serialised_size(const vd_statistics_t *stats);
zr_rope_t *vd_statistics_serialise(vd_statistics_t *stats);
// Into a freshly created record. A missing file, or one that is not a whole image (too short,
// a digest that does not match, a count that does not fit its length), starts the counters
// at 0 with a Warning; a damaged file is first renamed aside in its directory, so that no save
// overwrites it. Only a failed read of an existing file is returned.
zr_errstack_t *vd_statistics_load(vd_statistics_t *stats, zr_log_t *log, const zr_rope_t *path);
// The same for a file image already read whole into memory: false (with the Warning, the
// counters at 0) when it is not a whole image.
bool vd_statistics_load_image(vd_statistics_t *stats, zr_log_t *log, const uint8_t *bytes,
                              uint32_t length);
// Writes a new file beside the old one, syncs it and renames it over the old one; code 10007
// on failure, with the dirty flag and the saved values left as they were.
zr_errstack_t *vd_statistics_write(vd_statistics_t *stats, zr_log_t *log, const zr_rope_t *path);
// Writes when a tracked counter has moved by 1 GiB since the last load or successful save.
zr_errstack_t *vd_statistics_save_if_changed(vd_statistics_t *stats, zr_log_t *log,
                                             const zr_rope_t *path);
zr_errstack_t *vd_statistics_quarantine(vd_statistics_t *stats, zr_quarantine_event_t *event,
                                        zr_log_t *log);

// Names: "VD_STAT_X", "VD_STAT_X[k]" or "VD_STAT_X[i][j]"; the buffer of 128 bytes may be NULL.
bool vd_statistics_get_name(uint32_t id, char *buffer);
uint32_t vd_statistics_find_by_name(const char *text);
uint32_t vd_statistics_max_name_length();

// Histograms.
uint32_t vd_statistics_size_bucket(uint64_t size);
uint32_t vd_statistics_density_bucket(uint32_t density);
uint32_t vd_statistics_blob_size_index(uint64_t size);
void vd_statistics_add_fragmentation(vd_statistics_t *stats, zr_log_t *log, uint64_t size,
                                     uint32_t clusters);
void vd_statistics_remove_fragmentation(vd_statistics_t *stats, zr_log_t *log, uint64_t size,
                                        uint32_t clusters);
uint32_t vd_statistics_stitch_count_index(uint64_t count);
void vd_statistics_stitch_count_bounds(uint32_t bucket, uint64_t *low, uint64_t *high);
uint32_t vd_statistics_stitch_time_index(uint64_t microseconds);
void vd_statistics_stitch_time_bounds(uint32_t bucket, uint64_t *low, uint64_t *high);
