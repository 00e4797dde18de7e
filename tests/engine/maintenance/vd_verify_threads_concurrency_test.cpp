// The cluster tree pass on its verify threads over a pool of real components, with a recording
// check step: every cluster handed to one worker once, no more at a time than there are
// workers, a worker's error and a cancel stopping the hand-out only after the busy clusters
// finish, and a thread that cannot start failing the pass before any cluster is touched.
#include "engine/maintenance/vd_verify_threads.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using korvane_test::component_pool;

// A list walk standing in for the caller's cluster iterator.
struct list_walk {
    std::vector<uint32_t> numbers;
    size_t at = 0;
    uint32_t count_code = 0; // a count that fails
};

list_walk *walk_of(vd_cluster_iterator_t *iterator) {
    return reinterpret_cast<list_walk *>(iterator);
}

zr_errstack_t *walk_next(vd_cluster_iterator_t *iterator, uint32_t *number) {
    list_walk *w = walk_of(iterator);
    *number = w->at < w->numbers.size() ? w->numbers[w->at++] : 0;
    return nullptr;
}

zr_errstack_t *walk_count(vd_cluster_iterator_t *iterator, uint32_t *count) {
    list_walk *w = walk_of(iterator);
    *count = uint32_t(w->numbers.size());
    return w->count_code == 0 ? nullptr : zr_errstack_create(w->count_code, "The count failed.");
}

// What the check step saw, across the workers.
struct recorder {
    std::mutex mutex;
    std::map<uint32_t, int> checked; // cluster -> times
    std::set<vd_cluster_context_t *> contexts;
    std::set<std::thread::id> threads;
    std::vector<uint32_t> order;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::atomic<bool> gate_done{false};
    uint32_t fail_at = 0;   // this cluster's step fails
    uint32_t cancel_at = 0; // this cluster's step asks the pass to stop
    zr_observe_t *observe = nullptr;
    bool flags_seen[3] = {false, false, false};
    std::chrono::milliseconds slow{2};
};
recorder *current = nullptr;

