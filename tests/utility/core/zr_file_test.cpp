// The file package on a temporary directory: flag rules, text mode, exclusive creation and
// truncation, locks between two handles, whole-file load and save, renames, re-creation after
// removal, sized and bulk creation, length changes and allocation sizes.
#include "utility/core/zr_file.h"
#include "utility/core/zr_file_os.h"
#include "utility/core/zr_filemisc.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the next call. Existing content is truncated.
void spit(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Takes the line at index 1, not index 0, and gives an empty string when the stack has fewer than
// two lines, so the index is never out of range.
std::string first_line(zr_errstack_t *error) {
    std::string line = zr_errstack_get_depth(error) > 1 ? zr_errstack_get_line(error, 1) : "";
    return line;
}

// Lines are added at the end, so the highest index holds the outermost context. The stack must
// have at least one line.
std::string newest(zr_errstack_t *error) {
    return zr_errstack_get_line(error, zr_errstack_get_depth(error) - 1);
}

// The framework builds a new fixture for each test, so every test has its own directory and short
// names can be reused between tests.
struct FileTest : ::testing::Test {
    korvane_test::TempDir dir{"zr_file"};
    std::string path(const char *name) const { return dir.file(name); }
};

TEST(ZrFileFlags, RulesAssertInTheirOrder) {
    struct row {
        uint32_t flags;
        const char *message; // NULL: accepted
    };
    // FILE_DIRECT passes on its own in the third row but is refused together with
    // FILE_HINT_RANDOM, so it counts as one of the buffer hints. FILE_APPEND passes with write
    // only and is refused with read and write.
    const row rows[] = {
        {FILE_READ_ONLY | FILE_BINARY, nullptr},
        {FILE_WRITE_ONLY | FILE_CREATE | FILE_APPEND | FILE_TEXT, nullptr},
        {FILE_READ_WRITE | FILE_CREATE | FILE_EXCL | FILE_BINARY | FILE_DIRECT, nullptr},
        {FILE_READ_WRITE | FILE_CREATE | FILE_TRUNC | FILE_EXCL | FILE_BINARY,
         "Don't use FILE_TRUNC with FILE_EXCL."},
        {FILE_WRITE_ONLY | FILE_CREATE | FILE_APPEND | FILE_DIRECT | FILE_BINARY,
         "Don't use FILE_DIRECT with FILE_APPEND."},
        {FILE_READ_WRITE | FILE_EXCL | FILE_BINARY, "Don't use FILE_EXCL without FILE_CREATE."},
        {FILE_READ_ONLY, "Must specify either FILE_TEXT or FILE_BINARY."},
        {FILE_READ_ONLY | FILE_TEXT | FILE_BINARY, "Must specify either FILE_TEXT or FILE_BINARY."},
        {FILE_READ_ONLY | FILE_BINARY | FILE_HINT_RANDOM | FILE_DIRECT,
         "Must specify only 0 or 1 buffer hints."},
        {FILE_WRITE_ONLY | FILE_CREATE | FILE_HINT_BUFFERED | FILE_BINARY,
         "Unexpected flags: buffered and write only."},
        {FILE_READ_ONLY | FILE_CREATE | FILE_BINARY, "Unexpected permission/creation mode flags."},
        {FILE_READ_WRITE | FILE_CREATE | FILE_APPEND | FILE_BINARY,
         "Unexpected permission/creation mode flags."},
    };
    for (const row &r : rows) {
        // Created anew for each row, so an assertion from one row cannot be counted in the next.
        zr_test::assert_capture capture;
        EXPECT_EQ(file_check_flags(r.flags), r.message == nullptr) << std::hex << r.flags;
        if (r.message != nullptr)
            EXPECT_EQ(capture.only(), r.message) << std::hex << r.flags;
        else
            EXPECT_EQ(capture.count(), 0u) << std::hex << r.flags;
    }
}

TEST_F(FileTest, TextModeWritesCarriageReturnsAndLoadRemovesThem) {
    zr_file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, path("t").c_str(), FILE_WRITE_ONLY | FILE_CREATE | FILE_TEXT), nullptr);
    int64_t written = 0;
    ASSERT_EQ(file_write(f, "a\nb", 3, &written), nullptr);
    // The count is of the caller's bytes, not of those stored: 3 go in, while \"a\\r\\nb\" takes 4
    // in the file.
    EXPECT_EQ(written, 3);
    ASSERT_EQ(file_write(f, "\n\n", 2, &written), nullptr);
    EXPECT_EQ(written, 2);
    // This call ends the text with a newline of its own, so \"z\" lands in the file as z, carriage
    // return, newline.
    ASSERT_EQ(file_write_text(f, 1, "z"), nullptr);
    ASSERT_EQ(file_close(f), nullptr);
    EXPECT_EQ(slurp(path("t")), "a\r\nb\r\n\r\nz\r\n");

    zr_rope_t *r = zr_rope_create(nullptr);
    ASSERT_EQ(file_load(path("t").c_str(), FILE_TEXT, r), nullptr);
    EXPECT_STREQ(zr_rope_text(r), "a\nb\n\nz\n");
    zr_rope_clear(r);
    ASSERT_EQ(file_load(path("t").c_str(), FILE_BINARY, r), nullptr);
    // Binary loading keeps the carriage returns: 7 characters of text plus 4 carriage returns make
    // 11.
    EXPECT_EQ(zr_rope_length(r), 11u);
    zr_rope_destroy(r);
}

