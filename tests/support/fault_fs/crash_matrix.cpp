// Crash matrices.
#include "tests/support/fault_fs/crash_matrix.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace korvane_test::fault_fs {

namespace {

// Runs a scripted change once under a fresh fault layer to count its changes, then runs it again
// from the same starting files with a crash at each chosen change. The state setup leaves is held
// in memory and laid down before every crash run, so no run sees another's leavings. Each run
// builds and destroys its own layer, in this process or in a child that reports its count through
// a pipe, and the checker reads the recovered root after that layer is gone.
void empty(const std::string &root) {
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(root, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

// The state setup leaves, taken once and laid down again before every run.
struct snapshot {
    std::vector<std::string> directories; // parents first
    std::vector<std::pair<std::string, std::string>> files;
};

// Names keep their leading slash, so root + name gives the path back. The recursive walk meets a
// directory before its contents, which lets lay_down make each one with a plain create_directory.
snapshot take(const std::string &root) {
    snapshot s;
    std::error_code ignored;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root, ignored)) {
        std::string name = e.path().string().substr(root.size());
        if (e.is_directory(ignored))
            s.directories.push_back(name);
        else if (e.is_regular_file(ignored))
            s.files.emplace_back(name, read_file(e.path().string()));
    }
    return s;
}

void lay_down(const std::string &root, const snapshot &s) {
    empty(root);
    for (const std::string &d : s.directories)
        std::filesystem::create_directory(root + d);
    for (const auto &[name, bytes] : s.files)
        write_file(root + name, bytes);
}

const char *mode_name(crash_mode mode) {
    return mode == crash_mode::drop_unsynced ? "drop_unsynced" : "keep_some_sectors";
}

// One run with a crash at change n (none when n is 0), the root recovered afterwards.
// Answers the change count, or UINT64_MAX when the child failed.
uint64_t run_once(const std::string &root, const crash_matrix &m, uint64_t n, crash_mode mode,
                  uint64_t seed) {
    auto body = [&](bool in_child) -> uint64_t {
        layer fs(root);
        if (n != 0) {
            if (in_child)
                fs.exit_at_crash(mode, seed);
            fs.crash_at(n);
        }
        m.change(root);
        uint64_t changes = fs.changes();
        // recover() counts as the crash when none has come yet, which is how the run at total + 1
        // loses what the finished change left unsynced.
        if (n != 0)
            fs.recover(mode, seed);
        return changes;
    };
    if (!m.in_child)
        return body(false);
    int channel[2];
    if (pipe(channel) != 0) {
        ADD_FAILURE() << "no pipe for the child";
        return UINT64_MAX;
    }
    int status = run_in_child([&] {
        ::close(channel[0]);
        uint64_t changes = body(true);
        (void)!::write(channel[1], &changes, sizeof changes);
    });
    ::close(channel[1]);
    uint64_t changes = UINT64_MAX;
    // The parent's write end is closed by now, so a child that exited at its crash gives end of
    // file here instead of an endless wait.
    if (::read(channel[0], &changes, sizeof changes) != static_cast<ssize_t>(sizeof changes))
        changes = n; // the child ended at its crash
    ::close(channel[0]);
    if (status != 0) {
        ADD_FAILURE() << "the child of the run failed with status " << status;
        return UINT64_MAX;
    }
    return changes;
}

} // namespace

matrix_dir::matrix_dir(const char *tag) {
    std::string templ = std::string("/dev/shm/") + tag + ".XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) {
        path = name.data();
    } else {
        // A shared_ptr<void> still runs TempDir's own destructor, so ~matrix_dir removes only a
        // directory that mkdtemp made.
        auto temp = std::make_shared<TempDir>(tag);
        path = temp->path();
        fallback_ = temp;
    }
}

matrix_dir::~matrix_dir() {
    if (fallback_ == nullptr)
        remove_tree(path);
}

uint64_t run_crash_matrix(const std::string &root, const crash_matrix &m) {
    empty(root);
    if (m.setup)
        m.setup(root);
    const snapshot before = take(root);
    uint64_t total = run_once(root, m, 0, crash_mode::drop_unsynced, 0);
    if (total == UINT64_MAX)
        return 0;
    for (crash_mode mode : m.modes) {
        // With a total of 5, n goes from 1 to 6: the sixth run lets all 5 changes through and
        // crashes after them.
        for (uint64_t n = 1; n <= total + 1; ++n) {
            if (m.sample && !m.sample(n, total))
                continue;
            uint64_t seed = m.seed * 0x9E3779B97F4A7C15ull + n;
            SCOPED_TRACE(testing::Message() << "crash at change " << n << " of " << total << ", "
                                            << mode_name(mode) << ", seed " << seed);
            // Only a failure that is new in this run ends the matrix; a test that had failed
            // earlier still goes through its points.
            bool failed_before = ::testing::Test::HasFailure();
            lay_down(root, before);
            uint64_t changes = run_once(root, m, n, mode, seed);
            // A crashed run answers exactly n, since the layer stops counting at its crash; a
            // smaller count means the change ended early.
            if (changes != UINT64_MAX && n <= total && changes < n && !m.varying_changes)
                ADD_FAILURE() << "the change made only " << changes
                              << " changes this time: it must do the same calls on every run";
            if (changes != UINT64_MAX)
                m.check(root, {n, total, mode, seed});
            if (!failed_before && ::testing::Test::HasFailure())
                return total;
        }
    }
    return total;
}

} // namespace korvane_test::fault_fs
