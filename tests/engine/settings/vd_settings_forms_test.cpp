// The text forms of setting values: printing, reading and their refusals.
#include "engine/settings/vd_settings.h"

#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string printed(uint32_t id, int64_t value) {
    zr_rope_t *text = vd_settings_format_value(id, value);
    if (text == nullptr)
        return "<none>";
    std::string out = zr_rope_text(text);
    zr_rope_destroy(text);
    return out;
}

// Walks through the printed forms by kind of setting, with values on both sides of each special
// case.
TEST(VdSettingsForms, PrintedForms) {
    // Must stay alive for the whole test, since the DisabledFilters rows look up names in the
    // registered filters.
    stream_filter_test::package filters; // the filter names are those registered
    struct row {
        uint32_t id;
        int64_t value;
        const char *text;
    };
    // Sizes take the largest suffix that divides them exactly: 55296 is 54 * 1024 and prints as
    // 54K, while 4294967295 has no such divisor and stays a plain number. Times work alike, so
    // 7200 is 2h but 90 stays 90s. Special words depend on the setting: 0 means Unlimited for the
    // index size but is an ordinary 0 for the read budget, where -1 is Unlimited. In
    // DisabledFilters a cleared bit disables a filter, so -1 disables none; in the budget and
    // scrub masks a set bit selects, so 5 names bits 0 and 2.
    const row rows[] = {
        {VD_SETTING_CLUSTER_TREE_DEPTH, 4, "4"},
        {VD_SETTING_CLUSTER_TREE_FURCATION, 1024, "1024"}, // a number, not a size
        {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 8192, "8K"},
        {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 2097152, "2M"},
        {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 4294967295, "4294967295"},
        {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 0, "0"},
        {VD_SETTING_BLOB_INDEX_DATA_MAX_ALLOC, 268435456000, "250G"},
        {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 1125899906842624, "1P"},
        {VD_SETTING_INDEX_MAX_SIZE, 0, "Unlimited"},
        {VD_SETTING_INDEX_MAX_SIZE, -5, "Unlimited"},
        {VD_SETTING_INDEX_MAX_SIZE, 1048576, "1M"},
        {VD_SETTING_BLOB_BUDGET_READ_COUNT, -1, "Unlimited"},
        {VD_SETTING_BLOB_BUDGET_READ_COUNT, 0, "0"},
        {VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE, -1, "Unlimited"},
        {VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE, 10, "10"},
        {VD_SETTING_DUPLICATE_THRESHOLD, 0, "Disabled"},
        {VD_SETTING_DUPLICATE_THRESHOLD, 2048, "2048"}, // a number, not a size
        {VD_SETTING_BITMAP_SIZE, 0, "Disabled"},
        {VD_SETTING_BITMAP_SIZE, 55296, "54K"},
        {VD_SETTING_REFERENCE_COUNTING, 1, "Enabled"},
        {VD_SETTING_REFERENCE_COUNTING, 0, "Disabled"},
        {VD_SETTING_REFERENCE_COUNTING, 2, "Disabled"},
        {VD_SETTING_SCRUB_INTERVAL, 0, "0s"},
        {VD_SETTING_SCRUB_INTERVAL, 1, "1s"},
        {VD_SETTING_SCRUB_INTERVAL, 7200, "2h"},
        {VD_SETTING_SCRUB_INTERVAL, 172800, "2d"},
        {VD_SETTING_SCRUB_INTERVAL, 90, "90s"},
        {VD_SETTING_BLOCKLET_PARSER, 5, "Flex5"},
        {VD_SETTING_BLOCKLET_PARSER, 7, "Playback_Flex5"},
        {VD_SETTING_COMPRESSION_FUNCTION, 7, "LZJB"},
        {VD_SETTING_COMPRESSION_FUNCTION, 10, "Playback LZJB"},
        {VD_SETTING_HASH_FUNCTION, 0, "md5"},
        {VD_SETTING_HASH_FUNCTION, 1, "sha1"},
        {VD_SETTING_HASH_FUNCTION, 9, "Playback_MD5"},
        {VD_SETTING_HASH_FUNCTION, 10, "partial_collision"},
        {VD_SETTING_BLOB_TAG, 1, "HashOfHashes"},
        {VD_SETTING_BLOB_TAG, 5, "Unknown"},
        {VD_SETTING_BITMAP_COMPRESSION_FUNCTION, 2, "Merrow"},
        {VD_SETTING_BITMAP_COMPRESSION_FUNCTION, 9, "None"},
        {VD_SETTING_INDEX_CACHE_MODE, 4, "Extended"},
        {VD_SETTING_INDEX_CACHE_MODE, 5, "Unknown"},
        {VD_SETTING_INDEX_SIFT_METHOD, 6, "LRU"},
        {VD_SETTING_INDEX_SIFT_METHOD, 0, "Unknown."},
        {VD_SETTING_POOL_TYPE, 1, "Analysis"},
        {VD_SETTING_CLUSTER_CACHE_AGING_ALGORITHM, 1, "LFU"},
        {VD_SETTING_DISABLED_FILTERS, -1, "None"},
        {VD_SETTING_DISABLED_FILTERS, ~((int64_t{1} << 10) | (int64_t{1} << 20)), "tar, cpio_newc"},
        {VD_SETTING_BLOB_BUDGET_OPERATIONS, 0, "Disabled"},
        {VD_SETTING_BLOB_BUDGET_OPERATIONS, 5, "ClusterHeaderReads,IndexBucketReads"},
        {VD_SETTING_SCRUB_TYPES, 0, "None"},
        {VD_SETTING_SCRUB_TYPES, 3, "ClustersFast,BLOBsFast"},
        {VD_SETTING_BITMAP_BITS_PER_BLOCKLET, 20, "<none>"}, // deprecated: left at its value
        {VD_SETTING_DEPRECATED_LOG_LEVEL, 4, "<none>"},
    };
    for (const row &r : rows)
        EXPECT_EQ(printed(r.id, r.value), r.text) << vd_settings_get_name(r.id) << " " << r.value;
    // Installed after the loop so that it holds just the assertion from the call below.
    zr_test::assert_capture asserts;
    // This setting is not deprecated but has no text form, so besides the null result an assertion
    // is raised.
    EXPECT_EQ(printed(VD_SETTING_CLUSTER_HEADER_VERSION, 2), "<none>");
    EXPECT_EQ(asserts.only(), "Unknown setting field.");
}