TEST_F(FileTest, ExclusiveCreationTruncationAndSaveOverALongerFile) {
    spit(path("x"), "0123456789");
    zr_file_t *f = nullptr;
    zr_errstack_t *e =
        file_open(&f, path("x").c_str(), FILE_READ_WRITE | FILE_CREATE | FILE_EXCL | FILE_BINARY);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(newest(e), "Error opening file \"" + path("x") + "\".");
    // An existing name under FILE_EXCL has a code of its own, different from the 50005 of a
    // missing file below, so a caller can tell the two failures apart.
    EXPECT_EQ(zr_errstack_get_code(e), 50006u);
    zr_errstack_destroy(e);

    int64_t written = 0;
    // Saving writes from the start and does not truncate: 3 bytes over \"0123456789\" leave the
    // last 7 in place, so the file is still 10 bytes long.
    ASSERT_EQ(file_save(path("x").c_str(), FILE_BINARY, 1, "abc", 3, &written), nullptr);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(slurp(path("x")), "abc3456789");

    ASSERT_EQ(
        file_open(&f, path("x").c_str(), FILE_READ_WRITE | FILE_CREATE | FILE_TRUNC | FILE_BINARY),
        nullptr);
    // Starts at a value the call must overwrite, so that the 0 below is known to come from
    // file_get_length.
    uint64_t length = 99;
    ASSERT_EQ(file_get_length(f, &length), nullptr);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(file_close(f), nullptr);

    e = file_open(&f, path("missing").c_str(), FILE_READ_ONLY | FILE_BINARY);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 50005u);
    zr_errstack_destroy(e);
}

TEST_F(FileTest, LockHeldByOneHandleIsRefusedToASecondOfTheSameProcess) {
    spit(path("lock"), "");
    zr_file_t *a = nullptr, *b = nullptr, *reader = nullptr;
    ASSERT_EQ(file_open(&a, path("lock").c_str(), FILE_READ_WRITE | FILE_BINARY), nullptr);
    ASSERT_EQ(file_open(&b, path("lock").c_str(), FILE_READ_WRITE | FILE_BINARY), nullptr);
    // A read-only handle may ask for the lock as well, and gets the same answer as a writer.
    ASSERT_EQ(file_open(&reader, path("lock").c_str(), FILE_READ_ONLY | FILE_BINARY), nullptr);
    uint32_t state = 9;
    ASSERT_EQ(file_lock(a, &state), nullptr);
    EXPECT_EQ(state, ZR_FILE_LOCKED);
    // A lock held elsewhere is not an error: the call returns nullptr and the answer is in state,
    // so callers must look at both.
    ASSERT_EQ(file_lock(b, &state), nullptr);
    EXPECT_EQ(state, ZR_FILE_LOCK_HELD);
    ASSERT_EQ(file_lock(reader, &state), nullptr);
    EXPECT_EQ(state, ZR_FILE_LOCK_HELD);
    // The refused handle stays unmarked, which is why unlocking b below is reported as a mistake.
    EXPECT_EQ(b->locked, 0u);

    {
        zr_test::assert_capture capture;
        // Locking a handle that already holds the lock is a misuse by the caller, reported by an
        // assertion instead of ZR_FILE_LOCK_HELD.
        zr_errstack_t *e = file_lock(a, &state);
        EXPECT_EQ(capture.only(), "This file handle is already locked.");
        zr_errstack_destroy(e);
        // Removes the first message, so that the next check sees only the one from file_unlock.
        capture.clear();
        EXPECT_EQ(file_unlock(b), nullptr);
        EXPECT_EQ(capture.only(), "This file handle is not locked.");
    }
    ASSERT_EQ(file_unlock(a), nullptr);
    ASSERT_EQ(file_lock(b, &state), nullptr);
    EXPECT_EQ(state, ZR_FILE_LOCKED);
    ASSERT_EQ(file_close(b), nullptr); // closing the holder releases it
    // Succeeds only because closing b gave up the lock b still held; there was no file_unlock(b).
    ASSERT_EQ(file_lock(a, &state), nullptr);
    EXPECT_EQ(state, ZR_FILE_LOCKED);
    ASSERT_EQ(file_close(a), nullptr);
    ASSERT_EQ(file_close(reader), nullptr);
}

