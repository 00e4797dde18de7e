// The settings text form, the predefined sets and the change report.
#include "engine/settings/vd_settings.h"
#include "tests/filters/stream/stream_filter_test_support.h"

#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Checks that settings survive a trip through their text form, and that bad text, predefined sets
// and the change report give exact messages. Texts are built between the two marker lines below
// and go to one of two readers: one collects pairs that vd_settings_apply then puts into a record,
// the other fills a record directly and verifies the rules between settings. Expected results are
// compared as numbers, as error lines joined by " | ", or as captured log notices. Settings
// records are made and destroyed inside the test that uses them, so no state passes between tests.
const std::string BEGIN = "=====(BeginVollerandSettingsV2)=====\n";
const std::string END = "=====(EndVollerandSettingsV2)=====\n";

// A value of the setting's form other than its default that prints and reads back as itself.
int64_t another_value(const vd_setting_row_t &row) {
    // Cases with a short list of values pick one and fall back to a second when the first is the
    // default. With a hash default of 5 the result is 6; with another default it is 5.
    int64_t d = row.default_value;
    switch (row.form) {
    case VD_FORM_SWITCH:
        return d == 1 ? 0 : 1;
    case VD_FORM_PARSER:
        return d == 6 ? 0 : 6;
    case VD_FORM_COMPRESSION:
        return d == 3 ? 9 : 3;
    case VD_FORM_HASH:
        return d == 5 ? 6 : 5;
    case VD_FORM_BLOB_TAG:
        return d == 2 ? 0 : 2;
    case VD_FORM_BITMAP_COMPRESSION:
        return d == 2 ? 3 : 2;
    case VD_FORM_INDEX_CACHE_MODE:
        return d == 4 ? 3 : 4;
    case VD_FORM_INDEX_SIFT_METHOD:
        return d == 5 ? 2 : 5;
    case VD_FORM_POOL_TYPE:
        // Swaps 0 and 1. No integer equals one minus itself, so the result differs from the
        // default whatever that is.
        return 1 - d;
    case VD_FORM_CACHE_AGING:
        return d == 1 ? 2 : 1;
    case VD_FORM_FILTER_LIST:
        return ~((int64_t{1} << 20) | (int64_t{1} << 21)); // cpio_newc and netappdump off
    case VD_FORM_BUDGET_OPERATIONS:
        return d == 3 ? 6 : 3;
    case VD_FORM_SCRUB_TYPES:
        return d == 2 ? 1 : 2;
    case VD_FORM_TIME:
        // Three hours, 10800 seconds. Unlike the cases above it is not compared with the default,
        // so a time setting whose default is three hours would need another value here.
        return 3 * 3600;
    case VD_FORM_SIZE_OR_UNLIMITED_ZERO:
    case VD_FORM_SIZE_OR_UNLIMITED_NEGATIVE:
    case VD_FORM_SIZE_OR_DISABLED:
    case VD_FORM_NUMBER_OR_DISABLED:
    case VD_FORM_NUMBER_OR_UNLIMITED_NEGATIVE:
        // A positive default turns into 0, the special word of these forms or plain zero; zero and
        // negative defaults turn into 3145733. The extra 5 keeps that number off a whole K or M,
        // so a rounded printout would not read back equal.
        return d > 0 ? 0 : 3 * 1048576 + 5;
    default:
        // Adding 7168 keeps a default that is a multiple of 1K a multiple of 1K, and guarantees a
        // difference.
        return d + 7 * 1024; // numbers and sizes
    }
}

TEST(VdSettingsText, EverySettingRoundTripsThroughItsText) {
    // Must be alive before the filter list is saved and read, because its names are looked up
    // among the registered filters.
    stream_filter_test::package filters; // the filter names are those registered
    vd_settings_t *changed = vd_settings_create();
    uint32_t settings_written = 0;
    for (uint32_t id = 0; id < VD_SETTINGS_COUNT; ++id) {
        const vd_setting_row_t &row = vd_settings_table[id];
        // Deprecated settings are ignored by the reader and the fixed one is refused, so neither
        // could make the round trip. They keep their defaults in both records.
        if (row.deprecated != 0 || row.form == VD_FORM_FIXED)
            continue;
        vd_settings_set(changed, id, another_value(row));
        ++settings_written;
    }
    zr_rope_t *text = vd_settings_save_text(changed);
    zr_array_t *pairs = zr_array_create(sizeof(vd_setting_pair_t));
    // The pair reader is used because another_value looks at one setting at a time, and the
    // resulting mixture need not satisfy the rules that tie settings together.
    ASSERT_ZR_OK(vd_settings_parse_text_pairs(zr_rope_text(text), pairs)) << zr_rope_text(text);
    // Equality shows two things at once: saving wrote one line per changed setting, and
    // another_value really moved each of them off its default.
    EXPECT_EQ(zr_array_count(pairs), settings_written);
    vd_settings_t *back = vd_settings_create();
    vd_settings_apply(back, pairs);
    for (uint32_t id = 0; id < VD_SETTINGS_COUNT; ++id)
        EXPECT_EQ(vd_settings_get(back, id), vd_settings_get(changed, id))
            << vd_settings_get_name(id);
    zr_array_destroy(pairs);
    zr_rope_destroy(text);

    // A valid record reads back whole, verification included.
    vd_settings_t *valid = vd_settings_create();
    vd_settings_set(valid, VD_SETTING_HASH_FUNCTION, 1);
    vd_settings_set(valid, VD_SETTING_DISABLED_FILTERS, ~(int64_t{1} << 10));
    vd_settings_set(valid, VD_SETTING_MAX_DISK, 1099511627776);
    vd_settings_set(valid, VD_SETTING_SCRUB_TYPES, 3);
    text = vd_settings_save_text(valid);
    // The starting values differ from the expected 171 and 0, so the assertions below prove that a
    // successful read writes both outputs.
    uint32_t failed = 0, line = 9;
    // Here "back" still holds the altered values of the first half. Comparing equal to "valid"
    // afterwards shows that reading a text replaces the earlier content instead of adding to it.
    ASSERT_ZR_OK(vd_settings_parse_text(zr_rope_text(text), back, &failed, &line));
    EXPECT_EQ(failed, 171u);
    EXPECT_EQ(line, 0u);
    uint32_t first = 0;
    EXPECT_TRUE(vd_settings_compare(valid, back, 0, &first)) << first;
    zr_rope_destroy(text);
    vd_settings_destroy(valid);
    vd_settings_destroy(back);
    vd_settings_destroy(changed);
}

