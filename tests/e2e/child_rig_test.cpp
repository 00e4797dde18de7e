// The time limits of the test rig: a child process of a test that never ends is killed at its
// limit and reported, and a test that runs past the limit of a test stops its program with its
// name, so that a hang fails at once instead of holding the whole run until the test runner
// gives up.
#include "tests/support/process.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

int status_of_stuck_child = -1;

void run_stuck_child() {
    status_of_stuck_child = korvane_test::run_in_child_beside(
        [] {
            for (;;)
                ::pause();
        },
        [] {}, 300);
}

TEST(ChildRig, AChildThatNeverEndsIsKilledAtItsLimitAndReported) {
    EXPECT_NONFATAL_FAILURE(run_stuck_child(), "was still running after 300 ms");
    EXPECT_EQ(status_of_stuck_child, 128 + SIGKILL);
}

TEST(ChildRig, ATestPastItsLimitStopsItsProgramWithItsName) {
    if (std::getenv("KORVANE_TEST_LIMIT_SECONDS") != nullptr) {
        ::sleep(60); // the run of this test below, with a limit of one second
        return;
    }
    korvane_test::ProcessResult r = korvane_test::run_process(
        {"/proc/self/exe", "--gtest_filter=ChildRig.ATestPastItsLimitStopsItsProgramWithItsName"},
        {"KORVANE_TEST_LIMIT_SECONDS=1"}, 50000);
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.out << r.err;
    EXPECT_NE(r.err.find("ChildRig.ATestPastItsLimitStopsItsProgramWithItsName was still running "
                         "after 1 s"),
              std::string::npos)
        << r.err;
}

} // namespace
