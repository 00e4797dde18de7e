// The engine's wrappers: what they count and how they re-code failures.
#include "engine/settings/vd_wrapper.h"

#include "filters/compress/compress.h"

#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_miscsys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using counts_t = std::map<uint32_t, int64_t>;

// Counters at 0 are left out of the map, so comparing it with an expected map checks every counter
// at once: one that moved unexpectedly shows up as an extra entry.
struct record : vd_test::statistics_record {
    // Every counter that is not 0.
    counts_t counts() const {
        counts_t out;
        for (uint32_t id = 0; id < VD_STAT_COUNT; ++id)
            if (int64_t v = vd_statistics_get(s, id))
                out[id] = v;
        return out;
    }
};

// For results that a test does not judge, such as the close after a failed write. Null is accepted
// because it means success.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// The stream is a temporary and closes at the end of the statement, so the text is in the file
// when the function returns. An existing file is replaced.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// and does not crash.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each row runs its call once with a statistics record and once without one: the answer is the
// same, and only the record counts.
TEST(VdWrapper, CountsAndReCodedFailures) {
    korvane_test::TempDir dir;
    // The rows ask for up to 4096 bytes, so these 1000 make a successful read a short one.
    write_text(dir.file("thousand"), std::string(1000, 'x'));
    // pool_file is passed on to the wrapper as the flag that selects between two sets of error
    // codes. counts is what the record must hold after one call.
    struct row {
        const char *what;
        bool pool_file;
        std::function<zr_errstack_t *(vd_statistics_t *, bool)> call;
        uint32_t code; // 0: success
        counts_t counts;
    };
    // Builds a call for the table. The file is opened and closed with the plain file functions, so
    // that only the read reaches the record. The returned lambda keeps name as a pointer, which is
    // sound for the string literals given here, and dir by reference.
    auto read_into = [&](const char *name, uint32_t flags, uint32_t length) {
        return [&dir, name, flags, length](vd_statistics_t *stats, bool pool) {
            zr_file_t *file = nullptr;
            zr_errstack_t *error = file_open(&file, dir.file(name).c_str(), flags);
            if (error != nullptr)
                return error;
            char buffer[4096];
            // An odd start value shows that a failed read stores 0 here and does not leave the
            // variable as it was.
            uint32_t got = 12345;
            error = vd_wrapper_read_file(stats, nullptr, pool, file, buffer, length, &got);
            EXPECT_EQ(got, error == nullptr ? 1000u : 0u);
            drop(file_close(file));
            return error;
        };
    };
    auto write_full = [](vd_statistics_t *stats, bool pool) {
        zr_file_t *file = nullptr;
        // On Linux every write to this device fails with ENOSPC, so a full disk can be tested
        // without filling one.
        zr_errstack_t *error = file_open(&file, "/dev/full", FILE_WRITE_ONLY | FILE_BINARY);
        if (error != nullptr)
            return error;
        error = vd_wrapper_write_file(stats, nullptr, pool, file, "data", 4);
        drop(file_close(file));
        return error;
    };
    // Does no I/O, so the record is not used: a ready-made error with code 50010 goes straight to
    // the mapping, which answers 10009 whatever the flag says.
    auto exhausted = [](vd_statistics_t *, bool pool) {
        return vd_wrapper_map_error(zr_errstack_create(50010, "Resources."), pool);
    };
    // A directory cannot be opened for writing, so this fails in the open itself. No open is
    // counted for it, and no file is left to close.
    auto open_folder_for_writing = [&dir](vd_statistics_t *stats, bool pool) {
        zr_file_t *file = nullptr;
        return vd_wrapper_open_file(stats, nullptr, pool, dir.path().c_str(),
                                    FILE_WRITE_ONLY | FILE_BINARY, &file);
    };
    // The failures come in pairs that differ only in the flag: 10007 against 11 for a general
    // failure, 10014 against 10015 for a full disk, and 10009 on both sides for exhausted
    // resources.
    const row rows[] = {
        {"short read",
         true,
         read_into("thousand", FILE_READ_ONLY | FILE_BINARY, 4096),
         0,
         {{VD_STAT_READ_COUNT, 1}, {VD_STAT_READ_BYTES, 1000}}},
        {"failed read, pool file",
         true,
         read_into("thousand", FILE_WRITE_ONLY | FILE_BINARY, 4096),
         10007,
         {{VD_STAT_READ_COUNT, 1}}},
        {"failed read, other file",
         false,
         read_into("thousand", FILE_WRITE_ONLY | FILE_BINARY, 4096),
         11,
         {{VD_STAT_READ_COUNT, 1}}},
        {"full disk, pool file", true, write_full, 10014, {{VD_STAT_WRITE_COUNT, 1}}},
        {"full disk, other file", false, write_full, 10015, {{VD_STAT_WRITE_COUNT, 1}}},
        {"exhausted resources, pool file", true, exhausted, 10009, {}},
        {"exhausted resources, other file", false, exhausted, 10009, {}},
        {"other failure, pool file", true, open_folder_for_writing, 10007, {}},
        {"other failure, other file", false, open_folder_for_writing, 11, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        record rec;
        zr_errstack_t *error = r.call(rec.s, r.pool_file);
        // A null error is read as code 0, so rows that succeed and rows that fail go through the
        // same comparison.
        EXPECT_EQ(error != nullptr ? zr_errstack_get_code(error) : 0u, r.code)
            << zr_test::stack_lines(error);
        if (error != nullptr)
            zr_errstack_destroy(error);
        // Failed reads and writes are counted as calls but add no bytes, which is why those rows
        // list a single counter.
        EXPECT_EQ(rec.counts(), r.counts);
        // Every wrapper must accept a null record and still give the same code. The call is
        // repeated in full, so the rows have to be repeatable.
        error = r.call(nullptr, r.pool_file);
        EXPECT_EQ(error != nullptr ? zr_errstack_get_code(error) : 0u, r.code);
        if (error != nullptr)
            zr_errstack_destroy(error);
    }
}

TEST(VdWrapper, WholeFilesRangesAndLines) {
    korvane_test::TempDir dir;
    // Large enough that loading it takes three reads, which shows that the file is loaded in
    // pieces. The empty file still costs one read and adds no byte count.
    write_text(dir.file("big"), std::string(2500000, 'b'));
    write_text(dir.file("empty"), "");
    write_text(dir.file("ten"), "0123456789");
    struct load_row {
        const char *name;
        counts_t counts;
    };
    for (const load_row &r :
         {load_row{
              "big",
              {{VD_STAT_OPEN_COUNT, 1}, {VD_STAT_READ_COUNT, 3}, {VD_STAT_READ_BYTES, 2500000}}},
          load_row{"empty", {{VD_STAT_OPEN_COUNT, 1}, {VD_STAT_READ_COUNT, 1}}}}) {
        record rec;
        zr_rope_t *data = zr_rope_create(nullptr);
        EXPECT_ZR_OK(vd_wrapper_load_rope(rec.s, nullptr, true, dir.file(r.name).c_str(),
                                          FILE_BINARY, data));
        zr_rope_destroy(data);
        EXPECT_EQ(rec.counts(), r.counts) << r.name;
    }

    // warning is the end of the expected log line, after the quoted path, and null means that
    // nothing may be logged.
    struct range_row {
        const char *name;
        uint64_t offset;
        uint32_t length;
        uint32_t got;
        const char *warning;
    };
    // The file holds 10 bytes. From offset 4 a length of 6 ends exactly at its end and is
    // complete, while a length of 8 finds only 10 - 4 = 6 bytes and is reported as truncated.
    const range_row ranges[] = {
        {"missing", 0, 16, 0, "is missing."},
        {"ten", 0, 16, 10, "is truncated."},
        {"ten", 4, 6, 6, nullptr},
        {"ten", 4, 8, 6, "is truncated."},
    };
    for (const range_row &r : ranges) {
        SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(r.offset));
        record rec;
        vd_test::log_capture log;
        char buffer[16] = {};
        uint32_t got = 99;
        std::string path = dir.file(r.name);
        // A missing or short file is not an error for this call. The caller learns of it from got
        // and the warning alone, so the return value has to be OK in every row.
        EXPECT_ZR_OK(vd_wrapper_read_file_range(rec.s, log.log(), true, path.c_str(), r.offset,
                                                r.length, 0, buffer, &got));
        EXPECT_EQ(got, r.got);
        std::vector<std::string> warnings = log.at(ZR_LOG_WARNING);
        if (r.warning == nullptr) {
            EXPECT_TRUE(warnings.empty());
        } else {
            // Stops the test here if the number is wrong, because the next line indexes the first
            // warning.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], "File \"" + path + "\" " + r.warning);
        }
        if (r.got != 0) {
            // For offset 4 and 6 bytes this compares with "456789", so the data must come from the
            // asked offset and start at the front of the buffer.
            EXPECT_EQ(std::string(buffer, r.got),
                      std::string("0123456789").substr(r.offset, r.got));
        }
    }

    // A line is counted without its newline, though the newline reaches the file.
    record rec;
    zr_file_t *file = nullptr;
    std::string lines = dir.file("lines");
    ASSERT_ZR_OK(vd_wrapper_open_file(rec.s, nullptr, true, lines.c_str(),
                                      FILE_READ_WRITE | FILE_CREATE | FILE_BINARY, &file));
    EXPECT_ZR_OK(vd_wrapper_write_line(rec.s, nullptr, true, file, "abc"));
    // Closed before the file is read back by name, so that the whole line is there to be read.
    // This form of close takes no record.
    EXPECT_ZR_OK(vd_wrapper_close_named_file(nullptr, true, file));
    EXPECT_EQ(read_text(lines), "abc\n");
    EXPECT_EQ(
        rec.counts(),
        (counts_t{{VD_STAT_OPEN_COUNT, 1}, {VD_STAT_WRITE_COUNT, 1}, {VD_STAT_WRITE_BYTES, 3}}));
    // A second record keeps the reading counts apart from the one open and one write already
    // checked.
    record reading;
    ASSERT_ZR_OK(vd_wrapper_open_file(reading.s, nullptr, true, lines.c_str(),
                                      FILE_READ_ONLY | FILE_BINARY, &file));
    zr_rope_t *line = zr_rope_create(nullptr);
    // Unlike the count of the write, the text handed back keeps its newline.
    EXPECT_ZR_OK(vd_wrapper_read_line(reading.s, nullptr, true, file, 1, line, 100));
    EXPECT_STREQ(zr_rope_text(line), "abc\n");
    zr_rope_destroy(line);
    // Returns to the start so that the next call meets the same line, this time with a limit it
    // exceeds.
    EXPECT_ZR_OK(vd_wrapper_seek_file(reading.s, nullptr, true, file, 0, 0));
    line = zr_rope_create(nullptr);
    // The limit of 2 is shorter than "abc", so the read is refused. The 7 is not a position in the
    // file, which has one line; it is only the number that the message repeats.
    zr_errstack_t *error = vd_wrapper_read_line(reading.s, nullptr, true, file, 7, line, 2);
    zr_rope_destroy(line);
    // stack_lines joins the stack from first cause to last addition, so the file name, known only
    // to the outermost wrapper, comes at the end.
    EXPECT_EQ(zr_test::stack_lines(error),
              "Maximum line length (2) reached. | Maximum line length reached (2) on line 7. | "
              "Error reading from file \"" +
                  lines + "\".");
    EXPECT_ZR_CODE(error, 10007u);
    EXPECT_ZR_OK(vd_wrapper_close_file(reading.s, nullptr, true, file));
    // Both line reads are counted, the refused one too, with 6 bytes between them. The close adds
    // nothing.
    EXPECT_EQ(reading.counts(), (counts_t{{VD_STAT_OPEN_COUNT, 1},
                                          {VD_STAT_SEEK_COUNT, 1},
                                          {VD_STAT_READ_COUNT, 2},
                                          {VD_STAT_READ_BYTES, 6}}));
}

