// Running the built programs from tests: spawn with output into files, bounded waits.
#include "tests/support/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts programs with their output in files, waits for them with a time limit and reads the files
// back. run_process() does this once for a command; ZulsimProcess keeps a server running, learns
// from its output file when it is ready, and can stop, kill and restart it. Both go through
// spawn() and wait_for_child(), whose answer -2 means that the child still runs. pid_ goes back to
// -1 once the server was stopped, killed or found dead, so that a number the system may reuse is
// not signalled.
extern char **environ;

namespace korvane_test {

namespace {

uint64_t now_ms() {
    // The monotonic clock keeps the time limits right when the wall clock is set.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void pause_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time still left into ts, so a signal does not shorten the pause. 1500
    // ms is 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A file that cannot be opened reads as an empty string, which write_engine_configuration() takes
// as its sign of failure.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// This process's environment with the changes applied.
std::vector<std::string> make_env(const std::vector<std::string> &changes) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char **e = environ; e && *e; e++) {
        std::string kv = *e;
        auto eq = kv.find('=');
        std::string name = kv.substr(0, eq);
        if (!vars.count(name))
            order.push_back(name);
        vars[name] = kv;
    }
    for (const auto &kv : changes) {
        auto eq = kv.find('=');
        std::string name = kv.substr(0, eq);
        // Both "NAME" and "NAME=" take the variable away, so a change cannot set an empty value.
        // The name stays in order and is skipped when the result is put together.
        if (eq == std::string::npos || eq + 1 == kv.size()) {
            vars.erase(name);
            continue;
        }
        if (!vars.count(name))
            order.push_back(name);
        vars[name] = kv;
    }
    std::vector<std::string> out;
    for (const auto &name : order)
        if (vars.count(name))
            out.push_back(vars[name]);
    return out;
}

// Starts argv with stdout and stderr going to the two files (the same file when equal).
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &out_path, const std::string &err_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_TRUNC drops the text of an earlier run, so that after a restart start() does not take the
    // old ready line for the new one.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (err_path == out_path)
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // envp points into these strings, so they have to live until posix_spawn returns.
    std::vector<std::string> envs = make_env(env);
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// An exit code stays as it is and a signal n becomes 128 + n: SIGTERM, 15, gives 143 and SIGKILL,
// 9, gives 137.
int decode_status(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

// Forks a child that runs work() and then stays alive, holding what work() set up, until the
// caller kills and reaps it. An empty answer from work() means success and travels through the
// pipe as "ready"; another text ends up in *why, and the child is killed. The parent waits without
// a time limit, as long as work() takes.
pid_t fork_held_child(const std::function<std::string()> &work, std::string *why) {
    int fds[2];
    if (pipe(fds) != 0) {
        *why = "no pipe";
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string answer = work();
        if (answer.empty())
            answer = "ready";
        (void)!write(fds[1], answer.data(), answer.size());
        close(fds[1]);
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies without an answer ends the read with 0
    // instead of leaving it blocked.
    close(fds[1]);
    char buffer[1024];
    const ssize_t n = pid > 0 ? read(fds[0], buffer, sizeof buffer) : -1;
    close(fds[0]);
    const std::string answer = n > 0 ? std::string(buffer, size_t(n)) : "no answer";
    if (answer == "ready")
        return pid;
    *why = answer;
    // After a failed fork pid is -1, and kill() on -1 would signal every process it may.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

// Answers the decoded status, -1 when waitpid fails (pid is no child of this process or was reaped
// before) and -2 when the time is up. The child is looked at before the clock, so a limit of 0
// makes a single look.
int wait_for_child(pid_t pid, int timeout_ms) {
    uint64_t end = now_ms() + static_cast<uint64_t>(timeout_ms);
    // Short pauses first: most children are done at once.
    int pause_us = 100;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return decode_status(status);
        if (r < 0 && errno != EINTR)
            return -1;
        if (now_ms() >= end)
            return -2;
        timespec ts{0, pause_us * 1000L};
        nanosleep(&ts, nullptr);
        // The pauses run 100, 200, 400 and so on to 3200 microseconds, then stay at 5000.
        pause_us = std::min(pause_us * 2, 5000);
    }
}

ProcessResult run_process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          int timeout_ms) {
    ProcessResult result;
    TempDir dir("korvane-run");
    std::string out = dir.file("out"), err = dir.file("err");
    pid_t pid = spawn(argv, env, out, err);
    if (pid < 0)
        return result;
    int status = wait_for_child(pid, timeout_ms);
    // A command that overran is killed and reaped and gets status -1, so the caller does not see
    // -2. What it wrote until then is still read.
    if (status == -2) {
        kill(pid, SIGKILL);
        wait_for_child(pid, 10000);
        status = -1;
    }
    result.status = status;
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

ZulsimProcess::ZulsimProcess() : ZulsimProcess(Options{}) {}

ZulsimProcess::ZulsimProcess(std::vector<std::string> args)
    : ZulsimProcess([&] {
          Options o;
          o.args = std::move(args);
          return o;
      }()) {}

// The order matters: the root must be known before the engine's configuration is written beneath
// it, and that step adds arguments which start() passes on. A root made here belongs to the object
// and lasts through restarts.
ZulsimProcess::ZulsimProcess(Options options) : options_(std::move(options)) {
    if (options_.address.empty())
        options_.address = options_.engine ? loopback_address({1062}) : loopback_address();
    if (options_.root.empty()) {
        owned_root_ = std::make_unique<TempDir>("zulsim-root");
        options_.root = owned_root_->path();
    }
    output_dir_ = std::make_unique<TempDir>("zulsim-out");
    output_path_ = output_dir_->file("output");
    if (options_.engine)
        write_engine_configuration();
    start();
}

// The example's pool and FileWriteRoots moved under root; private, as the loader demands of
// a file that holds passwords.
void ZulsimProcess::write_engine_configuration() {
    std::string text =
        read_file(std::string(KORVANE_SOURCE_DIR) + "/appliance/vollerand_pool.example.txt");
    if (text.empty())
        throw std::runtime_error("appliance/vollerand_pool.example.txt cannot be read");
    const std::string base = options_.root + "/engine/";
    // at moves past each replacement, so a root that itself contains the searched path is not
    // replaced again without end. With the root /tmp/r the pool's path becomes
    // /tmp/r/engine/pool/.
    for (const auto &[from, to] :
         {std::pair<std::string, std::string>{"/var/tmp/korvane-pool/", base + "pool/"},
          {"/var/tmp/korvane-files/", base + "files/"}})
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to), at += to.size();
    const std::string path = options_.root + "/vollerand_pool.txt";
    {
        // The inner block closes the file, so the text is written out before zulsim is started.
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), 0600);
    // These join options_.args, so a restart without arguments keeps them, while a restart with
    // its own list replaces them too.
    options_.args.insert(options_.args.end(), {"--engine-config", path, "--engine-create"});
    for (const std::string &set : options_.engine_settings)
        options_.args.insert(options_.args.end(), {"--engine-set", set});
}

namespace {

void report_to_stderr(const std::string &text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}
void (*stop_reporter)(const std::string &) = report_to_stderr;

} // namespace

void set_zulsim_stop_reporter(void (*report)(const std::string &text)) {
    stop_reporter = report != nullptr ? report : report_to_stderr;
}

ZulsimProcess::~ZulsimProcess() {
    stop_checked("its stop");
}

// Reports and does not throw, because the destructor calls it. A zulsim that is already stopped
// gives -1, and neither that nor 0 is reported.
void ZulsimProcess::stop_checked(const char *when) {
    // An exit code of zulsim's own; a zulsim a test killed ends by its signal (128 + n).
    int status = stop();
    if (status > 0 && status < 128)
        stop_reporter("zulsim on " + options_.address + " exited with " + std::to_string(status) +
                      " at " + when + ":\n" + output());
}

void ZulsimProcess::start() {
    std::vector<std::string> argv = {zulsim_path, "--address", options_.address, "--root",
                                     options_.root};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    pid_ = spawn(argv, options_.env, output_path_, output_path_);
    if (pid_ < 0)
        throw std::runtime_error(std::string("cannot start ") + zulsim_path);
    // The line's end is part of the search, so an address that is only the beginning of a longer
    // one does not match.
    const std::string ready = "zulsim: ready on " + options_.address + "\n";
    uint64_t end = now_ms() + static_cast<uint64_t>(options_.ready_timeout_ms);
    for (;;) {
        if (output().find(ready) != std::string::npos)
            return;
        int status = wait_for_child(pid_, 0);
        if (status != -2) {
            pid_ = -1;
            throw std::runtime_error("zulsim exited (" + std::to_string(status) +
                                     ") before it was ready:\n" + output());
        }
        if (now_ms() >= end) {
            // When the constructor throws, the destructor does not run, so the process has to be
            // ended here. Stopping it first also brings its last output into the message.
            stop();
            throw std::runtime_error("zulsim was not ready in time:\n" + output());
        }
        pause_ms(5);
    }
}

std::string ZulsimProcess::output() const {
    return read_file(output_path_);
}

std::vector<std::string> ZulsimProcess::lines_with(const std::string &text) const {
    std::vector<std::string> out;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

bool ZulsimProcess::wait_for_line(const std::string &text, int limit_ms) const {
    // waited counts the sleeps and not the time spent reading the file. A limit of 50 looks at 0,
    // 20, 40 and 60, and a limit of 0 still looks once.
    for (int waited = 0;; waited += 20) {
        if (!lines_with(text).empty())
            return true;
        if (waited >= limit_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Lets zulsim shut down on SIGTERM and forces the end after 20 s; -1 when none is running.
int ZulsimProcess::stop() {
    if (pid_ < 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = wait_for_child(pid_, 20000);
    if (status == -2) {
        ::kill(pid_, SIGKILL);
        status = wait_for_child(pid_, 10000);
        // A zulsim that had to be forced answers 137, which stop_checked() does not report.
        status = status >= 0 ? 128 + SIGKILL : status;
    }
    pid_ = -1;
    return status;
}

// Gives zulsim no chance to shut down, as in a crash; the usual answer is 137.
int ZulsimProcess::kill() {
    if (pid_ < 0)
        return -1;
    ::kill(pid_, SIGKILL);
    int status = wait_for_child(pid_, 10000);
    pid_ = -1;
    return status;
}

// The old process is ended before the new one starts, since both use the same address and root.
// With null args the former arguments stay.
void ZulsimProcess::restart(const std::vector<std::string> *args) {
    stop_checked("a restart");
    if (args)
        options_.args = *args;
    start();
}

std::string server_name(const ZulsimProcess &z, const std::string &server) {
    return "Korvane:" + server + ":" + z.address();
}

std::vector<std::string> messages_received(const ZulsimProcess &z, int conn) {
    std::vector<std::string> out;
    // The blank after the number keeps connection 1 from matching connection 12. A line with "ost
    // conn=1 recv OST_X(0x1f) req=7" gives "OST_X 7".
    std::regex re("ost conn=" + std::to_string(conn) +
                  " recv (OST_[A-Z0-9_]+)\\(0x[0-9a-f]+\\) req=([0-9]+)");
    for (const auto &line : z.lines_with("recv ")) {
        std::smatch m;
        if (std::regex_search(line, m, re))
            out.push_back(m[1].str() + " " + m[2].str());
    }
    return out;
}

} // namespace korvane_test