TEST_F(FileTest, LoadsAtAndAroundOneMebibyte) {
    // The sizes sit where reading piece by piece can go wrong: nothing at all, one byte short of a
    // piece, exactly one, one byte over, and several whole pieces.
    for (uint32_t size : {0u, ZR_FILE_LOAD_PIECE - 1, ZR_FILE_LOAD_PIECE, ZR_FILE_LOAD_PIECE + 1,
                          3 * ZR_FILE_LOAD_PIECE}) {
        std::string content(size, '\0');
        // The i * 7 part repeats every 256 bytes, and i / 4096 shifts it by one for each block:
        // byte 0 holds 0 and byte 4096 holds 1. Neighbouring blocks therefore differ, and one read
        // twice or left out shows up.
        for (uint32_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 7 + i / 4096);
        spit(path("load"), content);
        zr_rope_t *r = zr_rope_create(nullptr);
        ASSERT_EQ(file_load(path("load").c_str(), FILE_BINARY, r), nullptr);
        ASSERT_EQ(zr_rope_length(r), size);
        // The length is passed explicitly because the content contains zero bytes, where a plain C
        // string would end.
        EXPECT_EQ(std::string(zr_rope_text(r), size), content) << size;
        zr_rope_destroy(r);
    }
}

TEST_F(FileTest, RenameReplacesTheTargetAndKeepsNamesThatDifferInCase) {
    spit(path("old"), "new content");
    spit(path("target"), "previous");
    std::string o = path("old"), t = path("target");
    ASSERT_EQ(file_rename(o.c_str(), o.size(), t.c_str(), t.size(), ZR_FT_FILE), nullptr);
    EXPECT_EQ(slurp(t), "new content");
    // Starts at 1, so the 0 expected below has to be written by file_exists.
    uint32_t exists = 1;
    ASSERT_EQ(file_exists(o.c_str(), &exists), nullptr);
    EXPECT_EQ(exists, 0u);

    std::string upper = path("TARGET");
    // Names that differ only in case are two names: the new spelling holds the content and the old
    // one is gone.
    ASSERT_EQ(file_rename(t.c_str(), t.size(), upper.c_str(), upper.size(), ZR_FT_FILE), nullptr);
    EXPECT_EQ(slurp(upper), "new content");
    ASSERT_EQ(file_exists(t.c_str(), &exists), nullptr);
    EXPECT_EQ(exists, 0u);
    // Renaming a file to its own name is accepted and is not an error.
    ASSERT_EQ(file_rename(upper.c_str(), upper.size(), upper.c_str(), upper.size(), ZR_FT_FILE),
              nullptr);

    std::string missing = path("missing");
    zr_errstack_t *e =
        file_rename(missing.c_str(), missing.size(), t.c_str(), t.size(), ZR_FT_FILE);
    ASSERT_NE(e, nullptr);
    // The lines go from the inside out: index 1 names the failed call and index 2 adds both paths.
    EXPECT_EQ(zr_errstack_get_depth(e), 3u);
    EXPECT_EQ(first_line(e), "Rename file system call failed.");
    EXPECT_EQ(newest(e), "Error renaming file \"" + missing + "\" to \"" + t + "\".");
    zr_errstack_destroy(e);

    // The explicit length keeps the zero byte and what follows. Built from the literal alone, the
    // string would stop after \"a\".
    std::string with_nul("a\0b", 3);
    e = file_rename(with_nul.c_str(), 3, t.c_str(), t.size(), ZR_FT_FILE);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "Old file specification contains a NUL (0) byte.");
    zr_errstack_destroy(e);
    // The shorter length cuts the last letter off the new name, so the two names differ and it is
    // the socket type that is refused.
    e = file_rename(t.c_str(), t.size(), t.c_str(), t.size() - 1, ZR_FT_SOCKET);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "The renaming of sockets is not supported.");
    zr_errstack_destroy(e);
}