TEST(VdWrapper, NamedObjects) {
    korvane_test::TempDir dir;
    std::string source = dir.file("source"), target = dir.file("target");
    write_text(source, "new contents");
    {
        record rec;
        // With no target in place, the replacement costs two opens and no delete.
        EXPECT_ZR_OK(vd_wrapper_replace_file(rec.s, nullptr, true, source.c_str(), target.c_str()));
        EXPECT_EQ(rec.counts(), (counts_t{{VD_STAT_OPEN_COUNT, 2}}));
        EXPECT_EQ(read_text(target), "new contents");
    }
    {
        record rec;
        write_text(source, "newer");
        // Now the target exists, and taking it out of the way adds one delete. The source is still
        // there afterwards, since it is renamed further down.
        EXPECT_ZR_OK(vd_wrapper_replace_file(rec.s, nullptr, true, source.c_str(), target.c_str()));
        EXPECT_EQ(rec.counts(), (counts_t{{VD_STAT_OPEN_COUNT, 2}, {VD_STAT_DELETE_COUNT, 1}}));
        EXPECT_EQ(read_text(target), "newer");
    }
    record rec;
    std::string folder = dir.file("folder");
    EXPECT_ZR_OK(vd_wrapper_create_directory(rec.s, nullptr, true, folder.c_str(),
                                             static_cast<uint32_t>(folder.size()),
                                             ZR_FT_DIRECTORY));
    // Creating a folder that is already there gives code 2 and not the general 10007, so a caller
    // can tell this case from a real failure.
    EXPECT_ZR_CODE(vd_wrapper_create_directory(rec.s, nullptr, true, folder.c_str(),
                                               static_cast<uint32_t>(folder.size()),
                                               ZR_FT_DIRECTORY),
                   2u);
    uint32_t exists = 0;
    EXPECT_ZR_OK(vd_wrapper_directory_exists(rec.s, nullptr, folder.c_str(), &exists));
    EXPECT_EQ(exists, 1u);
    EXPECT_ZR_OK(vd_wrapper_sync_directory(rec.s, nullptr, true, folder.c_str()));
    EXPECT_ZR_CODE(vd_wrapper_sync_directory(rec.s, nullptr, true, dir.file("none").c_str()),
                   10007u);
    uint32_t kind = 0;
    EXPECT_ZR_OK(vd_wrapper_get_path_type(rec.s, nullptr, folder.c_str(),
                                          static_cast<uint32_t>(folder.size()), &kind));
    EXPECT_EQ(kind, ZR_FT_DIRECTORY);
    // Six calls have used this record so far, two of which failed, and together they count seven
    // opens. Adding a call above changes this number.
    EXPECT_EQ(rec.counts(), (counts_t{{VD_STAT_OPEN_COUNT, 7}}));

    // A rename says why, where and what.
    std::string missing = dir.file("missing");
    zr_errstack_t *error =
        vd_wrapper_rename_file(rec.s, nullptr, true, missing.c_str(), target.c_str());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_depth(error), 3u);
    EXPECT_STREQ(zr_errstack_get_line(error, 0), "No such file or directory");
    EXPECT_STREQ(zr_errstack_get_line(error, 1), "Internal reference #5BD2D47A.");
    EXPECT_EQ(std::string(zr_errstack_get_line(error, 2)),
              "Error renaming file from \"" + missing + "\" to \"" + target + "\".");
    EXPECT_ZR_CODE(error, 10007u);
    // This rename also sets up what follows: source is now gone, as the size query needs, and the
    // path called missing exists, as the delete needs. The failed attempt above counts as well, so
    // the total is 2.
    EXPECT_ZR_OK(vd_wrapper_rename_file(rec.s, nullptr, true, source.c_str(), missing.c_str()));
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_RENAME_COUNT), 2);

    // All three start at values other than the expected ones, so there has to be set to false by
    // the call even though it fails.
    uint64_t size = 1, allocated = 1;
    bool there = true;
    EXPECT_ZR_CODE(
        vd_wrapper_get_file_size(nullptr, false, source.c_str(), &size, &allocated, &there), 11u);
    EXPECT_FALSE(there);
    EXPECT_ZR_OK(vd_wrapper_delete_path(rec.s, nullptr, true, missing.c_str(),
                                        static_cast<uint32_t>(missing.size()), ZR_FT_FILE));
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_DELETE_COUNT), 1);
    // Deleting a directory through this wrapper raises an assertion. The capture records its text
    // so that the test can go on and check the returned error.
    zr_test::assert_capture asserts;
    EXPECT_ZR_CODE(vd_wrapper_delete_path(rec.s, nullptr, true, folder.c_str(),
                                          static_cast<uint32_t>(folder.size()), ZR_FT_DIRECTORY),
                   10007u);
    EXPECT_EQ(asserts.only(), "Wrapper does not capture dir delete stats.");
    struct stat st;
    // The refused delete must have left the folder in place.
    EXPECT_EQ(stat(folder.c_str(), &st), 0);

    // Space: a new file of a given size, then the part of its allocation beyond its length.
    record space;
    std::string allocated_file = dir.file("allocated");
    // Allocation has counters of its own: creating the file is not counted as an open here.
    EXPECT_ZR_OK(
        vd_wrapper_allocate_file(space.s, nullptr, true, allocated_file.c_str(), 65536, true));
    EXPECT_EQ(space.counts(),
              (counts_t{{VD_STAT_ALLOC_NEW_COUNT, 1}, {VD_STAT_ALLOC_BYTES, 65536}}));
    uint64_t released = 1;
    bool present = false;
    // How much is released depends on the file system, so the test fixes no number. It checks that
    // the counter holds the same amount the caller was given, and the start value of 1 shows a
    // missing store.
    EXPECT_ZR_OK(vd_wrapper_release_unused_allocation(space.s, nullptr, true,
                                                      allocated_file.c_str(), &released, &present));
    EXPECT_TRUE(present);
    EXPECT_EQ(vd_statistics_get(space.s, VD_STAT_UNALLOC_COUNT), 1);
    EXPECT_EQ(vd_statistics_get(space.s, VD_STAT_UNALLOC_BYTES), static_cast<int64_t>(released));
}