zr_errstack_t *record_check(vd_vollerand_t *, vd_cluster_view_t *, vd_statistics_t *, bool recovery,
                            bool table_only, bool full, vd_cluster_context_t *context,
                            uint32_t number, bool reload, bool *, zr_log_t *) {
    recorder *r = current;
    int now = ++r->running;
    for (int m = r->most; now > m && !r->most.compare_exchange_weak(m, now);)
        ;
    {
        std::lock_guard<std::mutex> hold(r->mutex);
        r->checked[number]++;
        r->contexts.insert(context);
        r->threads.insert(std::this_thread::get_id());
        r->order.push_back(number);
        r->flags_seen[0] = recovery;
        r->flags_seen[1] = table_only;
        r->flags_seen[2] = full;
    }
    EXPECT_FALSE(reload);
    // While the failing or cancelling cluster runs, the others wait for it: what is handed out
    // after it depends on the hand-out, not on how the threads are scheduled.
    const uint32_t gate = r->fail_at != 0 ? r->fail_at : r->cancel_at;
    if (gate != 0 && number > gate)
        for (int i = 0; i < 10000 && r->gate_done.load() == false; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (number == r->cancel_at)
        zr_observe_update(r->observe, "Cancel Transaction", "TRUE", 0);
    std::this_thread::sleep_for(r->slow);
    --r->running;
    ++r->finished;
    if (number == gate)
        r->gate_done = true;
    if (number == r->fail_at)
        return zr_errstack_create(5, "Cluster %u is damaged beyond repair.", number);
    return nullptr;
}

std::atomic<int> threads_made{0};
int fail_thread_at = -1;
zr_errstack_t *counted_thread(zr_log_t *log, zr_thread_body_t body, void *argument,
                              const char *name, zr_thread_t **thread) {
    if (threads_made++ == fail_thread_at)
        return zr_errstack_create(10009, "Unable to create thread \"%s\".", name);
    EXPECT_STREQ(name, "verify_cluster");
    return vd_wrapper_create_thread(log, body, argument, name, thread);
}

struct pass_rig {
    korvane_test::TempDir dir{"verify_threads"};
    vd_test::log_capture log;
    component_pool pool;
    recorder r;
    zr_observe_t *observe = nullptr;
    explicit pass_rig(uint32_t threads)
        : pool(dir.path(), {{VD_SETTING_VERIFY_THREAD_COUNT, threads}}) {
        pool.log = log.log();
        EXPECT_ZR_OK(pool.open());
        EXPECT_ZR_OK(zr_observe_create(&observe));
        r.observe = observe;
        current = &r;
        threads_made = 0;
        fail_thread_at = -1;
        const vd_verify_cluster_ops_t ops{walk_next, walk_count, record_check, counted_thread};
        vd_verify_cluster_set_ops(&ops);
    }
    ~pass_rig() {
        vd_verify_cluster_set_ops(nullptr);
        current = nullptr;
        zr_observe_destroy(observe);
        EXPECT_ZR_OK(pool.close());
    }
    zr_errstack_t *run(list_walk *walk, bool recovery = false, bool table_only = false,
                       bool full = true) {
        return vd_verify_cluster_tree_run(pool.pool, log.log(), pool.view(),
                                          reinterpret_cast<vd_cluster_iterator_t *>(walk), nullptr,
                                          recovery, table_only, full, observe);
    }
};

std::string take(zr_errstack_t *e) {
    if (e == nullptr)
        return "none";
    std::string s = std::to_string(zr_errstack_get_code(e)) + ": " + zr_errstack_get_line(e, 0);
    zr_errstack_destroy(e);
    return s;
}

std::vector<uint32_t> one_to(uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = i + 1;
    return v;
}

TEST(VdVerifyThreads, EveryClusterGoesToOneWorkerOnceOnOneToEightThreads) {
    vd_test::start_engine();
    for (uint32_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        pass_rig rig(threads);
        list_walk walk{one_to(40)};
        EXPECT_ZR_OK(rig.run(&walk, true, false, true));
        EXPECT_EQ(rig.r.checked.size(), 40u);
        for (const auto &[cluster, times] : rig.r.checked)
            EXPECT_EQ(times, 1) << cluster;
        EXPECT_LE(rig.r.most.load(), int(threads));
        EXPECT_LE(rig.r.contexts.size(), size_t(threads));
        EXPECT_EQ(rig.r.threads.count(std::this_thread::get_id()), 0u);
        EXPECT_EQ(threads_made.load(), int(threads));
        EXPECT_TRUE(rig.r.flags_seen[0]);
        EXPECT_FALSE(rig.r.flags_seen[1]);
        EXPECT_TRUE(rig.r.flags_seen[2]);
        if (threads == 1)
            EXPECT_EQ(rig.r.order, one_to(40)) << "one after another on the single worker";
        else
            EXPECT_GT(rig.r.most.load(), 1) << "the workers ran side by side";
    }
    // An empty walk hands nothing out.
    pass_rig rig(4);
    list_walk empty;
    EXPECT_ZR_OK(rig.run(&empty));
    EXPECT_TRUE(rig.r.checked.empty());
}

TEST(VdVerifyThreads, AnErrorOrACancelStopsTheHandOutAfterTheBusyClustersFinish) {
    vd_test::start_engine();
    struct row {
        const char *name;
        uint32_t threads;
        uint32_t fail_at;
        uint32_t cancel_at;
        uint32_t code;
    } rows[] = {
        {"a worker's error, 1 thread", 1, 5, 0, 5},
        {"a worker's error, 4 threads", 4, 5, 0, 5},
        {"a cancel, 1 thread", 1, 0, 5, 10017},
        {"a cancel, 4 threads", 4, 0, 5, 10017},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        pass_rig rig(w.threads);
        rig.r.fail_at = w.fail_at;
        rig.r.cancel_at = w.cancel_at;
        list_walk walk{one_to(200)};
        EXPECT_ZR_CODE(rig.run(&walk), w.code);
        // Nothing still runs once the pass has returned, and the hand-out stopped early.
        EXPECT_EQ(rig.r.running.load(), 0);
        EXPECT_EQ(rig.r.finished.load(), int(rig.r.order.size()));
        EXPECT_EQ(rig.r.checked.count(5), 1u);
        // On one worker the stop is exact: the error is taken at the next hand-out, the cancel
        // at the check after it. With more, idle workers earlier in the array take a few more
        // numbers until the one holding the error is polled.
        EXPECT_LT(rig.r.order.size(), w.threads == 1 ? 7u : 5u + 4 * w.threads);
    }
}

TEST(VdVerifyThreads, AThreadThatCannotStartFailsThePassBeforeAnyCluster) {
    vd_test::start_engine();
    for (int at : {0, 2, 7}) {
        SCOPED_TRACE(at);
        pass_rig rig(8);
        fail_thread_at = at;
        list_walk walk{one_to(10)};
        zr_errstack_t *e = rig.run(&walk);
        EXPECT_EQ(take(e), "10009: Unable to create thread \"verify_cluster\".");
        EXPECT_TRUE(rig.r.checked.empty());
        EXPECT_EQ(walk.at, 0u) << "the walk was not begun";
    }
    // A walk whose count fails hands nothing out either, and the workers are stopped.
    pass_rig rig(2);
    list_walk walk{one_to(10), 0, 12};
    EXPECT_ZR_CODE(rig.run(&walk), 12u);
    EXPECT_TRUE(rig.r.checked.empty());
}

using bytes = std::vector<uint8_t>;

bytes bytes_of(uint32_t n, uint8_t seed) {
    bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed * 37 + i * 11 + (i >> 6));
    return b;
}