TEST_F(FileTest, RenameAcrossFileSystemsCopiesAndRemoves) {
    std::string shm_dir = "/dev/shm";
    struct stat a, b;
    // Different st_dev values mean different file systems. Without two of them an ordinary rename
    // would do and the copying path would not be exercised.
    if (stat(shm_dir.c_str(), &b) != 0 || stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    // The process id keeps test runs going on at the same time from using one target.
    std::string target = shm_dir + "/zr_file_rename_" + std::to_string(getpid());
    std::string source = path("moving");
    std::string content(200000, 'm');
    spit(source, content);
    ASSERT_EQ(file_rename(source.c_str(), source.size(), target.c_str(), target.size(), ZR_FT_FILE),
              nullptr);
    // The rename system call cannot cross file systems, so the content has to arrive by copying,
    // and the source is then removed separately.
    EXPECT_EQ(slurp(target), content);
    EXPECT_NE(access(source.c_str(), F_OK), 0);
    // The target lies outside the fixture's directory, whose cleanup would not reach it.
    unlink(target.c_str());
}

TEST_F(FileTest, ReconstructBringsBackARemovedFileFromItsOpenHandle) {
    std::string name = dir.path() + "/sub/deeper/data";
    std::string sub = dir.path() + "/sub/deeper";
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    zr_file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, name.c_str(), FILE_READ_WRITE | FILE_CREATE | FILE_BINARY), nullptr);
    // Three whole pieces and 5 bytes more, so the copy back has to handle a short last piece.
    std::string content(3 * ZR_FILE_LOAD_PIECE + 5, 'r');
    // One differing byte near the start keeps the content from being uniform, so data put back at
    // the wrong offset would be noticed.
    content[17] = 'x';
    int64_t written = 0;
    ASSERT_EQ(file_write(f, content.data(), static_cast<uint32_t>(content.size()), &written),
              nullptr);
    uint32_t done = 9;
    ASSERT_EQ(file_reconstruct(f, &done), nullptr);
    // While the name still exists nothing is rebuilt: the call succeeds and reports 0.
    EXPECT_EQ(done, 0u); // still there

    // Removes both directories along with the file, so these must be made again before the file
    // can be. The data outlives the name because an open descriptor keeps a removed file's
    // content.
    korvane_test::remove_tree(dir.path() + "/sub");
    ASSERT_EQ(file_reconstruct(f, &done), nullptr);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(slurp(name), content);
    uint64_t at = 0;
    ASSERT_EQ(file_tell(f, &at), nullptr);
    EXPECT_EQ(at, content.size()); // the handle's position is left alone
    ASSERT_EQ(file_close(f), nullptr);
}

