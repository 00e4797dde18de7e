// File-system services on a temporary directory: tree removal that never follows a link out,
// directory paths, the directory reader, existence, copying, times and the file-system queries.
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_o_stream.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void spit(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// access follows links, so a link whose target is missing counts as absent.
bool present(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

struct FilemiscTest : ::testing::Test {
    korvane_test::TempDir dir{"zr_filemisc"};
    std::string at(const std::string &name) const { return dir.file(name); }
};

TEST_F(FilemiscTest, DeletingATreeRemovesEntriesFirstAndNeverFollowsALink) {
    // A second temporary directory, apart from the tree, so that its file can be checked after the
    // tree is gone.
    korvane_test::TempDir outside("zr_outside");
    spit(outside.file("keep"), "kept");
    ASSERT_EQ(mkdir(at("t").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("t/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("t/a/b").c_str(), 0700), 0);
    spit(at("t/a/b/f"), "x");
    spit(at("t/g"), "y");
    // The link sits two levels down, where the removal meets it while working through the tree. It
    // must go as an entry of its own; entering it would delete \"keep\".
    ASSERT_EQ(symlink(outside.path().c_str(), at("t/a/link").c_str()), 0);
    // The trailing slash is kept on purpose: the removal accepts a directory written this way.
    std::string t = at("t/");
    ASSERT_EQ(zr_filemisc_delete(t.c_str(), t.size(), ZR_FT_DIRECTORY), nullptr);
    EXPECT_FALSE(present(at("t")));
    EXPECT_TRUE(present(outside.file("keep")));

    // The tree is gone by now, so a second removal is an error and not a silent success.
    zr_errstack_t *e = zr_filemisc_delete(t.c_str(), t.size(), ZR_FT_DIRECTORY);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(zr_errstack_get_line(e, 1), "Error opening directory file (or empty device).");
    zr_errstack_destroy(e);
    e = zr_filemisc_delete("rel/x", 5, ZR_FT_FILE);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(zr_errstack_get_line(e, 1), "Error deleting file \"rel/x\".");
    zr_errstack_destroy(e);
}

TEST_F(FilemiscTest, CreateDirectoryPathMakesWhatIsMissing) {
    ASSERT_EQ(mkdir(at("a").c_str(), 0700), 0);
    // \"a\" exists already while \"b\" and \"c\" do not, so the call has to pass over the first
    // part and make the other two.
    zr_rope_t *p = zr_rope_create((at("a/b/c") + "/").c_str());
    ASSERT_EQ(zr_filemisc_create_directory_path(p), nullptr);
    EXPECT_TRUE(zr_filemisc_is_directory(at("a/b/c").c_str()));
    ASSERT_EQ(zr_filemisc_create_directory_path(p), nullptr); // nothing left to do
    // The root has no part to create and must still be accepted.
    zr_rope_set(p, "/");
    EXPECT_EQ(zr_filemisc_create_directory_path(p), nullptr);

    // A relative path is taken from the current directory.
    char cwd[4096];
    // The current directory belongs to the whole process, so it is saved here to be put back
    // afterwards.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    zr_rope_set(p, "r/s/");
    zr_errstack_t *e = zr_filemisc_create_directory_path(p);
    // Restored before the result is checked. A failing ASSERT_EQ on e leaves the test at once, and
    // the process would then stay inside a directory that is about to be removed.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(e, nullptr);
    EXPECT_TRUE(zr_filemisc_is_directory(at("r/s").c_str()));

    spit(at("file"), "");
    // A regular file stands where a directory is needed, so nothing can be made beneath it.
    zr_rope_set(p, (at("file") + "/x/").c_str());
    e = zr_filemisc_create_directory_path(p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 50003u);
    zr_errstack_destroy(e);
    // Without the final slash the path is refused as a whole, instead of its last part being taken
    // for a file name.
    zr_rope_set(p, at("no_end").c_str());
    e = zr_filemisc_create_directory_path(p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(zr_errstack_get_line(e, 0)),
              "Invalid directory specification \"" + at("no_end") + "\". Path must end with '/'.");
    zr_errstack_destroy(e);
    zr_rope_destroy(p);
}

TEST_F(FilemiscTest, ReaderSkipsDotEntriesAndTellsKinds) {
    zr_dirread_t *r = zr_dirread_create();
    std::string d = dir.path() + "/";
    // One reader serves for two scans: it may be opened again once it has been closed.
    ASSERT_EQ(zr_dirread_open(r, d.c_str(), d.size()), nullptr);
    zr_rope_t *name = zr_rope_create(nullptr);
    uint32_t end = 0, kind = 0;
    ASSERT_EQ(zr_dirread_next(r, name, &end, &kind), nullptr);
    EXPECT_EQ(end, 1u); // empty: the end at the first call
    ASSERT_EQ(zr_dirread_close(r), nullptr);

    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    spit(at("f1"), "");
    spit(at("f2"), "");
    ASSERT_EQ(zr_dirread_open(r, d.c_str(), d.size()), nullptr);
    std::set<std::string> seen;
    for (;;) {
        zr_rope_clear(name);
        // name and kind describe an entry only while end is 0, so end is tested before they are
        // used.
        ASSERT_EQ(zr_dirread_next(r, name, &end, &kind), nullptr);
        if (end != 0)
            break;
        // A directory is read in no particular order, so the entries go into a set and are
        // compared regardless of it.
        seen.insert(std::string(zr_rope_text(name)) + ":" + std::to_string(kind));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"f1:2", "f2:2", "sub:1"}));
    zr_rope_destroy(name);
    zr_dirread_destroy(r); // closes it

    r = zr_dirread_create();
    zr_errstack_t *e = zr_dirread_open(r, dir.path().c_str(), dir.path().size());
    EXPECT_STREQ(zr_errstack_get_line(e, 0),
                 "Directory path specification invalid (does not end with a /).");
    zr_errstack_destroy(e);
    zr_dirread_destroy(r);
}

TEST_F(FilemiscTest, ExistenceKindsCreationAndCopy) {
    // Covers the whole test: the count of 0 near the end shows that the refused calls before it
    // raised errors and not assertions.
    zr_test::assert_capture capture;
    uint32_t flag = 9;
    ASSERT_EQ(zr_filemisc_directory_exists(at("none").c_str(), &flag), nullptr);
    EXPECT_EQ(flag, 0u);
    std::string f = at("f");
    ASSERT_EQ(zr_filemisc_create(f.c_str(), f.size(), ZR_FT_FILE), nullptr);
    struct stat s;
    ASSERT_EQ(stat(f.c_str(), &s), 0);
    // The new file is readable and writable by its owner and by nobody else.
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    // A name that exists but is not a directory is an error, while a missing name above was just a
    // flag of 0.
    zr_errstack_t *e = zr_filemisc_directory_exists(f.c_str(), &flag);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 50003u);
    EXPECT_EQ(std::string(zr_errstack_get_line(e, 0)), "File \"" + f + "\" is not a directory.");
    zr_errstack_destroy(e);

    std::string d = at("d");
    ASSERT_EQ(zr_filemisc_create(d.c_str(), d.size(), ZR_FT_DIRECTORY), nullptr);
    ASSERT_EQ(zr_filemisc_directory_exists(d.c_str(), &flag), nullptr);
    EXPECT_EQ(flag, 1u);
    e = zr_filemisc_create(d.c_str(), d.size(), ZR_FT_SYMBOLIC_LINK);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "This platform does not support symbolic links.");
    zr_errstack_destroy(e);
    // The length of 3 is passed explicitly, so the check can see the zero byte that would end a C
    // string after \"a\".
    e = zr_filemisc_create("a\0b", 3, ZR_FT_FILE);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "File specification contains a NUL (0) byte.");
    zr_errstack_destroy(e);

    std::string big(1300000, 'c');
    big[1299999] = 'e';
    spit(f, big);
    std::string copy = at("copy");
    ASSERT_EQ(zr_filemisc_copy_file(f.c_str(), f.size(), copy.c_str(), copy.size()), nullptr);
    uint64_t size = 0;
    ASSERT_EQ(zr_filemisc_get_size(copy.c_str(), copy.size(), 0, &size), nullptr);
    EXPECT_EQ(size, big.size());
    // Opening a directory for reading succeeds on Linux and only the read fails, so the copy has
    // to heed the result of the read.
    e = zr_filemisc_copy_file(d.c_str(), d.size(), copy.c_str(), copy.size());
    ASSERT_NE(e, nullptr); // a directory reads as an error, not as an empty source
    zr_errstack_destroy(e);

    uint32_t same = 9;
    // Names that differ in case are different files, in line with how renaming treats them.
    EXPECT_EQ(zr_filemisc_same_file("/a/B", "/a/b", &same), nullptr);
    EXPECT_EQ(same, 0u);
    zr_filemisc_same_file("/a/b", "/a/b", &same);
    EXPECT_EQ(same, 1u);
    EXPECT_EQ(capture.count(), 0u);
    // 8 lies outside the known types, which is a mistake by the caller and is reported by an
    // assertion.
    zr_file_type_name(8);
    EXPECT_EQ(capture.only(), "Bad argument.");
    // 0x107 has the low byte 7, the type whose name is \"socket\"; the higher bits are ignored.
    EXPECT_STREQ(zr_file_type_name(0x107), "socket"); // only the low byte counts
}

