// korvane-engine pool create run as a program: the pool it lays out, the id it prints, and what
// it refuses.
#include "tests/tools/engine/engine_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <sys/stat.h>

namespace {

// Runs the program's pool creation on temporary directories and checks the files laid out, the
// printed id and the messages. One test goes from a first pool to a second, to a half-made one,
// and then to a table of refusals. The refusals reuse the directories set up before them, so the
// order of the steps matters.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> create(const std::string &dir, std::vector<std::string> more = {}) {
    return korvane_test::create_args(dir, std::move(more));
}

using korvane_test::engine;

TEST(EnginePool, CreateLaysOutAPoolAndPrintsItsRepositoryId) {
    korvane_test::TempDir dir("korvane-engine");
    korvane_test::ProcessResult made = engine(create(dir.path()));
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(exists(dir.file("admin/settings.dat")));
    // The lock file must not outlive the command that created the pool.
    EXPECT_FALSE(exists(dir.file("admin/file_lock.txt")));
    std::istringstream out(made.out);
    uint64_t id = 0;
    std::string rest;
    ASSERT_TRUE(out >> id) << made.out;
    EXPECT_NE(id, 0u);
    // Reading another word has to fail, so the output holds nothing but white space after the
    // number.
    EXPECT_FALSE(out >> rest) << "one line: the id";

    korvane_test::TempDir other("korvane-engine");
    korvane_test::ProcessResult second = engine(create(other.path()));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out, made.out) << "every pool has its own id";

    // A create cut short is completed, with a word about what it cleared.
    korvane_test::TempDir remnant("korvane-engine");
    // The remnant has an admin directory and a statistics file but no settings file, and create
    // takes that for its own unfinished work. The foreign directory below, with a file of another
    // kind, is refused instead.
    ASSERT_EQ(mkdir(remnant.file("admin").c_str(), 0700), 0);
    std::ofstream(remnant.file("admin/statistics.dat")) << "half";
    korvane_test::ProcessResult completed = engine(create(remnant.path()));
    EXPECT_EQ(completed.status, 0) << completed.err;
    EXPECT_NE(completed.err.find("interrupted creation"), std::string::npos) << completed.err;
    EXPECT_TRUE(exists(remnant.file("admin/settings.dat")));

    struct row {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    korvane_test::TempDir foreign("korvane-engine");
    std::ofstream(foreign.file("notes.txt")) << "mine";
    // Some rows would fail for two reasons, and the expected text fixes which is reported. The
    // unknown setting is tried on a directory that already holds a pool, and the refused
    // ClusterBodySize on one that does not exist; both must complain about the setting.
    const row rows[] = {
        {"over a pool", create(dir.path()), 1, "10010 A Vollerand already exists at"},
        {"a directory of other files", create(foreign.path()), 1, "is not part of a Vollerand"},
        {"a missing directory", create(dir.file("missing")), 1, "10003 No directory found at"},
        {"an unknown setting", create(other.path(), {"--set", "NoSuchSetting=1"}), 1,
         "NoSuchSetting=1"},
        {"a setting refused by its check", create(dir.file("x"), {"--set", "ClusterBodySize=1"}), 1,
         "the settings are refused"},
        {"no directory", {"pool", "create"}, 2, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        korvane_test::ProcessResult refused = engine(r.args);
        EXPECT_EQ(refused.status, r.status) << refused.err;
        EXPECT_NE(refused.err.find(r.err_part), std::string::npos) << refused.err;
    }
    // The refusal has to come before anything is written into a directory of other files.
    EXPECT_FALSE(exists(foreign.file("admin")));
}

} // namespace