TEST(VdSettingsText, TheExampleAndItsDefaults) {
    // Covers what the reader tolerates: comments and blank lines outside the markers, a comment
    // between them, leading and trailing spaces, and names and values in another letter case.
    const std::string text = "# settings for a test\n\n" + BEGIN +
                             "# tuned for a small pool\n"
                             "MinimumBlockletLength 8K\n"
                             "  hashfunction   sha1   \n"
                             "IndexCacheMode Disk\n" +
                             END + "\n# the end\n";
    vd_settings_t *s = vd_settings_create();
    vd_settings_set(s, VD_SETTING_MAX_DISK, 5); // reset by the reading
    // Both outputs may be null when the caller has no use for the failing setting or its line.
    ASSERT_ZR_OK(vd_settings_parse_text(text.c_str(), s, nullptr, nullptr));
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_HASH_FUNCTION), 1);
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_INDEX_CACHE_MODE), 0);
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH), 8192);
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_MAX_DISK), 0);
    vd_settings_destroy(s);
}

TEST(VdSettingsText, ErrorsNameTheirLines) {
    struct row {
        const char *what;
        std::string text;
        const char *lines;
        // Set to a setting's id when a rule rejects a value that was read correctly, and 171 when
        // the text itself is at fault. In the latter case failed_line is 0 and the line number
        // appears in the message alone.
        uint32_t failed_id;
        uint32_t failed_line;
    };
    const row rows[] = {
        {"twice", BEGIN + "HashFunction md5\nhashfunction sha1\n" + END,
         "Field hashfunction on line 3 has been specified twice.", 171, 0},
        {"after the end", BEGIN + END + "\nMaxDisk 1G\n", "Expecting EOF at line 4.", 171, 0},
        {"a tree too small", BEGIN + "MaxDisk 1G\nClusterTreeDepth 1\n" + END,
         "The cluster tree depth and furcation do not create a large enough tree (256) to hold "
         "the maximum number of clusters (4294967295). | Error at line 3.",
         31, 3},
        {"a value that does not read", BEGIN + "\n\nMaxDisk lots\n" + END,
         "Bad decimal constant. | Error at line 4.", 171, 0},
        {"an unknown setting", BEGIN + "Speed 5\n" + END, "Unknown setting \"Speed\" on line 2.",
         171, 0},
        {"no value", BEGIN + "MaxDisk\n" + END, "Expecting a value after the name on line 2.", 171,
         0},
        {"no begin line", "MaxDisk 1G\n" + END,
         "Expecting \"=====(BeginVollerandSettingsV2)=====\" (to complete "
         "\"=====(BeginVollerandSettingsV2)=====\").",
         171, 0},
        {"no end line", BEGIN + "MaxDisk 1G\n",
         "Expecting \"=====(EndVollerandSettingsV2)=====\" (to complete "
         "\"=====(EndVollerandSettingsV2)=====\") on line 3.",
         171, 0},
        {"the fixed setting", BEGIN + "ClusterHeaderVersion_ 2\n" + END,
         "ClusterHeaderVersion_ is not a run time setting. | Error at line 2.", 171, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vd_settings_t *s = vd_settings_create();
        // Zero is no row's expected id, so a reader that left "failed" untouched on an error would
        // be noticed.
        uint32_t failed = 0, line = 0;
        zr_errstack_t *error = vd_settings_parse_text(r.text.c_str(), s, &failed, &line);
        EXPECT_EQ(zr_test::stack_lines(error), r.lines);
        EXPECT_EQ(failed, r.failed_id);
        EXPECT_EQ(line, r.failed_line);
        EXPECT_ZR_CODE(error, 9u);
        vd_settings_destroy(s);
    }
    zr_array_t *pairs = zr_array_create(sizeof(vd_setting_pair_t));
    std::string after = BEGIN + END + "x\n";
    zr_errstack_t *error = vd_settings_parse_text_pairs(after.c_str(), pairs);
    EXPECT_EQ(zr_test::stack_lines(error), "Expecting EOF on line 3.");
    EXPECT_ZR_CODE(error, 9u);
    zr_array_destroy(pairs);
}

TEST(VdSettingsText, ADeprecatedSettingIsIgnored) {
    // Installed before the parse so that the event raised for the deprecated name is counted.
    zr_test::event_capture events;
    std::string text = BEGIN + "IndexInitialWidth 9\nMaxDisk 2G\n" + END;
    vd_settings_t *s = vd_settings_create();
    ASSERT_ZR_OK(vd_settings_parse_text(text.c_str(), s, nullptr, nullptr));
    // The 9 in the text is dropped and the record keeps 1, while the line after it still takes
    // effect.
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_INDEX_INITIAL_WIDTH), 1);
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_MAX_DISK), 2147483648);
    EXPECT_EQ(events.count(), 1u);
    vd_settings_destroy(s);
}

