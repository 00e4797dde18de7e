// A local pool on disk: its creation, open and close, the lock file between processes, the
// unclean shutdown it records, and what a failed open leaves.
#include "engine/pool/vd_vollerand.h"

#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a pool through creation, open, close and failed opens on real directories, and judges each
// step by the files left behind, the error code and the captured warnings. The fixture keeps one
// root and one log per test, and its open and close helpers pair a pool object with its destroy.
// The file admin/file_lock.txt links the tests: a successful open makes it, a clean close deletes
// it, and an open that finds one reports an unclean shutdown once its holder is dead. Tests that
// damage a file restore it and open again to see what survived.
constexpr const char *UNCLEAN = "The Vollerand was uncleanly shut down.";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Matches only at position 0, so "index_" finds "index_3" but not "old_index_". A directory that
// cannot be opened yields no entries and so gives false instead of an exception.
bool has_entry_starting(const std::string &directory, const std::string &prefix) {
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(directory, ignored))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before the caller opens it again.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Damages one byte and keeps the file's length. XOR with a nonzero value always changes the byte:
// 0x00 becomes 0x5A, 0xFF becomes 0xA5. The ASSERT returns only from this helper, so a file that
// is too short fails the test but the caller carries on.
void flip_byte(const std::string &path, size_t at) {
    std::string bytes = read_file(path);
    ASSERT_LT(at, bytes.size()) << path;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    write_file(path, bytes);
}