TEST(VdWrapper, ThePoolLockFile) {
    korvane_test::TempDir dir;
    std::string path = dir.file("lock");
    record rec;
    zr_file_t *file = nullptr;
    // Taking a free lock costs one open, one read and one write, with 50 bytes counted for each of
    // the last two.
    ASSERT_ZR_OK(vd_wrapper_lock_pool(rec.s, true, path.c_str(), nullptr, &file));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(rec.counts(), (counts_t{{VD_STAT_OPEN_COUNT, 1},
                                      {VD_STAT_READ_COUNT, 1},
                                      {VD_STAT_READ_BYTES, 50},
                                      {VD_STAT_WRITE_COUNT, 1},
                                      {VD_STAT_WRITE_BYTES, 50}}));
    zr_file_t *second = nullptr;
    // The lock holds even against the process that has it. The refused attempt hands back no file
    // and names the holder's process ID, which here is the test's own.
    zr_errstack_t *error = vd_wrapper_lock_pool(rec.s, true, path.c_str(), nullptr, &second);
    EXPECT_EQ(second, nullptr);
    // An error-stack line holds no line break: each becomes a blank.
    EXPECT_EQ(zr_test::stack_lines(error),
              "It appears that the Vollerand is currently opened by a process with a process ID "
              "of " +
                  std::to_string(getpid()) +
                  ". Please wait until that process has closed the Vollerand.");
    EXPECT_ZR_CODE(error, 10002u);
    // Releasing the lock deletes the file. Lock, refused attempt and release together count two
    // opens.
    EXPECT_ZR_OK(vd_wrapper_unlock_pool(rec.s, true, file, nullptr));
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_DELETE_COUNT), 1);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_OPEN_COUNT), 2);
    // The same path can be locked again after the release, and both calls accept a null record.
    ASSERT_ZR_OK(vd_wrapper_lock_pool(nullptr, true, path.c_str(), nullptr, &file));
    EXPECT_ZR_OK(vd_wrapper_unlock_pool(nullptr, true, file, nullptr));
}

