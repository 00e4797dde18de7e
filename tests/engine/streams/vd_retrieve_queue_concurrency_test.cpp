// The retrieve queue with its reads counted and held: runs per cluster, merging across jobs, a
// long run shared by the workers, failures, empty jobs, job numbers and a stop with work pending.
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_retrieve_queue.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records every read; a held gate keeps the worker inside its read.
struct reads {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    int inside = 0;
    uint32_t failing = 0;                            // a cluster whose reads fail
    std::vector<std::pair<uint32_t, uint32_t>> done; // cluster, records
    std::vector<uint32_t> entered;                   // the cluster of each read, as it starts

    static zr_errstack_t *read(void *data, vd_session_handle_t *, uint64_t, vd_cluster_context_t *,
                               vd_retrieve_blocklet_t *b, uint32_t n, zr_log_t *) {
        auto *r = static_cast<reads *>(data);
        std::unique_lock<std::mutex> lock(r->m);
        ++r->inside;
        r->entered.push_back(b[0].cluster);
        r->cv.notify_all();
        r->cv.wait(lock, [r] { return !r->held; });
        --r->inside;
        r->done.push_back({b[0].cluster, n});
        for (uint32_t i = 0; i < n; ++i)
            b[i].destination[0] = static_cast<uint8_t>(b[i].cluster);
        if (b[0].cluster == r->failing)
            return zr_errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
        return nullptr;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(m);
        held = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        held = false;
        cv.notify_all();
    }
    void wait_inside() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return inside > 0; });
    }
    // Whether n reads were inside at once within a minute.
    bool wait_inside_together(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::minutes(1), [this, n] { return inside >= n; });
    }
};

// Waits until the queue shows what is asked, looked at under its mutex.
template <typename F> void wait_for(vd_retrieve_queue_t *q, F shown) {
    while (true) {
        zr_mutex_lock(q->mutex);
        const bool done = shown(q);
        zr_mutex_unlock(q->mutex);
        if (done)
            return;
        std::this_thread::yield();
    }
}

class RetrieveQueue : public ::testing::Test {
protected:
    void SetUp() override { start(1); }
    void start(int64_t workers) {
        settings = vd_settings_create();
        vd_settings_set(settings, VD_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, workers);
        ASSERT_ZR_OK(vd_retrieve_queue_create(settings, nullptr, nullptr, &queue));
        vd_retrieve_queue_set_read(queue, reads::read, &counted);
    }
    void TearDown() override { stop(); }
    void stop() {
        counted.release();
        vd_retrieve_queue_destroy(queue);
        vd_settings_destroy(settings);
        queue = nullptr;
        settings = nullptr;
    }
    // One record per cluster number given, each with a byte of its own.
    std::vector<vd_retrieve_blocklet_t> job(std::initializer_list<uint32_t> clusters) {
        std::vector<vd_retrieve_blocklet_t> out;
        for (uint32_t c : clusters) {
            bytes.push_back(std::make_unique<uint8_t[]>(1));
            vd_retrieve_blocklet_t r;
            vd_retrieve_blocklet_init(&r, nullptr, bytes.back().get(), 100 - out.size(), c, 0, 1);
            out.push_back(r);
        }
        return out;
    }
    uint64_t submit(std::vector<vd_retrieve_blocklet_t> &b) {
        return vd_retrieve_queue_submit(queue, nullptr, VD_RETRIEVE_PLAIN, b.data(),
                                        static_cast<uint32_t>(b.size()));
    }
    vd_settings_t *settings = nullptr;
    vd_retrieve_queue_t *queue = nullptr;
    reads counted;
    std::vector<std::unique_ptr<uint8_t[]>> bytes;
};

TEST_F(RetrieveQueue, AJobIsOneReadPerClusterAndCompleteWhenAllAreRead) {
    auto b = job({3, 1, 2, 1, 3});
    const uint64_t n = submit(b);
    EXPECT_EQ(n, 1u);
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, n));
    EXPECT_EQ(vd_retrieve_queue_is_pending(queue, n), 0);
    const std::vector<std::pair<uint32_t, uint32_t>> expected{{1, 2}, {2, 1}, {3, 2}};
    EXPECT_EQ(counted.done, expected);
    for (const auto &r : b)
        EXPECT_EQ(r.destination[0], r.cluster);
}

TEST_F(RetrieveQueue, RunsOfOneClusterQueuedWhileTheWorkerIsBusyShareOneRead) {
    counted.hold();
    auto first = job({9});
    const uint64_t a = submit(first);
    counted.wait_inside();
    auto one = job({4, 5});
    auto two = job({5, 6});
    const uint64_t b = submit(one);
    const uint64_t c = submit(two);
    EXPECT_EQ(vd_retrieve_queue_is_pending(queue, b), 1);
    counted.release();
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, a));
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, b));
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, c));
    const std::vector<std::pair<uint32_t, uint32_t>> expected{{9, 1}, {4, 1}, {5, 2}, {6, 1}};
    EXPECT_EQ(counted.done, expected);
}

