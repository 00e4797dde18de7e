// Shared test fixtures: temporary folders, loopback address claims and child processes with a
// time limit.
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

// Gives tests a folder that goes away with its object, a loopback address claimed through a lock,
// and forked children whose outcome comes back as an exit status. Two time limits work side by
// side: the parent bounds the child it waits for, and a SIGALRM alarm bounds a test in the process
// that runs it. fork does not pass a pending alarm on, so a child is held to the parent's limit
// alone. Both limits have gdb show the stacks before they end a process, since nothing is left to
// inspect afterwards.
extern char **environ;

namespace korvane_test {

static std::string tmp_root() {
    const char *t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

TempDir::TempDir(const char *tag) {
    std::string templ = tmp_root() + "/" + tag + ".XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated
    // copy; the real path is read back from that copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = buf.data();
}

TempDir::~TempDir() {
    remove_tree(path_);
}

static int rm_entry(const char *p, const struct stat *, int, struct FTW *) {
    ::remove(p);
    return 0;
}

void remove_tree(const std::string &path) {
    // FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links, so a link goes and its target stays.
    nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string loopback_address() {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::string dir = tmp_root() + "/korvane-test-addresses";
    ::mkdir(dir.c_str(), 0777);
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> octet(1, 254);
    for (int attempt = 0; attempt < 10000; attempt++) {
        std::string addr = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) +
                           "." + std::to_string(octet(gen));
        std::string claim = dir + "/" + addr;
        int fd = ::open(claim.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        // Each open has a lock of its own, so a second call in this process is also refused an
        // address it already holds. LOCK_NB turns a taken address into another draw rather than a
        // wait.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return addr; // fd stays open: the claim lasts as long as this process
        ::close(fd);
    }
    throw std::runtime_error("no free loopback address");
}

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
    // Output still buffered here would be copied by fork and printed by both processes.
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
        // _exit skips the exit handlers and static destructors copied from the parent. It skips
        // the flush of stdio too, hence the one just before.
        _exit(code);
    }
    if (peer)
        peer();
    // The child's limit starts once the peer has returned, not at the fork.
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
        // A value that does not begin with a number reads as 0, and alarm(0) sets no alarm.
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
        // The longest text fits: 299 characters of name, 10 digits and 72 of fixed text make 381
        // of the 400 bytes, so n stays within line.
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
        // The default action is restored so that abort() ends the process without running a
        // handler set earlier.
        signal(SIGABRT, SIG_DFL);
        abort();
    }

    static inline char name_[300] = "a test";
    static inline char pid_[16] = "";
    static inline bool has_gdb_ = false;
    static inline unsigned limit_ = test_limit_seconds;
    static constexpr const char *gdb_ = "/usr/bin/gdb";
};

// Every test program that links these fixtures gets the limit.
const bool watchdog_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestWatchdog);
    return true;
}();

} // namespace

} // namespace korvane_test