uint64_t bytes_beneath(const std::string &directory) {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

size_t count_of(const std::vector<std::string> &lines, const std::string &text) {
    size_t n = 0;
    for (const std::string &line : lines)
        n += line == text ? 1 : 0;
    return n;
}

using settings_ptr = std::unique_ptr<vd_settings_t, void (*)(vd_settings_t *)>;

settings_ptr small_settings() {
    settings_ptr s(vd_settings_create(), vd_settings_destroy);
    korvane_test::set_small_pool_settings(s.get());
    return s;
}

// The engine library runs for each test; every pool is made in a fresh directory.
class VdVollerandPool : public ::testing::Test {
protected:
    // A failed start skips the test body, yet TearDown still runs. Stopping the library after each
    // test also matters to the plain test at the end, which asserts that no library is running.
    void SetUp() override { ASSERT_ZR_OK(vd_library_initialise()); }
    void TearDown() override { vd_library_finalise(); }

    korvane_test::TempDir dir;
    // The trailing slash is needed because paths are formed by plain concatenation, as in root +
    // "admin/settings.dat".
    std::string root = dir.path() + "/";
    vd_test::log_capture log;

    // A pool object on the root, opened; NULL (with the failure) when the open fails.
    vd_vollerand_t *open(uint32_t *code = nullptr) {
        vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
        zr_errstack_t *error = vd_vollerand_open(pool, log.log());
        if (code != nullptr)
            *code = error != nullptr ? zr_errstack_get_code(error) : 0;
        if (error == nullptr)
            return pool;
        // The code and the text are taken out before the error is destroyed. last_error is set
        // only here, so after a successful open it still holds the previous failure.
        last_error = zr_test::stack_lines(error);
        zr_errstack_destroy(error);
        vd_vollerand_destroy(pool);
        return nullptr;
    }
    // EXPECT rather than ASSERT lets a failed close still reach the destroy. Passing true asks the
    // close to write the statistics, which is how their counts reach the next open.
    void close(vd_vollerand_t *pool) {
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
        vd_vollerand_destroy(pool);
    }
    std::vector<std::string> warnings() const { return log.at(ZR_LOG_WARNING); }

    std::string last_error;
};

TEST_F(VdVollerandPool, CreateOpenCloseAndReopen) {
    settings_ptr settings = small_settings();
    const uint64_t id = vd_settings_get_repository_id(settings.get());
    ASSERT_NE(id, 0u);
    ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()));

    for (const char *d : {"admin", "backup/admin", "blobs/00000000", "clusters/cluster_bodies",
                          "clusters/cluster_table", "index", "journal", "quarantine"})
        EXPECT_TRUE(is_directory(root + d)) << d;
    for (const char *f : {"admin/settings.dat", "admin/statistics.dat", "admin/states.dat",
                          "backup/admin/states.dat"})
        EXPECT_TRUE(exists(root + f)) << f;
    EXPECT_TRUE(has_entry_starting(root + "clusters", "cluster_headers"));
    EXPECT_TRUE(has_entry_starting(root + "index", "index_"));
    EXPECT_FALSE(exists(root + "admin/file_lock.txt")) << "create leaves no lock file";
    EXPECT_FALSE(exists(root + "cluster_bodies")) << "the cluster store lives under clusters/";
    EXPECT_EQ(warnings(), std::vector<std::string>{}) << "a pool being made has nothing to warn of";

    // A second create over the pool is refused and changes nothing.
    const std::string before = read_file(root + "admin/settings.dat");
    EXPECT_ZR_CODE(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()),
                   VD_VOLLERAND_WRONG_STATE);
    EXPECT_EQ(read_file(root + "admin/settings.dat"), before);

    // The first round opens what the create wrote, the second what a close wrote. Clearing the log
    // each time keeps one round's warnings out of the next.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log.clear();
        vd_vollerand_t *pool = open();
        ASSERT_NE(pool, nullptr) << last_error;
        EXPECT_TRUE(exists(root + "admin/file_lock.txt"));
        EXPECT_EQ(vd_settings_get_repository_id(vd_vollerand_get_settings(pool)), id);
        EXPECT_EQ(vd_vollerand_get_setting(pool, VD_SETTING_CLUSTER_BODY_SIZE),
                  korvane_test::SMALL_POOL_CLUSTER_BODY);
        EXPECT_EQ(vd_vollerand_get_blocklet_hash_length(pool), 16u);
        for (const void *component :
             {static_cast<const void *>(vd_vollerand_get_statistics(pool)),
              static_cast<const void *>(vd_vollerand_get_states(pool)),
              static_cast<const void *>(vd_vollerand_get_quarantine(pool)),
              static_cast<const void *>(vd_vollerand_get_access(pool)),
              static_cast<const void *>(vd_vollerand_get_master_journal(pool)),
              static_cast<const void *>(vd_vollerand_get_integrity(pool)),
              static_cast<const void *>(vd_vollerand_get_index(pool)),
              static_cast<const void *>(vd_vollerand_get_cluster_cache(pool)),
              static_cast<const void *>(vd_vollerand_get_work_queue(pool)),
              static_cast<const void *>(vd_vollerand_get_blob_tree(pool)),
              static_cast<const void *>(vd_vollerand_get_parser(pool)),
              static_cast<const void *>(vd_vollerand_get_pattern_matcher(pool))})
            EXPECT_NE(component, nullptr);
        EXPECT_TRUE(vd_vollerand_registry_contains(vd_vollerand_registry(), pool));
        // A second open of the same object is refused without harming the first: the checks below
        // go on using the pool, and its close must succeed.
        EXPECT_ZR_CODE(vd_vollerand_open(pool, log.log()), VD_VOLLERAND_WRONG_STATE);
        EXPECT_EQ(
            vd_statistics_get(vd_vollerand_get_statistics(pool), VD_STAT_UNCLEAN_SHUTDOWN_COUNT),
            0);
        EXPECT_EQ(count_of(warnings(), UNCLEAN), 0u) << "a pool only ever closed cleanly";
        EXPECT_EQ(warnings(), std::vector<std::string>{}) << "nothing of a new pool is damaged";
        // The disk statistic follows the files: only the few small files a verify adds in by
        // formula (settings, states, statistics) are not counted as they are written.
        const int64_t disk = vd_statistics_get(vd_vollerand_get_statistics(pool), VD_STAT_DISK);
        const int64_t files = static_cast<int64_t>(bytes_beneath(root));
        // The tolerance is 65536 bytes in either direction, exclusive: 1000000 counted against
        // 1065535 held passes, against 1065536 it fails. Both values are signed, so a count below
        // the files does not wrap.
        EXPECT_LT(std::abs(disk - files), 64 * 1024) << disk << " counted, " << files << " held";
        ASSERT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
        EXPECT_FALSE(vd_vollerand_registry_contains(vd_vollerand_registry(), pool));
        EXPECT_FALSE(exists(root + "admin/file_lock.txt")) << "a clean close deletes it";
        vd_vollerand_destroy(pool);
    }
}

