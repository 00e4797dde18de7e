// Persistent states: the file image, loading with its fall-back to the backup, the refusal to
// write defaults over unreadable files, and rewrites that a crash cannot tear.
#include "engine/maintenance/vd_states.h"

#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using bytes_t = std::vector<uint8_t>;

// The states file as its layout says, built here byte by byte with OpenSSL's MD5.
bytes_t image_of(const std::vector<int64_t> &values, std::optional<uint32_t> stated = {}) {
    // Layout is a 4-byte count, 8 bytes per value, both little-endian, then a 16-byte MD5 over
    // everything before it. With 39 values that is 4 + 312 + 16 = 332 bytes.
    bytes_t out;
    // A stated count replaces the true one before the digest is taken, so such an image has a
    // valid MD5 and disagrees with itself in length alone.
    uint32_t n = stated ? *stated : static_cast<uint32_t>(values.size());
    for (int b = 0; b < 4; ++b)
        out.push_back(static_cast<uint8_t>(n >> (8 * b)));
    // The cast to unsigned comes before the shift, so a negative value is split into its plain
    // two's-complement bytes.
    for (int64_t v : values)
        for (int b = 0; b < 8; ++b)
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * b)));
    uint8_t digest[16];
    unsigned int length = 0;
    EVP_Digest(out.data(), out.size(), digest, &length, EVP_md5(), nullptr);
    out.insert(out.end(), digest, digest + 16);
    return out;
}

// Reads the defaults from a new record instead of listing them here, so expectations follow the
// engine's table when it changes.
std::vector<int64_t> defaults() {
    vd_states_t *s = nullptr;
    EXPECT_ZR_OK(vd_states_create(nullptr, &s));
    std::vector<int64_t> out;
    for (uint32_t i = 0; i < VD_STATES_COUNT; ++i)
        out.push_back(vd_states_get(s, i));
    vd_states_destroy(s);
    return out;
}

// Distinct values for every state: i * step + 7 (booleans 24 and 25 stay boolean).
std::vector<int64_t> values_with(int64_t step, uint32_t n = VD_STATES_COUNT) {
    // An n above VD_STATES_COUNT gives values for states the engine does not know. With step 5,
    // state 2 gets 17. Steps 3 and 5 are both odd, so states 24 and 25 are 1 in either set and
    // cannot tell the two apart.
    std::vector<int64_t> out;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(i == 24 || i == 25 ? (step & 1) : static_cast<int64_t>(i) * step + 7);
    return out;
}

