// The openssl tool as a background peer.
#include "tests/support/openssl_tool.h"

#include "tests/support/process.h"
#include "tests/support/tls_certs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts the openssl program with a pipe as its input and a file as its output, and lets a test
// talk to it through the two. send() writes into the pipe; output() reads the whole file afresh,
// and wait_for() repeats that until a text shows up. The destructor closes the pipe, then asks the
// process to end and reaps it.
extern char **environ;

namespace korvane_test {

OpensslTool::OpensslTool(std::vector<std::string> args) {
    args.insert(args.begin(), openssl_path());
    out_ = dir_.file("out");
    int in[2];
    // Close-on-exec keeps the pipe's own descriptors out of the tool. Only the copy on its
    // standard input stays open there, so closing stdin_ on this side ends its input.
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    stdin_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed start does not throw; pid_ of -1 tells the destructor that there is nothing to
    // signal or reap.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
}

OpensslTool::~OpensslTool() {
    ::close(stdin_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait_for_child(pid_, 10000);
    }
}

std::string OpensslTool::output() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool OpensslTool::wait_for(const std::string &text, int limit_ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (output().find(text) != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

void OpensslTool::send(const std::string &text) const {
    size_t done = 0;
    // A pipe may take only part of the text, so the rest is offered again.
    while (done < text.size()) {
        ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace korvane_test
