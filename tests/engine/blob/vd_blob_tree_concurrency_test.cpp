// The BLOB tree's report beside sub-trees that meet corruption on another thread: a sub-tree
// calls the tree's handler with its own mutex held, so the report must not hold the tree mutex
// while it asks a sub-tree for its figures.
#include "engine/blob/vd_blob_tree.h"

#include "tests/engine/blob/vd_blob_tree_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using namespace vd_blob_test;

TEST(VdBlobTreeThreads, TheReportRunsBesideASubTreeLeavingServiceAndComingBack) {
    pool p(3);
    p.open_tree(3);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reports{0};
    auto reporter = std::async(std::launch::async, [&] {
        while (!stop.load()) {
            vd_blob_tree_info_t info;
            vd_blob_tree_get_info(p.tree, &info);
            reports++;
        }
    });
    auto corrupter = std::async(std::launch::async, [&] {
        for (uint32_t round = 0; round < 60; ++round) {
            p.out_of_service(round % 3);
            // The repair job brings the sub-tree back into service.
            vd_work_queue_run_once(p.queue, p.log.log());
        }
    });
    // A deadlock leaves both threads waiting for ever; the bound says so instead of hanging.
    if (corrupter.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the corrupting thread did not end within 30 s: a lock-order deadlock";
        std::_Exit(1);
    }
    stop = true;
    if (reporter.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the reporting thread did not end within 30 s: a lock-order deadlock";
        std::_Exit(1);
    }
    EXPECT_GT(reports.load(), 0u);
    vd_blob_tree_wait_for_repairs(p.tree);
    EXPECT_EQ(vd_blob_tree_get_available_count(p.tree), 3u);
    vd_blob_tree_info_t info;
    vd_blob_tree_get_info(p.tree, &info);
    EXPECT_EQ(info.corruption_epoch, 120u); // each leaving and each return
}
