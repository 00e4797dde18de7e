// Verification of a settings record: each setting against its range and the settings it
// depends on. Every refusal reaches the caller with code 9.
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/maintenance/vd_verify_scrub.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "filters/compress/compress.h"
#include "filters/parser/blocklet_parser.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_string.h"
#include "utility/storage/zr_disk_bitmap.h"

#include <cinttypes>
#include <cstdarg>
#include <string>

namespace {

// Decides whether the values of a settings record are acceptable, alone and beside the settings
// they depend on. vd_settings_verify hands one id to rule, a switch that reads other values
// through context and returns an error or null; vd_settings_verify_all runs it over the ids and
// stops at the first refusal. A rule may read its neighbours before they have been checked, so a
// record is consistent only once all ids have passed. After a change to one setting, the settings
// whose rules read it need verifying as well. vd_settings_check_range stands apart, for limits
// that a caller brings.
constexpr int64_t K = 1024;
constexpr int64_t M = 1024 * K;
constexpr int64_t G = 1024 * M;
// The largest signed 32-bit value. Limits worded as "less than 2G" test v > BELOW_2G, so
// 2147483647 passes and 2147483648 does not.
constexpr int64_t BELOW_2G = 2147483647;
constexpr int64_t U32_MAX = 4294967295;
constexpr int64_t I64_MAX = INT64_MAX;

// The size form of a value (8K, 2G, or the plain number).
std::string size_text(int64_t value) {
    char buffer[ZR_STRING_NUMBER_BUFFER];
    // The std::string copies the text, so the buffer may go out of scope. Callers pass c_str() of
    // the temporary straight to refuse, and it lives until the message has been built.
    return misc_int64_to_text(value, buffer);
}

zr_errstack_t *refuse(const char *format, ...) ZR_PRINTF(1, 2);
zr_errstack_t *refuse(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_errstack_t *error = zr_errstack_create_v(VD_SETTINGS_INVALID, format, args);
    va_end(args);
    return error;
}

// An internal-reference line first, then the message.
zr_errstack_t *refuse_at(const char *reference, const char *message) {
    zr_errstack_t *error = zr_errstack_create(VD_SETTINGS_INVALID, "%s", reference);
    zr_errstack_add(error, "%s", message);
    return error;
}

// Both ends count as inside. If low lies above high, which can happen when the bounds come from
// other settings, nothing passes.
bool in(int64_t v, int64_t low, int64_t high) {
    return v >= low && v <= high;
}

// The unit is tested first because a unit of 0, such as an index cycle size not yet verified,
// would divide by zero; the answer is then false. Zero is a multiple of any positive unit, so a
// rule that must refuse 0 needs a test of its own.
bool is_multiple(int64_t v, int64_t unit) {
    return unit > 0 && v % unit == 0;
}

// Gives a rule read access to the whole record. What get returns may not have passed its own rule
// yet, so a rule that divides by it or casts it has to guard against odd values.
struct context {
    const vd_settings_t *s;
    int64_t get(uint32_t id) const { return s->values[id]; }
};

// Blocklet lengths by parser: Flex5 and the Playback parser (which behaves as Flex5) from 64 to
// 1M, MD5 from 64 to 100K, Fixed with the three lengths equal.
zr_errstack_t *blocklet_lengths(const context &c, uint32_t id, int64_t v) {
    // The cap depends on the parser stored in the record. An unknown parser is refused here as
    // well, so each of the three lengths can fail because of the parser alone.
    int64_t parser = c.get(VD_SETTING_BLOCKLET_PARSER);
    int64_t cap;
    switch (parser) {
    case BLOCKLET_PARSER_TYPE_FLEX5:
    case BLOCKLET_PARSER_TYPE_PLAYBACK:
    case BLOCKLET_PARSER_TYPE_FIXED:
        cap = M;
        break;
    case BLOCKLET_PARSER_TYPE_MD5:
        cap = 100 * K;
        break;
    default:
        return refuse_at("Internal reference #E76FAF86.", "Unknown blocklet parser.");
    }
    int64_t minimum = c.get(VD_SETTING_MINIMUM_BLOCKLET_LENGTH);
    int64_t mean = c.get(VD_SETTING_MEAN_BLOCKLET_LENGTH);
    int64_t maximum = c.get(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH);
    // Only the minimum has a fixed floor. Outside the fixed length parser the other floors follow
    // from the distances: a minimum of 64 puts the mean at 128 or more and the maximum at 192 or
    // more.
    if (id == VD_SETTING_MINIMUM_BLOCKLET_LENGTH && v < 64)
        return refuse("The minimum blocklet length must be at least %s.", size_text(64).c_str());
    // The minimum's own verification does not compare the lengths; a mismatch is refused under the
    // mean or the maximum.
    if (parser == BLOCKLET_PARSER_TYPE_FIXED) {
        if (id != VD_SETTING_MINIMUM_BLOCKLET_LENGTH && (minimum != mean || mean != maximum))
            return refuse("The minimum, mean and maximum blocklet lengths must be the same size "
                          "when\nusing the fixed length blocklet parser.");
    } else if (id == VD_SETTING_MEAN_BLOCKLET_LENGTH) {
        // Both distances are kept by the mean's rule, so a bad change to the minimum or the
        // maximum shows up only when the mean is verified too. With a minimum of 4096 and a
        // maximum of 8192 the mean may run from 4160 to 8128.
        if (v > maximum - 64)
            return refuse("The maximum blocklet length must be at least %s bytes greater than "
                          "the mean\nblocklet length.",
                          size_text(64).c_str());
        if (v < minimum + 64)
            return refuse("The mean blocklet length must be between the minimum and the "
                          "maximum\nblocklet lengths, and the minimum distance between the mean "
                          "and the minimum\nblocklet lengths must be %s bytes.",
                          size_text(64).c_str());
    }
    // The fixed length parser gets here too, with the three lengths already known to be equal, so
    // the cap on the maximum bounds them all.
    if (id == VD_SETTING_MAXIMUM_BLOCKLET_LENGTH && v > cap)
        return refuse("The maximum blocklet length must be less than or equal to %s.",
                      size_text(cap).c_str());
    return nullptr;
}

// A buffer of at least low bytes and below 2G.
zr_errstack_t *buffer_size(int64_t v, int64_t low, const char *what) {
    // The floor is often computed from other settings. Should it exceed BELOW_2G, no value passes.
    if (v < low)
        return refuse("The %s must be at least %s.", what, size_text(low).c_str());
    if (v > BELOW_2G)
        return refuse("The %s must be less than %s.", what, size_text(2 * G).c_str());
    return nullptr;
}

// The message goes through "%s" and is printed as it stands, unlike the formats given to between.
zr_errstack_t *switch_value(int64_t v, const char *message) {
    return in(v, 0, 1) ? nullptr : refuse("%s", message);
}

// The format is used as given, so it must hold two PRId64 conversions, for low and then high. A
// literal percent sign has to be doubled, as in the rule of the cluster table flush percentage.
zr_errstack_t *between(int64_t v, int64_t low, int64_t high, const char *format) {
    return in(v, low, high) ? nullptr : refuse(format, low, high);
}

// Checks the two space thresholds as a pair, which is why both ids lead here: a bad pair is
// refused whichever of them is verified. Single values are tested before their relation, so both
// thresholds are in range by the time they are compared. Equal thresholds are refused.
zr_errstack_t *header_space(const context &c) {
    zr_errstack_t *error = nullptr;
    int64_t round_up = c.get(VD_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE);
    int64_t low = c.get(VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD);
    int64_t critical = c.get(VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD);
    // Equal to 100 * G; the rule of the header minimum capacity has the same upper bound.
    const int64_t top = 107374182400;
    // The round up size also has a rule of its own with the same limits. Because it is tested here
    // too, a bad one makes both thresholds fail.
    if (!in(round_up, 512, 2048))
        error =
            refuse("Cluster header log round up size must be between %" PRId64 " and %" PRId64 ".",
                   int64_t{512}, int64_t{2048});
    else if (!in(low, M, top))
        error = refuse("Cluster header low space threshold must be between %" PRId64 " and %" PRId64
                       ".",
                       M, top);
    else if (!in(critical, M, top))
        error = refuse("Cluster header critical space threshold must be between %" PRId64
                       " and %" PRId64 ".",
                       M, top);
    else if (critical >= low)
        error = refuse("Cluster header critical space threshold must be lower than the cluster "
                       "header low space threshold.");
    if (error != nullptr)
        zr_errstack_add(error, "The combination of ClusterHeaderLowSpaceThreshold and "
                               "ClusterHeaderCriticalSpaceThreshold settings is invalid.");
    return error;
}

constexpr const char *CLUSTER_RUNS =
    "Cluster blocklet runs are not supported. Cannot open a vollerand that has the "
    "ClusterRunSize setting enabled or MaxClusterRunSize greater than zero.";

// The rule of one setting; NULL when it passes. The caller sets code 9 on what comes back.
zr_errstack_t *rule(const context &c, uint32_t id, int64_t v) {
    const char *name = vd_settings_table[id].name;
    // The first failing test in a rule picks the message the user gets, and later tests may rely
    // on what the earlier ones have settled.
    switch (id) {
    case VD_SETTING_BLOCKLET_PARSER:
        // The range is tested before the cast. Otherwise 4294967296 would wrap to type 0 and -1 to
        // type 4294967295, and the lookup would be made for a parser that nobody asked for.
        if (v < 0 || v > UINT32_MAX ||
            blocklet_parser_function_by_type(static_cast<uint32_t>(v)) == nullptr)
            return refuse_at("Internal reference #C46A19EC.", "Unknown blocklet parser.");
        return nullptr;
    case VD_SETTING_MINIMUM_BLOCKLET_LENGTH:
    case VD_SETTING_MEAN_BLOCKLET_LENGTH:
    case VD_SETTING_MAXIMUM_BLOCKLET_LENGTH:
        return blocklet_lengths(c, id, v);
    case VD_SETTING_COMPRESSION_FUNCTION:
        // A function counts as known when compress_algorithm_version has an entry for it; the
        // range test again keeps the cast from wrapping.
        return v >= 0 && v <= UINT32_MAX &&
                       compress_algorithm_version(static_cast<uint32_t>(v)) != nullptr
                   ? nullptr
                   : refuse("Unknown compression function.");
    case VD_SETTING_HASH_FUNCTION:
        // A hash function is accepted when it maps to a signature function.
        return vd_settings_signature_function_of_hash(v) != VD_SETTINGS_NO_SIGNATURE
                   ? nullptr
                   : refuse("Unknown hash function.");
    case VD_SETTING_BLOB_TAG:
        return in(v, 0, 2) ? nullptr : refuse("Unknown BLOB tag algorithm.");
    case VD_SETTING_REFERENCE_COUNTING:
        return switch_value(v, "Unknown reference counting mode.");
    case VD_SETTING_BITMAP_RUNS_PER_CYCLE:
        // One run goes with any bitmap, while 2 to 16 runs need a bitmap compression function
        // other than 0.
        if (!in(v, 1, 16))
            return refuse("Bitmap runs per cycle must be between 1 and %" PRId64 ".", int64_t{16});
        if (v != 1 && c.get(VD_SETTING_BITMAP_COMPRESSION_FUNCTION) == 0)
            return refuse("Multiple bitmap runs per cycle is only supported for compressed "
                          "bitmaps.");
        return nullptr;
    case VD_SETTING_BITMAP_SET_BIT_COUNT:
        return in(v, 1, 10)
                   ? nullptr
                   : refuse("Bitmap set bit count must be between 1 and %" PRId64 ".", int64_t{10});
    case VD_SETTING_BITMAP_COMPRESSION_FUNCTION:
        // The four named methods, as the settings file reader accepts them.
        return in(v, 0, 3) ? nullptr : refuse("Unknown bitmap compression function.");
    case VD_SETTING_INDEX_CACHE_MODE:
        return in(v, 0, 4) ? nullptr : refuse("Unknown index cache mode.");
    case VD_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD:
        return between(v, 5, 95,
                       "The minimum index cycle split threshold must be betweeen %" PRId64
                       " and %" PRId64 ".");
    case VD_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD:
        // Equal thresholds pass. This test comes first, so a maximum below the minimum gets this
        // message even when it is also outside 5 to 95.
        if (v < c.get(VD_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD))
            return refuse("The maximum index cycle split threshold must be greater or equal to "
                          "the\nminimum split threshold.");
        return between(v, 5, 95,
                       "The maximum index cycle split threshold must be betweeen %" PRId64
                       " and %" PRId64 ".");
    case VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE:
        if (v < K)
            return refuse("The index cycle write cache must be at least %s.", size_text(K).c_str());
        if (v > 512 * K)
            return refuse("The index cycle write cache must be less than or equal to %s.",
                          size_text(512 * K).c_str());
        return nullptr;
    case VD_SETTING_INDEX_MAX_SIZE: {
        int64_t cycle = c.get(VD_SETTING_INDEX_CYCLE_SIZE);
        // Holds the limits of the index cycle size, whose own rule asks just for a multiple of
        // 512K and lets 0 or 1G through. The test stands before the shortcut for 0, so it applies
        // even when no maximum index size is set.
        if (!in(cycle, 512 * K, 512 * M))
            return refuse("The index cycle size must be at least %s and no more than %s.",
                          size_text(512 * K).c_str(), size_text(512 * M).c_str());
        // Zero means that there is no maximum; the rule of the minimum index size then skips its
        // comparison.
        if (v == 0)
            return nullptr;
        if (v < 512 * K)
            return refuse("The maximum index size must be at least %s.",
                          size_text(512 * K).c_str());
        // A maximum index size and a duplicate threshold exclude each other. The conflict is
        // tested only here, so verifying the duplicate threshold alone does not reveal it.
        if (c.get(VD_SETTING_DUPLICATE_THRESHOLD) != 0)
            return refuse("You cannot use both a maximum index size and enable blocklet "
                          "duplication.");
        // With a cycle of 1M, a maximum of 3M passes and one of 2560K does not.
        if (!is_multiple(v, cycle))
            return refuse("The maximum index size must be a multiple of %s.",
                          size_text(cycle).c_str());
        return nullptr;
    }
    case VD_SETTING_INDEX_SIFT_METHOD:
        return in(v, 1, 6) ? nullptr : refuse("Unknown index sift method.");
    case VD_SETTING_INDEX_SIFT_STRENGTH:
        return between(v, 1, 100,
                       "The index sift strength must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_CLUSTER_BODY_SIZE:
        // Starts a chain of sizes: a maximum blocklet length of 64K asks for a body of at least
        // 128K, and that body asks for a body cache and a cluster queue of at least 256K each.
        if (v < 2 * c.get(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH))
            return refuse("Average cluster body size must be at least twice the maximum blocklet "
                          "length.");
        if (v > 100 * M)
            return refuse("Cluster body size must be less than or equal to %s.",
                          size_text(100 * M).c_str());
        return nullptr;
    case VD_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT:
        return between(v, 50, 100,
                       "Cluster fat blocklet percent must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_CLUSTER_HEADER_CACHE_SIZE:
        return buffer_size(v, M, "cluster header cache size");
    case VD_SETTING_CLUSTER_BODY_CACHE_SIZE:
        // The floor is room for two cluster bodies, so raising the body size can make an unchanged
        // cache too small. At the largest body of 100M the floor is 200M.
        return buffer_size(v, 2 * c.get(VD_SETTING_CLUSTER_BODY_SIZE), "cluster body cache size");
    case VD_SETTING_CLUSTER_QUEUE_SIZE:
        return buffer_size(v, 2 * c.get(VD_SETTING_CLUSTER_BODY_SIZE), "cluster queue size");
    case VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT:
        return in(v, 1, 128) ? nullptr
                             : refuse("The number of cluster queue write threads must be between "
                                      "1 and %" PRId64 ".",
                                      int64_t{128});
    case VD_SETTING_CLUSTER_TREE_FURCATION:
        return in(v, 1, 65536) ? nullptr
                               : refuse("Cluster tree furcation must be between 1 and %" PRId64 ".",
                                        int64_t{65536});
    case VD_SETTING_CLUSTER_TREE_DEPTH: {
        // Bounds the depth before it is used as the loop count below.
        if (!in(v, 1, 10))
            return refuse("Cluster tree depth must be between 1 and %" PRId64 ".", int64_t{10});
        int64_t furcation = c.get(VD_SETTING_CLUSTER_TREE_FURCATION);
        int64_t clusters = c.get(VD_SETTING_MAX_CLUSTER_COUNT);
        // Raises the furcation to the depth, which gives the number of clusters the tree can hold.
        // A furcation of 256 reaches 16777216 at depth 3; a limit of 4294967295 clusters needs
        // depth 4, which gives 4294967296. With a furcation of 1 the power stays at 1, enough for
        // a single cluster.
        int64_t power = 1;
        // For a furcation of 65536 the fourth step would reach 2 to the power of 64, so any depth
        // from 4 up leaves through the overflow exit.
        for (int64_t i = 0; i < v; ++i) {
            int64_t next;
            // A product past 64 bits holds any cluster count.
            if (__builtin_mul_overflow(power, furcation, &next))
                return nullptr;
            power = next;
        }
        if (power < clusters)
            return refuse("The cluster tree depth and furcation do not create a large enough "
                          "tree (%" PRId64 ") to\nhold the maximum number of clusters (%" PRId64
                          ").",
                          power, clusters);
        return nullptr;
    }
    case VD_SETTING_RETRIEVE_MAX_GAP_SIZE: {
        int64_t optimum = c.get(VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE);
        int64_t body = c.get(VD_SETTING_CLUSTER_BODY_SIZE);
        // Both bounds come from other settings; if the transfer size is larger than the body size,
        // no gap size is accepted.
        if (!in(v, optimum, body))
            return refuse("The retrieve maximum gap size must have a minimum value of "
                          "the\nOptimumBlockTransferSize (%" PRId64
                          "), and a maximum value of ClusterBodySize (%s).",
                          optimum, size_text(body).c_str());
        return nullptr;
    }
    case VD_SETTING_DELETE_BUFFER_SIZE:
        return buffer_size(v, 1, "delete buffer size");
    case VD_SETTING_RETRIEVE_BUFFER_SIZE:
    case VD_SETTING_RETRIEVE_STREAM_BUFFER_SIZE: {
        // The buffer must take the largest blocklet, or 102400 bytes if that is more, plus one
        // transfer block. A maximum blocklet of 65536 and a transfer size of 4096 give 102400 +
        // 4096 = 106496; a maximum blocklet of 1048576 gives 1052672.
        int64_t maximum = c.get(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH);
        int64_t least =
            (maximum > 102400 ? maximum : 102400) + c.get(VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE);
        return buffer_size(v, least,
                           id == VD_SETTING_RETRIEVE_BUFFER_SIZE ? "retrieve buffer size"
                                                                 : "retrieve stream buffer size");
    }
    case VD_SETTING_STORE_BUFFER_SIZE: {
        // As for the retrieve buffers, but with three of the largest blocklets. A maximum of 65536
        // gives 196608, which is above 102400, so with a transfer size of 4096 the floor is
        // 200704.
        int64_t three = 3 * c.get(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH);
        int64_t least =
            (three > 102400 ? three : 102400) + c.get(VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE);
        return buffer_size(v, least, "store buffer size");
    }
    case VD_SETTING_VERIFY_BUFFER_SIZE:
        return buffer_size(v, 1, "verify buffer size");
    case VD_SETTING_MAX_DISK:
        return v >= 0 ? nullptr : refuse("Max disk parameter must be non-negative.");
    case VD_SETTING_INDEX_MUTEX_COUNT:
        return v >= 1 ? nullptr : refuse("Index mutex count must be at least 1.");
    case VD_SETTING_INDEX_SWEEP_COUNT:
        return v >= 0 ? nullptr : refuse("Index sweep count must be non-negative (zero disables).");
    case VD_SETTING_INDEX_SWEEP_DELAY:
        return v >= 0 ? nullptr : refuse("Index sweep delay must be non-negative.");
    case VD_SETTING_DUPLICATE_THRESHOLD:
        // Zero stands for disabled and 1 is refused. From 2 up there is room for a deduplicate
        // threshold, which has to be at least 1 and lower than this one.
        return v == 0 || in(v, 2, 1000000000)
                   ? nullptr
                   : refuse("Duplicate threshold must be between 2 and %" PRId64 ".",
                            int64_t{1000000000});
    case VD_SETTING_DEDUPLICATE_THRESHOLD: {
        if (v == 0)
            return nullptr;
        // A value other than 0 makes sense only with duplication enabled. A duplicate threshold of
        // 5 allows 1 to 4 here, and one of 2 allows only 1.
        int64_t duplicate = c.get(VD_SETTING_DUPLICATE_THRESHOLD);
        if (duplicate == 0)
            return refuse("Deduplicate threshold must be disabled if duplicate threshold is.");
        if (v < 1)
            return refuse("Deduplicate threshold must be at least 1.");
        if (v >= duplicate)
            return refuse("Deduplicate threshold must be less than duplicate threshold.");
        return nullptr;
    }
    case VD_SETTING_BLOCKLET_TENURE_THRESHOLD:
        return in(v, 1, U32_MAX)
                   ? nullptr
                   : refuse("Blocklet tenure threshold must be between 1 and %" PRId64 ".",
                            U32_MAX);
    case VD_SETTING_POOL_TYPE:
        return switch_value(v, "Unknown pool type.");
    case VD_SETTING_DIRECT_IO:
        return switch_value(v, "Unknown Direct I/O mode.");
    case VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE: {
        // The test itself lies in vd_check_block_size; the added line tells which setting it was
        // made for.
        zr_errstack_t *error = vd_check_block_size(v);
        if (error != nullptr)
            zr_errstack_add(error, "Optimum block transfer size is not valid.");
        return error;
    }
    case VD_SETTING_BLOCKLET_BUFFER_SIZE:
        return buffer_size(v, 1, "blocklet buffer size");
    case VD_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS:
        return switch_value(v, "Unknown cluster reuse setting.");
    case VD_SETTING_BLOB_TENURE_THRESHOLD:
        return in(v, 1, U32_MAX)
                   ? nullptr
                   : refuse("BLOB tenure threshold must be between 1 and %" PRId64 ".", U32_MAX);
    case VD_SETTING_MAX_CLUSTER_COUNT:
        return in(v, 1, U32_MAX)
                   ? nullptr
                   : refuse("Max cluster count must be between 1 and %" PRId64 ".", U32_MAX);
    // Both allocation thresholds accept nothing but 0. Their messages are the same, so the
    // reference line is what tells the two refusals apart.
    case VD_SETTING_CLUSTER_ALLOCATE_LOW_THRESHOLD:
        return v == 0 ? nullptr
                      : refuse_at("Internal reference #67EEC50D.",
                                  "Cluster allocation is not supported by this build.");
    case VD_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD:
        return v == 0 ? nullptr
                      : refuse_at("Internal reference #AC90DAA6.",
                                  "Cluster allocation is not supported by this build.");
    case VD_SETTING_AUTOMATIC_REPOPULATE_INDEX:
        return switch_value(v, "Automatic repopulate index must be either 0 (disabled) or 1 "
                               "(enabled).");
    case VD_SETTING_REPLICATE_SOURCE_BUFFER_SIZE: {
        // Two floors apply, one 10M above the stream buffer and one fixed. A stream buffer of 1M
        // asks for 11M here. The fixed floor of 10588160 decides only while the stream buffer is
        // smaller than 102400 bytes.
        int64_t stream = c.get(VD_SETTING_RETRIEVE_STREAM_BUFFER_SIZE);
        if (v < stream + 10 * M)
            return refuse("The replicate source buffer size must be at least %s greater than the "
                          "retrieve stream buffer size which is %s.",
                          size_text(10 * M).c_str(), size_text(stream).c_str());
        if (v < 10588160)
            return refuse("The replicate source buffer size must be at least %s.",
                          size_text(10588160).c_str());
        if (v > BELOW_2G)
            return refuse("The replicate source buffer size must be no more than %s.",
                          size_text(BELOW_2G).c_str());
        return nullptr;
    }
    case VD_SETTING_REPLICATE_TARGET_BUFFER_SIZE:
        if (v < 10 * M)
            return refuse("The replicate target buffer size must be at least %s.",
                          size_text(10 * M).c_str());
        if (v > BELOW_2G)
            return refuse("The replicate target buffer size must be no more than %s.",
                          size_text(BELOW_2G).c_str());
        return nullptr;
    // The first menu count may be 0, while the next menu count starts at 1.
    case VD_SETTING_VNP3_FIRST_MENU_COUNT:
        return between(v, 0, 32768,
                       "The first menu count must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_VNP3_NEXT_MENU_COUNT:
        return between(v, 1, 32768,
                       "The next menu count must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_VNP3_BLOCKLET_SEQUENCE_COUNT:
        return between(v, 1, 32768,
                       "The blocklet sequence count must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_CLUSTER_CACHE_AGING_ALGORITHM:
        return in(v, 0, 1)
                   ? nullptr
                   : refuse("Invalid cache algorithm, must be \"%s\" or \"%s\".", "LRU", "LFU");
    case VD_SETTING_CLUSTER_RUN_SIZE:
    case VD_SETTING_MAX_CLUSTER_RUN_SIZE:
        // Both settings share one text that names the two of them. The code 7 given here does not
        // reach the caller, because vd_settings_verify replaces it.
        return v == 0 ? nullptr : zr_errstack_create(7, "%s", CLUSTER_RUNS);
    case VD_SETTING_VERIFY_THREAD_COUNT:
        return in(v, 1, 32)
                   ? nullptr
                   : refuse("Verify thread count must be between 1 and %" PRId64 ".", int64_t{32});
    case VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE:
        return in(v, K, G) ? nullptr
                           : refuse("The %s B+ node size must be between %" PRId64 " and %s.",
                                    "BLOB index", K, size_text(G).c_str());
    case VD_SETTING_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE:
        return in(v, 5, U32_MAX) ? nullptr
                                 : refuse("The %s B+ tree internal node cache size must be at "
                                          "least %" PRId64 " and no more than %" PRId64 ".",
                                          "BLOB index", int64_t{5}, U32_MAX);
    case VD_SETTING_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE:
        return in(v, 3, U32_MAX) ? nullptr
                                 : refuse("The %s B+ tree leaf node cache size must be at least "
                                          "%" PRId64 " and no more than %" PRId64 ".",
                                          "BLOB index", int64_t{3}, U32_MAX);
    case VD_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE:
        return in(v, 256, G) && v % 4 == 0
                   ? nullptr
                   : refuse("The %s strand data block size must be between %" PRId64
                            " and %s, and a multiple of 4.",
                            "BLOB index", int64_t{256}, size_text(G).c_str());
    case VD_SETTING_INDEX_COMPACT_TARGET:
        return between(v, 85, 95,
                       "The compact index target size must be at least %" PRId64
                       " and no more than %" PRId64 ".");
    case VD_SETTING_INDEX_COMPACT_TOLERANCE:
        return between(v, 5, 10,
                       "The compact index tolerance must be at least %" PRId64
                       " and no more than %" PRId64 ".");
    case VD_SETTING_INDEX_MIN_SIZE: {
        // The cycle size may still be 0 or out of range here, as its limits are tested under the
        // maximum index size. For a cycle of 0 is_multiple answers false, so the minimum is
        // refused and no division by zero takes place.
        int64_t cycle = c.get(VD_SETTING_INDEX_CYCLE_SIZE);
        int64_t maximum = c.get(VD_SETTING_INDEX_MAX_SIZE);
        if (v < 512 * K)
            return refuse("The minimum index size must be at least %s.",
                          size_text(512 * K).c_str());
        // A maximum of 0 sets no limit, so the comparison is left out; equal sizes pass.
        if (maximum != 0 && v > maximum)
            return refuse("The minimum index size must be less than or equal to the maximum "
                          "index\nsize.");
        if (!is_multiple(v, cycle))
            return refuse("The minimum index size must be a multiple of %s.",
                          size_text(cycle).c_str());
        return nullptr;
    }
    case VD_SETTING_INDEX_LOAD_BACKGROUND:
        return switch_value(v, "Unknown index load background setting.");
    case VD_SETTING_CLUSTER_HEADER_FILE_COUNT:
    case VD_SETTING_INDEX_FILE_COUNT:
        return between(v, 1, 255,
                       "The cluster header and index file count must be at least %" PRId64
                       " and no more than %" PRId64 ".");
    case VD_SETTING_CLUSTER_HEADER_FILE_GROWTH:
    case VD_SETTING_INDEX_FILE_GROWTH:
    case VD_SETTING_CLUSTER_HEADER_INDEX_FILE_GROWTH:
        return between(v, 0, BELOW_2G,
                       "The cluster header and index file growth must be at least %" PRId64
                       " and no more than %" PRId64 ".");
    case VD_SETTING_INDEX_DISK_CACHE:
        return switch_value(v, "Unknown index disk cache setting.");
    case VD_SETTING_JOURNAL_FILE_SIZE:
        return between(v, 10240, M,
                       "The journal file size must be at least %" PRId64
                       " and no more than %" PRId64 ".");
    case VD_SETTING_BITMAP_SIZE:
        // Zero is the value behind "Disabled" and has to be let in separately, since the range
        // starts at 1024.
        return v == 0 || in(v, K, 512 * M)
                   ? nullptr
                   : refuse("The index cycle bitmap size must be at least %" PRId64
                            " and no more than %" PRId64 ", or \"Disabled\".",
                            K, 512 * M);
    case VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH: {
        int64_t maximum = c.get(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH);
        if (v < 0)
            return refuse("The minimum filter blocklet length must be at least 1.");
        if (v > maximum)
            return refuse("The minimum filter blocklet length must be less than or equal to "
                          "the\nmaximum blocklet length (%s).",
                          size_text(maximum).c_str());
        return nullptr;
    }
    case VD_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT:
        return between(v, 1, 128,
                       "The cluster allocate batch count must be at least %" PRId64
                       " and no more than %" PRId64 ".");
    case VD_SETTING_VNP3_PENDING_MENU_COUNT:
    case VD_SETTING_VNP4_PENDING_MENU_COUNT:
        return between(v, 1, 32,
                       "The pending menu count must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_INDEX_CYCLE_SIZE:
        // Tests the multiple alone, which 0 and sizes above 512M can meet; the limits of the cycle
        // size sit in the rule of the maximum index size.
        return is_multiple(v, 512 * K) ? nullptr
                                       : refuse("The index cycle size must be a multiple of %s.",
                                                size_text(512 * K).c_str());
    case VD_SETTING_CLUSTER_TABLE_BLOCK_SIZE:
        // The message says "less than", so it prints 262145, one more than the largest size
        // accepted.
        return in(v, 17, 262144) ? nullptr
                                 : refuse("The cluster table block size must be at least %" PRId64
                                          " bytes and less than %s.",
                                          int64_t{17}, size_text(262145).c_str());
    case VD_SETTING_CLUSTER_TABLE_FLUSH_PERCENT:
        return between(v, 1, 100,
                       "The cluster table flush percentage must be at least %" PRId64
                       "%% and less than or equal to %" PRId64 "%%.");
    case VD_SETTING_CLUSTER_TABLE_CACHE_SIZE: {
        if (!in(v, K, BELOW_2G))
            return refuse("The cluster table cache size must be at least %" PRId64
                          " bytes and less than %s.",
                          K, size_text(2 * G).c_str());
        // The cache must hold two blocks. A block of 4096 bytes asks for a cache of 8192, and the
        // general floor of 1024 is enough only for blocks of up to 512 bytes.
        int64_t block = c.get(VD_SETTING_CLUSTER_TABLE_BLOCK_SIZE);
        if (v < 2 * block)
            return refuse("The cluster table cache size must be at least twice the cluster table "
                          "block size, which is %s.",
                          size_text(block).c_str());
        return nullptr;
    }
    case VD_SETTING_CLUSTER_TABLE_REUSE_THRESHOLD: {
        if (!in(v, 1, 2097024))
            return refuse("The cluster table reuse threshold must be at least %" PRId64
                          " and less than or equal to %" PRId64 ".",
                          int64_t{1}, int64_t{2097024});
        int64_t block = c.get(VD_SETTING_CLUSTER_TABLE_BLOCK_SIZE);
        // The block size may not have passed its own rule when this one runs. Cutting it to that
        // rule's upper limit keeps the cast to 32 bits exact, and a size of 0 or less counts as no
        // bits at all, so that any threshold is refused.
        if (block > 262144)
            block = 262144;
        uint32_t bits = block > 0 ? zr_disk_bitmap_bits_per_run(static_cast<uint32_t>(block)) : 0;
        if (v > bits)
            return refuse("The cluster table reuse threshold must be less than or equal to the "
                          "cluster table block size (in clusters), which is %" PRIu64 ".",
                          static_cast<uint64_t>(bits));
        return nullptr;
    }
    case VD_SETTING_INDEX_FILE_CYCLES_PER_RUN:
    case VD_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN: {
        // The two settings share their messages, but each is measured against its own file count.
        uint32_t count = id == VD_SETTING_INDEX_FILE_CYCLES_PER_RUN
                             ? VD_SETTING_INDEX_FILE_COUNT
                             : VD_SETTING_CLUSTER_HEADER_FILE_COUNT;
        // With a single file the run has to be 1. With two or more files any run from 1 up is
        // accepted.
        if (v != 1 && c.get(count) == 1)
            return refuse("The cluster header file blocks per run and index file cycles per run "
                          "settings may only be larger than one if the corresponding file count "
                          "is also larger than one.");
        return v >= 1 ? nullptr
                      : refuse("The cluster header file blocks per run and index file cycles per "
                               "run settings  must be at least %" PRId64
                               " and no more than %" PRId64 ".",
                               int64_t{1}, I64_MAX);
    }
    case VD_SETTING_BLOCKLET_INDEX_FREQUENCY:
        // The range has to be tested first, because the bit test below would accept 0.
        if (!in(v, 1, 256))
            return refuse("The blocklet index frequency must be at least %" PRId64
                          " and less than or equal to %" PRId64 ".",
                          int64_t{1}, int64_t{256});
        // A power of two has one bit set, and v & (v - 1) clears the lowest set bit. For 8 that is
        // 8 & 7 = 0; for 12 it is 12 & 11 = 8, so 12 is refused.
        if ((v & (v - 1)) != 0)
            return refuse("The blocklet index frequency must be a power of 2.");
        return nullptr;
    case VD_SETTING_RETRIEVE_QUEUE_THREAD_COUNT:
        return in(v, 1, 128) ? nullptr
                             : refuse("The number of retrieve queue threads must be between 1 "
                                      "and %" PRId64 ".",
                                      int64_t{128});
    case VD_SETTING_BLOB_STORES_FULL_HASH:
        return switch_value(v, "Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full "
                               "hash.");
    case VD_SETTING_VNP3_MENU_BATCH_COUNT:
        return between(v, 1, 32,
                       "The menu batch count must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_VNP3_BLOCKLETS_PER_ROUND_COUNT:
        return between(v, 1, U32_MAX,
                       "The blocklets per round count must be between %" PRId64 " and %" PRId64
                       ".");
    case VD_SETTING_BLOB_BUDGET_OPERATIONS:
        // Negative values are stopped before the cast, which would turn -1 into a mask with all 64
        // bits set.
        return v >= 0 ? vd_blob_budget_verify_mask(static_cast<uint64_t>(v))
                      : refuse("The BLOB budget mask has invalid bits set.");
    case VD_SETTING_BLOB_BUDGET_WINDOW:
        return between(v, 16384, BELOW_2G,
                       "The BLOB budget window size must be at least %" PRId64
                       " and less than or equal to %" PRId64 ".");
    case VD_SETTING_BLOB_BUDGET_READ_COUNT:
    case VD_SETTING_BLOB_BUDGET_WRITE_COUNT:
        // The value -1 stands for "Unlimited" and is let in beside the range; 0 belongs to the
        // range and does not mean unlimited.
        return v == -1 || in(v, 0, BELOW_2G)
                   ? nullptr
                   : refuse("The BLOB budget read and write counts must either be "
                            "\"Unlimited\", or be at least %" PRId64
                            " and less than or equal to %" PRId64 ".",
                            int64_t{0}, BELOW_2G);
    case VD_SETTING_VNP4_MENU_COUNT:
        return between(v, 1, 32768, "The menu count must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC:
        return v >= 0 ? nullptr
                      : refuse("BLOB index data min alloc must not be less than zero, value is "
                               "%" PRId64 ".",
                               v);
    case VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT:
    case VD_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS:
    case VD_SETTING_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS: {
        // The three settings share the range of an unsigned 32-bit number, so only the name in the
        // message differs.
        const char *what = id == VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT
                               ? "BLOB index data min alloc percent"
                           : id == VD_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS
                               ? "BLOB index data growth blocks"
                               : "BLOB index data free list preferred blocks";
        if (v < 0)
            return refuse("%s must not be less than zero, value is %" PRId64 ".", what, v);
        if (v > U32_MAX)
            return refuse("%s must be no more than %" PRId64 ", value is %" PRId64 ".", what,
                          U32_MAX, v);
        return nullptr;
    }
    case VD_SETTING_BLOB_INDEX_DATA_MAX_ALLOC:
        if (v < 0)
            return refuse("BLOB index data max alloc must not be less than zero, value is "
                          "%" PRId64 ".",
                          v);
        // Equal values pass. A maximum of 0 has no special meaning here and fails against any
        // positive minimum.
        if (v < c.get(VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC))
            return refuse("BLOB index data max alloc must not be less than BLOB index data min "
                          "alloc, value is %" PRId64 ".",
                          v);
        return nullptr;
    case VD_SETTING_CLUSTER_HEADER_VERSION:
        return in(v, 1, 2) ? nullptr : refuse("Unsupported cluster header version.");
    case VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE:
        if (!in(v, M, G))
            return refuse("Cluster header buffer size must be between %" PRId64 " and %" PRId64 ".",
                          M, G);
        // Ties the header sizes together. The buffer may be as large as the critical threshold,
        // which in turn has to stay below both the low threshold and the minimum capacity. A
        // critical threshold of 4M therefore allows a buffer of up to 4M and needs the other two
        // above 4M.
        if (v > c.get(VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD))
            return refuse("ClusterHeaderBuffer settings must be not larger than "
                          "ClusterHeaderCriticalSpace settings.");
        return nullptr;
    case VD_SETTING_CLUSTER_HEADER_RATIO:
        return between(v, 105, 500,
                       "Cluster header ratio must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD:
    case VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD:
        return header_space(c);
    case VD_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE:
        // The buffer has to take at least one transfer block. The 512 bytes of the "empty" set
        // pass only with a transfer size of at most 512.
        if (v < c.get(VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE))
            return refuse("Cluster header index buffer size must not be smaller than the optimum "
                          "block size.");
        if (v > 100 * M)
            return refuse("Cluster header index buffer size must not be greater than %" PRId64 ".",
                          100 * M);
        return nullptr;
    case VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY:
        if (!in(v, M, 107374182400))
            return refuse("Cluster header minimum capacity must be between %" PRId64 " and %" PRId64
                          ".",
                          M, int64_t{107374182400});
        // The two values must differ, as a capacity equal to the critical threshold is refused.
        if (v <= c.get(VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD))
            return refuse("ClusterHeaderMinimumCapacity settings must be larger than "
                          "ClusterHeaderCriticalSpaceThreshold settings.");
        return nullptr;
    case VD_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE:
        // header_space tests the same limits for the two thresholds, so a change to this range has
        // to be made in both places.
        return between(v, 512, 2048,
                       "Cluster header log round up size must be between %" PRId64 " and %" PRId64
                       ".");
    case VD_SETTING_CLUSTER_HEADER_EXTRA_CHECKING:
        return switch_value(v, "Expecting either \"Enabled\" or \"Disabled\" for "
                               "ClusterHeaderExtraChecking.");
    case VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE:
        // The upper bound is the header buffer size, so shrinking the buffer can invalidate a read
        // size that passed before.
        return in(v, 0, c.get(VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE))
                   ? nullptr
                   : refuse("Cluster header min read size must be between 0 and cluster header "
                            "buffer size.");
    case VD_SETTING_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP:
        return switch_value(v, "Cluster header log roll over dump setting must be either "
                               "\"Disabled\" or \"Enabled\".");
    case VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE:
        // The value -1 stands for "Unlimited".
        return v >= -1 ? nullptr
                       : refuse("StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or "
                                "\"Unlimited\"");
    case VD_SETTING_VERIFY_BLOCKLETS_ON_READ:
        return switch_value(v, "Verify blocklets on read setting must be either \"Disabled\" or "
                               "\"Enabled\".");
    case VD_SETTING_COMPACT_CLUSTERS_BATCH_COUNT:
        return in(v, 1, U32_MAX) ? nullptr
                                 : refuse("CompactClustersBatchCount_ is invalid. The value must "
                                          "be greater than zero and less than %" PRIu64 ".",
                                          static_cast<uint64_t>(U32_MAX));
    case VD_SETTING_FILTER_SKIP_LENGTH:
        return v <= U32_MAX ? nullptr
                            : refuse("FilterSkipLength must be no more than %" PRId64
                                     ", value is %" PRId64 ".",
                                     U32_MAX, v);
    case VD_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE:
        return between(v, M, BELOW_2G,
                       "The reference count verify buffer size must be between %" PRId64
                       " and %" PRId64 ".");
    case VD_SETTING_COMPACT_THREAD_COUNT:
        return in(v, 1, 32)
                   ? nullptr
                   : refuse("Compact thread count must be between 1 and %" PRId64 ".", int64_t{32});
    case VD_SETTING_INDEX_LOAD_BUFFER_SIZE: {
        int64_t cycle = c.get(VD_SETTING_INDEX_CYCLE_SIZE);
        // A cycle size of 0 or less is refused before the division below can use it.
        if (cycle <= 0 || v < cycle)
            return refuse("IndexLoadBufferSize is invalid. The value must be at least the size "
                          "of a single index cycle %s.",
                          size_text(cycle).c_str());
        // The number of cycles in the buffer has to fit an unsigned 32-bit number. A cycle of 512K
        // puts the limit at 4294967295 * 524288, which is 2251799813160960 bytes. The limit for
        // the message is worked out in 128 bits, so the product itself cannot overflow.
        if (v / cycle > U32_MAX) {
            __int128 top = static_cast<__int128>(U32_MAX) * cycle;
            int64_t shown = top > I64_MAX ? I64_MAX : static_cast<int64_t>(top);
            return refuse("IndexLoadBufferSize is invalid. The value must be no bigger than %s.",
                          size_text(shown).c_str());
        }
        return nullptr;
    }
    case VD_SETTING_REPLICATE_DEFER_BLOB_TREE_FLUSH:
    case VD_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP:
    case VD_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS:
        // Three switches share this rule, so the message takes the setting's name from the table.
        return in(v, 0, 1) ? nullptr
                           : refuse("Expecting either \"Enabled\" or \"Disabled\" for setting "
                                    "\"%s\".",
                                    name);
    case VD_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA:
        // Zero is the value behind "Disabled"; the upper bound equals 100 * 1024 * G bytes.
        return in(v, 0, 109951162777600)
                   ? nullptr
                   : refuse("ClusterBodyQuarantineQuota must be a positive value no more than %s, "
                            "or \"Disabled\".",
                            size_text(109951162777600).c_str());
    case VD_SETTING_STORE_COMPACT_CLUSTERS:
        // The value 1 depends on cluster reuse. Turning reuse off while this setting is 1 is
        // refused here and not under the reuse setting itself.
        return v != 1 || c.get(VD_SETTING_CLUSTER_TABLE_REUSE_CLUSTERS) == 1
                   ? nullptr
                   : refuse("StoreCompactClusters cannot be enabled with cluster reuse "
                            "disabled.");
    case VD_SETTING_WORK_QUEUE_THREAD_COUNT:
        // No 64-bit value is too large, so only the lower end is tested, and the message prints
        // I64_MAX as the upper one.
        return v >= 1
                   ? nullptr
                   : refuse("The number of work queue threads must be between 1 and %" PRId64 ".",
                            I64_MAX);
    case VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT:
        return between(v, 0, 100,
                       "Work queue throttle percent must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_SCRUB_TYPES:
        // As with the BLOB budget mask, the sign is tested before the cast to an unsigned value.
        return v >= 0 ? vd_verify_scrub_check_types_setting(static_cast<uint64_t>(v))
                      : refuse("The verify scrub type is invalid.");
    case VD_SETTING_SCRUB_INTERVAL:
        return between(v, 1, U32_MAX,
                       "Verify scrub clusters interval must be between %" PRId64 " and %" PRId64
                       ".");
    case VD_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT:
        return v >= 0 ? nullptr
                      : refuse("RetrieveStreamRequestLimit must be a non-negative value.");
    case VD_SETTING_VERIFY_BLOBS_THREAD_COUNT:
        // Zero threads are accepted here, whereas the thread count for verifying blocklets starts
        // at 1.
        return between(v, 0, I64_MAX,
                       "Verify BLOBs thread count must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_VERIFY_BLOBS_BATCH_SIZE:
        return between(v, 1, I64_MAX,
                       "Verify BLOBs batch size must be between %" PRId64 " and %" PRId64 ".");
    case VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES:
        return in(v, 1, U32_MAX) ? nullptr
                                 : refuse("%s must be a value between %" PRId64 " and %" PRId64 ".",
                                          name, int64_t{1}, U32_MAX);
    case VD_SETTING_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE:
        return v >= -1 ? nullptr
                       : refuse("RetrieveStreamNetworkBufferSize must be a non-negative value.");
    case VD_SETTING_DEFERRED_BLOB_STITCH_COUNT:
        // Zero passes as the "Disabled" of the message; the stitch sources below follow the same
        // rule.
        return v >= 0 ? nullptr
                      : refuse("DeferredBLOBStitchCount must be a positive value or "
                               "\"Disabled\".");
    case VD_SETTING_DEFERRED_BLOB_STITCH_SOURCES:
        return v >= 0 ? nullptr
                      : refuse("DeferredBLOBStitchSources must be a positive value or "
                               "\"Disabled\".");
    case VD_SETTING_VERIFY_REFERENCES_ONLINE_BATCH_SIZE:
        return v >= 1 ? nullptr
                      : refuse("Verify references online batch size must be greater than 0.");
    case VD_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT:
        return between(v, 1, I64_MAX,
                       "VerifyBlockletsThreadCount must be between %" PRId64 " and %" PRId64 ".");
    // These settings take any value. They are listed so that they do not fall into the default
    // branch and its assertion.
    case VD_SETTING_DISABLED_FILTERS:
    case VD_SETTING_BLOB_HEADER_VERSION:
    case VD_SETTING_FILTER_SCAN_WINDOW:
    case VD_SETTING_SHARED_MEMORY_MODIFICATION_CHECK:
        return nullptr;
    default:
        // A deprecated setting needs no rule. Any other id that gets here is in the table without
        // a case above, so a new setting needs its case in this switch. Should the assertion
        // return, the value passes.
        if (vd_settings_table[id].deprecated != 0)
            return nullptr;
        ZR_ASSERT_FAIL("Missing setting in vd_settings_verify()!\nMissing setting is %s, value is "
                       "%" PRId64 ".",
                       name, v);
        return nullptr;
    }
}

} // namespace

zr_errstack_t *vd_settings_verify(const vd_settings_t *settings, uint32_t id) {
    vd_settings_check(settings);
    // The id is tested before it indexes the values and the table. Should the assertion return,
    // the caller still gets an error.
    if (id >= VD_SETTINGS_COUNT) {
        ZR_ASSERT_FAIL("Setting out of range.");
        return refuse("Setting out of range.");
    }
    zr_errstack_t *error = rule(context{settings}, id, settings->values[id]);
    // Gives all refusals one code. Some errors are made outside this switch, by
    // vd_check_block_size, vd_blob_budget_verify_mask or vd_verify_scrub_check_types_setting, and
    // the one for cluster runs carries 7.
    if (error != nullptr)
        zr_errstack_set_code(error, VD_SETTINGS_INVALID);
    return error;
}

// Takes the ids in ascending order and reports just the first refusal. The id given back is the
// setting whose rule failed, which may be one that reads the badly chosen value and not that
// value's own setting. The pointer may be null, and the error passes to the caller.
zr_errstack_t *vd_settings_verify_all(const vd_settings_t *settings, uint32_t *failed) {
    for (uint32_t id = 0; id < VD_SETTINGS_COUNT; ++id) {
        if (zr_errstack_t *error = vd_settings_verify(settings, id)) {
            if (failed != nullptr)
                *failed = id;
            return error;
        }
    }
    // VD_SETTINGS_COUNT is one past the last id, so it can tell the caller that nothing failed.
    if (failed != nullptr)
        *failed = VD_SETTINGS_COUNT;
    return nullptr;
}

// Applies the caller's limits, both ends included, without running the setting's own rule. An id
// out of range returns null, unlike in vd_settings_verify, so the table is read for the message
// only with a valid id.
zr_errstack_t *vd_settings_check_range(const vd_settings_t *settings, uint32_t id, int64_t low,
                                       int64_t high) {
    int64_t v = vd_settings_get(settings, id);
    if (id >= VD_SETTINGS_COUNT || in(v, low, high))
        return nullptr;
    return refuse("%s setting must be between %" PRId64 " and %" PRId64 ".",
                  vd_settings_table[id].name, low, high);
}