TEST(VdWrapper, MemoryMutexesAndCancel) {
    void *block = nullptr;
    // The error-stack area is taken on first use: before the budget shrinks.
    zr_errstack_destroy(zr_errstack_create(1, "The area is ready."));
    uint64_t budget = zr_mem_get_budget();
    // Leaves room for 4096 bytes beyond what is allocated now, so the request for 1 MiB must fail
    // without straining the machine.
    zr_mem_set_budget(zr_mem_bank_get_allocated(zr_mem_get_bank()) + 4096);
    zr_errstack_t *error = vd_wrapper_malloc("1234ABCD", 1 << 20, &block);
    // Put back before any check: a failing ASSERT leaves the test at once, and a shrunken budget
    // would then make later tests fail.
    zr_mem_set_budget(budget);
    EXPECT_EQ(block, nullptr);
    ASSERT_NE(error, nullptr);
    // The tag passed to the call becomes the first line of the stack, which ties the failure to
    // the place that asked for memory.
    EXPECT_STREQ(zr_errstack_get_line(error, 0), "Internal reference #1234ABCD.");
    EXPECT_STREQ(zr_errstack_get_line(error, zr_errstack_get_depth(error) - 1), "Out of memory.");
    EXPECT_ZR_CODE(error, 10008u);
    EXPECT_ZR_OK(vd_wrapper_malloc("1234ABCD", 64, &block));
    zr_mem_free(block);
    zr_array_t *array = nullptr;
    // 65536 * 65537 is 4295032832, which is 65536 more than 32 bits can count. Cut to 32 bits it
    // would look like a request for just 65536 bytes, so the call has to refuse it and leave array
    // null.
    EXPECT_ZR_CODE(vd_wrapper_array_create("0BADF00D", 65536, 65537, &array), 10008u);
    EXPECT_EQ(array, nullptr);

    zr_mutex_t *mutex = nullptr;
    // The name is a format with arguments, as in printf, and is kept in expanded form.
    ASSERT_ZR_OK(vd_wrapper_create_mutex(nullptr, &mutex, ZR_MUTEX_RANK_DEFAULT, "pool %d", 3));
    EXPECT_STREQ(mutex->name, "pool 3");
    zr_mutex_destroy(mutex);
    error = vd_wrapper_out_of_resources(nullptr);
    EXPECT_EQ(zr_test::stack_lines(error), "Out of memory or other system resources.");
    EXPECT_ZR_CODE(error, 10009u);

    // The wrapper must accept this digest for an input of zero bytes.
    uint8_t digest[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                          0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_TRUE(vd_wrapper_md5_equals("", 0, digest));
    // Changes one bit of the sixteenth and last byte, so a comparison that stopped early would
    // still report a match.
    digest[15] ^= 1;
    EXPECT_FALSE(vd_wrapper_md5_equals("", 0, digest));

    EXPECT_ZR_OK(vd_wrapper_check_hard_cancel(10017, nullptr, "ABCDEF01"));
    zr_miscsys_set_cancel_for_test(true, false); // a soft request is not a hard one
    EXPECT_ZR_OK(vd_wrapper_check_hard_cancel(10017, nullptr, "ABCDEF01"));
    // The two flags are the soft and the hard request, in that order. Only the second makes the
    // check return an error, with the code and tag the caller passed in.
    zr_miscsys_set_cancel_for_test(false, true);
    error = vd_wrapper_check_hard_cancel(10017, nullptr, "ABCDEF01");
    // Both flags are cleared before the result is checked, so that no later test runs under a
    // cancel request.
    zr_miscsys_set_cancel_for_test(false, false);
    EXPECT_EQ(zr_test::stack_lines(error),
              "Internal reference #ABCDEF01. | Hard terminating, operation cancelled.");
    EXPECT_ZR_CODE(error, 10017u);
}

} // namespace