TEST(VdSettingsText, ATextFile) {
    korvane_test::TempDir dir;
    std::string path = dir.file("settings.txt");
    // Binary mode keeps the CR LF endings exactly as written. The stream is a temporary, destroyed
    // at the end of this statement, so the file is flushed and closed before it is read.
    std::ofstream(path, std::ios::binary)
        << "=====(BeginVollerandSettingsV2)=====\r\nMaxDisk 3G\r\n"
           "=====(EndVollerandSettingsV2)=====\r\n";
    vd_settings_t *s = vd_settings_create();
    ASSERT_ZR_OK(vd_settings_read_text_file(s, path.c_str()));
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_MAX_DISK), 3221225472);
    // A file that cannot be found gives the same code 9 as a text that cannot be parsed.
    EXPECT_ZR_CODE(vd_settings_read_text_file(s, dir.file("none.txt").c_str()), 9u);
    vd_settings_destroy(s);
}

TEST(VdSettingsText, PredefinedSets) {
    vd_settings_t *s = vd_settings_create();
    zr_rope_t *header = zr_rope_create(nullptr);
    // The name matches in capitals although the header quotes it as "empty".
    ASSERT_ZR_OK(vd_settings_apply_predefined("EMPTY", header, s));
    // 18 values, two of which (IndexFileCount, IndexFileCyclesPerRun) equal their defaults.
    vd_settings_t *d = vd_settings_create();
    EXPECT_EQ(vd_settings_count_changes(s, d), 16u);
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_MAX_CLUSTER_COUNT), 1);
    EXPECT_EQ(vd_settings_get(s, VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE), 1024);
    EXPECT_ZR_OK(vd_settings_verify_all(s, nullptr));
    std::string text = zr_rope_text(header);
    EXPECT_NE(text.find("# This settings file can be used to create a Vollerand which is "
                        "optimized\n# for the empty vollerand.\n"),
              std::string::npos);
    EXPECT_NE(text.find("Embedded in the Vollerand as the predefined \"empty\" settings.\n#\n"),
              std::string::npos);
    std::string rule(78, '#');
    // A reverse search limited to position 0 succeeds only at the very start, which makes it a
    // "begins with" test.
    EXPECT_EQ(text.rfind(rule + "\n#\n# Vollerand Settings File\n", 0), 0u);
    // The header closes with 78 hash signs and two newlines, 80 characters together.
    EXPECT_EQ(text.substr(text.size() - 80), rule + "\n\n");
    zr_rope_destroy(header);

    // The default set brings no change to a fresh record, so the difference to the "empty" set
    // stays 16.
    ASSERT_ZR_OK(vd_settings_load_predefined("Default", d));
    EXPECT_EQ(vd_settings_count_changes(d, s), 16u);
    zr_errstack_t *error = vd_settings_load_predefined("fast", d);
    EXPECT_EQ(zr_test::stack_lines(error),
              "The predefined settings name \"fast\" is not recognized.");
    // No EXPECT_ZR_CODE looks at this error, so it is destroyed by hand.
    zr_errstack_destroy(error);
    EXPECT_EQ(
        std::string(vd_settings_predefined_server_usage()).rfind(vd_settings_predefined_usage(), 0),
        0u);

    vd_test::log_capture log;
    // The first record supplies the "from" values and the second the "to" values. The failed load
    // of "fast" must have left "d" at its defaults for these counts to hold.
    vd_settings_report_changes(d, s, log.log());
    std::vector<std::string> notices = log.at(ZR_LOG_NOTICE);
    // One summary notice followed by one for each of the 16 changed settings.
    ASSERT_EQ(notices.size(), 17u);
    EXPECT_EQ(notices[0], "Changed 16 repository settings.");
    EXPECT_EQ(notices[1], "IndexCacheMode has changed from Hybrid to Disk.");
    EXPECT_EQ(notices[2], "IndexCycleWriteCacheSize_ has changed from 16K to 1K.");
    vd_settings_destroy(d);
    vd_settings_destroy(s);
}

} // namespace
