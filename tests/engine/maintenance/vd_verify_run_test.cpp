// The repository verify over a pool of real components, mask by mask: which passes run, what
// they are counted as, the Warning naming requested passes that did not run, the cluster
// table's verify flags kept unless a clusters pass completed, the unclean state, and refusals.
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify.h"
#include "engine/maintenance/vd_verify_threads.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using korvane_test::component_pool;

// The verify threads' walk and check, as the pool runs them.
const vd_verify_cluster_ops_t POOL_OPS = {vd_cluster_iterator_next, vd_cluster_iterator_count,
                                          vd_verify_check_cluster, vd_wrapper_create_thread};

// Each test gets its own pool with one BLOB of twelve blocklets. The pool is declared last and is
// therefore destroyed first, while its log and directory still exist.
struct verify_pool : ::testing::Test {
    korvane_test::TempDir dir{"verify_run"};
    vd_test::log_capture log;
    std::unique_ptr<component_pool> p;

    void SetUp() override {
        // The operations are installed without naming a pool, so they outlast this one unless
        // TearDown takes them out again.
        vd_verify_cluster_set_ops(&POOL_OPS);
        p = std::make_unique<component_pool>(dir.path());
        p->log = log.log();
        ASSERT_ZR_OK(p->open());
        std::vector<std::vector<uint8_t>> blocklets;
        // Blocklet i is filled with the byte i + 1, so the values run from 1 to 12 and no two
        // blocklets are alike.
        for (uint32_t i = 0; i < 12; ++i)
            blocklets.push_back(std::vector<uint8_t>(5000, static_cast<uint8_t>(i + 1)));
        ASSERT_ZR_OK(p->store(std::vector<uint8_t>(p->tag_width(), 1), blocklets));
    }
    void TearDown() override { vd_verify_cluster_set_ops(nullptr); }
    vd_cluster_table_t *table() {
        return vd_cluster_cache_get_cluster_table(p->pool->cluster_cache, log.log());
    }
    // Looks for the text anywhere in a message, but only among messages of exactly the given
    // level.
    bool logged(uint32_t level, const std::string &text) {
        for (const std::string &m : log.at(level))
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace

TEST_F(verify_pool, MasksRunTheirPassesAndNameWhatDidNot) {
    // One row is one verify of the same pool. Bits do not simply add up to passes: 0x0005 counts
    // two, while 0x0047 has four bits, counts three and still names nothing as skipped. 0x0010 and
    // 0x0020 each run alone, yet together as 0x0030 neither does.
    struct row {
        uint32_t mask;
        // The error code expected, 0 for success. The two failing rows still count one pass, so a
        // pass is counted whether or not it succeeds.
        uint32_t code;
        int64_t passes;      // VD_STAT_OP_VERIFY_COUNT added
        const char *skipped; // in the Warning, or NULL for none
        // True for exactly the rows whose mask has 0x01, 0x40 or 0x80 set.
        bool table_cleared;
    } rows[] = {
        {0x0000, 0, 0, nullptr, false},
        {0x0002, 0, 1, nullptr, false},
        {0x0004, 0, 1, nullptr, false},
        {0x0400, 0, 1, nullptr, false},
        {0x0001, 0, 1, nullptr, true},
        {0x0040, 0, 1, nullptr, true},
        {0x0080, 0, 1, nullptr, true},
        {0x0005, 0, 2, nullptr, true},
        {0x0047, 0, 3, nullptr, true},
        {0x00C0, 0, 1, "Clusters (fast)", true},
        {0x0030, 0, 0, "Index Cluster References, Blocklet References", false},
        {0x0204, 0, 1, "Repopulate Index", false},
        {0x1000, 0, 0, "Cluster", false},
        {0x2000, 0, 0, "Cluster (fast)", false},
        {0x4000, 50008, 1, nullptr, false},
        {0x0008, 0, 1, nullptr, false},
        {0x0010, 0, 1, nullptr, false},
        {0x0020, 0, 1, nullptr, false},
        {0x0100, 0, 1, nullptr, false},
        {0x0200, 7, 1, nullptr, false}, // the index is not empty
        {0x004F, 0, 4, nullptr, true},
        {0x007F, 0, 6, nullptr, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mask);
        log.clear();
        // The rows share one pool, so the flag and the unclean state are raised again before each
        // run. What is found afterwards is then the work of this row and not of an earlier one.
        table()->verify_required = 1;
        vd_states_set(p->pool->states, VD_STATES_UNCLEAN_SHUTDOWN, 1);
        // The statistic keeps growing from row to row, so only the difference counts.
        const int64_t before = p->statistic(VD_STAT_OP_VERIFY_COUNT);
        // 9 is not a status any row expects, so a verify that never wrote the status would be
        // noticed.
        uint32_t status = 9;
        zr_errstack_t *error =
            vd_verify_repository(p->transaction, log.log(), r.mask, false, nullptr, &status);
        EXPECT_EQ(error == nullptr ? 0u : zr_errstack_get_code(error), r.code)
            << zr_test::stack_lines(error);
        // Destroyed only now because the failure message above still reads the error's stack.
        if (error != nullptr)
            zr_errstack_destroy(error);
        EXPECT_EQ(status, r.code == 0 ? 0u : 2u);
        EXPECT_EQ(p->statistic(VD_STAT_OP_VERIFY_COUNT) - before, r.passes);
        EXPECT_EQ(logged(ZR_LOG_NOTICE, "Verify complete."), r.code == 0);
        EXPECT_EQ(logged(ZR_LOG_WARNING, "Verify failed."), r.code != 0);
        if (r.skipped != nullptr) {
            // The closing full stop pins the whole list: for 0x1000 the text "Cluster." would not
            // match "Cluster (fast).".
            EXPECT_TRUE(logged(ZR_LOG_WARNING, std::string("did not run: ") + r.skipped + "."));
        } else {
            EXPECT_FALSE(logged(ZR_LOG_WARNING, "did not run"));
        }
        EXPECT_EQ(vd_cluster_table_get_verify_required(table()), !r.table_cleared);
        // A run without error clears the unclean state even if no pass ran, as with masks 0x0000
        // and 0x0030. A failed run leaves it set.
        EXPECT_EQ(vd_states_get(p->pool->states, VD_STATES_UNCLEAN_SHUTDOWN), r.code == 0 ? 0 : 1);
    }
}

TEST_F(verify_pool, DepthsAndRefusals) {
    uint32_t status = 0;
    // The Data depth names itself before its passes.
    const struct {
        uint32_t mask;
        std::vector<const char *> depths;
    } depths[] = {{71, {"Data"}}, {79, {"Data", "Index"}}, {127, {"Data", "Index", "Full"}}};
    // In hexadecimal the masks are 0x47, 0x4F and 0x7F. Each contains the one before it, and each
    // adds one depth to the messages.
    for (const auto &d : depths) {
        SCOPED_TRACE(d.mask);
        log.clear();
        ASSERT_ZR_OK(
            vd_verify_repository(p->transaction, log.log(), d.mask, false, nullptr, &status));
        std::vector<std::string> logged_depths;
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix.
        for (const std::string &m : log.at(ZR_LOG_NOTICE))
            if (m.rfind("Verifying depth ", 0) == 0)
                logged_depths.push_back(m);
        // Asserted because the loop below indexes both lists by the expected length.
        ASSERT_EQ(logged_depths.size(), d.depths.size());
        for (size_t i = 0; i < d.depths.size(); ++i)
            EXPECT_EQ(logged_depths[i], std::string("Verifying depth ") + d.depths[i] + "...");
    }

    // Online reference verification: refused first when reference counting is off.
    vd_settings_set(p->pool->settings, VD_SETTING_REFERENCE_COUNTING, 0);
    // With reference counting on, the same mask gives 50008 in the table of masks above; the 7
    // shows that the setting is looked at before that.
    EXPECT_ZR_CODE(vd_verify_repository(p->transaction, log.log(), 0x4000, false, nullptr, &status),
                   7);
    vd_settings_set(p->pool->settings, VD_SETTING_REFERENCE_COUNTING, 1);

    // A second verify while one holds the pool.
    vd_transaction_t *other = nullptr;
    ASSERT_ZR_OK(vd_transaction_create(p->pool, log.log(), &other));
    // Shared read access is enough to hold off the second verify, since the operation is itself
    // started as a verify.
    ASSERT_ZR_OK(vd_transaction_start_operation(other, log.log(), log.log(), VD_ACCESS_SHARED_READ,
                                                VD_OPERATION_VERIFY, true));
    EXPECT_ZR_CODE(vd_verify_repository(p->transaction, log.log(), 0x02, false, nullptr, &status),
                   10019);
    EXPECT_EQ(status, 2u);
    // Ends the hold, so that the next refusal comes from the pool type with code 7 and not from a
    // busy pool with 10019.
    vd_transaction_finish_operation(other);
    EXPECT_ZR_OK(vd_transaction_destroy(other, log.log()));

    // An analysis pool has no cluster data to verify.
    vd_settings_set(p->pool->settings, VD_SETTING_POOL_TYPE, 1);
    // Mask 127 succeeded on this pool in the loop above, so only the changed pool type can be the
    // cause.
    EXPECT_ZR_CODE(vd_verify_repository(p->transaction, log.log(), 127, false, nullptr, &status),
                   7);
    vd_settings_set(p->pool->settings, VD_SETTING_POOL_TYPE, 0);
}

TEST_F(verify_pool, OneClusterWaitedForOrQueued) {
    uint32_t status = 9;
    // 0x1000 and 0x2000 are the masks that the verify of a whole repository reports as not run;
    // here they are given with a cluster number. The flag after the number says whether to wait
    // for the result.
    EXPECT_ZR_OK(vd_verify_one_cluster(p->transaction, log.log(), 0x1000, 1, true, &status));
    EXPECT_EQ(status, 0u);
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(p->view(), log.log());
    // One past the highest cluster is the nearest number that must be refused.
    EXPECT_ZR_CODE(
        vd_verify_one_cluster(p->transaction, log.log(), 0x1000, highest + 1, true, &status), 8);
    EXPECT_EQ(status, 2u);
    EXPECT_ZR_OK(vd_verify_one_cluster(p->transaction, log.log(), 0x2000, 1, false, &status));
    // 3 is neither the 0 of a finished check nor the 2 of a failed one: the call returned with the
    // work only queued.
    EXPECT_EQ(status, 3u);
    // A lower bound, because the queued check may or may not have run by now, while the first one
    // was waited for.
    EXPECT_GE(p->statistic(VD_STAT_OP_VERIFY_CLUSTER_COUNT), 1);
}

namespace {

// A log that moves a statistic when a message begins with the text, as a store running beside
// the verify would move it then.
struct moving_log {
    zr_log_t *log = zr_log_create(nullptr, nullptr, nullptr);
    std::string trigger;
    vd_statistics_t *statistics;
    std::vector<std::string> notices;
    moving_log(std::string text, vd_statistics_t *s) : trigger(std::move(text)), statistics(s) {
        log->callback = record;
        // The log keeps a pointer to this object, so the object must stay where it is for as long
        // as the log is in use.
        log->callback_data = this;
    }
    ~moving_log() { zr_log_destroy(log); }
    static void record(void *data, uint32_t level, const char *, const char *, const char *,
                       const char *, int32_t, const char *text) {
        auto *self = static_cast<moving_log *>(data);
        if (level == ZR_LOG_NOTICE)
            self->notices.push_back(text);
        // An empty trigger has to be ruled out first, as it would match the start of every
        // message. The statistic moves inside the logging call, and so in the middle of the verify
        // that logs.
        if (!self->trigger.empty() && std::string(text).rfind(self->trigger, 0) == 0)
            vd_statistics_add(self->statistics, nullptr, VD_STAT_DATA_BYTES, 7);
    }
};

} // namespace

// Statistics corrected after Clusters and BLOB Data ran with shared access: only when none moved
// meanwhile, since what moved would be counted twice. Otherwise they are left to the Statistics
// pass, which runs with exclusive access.
TEST_F(verify_pool, StatisticsThatMovedDuringThePassesAreLeftToTheStatisticsPass) {
    uint32_t status = 9;
    // This first run settles the statistic, and the value read after it is the baseline for
    // everything below.
    ASSERT_ZR_OK(vd_verify_repository(p->transaction, log.log(), 0x05, false, nullptr, &status));
    const int64_t right = p->statistic(VD_STAT_DATA_BYTES);
    const std::string LEFT = "The pool's statistics changed while the verify ran";
    // The quiet run goes first and ends at the baseline, so the second run starts from it again.
    for (const bool moves : {false, true}) {
        SCOPED_TRACE(moves ? "a statistic moved meanwhile" : "nothing moved");
        // Makes the statistic wrong by 1000, which gives the verify something to correct.
        vd_statistics_add(p->pool->statistics, nullptr, VD_STAT_DATA_BYTES, 1000);
        // The trigger is a message logged while the passes are running, so the extra 7 arrives
        // between their start and the correction.
        moving_log l(moves ? "Verifying BLOBs' blocklet lists..." : "", p->pool->statistics);
        ASSERT_ZR_OK(vd_verify_repository(p->transaction, l.log, 0x05, false, nullptr, &status));
        EXPECT_EQ(status, 0u);
        const bool left = std::any_of(l.notices.begin(), l.notices.end(),
                                      [&](const auto &n) { return n.rfind(LEFT, 0) == 0; });
        EXPECT_EQ(left, moves);
        // If nothing moved, the 1000 is taken out again. If something did, the 1000 and the 7 both
        // stay, which makes 1007.
        EXPECT_EQ(p->statistic(VD_STAT_DATA_BYTES), moves ? right + 1007 : right);
    }
    // The Statistics pass then removes the whole 1007 that the last run left in place.
    ASSERT_ZR_OK(vd_verify_repository(p->transaction, log.log(), 0x800, false, nullptr, &status));
    EXPECT_EQ(p->statistic(VD_STAT_DATA_BYTES), right);
}
