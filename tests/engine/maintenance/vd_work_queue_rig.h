// Test entries and a stepped clock for the work queue's tests: each entry answers a scripted
// sequence of statuses, and every create and destroy of a context is counted.
#pragma once

#include "engine/maintenance/vd_work_queue.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vd_work_rig {

// Each reading advances the clock by `step`; a timed wait records its length and times out at
// once, having moved the clock past it.
struct stepped_clock {
    std::atomic<uint64_t> now{1000};
    uint64_t step = 0;
    std::mutex mutex;
    std::vector<uint32_t> waits;
    vd_work_queue_clock_t clock{read, wait, this};

    explicit stepped_clock(uint64_t step_ms) : step(step_ms) { vd_work_queue_set_clock(&clock); }
    ~stepped_clock() { vd_work_queue_set_clock(nullptr); }
    stepped_clock(const stepped_clock &) = delete;
    stepped_clock &operator=(const stepped_clock &) = delete;

    std::vector<uint32_t> taken_waits() {
        std::lock_guard<std::mutex> hold(mutex);
        return waits;
    }
    static uint64_t read(void *data) {
        auto *c = static_cast<stepped_clock *>(data);
        return c->now.fetch_add(c->step) + c->step;
    }
    static int wait(void *data, windows_condition_t *, uint32_t milliseconds) {
        auto *c = static_cast<stepped_clock *>(data);
        {
            std::lock_guard<std::mutex> hold(c->mutex);
            c->waits.push_back(milliseconds);
        }
        c->now.fetch_add(milliseconds);
        return 0;
    }
};

struct ledger {
    std::atomic<uint32_t> created{0};
    std::atomic<uint32_t> destroyed{0};
    std::atomic<uint32_t> merged{0};
    std::mutex mutex;
    std::vector<int> executed; // the ids of the slices, in order
};

struct entry {
    int id = 0;
    int key = 0; // entries of one key ask for the same work
    ledger *book = nullptr;
    std::vector<uint32_t> answers; // one per slice; Completed after the last
    std::atomic<uint32_t> slice{0};
    std::atomic<uint32_t> destroy_count{0};
};

inline uint32_t execute(void *context, zr_log_t *) {
    auto *e = static_cast<entry *>(context);
    {
        std::lock_guard<std::mutex> hold(e->book->mutex);
        e->book->executed.push_back(e->id);
    }
    const uint32_t i = e->slice.fetch_add(1);
    return i < e->answers.size() ? e->answers[i] : VD_WORK_COMPLETED;
}
inline int compare(const void *a, const void *b) {
    return static_cast<const entry *>(a)->key == static_cast<const entry *>(b)->key ? 0 : 1;
}
inline void merge(void *existing, void *) {
    ++static_cast<entry *>(existing)->book->merged;
}
inline void work_units(const void *, uint64_t *done, uint64_t *remaining) {
    *done = 0;
    *remaining = 1;
}
// Contexts stay allocated (owned by the test) so that a second destroy is seen, not a crash.
inline void destroy(void *context, zr_log_t *) {
    auto *e = static_cast<entry *>(context);
    ++e->destroy_count;
    ++e->book->destroyed;
}

inline uint64_t add(vd_work_queue_t *queue, entry &e, uint32_t priority, zr_log_t *log) {
    ++e.book->created;
    return vd_work_queue_add_entry(queue, VD_WORK_TYPE_TS, priority, &e, execute, compare, merge,
                                   work_units, destroy, log);
}

inline vd_settings_t *settings_of(uint32_t threads, uint32_t percent) {
    vd_settings_t *s = vd_settings_create();
    vd_settings_set(s, VD_SETTING_WORK_QUEUE_THREAD_COUNT, threads);
    vd_settings_set(s, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, percent);
    return s;
}

} // namespace vd_work_rig
