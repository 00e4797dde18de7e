// Eight threads checking out, filling, counting, reading and checking in random clusters under a
// header cache of a few clusters and a body budget of two bodies, with flushes and write lists
// between; after a reopen every cluster is as the threads left it.
#include "engine/cluster/vd_cluster_cache.h"

#include "engine/cluster/vd_cluster_table.h"
#include "tests/engine/cluster/cluster_cache_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vd_cache_test;

// Ten numbers compete for the four headers and two bodies the fixture allows, so clusters are
// evicted and read again while other threads work. Numbering starts at 1, which is why the model
// array has one slot more and slot 0 stays unused.
constexpr uint32_t CLUSTERS = 10;

TEST(VdClusterCacheConcurrency, EightThreadsAndTwoBodies) {
    cache_fixture f(4, 2);
    // Set before the threads start. A check-out that finds both bodies held beyond this wait comes
    // back busy and is retried, not counted as a failure.
    f.cache->reservation_limit_ms = 2000;
    // Each cluster's model is touched only by the thread holding the cluster checked out.
    std::array<model_cluster, CLUSTERS + 1> model;
    std::atomic<uint32_t> failures{0}, retried{0};
    // What failed, to name it: the step and the error's lines (the error is destroyed).
    std::mutex noted;
    std::vector<std::string> notes;
    // Takes ownership of the error, which may be null when a comparison failed without one. Notes
    // stop at eight, while the counter goes on counting.
    auto fail = [&](const char *step, zr_errstack_t *error) {
        ++failures;
        std::string line = step;
        if (error != nullptr) {
            for (uint32_t i = 0; i < zr_errstack_get_depth(error); ++i)
                line += std::string(": ") + zr_errstack_get_line(error, i);
            zr_errstack_destroy(error);
        }
        std::lock_guard<std::mutex> hold(noted);
        if (notes.size() < 8)
            notes.push_back(line);
    };
    // Busy errors are destroyed here; others are left to fail.
    auto busy = [](zr_errstack_t *error) {
        // On false the error still belongs to the caller; on true it is gone, so a retry loop must
        // overwrite its pointer before using it.
        if (zr_errstack_get_code(error) != 10019)
            return false;
        zr_errstack_destroy(error);
        return true;
    };
    // Null means the failure has already been recorded, so the caller only moves on. Busy answers
    // are retried without limit.
    auto checkout = [&](uint32_t n, uint32_t flags) -> vd_cluster_t * {
        for (;;) {
            vd_cluster_t *c = nullptr;
            zr_errstack_t *error =
                vd_cluster_cache_checkout_no_budget(f.cache, f.log.log(), n, flags, &c);
            if (error == nullptr)
                return c;
            if (!busy(error)) {
                fail("check-out", error);
                return nullptr;
            }
            ++retried;
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            for (int step = 0; step < 60; ++step) {
                const uint32_t n = 1 + uint32_t(rng() % CLUSTERS);
                // Of the ten values, 0 to 2 add blocklets, 3 and 4 raise a reference count, 5 to 7
                // read, 8 flushes and 9 writes a list. Counting and reading do nothing on an empty
                // cluster.
                const uint32_t what = uint32_t(rng() % 10);
                if (what == 9) {
                    // The thread holds no cluster here, since each pass checks in what it was
                    // lent. The four random numbers may repeat, so a list can name a cluster
                    // twice.
                    zr_array_t *list = zr_array_create(4);
                    for (int k = 0; k < 4; ++k) {
                        const uint32_t m = 1 + uint32_t(rng() % CLUSTERS);
                        zr_array_append(list, &m);
                    }
                    // A write list that waited past the reservation limit is answered busy
                    // (10019), as a check-out is: a loaded machine's answer, tried again.
                    zr_errstack_t *error = nullptr;
                    while ((error = vd_cluster_cache_write_clusters(f.cache, f.log.log(), list)) !=
                               nullptr &&
                           busy(error))
                        ++retried;
                    zr_array_destroy(list);
                    if (error != nullptr)
                        fail("write list", error);
                    continue;
                }
                if (what == 8) {
                    zr_errstack_t *error = nullptr;
                    while ((error = vd_cluster_cache_flush(f.cache, f.log.log())) != nullptr &&
                           busy(error))
                        ++retried;
                    if (error != nullptr)
                        fail("flush", error);
                    continue;
                }
                const bool add = what < 3;
                // The condition groups as (add || what == 5). Values 6 and 7 pass no flag, so
                // their reads may meet a cluster whose body is not loaded.
                vd_cluster_t *c = checkout(n, add || what == 5 ? VD_CLUSTER_CACHE_COMPLETE : 0);
                if (c == nullptr)
                    continue;
                model_cluster &m = model[n];
                // Compared before any change, so a blocklet lost under another thread shows at the
                // next check-out. A mismatch also skips the work below, whose indexes come from
                // the model and might not exist in the cluster.
                if (vd_cluster_get_blocklet_count(c) != m.data.size()) {
                    fail(("blocklet count of cluster " + std::to_string(n)).c_str(), nullptr);
                } else if (add) {
                    fill(f, c, m, rng, 1 + int(rng() % 2));
                } else if (what < 5 && !m.data.empty()) {
                    const uint32_t i = uint32_t(rng() % m.data.size());
                    vd_cluster_increment_blocklet_reference_count(f.stats.s, f.log.log(), c, i, 1);
                    ++m.counts[i];
                } else if (!m.data.empty()) {
                    const uint32_t i = uint32_t(rng() % m.data.size());
                    std::vector<uint8_t> out(16384);
                    vd_cluster_blocklet_read_t r{out.data(), 16384, i, 0, 0, 0};
                    zr_errstack_t *error =
                        vd_cluster_cache_read_blocklets(f.cache, f.log.log(), c, 0, nullptr, &r, 1);
                    // The length is compared before the bytes, so memcmp never runs past the
                    // model's copy.
                    if (error != nullptr || r.length != m.data[i].size() ||
                        memcmp(out.data(), m.data[i].data(), r.length) != 0)
                        fail(("read of cluster " + std::to_string(n)).c_str(), error);
                }
                // Reached after a mismatch too; otherwise the cluster would stay held and block
                // the other threads.
                if (zr_errstack_t *error = vd_cluster_cache_checkin(f.cache, c); error != nullptr)
                    fail("check-in", error);
            }
        });
    // Only after the joins may this thread read the model and the notes without a lock.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0u) << ::testing::PrintToString(notes);
    f.close();
    f.open();
    vd_cluster_table_t *table = vd_cluster_cache_get_cluster_table(f.cache, f.log.log());
    ASSERT_NE(table, nullptr);
    for (uint32_t n = 1; n <= CLUSTERS; ++n) {
        // Skips a number that was never filled and lies above the highest, as checking it out
        // would make a new cluster. An empty one at or below the highest is still checked.
        if (model[n].data.empty() &&
            n > vd_cluster_cache_get_highest_cluster_number(f.cache, f.log.log()))
            continue;
        SCOPED_TRACE(n);
        vd_cluster_t *c = f.checkout(n);
        ASSERT_NE(c, nullptr);
        expect_holds(f, c, model[n]);
        uint8_t flags = 0;
        ASSERT_ZR_OK(vd_cluster_table_get_flags(table, n, &flags));
        // The mask 0x3E keeps bits 1 to 5, where the table and the cluster's own flags must agree.
        EXPECT_EQ(flags & 0x3E, vd_cluster_get_cluster_flags(c) & 0x3E);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    }
}

} // namespace
