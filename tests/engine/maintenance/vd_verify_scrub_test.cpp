// The verify scrub over a pool of real components and its work queue, on a scaled clock: the
// wait computed from the last run's times, types enabled and disabled by settings changes, a
// job cancelled when its type is disabled, and the clusters scrub's verified flags cleared for
// a fresh run and kept for a resumed one.
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify_scrub.h"
#include "engine/maintenance/vd_work_queue.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using korvane_test::component_pool;

constexpr zr_datetime_t NEVER = ZR_DATETIME_INVALID;

zr_datetime_t at(uint32_t hour, uint32_t minute, uint32_t second) {
    return zr_datetime_pack(2026, 5, 14, hour, minute, second);
}

// Time moves only when a timed wait runs out, by the whole wait; a thousandth of it passes for
// real. Unlimited waits are counted so a test can see a thread parked.
struct scaled_clock {
    std::mutex mutex;
    zr_datetime_t now = 0;
    std::atomic<int> parked{0};
    std::vector<uint32_t> timed;

    static zr_datetime_t read(void *data) {
        auto *c = static_cast<scaled_clock *>(data);
        std::lock_guard<std::mutex> hold(c->mutex);
        return c->now;
    }
    static int wait(void *data, windows_condition_t *condition, uint32_t ms) {
        auto *c = static_cast<scaled_clock *>(data);
        if (ms == 0xFFFFFFFF) {
            ++c->parked;
            const int woken = windows_condition_wait(condition);
            --c->parked;
            return woken;
        }
        {
            std::lock_guard<std::mutex> hold(c->mutex);
            c->timed.push_back(ms);
        }
        const int woken = windows_condition_timed_wait(condition, ms / 1000 + 1);
        if (woken == 0) {
            std::lock_guard<std::mutex> hold(c->mutex);
            c->now = zr_datetime_add(c->now, 0, 0, 0, static_cast<int32_t>(ms / 1000));
        }
        return woken;
    }
};

