// I/O statistics and the file wrappers: what each wrapper counts, with and without statistics,
// on success and on failure.
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_iostat.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

TEST(ZrIostat, AddersMergeAndReset) {
    iostat_t *a = iostat_create();
    // A change of 0 bytes is no operation, so only the -40 below is counted.
    iostat_add_size_change(a, 1, 0);
    EXPECT_EQ(a->size_change_operations, 0u);
    iostat_add_size_change(a, 1, -40);
    EXPECT_EQ(iostat_get_size_change(a), -40);
    EXPECT_EQ(a->size_change_operations, 1u);
    // Allocations and releases follow the same rule: with 0 bytes the given count is dropped, so
    // only the call with 10 bytes shows up.
    iostat_add_alloc_new(a, 1, 0);
    iostat_add_alloc_existing(a, 2, 10);
    iostat_add_unalloc(a, 3, 0);
    EXPECT_EQ(iostat_get_alloc_new_count(a), 0u);
    EXPECT_EQ(iostat_get_alloc_existing_count(a), 2u);
    EXPECT_EQ(iostat_get_alloc_bytes(a), 10u);
    EXPECT_EQ(iostat_get_unalloc_count(a), 0u);
    iostat_add_unused_alloc(a, -5);

    // Storage on the stack needs iostat_initialise before use, and no destroy.
    iostat_t b;
    iostat_initialise(&b);
    iostat_add_read(&b, 2, UINT64_MAX);
    // A read count of 0 still adds its bytes: UINT64_MAX + 2 wraps to 1, while the count stays 2.
    iostat_add_read(&b, 0, 2); // wraps modulo 2^64
    EXPECT_EQ(iostat_get_read_bytes(&b), 1u);
    iostat_merge(a, &b);
    // A NULL source is accepted and changes nothing.
    iostat_merge(a, nullptr);
    EXPECT_EQ(iostat_get_read_count(a), 2u);
    EXPECT_EQ(iostat_get_unused_alloc_bytes(a), -5);
    iostat_reset(a);
    EXPECT_EQ(iostat_get_read_count(a), 0u);
    // The reset clears the counters but must leave the guard in place.
    EXPECT_EQ(a->head_guard, IOSTAT_HEAD);
    // NULL statistics are allowed, which lets the wrappers run without counting.
    iostat_add_open(nullptr, 1);
    iostat_reset(nullptr);
    iostat_destroy(a);
}

TEST(ZrIostat, WrappersCountWhatTheyDid) {
    korvane_test::TempDir dir("zr_iostat");
    std::string name = dir.file("f");
    // The second pass makes the same calls with NULL statistics, so the wrappers must do their
    // work without them too. Both passes use the same file names, so the files already exist the
    // second time.
    for (bool counted : {true, false}) {
        iostat_t s;
        iostat_initialise(&s);
        iostat_t *stats = counted ? &s : nullptr;
        zr_file_t *f = nullptr;
        ASSERT_EQ(zr_wrapper_file_open(stats, nullptr, nullptr, &f, name.c_str(),
                                       FILE_READ_WRITE | FILE_CREATE | FILE_BINARY),
                  nullptr);
        int64_t written = 0;
        ASSERT_EQ(zr_wrapper_file_write(stats, nullptr, nullptr, f, "hello", 5, &written), nullptr);
        // Back to the start, since the write left the position behind the 5 bytes.
        ASSERT_EQ(zr_wrapper_file_seek(stats, nullptr, nullptr, f, 0, 0), nullptr);
        uint32_t got = 0;
        char buffer[16];
        ASSERT_EQ(zr_wrapper_file_read(stats, nullptr, nullptr, f, buffer, 16, &got), nullptr);
        // 16 bytes were asked for and 5 exist; a short read is a success and reports what it got.
        EXPECT_EQ(got, 5u);
        ASSERT_EQ(zr_wrapper_file_close(stats, nullptr, nullptr, f), nullptr);
        uint32_t exists = 0;
        ASSERT_EQ(zr_wrapper_file_exists(stats, nullptr, nullptr, name.c_str(), &exists), nullptr);
        ASSERT_EQ(zr_wrapper_file_load(stats, nullptr, nullptr, name.c_str(), buffer, 16, &got),
                  nullptr);
        std::string sized = dir.file("sized");
        ASSERT_EQ(zr_wrapper_file_create_allocated(stats, nullptr, nullptr, sized.c_str(), 4096,
                                                   ZR_FT_FILE, 1, 1),
                  nullptr);
        // Without statistics there is nothing to compare; the calls succeeding was the check.
        if (!counted)
            continue;
        EXPECT_EQ(iostat_get_open_count(&s), 3u);
        EXPECT_EQ(iostat_get_write_count(&s), 1u);
        EXPECT_EQ(iostat_get_write_bytes(&s), 5u);
        EXPECT_EQ(iostat_get_seek_count(&s), 1u);
        EXPECT_EQ(iostat_get_read_count(&s), 2u); // the read and one piece of the load
        // 5 bytes from the read and 5 from the load.
        EXPECT_EQ(iostat_get_read_bytes(&s), 10u);
        // Only the create with a given size counts here. The 5 bytes written to the other file
        // appear under writes alone.
        EXPECT_EQ(iostat_get_size_change(&s), 4096);
        EXPECT_EQ(iostat_get_alloc_new_count(&s), 1u);
        EXPECT_EQ(iostat_get_alloc_bytes(&s), 4096u);
    }
}

