// Eight parsed stores at once on one pool, each on its own engine transaction, over blocklets
// they share: every BLOB reads back whole and every blocklet's reference count equals the BLOB
// entries that name it.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/session/vd_transaction.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_parsed.h"
#include "tests/engine/streams/blocklets_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs eight threads that store overlapping selections of 24 blocklets into one pool, then checks
// the result on the main thread. The selections are drawn before the threads start and are only
// read afterwards, so the failure list is the one test-side object that needs a lock. After the
// join each BLOB is compared with its selection, and the reference counts found in the clusters
// are compared with the number of times each hash was selected.
constexpr uint32_t THREADS = 8;
constexpr uint32_t BLOBS_EACH = 2;
constexpr uint32_t SHARED = 24;
// Forty picks out of 24 blocklets force at least 16 repeats inside each BLOB, so a store also
// meets blocklets it has just referenced itself.
constexpr uint32_t PER_BLOB = 40;

TEST(VdStoreParsedConcurrency, EightStoresOverSharedBlockletsKeepExactCounts) {
    korvane_test::TempDir dir{"store_parsed_threads"};
    zr_test::log_capture log;
    korvane_test::component_pool p{dir.path()};
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    std::vector<std::vector<uint8_t>> shared;
    // Length and seed both change with i, giving 1500 to 3731 bytes.
    for (uint32_t i = 0; i < SHARED; ++i)
        shared.push_back(blocklets_test::seeded_bytes(1500 + 97 * i, 500 + i));

    // Which shared blocklets each BLOB holds, in order.
    std::vector<std::vector<uint32_t>> picks(THREADS * BLOBS_EACH);
    // The fixed seed keeps the selections the same from run to run.
    std::mt19937 rng{77};
    for (auto &blob : picks)
        for (uint32_t i = 0; i < PER_BLOB; ++i)
            blob.push_back(rng() % SHARED);
    auto tag_of = [&](uint32_t n) {
        std::vector<uint8_t> t(p.tag_width(), 0);
        // BLOBs 0 to 15 get first bytes 1 to 16, so the tags differ and none is all zero.
        t[0] = static_cast<uint8_t>(n + 1);
        return t;
    };

    std::mutex failures_mutex;
    std::vector<std::string> failures;
    // Takes over the error stack: its text is kept and the stack destroyed. Threads report here
    // because a fatal assertion would only leave the lambda, not the test.
    auto fail = [&](zr_errstack_t *e) {
        std::lock_guard<std::mutex> hold(failures_mutex);
        failures.push_back(zr_test::stack_lines(e));
        zr_errstack_destroy(e);
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            vd_transaction_t *transaction = nullptr;
            if (zr_errstack_t *e = vd_transaction_create(p.pool, log.log(), &transaction))
                return fail(e);
            for (uint32_t b = 0; b < BLOBS_EACH; ++b) {
                // Gives each thread its own pair of BLOBs: thread 3 stores 6 and 7, thread 7
                // stores 14 and 15.
                const uint32_t n = t * BLOBS_EACH + b;
                const vd_store_parsed_options_t options{0, 0, 0, 0, 0, 0, 1};
                vd_store_parsed_t *s = nullptr;
                if (zr_errstack_t *e =
                        vd_store_parsed_create(transaction, &options, log.log(), &s)) {
                    fail(e);
                    continue;
                }
                zr_errstack_t *e = nullptr;
                for (uint32_t i : picks[n]) {
                    const std::vector<uint8_t> &bytes = shared[i];
                    const std::vector<uint8_t> h = p.hash_of(bytes);
                    const auto len = static_cast<uint32_t>(bytes.size());
                    vd_parsed_blocklet_t pb{};
                    vd_parsed_blocklet_initialise_valid(&pb, const_cast<uint8_t *>(bytes.data()),
                                                        len, 0, len, len, 0, 0, 0, h.data(), 16);
                    if ((e = vd_store_parsed_data(s, log.log(), &pb)) != nullptr)
                        break;
                }
                // Finish runs only if each blocklet was accepted; the store is destroyed either
                // way.
                if (e == nullptr)
                    e = vd_store_parsed_finish(s, log.log(), tag_of(n).data());
                if (e != nullptr)
                    fail(e);
                vd_store_parsed_destroy(s, log.log());
            }
            // The transactions end at once too: each writes the pool's statistics file.
            if (zr_errstack_t *e = vd_transaction_destroy(transaction, log.log()))
                fail(e);
        });
    for (auto &th : threads)
        th.join();
    // The join above makes it valid to read the list without its mutex.
    ASSERT_TRUE(failures.empty()) << failures.front();

    std::map<std::string, uint32_t> expected;
    for (uint32_t n = 0; n < picks.size(); ++n) {
        std::vector<uint8_t> want, back;
        for (uint32_t i : picks[n]) {
            want.insert(want.end(), shared[i].begin(), shared[i].end());
            const auto h = p.hash_of(shared[i]);
            // Repeats count too, so the expected counts add up to 16 * 40 = 640.
            ++expected[std::string(h.begin(), h.end())];
        }
        ASSERT_ZR_OK(p.read(tag_of(n), &back));
        EXPECT_TRUE(back == want) << "BLOB " << n;
    }
    std::map<std::string, uint32_t> counted;
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(p.view(), log.log());
    for (uint32_t c = 1; c <= highest; ++c) {
        vd_cluster_t *cluster = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), log.log(), c, 0, &cluster));
        if (cluster == nullptr)
            continue;
        for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(cluster); ++i) {
            vd_cluster_blocklet_t r{};
            vd_cluster_get_blocklet_record(cluster, i, &r);
            // Adds over all clusters, so the total is what is checked, not whether a blocklet lies
            // in one cluster only.
            counted[std::string(reinterpret_cast<char *>(r.hash.bytes), r.hash.width)] +=
                r.reference_count;
        }
        EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), cluster));
    }
    // Comparing whole maps also catches a hash in the clusters that no BLOB selected.
    EXPECT_EQ(counted, expected);
}

} // namespace
