// A fault-injecting, crash-simulating layer under the file package, for tests only (never linked
// into the product).
//
// While a fault_fs::layer lives, every system call of the file package (the table of
// utility/core/zr_file_os.h, under zr_file_*, the parallel files and every wrapper) passes
// through it. Under one root directory it keeps a shadow of what is durable: each file's bytes
// at its last successful fdatasync or fsync, each directory's names at its last directory sync.
// What is under the root when the layer is made counts as durable; syncs under the root only
// update the shadow (nothing waits for the disk, so crash matrices run fast). It can:
//   - crash: from the n-th change on (a write, truncation, file sync, creation, mkdir, rename,
//     removal or directory sync under the root) every call fails with EIO, as on a machine that
//     stopped; recover() then rebuilds the root as a reboot would find it, in one of two modes:
//     drop_unsynced (every unsynced byte and name change is lost) or keep_some_sectors (a seeded
//     subset of the unsynced 512-byte sectors and a seeded prefix of the unsynced name changes
//     survive, whole renames only);
//   - fail the n-th call of a kind from when the fault is injected (EIO, ENOSPC or any errno),
//     once or for several calls, and let only the first `land` bytes of a write reach the file
//     before the error (a torn write, or a disk that fills part way);
//   - count calls by kind (calls()) and changes (changes()).
// run_crash_matrix() (crash_matrix.h) drives a scripted change through a crash at every change.
//
//     korvane_test::TempDir dir;
//     namespace ffs = korvane_test::fault_fs;
//     ffs::layer fs(dir.path());
//     fs.inject({ffs::kind::write, 2, ENOSPC});  // the second write answers ENOSPC (50007)
//     fs.crash_at(5);      // the fifth change from now and every call after it fail with EIO
//     ... product calls ...
//     fs.recover();        // the root as a reboot finds it; the layer starts over from there
//
// While the layer lives, change files under the root only through the file package: what other
// code writes there is not in the shadow and is gone after recover(). Descriptors opened before
// the layer was made are taken over at their first use. After a crash every call fails, also
// outside the root; descriptors that survive a recover() keep failing until they are closed. One
// layer at a time; it serialises the file package's calls while it lives.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

namespace korvane_test::fault_fs {

enum class kind : uint32_t {
    open,     // an open of an existing file or directory
    create,   // an open that creates a file, or a mkdir
    read,     // read and pread
    write,    // each write system call (a zero fill of 16 KiB pieces is one per piece)
    truncate, // ftruncate, or an open that truncates
    sync,     // fdatasync or fsync of a file
    dir_sync, // fsync of a directory
    rename,
    remove, // remove or rmdir
    close,
};
inline constexpr uint32_t kind_count = 10;

enum class crash_mode : uint32_t { drop_unsynced, keep_some_sectors };

struct fault {
    kind what = kind::write;
    uint64_t nth = 1;   // the first call of that kind it hits, counting from 1 when injected
    int error = EIO;    // the errno the call answers
    uint32_t land = 0;  // a write: bytes that reach the file first; the rest of it then fails
    uint64_t times = 1; // how many calls it hits from the nth on (UINT64_MAX: all of them)
    std::string path;   // only calls on this path (as opened); "" any file under the root
};

class layer {
public:
    explicit layer(const std::string &root);
    ~layer(); // the POSIX calls again; the directory stays as it is
    layer(const layer &) = delete;
    layer &operator=(const layer &) = delete;

    const std::string &root() const;
    // The n-th change from now (1: the next) fails with EIO, and so does every call after it.
    void crash_at(uint64_t n);
    void crash_now();
    bool crashed() const;
    // For a child process: when the crash comes, the layer rebuilds the root in place (as
    // recover() does) and ends the process, with 1 when the test had failed before, else 0.
    void exit_at_crash(crash_mode mode, uint64_t seed);
    void inject(const fault &f);
    void clear_faults();
    uint64_t changes() const;
    uint64_t calls(kind k) const;
    void reset_counts();
    // Crashes (when that has not happened yet), rebuilds the root from the shadow and takes the
    // result as the new durable state; injected faults are cleared.
    void recover(crash_mode mode = crash_mode::drop_unsynced, uint64_t seed = 0);

    struct state;

private:
    std::unique_ptr<state> state_;
};

// The layer alive, or null.
layer *current();

// Plain file edits for corruption tests on closed files; they bypass the layer.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
void flip_byte(const std::string &path, uint64_t offset, uint8_t mask = 0xFF);
void set_length(const std::string &path, uint64_t length);

} // namespace korvane_test::fault_fs