// Covers the known states alone; extra ones loaded from a longer file do not show up here and have
// to be checked through the written file.
std::vector<int64_t> values_of(vd_states_t *s) {
    std::vector<int64_t> out;
    for (uint32_t i = 0; i < VD_STATES_COUNT; ++i)
        out.push_back(vd_states_get(s, i));
    return out;
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A missing file reads as an empty vector, so a comparison before and after also holds for a file
// that was absent both times.
bytes_t read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string &path, const bytes_t &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A temporary pool with the directories for both copies but neither file. Tests hand the main path
// to the load, whose warnings name this backup path, so the two must keep their places relative to
// each other.
struct pool_root {
    korvane_test::TempDir dir{"states"};
    std::string main, backup;
    pool_root() {
        mkdir((dir.path() + "/admin").c_str(), 0700);
        // The parent has to exist first, because mkdir creates one level at a time.
        mkdir((dir.path() + "/backup").c_str(), 0700);
        mkdir((dir.path() + "/backup/admin").c_str(), 0700);
        main = dir.path() + "/admin/states.dat";
        backup = dir.path() + "/backup/admin/states.dat";
    }
};

// Owns one record for a scope. The constructor uses an EXPECT check because gtest's fatal
// assertions return from the function, which a constructor does not allow.
struct record {
    vd_states_t *s = nullptr;
    record() { EXPECT_ZR_OK(vd_states_create(nullptr, &s)); }
    ~record() { vd_states_destroy(s); }
};

// Compares the engine's file with the independently built image, then pins single bytes and table
// entries, so that a change to the layout or to a default cannot pass unnoticed.
TEST(VdStates, AFreshRecordWritesTheGoldenImage) {
    pool_root root;
    record r;
    // 39 states: 4 + 39 * 8 + 16 = 332.
    EXPECT_EQ(vd_states_serialised_size(r.s), 332u);
    ASSERT_ZR_OK(vd_states_write(r.s, nullptr, nullptr, root.main.c_str(), true));
    bytes_t file = read_all(root.main);
    EXPECT_EQ(file, image_of(defaults()));
    ASSERT_EQ(file.size(), 332u);
    // Value i at 4 + 8i: state 30's default, little-endian.
    EXPECT_EQ(file[4 + 8 * 30], 0x3E);
    // Offset 244 is the lowest byte of state 30 and 247 its fourth, so the two checks together fix
    // the byte order.
    EXPECT_EQ(file[4 + 8 * 30 + 3], 0x0D);
    // The temporary file beside the main one must be gone once the write has succeeded.
    EXPECT_FALSE(exists(root.main + ".new"));
    // The table's defaults and names.
    EXPECT_EQ(vd_states_get(r.s, VD_STATES_INITIAL_COMPRESSION_FUNCTION), VD_STATES_NOT_SET);
    EXPECT_EQ(vd_states_get(r.s, VD_STATES_RCVOL_PHASE), 0x56A6D861);
    EXPECT_EQ(vd_states_get(r.s, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), 0xFFFFFFFF);
    EXPECT_STREQ(vd_states_name(38), "VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT");
    // The lookup ignores case: the table's name is in capitals and this one is not. An unknown
    // name answers -1, which no index can be.
    EXPECT_EQ(vd_states_index_by_name("vd_states_unclean_shutdown"), 1);
    EXPECT_EQ(vd_states_index_by_name("VD_STATES_NONE"), -1);
}

TEST(VdStates, CountersAndFirstReadsOfSettings) {
    record r;
    // The sub-tree counter hands out its value before raising it, so the first id is 0, while the
    // first BLOB sequence number is 1.
    EXPECT_EQ(vd_states_next_sub_tree_id(r.s), 0);
    EXPECT_EQ(vd_states_next_sub_tree_id(r.s), 1);
    EXPECT_EQ(vd_states_next_blob_sequence_number(r.s), 1);
    vd_settings_t *settings = vd_settings_create();
    // The state starts as VD_STATES_NOT_SET, so the first read copies the setting, 3, into the
    // record. After that the state wins, and changing the setting to 7 has no effect.
    vd_settings_set(settings, VD_SETTING_COMPRESSION_FUNCTION, 3);
    EXPECT_EQ(vd_states_get_initial_compression_function(r.s, settings), 3);
    vd_settings_set(settings, VD_SETTING_COMPRESSION_FUNCTION, 7);
    EXPECT_EQ(vd_states_get_initial_compression_function(r.s, settings), 3); // set once
    EXPECT_TRUE(vd_states_store_compact_clusters(r.s, settings));
    vd_settings_destroy(settings);

    // A value set to what it holds leaves the record clean.
    pool_root root;
    // The counters and first reads above changed the record, so it has to be written first for the
    // clean check below to mean anything.
    ASSERT_ZR_OK(vd_states_write(r.s, nullptr, nullptr, root.main.c_str(), true));
    vd_states_set(r.s, VD_STATES_INTEGRITY_TAG, vd_states_get(r.s, VD_STATES_INTEGRITY_TAG));
    EXPECT_EQ(r.s->dirty, 0u);
    vd_states_set(r.s, VD_STATES_INTEGRITY_TAG, 9);
    EXPECT_EQ(r.s->dirty, 1u);
}

// Each load case: what the main file and the backup hold, what the load answers and warns,
// and which values it leaves.
TEST(VdStates, LoadingMainAndBackupFiles) {
    const auto old_values = values_with(3);
    const auto new_values = values_with(5);
    bytes_t good_main = image_of(new_values);
    bytes_t good_backup = image_of(old_values);
    bytes_t bad_md5 = good_main;
    // Offset 100 is 4 + 8 * 12, the lowest byte of state 12. The length stays right and the stored
    // digest no longer matches.
    bad_md5[100] ^= 1;
    // Ten bytes cannot even hold the count and the digest, which take 20. The load reports this as
    // a checksum mismatch and goes to the backup.
    bytes_t short_file(10, 0x11);
    // Its MD5 is correct, so the length check is what rejects it: 40 values need 20 + 320 = 340
    // bytes and the file has 332.
    bytes_t wrong_length = image_of(new_values, 40); // n says 40, 39 values follow
    bytes_t boolean_2 = image_of([&] {
        auto v = new_values;
        v[24] = 2;
        return v;
    }());
    auto thirty = values_with(5, 30);
    auto forty_five = values_with(5, 45);
    auto defaults_now = defaults();
    // Values taken from the backup may be older than the pool, so the load overrides two of them.
    // Unclean shutdown, state 1, is 1 * 3 + 7 = 10 in the file and 1 in the record.
    auto from_backup = old_values;
    from_backup[VD_STATES_UNCLEAN_SHUTDOWN] = 1;
    from_backup[VD_STATES_REFERENCE_COUNTS_SUSPECT] = 1;
    // A file with fewer states fills the first 30; states 30 to 38 keep their defaults.
    auto thirty_loaded = defaults_now;
    std::copy(thirty.begin(), thirty.end(), thirty_loaded.begin());
    // An invalid boolean is warned about but kept as read, not corrected.
    auto boolean_loaded = new_values;
    boolean_loaded[24] = 2;

    // %M and %B stand for the main and backup paths, which differ for each row's temporary pool
    // and are filled in by text() below.
    const std::string miss = "The states file %M is missing. Trying to read backup file...";
    const std::string bad = "States file %M checksum mismatch. Trying to read backup file...";
    const std::string fell = "The states were read from the backup file %B; the pool is treated as "
                             "shut down uncleanly and its reference counts as suspect.";
    struct row {
        const char *what;
        // An empty optional means that the file is not created at all, which the load reports
        // differently from a damaged one.
        std::optional<bytes_t> main, backup;
        uint32_t code;
        std::vector<int64_t> values;
        std::vector<std::string> warnings;
        // What the load adds to the disk statistic. The 30-state file is 260 bytes and the full
        // set 332, hence 72 in that row.
        int64_t disk_added;
        bool backup_becomes_main;
    };
    // A bad checksum or a missing main file leads to the backup, and 10007 follows when that fails
    // too. A wrong length under a valid checksum ends the load with 10001 even though a good
    // backup is there.
    const std::vector<row> rows = {
        {"good main", good_main, good_backup, 0, new_values, {}, 0, false},
        {"main missing, good backup", {}, good_backup, 0, from_backup, {miss, fell}, 0, true},
        {"main short, good backup", short_file, good_backup, 0, from_backup, {bad, fell}, 0, true},
        {"bad MD5, good backup", bad_md5, good_backup, 0, from_backup, {bad, fell}, 0, true},
        {"bad MD5, no backup",
         bad_md5,
         {},
         10007,
         defaults_now,
         {bad, "The states file %B is missing."},
         0,
         false},
        {"both bad",
         bad_md5,
         short_file,
         10007,
         defaults_now,
         {bad, "States file %B checksum mismatch."},
         0,
         false},
        {"wrong length", wrong_length, good_backup, 10001, defaults_now, {}, 0, false},
        {"n = 30", image_of(thirty), image_of(thirty), 0, thirty_loaded, {}, 72, false},
        {"n = 45",
         image_of(forty_five),
         image_of(forty_five),
         0,
         new_values,
         {"State field 39 is invalid.", "State field 40 is invalid.", "State field 41 is invalid.",
          "State field 42 is invalid.", "State field 43 is invalid.", "State field 44 is invalid."},
         0,
         false},
        {"boolean state holds 2",
         boolean_2,
         boolean_2,
         0,
         boolean_loaded,
         {"State \"VD_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED\" contains invalid value (2). "
          "Should contain a boolean (0/1) value."},
         0,
         false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        pool_root root;
        auto text = [&](std::string t) {
            for (auto [mark, path] : {std::pair{"%M", root.main}, std::pair{"%B", root.backup}})
                if (size_t at = t.find(mark); at != std::string::npos)
                    t.replace(at, 2, path);
            return t;
        };
        if (c.main)
            write_all(root.main, *c.main);
        if (c.backup)
            write_all(root.backup, *c.backup);
        record r;
        vd_test::log_capture log;
        vd_test::statistics_record stats;
        zr_errstack_t *error = vd_states_load(r.s, log.log(), stats.s, root.main.c_str(), false);
        if (c.code == 0) {
            EXPECT_ZR_OK(error);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(zr_errstack_get_code(error), c.code);
            if (c.code == 10007)
                EXPECT_STREQ(zr_errstack_get_line(error, 0), "Unable to read the states files.");
            else
                EXPECT_EQ(zr_test::stack_lines(error),
                          "States file length is 332. Expected 340. | The states file \"" +
                              root.main + "\" is invalid.");
            zr_errstack_destroy(error);
        }
        EXPECT_EQ(values_of(r.s), c.values);
        std::vector<std::string> expected;
        for (const std::string &w : c.warnings)
            expected.push_back(text(w));
        // Compares the whole list in order, so an extra warning fails the row as much as a missing
        // one.
        EXPECT_EQ(log.at(6), expected);
        EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DISK), c.disk_added);
        if (c.backup_becomes_main) {
            // The main file becomes a byte-for-byte copy of the backup. The two overridden states
            // are in the record but not yet in this file.
            EXPECT_EQ(read_all(root.main), *c.backup);
        }
        // In the good main row the backup held the older values, so this proves it was replaced.
        // The other rows start with equal files and show that it still matches.
        if (c.code == 0 && !c.backup_becomes_main) {
            EXPECT_EQ(read_all(root.backup), *c.main) << "the backup is refreshed";
        }

        if (c.code != 0) {
            // Defaults are never written over the files by accident...
            bytes_t before = read_all(root.main);
            // The record remembers why its load failed and answers the write with the same code,
            // 10007 or 10001.
            EXPECT_ZR_CODE(vd_states_write(r.s, nullptr, nullptr, root.main.c_str(), true), c.code);
            EXPECT_EQ(read_all(root.main), before);
            // ...only after a reset on purpose.
            vd_states_reset_defaults(r.s);
            EXPECT_ZR_OK(vd_states_write(r.s, nullptr, nullptr, root.main.c_str(), true));
            EXPECT_EQ(read_all(root.main), image_of(defaults_now));
        } else {
            // The next write stores the whole set, every state the file had included.
            EXPECT_ZR_OK(vd_states_write(r.s, nullptr, nullptr, root.main.c_str(), false));
            bytes_t written = read_all(root.main);
            // The count follows the file when that holds more states: 45 give 380 bytes, while the
            // 30-state file grows to the full 332.
            EXPECT_EQ(written.size(), 8 * r.s->count + 20);
        }
    }
}

