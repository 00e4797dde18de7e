// The work queue under load: seeded mixes of entries of three priorities with duplicates,
// slices answering every status, cancels, waits and throttle changes on 1 to 8 workers. Every
// pick must be the first runnable entry of a list kept by priority then arrival, and every
// context must be destroyed exactly once, also those still queued at the end.
#include "engine/maintenance/vd_work_queue.h"

#include "tests/engine/maintenance/vd_work_queue_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vd_work_rig;

struct pick_checker {
    std::atomic<uint32_t> picks{0};
    std::atomic<uint32_t> faults{0};
    std::string first_fault; // written under the queue's mutex

    static void trace(void *data, uint64_t picked, const vd_work_trace_entry_t *entries,
                      uint32_t count) {
        auto *c = static_cast<pick_checker *>(data);
        ++c->picks;
        const char *fault = nullptr;
        for (uint32_t i = 1; i < count && fault == nullptr; ++i)
            if (entries[i].priority > entries[i - 1].priority ||
                (entries[i].priority == entries[i - 1].priority &&
                 entries[i].job < entries[i - 1].job))
                fault = "list out of order";
        uint32_t first = 0;
        while (first < count && entries[first].status != VD_WORK_CONTINUE)
            ++first;
        if (fault == nullptr && (first == count || entries[first].job != picked))
            fault = "not the first runnable entry picked";
        if (fault != nullptr && c->faults++ == 0)
            c->first_fault = std::string(fault) + " at job " + std::to_string(picked);
    }
};

void run_mix(uint32_t workers, uint32_t seed) {
    SCOPED_TRACE("workers " + std::to_string(workers) + ", seed " + std::to_string(seed));
    std::mt19937 random(seed);
    stepped_clock clock(1);
    ledger book;
    pick_checker checker;
    vd_settings_t *settings = settings_of(workers, 100);
    vd_work_queue_t *queue = nullptr;
    ASSERT_ZR_OK(vd_work_queue_create(settings, nullptr, nullptr, &queue));
    vd_work_queue_set_trace(queue, pick_checker::trace, &checker);

    constexpr uint32_t ENTRIES = 120;
    std::deque<entry> contexts(ENTRIES);
    std::vector<uint64_t> jobs;
    const uint32_t throttles[] = {0, 10, 50, 100, 37};
    uint32_t throttle = 100;
    for (uint32_t i = 0; i < ENTRIES; ++i) {
        entry &e = contexts[i];
        e.id = static_cast<int>(i);
        e.key = static_cast<int>(random() % 40); // duplicates among the queued
        e.book = &book;
        for (uint32_t s = random() % 5; s > 0; --s)
            e.answers.push_back(random() % 3);
        jobs.push_back(add(queue, e, random() % 3, nullptr));
        switch (random() % 10) {
        case 0:
            vd_work_queue_cancel(queue, jobs[random() % jobs.size()], nullptr);
            break;
        case 1:
            if (throttle != 0) // while suspended nothing would ever finish
                vd_work_queue_wait(queue, jobs[random() % jobs.size()], nullptr);
            break;
        case 2:
            throttle = throttles[random() % 5];
            vd_settings_set(settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, throttle);
            vd_work_queue_set_throttle(queue, nullptr);
            break;
        default:
            break;
        }
    }
    // Let part of what is left run, then stop with entries still queued.
    vd_settings_set(settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 100);
    vd_work_queue_set_throttle(queue, nullptr);
    vd_work_queue_wait(queue, jobs[ENTRIES / 2], nullptr);
    vd_work_queue_destroy(queue);
    vd_settings_destroy(settings);

    EXPECT_EQ(checker.faults.load(), 0u) << checker.first_fault;
    EXPECT_GT(checker.picks.load(), 0u);
    EXPECT_EQ(book.destroyed.load(), book.created.load());
    for (const entry &e : contexts)
        EXPECT_EQ(e.destroy_count.load(), 1u) << "entry " << e.id;
}

TEST(VdWorkQueueConcurrency, SeededMixesOnOneToEightWorkers) {
    for (uint32_t workers = 1; workers <= 8; ++workers)
        for (uint32_t seed : {1u, 2u})
            run_mix(workers, seed * 7919 + workers);
}

} // namespace
