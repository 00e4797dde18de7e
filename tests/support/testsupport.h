// The GoogleTest side of the test rig: the time limit of each test and tests run in a child
// process; with the rig itself (rig.h) for every test.
#pragma once

#include "tests/support/rig.h"

#include <functional>
#include <string>

namespace korvane_test {

// How long one test may run in a test program: a test that runs longer is stopped with its name
// and the stacks of its threads, long before the test runner's own time-out.
// KORVANE_TEST_LIMIT_SECONDS sets another limit (the check of the limit itself uses it).
inline constexpr unsigned test_limit_seconds = 180;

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

} // namespace korvane_test
