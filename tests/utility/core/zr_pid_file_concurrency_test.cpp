// PID files claimed and given up by many handles at once: never two owners at one time, even
// while owners remove the file on their way out.
#include "utility/core/zr_pid_file.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ZrPidFileConcurrency, OneOwnerAtATime) {
    korvane_test::TempDir dir;
    const std::string name = dir.file("engine.pid");
    std::atomic<int> owners{0};
    std::atomic<int> most{0};
    std::atomic<int> claims{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                uint32_t outcome = 0, pid = 0;
                zr_file_t *file = nullptr;
                zr_errstack_t *error = pid_file_lock(name.c_str(), nullptr, &outcome, &pid, &file);
                if (error != nullptr) {
                    // A claim that read the file before its owner wrote it fails to parse.
                    zr_errstack_destroy(error);
                    ++errors;
                    continue;
                }
                if (outcome != ZR_PID_FILE_OWNED)
                    continue;
                ++claims;
                int now = ++owners;
                for (int seen = most.load();
                     now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                // Long enough for a second claim to slip in if the file could be lost.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                --owners;
                zr_errstack_t *released = pid_file_unlock(file, nullptr);
                if (released != nullptr) {
                    zr_errstack_destroy(released);
                    ++errors;
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(claims.load(), 0);
}

} // namespace