TEST_F(VdVollerandPool, CreateTakesAnEmptyRootOrARemnantOnly) {
    settings_ptr settings = small_settings();
    struct row {
        const char *what;
        std::vector<std::string> directories, files; // laid down under the root first
        std::string root;                            // empty: the test's root
        uint32_t code;                               // 0: created
    };
    const row rows[] = {
        {"an empty root", {}, {}, "", 0},
        {"a remnant of the pool's names",
         {"admin", "blobs", "blobs/00000000", "clusters", "journal"},
         {"admin/statistics.dat", "blobs/00000000/half.dat", "journal/0000.dat"},
         "",
         0},
        {"a remnant holding a lock file", {"admin"}, {"admin/file_lock.txt"}, "", 0},
        {"a root with a file of its own", {"admin"}, {"notes.txt"}, "", VD_VOLLERAND_WRONG_STATE},
        {"a root with a directory of its own", {"photos"}, {}, "", VD_VOLLERAND_WRONG_STATE},
        {"a missing root", {}, {}, "/nonexistent-korvane-root/pool/", 10003},
        {"a relative root", {}, {}, "relative/pool/", 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        korvane_test::TempDir here;
        const std::string base = here.path() + "/";
        // mkdir makes one level at a time, so a row must list a parent before its child, as blobs
        // before blobs/00000000.
        for (const std::string &d : r.directories)
            ASSERT_EQ(mkdir((base + d).c_str(), 0700), 0) << d;
        for (const std::string &f : r.files)
            write_file(base + f, "left over");
        // For the missing and the relative root the target is not base, so only the error code is
        // checked and both branches at the end of the loop are skipped.
        const std::string target = r.root.empty() ? base : r.root;
        zr_errstack_t *error = vd_vollerand_create_pool(target.c_str(), settings.get(), log.log());
        const uint32_t code = error != nullptr ? zr_errstack_get_code(error) : 0;
        EXPECT_EQ(code, r.code) << zr_test::stack_lines(error);
        if (error != nullptr)
            zr_errstack_destroy(error);
        if (r.code == 0) {
            EXPECT_TRUE(exists(base + "admin/settings.dat"));
            EXPECT_FALSE(exists(base + "admin/file_lock.txt"));
            EXPECT_FALSE(exists(base + "blobs/00000000/half.dat"));
            vd_vollerand_t *pool = vd_vollerand_create(base.c_str());
            EXPECT_ZR_OK(vd_vollerand_open(pool, log.log()));
            EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
            vd_vollerand_destroy(pool);
        } else if (r.root.empty()) {
            EXPECT_FALSE(exists(base + "admin/settings.dat"));
            for (const std::string &f : r.files)
                EXPECT_EQ(read_file(base + f), "left over") << "a refused root is left alone";
        }
    }
}

// A child process that opens the pool and holds it until it is killed; its pid, or -1 (with the
// child's failure in *why) when its open failed.
pid_t hold_in_child(const std::string &root, std::string *why) {
    // The child never closes or destroys the pool, so the lock file outlives it when it is killed.
    // The lambda reports through its result: an empty string for a successful open, the error
    // lines otherwise.
    return korvane_test::fork_held_child(
        [&]() -> std::string {
            vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
            vd_test::log_capture quiet;
            zr_errstack_t *error = vd_vollerand_open(pool, quiet.log());
            return error == nullptr ? "" : zr_test::stack_lines(error);
        },
        why);
}

// Follows one lock file through four stages: held by a live process, orphaned by a kill, met by an
// open that fails for another reason, and taken over by an open that succeeds.
TEST_F(VdVollerandPool, TheLockFileBetweenProcessesAndAnUncleanShutdown) {
    settings_ptr settings = small_settings();
    ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()));
    std::string why;
    const pid_t holder = hold_in_child(root, &why);
    // This has to stop the test on failure: a pid of -1 passed to kill below would signal every
    // process the user is allowed to signal.
    ASSERT_GT(holder, 0) << why;

    uint32_t code = 0;
    EXPECT_EQ(open(&code), nullptr);
    EXPECT_EQ(code, 10002u);
    // The full stop after the number keeps a shorter process ID from matching the start of a
    // longer one: "123." is not found in "1234.".
    EXPECT_NE(last_error.find("process ID of " + std::to_string(holder) + "."), std::string::npos)
        << last_error;
    EXPECT_TRUE(exists(root + "admin/file_lock.txt")) << "the holder's lock file stays";

    // SIGKILL cannot be caught, so no close runs in the child. waitpid then reaps it; until that
    // happens a zombie still occupies the process ID, and the holder could look alive.
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    ASSERT_TRUE(exists(root + "admin/file_lock.txt"));

    // An open that fails after it took the lock leaves the lock file it found.
    const std::string good = read_file(root + "admin/settings.dat");
    flip_byte(root + "admin/settings.dat", 40);
    // The failure is now the settings file's 10001, no longer the lock's 10002. If this open
    // removed the lock file on its way out, the sign of the killed process would be lost.
    EXPECT_EQ(open(&code), nullptr);
    EXPECT_EQ(code, 10001u) << last_error;
    EXPECT_TRUE(exists(root + "admin/file_lock.txt"));
    write_file(root + "admin/settings.dat", good);

    vd_vollerand_t *pool = open();
    ASSERT_NE(pool, nullptr) << last_error;
    EXPECT_EQ(count_of(warnings(), UNCLEAN), 1u);
    // Exactly 1: the open that failed on the settings neither counted the shutdown nor used up the
    // evidence of it.
    EXPECT_EQ(vd_statistics_get(vd_vollerand_get_statistics(pool), VD_STAT_UNCLEAN_SHUTDOWN_COUNT),
              1);
    close(pool);

    // The count is kept; a clean close is no new unclean shutdown.
    log.clear();
    pool = open();
    ASSERT_NE(pool, nullptr) << last_error;
    EXPECT_EQ(count_of(warnings(), UNCLEAN), 0u);
    EXPECT_EQ(vd_statistics_get(vd_vollerand_get_statistics(pool), VD_STAT_UNCLEAN_SHUTDOWN_COUNT),
              1);
    close(pool);
}

