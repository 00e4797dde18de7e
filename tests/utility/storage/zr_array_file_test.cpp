// Array files: reads past the end give zeros, writes past it fill the gap, the allocation runs
// ahead of the length with the unused bytes counted, and a failed sync is never forgotten.
#include "utility/storage/zr_array_file.h"

#include "utility/core/zr_filemisc.h"

#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "tests/utility/storage/disk_heap_test_support.h"

#include <functional>

namespace {

namespace ffs = korvane_test::fault_fs;
using dh_test::captured_log;

// The block size used throughout these tests. The literal 488 and 512 in the trimming row follow
// from it, so changing it means reworking that row.
constexpr uint32_t B = 512;

// The destructor body runs before the members are destroyed, so the array file is closed while its
// directory still exists. dir must stay declared before path, whose initializer uses it.
struct array_file_case {
    korvane_test::TempDir dir{"array_file"};
    std::string path = dir.file("a.dat");
    zr_array_file_t *file = nullptr;

    // A file of the given bytes, opened as an array file.
    explicit array_file_case(const std::string &bytes = "") {
        // The bytes go to disk before the open, so the array file starts with their length. A
        // failed open is recorded without leaving the constructor, which is why the destructor
        // checks for null.
        ffs::write_file(path, bytes);
        EXPECT_ZR_OK(zr_array_file_create(path.c_str(), B, 0, 1, nullptr, &file));
    }
    ~array_file_case() {
        if (file != nullptr) {
            EXPECT_ZR_OK(zr_array_file_destroy(file, nullptr, nullptr));
        }
    }
    // Reads by path, not through the array file, so expectations see what is on disk and not the
    // length the array file has recorded.
    std::string bytes() const { return ffs::read_file(path); }
};

TEST(ZrArrayFile, EdgeCases) {
    struct row {
        const char *name;
        std::string content; // of the file when it is opened
        // A failing ASSERT inside returns from this function only, so the remaining rows still
        // run.
        std::function<void(array_file_case &)> run;
    };
    const std::string two_blocks(2 * B, 'a');
    const row rows[] = {
        {"1000 bytes: one whole block, and trimming cuts 488", std::string(1000, 'a'),
         [](array_file_case &c) {
             uint64_t blocks = 0;
             // Starts at 1 so that the expected 0 must come from the call: 1000 bytes are one
             // block of 512 and a rest of 488.
             uint32_t complete = 1;
             ASSERT_ZR_OK(zr_array_file_refresh_length(c.file, &blocks, &complete));
             EXPECT_EQ(blocks, 1u);
             EXPECT_EQ(complete, 0u);
             uint32_t trimmed = 0;
             uint64_t cut = 0;
             ASSERT_ZR_OK(zr_array_file_trim_partial_block(c.file, nullptr, &trimmed, &cut));
             EXPECT_EQ(trimmed, 1u);
             EXPECT_EQ(cut, 488u);
             EXPECT_EQ(c.bytes().size(), 512u);
         }},
        {"reading past the end inside the allocation gives zeros", two_blocks,
         [](array_file_case &c) {
             // The file holds blocks 0 and 1 and the allocation reaches block 7, so block 5 is
             // past the end yet in bounds. The buffer starts as x, so the zeros must come from the
             // read.
             ASSERT_ZR_OK(zr_array_file_set_allocation(c.file, nullptr, 8));
             std::string block(B, 'x');
             // On input, 0 makes a short read an error and 1 tolerates it. It stays 0 here because
             // reading past the recorded end does not count as a short read.
             uint32_t flag = 0;
             ASSERT_ZR_OK(zr_array_file_read(c.file, nullptr, 5, 1, &flag, block.data()));
             EXPECT_EQ(block, std::string(B, '\0'));
             EXPECT_EQ(flag, 0u);
         }},
        {"a short read inside the file fails unless tolerated", two_blocks,
         [](array_file_case &c) {
             // The array file still records 1024 bytes while the disk holds 256, so block 1 is
             // inside the recorded length but has no data behind it.
             ffs::set_length(c.path, B / 2); // cut behind the array file's back
             std::string block(B, 'x');
             uint32_t flag = 0;
             zr_errstack_t *error = zr_array_file_read(c.file, nullptr, 1, 1, &flag, block.data());
             EXPECT_TRUE(dh_test::has_line(error, "Short read."));
             EXPECT_ZR_CODE(error, ZR_ERRSTACK_NO_CODE);
             flag = 1;
             // Block 0 gets the 256 bytes that remain and zeros for the rest, and the flag comes
             // back as 1.
             ASSERT_ZR_OK(zr_array_file_read(c.file, nullptr, 0, 1, &flag, block.data()));
             EXPECT_EQ(flag, 1u);
             EXPECT_EQ(block, std::string(B / 2, 'a') + std::string(B / 2, '\0'));
         }},
        {"a write past the allocation is an assertion", two_blocks,
         [](array_file_case &c) {
             // Catches the assertion message, so the write returns and may hand back an error that
             // has to be destroyed.
             zr_test::assert_capture asserts;
             std::string block(B, 'w');
             // The allocation starts as the file's size rounded up to the volume's unit.
             uint64_t past = zr_array_file_get_allocated_block_count(c.file);
             zr_errstack_t *ignored = zr_array_file_write(c.file, nullptr, past, 1, block.data());
             if (ignored != nullptr)
                 zr_errstack_destroy(ignored);
             EXPECT_EQ(asserts.message(), "IO out of bounds.");
         }},
        {"writing block 10 fills blocks 2 to 9 with zeros", two_blocks,
         [](array_file_case &c) {
             // Block 10 must be inside the allocation before it can be written. The write then
             // sets the length to 11 blocks, 2 old, 8 zero and 1 new, not to the 16 allocated.
             ASSERT_ZR_OK(zr_array_file_set_allocation(c.file, nullptr, 16));
             std::string block(B, 'w');
             ASSERT_ZR_OK(zr_array_file_write(c.file, nullptr, 10, 1, block.data()));
             EXPECT_EQ(zr_array_file_get_block_count(c.file), 11u);
             EXPECT_EQ(c.bytes(), std::string(2 * B, 'a') + std::string(8 * B, '\0') + block);
         }},
        {"an allocation change below 0 blocks empties the file", two_blocks,
         [](array_file_case &c) {
             // The change is clamped at 0 blocks rather than wrapping round. Shrinking this way
             // also cuts the file, whereas zr_array_file_set_allocation in the next row keeps the
             // data.
             ASSERT_ZR_OK(zr_array_file_change_allocation(c.file, nullptr, -100, 0));
             EXPECT_EQ(zr_array_file_get_allocated_block_count(c.file), 0u);
             EXPECT_EQ(zr_array_file_get_length(c.file), 0u);
             EXPECT_EQ(c.bytes(), "");
         }},
        {"an allocation below the length stops at the length", std::string(2 * B + 100, 'a'),
         [](array_file_case &c) {
             // One block would be 512 bytes, but the file has 1124, so the allocation stops at
             // exactly 1124 bytes without rounding to a whole block.
             ASSERT_ZR_OK(zr_array_file_set_allocation(c.file, nullptr, 1));
             EXPECT_EQ(c.file->allocated, 2u * B + 100);
         }},
        {"the last used block", std::string(2 * B + 50, '\0').append(1, 'z').append(49, '\0'),
         [](array_file_case &c) {
             uint64_t last = 0;
             // The z is byte 1074, in block 2, which spans bytes 1024 to 1123. A bound of 10 past
             // the end still finds it, while the bound of 1 below leaves only zero blocks.
             ASSERT_ZR_OK(zr_array_file_find_last_used_block(c.file, nullptr, 10, &last));
             EXPECT_EQ(last, 2u) << "the partial last block holds the one nonzero byte";
             ASSERT_ZR_OK(zr_array_file_find_last_used_block(c.file, nullptr, 1, &last));
             EXPECT_EQ(last, ZR_ARRAY_FILE_NO_BLOCK);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own directory and file. The case is destroyed before the trace, so an
        // error on closing is still reported under the row's name.
        array_file_case c(r.content);
        r.run(c);
    }
}

TEST(ZrArrayFile, AllZeroBlocksHaveNoLastUsedBlock) {
    array_file_case c(std::string(3 * B, '\0'));
    // 0 is a valid block number, so the expected value must have been written by the call.
    uint64_t last = 0;
    ASSERT_ZR_OK(zr_array_file_find_last_used_block(c.file, nullptr, 2, &last));
    EXPECT_EQ(last, ZR_ARRAY_FILE_NO_BLOCK);
}

TEST(ZrArrayFile, ClosingAFileWhoseNameWasRemovedWritesItBack) {
    array_file_case c(std::string(B, 'k'));
    // On POSIX, removing the name leaves the contents reachable through the file that is already
    // open.
    ASSERT_EQ(unlink(c.path.c_str()), 0);
    captured_log log;
    // c.file stays set after the close, so the destructor still calls zr_array_file_destroy on it
    // and expects success.
    ASSERT_ZR_OK(zr_array_file_close(c.file, nullptr, log.log()));
    EXPECT_TRUE(log.has("Successfully reconstructed \"" + c.path + "\"."));
    EXPECT_EQ(c.bytes(), std::string(B, 'k'));
}

TEST(ZrArrayFile, UnusedAllocationOverThreeFilesIsZeroOnceTheyClose) {
    korvane_test::TempDir dir("array_file");
    iostat_t *stats = iostat_create();
    zr_array_file_t *files[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::string path = dir.file("f" + std::to_string(i));
        ASSERT_ZR_OK(zr_array_file_create_file(stats, path.c_str(), B, 4));
        ASSERT_ZR_OK(zr_array_file_create(path.c_str(), B, 0, 1, stats, &files[i]));
    }
    std::string block(B, 'd');
    // Writing block 2 makes the length 3 of 8 allocated blocks. File 1 below reaches length 2 of
    // 5.
    ASSERT_ZR_OK(zr_array_file_change_allocation(files[0], stats, 8, 0));
    ASSERT_ZR_OK(zr_array_file_write(files[0], stats, 2, 1, block.data()));
    ASSERT_ZR_OK(zr_array_file_set_allocation(files[1], stats, 5));
    ASSERT_ZR_OK(zr_array_file_write(files[1], stats, 1, 1, block.data()));
    ASSERT_ZR_OK(zr_array_file_change_allocation(files[2], stats, 3, 0));
    ASSERT_ZR_OK(zr_array_file_zero(files[2], stats, 0, 2, 1));
    // The allocation falls from 3 blocks to 1, which cuts the zeroed part and leaves nothing
    // unused. The three files then add up to 5 + 3 + 0 blocks, or 4096 bytes.
    ASSERT_ZR_OK(zr_array_file_change_allocation(files[2], stats, -2, 0));
    // 8 - 3 blocks, 5 - 2, and none where the shrunk allocation cut the file.
    EXPECT_EQ(iostat_get_unused_alloc_bytes(stats), (8 - 3) * B + (5 - 2) * B);
    // Each file takes its own share back out of the shared counter, so stats must outlive them.
    for (zr_array_file_t *f : files)
        ASSERT_ZR_OK(zr_array_file_destroy(f, stats, nullptr));
    EXPECT_EQ(iostat_get_unused_alloc_bytes(stats), 0);
    iostat_destroy(stats);
}

TEST(ZrArrayFile, ASyncThatFailedFailsEveryLaterSyncAndTheClose) {
    korvane_test::TempDir dir("array_file");
    std::string path = dir.file("a.dat");
    ffs::write_file(path, "");
    ffs::layer fs(dir.path());
    // Held directly and not in an array_file_case, whose destructor expects the destroy to
    // succeed.
    zr_array_file_t *file = nullptr;
    ASSERT_ZR_OK(zr_array_file_create(path.c_str(), B, 0, 1, nullptr, &file));
    ASSERT_ZR_OK(zr_array_file_change_allocation(file, nullptr, 2, 0));
    std::string block(B, 's');
    ASSERT_ZR_OK(zr_array_file_write(file, nullptr, 0, 1, block.data()));
    fs.inject({ffs::kind::sync, 1, EIO});
    EXPECT_ZR_CODE(zr_array_file_sync(file), 50000);
    ASSERT_ZR_OK(zr_array_file_write(file, nullptr, 1, 1, block.data()));
    // After a failed fsync Linux may mark the unwritten pages clean, so a later fsync can succeed
    // although data was lost. The failure therefore has to stick to the file, even though the
    // write in between succeeds.
    EXPECT_ZR_CODE(zr_array_file_sync(file), 50000);
    EXPECT_ZR_CODE(zr_array_file_destroy(file, nullptr, nullptr), 50000);
}

} // namespace
