// Engine settings: the 171 numbered settings (name, kind, default, text form), the settings
// record that holds a value for each with the version history of its repository, its accessors
// and comparisons, the text form of one value and the values derived from the settings. Also
// verification (vd_settings_verify.cpp), the settings file and the text form
// (vd_settings_file.cpp, vd_settings_text.cpp).
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct blocklet_parser_t;
struct vd_statistics_t;
struct zr_quarantine_event_t;

inline constexpr uint32_t VD_SETTINGS_COUNT = 171;
inline constexpr uint32_t VD_SETTINGS_VERSION = 127;        // of a record this program makes
inline constexpr uint32_t VD_SETTINGS_OLDEST_VERSION = 110; // the oldest it reads
inline constexpr uint32_t VD_SETTINGS_UNREADABLE_VERSION = 128;
inline constexpr uint32_t VD_SETTINGS_HEAD = 0xD320F02A;
inline constexpr uint32_t VD_SETTINGS_TAIL = 0xE9A6E7D6;
inline constexpr uint32_t VD_SETTINGS_HEAD_DEAD = 0x2CDF0FD5;
inline constexpr uint32_t VD_SETTINGS_TAIL_DEAD = 0x16591829;
// The signature function number that no hash value selects.
inline constexpr uint32_t VD_SETTINGS_NO_SIGNATURE = 27;
// Every verification failure carries this code.
inline constexpr uint32_t VD_SETTINGS_INVALID = 9;

enum vd_setting_kind : uint32_t {
    VD_SETTING_CREATE_TIME = 0,
    VD_SETTING_RESTART = 1,
    VD_SETTING_RUN_TIME = 2,
};

// The text forms of a value.
enum vd_setting_form : uint32_t {
    VD_FORM_NUMBER,
    VD_FORM_SIZE,
    VD_FORM_SWITCH,
    VD_FORM_SIZE_OR_UNLIMITED_ZERO,
    VD_FORM_SIZE_OR_UNLIMITED_NEGATIVE,
    VD_FORM_NUMBER_OR_UNLIMITED_NEGATIVE,
    VD_FORM_NUMBER_OR_DISABLED,
    VD_FORM_SIZE_OR_DISABLED,
    VD_FORM_TIME,
    VD_FORM_PARSER,
    VD_FORM_COMPRESSION,
    VD_FORM_HASH,
    VD_FORM_BLOB_TAG,
    VD_FORM_BITMAP_COMPRESSION,
    VD_FORM_INDEX_CACHE_MODE,
    VD_FORM_INDEX_SIFT_METHOD,
    VD_FORM_POOL_TYPE,
    VD_FORM_CACHE_AGING,
    VD_FORM_FILTER_LIST,
    VD_FORM_BUDGET_OPERATIONS,
    VD_FORM_SCRUB_TYPES,
    VD_FORM_FIXED,
    VD_FORM_DEPRECATED,
};