TEST(ZrIostat, FailuresStillCountAndGainContext) {
    korvane_test::TempDir dir("zr_iostat");
    iostat_t s;
    iostat_initialise(&s);
    std::string name = dir.file("w");
    // The temporary stream closes at the end of this statement, so the file exists before it is
    // opened below.
    std::ofstream(name) << "x";
    zr_file_t *f = nullptr;
    // Opened without the wrapper, so this does not enter the statistics.
    ASSERT_EQ(file_open(&f, name.c_str(), FILE_WRITE_ONLY | FILE_BINARY), nullptr);
    char buffer[4];
    uint32_t got = 7;
    zr_errstack_t *e = zr_wrapper_file_read(&s, nullptr, nullptr, f, buffer, 4, &got);
    ASSERT_NE(e, nullptr); // a write-only handle cannot read
    // The last line of the stack is the newest, the wrapper's own, added on top of the cause.
    EXPECT_EQ(std::string(zr_errstack_get_line(e, zr_errstack_get_depth(e) - 1)),
              "Error reading from file \"" + name + "\".");
    zr_errstack_destroy(e);
    // The attempt is counted although it failed, but with no bytes.
    EXPECT_EQ(iostat_get_read_count(&s), 1u);
    EXPECT_EQ(iostat_get_read_bytes(&s), 0u);
    ASSERT_EQ(file_close(f), nullptr);

    std::string missing = dir.file("missing");
    e = zr_wrapper_file_load(&s, nullptr, nullptr, missing.c_str(), buffer, 4, &got);
    EXPECT_EQ(std::string(zr_errstack_get_line(e, zr_errstack_get_depth(e) - 1)),
              "Error loading from file \"" + missing + "\".");
    zr_errstack_destroy(e);
    // The load of a file that does not exist counts as a read too, which takes the count from 1 to
    // 2.
    EXPECT_EQ(iostat_get_read_count(&s), 2u);
    e = zr_wrapper_file_delete(&s, nullptr, nullptr, missing.c_str(), missing.size(), ZR_FT_FILE);
    uint32_t depth = zr_errstack_get_depth(e);
    // The reference stands one line below the newest, hence depth - 2.
    EXPECT_STREQ(zr_errstack_get_line(e, depth - 2), "Internal reference #D41231BA.");
    zr_errstack_destroy(e);
}

TEST(ZrIostat, ParallelWrappersCountSeeksWritesAndRefusedAllocations) {
    korvane_test::TempDir dir("zr_iostat");
    std::string name = dir.file("p");
    iostat_t s;
    iostat_initialise(&s);
    zr_file_parallel_t *f = nullptr;
    ASSERT_EQ(zr_wrapper_file_parallel_open(&s, nullptr, nullptr, &f, name.c_str(),
                                            FILE_READ_WRITE | FILE_CREATE | FILE_BINARY),
              nullptr);
    uint64_t written = 0;
    // Writing 3 bytes at offset 10 of an empty file makes it 13 bytes long.
    ASSERT_EQ(zr_wrapper_file_parallel_write(&s, nullptr, nullptr, f, "abc", 3, 10, &written),
              nullptr);
    EXPECT_EQ(written, 13u); // the zeros before the offset count too
    char buffer[16];
    uint32_t got = 0;
    ASSERT_EQ(zr_wrapper_file_parallel_read(&s, nullptr, nullptr, f, buffer, 0, 16, &got), nullptr);
    EXPECT_EQ(got, 13u);
    // Takes 3 bytes off the end, so the length found below is 13 - 3 = 10.
    ASSERT_EQ(zr_wrapper_file_parallel_reduce(&s, nullptr, nullptr, f, 3), nullptr);
    // The refusal comes back as an error with a code, so a caller can tell it from other failures.
    zr_errstack_t *e = zr_wrapper_file_parallel_allocate(&s, nullptr, nullptr, f, 8192, 4096);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), ZR_FILE_UNSUPPORTED);
    zr_errstack_destroy(e);
    // Unlike the allocation, this reports success, even for a range beyond the end of the file.
    ASSERT_EQ(zr_wrapper_file_parallel_unallocate(&s, nullptr, nullptr, f, 8192, 4096), nullptr);
    uint64_t length = 0;
    ASSERT_EQ(zr_wrapper_file_parallel_get_length(&s, nullptr, nullptr, f, &length), nullptr);
    EXPECT_EQ(length, 10u);
    ASSERT_EQ(zr_wrapper_file_parallel_close(&s, nullptr, nullptr, f), nullptr);
    EXPECT_EQ(iostat_get_open_count(&s), 1u);
    EXPECT_EQ(iostat_get_write_bytes(&s), 13u);
    EXPECT_EQ(iostat_get_read_bytes(&s), 13u);
    // The test asks for no seek itself; these come from inside the wrappers.
    EXPECT_EQ(iostat_get_seek_count(&s), 3u);
    // Only the reduction is counted: the 13 bytes by which the write made the file grow are not a
    // size change here.
    EXPECT_EQ(iostat_get_size_change(&s), -3);
    // The refused allocation is counted with its full 4096 bytes, so these figures tell what was
    // asked for, not what was granted.
    EXPECT_EQ(iostat_get_alloc_existing_count(&s), 1u);
    EXPECT_EQ(iostat_get_alloc_bytes(&s), 4096u);
    EXPECT_EQ(iostat_get_unalloc_bytes(&s), 4096u);
}

} // namespace
