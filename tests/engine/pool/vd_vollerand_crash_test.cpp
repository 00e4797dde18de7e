// Crashes at every change of a pool's creation and of an open and close, in both crash modes:
// a create cut short leaves a pool or a remnant that the next create completes, never a root
// that opens half made; a close cut short is an unclean shutdown unless it reached its end.
#include "engine/pool/vd_vollerand.h"

#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

constexpr const char *UNCLEAN = "The Vollerand was uncleanly shut down.";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void drop(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

struct library {
    library() { EXPECT_ZR_OK(vd_library_initialise()); }
    ~library() { vd_library_finalise(); }
};

using settings_ptr = std::unique_ptr<vd_settings_t, void (*)(vd_settings_t *)>;

settings_ptr small_settings(uint64_t repository) {
    settings_ptr s(vd_settings_create(), vd_settings_destroy);
    korvane_test::set_small_pool_settings(s.get());
    vd_settings_set_repository_id(s.get(), repository);
    return s;
}

// The pool at root opened and closed; whether the open saw an unclean shutdown.
void open_and_close(const std::string &root, uint64_t repository, bool *unclean) {
    vd_test::log_capture log;
    vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
    zr_errstack_t *error = vd_vollerand_open(pool, log.log());
    EXPECT_EQ(error, nullptr) << zr_test::stack_lines(error);
    drop(error);
    if (error == nullptr) {
        EXPECT_EQ(vd_settings_get_repository_id(vd_vollerand_get_settings(pool)), repository);
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
    }
    vd_vollerand_destroy(pool);
    *unclean = false;
    for (const std::string &line : log.at(ZR_LOG_WARNING))
        *unclean = *unclean || line == UNCLEAN;
}

// Each crash mode is a test of its own, so that the two halves of a matrix run side by side.
class VdVollerandCrash : public ::testing::TestWithParam<ffs::crash_mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, VdVollerandCrash,
                         ::testing::Values(ffs::crash_mode::drop_unsynced,
                                           ffs::crash_mode::keep_some_sectors),
                         [](const auto &info) { return ffs::crash_mode_name(info.param); });

TEST_P(VdVollerandCrash, ACreateCutShortIsAPoolOrARemnant) {
    constexpr uint64_t REPOSITORY = 0x5EED0000A11CE;
    ffs::matrix_dir dir("pool_create_crash");
    library started;
    uint64_t pools = 0, remnants = 0;
    ffs::crash_matrix m;
    m.modes = {GetParam()};
    m.change = [&](const std::string &root) {
        settings_ptr settings = small_settings(REPOSITORY);
        vd_test::log_capture log;
        drop(vd_vollerand_create_pool((root + "/").c_str(), settings.get(), log.log()));
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        ffs::layer fs(root); // the check's own syncs need not wait for the disk
        const std::string base = root + "/";
        EXPECT_FALSE(exists(base + "admin/file_lock.txt"));
        if (!exists(base + "admin/settings.dat")) {
            ++remnants;
            EXPECT_LE(at.n, at.total) << "a create that returned made a pool";
            vd_test::log_capture log;
            vd_vollerand_t *pool = vd_vollerand_create(base.c_str());
            EXPECT_ZR_CODE(vd_vollerand_open(pool, log.log()), 10007u) << "a remnant is no pool";
            vd_vollerand_destroy(pool);
            settings_ptr settings = small_settings(REPOSITORY);
            ASSERT_ZR_OK(vd_vollerand_create_pool(base.c_str(), settings.get(), log.log()));
            // The create over a remnant clears it first and then does what a create in an
            // empty root does: opening each of them would repeat one open.
            if (at.n % 8 != 0)
                return;
        } else {
            ++pools;
        }
        bool unclean = true;
        open_and_close(base, REPOSITORY, &unclean);
        EXPECT_FALSE(unclean);
    };
    const uint64_t total = ffs::run_crash_matrix(dir.path, m);
    EXPECT_GT(total, 10u);
    EXPECT_GT(remnants, 0u);
    EXPECT_GT(pools, 0u);
}

TEST_P(VdVollerandCrash, ACloseCutShortIsAnUncleanShutdown) {
    constexpr uint64_t REPOSITORY = 0xC105E;
    ffs::matrix_dir dir("pool_close_crash");
    library started;
    bool opened = false;
    ffs::crash_matrix m;
    m.modes = {GetParam()};
    m.setup = [&](const std::string &root) {
        settings_ptr settings = small_settings(REPOSITORY);
        vd_test::log_capture log;
        ASSERT_ZR_OK(vd_vollerand_create_pool((root + "/").c_str(), settings.get(), log.log()));
    };
    m.change = [&](const std::string &root) {
        opened = false;
        vd_test::log_capture log;
        vd_vollerand_t *pool = vd_vollerand_create((root + "/").c_str());
        zr_errstack_t *error = vd_vollerand_open(pool, log.log());
        opened = error == nullptr;
        drop(error);
        if (opened)
            drop(vd_vollerand_close(pool, true, log.log()));
        vd_vollerand_destroy(pool);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        ffs::layer fs(root);
        bool unclean = false;
        open_and_close(root + "/", REPOSITORY, &unclean);
        // The close ends with the removal of the lock file and the sync of its directory: a
        // crash before that removal leaves an unclean pool, one after the whole close a clean
        // one; one at the last sync may keep the removal or lose it.
        if (opened && at.n < at.total) {
            EXPECT_TRUE(unclean);
        }
        if (at.n > at.total) {
            EXPECT_FALSE(unclean);
        }
    };
    ffs::run_crash_matrix(dir.path, m);
}

} // namespace
