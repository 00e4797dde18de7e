// Local file objects and the shadow directories of the data-mover client.
#include "transport/dm_shadow.h"
#include "transport/file_io.h"
#include "transport/transport_errors.h"

#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Any failure of stat counts as absent, and since stat follows links, a dangling link does too.
bool exists(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

TEST(FileIo, OpenRefusesWhatIsNotAPlainFile) {
    korvane_test::TempDir dir;
    // Starting at 1 makes sure that a code seen later was stored by the call.
    int rc = 1;
    // A plain open of a directory for reading succeeds on POSIX systems, so this refusal needs a
    // check of the file type after the open, and it has an error code of its own.
    EXPECT_EQ(file_io_open(dir.path().c_str(), &rc, O_RDONLY), nullptr);
    EXPECT_EQ(rc, FILE_ERR_NOTFILE);
    EXPECT_EQ(file_io_open(dir.file("missing").c_str(), &rc, O_RDWR), nullptr);
    EXPECT_EQ(rc, FILE_ERR_OPEN);
}

TEST(FileIo, PositionedTransfersAndRecords) {
    korvane_test::TempDir dir;
    int rc = 1;
    file_io_t *f = file_io_open(dir.file("f").c_str(), &rc, O_RDWR | O_CREAT);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f->magic, FILE_IO_MAGIC_IN_USE);
    struct stat st;
    ASSERT_EQ(::stat(f->name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Eleven bytes at offset 100 make the file 111 bytes long, and the numbers below follow from
    // that: a read of 20 at 106 finds 5 bytes, a transfer of 32 at 100 moves 11, and the size seen
    // on reopening is 111.
    EXPECT_EQ(file_io_pwrite(f, "hello world", 100, 11), 0);
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(file_io_pread(f, buf, 106, 20), 0) << "a read that meets the end succeeds";
    EXPECT_EQ(std::string(buf, 5), "world");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(file_io_pread(f, buf, 5000, 8), 0);
    EXPECT_EQ(std::string(buf, 8), "xxxxxxxx") << "past the end leaves the buffer alone";

    // The cache's transfer answers bytes moved and fills the record unless synchronous.
    file_io_aio_t rec{};
    // 77 is a marker: it must survive the synchronous transfer and be replaced by the asynchronous
    // one.
    rec.result = 77;
    EXPECT_EQ(file_io_aio(f, buf, &rec, FILE_IO_READ | FILE_IO_SYNC, 100, 5), 5);
    EXPECT_EQ(rec.result, 77);
    EXPECT_EQ(file_io_aio(f, buf, &rec, FILE_IO_READ, 100, 32), 11);
    EXPECT_EQ(rec.result, 11);
    EXPECT_EQ(rec.operation, 0);
    EXPECT_EQ(rec.file, f);
    EXPECT_EQ(file_io_aio(f, buf, &rec, 0x4 | FILE_IO_SYNC, 0, 32), 0) << "no transfer";

    // Both numbers are copied before the close, after which f must not be used. They advance by
    // one per open, so another open in between would break the comparison. The cast lets the
    // 16-bit id wrap from 65535 to 0.
    uint16_t id = f->file_id;
    uint32_t number = f->file_number;
    EXPECT_EQ(file_io_close(f), 0);
    file_io_t *g = file_io_open(dir.file("f").c_str(), &rc, O_RDWR);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->file_id, uint16_t(id + 1));
    EXPECT_EQ(g->file_number, number + 1);
    EXPECT_EQ(g->status.st_size, 111);
    file_io_close(g);
    EXPECT_EQ(file_io_unlink(dir.file("f").c_str()), 0);
    EXPECT_EQ(file_io_unlink(dir.file("f").c_str()), FILE_ERR_DELETE);
}

// Either kind of slash separates, and the last separator decides. A trailing one is dropped first,
// so "a/b/" gives "a" and not "a/b", while a lone leading separator is kept as the answer.
TEST(FileIo, DirnameAndSlashes) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"name", "."},      {"/name", "/"}, {"\\name", "\\"}, {"a/b", "a"},
        {"a\\b/c", "a\\b"}, {"a/b/", "a"},  {"/", "/"},       {"/tmp/dm/x", "/tmp/dm"},
    };
    for (auto &c : cases) {
        // The name is cut in place, so the literal has to be copied to a writable buffer first.
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_STREQ(file_io_dirname(buf), c.out) << c.in;
    }
    // The extra byte holds the terminator; the 400-character name is cut to exactly
    // FILE_IO_NAME_MAX characters.
    char out[FILE_IO_NAME_MAX + 1];
    EXPECT_STREQ(file_io_path_to_slashes("a\\b\\c.img", out), "a/b/c.img");
    std::string longname(400, 'n');
    EXPECT_EQ(std::strlen(file_io_path_to_slashes(longname.c_str(), out)), FILE_IO_NAME_MAX);
}