// Polls until the condition holds; false after a generous bound (a hang, not a speed limit).
bool eventually(const std::function<bool()> &holds) {
    for (int i = 0; i < 30000; ++i) {
        if (holds())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return holds();
}

bool logged(const vd_test::log_capture &log, const std::string &text) {
    for (const auto &m : log.all())
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

struct scrub_pool : ::testing::Test {
    korvane_test::TempDir dir{"verify_scrub"};
    vd_test::log_capture log;
    std::unique_ptr<component_pool> p;
    scaled_clock clock;
    vd_verify_scrub_clock_t hook{scaled_clock::read, scaled_clock::wait, &clock};
    vd_verify_scrub_t *scrub = nullptr;

    void SetUp() override {
        clock.now = at(10, 0, 0);
        vd_verify_scrub_set_clock(&hook);
        p = std::make_unique<component_pool>(dir.path());
        p->log = log.log();
        ASSERT_ZR_OK(p->open());
        vd_settings_set(p->pool->settings, VD_SETTING_SCRUB_INTERVAL, 600);
        ASSERT_ZR_OK(
            p->store(std::vector<uint8_t>(p->tag_width(), 1), {std::vector<uint8_t>(3000, 7)}));
    }
    void TearDown() override {
        vd_verify_scrub_destroy(scrub);
        vd_verify_scrub_set_clock(nullptr);
        if (p != nullptr) {
            EXPECT_ZR_OK(p->close());
        }
    }

    void set_types(uint64_t mask) {
        vd_settings_set(p->pool->settings, VD_SETTING_SCRUB_TYPES, static_cast<int64_t>(mask));
        vd_verify_scrub_settings_changed(scrub, log.log());
    }
    void set_throttle(int64_t percent) {
        vd_settings_set(p->pool->settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, percent);
        vd_work_queue_set_throttle(p->pool->work_queue, log.log());
    }
    vd_cluster_table_t *table() {
        return vd_cluster_cache_get_cluster_table(p->pool->cluster_cache, log.log());
    }
    bool verified(uint32_t cluster) {
        uint32_t set = 0;
        EXPECT_ZR_OK(
            vd_cluster_table_test_flags(table(), cluster, VD_CLUSTER_TABLE_VERIFIED, 0, &set));
        return set != 0;
    }
    int64_t count(uint32_t id) { return p->statistic(id); }
};

} // namespace

TEST(VdVerifyScrub, WaitFromTheLastRunsTimes) {
    struct row {
        const char *what;
        zr_datetime_t started, finished, now;
        uint64_t wait;
        bool resume;
    } rows[] = {
        {"never ran", NEVER, NEVER, at(10, 0, 0), 0, false},
        {"started, never finished", at(9, 0, 0), NEVER, at(10, 0, 0), 0, true},
        {"interrupted: finished before the last start", at(9, 30, 0), at(9, 0, 0), at(10, 0, 0), 0,
         true},
        {"finished, never started", NEVER, at(9, 0, 0), at(10, 0, 0), 0, false},
        {"finished 10 s ago", at(9, 0, 0), at(9, 59, 50), at(10, 0, 0), 50, false},
        {"finished longer ago than the interval", at(9, 0, 0), at(9, 58, 0), at(10, 0, 0), 0,
         false},
        {"the clock went back before the finish", at(9, 0, 0), at(10, 0, 0), at(9, 0, 0), 60,
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bool resume = !r.resume;
        EXPECT_EQ(vd_verify_scrub_time_to_wait(r.started, r.finished, r.now, 60, &resume), r.wait);
        EXPECT_EQ(resume, r.resume);
    }
}

// None enabled: both threads park without a time limit. Enabling the BLOB scrub runs one job
// at once (no run ever finished), stamps its times, then waits the full interval.
TEST_F(scrub_pool, EnablingATypeRunsItThenWaitsTheInterval) {
    ASSERT_ZR_OK(vd_verify_scrub_create(p->pool, log.log(), &scrub));
    ASSERT_TRUE(eventually([&] { return clock.parked == 2; }));
    EXPECT_EQ(count(VD_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 0);
    set_types(2);
    ASSERT_TRUE(eventually([&] {
        return zr_datetime_is_valid(static_cast<zr_datetime_t>(
            vd_states_get(p->pool->states, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME)));
    }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(clock.mutex);
        return !clock.timed.empty();
    }));
    {
        std::lock_guard<std::mutex> hold(clock.mutex);
        EXPECT_EQ(clock.timed.front(), 600u * 1000);
    }
    EXPECT_EQ(count(VD_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 1);
    EXPECT_EQ(count(VD_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 0);
    EXPECT_TRUE(logged(log, "Verify scrub type \"BLOBsFast\" has been enabled."));
    EXPECT_TRUE(logged(log, "Add a new \"BLOBsFast\" verify scrubbing work item."));
    // The interval runs out on the scaled clock: a second run.
    ASSERT_TRUE(eventually([&] { return count(VD_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT) >= 2; }));
}

// A job its queue holds back: disabling the type cancels it, and the thread parks again.
TEST_F(scrub_pool, DisablingATypeCancelsItsJob) {
    set_throttle(0);
    ASSERT_ZR_OK(vd_verify_scrub_create(p->pool, log.log(), &scrub));
    set_types(2);
    ASSERT_TRUE(eventually([&] { return vd_work_queue_count(p->pool->work_queue) == 1; }));
    ASSERT_TRUE(eventually([&] { return clock.parked == 1; }));
    set_types(0);
    EXPECT_EQ(vd_work_queue_count(p->pool->work_queue), 0u);
    ASSERT_TRUE(eventually([&] { return clock.parked == 2; }));
    EXPECT_EQ(count(VD_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 1);
    EXPECT_TRUE(logged(log, "Verify scrub type \"BLOBsFast\" has been disabled."));
    EXPECT_FALSE(zr_datetime_is_valid(static_cast<zr_datetime_t>(
        vd_states_get(p->pool->states, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME))));
    set_throttle(1);
}

// A held-back job at close: the scheduler's destroy cancels it and returns.
TEST_F(scrub_pool, DestroyCancelsQueuedJobs) {
    set_throttle(0);
    vd_settings_set(p->pool->settings, VD_SETTING_SCRUB_TYPES, 2);
    ASSERT_ZR_OK(vd_verify_scrub_create(p->pool, log.log(), &scrub));
    ASSERT_TRUE(eventually([&] { return vd_work_queue_count(p->pool->work_queue) == 1; }));
    vd_verify_scrub_destroy(scrub);
    scrub = nullptr;
    EXPECT_EQ(vd_work_queue_count(p->pool->work_queue), 0u);
    set_throttle(1);
}

// A fresh clusters run clears every verified flag first; a resumed one (the last run started
// and did not finish) keeps them so the job skips what it verified already. The queue holds the
// job back, so the flags are seen as the scrub left them.
TEST_F(scrub_pool, ClustersScrubClearsVerifiedFlagsOnlyForAFreshRun) {
    set_throttle(0);
    ASSERT_ZR_OK(vd_cluster_table_set_flags(table(), 1, VD_CLUSTER_TABLE_VERIFIED, true,
                                            VD_CLUSTER_TABLE_TAG_PLAIN));
    vd_states_set(p->pool->states, VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME,
                  at(9, 30, 0));
    vd_states_set(p->pool->states, VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME,
                  at(9, 0, 0));
    vd_settings_set(p->pool->settings, VD_SETTING_SCRUB_TYPES, 1);
    ASSERT_ZR_OK(vd_verify_scrub_create(p->pool, log.log(), &scrub));
    ASSERT_TRUE(eventually([&] { return vd_work_queue_count(p->pool->work_queue) == 1; }));
    EXPECT_TRUE(verified(1));
    vd_verify_scrub_destroy(scrub);
    scrub = nullptr;

    vd_states_set(p->pool->states, VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, NEVER);
    vd_states_set(p->pool->states, VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, NEVER);
    ASSERT_ZR_OK(vd_verify_scrub_create(p->pool, log.log(), &scrub));
    ASSERT_TRUE(eventually([&] { return vd_work_queue_count(p->pool->work_queue) == 1; }));
    EXPECT_FALSE(verified(1));
    EXPECT_EQ(count(VD_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 2);

    // Let it run: the walk verifies every cluster and stamps its finish.
    set_throttle(100);
    ASSERT_TRUE(eventually([&] {
        return zr_datetime_is_valid(static_cast<zr_datetime_t>(vd_states_get(
            p->pool->states, VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME)));
    }));
    EXPECT_TRUE(verified(1));
    set_throttle(1);
}
