// The monotonic clock and the scaled sleep of long fixed waits.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

TEST(Clock, MonotonicAndConsistent) {
    uint64_t ns0 = korvane_clock_ns();
    uint64_t ms0 = korvane_clock_ms();
    uint64_t ns1 = korvane_clock_ns();
    EXPECT_LE(ns0, ns1);
    EXPECT_LE(ns0 / 1000000, ms0);
    EXPECT_LE(ms0, ns1 / 1000000);
}

TEST(TimeScale, ParseTable) {
    struct Case {
        const char *text;
        double scale;
    } cases[] = {
        {nullptr, 1.0}, {"", 1.0},     {"0.001", 0.001}, {"1", 1.0},   {"0.5", 0.5},
        {"0", 1.0},     {"-0.5", 1.0}, {"2", 1.0},       {"abc", 1.0}, {"0.1x", 1.0},
        {"nan", 1.0},   {"inf", 1.0},  {"1e-3", 0.001},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(korvane_parse_time_scale(c.text), c.scale) << (c.text ? c.text : "NULL");
}

// The scale is read once per process, so this test runs its checks in a fresh copy of the test
// program started with the variable set.
TEST(TimeScale, ShortensLongWaitsInAFreshProcess) {
    if (std::getenv("KORVANE_CLOCK_TEST_CHILD")) {
        EXPECT_DOUBLE_EQ(korvane_time_scale(), 0.001);
        EXPECT_EQ(korvane_scaled_ms(10000), 10u);
        EXPECT_EQ(korvane_scaled_ms(1), 1u); // a wait never vanishes
        EXPECT_EQ(korvane_scaled_ms(0), 0u);
        // A bound for a peer keeps the floor: scaled, but never below 5 s nor above itself.
        EXPECT_EQ(korvane_scaled_bound_ms(600000), 5000u);
        EXPECT_EQ(korvane_scaled_bound_ms(10000000), 10000u);
        EXPECT_EQ(korvane_scaled_bound_ms(3000), 3000u);
        EXPECT_EQ(korvane_scaled_bound_ms(0), 0u);
        uint64_t t0 = korvane_clock_ms();
        korvane_sleep_ms(5000);
        uint64_t took = korvane_clock_ms() - t0;
        EXPECT_GE(took, 5u);
        EXPECT_LT(took, 2000u);
        // Changing the variable later has no effect: it was read once.
        setenv("KORVANE_TEST_TIME_SCALE", "1", 1);
        EXPECT_EQ(korvane_scaled_ms(10000), 10u);
        return;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("KORVANE_CLOCK_TEST_CHILD", "1", 1);
        setenv("KORVANE_TEST_TIME_SCALE", "0.001", 1);
        execl("/proc/self/exe", "clock_test",
              "--gtest_filter=TimeScale.ShortensLongWaitsInAFreshProcess", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TimeScale, UnsetMeansRealTime) {
    // This process was not started with a scale (ctest sets none).
    if (std::getenv("KORVANE_TEST_TIME_SCALE"))
        GTEST_SKIP() << "a time scale is set for this run";
    EXPECT_EQ(korvane_scaled_ms(1234), 1234u);
    EXPECT_EQ(korvane_scaled_bound_ms(600000), 600000u);
    uint64_t t0 = korvane_clock_ns();
    korvane_sleep_ms(20);
    EXPECT_GE(korvane_clock_ns() - t0, 20000000u);
}
