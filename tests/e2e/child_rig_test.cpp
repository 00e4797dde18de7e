// The rig that runs plugin sessions in child processes: a child that never ends is killed at
// its time limit and reported, so that a hang fails its test at once instead of holding the
// whole run until the test runner gives up.
#include "tests/support/testsupport.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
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

} // namespace
