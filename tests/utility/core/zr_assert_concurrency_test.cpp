// Nesting of assertions is per thread: a second thread that asserts while the first thread's
// handler runs gets the installed handler and an ordinary report.
#include "utility/core/zr_assert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex reports_mutex;
std::vector<std::string> reports;
std::atomic<bool> first_inside{false};
std::atomic<bool> second_done{false};

int slow_handler(const char *report) {
    {
        std::lock_guard<std::mutex> lock(reports_mutex);
        reports.push_back(report);
    }
    if (std::string(report).rfind("first", 0) == 0) {
        first_inside = true;
        while (!second_done)
            std::this_thread::yield();
    }
    return 0;
}

TEST(ZrAssertConcurrency, AssertionOnAnotherThreadDuringAHandlerIsNotNested) {
    zr_assert_set_handler(slow_handler);
    std::thread first([] { zr_assert_fail(nullptr, "", 0, "first"); });
    while (!first_inside)
        std::this_thread::yield();
    std::thread second([] {
        zr_assert_fail(nullptr, "", 0, "second");
        second_done = true;
    });
    second.join();
    first.join();
    EXPECT_EQ(zr_assert_get_handler(), &slow_handler);
    zr_assert_set_handler(nullptr);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].rfind("second\n", 0), 0u);
    EXPECT_EQ(reports[1].find("Switching over"), std::string::npos);
}

} // namespace