// States 39 to 44 are unknown to the engine and warned about on load, yet their values must
// survive a load and a write.
TEST(VdStates, ANFortyFiveFileIsWrittenBackWhole) {
    pool_root root;
    auto forty_five = values_with(5, 45);
    write_all(root.main, image_of(forty_five));
    record r;
    ASSERT_ZR_OK(vd_states_load(r.s, nullptr, nullptr, root.main.c_str(), false));
    ASSERT_ZR_OK(vd_states_write(r.s, nullptr, nullptr, root.main.c_str(), true));
    EXPECT_EQ(read_all(root.main), image_of(forty_five));
}

// A rewrite crashed at any change, in either crash mode: the reopened record holds the old or
// the new values, never the defaults and never a fall-back.
TEST(VdStatesCrash, ARewriteLeavesTheOldOrTheNewValues) {
    korvane_test::TempDir dir("states_crash");
    const auto old_values = values_with(3);
    const auto new_values = values_with(5);
    auto path = [](const std::string &root) { return root + "/admin/states.dat"; };
    ffs::crash_matrix m;
    m.setup = [&](const std::string &root) {
        mkdir((root + "/admin").c_str(), 0700);
        mkdir((root + "/backup").c_str(), 0700);
        mkdir((root + "/backup/admin").c_str(), 0700);
        write_all(path(root), image_of(old_values));
        write_all(root + "/backup/admin/states.dat", image_of(old_values));
    };
    // Errors are dropped, not asserted, since a crash may make either call fail; what counts is
    // the state that check finds afterwards.
    m.change = [&](const std::string &root) {
        record r;
        if (zr_errstack_t *e = vd_states_load(r.s, nullptr, nullptr, path(root).c_str(), false))
            return zr_errstack_destroy(e);
        for (uint32_t i = 0; i < VD_STATES_COUNT; ++i)
            vd_states_set(r.s, i, new_values[i]);
        if (zr_errstack_t *e = vd_states_write(r.s, nullptr, nullptr, path(root).c_str(), false))
            zr_errstack_destroy(e);
    };
    // Main and backup both start with the old values, so the warnings are checked too: an empty
    // list shows that the main file itself was readable.
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        record r;
        vd_test::log_capture log;
        ASSERT_ZR_OK(vd_states_load(r.s, log.log(), nullptr, path(root).c_str(), false));
        auto now = values_of(r.s);
        EXPECT_TRUE(now == old_values || now == new_values);
        EXPECT_TRUE(log.at(6).empty()) << log.at(6)[0];
        // Here the crash point lies beyond the last change, so the rewrite ran to its end and the
        // old values are no longer acceptable.
        if (at.n > at.total) {
            EXPECT_EQ(now, new_values);
        }
    };
    ffs::run_crash_matrix(dir.path(), m);
}

