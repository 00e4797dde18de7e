// Shared test fixtures: private temporary folders, loopback addresses no other test holds, and
// the paths of the built programs.
#pragma once

#include <functional>
#include <string>

namespace korvane_test {

// The built programs (set by the build).
inline constexpr const char *zulsim_path = KORVANE_ZULSIM_PATH;
inline constexpr const char *host_path = KORVANE_HOST_PATH;
inline constexpr const char *plugin_path = KORVANE_PLUGIN_PATH;
inline constexpr const char *source_dir = KORVANE_SOURCE_DIR;

// A folder made with mkdtemp, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const char *tag = "korvane");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A loopback address 127.x.y.z (never 127.0.0.1) that no other process running tests holds:
// each address is claimed by an flock on a file in a shared folder, held until this process
// ends, so fixed ports never collide between tests run in parallel.
std::string loopback_address();

// How long a child of run_in_child may run: far beyond what any test needs, even under the
// sanitizers on a loaded machine, and far below the test time-out of the test runner.
inline constexpr int child_limit_ms = 120000;

// Runs fn in a forked child process, for tests of process-wide state that must start fresh
// (environment read once, counters, open logs). Answers the child's exit status: 0 when fn ran
// without a failed assertion (the child prints its failures as they happen), 1 after a failed
// assertion, 2 after an exception, 128 + n after signal n. A child still running after limit_ms
// is killed (128 + SIGKILL) with a failure that shows where its threads stood.
int run_in_child(const std::function<void()> &fn, int limit_ms = child_limit_ms);

// As run_in_child, with peer run meanwhile on this process's own thread (a scripted peer the
// child talks to). The peer must not run on a thread of its own: a fork beside a running thread
// can hand the child a lock that thread held (the allocator's, under the sanitizers), and the
// child then waits for it forever.
int run_in_child_beside(const std::function<void()> &child, const std::function<void()> &peer,
                        int limit_ms = child_limit_ms);

// Remove a file tree (as rm -rf); missing paths are not an error.
void remove_tree(const std::string &path);

} // namespace korvane_test
