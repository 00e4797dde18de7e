// Whole-file replacement: one sync of the data and one of the directory, and a crash at any
// point leaves the old or the new contents under the name.
#include "engine/settings/vd_file_replace.h"

#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

namespace ffs = korvane_test::fault_fs;

// The two texts differ in both letter and length, 700 against 1300 bytes, so a cut-off or mixed
// file equals neither and cannot pass for a whole one.
const std::string old_text(700, 'o');
const std::string new_text(1300, 'n');

// Gives the caller the error stack of vd_file_replace, null on success; a caller that expects
// failure has to destroy it.
zr_errstack_t *replace(const std::string &path, const std::string &text) {
    return vd_file_replace(path.c_str(), text.data(), static_cast<uint32_t>(text.size()));
}

TEST(VdFileReplace, OneDataSyncAndOneDirectorySync) {
    korvane_test::TempDir dir("file_replace");
    const std::string path = dir.file("states.dat");
    ffs::write_file(path, old_text);
    // The leftover is over 2000 bytes against the 1300 of new_text, so writing over it without
    // cutting it would leave a tail of x behind.
    ffs::write_file(path + ".new", "left by an earlier crash, longer than what comes now: " +
                                       std::string(2000, 'x'));
    // Created after both setup writes, so the counts below belong to the replacement alone.
    ffs::layer fs(dir.path());
    ASSERT_ZR_OK(replace(path, new_text));
    EXPECT_EQ(fs.calls(ffs::kind::sync), 1u);
    EXPECT_EQ(fs.calls(ffs::kind::dir_sync), 1u)
        << "the rename's; the new file's own is not needed";
    fs.recover();
    EXPECT_EQ(ffs::read_file(path), new_text);
    // The replacement must also consume the temporary name, not only fill the real one.
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
}

TEST(VdFileReplaceCrash, ACrashAnywhereLeavesTheOldOrTheNewContents) {
    ffs::matrix_dir dir("file_replace_crash");
    auto path = [](const std::string &root) { return root + "/states.dat"; };
    ffs::crash_matrix m;
    m.setup = [&](const std::string &root) { ffs::write_file(path(root), old_text); };
    m.change = [&](const std::string &root) {
        // A crash may make the replacement fail, so the error is only released here; the verdict
        // is left to check.
        if (zr_errstack_t *e = replace(path(root), new_text))
            zr_errstack_destroy(e);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        std::string now = ffs::read_file(path(root));
        EXPECT_TRUE(now == old_text || now == new_text) << now.size() << " bytes";
        // A point beyond the total means the change ran to its end, so the old text is no longer
        // acceptable.
        if (at.n > at.total) {
            EXPECT_EQ(now, new_text);
        }
        ASSERT_ZR_OK(replace(path(root), new_text)) << "a leftover new file is no obstacle";
        EXPECT_EQ(ffs::read_file(path(root)), new_text);
    };
    ffs::run_crash_matrix(dir.path, m);
}

} // namespace