namespace {

// Computes CRC-32C one bit at a time, apart from the code under test. The register starts with all
// bits set and is inverted at the end, as the standard requires.
uint32_t crc32c_of(const uint8_t *data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is a mask of all ones when the lowest bit is set and 0 otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0x82F63B78 & (0 - (crc & 1)));
    }
    return ~crc;
}

// The header's fields are big-endian.
void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A compressed block as its layout gives it: zlib's body behind a 32-byte header whose CRCs are
// CRC-32 (version 2) or the complement of CRC-32C (version 3).
std::vector<uint8_t> gzip_block(const std::vector<uint8_t> &data, uint8_t version) {
    // compressBound gives the largest size the body can have. compress2 then stores the real size
    // in the same variable, and the block is cut to it below.
    uLongf body_length = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> block(32 + body_length);
    EXPECT_EQ(compress2(block.data() + 32, &body_length, data.data(),
                        static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    block.resize(32 + body_length);
    // The reference function already inverts its result, so the complement for version 3 takes
    // that last inversion back.
    auto crc = [version](const uint8_t *p, size_t n) {
        return version == 2 ? static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)))
                            : ~crc32c_of(p, n);
    };
    block[0] = 0xFE;
    block[1] = 2; // GZip
    block[2] = 0;
    block[3] = 0x2; // compressed-body CRC
    block[4] = version;
    // From here bytes 5 to 8 hold the compressed length, 9 to 12 the body CRC and 13 to 16 the
    // uncompressed length. Bytes 17 to 27 stay 0.
    put_be32(&block[5], static_cast<uint32_t>(body_length));
    put_be32(&block[9], crc(block.data() + 32, body_length));
    put_be32(&block[13], static_cast<uint32_t>(data.size()));
    // Written last because it covers the 28 header bytes before it. Any header field set after
    // this line would make the check fail.
    put_be32(&block[28], crc(block.data(), 28));
    return block;
}