enum vd_setting_id : uint32_t {
    VD_SETTING_DEPRECATED_LOG_LEVEL = 0,
    VD_SETTING_BLOCKLET_PARSER = 1,
    VD_SETTING_MINIMUM_BLOCKLET_LENGTH = 2,
    VD_SETTING_MEAN_BLOCKLET_LENGTH = 3,
    VD_SETTING_MAXIMUM_BLOCKLET_LENGTH = 4,
    VD_SETTING_COMPRESSION_FUNCTION = 5,
    VD_SETTING_HASH_FUNCTION = 6,
    VD_SETTING_BLOB_TAG = 7,
    VD_SETTING_REFERENCE_COUNTING = 8,
    VD_SETTING_BITMAP_BITS_PER_BLOCKLET = 9,
    VD_SETTING_BITMAP_RUNS_PER_CYCLE = 10,
    VD_SETTING_BITMAP_SET_BIT_COUNT = 11,
    VD_SETTING_BITMAP_COMPRESSION_FUNCTION = 12,
    VD_SETTING_INDEX_CACHE_MODE = 13,
    VD_SETTING_INDEX_INITIAL_WIDTH = 14,
    VD_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD = 15,
    VD_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD = 16,
    VD_SETTING_INDEX_READ_CACHE_SIZE = 17,
    VD_SETTING_INDEX_READ_CACHE_CYCLE_COUNT = 18,
    VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE = 19,
    VD_SETTING_INDEX_MAX_SIZE = 20,
    VD_SETTING_INDEX_SIFT_METHOD = 21,
    VD_SETTING_INDEX_SIFT_STRENGTH = 22,
    VD_SETTING_CLUSTER_BODY_SIZE = 23,
    VD_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT = 24,
    VD_SETTING_CLUSTER_HEADER_CACHE_SIZE = 25,
    VD_SETTING_CLUSTER_BODY_CACHE_SIZE = 26,
    VD_SETTING_CLUSTER_QUEUE_SIZE = 27,
    VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT = 28,
    VD_SETTING_CLUSTER_CACHE_LOOKUP_COUNT = 29,
    VD_SETTING_CLUSTER_TREE_FURCATION = 30,
    VD_SETTING_CLUSTER_TREE_DEPTH = 31,
    VD_SETTING_RETRIEVE_MAX_GAP_SIZE = 32,
    VD_SETTING_VERIFY_LAST_SIZE = 33,
    VD_SETTING_DELETE_BUFFER_SIZE = 34,
    VD_SETTING_RETRIEVE_BUFFER_SIZE = 35,
    VD_SETTING_STORE_BUFFER_SIZE = 36,
    VD_SETTING_VERIFY_BUFFER_SIZE = 37,
    VD_SETTING_RETRIEVE_IMPLEMENTATION = 38,
    VD_SETTING_RETRIEVE_THREAD_COUNT = 39,
    VD_SETTING_RETRIEVE_THREAD_BUFFER_SIZE = 40,
    VD_SETTING_MAX_DISK = 41,
    VD_SETTING_INDEX_MUTEX_COUNT = 42,
    VD_SETTING_INDEX_SWEEP_COUNT = 43,
    VD_SETTING_INDEX_SWEEP_DELAY = 44,
    VD_SETTING_DUPLICATE_THRESHOLD = 45,
    VD_SETTING_DEDUPLICATE_THRESHOLD = 46,
    VD_SETTING_DISK_RESERVE_SIZE = 47,
    VD_SETTING_DEPRECATED_CLUSTER_TABLE_CACHE_SIZE = 48,
    VD_SETTING_DEADLOCK_DETECTION = 49,
    VD_SETTING_BLOCKLET_TENURE_THRESHOLD = 50,
    VD_SETTING_POOL_TYPE = 51,
    VD_SETTING_DIRECT_IO = 52,
    VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE = 53,
    VD_SETTING_BLOCKLET_BUFFER_SIZE = 54,
    VD_SETTING_CLUSTER_TABLE_SET_SIZE = 55,
    VD_SETTING_DEPRECATED_CLUSTER_TABLE_REUSE_THRESHOLD = 56,
    VD_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS = 57,
    VD_SETTING_CLUSTER_TABLE_FLUSH_THRESHOLD = 58,
    VD_SETTING_BLOB_TENURE_THRESHOLD = 59,
    VD_SETTING_MAX_CLUSTER_COUNT = 60,
    VD_SETTING_CLUSTER_ALLOCATE_LOW_THRESHOLD = 61,
    VD_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD = 62,
    VD_SETTING_AUTOMATIC_REPOPULATE_INDEX = 63,
    VD_SETTING_REPLICATE_SOURCE_BUFFER_SIZE = 64,
    VD_SETTING_REPLICATE_TARGET_BUFFER_SIZE = 65,
    VD_SETTING_VNP3_FIRST_MENU_COUNT = 66,
    VD_SETTING_VNP3_NEXT_MENU_COUNT = 67,
    VD_SETTING_VNP3_BLOCKLET_SEQUENCE_COUNT = 68,
    VD_SETTING_CLUSTER_CACHE_AGING_ALGORITHM = 69,
    VD_SETTING_CLUSTER_RUN_SIZE = 70,
    VD_SETTING_VERIFY_THREAD_COUNT = 71,
    VD_SETTING_VERIFY_UNCLEAN_SHUTDOWN = 72,
    VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE = 73,
    VD_SETTING_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE = 74,
    VD_SETTING_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE = 75,
    VD_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE = 76,
    VD_SETTING_INDEX_COMPACT_TARGET = 77,
    VD_SETTING_INDEX_COMPACT_TOLERANCE = 78,
    VD_SETTING_INDEX_MIN_SIZE = 79,
    VD_SETTING_INDEX_LOAD_BACKGROUND = 80,
    VD_SETTING_CLUSTER_HEADER_FILE_COUNT = 81,
    VD_SETTING_CLUSTER_HEADER_FILE_GROWTH = 82,
    VD_SETTING_INDEX_FILE_COUNT = 83,
    VD_SETTING_INDEX_FILE_GROWTH = 84,
    VD_SETTING_INDEX_DISK_CACHE = 85,
    VD_SETTING_JOURNAL = 86,
    VD_SETTING_JOURNAL_FILE_SIZE = 87,
    VD_SETTING_BITMAP_SIZE = 88,
    VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH = 89,
    VD_SETTING_DISABLED_FILTERS = 90,
    VD_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT = 91,
    VD_SETTING_VNP3_PENDING_MENU_COUNT = 92,
    VD_SETTING_INDEX_CYCLE_SIZE = 93,
    VD_SETTING_CLUSTER_TABLE_BLOCK_SIZE = 94,
    VD_SETTING_CLUSTER_TABLE_FLUSH_PERCENT = 95,
    VD_SETTING_CLUSTER_TABLE_CACHE_SIZE = 96,
    VD_SETTING_CLUSTER_TABLE_REUSE_THRESHOLD = 97,
    VD_SETTING_INDEX_DISK_CACHE_BUFFER_SIZE = 98,
    VD_SETTING_INDEX_NEW_CACHE_SIZE = 99,
    VD_SETTING_INDEX_NEW_CACHE_CYCLE_COUNT = 100,
    VD_SETTING_DISTRIBUTED_DIRECT_ACCESS = 101,
    VD_SETTING_GUEST_CLUSTER_BODY_CACHE_SIZE = 102,
    VD_SETTING_INDEX_FILE_CYCLES_PER_RUN = 103,
    VD_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN = 104,
    VD_SETTING_BLOCKLET_INDEX_FREQUENCY = 105,
    VD_SETTING_RETRIEVE_QUEUE_THREAD_COUNT = 106,
    VD_SETTING_BLOB_STORES_FULL_HASH = 107,
    VD_SETTING_VNP3_MENU_BATCH_COUNT = 108,
    VD_SETTING_VNP3_BLOCKLETS_PER_ROUND_COUNT = 109,
    VD_SETTING_BLOB_BUDGET_OPERATIONS = 110,
    VD_SETTING_BLOB_BUDGET_WINDOW = 111,
    VD_SETTING_BLOB_BUDGET_READ_COUNT = 112,
    VD_SETTING_BLOB_BUDGET_WRITE_COUNT = 113,
    VD_SETTING_CLUSTER_HEADER_CACHE2_ENABLED = 114,
    VD_SETTING_CLUSTER_HEADER_CACHE2_SIZE = 115,
    VD_SETTING_CLUSTER_HEADER_CACHE2_FILE_COUNT = 116,
    VD_SETTING_CLUSTER_HEADER_CACHE2_BLOCKS_PER_RUN = 117,
    VD_SETTING_CLUSTER_HEADER_CACHE2_BUFFER_SIZE = 118,
    VD_SETTING_BLOB_HEADER_VERSION = 119,
    VD_SETTING_VNP4_MENU_COUNT = 120,
    VD_SETTING_VNP4_PENDING_MENU_COUNT = 121,
    VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC = 122,
    VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT = 123,
    VD_SETTING_BLOB_INDEX_DATA_MAX_ALLOC = 124,
    VD_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS = 125,
    VD_SETTING_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS = 126,
    VD_SETTING_MAX_CLUSTER_RUN_SIZE = 127,
    VD_SETTING_CLUSTER_HEADER_VERSION = 128,
    VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE = 129,
    VD_SETTING_CLUSTER_HEADER_RATIO = 130,
    VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD = 131,
    VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD = 132,
    VD_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE = 133,
    VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY = 134,
    VD_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE = 135,
    VD_SETTING_CLUSTER_HEADER_EXTRA_CHECKING = 136,
    VD_SETTING_CLUSTER_HEADER_INDEX_FILE_GROWTH = 137,
    VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE = 138,
    VD_SETTING_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP = 139,
    VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE = 140,
    VD_SETTING_VERIFY_BLOCKLETS_ON_READ = 141,
    VD_SETTING_COMPACT_CLUSTERS_BATCH_COUNT = 142,
    VD_SETTING_FILTER_SCAN_WINDOW = 143,
    VD_SETTING_FILTER_SKIP_LENGTH = 144,
    VD_SETTING_REFERENCE_COUNT_JOURNAL_FILE_SIZE = 145,
    VD_SETTING_REFERENCE_COUNT_JOURNAL_BUFFER_SIZE = 146,
    VD_SETTING_REFERENCE_COUNT_JOURNAL_WRITE_THRESHOLD = 147,
    VD_SETTING_SHARED_MEMORY_MODIFICATION_CHECK = 148,
    VD_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE = 149,
    VD_SETTING_COMPACT_THREAD_COUNT = 150,
    VD_SETTING_RETRIEVE_STREAM_BUFFER_SIZE = 151,
    VD_SETTING_INDEX_LOAD_BUFFER_SIZE = 152,
    VD_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH = 153,
    VD_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP = 154,
    VD_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA = 155,
    VD_SETTING_STORE_COMPACT_CLUSTERS = 156,
    VD_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS = 157,
    VD_SETTING_WORK_QUEUE_THREAD_COUNT = 158,
    VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT = 159,
    VD_SETTING_SCRUB_TYPES = 160,
    VD_SETTING_SCRUB_INTERVAL = 161,
    VD_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT = 162,
    VD_SETTING_VERIFY_BLOBS_THREAD_COUNT = 163,
    VD_SETTING_VERIFY_BLOBS_BATCH_SIZE = 164,
    VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES = 165,
    VD_SETTING_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE = 166,
    VD_SETTING_DEFERRED_BLOB_STITCH_COUNT = 167,
    VD_SETTING_DEFERRED_BLOB_STITCH_SOURCES = 168,
    VD_SETTING_VERIFY_REFERENCES_ONLINE_BATCH_SIZE = 169,
    VD_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT = 170,
};

