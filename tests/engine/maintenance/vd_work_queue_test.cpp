// The work queue: picking order, merging of duplicates, throttling on a stepped clock, blocked
// entries, waits and cancels, and destroying a queue that still holds work.
#include "engine/maintenance/vd_work_queue.h"

#include "tests/engine/maintenance/vd_work_queue_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace vd_work_rig;

// The text must equal a whole logged line of that level; a line that only contains it does not
// count, so expected messages are written out in full.
bool logged(const vd_test::log_capture &log, uint32_t level, const std::string &text) {
    const std::vector<std::string> lines = log.at(level);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Each worker keeps its own time, so that slices running side by side do not lengthen each
// other: a slice takes 60 ms of its worker's time, a timed wait records its length and times out.
thread_local uint64_t worker_now = 1000;

// The constructor installs the clock for the queue and the destructor takes it out again. The
// object is passed as the callbacks' data, so it has to outlive the queue's workers: declare it
// before the queue and destroy the queue first.
struct worker_clock {
    std::mutex mutex;
    std::vector<uint32_t> waits;
    vd_work_queue_clock_t clock{read, wait, this};
    worker_clock() { vd_work_queue_set_clock(&clock); }
    ~worker_clock() { vd_work_queue_set_clock(nullptr); }
    static uint64_t read(void *) { return worker_now; }
    // Nothing sleeps and the condition is left alone: only the calling worker's time moves on. The
    // mutex is needed because all workers append to the one list.
    static int wait(void *data, windows_condition_t *, uint32_t milliseconds) {
        auto *c = static_cast<worker_clock *>(data);
        std::lock_guard<std::mutex> hold(c->mutex);
        c->waits.push_back(milliseconds);
        worker_now += milliseconds;
        return 0;
    }
};

// The time moves on the thread that runs the slice, so readings by that worker before and after it
// differ by exactly 60.
uint32_t sixty_ms_slice(void *context, zr_log_t *log) {
    worker_now += 60;
    return execute(context, log);
}

// The pause after one 60 ms slice that asks to continue, by thread count and throttle.
TEST(VdWorkQueue, ThrottleWaitsInProportionToTheSlice) {
    struct row {
        uint32_t threads, percent;
        std::vector<uint32_t> waits;
    };
    // For the first row, 30% of 4 threads is 1.2 workers; shared by 2 active ones that is 60%
    // each, and 60 ms of work at 60% leaves a pause of 60 * 40 / 60 = 40 ms.
    const row rows[] = {
        {4, 30, {40}},  // active limit 2 of 4: a worker works 30 of every 50 ms
        {1, 1, {5940}}, // the defaults: 99 times the slice
        {2, 50, {}},    // one worker of two works all the time
        {3, 100, {}},   // unthrottled
        {8, 99, {}},    // (100 - 99) / 99 of 60 ms truncates to 0: no wait at all
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.threads) + " threads at " + std::to_string(r.percent));
        worker_clock clock;
        ledger book;
        vd_settings_t *settings = settings_of(r.threads, r.percent);
        vd_work_queue_t *queue = nullptr;
        ASSERT_ZR_OK(vd_work_queue_create(settings, nullptr, nullptr, &queue));
        entry e;
        e.book = &book;
        // The first slice asks to continue and any later one completes, so just one slice can call
        // for a pause and the list holds at most one wait.
        e.answers = {VD_WORK_CONTINUE};
        const uint64_t job =
            vd_work_queue_add_entry(queue, VD_WORK_TYPE_TS, VD_WORK_PRIORITY_NORMAL, &e,
                                    sixty_ms_slice, compare, merge, work_units, destroy, nullptr);
        vd_work_queue_wait(queue, job, nullptr);
        // The queue goes before its settings, and before the waits and counts are compared.
        vd_work_queue_destroy(queue);
        vd_settings_destroy(settings);
        std::lock_guard<std::mutex> hold(clock.mutex);
        EXPECT_EQ(clock.waits, r.waits);
        EXPECT_GE(e.slice.load(), 2u); // several workers may share the entry
        EXPECT_EQ(e.destroy_count.load(), 1u);
    }
}