// What a pass over damaged clusters found and left: the clusters the step ran on, the blocklets
// it counted, those a later full check still finds damaged, and whether the BLOBs read back
// whole.
struct findings {
    std::vector<uint32_t> still_corrupt;
    std::vector<uint32_t> checked; // the clusters the step ran on
    int64_t blocklets = 0;
    bool readable = false;
    bool operator==(const findings &o) const {
        return still_corrupt == o.still_corrupt && checked == o.checked &&
               blocklets == o.blocklets && readable == o.readable;
    }
};

std::mutex real_mutex;
std::vector<uint32_t> real_checked;
zr_errstack_t *checked_really(vd_vollerand_t *pool, vd_cluster_view_t *view,
                              vd_statistics_t *statistics, bool recovery, bool table_only,
                              bool full, vd_cluster_context_t *context, uint32_t number,
                              bool reload, bool *incomplete, zr_log_t *log) {
    {
        std::lock_guard<std::mutex> hold(real_mutex);
        real_checked.push_back(number);
    }
    return vd_verify_check_cluster(pool, view, statistics, recovery, table_only, full, context,
                                   number, reload, incomplete, log);
}

findings damaged_pass(uint32_t threads) {
    real_checked.clear();
    const vd_verify_cluster_ops_t ops{vd_cluster_iterator_next, vd_cluster_iterator_count,
                                      checked_really, vd_wrapper_create_thread};
    vd_verify_cluster_set_ops(&ops);
    korvane_test::TempDir dir{"verify_threads_real"};
    vd_test::log_capture log;
    component_pool p(dir.path(), {{VD_SETTING_VERIFY_THREAD_COUNT, threads}});
    p.log = log.log();
    EXPECT_ZR_OK(p.open());
    std::vector<std::vector<bytes>> blobs(3);
    for (uint8_t b = 0; b < 3; b++)
        for (uint8_t i = 0; i < 10; i++)
            blobs[b].push_back(bytes_of(9000, uint8_t(b * 16 + i)));
    korvane_test::component_pool_stored stored;
    for (uint8_t b = 0; b < 3; b++)
        EXPECT_ZR_OK(p.store(bytes(p.tag_width(), uint8_t(b + 1)), blobs[b],
                             korvane_test::COMPONENT_POOL_COPY, b == 0 ? &stored : nullptr));
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(p.view(), nullptr);
    // Every cluster the first BLOB names gets one damaged element, written to its body file: a
    // body damaged only in memory would be lost whenever the cache let it go, so that how much
    // damage a pass met would depend on the threads' timing.
    std::set<uint32_t> damaged(stored.clusters.begin(), stored.clusters.end());
    for (uint32_t number : damaged) {
        vd_cluster_t *c = nullptr;
        EXPECT_ZR_OK(
            vd_cluster_view_checkout(p.view(), nullptr, number, VD_CLUSTER_CACHE_COMPLETE, &c));
        if (c == nullptr)
            continue;
        vd_cluster_blocklet_t r{};
        vd_cluster_get_blocklet_record(c, 0, &r);
        vd_cluster_body_get_buffer(vd_cluster_get_body(c))[r.offset + r.serialised_length / 2] ^= 1;
        vd_cluster_set_checked(c, false);
        vd_cluster_set_modified(c, VD_CLUSTER_MODIFIED_BODY);
        EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    }
    EXPECT_ZR_OK(p.commit());
    vd_statistics_t *stats = nullptr;
    EXPECT_ZR_OK(vd_statistics_create(&stats));
    vd_cluster_iterator_t *walk = nullptr;
    EXPECT_ZR_OK(vd_cluster_iterator_create_all(p.view(), &walk));
    EXPECT_ZR_OK(vd_verify_cluster_tree_run(p.pool, log.log(), p.view(), walk, stats, false, false,
                                            true, nullptr));
    vd_cluster_iterator_destroy(walk);
    vd_verify_cluster_set_ops(nullptr);
    findings f;
    std::sort(real_checked.begin(), real_checked.end());
    f.checked = real_checked;
    f.blocklets = vd_statistics_get(stats, VD_STAT_DATA_BLOCKLETS);
    vd_statistics_destroy(stats);
    for (uint32_t number = 1; number <= highest; number++) {
        vd_cluster_t *c = nullptr;
        EXPECT_ZR_OK(vd_cluster_view_checkout(p.view(), nullptr, number, 0, &c));
        if (c == nullptr)
            continue;
        bool corrupt = false;
        vd_cluster_set_checked(c, false);
        EXPECT_ZR_OK(vd_verify_complete_and_check(p.view(), c, true, p.context, &corrupt, p.log));
        EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        if (corrupt)
            f.still_corrupt.push_back(number);
    }
    f.readable = true;
    for (uint8_t b = 0; b < 3; b++) {
        bytes back, whole;
        for (const bytes &piece : blobs[b])
            whole.insert(whole.end(), piece.begin(), piece.end());
        zr_errstack_t *e = p.read(bytes(p.tag_width(), uint8_t(b + 1)), &back);
        f.readable = f.readable && e == nullptr && back == whole;
        if (e != nullptr)
            zr_errstack_destroy(e);
    }
    EXPECT_FALSE(damaged.empty());
    EXPECT_ZR_OK(p.close());
    return f;
}

TEST(VdVerifyThreads, DamagedClustersGiveTheSameFindingsAndRepairsOnOneAndEightThreads) {
    vd_test::start_engine();
    vd_verify_cluster_set_ops(nullptr);
    const findings one = damaged_pass(1);
    const findings eight = damaged_pass(8);
    EXPECT_TRUE(one.still_corrupt.empty()) << "every damaged cluster was repaired from its copies";
    EXPECT_GT(one.blocklets, 0);
    EXPECT_TRUE(one.readable);
    EXPECT_EQ(one.checked.size(), eight.checked.size());
    EXPECT_TRUE(one == eight) << eight.still_corrupt.size() << " still damaged on 8 threads; "
                              << one.blocklets << " blocklets counted on 1 thread, "
                              << eight.blocklets << " on 8";
}

} // namespace
