// korvane-engine's pool commands driven as a backup script drives them: statistics, verify and
// retrieve on a pool made by create, and what each refuses.
#include "tests/tools/engine/engine_run.h"

#include "engine/pool/vd_vollerand.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using korvane_test::engine;
using korvane_test::ProcessResult;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Every line "NAME VALUE": the counters by name.
std::map<std::string, int64_t> parse_stats(const std::string &out, bool *well_formed) {
    std::map<std::string, int64_t> counters;
    std::istringstream lines(out);
    std::string line;
    *well_formed = true;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, rest;
        int64_t value = 0;
        if (!(fields >> name >> value) || (fields >> rest) || name.rfind("VD_STAT_", 0) != 0 ||
            counters.count(name) != 0)
            *well_formed = false;
        counters[name] = value;
    }
    return counters;
}

class EnginePoolCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessResult made = engine(korvane_test::create_args(pool.path()));
        ASSERT_EQ(made.status, 0) << made.err;
    }
    std::string tag_of_zeros() const { return std::string(32, '0'); }

    korvane_test::TempDir pool{"korvane-engine"};
    korvane_test::TempDir files{"korvane-engine-files"};
};

TEST_F(EnginePoolCommands, StatsAndVerifyOnAnEmptyPool) {
    ProcessResult stats = engine({"stats", pool.path()});
    ASSERT_EQ(stats.status, 0) << stats.err;
    bool well_formed = false;
    std::map<std::string, int64_t> counters = parse_stats(stats.out, &well_formed);
    EXPECT_TRUE(well_formed) << stats.out;
    EXPECT_EQ(counters.size(), 482u);
    EXPECT_EQ(counters.at("VD_STAT_DATA_BYTES"), 0);
    EXPECT_EQ(counters.count("VD_STAT_FRAGMENTATION[21][9]"), 1u);
    EXPECT_EQ(counters.count("VD_STAT_BLOB_STITCH_COUNT"), 1u);

    ProcessResult verify = engine({"verify", pool.path()});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.out.find("nothing found"), std::string::npos) << verify.out;
    // The verify counts itself in the pool's statistics, written at the close.
    stats = engine({"stats", pool.path()});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_GT(parse_stats(stats.out, &well_formed).at("VD_STAT_OP_VERIFY_COUNT"), 0);
}

TEST_F(EnginePoolCommands, RefusalsNameTheirCauseAndLeaveNoRestoredFile) {
    const std::string kept = files.file("kept");
    std::ofstream(kept) << "what was here";
    korvane_test::TempDir foreign("korvane-engine");
    struct row {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err_part;
    };
    const row rows[] = {
        {"an unknown tag", {"retrieve", pool.path(), tag_of_zeros(), "-"}, 1, "korvane-engine: 5 "},
        {"an unknown tag over a file",
         {"retrieve", pool.path(), tag_of_zeros(), kept},
         1,
         "korvane-engine: 5 "},
        {"a tag of another width",
         {"retrieve", pool.path(), "00", "-"},
         1,
         "is not 32 hexadecimal digits"},
        {"a tag that is not hexadecimal",
         {"retrieve", pool.path(), std::string(31, '0') + "g", "-"},
         1,
         "is not 32 hexadecimal digits"},
        {"a directory that is no pool", {"stats", foreign.path()}, 1, "korvane-engine: 10"},
        {"a missing directory", {"verify", pool.file("missing")}, 1, "korvane-engine: 10"},
        {"no file to write", {"retrieve", pool.path(), tag_of_zeros()}, 2, ""},
        {"no file to read", {"store", pool.path()}, 2, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ProcessResult refused = engine(r.args);
        EXPECT_EQ(refused.status, r.status) << refused.err;
        EXPECT_NE(refused.err.find(r.err_part), std::string::npos) << refused.err;
    }
    EXPECT_EQ(read_file(kept), "what was here");
    EXPECT_EQ(entries(files.path()), std::vector<std::string>{"kept"}) << "no scratch file left";
    EXPECT_TRUE(entries(foreign.path()).empty()) << "nothing laid out where no pool was";
}

TEST_F(EnginePoolCommands, APoolHeldByAnotherProcessIsRefusedWithItsHolder) {
    ASSERT_ZR_OK(vd_library_initialise());
    zr_log_t *log = zr_log_create(nullptr, nullptr, nullptr);
    vd_vollerand_t *held = vd_vollerand_create((pool.path() + "/").c_str());
    ASSERT_ZR_OK(vd_vollerand_open(held, log));
    for (const char *command : {"stats", "verify"}) {
        SCOPED_TRACE(command);
        ProcessResult refused = engine({command, pool.path()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("korvane-engine: 10002 "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("currently opened by a process with a process ID of " +
                                   std::to_string(getpid())),
                  std::string::npos)
            << refused.err;
    }
    EXPECT_ZR_OK(vd_vollerand_close(held, true, log));
    vd_vollerand_destroy(held);
    zr_log_destroy(log);
    vd_library_finalise();
    EXPECT_EQ(engine({"stats", pool.path()}).status, 0) << "free again once the holder closed";
}

} // namespace