// All four entries are added while the queue is suspended. With the single worker free to run, it
// could take the first Normal entry before the High one had arrived, and the order would depend on
// timing.
TEST(VdWorkQueue, RunsByPriorityThenArrivalAndHoldsWorkWhileSuspended) {
    stepped_clock clock(0);
    ledger book;
    vd_test::log_capture log;
    zr_log_set_level(log.log(), ~0u, ZR_LOG_DEBUG_1);
    vd_settings_t *settings = settings_of(1, 100);
    vd_work_queue_t *queue = nullptr;
    ASSERT_ZR_OK(vd_work_queue_create(settings, nullptr, log.log(), &queue));
    vd_settings_set(settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 0);
    // The call carries no percentage: the queue takes it from the settings it was created with, so
    // the setting has to be changed first.
    vd_work_queue_set_throttle(queue, log.log());
    EXPECT_TRUE(logged(log, ZR_LOG_WARNING,
                       "Work queue is throttled at 0% (previously was 100%). All work will be "
                       "suspended."));

    entry e[4];
    const uint32_t priorities[] = {VD_WORK_PRIORITY_NORMAL, VD_WORK_PRIORITY_LOW,
                                   VD_WORK_PRIORITY_NORMAL, VD_WORK_PRIORITY_HIGH};
    uint64_t jobs[4];
    for (int i = 0; i < 4; ++i) {
        e[i].id = i;
        // Entries 0 and 2 share a priority, so equal keys would merge them and leave three in the
        // queue.
        e[i].key = i;
        e[i].book = &book;
        jobs[i] = add(queue, e[i], priorities[i], log.log());
    }
    EXPECT_EQ(jobs[0], 1u);
    EXPECT_EQ(jobs[3], 4u);
    EXPECT_EQ(vd_work_queue_count(queue), 4u);

    vd_settings_set(settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 100);
    vd_work_queue_set_throttle(queue, log.log());
    EXPECT_TRUE(
        logged(log, ZR_LOG_INFORMATION, "Work queue is throttled at 100% (previously was 0%)."));
    // Every job is waited for, since the last one added is the first to run. Once all are gone
    // nobody appends to the ledger, so its list can be read without the mutex.
    for (uint64_t job : jobs)
        vd_work_queue_wait(queue, job, log.log());
    // High (3) comes first, then the two Normal entries in order of arrival (0, 2), then Low (1).
    EXPECT_EQ(book.executed, (std::vector<int>{3, 0, 2, 1}));
    EXPECT_EQ(vd_work_queue_count(queue), 0u);
    // Jobs that are gone, or never were, return at once.
    vd_work_queue_wait(queue, jobs[1], log.log());
    // Cancelling an unknown job is no error and logs the same message as a real cancel.
    vd_work_queue_cancel(queue, 999, log.log());
    EXPECT_TRUE(logged(log, ZR_LOG_DEBUG_1, "Work entry with job number 999 is cancelled."));
    vd_work_queue_destroy(queue);
    vd_settings_destroy(settings);
    EXPECT_EQ(book.destroyed.load(), 4u);
}

// At 0% no entry can finish between two adds, so each add meets all the earlier ones still queued.
TEST(VdWorkQueue, DuplicatesMergeAndDestroyLeavesNothingBehind) {
    ledger book;
    vd_test::log_capture log;
    zr_log_set_level(log.log(), ~0u, ZR_LOG_DEBUG_1);
    vd_settings_t *settings = settings_of(2, 0); // workers held back
    vd_work_queue_t *queue = nullptr;
    ASSERT_ZR_OK(vd_work_queue_create(settings, nullptr, log.log(), &queue));
    entry first, same, other_priority, other_key;
    for (entry *e : {&first, &same, &other_priority, &other_key})
        e->book = &book;
    other_key.key = 1;
    const uint64_t job = add(queue, first, VD_WORK_PRIORITY_NORMAL, log.log());
    // A merge answers the job number of the entry already queued. The new context is destroyed
    // during the add, so the caller must not use it as live work afterwards.
    EXPECT_EQ(add(queue, same, VD_WORK_PRIORITY_NORMAL, log.log()), job);
    EXPECT_EQ(book.merged.load(), 1u);
    EXPECT_EQ(same.destroy_count.load(), 1u);
    EXPECT_TRUE(logged(log, ZR_LOG_DEBUG,
                       "Duplicated entry with type \"TS\", priority \"Normal\" and status "
                       "\"Continue\" in the queue, skip adding the new one."));
    // The key alone does not make a duplicate: this entry has the key of the first but another
    // priority, and the next one the same priority but another key.
    EXPECT_NE(add(queue, other_priority, VD_WORK_PRIORITY_HIGH, log.log()), job);
    EXPECT_NE(add(queue, other_key, VD_WORK_PRIORITY_NORMAL, log.log()), job);
    EXPECT_EQ(vd_work_queue_count(queue), 3u);
    vd_work_queue_destroy(queue);
    vd_settings_destroy(settings);
    // The merged entry was destroyed by its add and must not be destroyed again here; the other
    // three are destroyed with the queue, without being run.
    for (entry *e : {&first, &same, &other_priority, &other_key})
        EXPECT_EQ(e->destroy_count.load(), 1u);
    EXPECT_TRUE(book.executed.empty());
}