// A full disk, also part-way through the write: the error comes back, the record stays dirty
// and the old file is whole; the next write, with room, stores the values.
TEST(VdStates, AFullDiskKeepsTheRecordDirtyAndTheOldFile) {
    // The number of bytes that still reach the file before the write fails: none, or the first 100
    // of the 332.
    for (uint32_t land : {0u, 100u}) {
        SCOPED_TRACE(land);
        pool_root root;
        write_all(root.main, image_of(values_with(3)));
        record r;
        ASSERT_ZR_OK(vd_states_load(r.s, nullptr, nullptr, root.main.c_str(), true));
        vd_states_set(r.s, VD_STATES_INTEGRITY_TAG, 99);
        {
            // The fault layer lives in this inner scope, so the disk has room again for the second
            // write below.
            ffs::layer fs(root.dir.path());
            fs.inject({ffs::kind::write, 1, ENOSPC, land, UINT64_MAX, ""});
            EXPECT_ZR_CODE(vd_states_write(r.s, nullptr, nullptr, root.main.c_str(), false), 10014);
        }
        EXPECT_EQ(r.s->dirty, 1u);
        EXPECT_EQ(read_all(root.main), image_of(values_with(3)));
        // The partly written temporary file is removed on failure as well, and the main file was
        // not touched.
        EXPECT_FALSE(exists(root.main + ".new"));
        ASSERT_ZR_OK(vd_states_write(r.s, nullptr, nullptr, root.main.c_str(), false));
        EXPECT_EQ(r.s->dirty, 0u);
        // A second record reads the file back, which proves that 99 reached the disk and not just
        // the first record's memory.
        record again;
        ASSERT_ZR_OK(vd_states_load(again.s, nullptr, nullptr, root.main.c_str(), true));
        EXPECT_EQ(vd_states_get(again.s, VD_STATES_INTEGRITY_TAG), 99);
    }
}

} // namespace