TEST_F(FileTest, SizedAndBulkCreationWithZeroFillAndRollback) {
    std::string sized = path("sized");
    ASSERT_EQ(file_create_sized(sized.c_str(), 40000, 1), nullptr);
    std::string content = slurp(sized);
    EXPECT_EQ(content, std::string(40000, '\0'));
    // Replaces the 40000-byte file by an empty one. The 10 bytes asked for do not appear, as both
    // trailing arguments are 0.
    ASSERT_EQ(file_create_allocated(sized.c_str(), 10, ZR_FT_FILE, 0, 0), nullptr);
    EXPECT_EQ(slurp(sized).size(), 0u); // created again, not expanded

    spit(path("plain"), "x");
    // The third name lies under \"plain\", which is a regular file and not a directory, so
    // creating it must fail. It comes last so that two entries succeed before it.
    zr_rope_t *names[3] = {zr_rope_create(path("b1").c_str()), zr_rope_create(path("b2").c_str()),
                           zr_rope_create((path("plain") + "/under").c_str())};
    zr_file_bulk_entry_t entries[3] = {
        {names[0], 100, ZR_FT_FILE}, {names[1], 200, ZR_FT_FILE}, {names[2], 300, ZR_FT_FILE}};
    uint64_t total = 7;
    ASSERT_EQ(file_bulk_create(entries, 2, 1, &total), nullptr);
    // The total is the sum of the sizes asked for, 100 + 200, and replaces the 7 it started with.
    EXPECT_EQ(total, 300u);
    EXPECT_EQ(slurp(path("b2")), std::string(200, '\0'));

    // b1 and b2 are already there from the call above, yet they are gone after the failure: the
    // rollback removes the files of the earlier entries even when their names existed before the
    // call.
    zr_errstack_t *e = file_bulk_create(entries, 3, 1, &total);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(newest(e), "Bulk file allocation failed.");
    // The line just below the newest names the entry that failed, so the caller can tell which of
    // the three it was.
    EXPECT_EQ(zr_errstack_get_line(e, zr_errstack_get_depth(e) - 2),
              "Creation and Allocation of file \"" + path("plain") + "/under\" failed.");
    EXPECT_NE(access(path("b1").c_str(), F_OK), 0);
    EXPECT_NE(access(path("b2").c_str(), F_OK), 0);
    zr_errstack_destroy(e);
    for (zr_rope_t *n : names)
        zr_rope_destroy(n);

    e = file_create_allocated(sized.c_str(), 1, 3, 1, 0);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "Invalid file type found.");
    zr_errstack_destroy(e);
}

TEST_F(FileTest, SeekTellExtendReduceAndTruncate) {
    zr_file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, path("len").c_str(), FILE_READ_WRITE | FILE_CREATE | FILE_BINARY),
              nullptr);
    int64_t written = 0;
    ASSERT_EQ(file_write(f, "abcdef", 6, &written), nullptr);
    ASSERT_EQ(file_extend(f, 20000, &written), nullptr);
    // The count covers only the bytes added; with the 6 already there the length becomes 20006.
    EXPECT_EQ(written, 20000);
    uint64_t length = 0, at = 0;
    ASSERT_EQ(file_get_length(f, &length), nullptr);
    EXPECT_EQ(length, 20006u);
    // The argument is the amount to cut, not the new length: 20006 - 20003 leaves 3.
    ASSERT_EQ(file_reduce(f, 20003), nullptr);
    ASSERT_EQ(file_get_length(f, &length), nullptr);
    EXPECT_EQ(length, 3u);
    // The last argument picks the origin as in lseek: 0 counts from the start of the file and 2,
    // used below, from its end.
    ASSERT_EQ(file_seek(f, 1, 0), nullptr);
    ASSERT_EQ(file_tell(f, &at), nullptr);
    EXPECT_EQ(at, 1u);
    int32_t c = 0;
    ASSERT_EQ(file_read_char(f, &c), nullptr);
    EXPECT_EQ(c, 'b');
    ASSERT_EQ(file_seek(f, 0, 2), nullptr);
    ASSERT_EQ(file_read_char(f, &c), nullptr);
    // The end of the file is reported as a negative character with no error, so it cannot be
    // mistaken for a byte that was read.
    EXPECT_EQ(c, -2);

    zr_errstack_t *e = file_reduce(f, 10);
    ASSERT_NE(e, nullptr);
    // The seek is relative to the end, so the message shows -10 and not 3 - 10 = -7.
    EXPECT_EQ(newest(e), "Error seeking to byte -10 within file \"" + path("len") + "\".");
    zr_errstack_destroy(e);
    // Closes the handle as well, so f must not be used or closed again. The failed reduction
    // before it left the handle usable.
    ASSERT_EQ(file_truncate_and_close(f, 2), nullptr);
    EXPECT_EQ(slurp(path("len")), "ab");
    ASSERT_EQ(file_truncate_name(path("len").c_str(), 1), nullptr);
    EXPECT_EQ(slurp(path("len")), "a");
}

