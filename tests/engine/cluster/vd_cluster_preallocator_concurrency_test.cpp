// The body preallocator: its window, the limit, a failed batch reported to waiting callers and
// retried, the start-up repair and the clean-up at destroy.
#include "engine/cluster/vd_cluster_preallocator.h"

#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

// Runs the body preallocator over a real body tree in a temporary directory and checks both its
// window and the files it leaves. A fixture sets the thresholds and the highest body, start()
// creates the preallocator, and stop() destroys it ahead of the tree. The expected numbers follow
// one rule: when a request n plus the low threshold passes the end of the window, the end moves to
// n plus the high threshold, but not past the limit. The repair test works on the tree alone and
// never starts the preallocator.
constexpr int64_t BODY = 65536;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct prealloc_fixture {
    korvane_test::TempDir dir{"prealloc"};
    vd_settings_t *settings = vd_settings_create();
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_body_tree_t *tree = nullptr;
    vd_cluster_preallocator_t *p = nullptr;

    // A body tree whose highest body is `highest`, with thresholds set.
    prealloc_fixture(uint32_t highest, int64_t low, int64_t high, int64_t limit = 4294967295) {
        // The settings come before open_tree(), which creates the tree from them.
        vd_settings_set(settings, VD_SETTING_CLUSTER_BODY_SIZE, BODY);
        vd_settings_set(settings, VD_SETTING_CLUSTER_ALLOCATE_LOW_THRESHOLD, low);
        vd_settings_set(settings, VD_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD, high);
        vd_settings_set(settings, VD_SETTING_MAX_CLUSTER_COUNT, limit);
        open_tree();
        // With highest 0 the tree stays empty. Otherwise only that one body is written, not those
        // below it, and the tree is reopened so that it finds the body on disk as at a normal
        // start.
        if (highest != 0) {
            EXPECT_ZR_OK(vd_cluster_body_tree_ensure_directories(tree, nullptr, highest));
            write_body(highest, 100);
            reopen_tree();
        }
    }
    ~prealloc_fixture() {
        // The preallocator works on the tree, so it has to end first.
        stop();
        if (tree != nullptr) {
            EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, nullptr, false));
        }
        vd_settings_destroy(settings);
    }
    void open_tree() {
        zr_rope_t *root = zr_rope_create(dir.path().c_str());
        EXPECT_ZR_OK(vd_cluster_body_tree_create(&tree, log.log(), stats.s, root, settings));
        zr_rope_destroy(root);
    }
    void reopen_tree() {
        EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, nullptr, true));
        open_tree();
    }
    void start() {
        ASSERT_ZR_OK(vd_cluster_preallocator_create(&p, log.log(), tree, stats.s, settings));
    }
    void stop() {
        if (p != nullptr) {
            EXPECT_ZR_OK(vd_cluster_preallocator_destroy(p));
        }
        // Reset so that the destructor does not destroy it again after a test has called stop().
        p = nullptr;
    }
    void write_body(uint32_t n, uint32_t size) {
        vd_cluster_body_t *body = nullptr;
        ASSERT_ZR_OK(vd_cluster_body_create_sized(nullptr, "00000000", size, &body));
        memset(vd_cluster_body_get_buffer(body), 0x5A, size);
        int64_t adjustment = 0;
        EXPECT_ZR_OK(vd_cluster_body_tree_write(tree, nullptr, n, body, false, &adjustment));
        vd_cluster_body_destroy(body);
    }
    std::string path(uint32_t n) {
        zr_rope_t *text = vd_cluster_body_tree_path_text(tree, n);
        std::string out = zr_rope_text(text);
        zr_rope_destroy(text);
        return out;
    }
    bool preallocated(uint32_t n) {
        // A preallocated body is reported when the flag is true and not when it is false. The
        // starting values are the opposite of that, so an answer that was never filled in counts
        // as not preallocated.
        bool strict = false, loose = true;
        EXPECT_ZR_OK(vd_cluster_body_tree_body_exists(tree, nullptr, n, true, &strict));
        EXPECT_ZR_OK(vd_cluster_body_tree_body_exists(tree, nullptr, n, false, &loose));
        return strict && !loose;
    }
};

TEST(VdClusterPreallocator, TheWindowMovesAheadOfRequests) {
    prealloc_fixture f(100, 16, 64);
    f.start();
    ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, 101));
    // 101 + 64 = 165.
    EXPECT_EQ(f.p->requested, 165u);
    // The request returns once its own number is there, while the rest of the batch may still be
    // under way, so done has only a lower bound.
    EXPECT_GE(f.p->done, 101u);
    EXPECT_TRUE(f.preallocated(101));
    // Up to 149 nothing moves: 149 + 16 = 165 reaches the end of the window but does not pass it.
    for (uint32_t n = 102; n <= 149; ++n)
        ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, n));
    EXPECT_EQ(f.p->requested, 165u);
    // 150 + 16 = 166 passes 165, so the end moves to 150 + 64 = 214.
    ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, 150));
    EXPECT_EQ(f.p->requested, 214u);
    // 198 lies 16 below the window's end: it moves nothing and waits for the batch up to 214.
    ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, 198));
    EXPECT_EQ(f.p->requested, 214u);
    EXPECT_TRUE(f.preallocated(214));
    EXPECT_FALSE(exists(f.path(215)));
    // Destroy removes the bodies never written and keeps the written ones.
    f.write_body(101, 4096);
    f.stop();
    EXPECT_TRUE(exists(f.path(100)));
    EXPECT_TRUE(exists(f.path(101)));
    // Samples from both batches, including the first unwritten body and the very last one.
    for (uint32_t n : {102u, 150u, 214u})
        EXPECT_FALSE(exists(f.path(n))) << n;
}

