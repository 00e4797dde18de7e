// Settings verification at the edges of its rules.
#include "engine/settings/vd_settings.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the settings rules against values on and just past their limits. Each table row lists
// changes to a fresh default record; the whole record is then verified, and the reported setting,
// the message lines and the error code are compared with the row. A second test calls the
// single-setting checks directly with a zero divisor, a huge value and a narrow range. Settings
// are given as bare ids in the table and by constant in the second test.
struct change {
    uint32_t id;
    int64_t value;
};

TEST(VdSettingsVerify, RuleEdges) {
    struct row {
        const char *what;
        // Applied on top of the defaults, so a row names just what it changes. "Fixed with one
        // length" sets minimum and maximum to 16384 and relies on the default mean already being
        // 16384.
        std::vector<change> changes;
        // The id reported need not be one that the row changed. Setting 93 to 0 is reported
        // against 20, changing 132 against 131, and changing 57 against 156.
        uint32_t failing;  // 171: all pass
        const char *lines; // the failure's lines, oldest first
    };
    // Many rows come in pairs around a limit. With the default minimum of 8192 a mean of 8256 is
    // 64 above it and passes, while 8255 is 63 above and fails; with the default maximum of 32768
    // a mean of 32705 leaves 63 and fails. The row "a tree past 64 bits" guards against
    // wraparound: 65536 to the tenth power is 2^160, and a 64-bit product that wrapped to 0 would
    // wrongly look too small for the clusters.
    const row rows[] = {
        {"defaults", {}, 171, nullptr},
        {"Flex5 maximum 1M", {{4, 1048576}}, 171, nullptr},
        {"Flex5 maximum 1M + 1",
         {{4, 1048577}},
         4,
         "The maximum blocklet length must be less than or equal to 1M."},
        {"MD5 maximum 100K", {{1, 6}, {4, 102400}}, 171, nullptr},
        {"MD5 maximum 100K + 1",
         {{1, 6}, {4, 102401}},
         4,
         "The maximum blocklet length must be less than or equal to 100K."},
        {"minimum 63", {{2, 63}}, 2, "The minimum blocklet length must be at least 64."},
        {"mean 64 above the minimum", {{3, 8256}}, 171, nullptr},
        {"mean 63 above the minimum",
         {{3, 8255}},
         3,
         "The mean blocklet length must be between the minimum and the maximum blocklet "
         "lengths, and the minimum distance between the mean and the minimum blocklet lengths "
         "must be 64 bytes."},
        {"mean 63 below the maximum",
         {{3, 32705}},
         3,
         "The maximum blocklet length must be at least 64 bytes greater than the mean blocklet "
         "length."},
        {"Fixed with three lengths",
         {{1, 0}},
         3,
         "The minimum, mean and maximum blocklet lengths must be the same size when using the "
         "fixed length blocklet parser."},
        {"Fixed with one length", {{1, 0}, {2, 16384}, {4, 16384}}, 171, nullptr},
        {"Playback lengths as Flex5",
         {{1, 7}, {4, 1048577}},
         4,
         "The maximum blocklet length must be less than or equal to 1M."},
        {"unknown parser", {{1, 3}}, 1, "Internal reference #C46A19EC. | Unknown blocklet parser."},
        {"duplicate threshold 1",
         {{45, 1}},
         45,
         "Duplicate threshold must be between 2 and 1000000000."},
        {"duplicate threshold 2", {{45, 2}}, 171, nullptr},
        {"deduplicate without duplicate",
         {{46, 5}},
         46,
         "Deduplicate threshold must be disabled if duplicate threshold is."},
        {"deduplicate below duplicate", {{45, 10}, {46, 5}}, 171, nullptr},
        {"deduplicate equal to duplicate",
         {{45, 10}, {46, 10}},
         46,
         "Deduplicate threshold must be less than duplicate threshold."},
        {"a tree too small",
         {{31, 1}},
         31,
         "The cluster tree depth and furcation do not create a large enough tree (256) to hold "
         "the maximum number of clusters (4294967295)."},
        {"a tree past 64 bits", {{30, 65536}, {31, 10}}, 171, nullptr},
        {"unlimited index with duplication", {{20, 0}, {45, 2}}, 171, nullptr},
        {"index limit with duplication",
         {{20, 1048576}, {45, 2}},
         20,
         "You cannot use both a maximum index size and enable blocklet duplication."},
        {"index limit off the cycle size",
         {{20, 786432}},
         20,
         "The maximum index size must be a multiple of 512K."},
        {"no index cycle size",
         {{93, 0}},
         20,
         "The index cycle size must be at least 512K and no more than 512M."},
        {"index frequency 3",
         {{105, 3}},
         105,
         "The blocklet index frequency must be a power of 2."},
        {"index frequency 128", {{105, 128}}, 171, nullptr},
        {"critical space equal to low",
         {{132, 1073741824}},
         131,
         "Cluster header critical space threshold must be lower than the cluster header low "
         "space threshold. | The combination of ClusterHeaderLowSpaceThreshold and "
         "ClusterHeaderCriticalSpaceThreshold settings is invalid."},
        {"cluster runs",
         {{70, 1}},
         70,
         "Cluster blocklet runs are not supported. Cannot open a vollerand that has the "
         "ClusterRunSize setting enabled or MaxClusterRunSize greater than zero."},
        {"filter length disabled", {{89, 0}}, 171, nullptr},
        {"filter length negative",
         {{89, -1}},
         89,
         "The minimum filter blocklet length must be at least 1."},
        {"transfer size 513",
         {{53, 513}},
         53,
         "The value 513 is not a multiple of 512 between 512 and 256K. | Optimum block transfer "
         "size is not valid."},
        {"bitmap compression 4", {{12, 4}}, 12, "Unknown bitmap compression function."},
        {"runs without bitmap compression",
         {{10, 2}},
         10,
         "Multiple bitmap runs per cycle is only supported for compressed bitmaps."},
        {"reuse past the bitmap run",
         {{97, 3969}},
         97,
         "The cluster table reuse threshold must be less than or equal to the cluster table "
         "block size (in clusters), which is 3968."},
        {"retrieve queue threads 0",
         {{106, 0}},
         106,
         "The number of retrieve queue threads must be between 1 and 128."},
        {"scrub type 4", {{160, 4}}, 160, "The verify scrub type is invalid."},
        {"budget mask 8", {{110, 8}}, 110, "The BLOB budget mask has invalid bits set."},
        {"header buffer past critical",
         {{129, 209715200}},
         129,
         "ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace "
         "settings."},
        {"body cache below two bodies",
         {{26, 16777215}},
         26,
         "The cluster body cache size must be at least 16M."},
        {"store buffer at 2G",
         {{36, 2147483648}},
         36,
         "The store buffer size must be less than 2G."},
        {"replicate source close to the stream buffer",
         {{64, 52428799}},
         64,
         "The replicate source buffer size must be at least 10M greater than the retrieve stream "
         "buffer size which is 40M."},
        {"split thresholds crossed",
         {{15, 60}, {16, 50}},
         16,
         "The maximum index cycle split threshold must be greater or equal to the minimum split "
         "threshold."},
        {"quarantine past 100T",
         {{155, 109951162777601}},
         155,
         "ClusterBodyQuarantineQuota must be a positive value no more than 100T, or "
         "\"Disabled\"."},
        {"compaction without reuse",
         {{57, 0}},
         156,
         "StoreCompactClusters cannot be enabled with cluster reuse disabled."},
    };
    for (const row &r : rows) {
        // Puts the row's name into failure output, since the rows share the same assertions.
        SCOPED_TRACE(r.what);
        // A fresh record per row keeps one row's changes from deciding the result of the next.
        vd_settings_t *s = vd_settings_create();
        // Values as a file may hold them: deprecated ones too.
        for (const change &c : r.changes)
            s->values[c.id] = c.value;
        // No row expects 999, so the check below also proves that the id is written when
        // verification passes.
        uint32_t failing = 999;
        zr_errstack_t *error = vd_settings_verify_all(s, &failing);
        EXPECT_EQ(failing, r.failing);
        // A null text marks a row that must pass. Those rows have 171 as their failing id.
        if (r.lines == nullptr) {
            EXPECT_ZR_OK(error);
        } else {
            EXPECT_EQ(zr_test::stack_lines(error), r.lines);
            EXPECT_ZR_CODE(error, 9u); // whatever code the rule's message was made with
        }
        vd_settings_destroy(s);
    }
}

