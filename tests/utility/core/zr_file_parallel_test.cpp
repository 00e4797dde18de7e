// Parallel files: writes beyond the end fill the gap with zeros, zeroed ranges clip to the end
// unless extending, and the flush and sync states follow the writes.
#include "utility/core/zr_file_parallel.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Checks a parallel file from two sides: through its own calls and by reading the same path with a
// separate stream. Each fixture test gets a new file in a temporary directory, opened before the
// test and closed after it. Writes move the state from clean to written, a flush takes it to
// flushed and a sync from there back to clean. A successful call returns null; otherwise it
// returns an error stack.
class ZrFileParallel : public ::testing::Test {
protected:
    void SetUp() override {
        name = dir.file("data");
        ASSERT_EQ(zr_file_parallel_open(nullptr, &file, name.c_str(),
                                        FILE_READ_WRITE | FILE_CREATE | FILE_BINARY),
                  nullptr);
    }
    void TearDown() override {
        // Runs even when the open in SetUp failed, and then there is nothing to close.
        if (file != nullptr) {
            EXPECT_EQ(zr_file_parallel_close(file), nullptr);
        }
    }
    // Opens the path afresh on each call, so it sees what has reached the system, including writes
    // not yet flushed.
    std::string contents() const {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    uint64_t length() {
        uint64_t n = 0;
        EXPECT_EQ(zr_file_parallel_get_length(file, &n), nullptr);
        return n;
    }
    korvane_test::TempDir dir;
    std::string name;
    zr_file_parallel_t *file = nullptr;
};

TEST_F(ZrFileParallel, WritesReadsAndZeroRanges) {
    EXPECT_EQ(file->state.load(), ZR_FILE_PARALLEL_CLEAN);
    uint64_t written = 0;
    ASSERT_EQ(zr_file_parallel_write_at(file, "abcd", 4, 10, &written), nullptr);
    // The count includes the filled gap: 10 zeros and 4 bytes of data.
    EXPECT_EQ(written, 14u);
    EXPECT_EQ(contents(), std::string(10, '\0') + "abcd");
    ASSERT_EQ(zr_file_parallel_write_at(file, "XY", 2, 11, &written), nullptr);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(contents(), std::string(10, '\0') + "aXYd");
    EXPECT_EQ(file->state.load(), ZR_FILE_PARALLEL_WRITTEN);

    char buffer[8] = {};
    uint32_t count = 0;
    // Only 3 of the 8 bytes asked for lie before the end at 14. A short read is not an error; the
    // count tells how much of the buffer is filled.
    ASSERT_EQ(zr_file_parallel_read_at(file, buffer, 11, sizeof buffer, &count), nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buffer, count), "XYd");

    struct row {
        uint64_t offset, n;
        int extend;
        int64_t written;
        uint64_t length;
        std::string after;
    };
    const std::string base = std::string(10, '\0') + "aXYd";
    // The rows run in order on one file, so each starts from what the one before left. The third
    // asks for 100 bytes from 12 but clears only the 2 up to the end at 14. The fourth may extend:
    // 3 bytes from 13 move the end to 16.
    const row rows[] = {
        {14, 5, 0, 0, 14, base}, // at the end: nothing
        {20, 5, 0, 0, 14, base}, // beyond it: nothing
        {12, 100, 0, 2, 14, std::string(10, '\0') + "aX" + std::string(2, '\0')}, // clipped
        {13, 3, 1, 3, 16, std::string(16, '\0').replace(10, 2, "aX")},            // extends
    };
    for (const row &r : rows) {
        // A value no row expects, so a count that was never stored is noticed.
        int64_t zeros = -7;
        uint64_t reported = 0;
        ASSERT_EQ(zr_file_parallel_zero_range(file, r.offset, r.n, r.extend, &zeros, &reported),
                  nullptr);
        EXPECT_EQ(zeros, r.written) << r.offset;
        EXPECT_EQ(reported, r.length) << r.offset;
        EXPECT_EQ(contents(), r.after) << r.offset;
    }

    int64_t extended = 0;
    // Both calls take a number of bytes, not a new length: 16 + 4 = 20, then 20 - 6 = 14.
    ASSERT_EQ(zr_file_parallel_extend(file, 4, &extended), nullptr);
    EXPECT_EQ(length(), 20u);
    ASSERT_EQ(zr_file_parallel_reduce(file, 6), nullptr);
    EXPECT_EQ(length(), 14u);
    EXPECT_STREQ(zr_file_parallel_name(file), name.c_str());
}

TEST_F(ZrFileParallel, FlushAndSyncFollowTheWrites) {
    // Clean: neither does anything.
    EXPECT_EQ(zr_file_parallel_flush(file), nullptr);
    EXPECT_EQ(zr_file_parallel_sync(file), nullptr);
    EXPECT_EQ(file->state.load(), ZR_FILE_PARALLEL_CLEAN);
    uint64_t written = 0;
    ASSERT_EQ(zr_file_parallel_write_at(file, "x", 1, 0, &written), nullptr);
    // Written: a sync leaves it written (a later flush is still owed).
    EXPECT_EQ(zr_file_parallel_sync(file), nullptr);
    EXPECT_EQ(file->state.load(), ZR_FILE_PARALLEL_WRITTEN);
    EXPECT_EQ(zr_file_parallel_flush(file), nullptr);
    EXPECT_EQ(file->state.load(), ZR_FILE_PARALLEL_FLUSHED);
    // Only a sync that follows a flush makes the file clean again; the earlier one, without a
    // flush, did not.
    EXPECT_EQ(zr_file_parallel_sync(file), nullptr);
    EXPECT_EQ(file->state.load(), ZR_FILE_PARALLEL_CLEAN);

    // A file removed under it is made again by the reconstruction, which leaves it clean.
    ASSERT_EQ(zr_file_parallel_write_at(file, "y", 1, 0, &written), nullptr);
    // Removes the name while the file is still open, so the handle outlives the directory entry.
    ASSERT_EQ(unlink(name.c_str()), 0);
    uint32_t done = 0;
    EXPECT_EQ(zr_file_parallel_reconstruct(file, &done), nullptr);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(file->state.load(), ZR_FILE_PARALLEL_CLEAN);
}

TEST(ZrFileParallelOpen, FailureAnswersOnlyTheError) {
    korvane_test::TempDir dir;
    // A pointer that is not null, to show that a failed open clears it and does not leave the
    // caller's old value. It is never dereferenced.
    zr_file_parallel_t *file = reinterpret_cast<zr_file_parallel_t *>(1);
    // The directory "missing" does not exist, so the open must fail.
    zr_errstack_t *error = zr_file_parallel_open(nullptr, &file, dir.file("missing/x").c_str(),
                                                 FILE_READ_ONLY | FILE_BINARY);
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(file, nullptr);
    zr_errstack_destroy(error);

    zr_test::assert_capture capture;
    zr_file_parallel_check(nullptr);
    EXPECT_EQ(capture.only(), "NULL Parallel File!");
}

} // namespace