struct vd_setting_row_t {
    uint32_t deprecated;
    uint32_t id;
    const char *name;
    uint32_t kind;
    int64_t default_value;
    uint32_t form;
};
extern const vd_setting_row_t vd_settings_table[VD_SETTINGS_COUNT];

struct vd_setting_pair_t {
    uint32_t id;
    int64_t value;
};

struct vd_settings_t {
    uint32_t head_guard;
    uint32_t version;
    uint32_t loaded_version;
    uint32_t sub_version;
    uint32_t creator_version;
    uint32_t creator_release_date;
    uint32_t creator_revision;
    uint32_t upgrader_version;
    uint32_t upgrader_release_date;
    uint32_t upgrader_revision;
    uint32_t previous_version;
    uint32_t previous_release_date;
    uint32_t previous_revision;
    uint32_t upgrader_revision_loaded;
    uint32_t creation_time;
    uint32_t upgrade_time;
    uint64_t repository_id; // never 0
    uint32_t count;         // values held: 171, or more from a longer settings file
    int64_t *values;
    uint32_t tail_guard;
};

// The table.
const char *vd_settings_get_name(uint32_t id);
// The id whose name equals the text without regard to case, or -1.
int32_t vd_settings_id_from_name(const char *text);
bool vd_settings_is_active(uint32_t id);
bool vd_settings_is_create_time(uint32_t id);
bool vd_settings_is_changeable(uint32_t id);
uint32_t vd_settings_kind(uint32_t id);

