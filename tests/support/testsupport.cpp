// Shared test fixtures: temporary folders and loopback address claims.
#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <ftw.h>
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

namespace korvane_test {

static std::string tmp_root() {
    const char *t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

TempDir::TempDir(const char *tag) {
    std::string templ = tmp_root() + "/" + tag + ".XXXXXX";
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
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return addr; // fd stays open: the claim lasts as long as this process
        ::close(fd);
    }
    throw std::runtime_error("no free loopback address");
}

int run_in_child(const std::function<void()> &fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = 0;
        try {
            fn();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (...) {
            code = 2;
        }
        std::fflush(nullptr);
        _exit(code);
    }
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