// Reads text into values, the reverse of the printed forms, and checks the exact message of each
// refusal. Create-time settings such as MinimumBlockletLength are accepted too, so parsing alone
// does not decide whether a setting may be changed.
TEST(VdSettingsForms, ReadForms) {
    stream_filter_test::package filters;
    struct row {
        const char *name;
        const char *text;
        // Compared on acceptance only; the zeros in the refused rows are placeholders.
        int64_t value;     // when accepted
        const char *error; // NULL: accepted
    };
    // Names, words and suffixes match in either case, and a size may end in K or KB. 9000000P is
    // about 1.0e22, far above the 64-bit limit, so it is refused after the suffix is applied and
    // not as a bad number. Settings that are counts take no suffix, so "1K" fails for
    // ClusterTreeDepth. "Unlimited" gives 0 for MaxDisk but -1 for the BLOB limits. The two tar
    // and cpio_newc names clear bits 10 and 20 of the mask, and 6 is bits 1 and 2 of the budget
    // operations, whatever order the names come in.
    const row rows[] = {
        {"MinimumBlockletLength", "8K", 8192, nullptr},
        {"minimumblockletlength", "2KB", 2048, nullptr},
        {"MinimumBlockletLength", "2k", 2048, nullptr},
        {"MinimumBlockletLength", "1B", 1, nullptr},
        {"MinimumBlockletLength", "2M", 2097152, nullptr},
        {"MinimumBlockletLength", "4294967295", 4294967295, nullptr},
        {"MinimumBlockletLength", "9000000P", 0, "Size is too large after applying suffix."},
        {"MinimumBlockletLength", "", 0, "Empty decimal constant."},
        {"MinimumBlockletLength", "8Q", 0, "Bad decimal constant."},
        {"ClusterTreeDepth", "12", 12, nullptr},
        {"ClusterTreeDepth", "1K", 0, "Bad decimal constant."},
        {"ClusterTreeDepth", "99999999999999999999", 0, "Decimal constant is too large."},
        {"MaxDisk", "unlimited", 0, nullptr},
        {"MaxDisk", "1G", 1073741824, nullptr},
        {"BLOBBudgetReadCount", "Unlimited", -1, nullptr},
        {"StoreMaximumBLOBsToExamine", "UNLIMITED", -1, nullptr},
        {"DuplicateThreshold", "disabled", 0, nullptr},
        {"DuplicateThreshold", "7", 7, nullptr},
        {"BitmapSize_", "DISABLED", 0, nullptr},
        {"ReferenceCounting_", "enabled", 1, nullptr},
        {"ReferenceCounting_", "1", 0,
         "Expecting either \"Enabled\" or \"Disabled\" for setting \"ReferenceCounting_\"."},
        {"ScrubInterval", "2h", 7200, nullptr},
        {"ScrubInterval", "3 min", 0, "Bad decimal constant."},
        {"ScrubInterval", "5min", 300, nullptr},
        {"BlockletParser", "md5", 6, nullptr},
        {"BlockletParser", "PLAYBACK_FLEX5", 7, nullptr},
        {"BlockletParser", "Flex5-02", 0, "Unknown blocklet parser."},
        {"CompressionFunction", "gzip", 2, nullptr},
        {"CompressionFunction", "Playback LZJB", 10, nullptr},
        {"CompressionFunction", "zstd", 0, "Unknown compression function."},
        {"HashFunction", "sha1", 1, nullptr},
        {"HashFunction", "TIGER160", 6, nullptr},
        {"HashFunction", "collision", 0, "Unknown hash function."},
        {"BLOBTag", "sequence", 2, nullptr},
        {"BLOBTag", "tag", 0,
         "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\"."},
        {"BitmapCompressionFunction_", "merrow", 2, nullptr},
        {"IndexCacheMode", "compact", 3, nullptr},
        {"IndexSiftMethod_", "ClusterAge", 5, nullptr},
        {"PoolType_", "analysis", 1, nullptr},
        {"PoolType_", "other", 0, "Pool type must be one of \"Normal\" or \"Analysis\"."},
        {"ClusterCacheAgingAlgorithm_", "lfu", 1, nullptr},
        {"ClusterCacheAgingAlgorithm_", "MRU", 0, "Invalid cluster cache aging algorithm"},
        {"DisabledFilters", "None", -1, nullptr},
        {"DisabledFilters", "TAR, Cpio_newc", ~((int64_t{1} << 10) | (int64_t{1} << 20)), nullptr},
        {"DisabledFilters", "tar,tar", 0,
         "Filter \"tar\" exists more than once in the options list."},
        {"DisabledFilters", "tar cpio_newc", 0, "Missing ',' delimiter."},
        {"BLOBBudgetOperations", "indexbucketreads,ClusterHeaderWrites", 6, nullptr},
        {"BLOBBudgetOperations", "Disabled", 0, nullptr},
        {"BLOBBudgetOperations", "Seeks", 0,
         "\"Seeks\" is not the name of an operation which can be budgeted."},
        {"ScrubTypes", "clustersfast, BLOBsFast", 3, nullptr},
        {"ScrubTypes", "ClustersFast,", 0,
         "Missing verify scrub type after ',' in \"ClustersFast,\"."},
        {"ClusterHeaderVersion_", "2", 0, "ClusterHeaderVersion_ is not a run time setting."},
        {"NoSuchSetting", "2", 0, "NoSuchSetting is not a known setting."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.text);
        // An id outside the table and a value that no row expects, so an accepted row passes only
        // if both are written.
        uint32_t id = 999;
        int64_t value = 12345;
        // Starts as true; accepted and refused rows alike must clear it, because neither is a
        // deprecated setting.
        bool ignored = true;
        zr_errstack_t *error = vd_settings_parse_value(r.name, r.text, &id, &value, &ignored);
        EXPECT_FALSE(ignored);
        if (r.error == nullptr) {
            EXPECT_ZR_OK(error);
            EXPECT_EQ(value, r.value);
            // The id has to agree with the name lookup, including for names given in another case.
            EXPECT_EQ(id, static_cast<uint32_t>(vd_settings_id_from_name(r.name)));
        } else {
            // Compares the whole stack, so an extra line above or below the message would fail the
            // row.
            EXPECT_EQ(zr_test::stack_lines(error), r.error);
            // The text was copied out by stack_lines, so the error can be released now.
            zr_errstack_destroy(error);
        }
    }
    // Codes carried by the forms themselves: the time and cache-aging refusals are code 9.
    uint32_t id;
    int64_t value;
    bool ignored;
    EXPECT_ZR_CODE(vd_settings_parse_value("ScrubInterval", "x", &id, &value, &ignored), 9u);
    EXPECT_ZR_CODE(
        vd_settings_parse_value("ClusterCacheAgingAlgorithm_", "x", &id, &value, &ignored), 9u);
}

