// A plugin session in a child process with a scripted peer served meanwhile by the parent's own
// thread: forking while another thread of the test runs could hand the child a lock that thread
// held (the allocator's, under the sanitizers), and the child would wait for it forever.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace korvane_test {

// Runs child in a forked process and peer in this one at the same time; answers the child's
// exit status as run_in_child does.
inline int run_in_child_beside(const std::function<void()> &child,
                               const std::function<void()> &peer) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = 0;
        try {
            child();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (...) {
            code = 2;
        }
        std::fflush(nullptr);
        _exit(code);
    }
    peer();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace korvane_test
