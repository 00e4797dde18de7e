// The verify-clusters and verify-one-cluster jobs over a pool of real components: a walk that
// finds every cluster verified already, a walk that fails before it starts (the table's verify
// marker stays, the finish is stamped), a walk that completes (the marker cleared, the flags
// set), waiters merged after a failure, and one cluster verified in the caller's transaction.
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify_cluster.h"
#include "engine/maintenance/vd_verify_clusters.h"
#include "engine/maintenance/vd_work_queue.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using korvane_test::component_pool;

struct cluster_jobs : ::testing::Test {
    korvane_test::TempDir dir{"verify_cluster_jobs"};
    vd_test::log_capture log;
    std::unique_ptr<component_pool> p;
    uint32_t highest = 0;

    void SetUp() override {
        p = std::make_unique<component_pool>(dir.path());
        p->log = log.log();
        ASSERT_ZR_OK(p->open());
        std::vector<std::vector<uint8_t>> blocklets;
        for (uint32_t i = 0; i < 40; ++i)
            blocklets.push_back(std::vector<uint8_t>(6000, static_cast<uint8_t>(i)));
        ASSERT_ZR_OK(p->store(std::vector<uint8_t>(p->tag_width(), 1), blocklets));
        highest = vd_cluster_view_get_highest_cluster_number(p->view(), log.log());
        ASSERT_GT(highest, 1u);
    }
    vd_cluster_table_t *table() {
        return vd_cluster_cache_get_cluster_table(p->pool->cluster_cache, log.log());
    }
    uint32_t verified_count() {
        uint32_t n = 0;
        for (uint32_t c = 1; c <= highest; ++c) {
            uint32_t set = 0;
            EXPECT_ZR_OK(
                vd_cluster_table_test_flags(table(), c, VD_CLUSTER_TABLE_VERIFIED, 0, &set));
            n += set;
        }
        return n;
    }
    int64_t state(uint32_t id) { return vd_states_get(p->pool->states, id); }
    uint32_t run(vd_verify_clusters_t *job) {
        uint32_t status = VD_WORK_CONTINUE;
        for (int i = 0; i < 10000 && status != VD_WORK_COMPLETED; ++i)
            status = vd_verify_clusters_execute(job, log.log());
        return status;
    }
    uint64_t done(vd_verify_clusters_t *job) {
        uint64_t d = 0, r = 0;
        vd_verify_clusters_work_units(job, &d, &r);
        return d;
    }
};

} // namespace

TEST_F(cluster_jobs, WalkVerifiesEveryClusterAndEndsTheTablesVerify) {
    vd_states_set(p->pool->states, VD_STATES_CLUSTER_TABLE_VERIFY,
                  VD_CLUSTER_TABLE_VERIFY_AUTOMATIC);
    vd_verify_clusters_t *job = nullptr;
    zr_errstack_t *slot = nullptr;
    ASSERT_ZR_OK(
        vd_verify_clusters_create(p->pool, nullptr, false, false, false, log.log(), &slot, &job));
    EXPECT_EQ(run(job), VD_WORK_COMPLETED);
    EXPECT_EQ(done(job), highest);
    vd_verify_clusters_destroy(job, log.log());
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(verified_count(), highest);
    EXPECT_EQ(state(VD_STATES_CLUSTER_TABLE_VERIFY), VD_CLUSTER_TABLE_VERIFY_NONE);
    EXPECT_TRUE(zr_datetime_is_valid(
        static_cast<zr_datetime_t>(state(VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME))));

    // Every cluster verified already: the first step reaches the end.
    ASSERT_ZR_OK(
        vd_verify_clusters_create(p->pool, nullptr, false, false, false, log.log(), nullptr, &job));
    EXPECT_EQ(vd_verify_clusters_execute(job, log.log()), VD_WORK_COMPLETED);
    EXPECT_EQ(done(job), 0u);
    vd_verify_clusters_destroy(job, log.log());
}

// A walk refused its operation fails: the waiters get the error, also one merged afterwards;
// the table's verify marker stays, since no cluster was checked; the finish is still stamped.
TEST_F(cluster_jobs, FailedWalkLeavesTheTablesVerifyMarker) {
    vd_states_set(p->pool->states, VD_STATES_CLUSTER_TABLE_VERIFY,
                  VD_CLUSTER_TABLE_VERIFY_AUTOMATIC);
    ASSERT_ZR_OK(vd_transaction_start_operation(p->transaction, log.log(), log.log(),
                                                VD_ACCESS_EXCLUSIVE_READ, VD_OPERATION_ORDINARY,
                                                false));
    vd_verify_clusters_t *job = nullptr, *late = nullptr;
    zr_errstack_t *first = nullptr, *second = nullptr;
    ASSERT_ZR_OK(
        vd_verify_clusters_create(p->pool, nullptr, false, false, false, log.log(), &first, &job));
    ASSERT_ZR_OK(vd_verify_clusters_create(p->pool, nullptr, false, false, false, log.log(),
                                           &second, &late));
    EXPECT_EQ(vd_verify_clusters_compare(job, late), 0);
    EXPECT_EQ(vd_verify_clusters_execute(job, log.log()), VD_WORK_COMPLETED);
    vd_transaction_finish_operation(p->transaction);
    EXPECT_ZR_CODE(zr_errstack_copy(first), VD_ACCESS_BUSY);
    vd_verify_clusters_merge(job, late);
    vd_verify_clusters_destroy(late, log.log());
    EXPECT_ZR_CODE(zr_errstack_copy(second), VD_ACCESS_BUSY);
    vd_verify_clusters_destroy(job, log.log());
    EXPECT_EQ(state(VD_STATES_CLUSTER_TABLE_VERIFY), VD_CLUSTER_TABLE_VERIFY_AUTOMATIC);
    EXPECT_EQ(verified_count(), 0u);
    EXPECT_TRUE(zr_datetime_is_valid(
        static_cast<zr_datetime_t>(state(VD_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME))));
    for (zr_errstack_t *e : {first, second})
        if (e != nullptr)
            zr_errstack_destroy(e);
}

// One cluster through the queue in the caller's transaction, waited for; a number above the
// highest comes back as code 8 in the waiter's slot.
TEST_F(cluster_jobs, OneClusterInTheCallersTransaction) {
    for (const uint32_t number : {1u, highest + 1}) {
        SCOPED_TRACE(number);
        zr_errstack_t *slot = nullptr;
        vd_verify_cluster_t *job = vd_verify_cluster_create_in_transaction(
            number, 0x1000, p->transaction, log.log(), &slot);
        const uint64_t n = vd_work_queue_add(p->pool->work_queue, VD_WORK_TYPE_VC,
                                             VD_WORK_PRIORITY_HIGH, job, log.log());
        vd_work_queue_wait(p->pool->work_queue, n, log.log());
        if (number == 1) {
            EXPECT_EQ(slot, nullptr) << zr_test::stack_lines(slot);
        } else {
            EXPECT_ZR_CODE(zr_errstack_copy(slot), 8);
        }
        if (slot != nullptr)
            zr_errstack_destroy(slot);
    }
    // In its own transaction, not waited for: it runs and is destroyed by the queue.
    vd_verify_cluster_t *job = vd_verify_cluster_create(1, 0x2000, p->pool, log.log());
    const uint64_t n = vd_work_queue_add(p->pool->work_queue, VD_WORK_TYPE_VC,
                                         VD_WORK_PRIORITY_HIGH, job, log.log());
    vd_work_queue_wait(p->pool->work_queue, n, log.log());
}
