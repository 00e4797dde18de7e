// Running the built programs from tests: a program run to its end with its output captured, and
// a zulsim on its own loopback address and temporary root, started and stopped with the test.
#pragma once

#include "tests/support/rig.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane_test {

struct ProcessResult {
    int status = -1; // exit code, 128 + n after signal n, -1 when it could not run or timed out
    std::string out;
    std::string err;
};

// Waits for the child pid at most timeout_ms: its exit status as ProcessResult counts it, -1 when
// it cannot be waited for, -2 while it still runs.
int wait_for_child(pid_t pid, int timeout_ms);

// A child process that runs work and, when work answers "" (it reached the state the test
// wants), waits there until it is killed. Its pid once it is there; otherwise -1, with work's
// answer (its failure) in *why, and the child gone.
pid_t fork_held_child(const std::function<std::string()> &work, std::string *why);

// Runs argv[0] with the arguments and the environment of this process plus env ("NAME=value";
// "NAME=" with nothing after it removes NAME). A program still running after timeout_ms is killed.
ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::vector<std::string> &env = {}, int timeout_ms = 120000);

// A zulsim listening on address with its state under root. Construction starts it and waits
// for "zulsim: ready on A"; a zulsim that exits or stays silent makes the constructor throw
// with what it printed. The destructor stops it with SIGTERM.
class ZulsimProcess {
public:
    struct Options {
        Options() {}         // not an aggregate: a braced list of texts means the arguments
        std::string address; // empty: a fresh loopback_address()
        std::string root;    // empty: a temporary folder owned by this object
        std::vector<std::string> args; // further arguments after --address and --root
        std::vector<std::string> env;  // as for run_process
        int ready_timeout_ms = 30000;
        // Serve the engine as appliance/vollerand_pool.example.txt says (its four virtual
        // servers on one pool), the pool and the FileWriteRoots under root, the pool made at
        // the first start with these --engine-set pairs ("NAME=VALUE") over the defaults.
        bool engine = false;
        std::vector<std::string> engine_settings;
    };

    ZulsimProcess();
    explicit ZulsimProcess(std::vector<std::string> args);
    explicit ZulsimProcess(Options options);
    ~ZulsimProcess();
    ZulsimProcess(const ZulsimProcess &) = delete;
    ZulsimProcess &operator=(const ZulsimProcess &) = delete;

    const std::string &address() const { return options_.address; }
    const std::string &root() const { return options_.root; }
    // With Options::engine: the pool's root directory, with its trailing '/'.
    std::string engine_pool() const { return options_.root + "/engine/pool/"; }
    pid_t pid() const { return pid_; }

    // Everything zulsim has printed so far (standard output and error, in order).
    std::string output() const;
    // The lines of output() that contain text, in order.
    std::vector<std::string> lines_with(const std::string &text) const;
    // Whether a line with text shows within limit_ms: zulsim logs some lines after its answer,
    // so a test that has its answer may still have to wait for them.
    bool wait_for_line(const std::string &text, int limit_ms = 10000) const;

    // SIGTERM and wait: its exit status (as run_process counts it); -1 when it was not running.
    int stop();
    // SIGKILL and wait, as a crash ends it; restart() starts it again.
    int kill();
    // Stops it and starts it again on the same address and root, with other arguments when
    // given; the output starts afresh.
    void restart(const std::vector<std::string> *args = nullptr);

private:
    void start();
    void stop_checked(const char *when);
    void write_engine_configuration();

    Options options_;
    std::unique_ptr<TempDir> owned_root_;
    std::unique_ptr<TempDir> output_dir_;
    std::string output_path_;
    pid_t pid_ = -1;
};

// Where a zulsim's unclean stop is reported (standard error until one is set); the GoogleTest
// side of the rig makes it a failure of the running test.
void set_zulsim_stop_reporter(void (*report)(const std::string &text));

// The name the plugin opens a storage server of this zulsim by.
std::string server_name(const ZulsimProcess &z, const std::string &server = "store1");

// The OST messages zulsim logged as received on its connection conn (numbered from 1), in
// order, each as "NAME request-number".
std::vector<std::string> messages_received(const ZulsimProcess &z, int conn);

} // namespace korvane_test