// Here no lock file exists before the failing open, so the open must remove the one it made. If it
// stayed, the next open would report an unclean shutdown that never happened.
TEST_F(VdVollerandPool, AFailedOpenUndoesWhatItMade) {
    settings_ptr settings = small_settings();
    ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()));
    struct row {
        const char *what;
        std::vector<std::string> damaged; // files with a byte flipped
        std::vector<std::string> removed;
        uint32_t code;
    };
    const row rows[] = {
        {"a damaged settings file", {"admin/settings.dat"}, {}, 10001},
        {"no settings file", {}, {"admin/settings.dat"}, 10007},
        {"both states files damaged", {"admin/states.dat", "backup/admin/states.dat"}, {}, 10007},
    };
    // The rows share one pool, so each saves the bytes before it damages or removes a file and
    // puts them back before the next row begins.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::pair<std::string, std::string>> kept;
        for (const std::string &f : r.damaged) {
            kept.emplace_back(f, read_file(root + f));
            flip_byte(root + f, 20);
        }
        for (const std::string &f : r.removed) {
            kept.emplace_back(f, read_file(root + f));
            ASSERT_EQ(unlink((root + f).c_str()), 0);
        }
        log.clear();
        uint32_t code = 0;
        EXPECT_EQ(open(&code), nullptr);
        EXPECT_EQ(code, r.code) << last_error;
        EXPECT_FALSE(exists(root + "admin/file_lock.txt")) << "the lock it took is gone";
        for (const auto &[f, bytes] : kept)
            write_file(root + f, bytes);
        vd_vollerand_t *pool = open();
        ASSERT_NE(pool, nullptr) << last_error;
        EXPECT_EQ(count_of(warnings(), UNCLEAN), 0u);
        close(pool);
    }

    // A directory that holds other things is no pool, and nothing is made in it.
    korvane_test::TempDir other;
    write_file(other.file("notes.txt"), "mine");
    vd_vollerand_t *pool = vd_vollerand_create((other.path() + "/").c_str());
    EXPECT_ZR_CODE(vd_vollerand_open(pool, log.log()), 10007u);
    // An open pointed at the wrong directory must leave it as it was, without even an empty admin.
    EXPECT_FALSE(exists(other.file("admin")));
    vd_vollerand_destroy(pool);
}

TEST_F(VdVollerandPool, ACloseThatFailsLeavesThePoolUnclean) {
    settings_ptr settings = small_settings();
    ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings.get(), log.log()));
    vd_vollerand_t *pool = open();
    ASSERT_NE(pool, nullptr) << last_error;
    // A directory where the statistics' replacement file goes: their write fails.
    ASSERT_EQ(mkdir((root + "admin/statistics.dat.new").c_str(), 0700), 0);
    // The close returns the error of the failed write and keeps the lock file. The object is
    // destroyed all the same, so what lies on disk is all that tells the next open about it.
    EXPECT_ZR_CODE(vd_vollerand_close(pool, true, log.log()), 10007u);
    vd_vollerand_destroy(pool);
    EXPECT_TRUE(exists(root + "admin/file_lock.txt"));
    // The obstacle must be gone before the next close, which writes the same file again. The
    // result is ignored because the directory may no longer be there.
    rmdir((root + "admin/statistics.dat.new").c_str()); // the failed write may have taken it
    log.clear();
    pool = open();
    ASSERT_NE(pool, nullptr) << last_error;
    EXPECT_EQ(count_of(warnings(), UNCLEAN), 1u);
    close(pool);
    EXPECT_FALSE(exists(root + "admin/file_lock.txt"));
}

// Uses TEST without the fixture, which would start the library. A pool object can be made and
// destroyed with no library running; it is the open that needs one.
TEST(VdVollerandLibrary, AnOpenBeforeTheLibraryStartsIsAnError) {
    ASSERT_FALSE(vd_library_is_initialised());
    korvane_test::TempDir dir;
    vd_vollerand_t *pool = vd_vollerand_create((dir.path() + "/").c_str());
    EXPECT_ZR_CODE(vd_vollerand_open(pool, nullptr), VD_VOLLERAND_WRONG_STATE);
    vd_vollerand_destroy(pool);
}

} // namespace