TEST_F(FileTest, LinesCharactersAndExistence) {
    spit(path("lines"), "one\ntwo and more\nend");
    zr_file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, path("lines").c_str(), FILE_READ_ONLY | FILE_BINARY), nullptr);
    zr_rope_t *line = zr_rope_create(nullptr);
    ASSERT_EQ(file_read_line(f, line, 100), nullptr);
    EXPECT_STREQ(zr_rope_text(line), "one\n");
    zr_rope_clear(line);
    // The limit of 3 stops inside \"two and more\". The bytes read so far stay in the rope and
    // count as consumed, so the next read goes on with \" and more\" instead of starting the line
    // again.
    zr_errstack_t *e = file_read_line(f, line, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "Maximum line length (3) reached.");
    EXPECT_STREQ(zr_rope_text(line), "two");
    zr_errstack_destroy(e);
    zr_rope_clear(line);
    ASSERT_EQ(file_read_line(f, line, 100), nullptr);
    EXPECT_STREQ(zr_rope_text(line), " and more\n");
    zr_rope_clear(line);
    ASSERT_EQ(file_read_line(f, line, 100), nullptr);
    // A last line without a newline is returned as it stands, with no error and no newline added.
    EXPECT_STREQ(zr_rope_text(line), "end");
    zr_rope_destroy(line);
    ASSERT_EQ(file_close(f), nullptr);

    uint32_t exists = 9, kind = 0;
    ASSERT_EQ(file_exists(path("nothing").c_str(), &exists), nullptr);
    EXPECT_EQ(exists, 0u);
    ASSERT_EQ(file_exists(path("lines").c_str(), &exists), nullptr);
    EXPECT_EQ(exists, 1u);
    // A null name comes back as an ordinary error, which the caller must destroy.
    e = file_exists(nullptr, &exists);
    EXPECT_STREQ(zr_errstack_get_line(e, 0),
                 "file_exists(): Please use a non-NULL file name string address.");
    zr_errstack_destroy(e);
    EXPECT_EQ(file_can_open(path("lines").c_str()), 1);
    // A directory exists but does not count as a file that can be opened.
    EXPECT_EQ(file_can_open(dir.path().c_str()), 0);
    ASSERT_EQ(file_get_type(dir.path().c_str(), dir.path().size(), &kind), nullptr);
    EXPECT_EQ(kind, ZR_FT_DIRECTORY);
    ASSERT_EQ(file_get_type(path("lines").c_str(), path("lines").size(), &kind), nullptr);
    EXPECT_EQ(kind, ZR_FT_FILE);
    // A missing name is an error here, whereas file_exists answers it with 0 and no error.
    e = file_get_type(path("nothing").c_str(), path("nothing").size(), &kind);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "File not found.");
    zr_errstack_destroy(e);
}

TEST_F(FileTest, AllocationCallsOfThisPlatform) {
    // 5000 is not a multiple of the usual block sizes, so the allocated size and the length should
    // differ.
    spit(path("alloc"), std::string(5000, 'a'));
    uint64_t allocated = 0, size = 0, released = 9;
    ASSERT_EQ(file_get_allocated_size(path("alloc").c_str(), &allocated, &size), nullptr);
    uint32_t unit = 0;
    ASSERT_EQ(zr_filesystem_block_size(dir.path().c_str(), &unit), nullptr);
    EXPECT_EQ(size, 5000u);
    // Rounds up to whole blocks. With a unit of 4096, (5000 + 4095) / 4096 is 2, which gives 8192.
    EXPECT_EQ(allocated, (5000 + unit - 1) / unit * unit);
    ASSERT_EQ(file_shrink(path("alloc").c_str(), &released), nullptr);
    // There is nothing to give back here, so the 9 it started with has to become 0.
    EXPECT_EQ(released, 0u);
    EXPECT_EQ(file_release_allocation(path("alloc").c_str(), 10), nullptr);

    zr_errstack_t *e = file_extend_allocation(path("alloc").c_str(), 4096);
    // On this platform the call reports that it is unsupported through an error code, so callers
    // can tell this from a real failure.
    EXPECT_EQ(zr_errstack_get_code(e), ZR_FILE_UNSUPPORTED);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "Operation unsupported.");
    zr_errstack_destroy(e);
    e = file_get_allocated_size(path("none").c_str(), &allocated, &size);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "Internal reference #EBB61AC2.");
    // Both outputs held values from the successful call above; a failure resets them to 0 rather
    // than leaving old numbers behind.
    EXPECT_EQ(allocated + size, 0u);
    zr_errstack_destroy(e);
}

