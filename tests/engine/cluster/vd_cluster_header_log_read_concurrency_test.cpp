// Header reads racing appends, the read-ahead's moves and the critical handler: each read gives
// back its own cluster at a version at least as new as the last one appended for it before the
// read began, and no read meets another cluster's entry or a damaged one. The readers' log
// reads are held up (a slow pread), so that unless every claim waits for the reads of its
// clusters, the tail rewrites and passes the offset a reader is about to read. Appends of new
// clusters grow the index's map while the readers look it up.
#include "tests/engine/cluster/vd_cluster_header_log_test_support.h"
#include "utility/core/zr_file_os.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace {

using vd_chl_test::log_fixture;

thread_local bool held_up = false;
const zr_file_os_t *plain_calls = nullptr;

ssize_t slow_pread(int fd, void *buffer, size_t n, off_t offset) {
    if (held_up)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    return plain_calls->pread(fd, buffer, n, offset);
}

// The file package's calls with a slow pread on the threads that are held up.
struct slow_reads {
    zr_file_os_t table = zr_file_os();
    const zr_file_os_t *before = nullptr;
    slow_reads() {
        plain_calls = &zr_file_os();
        table.pread = slow_pread;
        before = zr_file_os_install(&table);
    }
    ~slow_reads() { zr_file_os_install(before); }
    slow_reads(const slow_reads &) = delete;
    slow_reads &operator=(const slow_reads &) = delete;
};

TEST(VdClusterHeaderLogReadConcurrency, ReadsRacingMovesAndTheCriticalHandlerGetTheirOwnCluster) {
    struct row {
        const char *what;
        bool held_back; // the read-ahead reads only when the critical handler asks
        uint32_t readers;
        uint32_t added; // new clusters, one in each of the first rounds' appends
    };
    const row rows[] = {
        {"read-ahead", false, 3, 0},
        {"critical handler", true, 3, 0},
        {"more readers than slots", true, VD_CLUSTER_HEADER_LOG_READING_SLOTS + 2, 0},
        {"new clusters", false, 3, 24},
    };
    constexpr uint32_t CLUSTERS = 8;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log_fixture f;
        ASSERT_ZR_OK(f.open());
        f.chl->read_ahead.critical_only = r.held_back;
        std::vector<std::pair<uint32_t, uint32_t>> first;
        for (uint32_t c = 1; c <= CLUSTERS; ++c)
            first.push_back({c, 1});
        ASSERT_ZR_OK(f.append(first));
        std::vector<std::atomic<uint32_t>> committed(CLUSTERS + 1);
        for (auto &v : committed)
            v = 1;
        std::atomic<bool> done{false};
        std::mutex m;
        std::string wrong;
        uint64_t reads = 0;
        const auto fault = [&](const std::string &what) {
            std::lock_guard<std::mutex> hold(m);
            if (wrong.empty())
                wrong = what;
        };
        slow_reads slow;
        std::vector<std::thread> readers;
        for (uint32_t t = 0; t < r.readers; ++t)
            readers.emplace_back([&, t] {
                held_up = true;
                std::mt19937 random(t + 1);
                uint64_t n = 0;
                while (!done.load()) {
                    const uint32_t c = 1 + random() % CLUSTERS;
                    const uint32_t floor = committed[c].load();
                    vd_cluster_t *cluster = nullptr;
                    zr_errstack_t *error =
                        vd_cluster_header_log_read_cluster(f.chl, f.log.log(), c, &cluster);
                    ++n;
                    if (error != nullptr) {
                        fault("cluster " + std::to_string(c) + ": " + zr_test::stack_lines(error));
                        zr_errstack_destroy(error);
                        continue;
                    }
                    if (cluster == nullptr) {
                        fault("cluster " + std::to_string(c) + " read as empty");
                        continue;
                    }
                    const uint32_t number = vd_cluster_get_number(cluster);
                    const uint32_t version = vd_cluster_get_integrity_tag(cluster);
                    if (number != c || version < floor)
                        fault("cluster " + std::to_string(c) + " read as cluster " +
                              std::to_string(number) + " version " + std::to_string(version) +
                              ", at least " + std::to_string(floor) + " appended before");
                    vd_cluster_pool_put(f.pool, cluster);
                }
                std::lock_guard<std::mutex> hold(m);
                reads += n;
            });
        std::mt19937 random(99);
        for (uint32_t round = 2; round < 200; ++round) {
            // Three distinct clusters a round, the low ones more often: the others are moved.
            std::vector<std::pair<uint32_t, uint32_t>> batch;
            while (batch.size() < 3) {
                const uint32_t c = 1 + random() % (random() % 2 != 0 ? 3 : CLUSTERS);
                if (std::none_of(batch.begin(), batch.end(), [c](auto p) { return p.first == c; }))
                    batch.push_back({c, round});
            }
            auto appended = batch;
            if (round - 2 < r.added)
                appended.push_back({CLUSTERS + round - 1, round});
            ASSERT_ZR_OK(f.append(appended));
            for (auto [c, v] : batch)
                committed[c] = v;
        }
        done = true;
        for (std::thread &t : readers)
            t.join();
        EXPECT_EQ(wrong, "");
        EXPECT_GT(reads, 0u);
        EXPECT_EQ(f.log.at(ZR_LOG_WARNING), std::vector<std::string>{});
        EXPECT_GT(f.stat(VD_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
        if (r.held_back) {
            EXPECT_GT(f.stat(VD_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT), 0);
        }
        for (uint32_t c = 1; c <= CLUSTERS; ++c) {
            vd_cluster_t *cluster = nullptr;
            ASSERT_ZR_OK(vd_cluster_header_log_read_cluster(f.chl, f.log.log(), c, &cluster));
            ASSERT_NE(cluster, nullptr);
            EXPECT_EQ(vd_cluster_get_integrity_tag(cluster), committed[c].load()) << c;
            vd_cluster_pool_put(f.pool, cluster);
        }
    }
}

} // namespace
