// Body writes from several threads at once into a leaf directory that is not there yet: one of
// them makes the directory while the others' first attempts fail for want of it, and every write
// still lands.
#include "engine/cluster/vd_cluster_body_tree.h"

#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(VdClusterBodyTreeConcurrency, WritersIntoAMissingDirectoryAllLand) {
    constexpr uint32_t WRITERS = 8, ROUNDS = 16, LENGTH = 4096;
    vd_cluster_test::pool_setup pool({{VD_SETTING_CLUSTER_BODY_SIZE, 65536}});
    // Each round a new pool, whose leaf directory and the two above it no call has made: the
    // first writer to miss them makes them, the rest meet the chain half made or made. Odd
    // writers go through the ".tmp".
    std::vector<std::string> failures;
    for (uint32_t r = 0; r < ROUNDS; ++r) {
        korvane_test::TempDir dir("body_tree_writers");
        vd_test::statistics_record stats;
        vd_test::log_capture log;
        vd_cluster_body_tree_t *tree = nullptr;
        zr_rope_t *root = zr_rope_create(dir.path().c_str());
        ASSERT_ZR_OK(vd_cluster_body_tree_create(&tree, log.log(), stats.s, root, pool.settings));
        zr_rope_destroy(root);
        std::latch start(WRITERS);
        std::vector<std::string> errors(WRITERS);
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < WRITERS; ++t)
            threads.emplace_back([&, t] {
                const uint32_t n = t + 1;
                const auto bytes = vd_cluster_test::compressible(LENGTH, static_cast<uint8_t>(n));
                vd_cluster_body_t *body = nullptr;
                zr_errstack_t *error =
                    vd_cluster_body_create_sized(nullptr, "00000000", LENGTH, &body);
                if (error == nullptr)
                    memcpy(vd_cluster_body_get_buffer(body), bytes.data(), LENGTH);
                start.arrive_and_wait();
                int64_t adjustment = 0;
                if (error == nullptr)
                    error =
                        vd_cluster_body_tree_write(tree, nullptr, n, body, t % 2 == 1, &adjustment);
                if (error != nullptr) {
                    errors[t] = "cluster " + std::to_string(n) + ": " + zr_test::stack_lines(error);
                    zr_errstack_destroy(error);
                }
                vd_cluster_body_destroy(body);
            });
        for (std::thread &t : threads)
            t.join();
        for (uint32_t t = 0; t < WRITERS; ++t) {
            if (!errors[t].empty()) {
                failures.push_back("round " + std::to_string(r) + ", " + errors[t]);
                continue;
            }
            vd_cluster_body_t *body = vd_cluster_body_create();
            EXPECT_ZR_OK(vd_cluster_body_tree_read(tree, log.log(), t + 1, body));
            const uint8_t *b = vd_cluster_body_get_buffer(body);
            EXPECT_EQ(std::vector<uint8_t>(b, b + vd_cluster_body_get_size(body)),
                      vd_cluster_test::compressible(LENGTH, static_cast<uint8_t>(t + 1)))
                << "round " << r << ", cluster " << t + 1;
            vd_cluster_body_destroy(body);
        }
        EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, log.log(), true));
    }
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

} // namespace