TEST(DmShadow, RootIsPrivate) {
    const std::string &root = dm_shadow_root();
    ASSERT_FALSE(root.empty());
    struct stat st;
    // lstat does not follow links, so a link to a directory would fail the directory check below.
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(DmShadow, PathsStayUnderTheRoot) {
    const std::string root = dm_shadow_root();
    // Backslashes become slashes, empty parts vanish, and a part that is "." or ".." gets a
    // leading underscore. So "../../etc/passwd" becomes "/_../_../etc/passwd", which cannot climb
    // out of the root.
    struct {
        const char *name, *rel;
    } cases[] = {
        {"srv_host/lsu/img_1.img", "/srv_host/lsu/img_1.img"},
        {"\\a\\b.img", "/a/b.img"},
        {"../../etc/passwd", "/_../_../etc/passwd"},
        {"/a/./b//c", "/a/_./b/c"},
    };
    for (auto &c : cases)
        EXPECT_EQ(dm_shadow_path(c.name), root + c.rel) << c.name;
    // The limit applies to the whole path, root included, not to the name alone.
    EXPECT_EQ(dm_shadow_path(std::string(600, 'z').c_str()).size(), FILE_IO_NAME_MAX);
}

TEST(DmShadow, DirectoriesAreMadeAndRemovedUpToTheRoot) {
    korvane_test::TempDir dir;
    std::string root = dir.file("shadow");
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    std::string file = root + "/1234/a/b.img";
    EXPECT_EQ(dm_mkdirs(file.c_str()), 0);
    EXPECT_TRUE(exists(root + "/1234/a"));
    EXPECT_FALSE(exists(file)) << "the last part is not a directory to make";
    EXPECT_EQ(dm_mkdirs(file.c_str()), 0) << "existing directories are fine";
    EXPECT_EQ(dm_mkdirs(nullptr), DM_ERR_INVALID_ARGS);

    // Another file in 1234 stops the removal there.
    std::string other = root + "/1234/keep";
    ::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0600));
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(::unlink(file.c_str()), 0);
    // The file is unlinked first because only directories are removed here. The directory a goes,
    // then 1234 still holds keep, so the walk stops with -1 although part of the work is done.
    EXPECT_EQ(dm_shadow_rmdirs(file.c_str(), root.c_str()), -1);
    EXPECT_FALSE(exists(root + "/1234/a"));
    EXPECT_TRUE(exists(root + "/1234"));

    ASSERT_EQ(::unlink(other.c_str()), 0);
    // The path no longer exists; it only says which directories to try. 0 means the walk got up to
    // the root.
    EXPECT_EQ(dm_shadow_rmdirs(other.c_str(), root.c_str()), 0);
    EXPECT_FALSE(exists(root + "/1234"));
    EXPECT_TRUE(exists(root)) << "the root stays";

    // A path outside the root removes nothing.
    std::string outside = dir.file("x/y");
    // This makes x only, since y is the last part. x is empty and could be removed, so it survives
    // only because it is not below the root.
    ASSERT_EQ(dm_mkdirs(outside.c_str()), 0);
    EXPECT_EQ(dm_shadow_rmdirs(outside.c_str(), root.c_str()), -1);
    EXPECT_TRUE(exists(dir.file("x")));
}

TEST(DmShadow, UnlinkRemovesFileAndEmptiedDirectories) {
    // dm_shadow_unlink takes no root argument, so this test has to work under the real shadow root
    // instead of a temporary one.
    std::string path = dm_shadow_path("unlink_test/dir/f.img");
    ASSERT_EQ(dm_mkdirs(path.c_str()), 0);
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(dm_shadow_unlink(path.c_str()), 0);
    EXPECT_FALSE(exists(dm_shadow_root() + "/unlink_test"));
    EXPECT_EQ(dm_shadow_unlink(path.c_str()), FILE_ERR_DELETE);
}

} // namespace