// What an allocation call answers in the table below: -1 with these errno values in turn (0
// ends the list: the real call from then on).
int refusals[3];
// Index of the next entry of refusals to hand out. Each row of the test must set it back to 0.
int refused;

int refusing_fallocate(int fd, int mode, off_t offset, off_t length) {
    // The bound is tested first, so a list of three nonzero values does not lead to a read past
    // the array.
    if (refused < 3 && refusals[refused] != 0) {
        errno = refusals[refused++];
        return -1;
    }
    // Takes the call from the plain system table and not from the installed one, whose entry is
    // this very function and would recurse.
    return zr_file_os_posix()->fallocate(fd, mode, offset, length);
}

// Growth by the allocation call or, where the file system refuses it or the table has none, by
// zeros written; either way the file reads the same and the position is its end. A full disk is
// the growth's failure, with no zeros written behind it.
TEST_F(FileTest, AllocateAddsZerosByTheCallOrWritesThemWhereTheCallIsMissing) {
    // Entries of errors that a row leaves out are 0, which ends its list of refusals.
    struct row {
        const char *what;
        bool table_has_call;
        int errors[3];
        int64_t written; // -2: either (the real call on this file system)
        uint32_t code;   // of the failure; 0 none
    };
    // EOPNOTSUPP and ENOSYS switch to writing zeros, EINTR repeats the call, and ENOSPC is passed
    // on as the failure, with -1 as the count.
    const row rows[] = {
        {"the call", true, {0}, -2, 0},
        {"no call in the table", false, {0}, 20000, 0},
        {"unsupported", true, {EOPNOTSUPP}, 20000, 0},
        {"not implemented", true, {ENOSYS}, 20000, 0},
        {"interrupted, then done", true, {EINTR, EINTR}, -2, 0},
        {"disk full", true, {ENOSPC}, -1, 50007},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A copy of the real table, so only the allocation call changes and everything else
        // behaves as usual.
        zr_file_os_t table = *zr_file_os_posix();
        table.fallocate = r.table_has_call ? refusing_fallocate : nullptr;
        std::copy(std::begin(r.errors), std::end(r.errors), refusals);
        refused = 0;
        const std::string name = path("grown");
        spit(name, "abc");
        zr_file_t *f = nullptr;
        ASSERT_EQ(file_open(&f, name.c_str(), FILE_READ_WRITE | FILE_BINARY), nullptr);
        // Installed for this one call and taken out before any check. table is local, so leaving
        // the test with it still installed would leave a pointer to a dead object.
        const zr_file_os_t *before = zr_file_os_install(&table);
        int64_t written = 7;
        zr_errstack_t *e = file_allocate(f, 20000, &written);
        zr_file_os_install(before);
        EXPECT_EQ(e != nullptr ? zr_errstack_get_code(e) : 0, r.code);
        if (e != nullptr)
            zr_errstack_destroy(e);
        // 0 means the allocation call did the work and 20000 that zeros were written. Which one it
        // is depends on the file system under the temporary directory.
        if (r.written == -2)
            EXPECT_TRUE(written == 0 || written == 20000) << written;
        else
            EXPECT_EQ(written, r.written);
        if (r.code == 0) {
            // Written without a seek, so \"z\" shows where the growth left the position: at offset
            // 3 + 20000.
            ASSERT_EQ(file_write(f, "z", 1, &written), nullptr);
        }
        ASSERT_EQ(file_close(f), nullptr);
        // After the full disk the file must still be just \"abc\", which shows that no partial
        // growth was left.
        EXPECT_EQ(slurp(name), r.code != 0 ? "abc" : "abc" + std::string(20000, '\0') + "z");
    }
}

