// The verify-BLOBs job and the waiter error slots: batches of whole tags, the restart between
// executions, an empty tree, failures copied to waiters that joined before and after, and the
// job run by the pool's own work queue.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify_blobs.h"
#include "engine/maintenance/vd_verify_references_online.h"
#include "engine/maintenance/vd_work_entry_common.h"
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

// Only the low byte of n goes into the tag, in its first byte, and the rest stay zero. Tags
// therefore differ only for n that differ modulo 256, and the width must be at least 1.
std::vector<uint8_t> tag_of(uint32_t n, uint32_t width) {
    std::vector<uint8_t> tag(width, 0);
    tag[0] = static_cast<uint8_t>(n);
    return tag;
}

// Repeatable filler: the seed sets the starting value and each position adds 40503 before the
// shift keeps eight middle bits. Seed 1 begins 0xF3, 0x2F. Blocklets made from the different seeds
// used here differ, so the tests do not store one content twice by accident.
std::vector<uint8_t> bytes_of(uint32_t seed, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((seed * 2654435761u + i * 40503u) >> 7);
    return b;
}

// Each test opens the pool itself, because the settings must be given before the open. The pool
// logs into the capture and lives in the directory, so it is declared after both and is destroyed
// before them.
struct jobs_pool : ::testing::Test {
    korvane_test::TempDir dir{"verify_jobs"};
    vd_test::log_capture log;
    std::unique_ptr<component_pool> p;

    void open(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {}) {
        p = std::make_unique<component_pool>(dir.path(), settings);
        p->log = log.log();
        ASSERT_ZR_OK(p->open());
    }

    uint64_t done(vd_verify_blobs_t *job) {
        uint64_t d = 0, r = 0;
        vd_verify_blobs_work_units(job, &d, &r);
        return d;
    }
};

} // namespace

// Batch size 1 and three instances of one tag before another tag: the first batch takes all
// three, the second starts at the other tag and finds the end.
TEST_F(jobs_pool, BatchesKeepATagsInstancesTogether) {
    // One BLOB is the limit of a batch, yet the first tag has three: the counts below show whether
    // the limit gives way to keeping a tag whole.
    open({{VD_SETTING_VERIFY_BLOBS_BATCH_SIZE, 1}});
    const auto a = tag_of(1, p->tag_width()), b = tag_of(2, p->tag_width());
    // Three lists of one length under one tag: each is filed as a further instance.
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_ZR_OK(p->store(a, {bytes_of(10 + i, 3000)}));
    ASSERT_ZR_OK(p->store(b, {bytes_of(20, 3000)}));

    vd_verify_blobs_t *job = nullptr;
    zr_errstack_t *slot = nullptr;
    ASSERT_ZR_OK(vd_verify_blobs_create(p->pool, false, log.log(), &slot, &job));
    uint64_t d = 0, remaining = 0;
    vd_verify_blobs_work_units(job, &d, &remaining);
    // Counted at creation, before any batch has run: three instances of the first tag and one of
    // the second.
    EXPECT_EQ(remaining, 4u);
    EXPECT_EQ(vd_verify_blobs_execute(job, log.log()), VD_WORK_CONTINUE);
    EXPECT_EQ(done(job), 3u);
    EXPECT_EQ(vd_verify_blobs_execute(job, log.log()), VD_WORK_COMPLETED);
    EXPECT_EQ(done(job), 4u);
    // Executing a finished job again must neither start over nor count a BLOB twice.
    EXPECT_EQ(vd_verify_blobs_execute(job, log.log()), VD_WORK_COMPLETED);
    EXPECT_EQ(done(job), 4u);
    vd_verify_blobs_work_units(job, &d, &remaining);
    EXPECT_EQ(remaining, 0u);
    vd_verify_blobs_destroy(job, log.log());
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(zr_datetime_is_valid(static_cast<zr_datetime_t>(
        vd_states_get(p->pool->states, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME))));
}

TEST_F(jobs_pool, EmptyTreeCompletesAtTheFirstBatch) {
    open();
    vd_verify_blobs_t *job = nullptr;
    // A job may be created without a waiter; the null slot address is accepted.
    ASSERT_ZR_OK(vd_verify_blobs_create(p->pool, false, log.log(), nullptr, &job));
    EXPECT_EQ(vd_verify_blobs_execute(job, log.log()), VD_WORK_COMPLETED);
    EXPECT_EQ(done(job), 0u);
    vd_verify_blobs_destroy(job, log.log());
    EXPECT_TRUE(zr_datetime_is_valid(static_cast<zr_datetime_t>(
        vd_states_get(p->pool->states, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME))));
}

