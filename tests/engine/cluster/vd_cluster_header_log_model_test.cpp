// A seeded model run of the cluster header log against a map of each cluster's newest header,
// with reopens that keep, delete, cut short or damage the index; and crash matrices over
// appends, guard syncs, roll-overs, moves, the critical handler and a flush.
#include "tests/engine/cluster/vd_cluster_header_log_model_run.h"
#include "tests/engine/cluster/vd_cluster_header_log_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using vd_chl_test::E;
using vd_chl_test::log_fixture;
using vd_chl_test::same_header;
namespace ffs = korvane_test::fault_fs;

TEST(VdClusterHeaderLogModel, SeededAppendsAndReopens) {
    // Seeded means the same every run: the read-ahead reads when the critical handler asks.
    vd_chl_test::model_run(true);
}

// What a crash may leave: every cluster reads its newest header that was durable (as of the
// last flush), or a later one that survived, never an older one; the reopen never fails and puts
// the time stamp past every durable entry. The same holds after a second crash that follows the
// reopen and a committed append.
struct durable_state {
    int64_t values[3] = {0, 0, 0};
    std::map<uint32_t, uint32_t> versions;
    uint64_t stamp = 0;
};
constexpr uint32_t SAVED[3] = {VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET,
                               VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                               VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET};

struct crash_script {
    durable_state initial;                 // after the setup
    durable_state durable;                 // as of the last flush of the run
    std::map<uint32_t, uint32_t> appended; // the newest version each cluster was given
    std::map<uint32_t, uint32_t> written;  // the newest version an append returned for

    void save(log_fixture &f) {
        for (int i = 0; i < 3; ++i)
            durable.values[i] = f.state(SAVED[i]);
        durable.versions = written;
        durable.stamp = f.chl->next_time_stamp - 1;
    }
    // A fixture over root whose states are the durable ones.
    static void restore(log_fixture &f, const durable_state &d) {
        for (int i = 0; i < 3; ++i)
            vd_states_set(f.states, SAVED[i], d.values[i]);
    }
    static uint32_t version_read(log_fixture &f, uint32_t c) {
        vd_cluster_t *cluster = nullptr;
        EXPECT_ZR_OK(vd_cluster_header_log_read_cluster(f.chl, f.log.log(), c, &cluster));
        if (cluster == nullptr)
            return 0;
        const uint32_t v = vd_cluster_get_integrity_tag(cluster);
        vd_cluster_pool_put(f.pool, cluster);
        return v;
    }
    void expect_durable(log_fixture &f) {
        EXPECT_GT(f.chl->next_time_stamp, durable.stamp);
        for (auto [c, v] : durable.versions) {
            f.log.clear();
            const uint32_t got = version_read(f, c);
            // A torn newest entry is rebuilt from the body, and this pool has none: the header
            // then comes back empty, and says so.
            if (got == 0 && f.logged(6, "Cluster header " + std::to_string(c) + " is corrupt"))
                continue;
            EXPECT_GE(got, v) << "cluster " << c;
            EXPECT_LE(got, appended[c]) << "cluster " << c;
        }
    }
    // Quietly: once the crash has come every call fails and the script stops.
    bool append(log_fixture &f, const std::vector<std::pair<uint32_t, uint32_t>> &what) {
        for (auto [c, v] : what)
            appended[c] = std::max(appended[c], v);
        zr_errstack_t *error = f.append(what);
        if (error != nullptr) {
            zr_errstack_destroy(error);
            return false;
        }
        for (auto [c, v] : what)
            written[c] = v;
        return true;
    }
    bool flush(log_fixture &f) {
        zr_errstack_t *error = vd_cluster_header_log_flush(f.chl, nullptr, true);
        if (error != nullptr) {
            zr_errstack_destroy(error);
            return false;
        }
        save(f);
        return true;
    }
    static void close_quietly(log_fixture &f) {
        if (f.chl != nullptr) {
            zr_errstack_t *error = vd_cluster_header_log_destroy(f.chl, nullptr);
            if (error != nullptr)
                zr_errstack_destroy(error);
        }
        f.chl = nullptr;
    }
};

TEST(VdClusterHeaderLogCrash, AppendsMovesRollOversAndFlushes) {
    korvane_test::TempDir dir("header_log_crash");
    crash_script s;
    ffs::crash_matrix m;
    m.setup = [&](const std::string &root) {
        log_fixture f({}, false, root);
        ASSERT_ZR_OK(f.open());
        std::vector<std::pair<uint32_t, uint32_t>> all;
        for (uint32_t c = 1; c <= 8; ++c)
            all.push_back({c, 1});
        s.appended.clear();
        s.written.clear();
        ASSERT_TRUE(s.append(f, all));
        ASSERT_TRUE(s.flush(f));
        s.initial = s.durable;
        f.close();
    };
    m.change = [&](const std::string &root) {
        log_fixture f({}, false, root, true);
        crash_script::restore(f, s.initial);
        s.durable = s.initial;
        s.appended = s.initial.versions;
        s.written = s.initial.versions;
        if (zr_errstack_t *error = f.open()) {
            zr_errstack_destroy(error);
            return;
        }
        // The read-ahead reads only when the critical handler asks, so that every run makes
        // the same calls; the hot clusters push the cold ones forward and the log rolls over.
        f.chl->read_ahead.critical_only = 1;
        for (uint32_t b = 0; b < 5; ++b) {
            if (!s.append(f, {{1, 10 + b}, {2, 10 + b}, {3, 10 + b}}))
                break;
            if ((b == 1 || b == 4) && !s.flush(f))
                break;
        }
        crash_script::close_quietly(f);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        log_fixture f({}, false, root, true);
        crash_script::restore(f, s.durable);
        vd_states_set(f.states, VD_STATES_UNCLEAN_SHUTDOWN, 1);
        ASSERT_ZR_OK(f.open());
        s.expect_durable(f);
        for (auto [c, v] : s.durable.versions)
            s.written[c] = crash_script::version_read(f, c); // on disk now
        // A committed rewrite, then a crash part way through the next append.
        {
            ffs::layer fs(root);
            f.chl->read_ahead.critical_only = 1;
            ASSERT_TRUE(s.append(f, {{1, 500}}));
            ASSERT_TRUE(s.flush(f));
            s.append(f, {{2, 600}, {3, 600}, {4, 600}});
            fs.crash_now();
            crash_script::close_quietly(f);
            fs.recover(at.mode, at.seed + 1);
        }
        crash_script::restore(f, s.durable);
        ASSERT_ZR_OK(f.open());
        s.expect_durable(f);
        EXPECT_EQ(crash_script::version_read(f, 1), 500u);
        f.close();
    };
    const uint64_t changes = ffs::run_crash_matrix(dir.path(), m);
    EXPECT_GT(changes, 10u);
}

} // namespace