// The record.
vd_settings_t *vd_settings_create();
void vd_settings_destroy(vd_settings_t *settings);
void vd_settings_check(const vd_settings_t *settings);
int64_t vd_settings_get(const vd_settings_t *settings, uint32_t id);
bool vd_settings_is_set(const vd_settings_t *settings, uint32_t id);
// A deprecated setting keeps its value.
void vd_settings_set(vd_settings_t *settings, uint32_t id, int64_t value);
// Every value back to its default.
void vd_settings_reset(vd_settings_t *settings);
// vd_settings_set of each pair of an array of vd_setting_pair_t, in order; the pair count.
uint32_t vd_settings_apply(vd_settings_t *settings, const zr_array_t *pairs);
void vd_settings_copy(const vd_settings_t *source, vd_settings_t *destination);
vd_settings_t *vd_settings_duplicate(const vd_settings_t *source);
// Modes: 0 every id, 1 the data format (2, 3, 4, 6, 7), 2 the create-time settings, 3 every
// setting that is not run-time. True when equal; otherwise the first differing id goes out.
bool vd_settings_compare(const vd_settings_t *a, const vd_settings_t *b, uint32_t mode,
                         uint32_t *first_different);
uint64_t vd_settings_get_repository_id(const vd_settings_t *settings);
void vd_settings_set_repository_id(vd_settings_t *settings, uint64_t id);
uint32_t vd_settings_get_version(const vd_settings_t *settings);
uint32_t vd_settings_get_loaded_version(const vd_settings_t *settings);
uint32_t vd_settings_get_sub_version(const vd_settings_t *settings);
bool vd_settings_version_at_least(const vd_settings_t *settings, uint32_t version,
                                  uint32_t sub_version);
bool vd_settings_is_readable_version(const vd_settings_t *settings);
uint32_t vd_settings_serialised_size(const vd_settings_t *settings);
uint32_t vd_settings_check_count(const vd_settings_t *settings);

