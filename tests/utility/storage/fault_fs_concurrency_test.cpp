// The fault layer under a parallel file written by several threads: the shadow takes every
// write, so what survives a crash is exactly what was synced.
#include "tests/support/fault_fs/fault_fs.h"

#include "utility/core/zr_iostat.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

// Four threads fill one file with interleaved 512-byte blocks twice, first with the letters a to d
// and then with k to n, and only the first round is followed by a sync. The crash comes while the
// file is still open, and after recovery the bytes must be those of the first round alone.
TEST(FaultFsConcurrency, ThreadsWritingOneFileLeaveWhatWasSyncedAfterACrash) {
    korvane_test::TempDir dir("fault_fs");
    ffs::layer fs(dir.path());
    zr_file_parallel_t *file = nullptr;
    ASSERT_ZR_OK(zr_wrapper_file_parallel_open(nullptr, nullptr, nullptr, &file,
                                               dir.file("f").c_str(),
                                               FILE_READ_WRITE | FILE_CREATE | FILE_BINARY));
    constexpr uint32_t threads = 4, blocks = 32, block = 512;
    // Block b of thread t goes to (b * 4 + t) * 512, so no two threads touch the same bytes: block
    // 2 of thread 1 lands at 9 * 512 = 4608.
    auto writer = [&](uint32_t t, char fill) {
        std::string bytes(block, fill + static_cast<char>(t));
        for (uint32_t b = 0; b < blocks; ++b) {
            uint64_t written = 0;
            EXPECT_ZR_OK(
                zr_wrapper_file_parallel_write(nullptr, nullptr, nullptr, file, bytes.data(), block,
                                               (uint64_t(b) * threads + t) * block, &written));
        }
    };
    auto all = [&](char fill) {
        std::vector<std::thread> pool;
        for (uint32_t t = 0; t < threads; ++t)
            pool.emplace_back(writer, t, fill);
        for (std::thread &th : pool)
            th.join();
    };
    all('a');
    EXPECT_ZR_OK(zr_wrapper_file_parallel_sync(nullptr, nullptr, nullptr, file));
    all('k'); // never synced
    fs.crash_now();
    EXPECT_ZR_CODE(zr_wrapper_file_parallel_close(nullptr, nullptr, nullptr, file), 50000);
    fs.recover();

    // The blocks in file order, 32 rounds of a, b, c, d, which makes 65536 bytes; a single
    // surviving k to n block would differ.
    std::string expected;
    for (uint32_t b = 0; b < blocks; ++b)
        for (uint32_t t = 0; t < threads; ++t)
            expected += std::string(block, static_cast<char>('a' + t));
    EXPECT_EQ(ffs::read_file(dir.file("f")), expected);
}

} // namespace