TEST(VdSettingsVerify, RulesThatDivideNeverDivideByZero) {
    vd_settings_t *s = vd_settings_create();
    // Zero is written through the setter, which takes it without a check; the rules below then
    // meet it as a divisor. An integer division by zero would typically end the whole test process
    // instead of failing one assertion.
    vd_settings_set(s, VD_SETTING_INDEX_CYCLE_SIZE, 0);
    vd_settings_set(s, VD_SETTING_INDEX_MAX_SIZE, 1048576);
    // The single-setting check does not depend on the cycle size having been verified beforehand,
    // so it has to refuse the zero itself with an ordinary error.
    EXPECT_ZR_CODE(vd_settings_verify(s, VD_SETTING_INDEX_MIN_SIZE), 9u);
    EXPECT_ZR_CODE(vd_settings_verify(s, VD_SETTING_INDEX_LOAD_BUFFER_SIZE), 9u);
    // Back to 512K, the smallest cycle size the rules accept, so that the next failure comes from
    // the buffer size alone.
    vd_settings_set(s, VD_SETTING_INDEX_CYCLE_SIZE, 524288);
    // The largest 64-bit value shows that the comparison with the upper limit does not overflow.
    // The limit in the message equals 4294967295 cycles of 512K: 4294967295 x 512 =
    // 2199023255040K.
    vd_settings_set(s, VD_SETTING_INDEX_LOAD_BUFFER_SIZE, INT64_MAX);
    zr_errstack_t *error = vd_settings_verify(s, VD_SETTING_INDEX_LOAD_BUFFER_SIZE);
    EXPECT_EQ(zr_test::stack_lines(error),
              "IndexLoadBufferSize is invalid. The value must be no bigger than 2199023255040K.");
    EXPECT_ZR_CODE(error, 9u);
    // The depth was not changed here and is 4. The range 5 to 6 therefore rejects it, and 4 to 4
    // accepts it, which shows that both ends are inclusive.
    EXPECT_ZR_CODE(vd_settings_check_range(s, VD_SETTING_CLUSTER_TREE_DEPTH, 5, 6), 9u);
    EXPECT_ZR_OK(vd_settings_check_range(s, VD_SETTING_CLUSTER_TREE_DEPTH, 4, 4));
    vd_settings_destroy(s);
}

} // namespace
