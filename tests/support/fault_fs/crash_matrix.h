// Crash matrices on the fault layer: a scripted change is run once to count its changes, then
// again for every n with a crash at change n (and once more with the crash after its last
// change), in each crash mode; after every crash the root is recovered and handed to a checker,
// which reopens what the change worked on and says whether that state is allowed.
//
//     ffs::crash_matrix m;
//     m.setup = [](const std::string &root) { ... the state before the change ... };
//     m.change = [](const std::string &root) { ... calls that may fail from any point on ... };
//     m.check = [](const std::string &root, const ffs::crash_point &at) { ... EXPECTs ... };
//     ffs::run_crash_matrix(dir.path(), m);
//
// The change must do the same calls on every run and must carry on or give up cleanly when a
// call fails; one that may assert or abort after a failure runs with in_child (each run in a
// child process, which ends where the crash comes). The matrix stops at the first crash point
// whose check fails, naming it.
#pragma once

#include "tests/support/fault_fs/fault_fs.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane_test::fault_fs {

struct crash_point {
    uint64_t n;     // the change the crash came at; total + 1: after the whole change
    uint64_t total; // the changes of the whole scripted change
    crash_mode mode;
    uint64_t seed; // of the sectors kept
};

struct crash_matrix {
    // Runs once, before any layer is made; what it leaves is laid down again before every run
    // and counts as durable. Optional.
    std::function<void(const std::string &root)> setup;
    std::function<void(const std::string &root)> change;
    std::function<void(const std::string &root, const crash_point &at)> check;
    std::vector<crash_mode> modes{crash_mode::drop_unsynced, crash_mode::keep_some_sectors};
    uint64_t seed = 1;
    bool in_child = false;
    // A change with background threads (a write queue that merges what meets in it) may make a
    // change or two fewer on some runs; a run that ends before its crash point is then checked
    // as a run that was not cut, instead of failing the matrix.
    bool varying_changes = false;
    // The crash points that run, for a change too long to crash at each of its changes (n of
    // total, total + 1 after the whole change); every one when empty. Counting run not included.
    std::function<bool(uint64_t n, uint64_t total)> sample;
};

// A sample of a long change's crash points: its first and last `ends`, every stride-th between.
inline std::function<bool(uint64_t, uint64_t)> sample_ends_and_every(uint64_t ends,
                                                                     uint64_t stride) {
    return [ends, stride](uint64_t n, uint64_t total) {
        return n <= ends || n + ends > total + 1 || n % stride == 0;
    };
}

// "DropUnsynced" or "KeepSomeSectors": the name of a test that runs in one crash mode.
inline std::string crash_mode_name(crash_mode mode) {
    return mode == crash_mode::drop_unsynced ? "DropUnsynced" : "KeepSomeSectors";
}

// Where a matrix runs: a directory in /dev/shm when there is one, else a temporary directory.
// The matrices lay down, empty and rebuild a pool's directories hundreds of times; the layer
// keeps what is durable itself, so a memory file system serves and spares the disk's journal
// that many directory removals. Removed with its contents at the end.
struct matrix_dir {
    explicit matrix_dir(const char *tag);
    ~matrix_dir();
    matrix_dir(const matrix_dir &) = delete;
    matrix_dir &operator=(const matrix_dir &) = delete;
    std::string path;

private:
    std::shared_ptr<void> fallback_;
};

// The root is emptied before every run. Answers the change count of the scripted change.
uint64_t run_crash_matrix(const std::string &root, const crash_matrix &matrix);

} // namespace korvane_test::fault_fs