// A deprecated setting is accepted without error, so an old configuration still loads, but its
// text is not turned into a value and one warning is logged.
TEST(VdSettingsForms, ADeprecatedSettingIsIgnoredWithAWarningEvent) {
    zr_test::event_capture events;
    uint32_t id = 0;
    // A marker that must survive the call: neither the given 30 nor the default of 20 may replace
    // it.
    int64_t value = 77;
    // Starts as false, the opposite of the expected result, so the call has to set it.
    bool ignored = false;
    EXPECT_ZR_OK(vd_settings_parse_value("bitmapbitsperblocklet_", "30", &id, &value, &ignored));
    // This flag tells the caller not to store value, which the return alone cannot show since it
    // reports success.
    EXPECT_TRUE(ignored);
    EXPECT_EQ(id, uint32_t{VD_SETTING_BITMAP_BITS_PER_BLOCKLET});
    EXPECT_EQ(value, 77);
    auto all = events.all();
    // Stops the test here if the count is wrong, as the checks below index the first event.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].level, 6u);
    EXPECT_EQ(all[0].source, "Vollerand");
    // The event log writes the level tag before the message.
    EXPECT_EQ(all[0].text, "W: The BitmapBitsPerBlocklet_ setting has been deprecated. The setting "
                           "no longer has an effect.");
}

} // namespace