// A job that cannot have the pool (an exclusive operation holds it) fails: its waiter gets the
// error, a waiter merged in afterwards gets it at once, and no finish time is stamped.
TEST_F(jobs_pool, FailureReachesWaitersBeforeAndAfterAMerge) {
    open();
    ASSERT_ZR_OK(p->store(tag_of(1, p->tag_width()), {bytes_of(1, 2000)}));
    // The exclusive operation stays open across the execute below, which is what makes the job
    // fail with a busy code.
    ASSERT_ZR_OK(vd_transaction_start_operation(p->transaction, log.log(), log.log(),
                                                VD_ACCESS_EXCLUSIVE_READ, VD_OPERATION_ORDINARY,
                                                false));
    vd_verify_blobs_t *job = nullptr, *late = nullptr, *other = nullptr;
    zr_errstack_t *first = nullptr, *second = nullptr, *third = nullptr;
    ASSERT_ZR_OK(vd_verify_blobs_create(p->pool, false, log.log(), &first, &job));
    ASSERT_ZR_OK(vd_verify_blobs_create(p->pool, false, log.log(), &second, &late));
    // The flag differs from the other two jobs, and the comparison must tell it apart, or the
    // queue could merge jobs that do different work.
    ASSERT_ZR_OK(vd_verify_blobs_create(p->pool, true, log.log(), &third, &other));
    EXPECT_EQ(vd_verify_blobs_compare(job, late), 0);
    EXPECT_NE(vd_verify_blobs_compare(job, other), 0);
    vd_verify_blobs_destroy(other, log.log());

    // A failed job also returns completed, not continue; the failure shows only in the waiters'
    // slots.
    EXPECT_EQ(vd_verify_blobs_execute(job, log.log()), VD_WORK_COMPLETED);
    vd_transaction_finish_operation(p->transaction);
    // The check gets a copy, so the slot keeps its own error stack for the cleanup at the end.
    EXPECT_ZR_CODE(zr_errstack_copy(first), VD_ACCESS_BUSY);
    // Being equal to the failed job is not enough: until the merge, this slot belongs to a job
    // that has not run.
    EXPECT_EQ(second, nullptr);
    vd_verify_blobs_merge(job, late);
    // The merge moves the waiter, not the job itself, which the test still has to destroy. The
    // slot must outlive the job it was merged into.
    vd_verify_blobs_destroy(late, log.log());
    EXPECT_ZR_CODE(zr_errstack_copy(second), VD_ACCESS_BUSY);
    vd_verify_blobs_destroy(job, log.log());
    EXPECT_FALSE(zr_datetime_is_valid(static_cast<zr_datetime_t>(
        vd_states_get(p->pool->states, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME))));
    for (zr_errstack_t *e : {first, second})
        if (e != nullptr)
            zr_errstack_destroy(e);
}

// Through the pool's queue: a job merged into a queued one shares its run and its outcome.
TEST_F(jobs_pool, RunsThroughTheWorkQueue) {
    // With the throttle at 0 the first job stays queued while the second is added. Otherwise it
    // might finish first and leave nothing to merge into.
    open({{VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 0}});
    const auto a = tag_of(1, p->tag_width());
    ASSERT_ZR_OK(p->store(a, {bytes_of(1, 2000), bytes_of(2, 2500)}));
    vd_verify_blobs_t *job = nullptr, *again = nullptr;
    zr_errstack_t *first = nullptr, *second = nullptr;
    ASSERT_ZR_OK(vd_verify_blobs_create(p->pool, false, log.log(), &first, &job));
    ASSERT_ZR_OK(vd_verify_blobs_create(p->pool, false, log.log(), &second, &again));
    const uint64_t n = vd_work_queue_add(p->pool->work_queue, VD_WORK_TYPE_SBF,
                                         VD_WORK_PRIORITY_LOW, job, log.log());
    // The same number comes back because the equal job joined the queued one, so one wait covers
    // both. The test uses neither job pointer after adding it.
    EXPECT_EQ(vd_work_queue_add(p->pool->work_queue, VD_WORK_TYPE_SBF, VD_WORK_PRIORITY_LOW, again,
                                log.log()),
              n);
    EXPECT_EQ(vd_work_queue_count(p->pool->work_queue), 1u);
    vd_settings_set(p->pool->settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 100);
    // Changing the setting is followed by this call so that the queue takes up the new value; the
    // wait below relies on the job being let run.
    vd_work_queue_set_throttle(p->pool->work_queue, log.log());
    vd_work_queue_wait(p->pool->work_queue, n, log.log());
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(zr_datetime_is_valid(static_cast<zr_datetime_t>(
        vd_states_get(p->pool->states, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME))));
}

TEST(VdWorkEntryCommon, SlotsGetTheirOwnCopies) {
    vd_work_waiters_t *waiters = nullptr;
    // A non-null junk value shows that registering clears the slot; it must never be dereferenced.
    zr_errstack_t *a = reinterpret_cast<zr_errstack_t *>(1), *b = nullptr;
    vd_work_entry_register_waiter(&waiters, &a);
    // A null slot address adds no waiter, hence the size of 1 below.
    vd_work_entry_register_waiter(&waiters, nullptr);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(waiters->size(), 1u);
    zr_errstack_t *held = nullptr;
    vd_work_entry_hold_error(&held, zr_errstack_create(6, "first"), waiters, nullptr);
    // The first error wins: the slot keeps code 6, not 11.
    vd_work_entry_hold_error(&held, zr_errstack_create(11, "later"), waiters, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, held);
    EXPECT_EQ(zr_errstack_get_code(a), 6u);
    // This list is built by hand, so nothing clears the slot for it and b has to start as null.
    vd_work_waiters_t incoming{&b};
    zr_mutex_t *mutex = zr_mutex_create("test", 0, 1);
    // An error is already held, so the merge fills the new slot at once as well as adding it to
    // the list, which grows from 1 to 2.
    vd_work_entry_merge_waiters(&incoming, mutex, held, &waiters);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(zr_errstack_get_code(b), 6u);
    EXPECT_EQ(waiters->size(), 2u);
    zr_mutex_destroy(mutex);
    // Three separate stacks, each destroyed once; a shared one would be freed twice here.
    for (zr_errstack_t *e : {a, b, held})
        zr_errstack_destroy(e);
    delete waiters;
    EXPECT_ZR_CODE(vd_verify_references_online(), VD_VERIFY_UNSUPPORTED);
    EXPECT_STREQ(vd_verify_references_online_status_text(), "Unsupported");
}