TEST_F(RetrieveQueue, ALongRunOfOneClusterIsReadByEveryWorkerAtOnce) {
    stop();
    start(4);
    // 70 records of cluster 5 and 20 of cluster 6: four pieces of 17-18 and one of 20 (a run
    // under two pieces' worth stays whole); the four of cluster 5 are read side by side.
    std::vector<uint32_t> clusters(70, 5);
    clusters.insert(clusters.end(), 20, 6);
    std::vector<vd_retrieve_blocklet_t> b;
    for (uint32_t c : clusters) {
        bytes.push_back(std::make_unique<uint8_t[]>(1));
        vd_retrieve_blocklet_t r;
        vd_retrieve_blocklet_init(&r, nullptr, bytes.back().get(), b.size(), c, 0, 1);
        b.push_back(r);
    }
    counted.hold();
    const uint64_t n = submit(b);
    EXPECT_TRUE(counted.wait_inside_together(4));
    counted.release();
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, n));
    std::vector<std::pair<uint32_t, uint32_t>> done = counted.done;
    std::sort(done.begin(), done.end());
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {5, 17}, {5, 17}, {5, 18}, {5, 18}, {6, 20}};
    EXPECT_EQ(done, expected);
    for (const auto &r : b)
        EXPECT_EQ(r.destination[0], r.cluster);
}

TEST_F(RetrieveQueue, AFreeWorkerTakesAnotherClusterBeforeAPieceOfOneBeingRead) {
    stop();
    start(2);
    // Cluster 5's run is cut in two pieces ahead of cluster 6's run: the second worker reads
    // cluster 6, not the other piece of cluster 5, which the pool would only let it wait for.
    std::vector<uint32_t> clusters(70, 5);
    clusters.insert(clusters.end(), 20, 6);
    std::vector<vd_retrieve_blocklet_t> b;
    for (uint32_t c : clusters) {
        bytes.push_back(std::make_unique<uint8_t[]>(1));
        vd_retrieve_blocklet_t r;
        vd_retrieve_blocklet_init(&r, nullptr, bytes.back().get(), b.size(), c, 0, 1);
        b.push_back(r);
    }
    counted.hold();
    const uint64_t n = submit(b);
    ASSERT_TRUE(counted.wait_inside_together(2));
    {
        std::lock_guard<std::mutex> lock(counted.m);
        std::vector<uint32_t> first = counted.entered;
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, (std::vector<uint32_t>{5, 6}));
    }
    counted.release();
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, n));
    std::vector<std::pair<uint32_t, uint32_t>> done = counted.done;
    std::sort(done.begin(), done.end());
    const std::vector<std::pair<uint32_t, uint32_t>> expected{{5, 35}, {5, 35}, {6, 20}};
    EXPECT_EQ(done, expected);
}

TEST_F(RetrieveQueue, AFailedRunDropsTheJobsPendingRunsAndItsWaitGetsTheError) {
    counted.failing = 2;
    auto b = job({1, 2, 3});
    const uint64_t n = submit(b);
    zr_errstack_t *e = vd_retrieve_queue_wait(queue, n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 6u);
    zr_errstack_destroy(e);
    const std::vector<std::pair<uint32_t, uint32_t>> expected{{1, 1}, {2, 1}};
    EXPECT_EQ(counted.done, expected);
    EXPECT_EQ(queue->entries->size(), 0u);
    EXPECT_EQ(queue->pending_count, 0u);
}

TEST_F(RetrieveQueue, AnEmptyJobIsCompleteAtOnceAndNumbersAreNeverInUseTwice) {
    const uint64_t empty = vd_retrieve_queue_submit(queue, nullptr, 0, nullptr, 0);
    EXPECT_EQ(empty, 1u);
    EXPECT_EQ(vd_retrieve_queue_is_pending(queue, empty), 0);
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, empty));

    counted.hold();
    auto held = job({7});
    const uint64_t live = submit(held);
    EXPECT_EQ(live, 2u);
    counted.wait_inside();
    // Counting up again from a number still in use skips it.
    queue->next_job = live;
    auto other = job({8});
    const uint64_t next = submit(other);
    EXPECT_EQ(next, 3u);
    counted.release();
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, live));
    EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, next));

    zr_test::assert_capture asserts;
    zr_errstack_t *e = vd_retrieve_queue_wait(queue, 0);
    EXPECT_EQ(asserts.only(), "Invalid job number.");
    if (e != nullptr)
        zr_errstack_destroy(e);
}

TEST_F(RetrieveQueue, StoppingWithJobsPendingFailsThemWithCancel) {
    counted.hold();
    auto busy = job({1});
    submit(busy);
    counted.wait_inside();
    auto waiting = job({2, 3});
    const uint64_t pending = submit(waiting);
    std::atomic<uint32_t> code{0};
    std::thread waiter([&] {
        zr_errstack_t *e = vd_retrieve_queue_wait(queue, pending);
        code = e != nullptr ? zr_errstack_get_code(e) : 0;
        if (e != nullptr)
            zr_errstack_destroy(e);
    });
    // The stop lets the waiters inside a wait leave before it frees the queue.
    wait_for(queue, [](vd_retrieve_queue_t *q) { return q->waiters != 0; });
    std::thread stopper([&] { vd_retrieve_queue_destroy(queue); });
    // The stop waits for the run being read; let it end once the stop is under way.
    wait_for(queue, [](vd_retrieve_queue_t *q) { return q->stop != 0; });
    counted.release();
    waiter.join();
    stopper.join();
    queue = nullptr;
    EXPECT_EQ(code.load(), 10017u);
    const std::vector<std::pair<uint32_t, uint32_t>> expected{{1, 1}};
    EXPECT_EQ(counted.done, expected);
}

} // namespace