// One value as text. The reading form of the setting; a deprecated setting is accepted and
// ignored (*ignored, with a Warning to the system event log), the fixed one refused.
zr_errstack_t *vd_settings_parse_value(const char *name, const char *text, uint32_t *id,
                                       int64_t *value, bool *ignored);
// The printed form (a new rope); NULL for a deprecated setting.
zr_rope_t *vd_settings_format_value(uint32_t id, int64_t value);
const char *vd_settings_index_cache_mode_name(int64_t mode);
const char *vd_settings_sift_method_name(int64_t method);
const char *vd_settings_pool_type_name(int64_t type);

// Derived values.
uint32_t vd_settings_signature_function_of_hash(int64_t hash);
uint32_t vd_settings_get_signature_function(const vd_settings_t *settings);
uint32_t vd_settings_get_hash_length(const vd_settings_t *settings);
uint32_t vd_settings_get_blob_hash_length(const vd_settings_t *settings);
uint32_t vd_settings_get_blob_tag_length(const vd_settings_t *settings);
int64_t vd_settings_clamp_blob_tag(int64_t tag);
bool vd_settings_is_playback_parser(const vd_settings_t *settings);
blocklet_parser_t *vd_settings_create_parser(const vd_settings_t *settings);
// Code 10000 when a tag of the given length (in bytes) is not the settings' tag length.
zr_errstack_t *vd_check_tag_length(uint32_t length, const vd_settings_t *settings);

// Verification: every failure carries code 9.
zr_errstack_t *vd_settings_verify(const vd_settings_t *settings, uint32_t id);
// Ids 0 to 170 in order, stopping at the first failure, whose id goes out (171 when all pass).
zr_errstack_t *vd_settings_verify_all(const vd_settings_t *settings, uint32_t *failed);
zr_errstack_t *vd_settings_check_range(const vd_settings_t *settings, uint32_t id, int64_t low,
                                       int64_t high);

// The settings file ("admin/settings.dat" of a pool): big-endian, 168 + 8n + 16 bytes.
zr_rope_t *vd_settings_serialise(const vd_settings_t *settings);
// The whole file is replaced atomically (a new file, synced and renamed over the old one).
zr_errstack_t *vd_settings_write_file(vd_statistics_t *stats, zr_log_t *log,
                                      const vd_settings_t *settings, const char *path);
// Codes 10001 missing or damaged, 10005 too old, 10004 too new; *upgraded when the file came
// from an older program and the record was upgraded.
zr_errstack_t *vd_settings_read_file(vd_statistics_t *stats, zr_log_t *log, vd_settings_t *settings,
                                     const char *path, bool *upgraded);
zr_errstack_t *vd_settings_quarantine(const vd_settings_t *settings, zr_quarantine_event_t *event,
                                      zr_log_t *log);
zr_rope_t *vd_settings_describe_versions(const vd_settings_t *settings);
void vd_settings_upgrade(vd_settings_t *settings, zr_log_t *log, uint32_t version,
                         uint32_t sub_version);
void vd_settings_raise_version(vd_settings_t *settings, zr_log_t *log, uint32_t version);
void vd_settings_fill_new_settings(vd_settings_t *settings, uint32_t stored_count);
zr_errstack_t *vd_settings_check_enumerations(const vd_settings_t *settings);

// The text form between "=====(BeginVollerandSettingsV2)=====" and
// "=====(EndVollerandSettingsV2)=====". Every failure carries code 9; *failed_id and *line name
// the setting and the line of a failed verification (171 and 0 otherwise).
zr_errstack_t *vd_settings_parse_text(const char *text, vd_settings_t *settings,
                                      uint32_t *failed_id, uint32_t *line);
// The pairs of the text, applied to nothing.
zr_errstack_t *vd_settings_parse_text_pairs(const char *text, zr_array_t *pairs);
zr_errstack_t *vd_settings_read_text_file(vd_settings_t *settings, const char *path);
// The text form of a record, every active setting with its printed value.
zr_rope_t *vd_settings_save_text(const vd_settings_t *settings);

// Predefined sets "default" and "empty" (names without regard to case).
zr_errstack_t *vd_settings_apply_predefined(const char *name, zr_rope_t *header,
                                            vd_settings_t *settings);
zr_errstack_t *vd_settings_load_predefined(const char *name, vd_settings_t *settings);
const char *vd_settings_predefined_usage();
const char *vd_settings_predefined_server_usage();

// Notice lines for every value that differs.
void vd_settings_report_changes(const vd_settings_t *before, const vd_settings_t *after,
                                zr_log_t *log);
uint32_t vd_settings_count_changes(const vd_settings_t *a, const vd_settings_t *b);