// With one worker there is nobody whose progress could unblock the entry, so the queue itself must
// make it runnable again or the wait would never end. Two blocked slices give two resets to
// Continue, and the third slice completes.
TEST(VdWorkQueue, AnEntryBlockedWithNobodyElseOnItRunsAgain) {
    ledger book;
    vd_test::statistics_record stats;
    vd_settings_t *settings = settings_of(1, 100);
    vd_work_queue_t *queue = nullptr;
    ASSERT_ZR_OK(vd_work_queue_create(settings, stats.s, nullptr, &queue));
    entry e;
    e.book = &book;
    e.answers = {VD_WORK_WOULD_BLOCK, VD_WORK_WOULD_BLOCK};
    vd_work_queue_wait(queue, add(queue, e, VD_WORK_PRIORITY_LOW, nullptr), nullptr);
    EXPECT_EQ(e.slice.load(), 3u);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT), 2);
    vd_work_queue_destroy(queue);
    vd_settings_destroy(settings);
}

// A cancel of an entry in the middle of a slice returns only once the slice has ended and the
// entry is destroyed, though the queue wakes it earlier (here: new work added meanwhile).
TEST(VdWorkQueue, CancelOfARunningEntryWaitsForTheSliceAndTheDestroy) {
    // The shared callbacks cast the context to entry, so entry has to stay the first base, at the
    // same address as the whole object.
    struct gated : entry {
        std::mutex mutex;
        std::condition_variable changed;
        bool running = false, release = false;
    };
    ledger book;
    vd_settings_t *settings = settings_of(2, 100);
    vd_work_queue_t *queue = nullptr;
    ASSERT_ZR_OK(vd_work_queue_create(settings, nullptr, nullptr, &queue));
    auto slow = std::make_unique<gated>();
    slow->book = &book;
    // The slice ends by asking to continue, so the entry does not leave the queue by completing:
    // the cancel has to remove it.
    slow->answers = {VD_WORK_CONTINUE, VD_WORK_CONTINUE};
    const vd_work_execute_t blocking = [](void *context, zr_log_t *log) {
        auto *g = static_cast<gated *>(context);
        std::unique_lock<std::mutex> hold(g->mutex);
        if (g->running) // a second worker on it: nothing to do until the first is through
            return VD_WORK_WOULD_BLOCK;
        g->running = true;
        g->changed.notify_all();
        // The test and the slice wait on the same condition for different flags, hence the
        // predicates and notify_all.
        g->changed.wait(hold, [g] { return g->release; });
        hold.unlock();
        return execute(context, log);
    };
    // The add helper passes its own execute function, so this entry is added directly and counted
    // by hand.
    ++book.created;
    const uint64_t job =
        vd_work_queue_add_entry(queue, VD_WORK_TYPE_TS, VD_WORK_PRIORITY_NORMAL, slow.get(),
                                blocking, compare, merge, work_units, destroy, nullptr);
    {
        // The cancel must meet a slice in progress, not an entry still queued.
        std::unique_lock<std::mutex> hold(slow->mutex);
        slow->changed.wait(hold, [&] { return slow->running; });
    }
    std::atomic<bool> returned{false};
    // 99 is a count no destroy reaches here, so it shows if the canceller never stored one.
    std::atomic<uint32_t> destroyed_at_return{99};
    std::thread canceller([&] {
        vd_work_queue_cancel(queue, job, nullptr);
        destroyed_at_return = slow->destroy_count.load();
        returned = true;
    });
    // Gives the canceller time to be waiting inside the cancel before the new work wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    entry other;
    other.key = 1;
    other.book = &book;
    // The first worker is held in the slice, so the second has to run this entry. Should it pick
    // the held one first, it gets WouldBlock and can move on. The different key keeps the two from
    // merging.
    vd_work_queue_wait(queue, add(queue, other, VD_WORK_PRIORITY_NORMAL, nullptr), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    {
        // The flag is set under the mutex, so the slice cannot miss the notification between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> hold(slow->mutex);
        slow->release = true;
        slow->changed.notify_all();
    }
    canceller.join();
    EXPECT_EQ(destroyed_at_return.load(), 1u);
    EXPECT_EQ(slow->slice.load(), 1u); // cancelled: never executed again
    vd_work_queue_destroy(queue);
    vd_settings_destroy(settings);
    // One destroy comes from the cancel, the other from the completed entry.
    EXPECT_EQ(book.destroyed.load(), 2u);
}

TEST(VdWorkQueue, NamesOfTypesPrioritiesAndStatuses) {
    EXPECT_STREQ(vd_work_type_name(VD_WORK_TYPE_SBF), "SBF");
    EXPECT_STREQ(vd_work_type_name(VD_WORK_TYPE_RCVOL), "RCVOL");
    EXPECT_STREQ(vd_work_priority_name(VD_WORK_PRIORITY_HIGH), "High");
    EXPECT_STREQ(vd_work_status_name(VD_WORK_WOULD_BLOCK), "WouldBlock");
    // A value that is no status gives a fixed text instead of a null pointer.
    EXPECT_STREQ(vd_work_status_name(7), "Unexpected status");
}

} // namespace