// A name checked to lie beneath a root, then a part of it replaced by a link out of the root
// before the open (what a client that can write beneath the root may do between the check and
// the open): the open beneath the root refuses it and creates nothing outside. The kernel's
// resolution and the link-free walk both hold it.
TEST_F(FileTest, AnOpenBeneathARootFollowsNoLinkOutOfIt) {
    const std::string root = path("root"), outside = path("outside");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    spit(root + "/sub/kept", "inside");
    spit(outside + "/secret", "outside");
    // Checked while sub was a directory; swapped before the open.
    ASSERT_EQ(rename((root + "/sub").c_str(), (root + "/was").c_str()), 0);
    // \"sub\" now leads out of the root, while the real directory lives on as \"was\". Names
    // through \"was\" must still open, and names through \"sub\" must not.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/sub").c_str()), 0);
    // Here the link is the last part of the name and not a directory on the way. \"leaf\" points
    // at a file that exists, while \"dangling\" points at one that a creating open would make
    // outside.
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (root + "/leaf").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/made").c_str(), (root + "/dangling").c_str()), 0);

    struct row {
        const char *name;   // beneath root
        uint32_t flags;
        bool opens;
    };
    const uint32_t read = FILE_READ_ONLY | FILE_BINARY;
    const uint32_t write = FILE_WRITE_ONLY | FILE_CREATE | FILE_BINARY;
    // The first two rows show that ordinary opens and creations still work. The last one passes
    // through \"..\" before it meets the link, so looking at the first part of the name would not
    // be enough.
    const row rows[] = {
        {"/was/kept", read, true},        {"/was/new", write, true},
        {"/sub/secret", read, false},     {"/sub/made", write, false},
        {"/leaf", read, false},           {"/leaf", write, false},
        {"/dangling", write, false},      {"/was/../sub/secret", read, false},
    };
    for (const row &r : rows) {
        const std::string name = root + r.name;
        zr_file_t *file = nullptr;
        // The name is given in full, root included; the walk further down gets the same name
        // without the root.
        zr_errstack_t *error = file_open_beneath(&file, root.c_str(), name.c_str(), r.flags);
        EXPECT_EQ(error == nullptr, r.opens) << r.name;
        if (file != nullptr) {
            EXPECT_EQ(file_close(file), nullptr);
        }
        if (error != nullptr)
            zr_errstack_destroy(error);

        // The same row is tried again straight on the walk, so it is tested even where
        // file_open_beneath does not need it. O_PATH gives a descriptor that serves only as the
        // starting point.
        const int directory = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int access = (r.flags & FILE_CREATE) != 0 ? O_WRONLY | O_CREAT : O_RDONLY;
        // Adding 1 skips the leading slash, which makes the name relative to the directory
        // descriptor.
        const int fd = file_open_beneath_walk(directory, r.name + 1, access | O_CLOEXEC, 0600);
        EXPECT_EQ(fd >= 0, r.opens) << "walk " << r.name;
        if (fd >= 0)
            close(fd);
        close(directory);
    }
    struct stat record;
    // lstat looks at the name itself without following links, so even a link left there would be
    // noticed.
    EXPECT_NE(lstat((outside + "/made").c_str(), &record), 0) << "nothing made outside";
    EXPECT_EQ(slurp(outside + "/secret"), "outside");
    // A name that does not begin with the root is refused before any open.
    zr_file_t *file = nullptr;
    // The file exists and a plain open could read it, so the refusal comes from where the name
    // lies.
    zr_errstack_t *error =
        file_open_beneath(&file, root.c_str(), (outside + "/secret").c_str(), read);
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(file, nullptr);
    if (error != nullptr)
        zr_errstack_destroy(error);
}

TEST(ZrFileStandard, StreamsAreStaticRecords) {
    zr_test::assert_capture capture;
    EXPECT_STREQ(file_get_name(file_standard_stream(ZR_STANDARD_INPUT)), "<stdin>");
    zr_file_t *out = file_standard_stream(ZR_STANDARD_OUTPUT);
    EXPECT_STREQ(file_get_name(out), "<stdout>");
    EXPECT_EQ(file_flush(out), nullptr);
    // Closing a standard stream succeeds but leaves its record usable, which the name read
    // afterwards confirms.
    EXPECT_EQ(file_close(out), nullptr);
    EXPECT_STREQ(file_get_name(out), "<stdout>"); // not freed
    // 3 is none of the known streams. That is a mistake by the caller and is reported by an
    // assertion.
    file_standard_stream(3);
    EXPECT_EQ(capture.only(), "Unknown console.");
}

} // namespace