TEST_F(FilemiscTest, StatTimesStatusAndFileSystemQueries) {
    std::string f = at("f");
    spit(f, "12345");
    zr_stat_t s;
    ASSERT_EQ(file_stat(f.size(), f.c_str(), 0, &s), nullptr);
    EXPECT_EQ(s.st_size, 5);
    // A zero byte inside the name is refused with a code different from the 50005 of a missing
    // file below.
    zr_errstack_t *e = file_stat(3, "a\0b", 0, &s);
    EXPECT_EQ(zr_errstack_get_code(e), 50003u);
    zr_errstack_destroy(e);
    std::string none = at("none");
    e = file_stat(none.size(), none.c_str(), 0, &s);
    EXPECT_EQ(zr_errstack_get_code(e), 50005u);
    EXPECT_EQ(std::string(zr_errstack_get_line(e, 1)), "Can't stat file \"" + none + "\".");
    zr_errstack_destroy(e);

    uint64_t created = 0, written = 0;
    // Unlike its neighbours this call returns 1 for success and 0 for failure, not an error stack.
    // Times that are not wanted may be passed as nullptr.
    ASSERT_EQ(zr_filemisc_get_times(f.c_str(), &created, &written, nullptr), 1);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // Times are nanoseconds in one number: 2 seconds and 5 nanoseconds give 2000000005. The cast
    // comes first so that the product is formed in 64 unsigned bits.
    EXPECT_EQ(written, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + st.st_mtim.tv_nsec);
    EXPECT_NE(created, 0u);
    EXPECT_EQ(zr_filemisc_get_times(none.c_str(), nullptr, &written, nullptr), 0);

    zr_o_stream_t *out = zr_o_stream_create();
    zr_rope_t *text = zr_rope_create(nullptr);
    // Sends the output into a rope, where the test can read it back as text.
    zr_o_stream_attach_rope(out, text);
    ASSERT_EQ(zr_filemisc_print_status(f.c_str(), out), nullptr);
    std::string printed = zr_rope_text(text);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(printed.rfind("File \"" + f + "\":\n", 0), 0u) << printed;
    EXPECT_NE(printed.find("  st_size:  5\n"), std::string::npos) << printed;
    e = zr_filemisc_print_status(none.c_str(), out);
    EXPECT_EQ(std::string(zr_errstack_get_line(e, 2)),
              "Error printing status for \"" + none + "\".");
    zr_errstack_destroy(e);
    // The stream goes before the rope it is attached to, so it never refers to a destroyed rope.
    zr_o_stream_destroy(out);
    zr_rope_destroy(text);

    uint32_t block = 0;
    uint64_t free_bytes = 0;
    ASSERT_EQ(zr_filesystem_block_size(dir.path().c_str(), &block), nullptr);
    // Only a lower bound is checked, because the block size depends on the file system.
    EXPECT_GE(block, 512u);
    ASSERT_EQ(zr_filesystem_free_space(dir.path().c_str(), &free_bytes), nullptr);
    EXPECT_GT(free_bytes, 0u);
    // The path exists but is a regular file; the query accepts only a directory and says so in its
    // message.
    e = zr_filesystem_free_space(f.c_str(), &free_bytes);
    EXPECT_EQ(std::string(zr_errstack_get_line(e, 0)), "No such directory " + f + ".");
    zr_errstack_destroy(e);
}

} // namespace