TEST(VdWrapper, DecompressingAndVerifyingBlocks) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Tests the helper itself first. If it were wrong, the version 3 rows would fail for a reason
    // that has nothing to do with the wrapper.
    ASSERT_EQ(crc32c_of(check, 9), 0xE3069283u); // the standard check value of CRC-32C

    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 7) % 13);
    // damage changes a finished block without correcting its CRCs. expected_change is added to the
    // uncompressed length that the caller claims, so 1 makes the claim 10001 for 10000 bytes of
    // data.
    struct row {
        const char *what;
        uint8_t version;
        std::function<void(std::vector<uint8_t> &)> damage;
        int32_t length_change;
        uint32_t expected_change;
        uint32_t code;
        const char *line;
    };
    auto none = [](std::vector<uint8_t> &) {};
    // Byte 40 is in the body, so the header still passes and the body CRC fails. Byte 13 belongs
    // to the uncompressed length, yet the header CRC reports it first. The version 4 row leaves
    // the header CRC stale and still expects code 4, so the version is judged before that CRC.
    const row rows[] = {
        {"version 2", 2, none, 0, 0, 0, nullptr},
        {"version 3", 3, none, 0, 0, 0, nullptr},
        {"a changed body byte", 2, [](std::vector<uint8_t> &b) { b[40] ^= 0x10; }, 0, 0, 1,
         "Compressed body CRC check failed."},
        {"a changed header byte", 3, [](std::vector<uint8_t> &b) { b[13] ^= 0x01; }, 0, 0, 1,
         "Header CRC check failed."},
        {"version 4", 2, [](std::vector<uint8_t> &b) { b[4] = 4; }, 0, 0, 4,
         "Header is corrupt or of an unrecognized version."},
        {"another uncompressed length", 2, none, 0, 1, 1, "Unexpected uncompressed length."},
        {"a longer block", 2, [](std::vector<uint8_t> &b) { b.push_back(0); }, 1, 0, 1,
         "Unexpected compressed length."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> block = gzip_block(data, r.version);
        r.damage(block);
        // Made after the damage, since appending a byte can move the vector's storage and change
        // its size, and the view only points into it.
        zr_block_t view{block.data(), static_cast<uint32_t>(block.size())};
        zr_errstack_t *error =
            vd_wrapper_decompress(nullptr, &view, static_cast<uint32_t>(block.size()),
                                  static_cast<uint32_t>(data.size()) + r.expected_change);
        EXPECT_EQ(error != nullptr ? zr_errstack_get_code(error) : 0u, r.code);
        if (r.line != nullptr) {
            EXPECT_EQ(zr_test::stack_lines(error), r.line);
        }
        drop(error);
        // Only the two undamaged blocks, versions 2 and 3, go on to be decompressed.
        if (r.code != 0 || r.length_change != 0)
            continue;
        compress_t *decompressor = compress_create_decompressor();
        std::vector<uint8_t> out(data.size());
        uint32_t produced = 0;
        EXPECT_ZR_OK(vd_wrapper_decompress_buffer(nullptr, decompressor, block.data(),
                                                  static_cast<uint32_t>(block.size()), out.data(),
                                                  static_cast<uint32_t>(out.size()), &produced));
        // The full size and every byte must match, for both kinds of CRC.
        EXPECT_EQ(produced, data.size());
        EXPECT_EQ(out, data);
        // Too little room is refused, not overrun.
        EXPECT_ZR_CODE(vd_wrapper_decompress_buffer(nullptr, decompressor, block.data(),
                                                    static_cast<uint32_t>(block.size()), out.data(),
                                                    100, &produced),
                       3u);
        compress_destroy(decompressor);
    }
    // A block shorter than the length the caller gives is read no further than it holds.
    std::vector<uint8_t> block = gzip_block(data, 2);
    // The view claims 40 bytes, the 32 of the header and 8 of the body, while the length argument
    // gives the whole block. The mismatch has to come back as an error with code 1.
    zr_block_t cut{block.data(), 40};
    EXPECT_ZR_CODE(vd_wrapper_decompress(nullptr, &cut, static_cast<uint32_t>(block.size()),
                                         static_cast<uint32_t>(data.size())),
                   1u);
    compress_t *compressing = compress_create_decompressor();
    // Sets the mode by hand so that a decompressor passes for a compressing context, which the
    // wrapper must notice.
    compressing->mode = 1;
    zr_test::assert_capture asserts;
    uint32_t produced = 0;
    uint8_t out[16];
    // Only the assertion text matters here. The capture lets the call go on after it, so whatever
    // error it returns is discarded.
    drop(vd_wrapper_decompress_buffer(nullptr, compressing, block.data(),
                                      static_cast<uint32_t>(block.size()), out, sizeof out,
                                      &produced));
    EXPECT_EQ(asserts.message(0), "Not a decompression context.");
    // The mode is put back before the context is destroyed, so that it is torn down as the
    // decompressor it was created as.
    compressing->mode = 0;
    compress_destroy(compressing);
}

} // namespace
