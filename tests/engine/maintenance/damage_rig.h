// Helpers of the tests that damage a pool's files one kind at a time: each case runs in a child
// process, so that an assertion, a sanitizer report or a hang is that case's failure and not the
// whole program's, and the lines a case logged are searched for its finding.
#pragma once

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vd_damage_rig {

// Whether a line holds the text.
inline bool has(const std::vector<std::string> &lines, const std::string &text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    });
}

// Runs the case in a child and expects it to end well within two minutes.
template <typename F> void in_child(F run_case) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        run_case();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const int status = korvane_test::wait_for_child(pid, 120000);
    if (status == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, 0) << "1: a check failed (above); 128 + n: signal n; -2: a hang";
}

} // namespace vd_damage_rig
