// Parallel files under several threads: positioned writes and reads of many threads, with
// flushes and syncs between them, never mix up each other's positions.
#include "utility/core/zr_file_parallel.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Runs six threads against one open parallel file, each writing blocks of its own letter at its
// own offsets and reading them straight back. Errors are counted per thread and checked after the
// joins, and the final length shows that no block is missing at the end. Each call may return an
// error stack the caller owns; drop releases it and accepts null.
void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

TEST(ZrFileParallelConcurrency, PositionedWritesAndReadsStayApart) {
    korvane_test::TempDir dir;
    zr_file_parallel_t *file = nullptr;
    ASSERT_EQ(zr_file_parallel_open(nullptr, &file, dir.file("shared").c_str(),
                                    FILE_READ_WRITE | FILE_CREATE | FILE_BINARY),
              nullptr);
    constexpr int threads = 6, blocks = 60, block = 512;
    std::vector<std::thread> workers;
    // One slot per thread, so the counts need no lock.
    std::vector<int> bad(threads, 0);
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        workers.emplace_back([&, t] {
            std::string mine(block, static_cast<char>('a' + t));
            for (int b = 0; b < blocks; ++b) {
                // Blocks interleave across threads, and writes land beyond the end as well.
                uint64_t offset = uint64_t(b * threads + t) * block;
                uint64_t written = 0;
                zr_errstack_t *error =
                    zr_file_parallel_write_at(file, mine.data(), block, offset, &written);
                if (error != nullptr)
                    ++bad[t];
                drop(error);
                std::string back(block, '\0');
                uint32_t count = 0;
                error = zr_file_parallel_read_at(file, back.data(), offset, block, &count);
                if (error != nullptr || count != block || back != mine)
                    ++bad[t];
                drop(error);
                if (b % 10 == 0) {
                    drop(zr_file_parallel_flush(file));
                    drop(zr_file_parallel_sync(file));
                }
            }
        });
    }
    for (auto &w : workers)
        w.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(bad[t], 0) << t;
    uint64_t length = 0;
    EXPECT_EQ(zr_file_parallel_get_length(file, &length), nullptr);
    // 6 threads x 60 blocks x 512 bytes = 184320.
    EXPECT_EQ(length, uint64_t(threads) * blocks * block);
    EXPECT_EQ(zr_file_parallel_close(file), nullptr);
}

} // namespace