// At the limit the window stops there; a low threshold of 0 moves it only for numbers not yet
// requested.
TEST(VdClusterPreallocator, TheLimitAndALowThresholdOfZero) {
    {
        prealloc_fixture f(100, 16, 64, 120);
        f.start();
        // 120 + 64 would be 184; the limit cuts it to 120.
        ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, 120));
        EXPECT_EQ(f.p->requested, 120u);
        EXPECT_TRUE(f.preallocated(120));
    }
    prealloc_fixture f(0, 0, 8);
    f.start();
    ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, 1));
    // 1 + 8 = 9. The request for 9 is then still inside the window, and 10 is the first to move
    // it, to 18.
    EXPECT_EQ(f.p->requested, 9u);
    ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, 9));
    EXPECT_EQ(f.p->requested, 9u);
    ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, 10));
    EXPECT_EQ(f.p->requested, 18u);
}

// A batch that meets a full disk fails every caller waiting for it; the next request retries.
TEST(VdClusterPreallocator, AFailedBatchIsReportedAndRetried) {
    prealloc_fixture f(0, 4, 16);
    f.start();
    {
        ffs::layer fs(f.dir.path());
        fs.inject({ffs::kind::create, 1, ENOSPC, 0, UINT64_MAX, ""});
        // One slot for each thread, sized before they start, so the callers can write their
        // results without a lock.
        std::vector<uint32_t> codes(3, 0);
        std::vector<std::thread> callers;
        for (uint32_t i = 0; i < codes.size(); ++i)
            callers.emplace_back([&, i] {
                // Each caller gets an error of its own, and destroys it after reading the code.
                zr_errstack_t *e = vd_cluster_preallocator_request(f.p, 1 + i);
                codes[i] = e == nullptr ? 0 : zr_errstack_get_code(e);
                if (e != nullptr)
                    zr_errstack_destroy(e);
            });
        // The codes are read only after every thread has been joined.
        for (auto &t : callers)
            t.join();
        for (uint32_t code : codes)
            EXPECT_EQ(code, 10014u);
        bool logged = false;
        for (const std::string &line : f.log.at(7))
            logged |= line.find("Cluster body preallocation.") != std::string::npos;
        EXPECT_TRUE(logged);
        EXPECT_FALSE(exists(f.path(1)));
        fs.clear_faults();
        // The same preallocator is used again, so one failure does not stop it for good.
        ASSERT_ZR_OK(vd_cluster_preallocator_request(f.p, 2));
    }
    // Only body 2 was asked for, yet body 1 exists: the retry covers the failed range from its
    // start and leaves no gap.
    EXPECT_TRUE(f.preallocated(1));
    EXPECT_TRUE(f.preallocated(2));
}

// The start-up repair removes the never-written bodies at the top and lowers the mark.
TEST(VdClusterPreallocator, TheStartUpRepair) {
    prealloc_fixture f(10, 0, 0);
    // Creates bodies 11, 12 and 13 directly, as if a run had ended without its clean-up.
    ASSERT_ZR_OK(vd_cluster_body_tree_preallocate(f.tree, nullptr, 11, 3, BODY));
    f.reopen_tree();
    ASSERT_EQ(vd_cluster_body_tree_get_highest(f.tree), 13u);
    f.log.clear();
    ASSERT_ZR_OK(vd_cluster_preallocator_fix(f.tree, f.log.log()));
    EXPECT_EQ(vd_cluster_body_tree_get_highest(f.tree), 10u);
    for (uint32_t n : {11u, 12u, 13u})
        EXPECT_FALSE(exists(f.path(n))) << n;
    EXPECT_TRUE(exists(f.path(10)));
    const auto lines = f.log.at(6);
    // Three lines for the bodies, from 13 downwards, and one with the total.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Cluster body 13 pre-allocated but unused. Fixed.");
    EXPECT_EQ(lines[3], "Unused pre-allocated cluster bodies found. 3 were fixed.");
    // Nothing to repair the second time.
    f.log.clear();
    ASSERT_ZR_OK(vd_cluster_preallocator_fix(f.tree, f.log.log()));
    EXPECT_TRUE(f.log.at(6).empty());
    EXPECT_EQ(vd_cluster_body_tree_get_highest(f.tree), 10u);
}

} // namespace
