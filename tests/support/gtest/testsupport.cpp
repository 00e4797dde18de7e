// The GoogleTest side of the test rig: child processes with a time limit, and the time limit of
// every test.
#include "tests/support/testsupport.h"

#include "tests/support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace korvane_test {

namespace {

// The stacks of a process that is stuck, for the failure report, when gdb is at hand.
std::string stacks_of(pid_t pid) {
    if (::access("/usr/bin/gdb", X_OK) != 0)
        return "(no gdb to show the stacks)";
    ProcessResult r = run_process({"/usr/bin/gdb", "-p", std::to_string(pid), "-batch", "-nx",
                                   "-ex", "thread apply all bt 30"},
                                  {}, 30000);
    return r.out + r.err;
}

// Waits for the child at most limit_ms; a child still running then is killed.
int wait_child(pid_t pid, int limit_ms) {
    int status = wait_for_child(pid, limit_ms);
    if (status != -2)
        return status;
    std::string stacks = stacks_of(pid);
    ::kill(pid, SIGKILL);
    wait_for_child(pid, 10000);
    ADD_FAILURE() << "the child process " << pid << " was still running after " << limit_ms
                  << " ms and was killed; its threads stood here:\n"
                  << stacks;
    return 128 + SIGKILL;
}

} // namespace

int run_in_child_beside(const std::function<void()> &child, const std::function<void()> &peer,
                        int limit_ms) {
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
    if (peer)
        peer();
    return wait_child(pid, limit_ms);
}

int run_in_child(const std::function<void()> &fn, int limit_ms) {
    return run_in_child_beside(fn, nullptr, limit_ms);
}

namespace {

// The time limit of each test: an alarm set when it starts and cleared when it ends. All the
// handler needs is made beforehand, since it runs in a signal handler.
class TestWatchdog : public ::testing::EmptyTestEventListener {
public:
    TestWatchdog() {
        std::snprintf(pid_, sizeof pid_, "%d", int(getpid()));
        has_gdb_ = ::access(gdb_, X_OK) == 0;
        if (const char *v = std::getenv("KORVANE_TEST_LIMIT_SECONDS"); v != nullptr && *v != '\0')
            limit_ = unsigned(std::strtoul(v, nullptr, 10));
        struct sigaction sa = {};
        sa.sa_handler = &TestWatchdog::expired;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
    }
    void OnTestStart(const ::testing::TestInfo &info) override {
        std::snprintf(name_, sizeof name_, "%s.%s", info.test_suite_name(), info.name());
        alarm(limit_);
    }
    void OnTestEnd(const ::testing::TestInfo &) override { alarm(0); }

private:
    static void expired(int) {
        char line[400];
        int n = std::snprintf(line, sizeof line,
                              "\n%s was still running after %u s and is stopped; the stacks of "
                              "its threads:\n",
                              name_, limit_);
        ssize_t w = ::write(STDERR_FILENO, line, size_t(n));
        (void)w;
        if (has_gdb_) {
            char *argv[] = {const_cast<char *>(gdb_),
                            const_cast<char *>("-p"),
                            pid_,
                            const_cast<char *>("-batch"),
                            const_cast<char *>("-nx"),
                            const_cast<char *>("-ex"),
                            const_cast<char *>("thread apply all bt 30"),
                            nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, gdb_, nullptr, nullptr, argv, environ) == 0) {
                int status = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
        signal(SIGABRT, SIG_DFL);
        abort();
    }

    static inline char name_[300] = "a test";
    static inline char pid_[16] = "";
    static inline bool has_gdb_ = false;
    static inline unsigned limit_ = test_limit_seconds;
    static constexpr const char *gdb_ = "/usr/bin/gdb";
};

// Every test program that links these fixtures gets the limit, and fails a test whose zulsim
// did not stop cleanly.
const bool watchdog_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestWatchdog);
    set_zulsim_stop_reporter([](const std::string &text) { ADD_FAILURE() << text; });
    return true;
}();

} // namespace

} // namespace korvane_test
