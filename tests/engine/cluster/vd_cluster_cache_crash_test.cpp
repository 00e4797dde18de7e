// Crashes at every change of a commit sequence through the cluster cache, in both crash modes:
// a cluster whose write list returned reads back as of that write, any other reads as before or
// after it or rebuilt with blocklets it lost reported as damaged, never silently different. A
// full disk under body writes loses nothing while the pool is open.
#include "engine/cluster/vd_cluster_cache.h"

#include "tests/engine/cluster/cluster_cache_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace vd_cache_test;
namespace ffs = korvane_test::fault_fs;

// The blocklets every run adds, in the same order.
std::vector<std::vector<uint8_t>> script_data() {
    std::mt19937_64 rng(77);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 6; ++i)
        out.push_back(vd_cluster_test::random_bytes(rng, 3000 + 1000 * i));
    return out;
}

bool add(vd_cluster_t *c, const std::vector<uint8_t> &bytes) {
    return vd_cluster_add_blocklet(c, nullptr, nullptr, bytes.data(), uint32_t(bytes.size()),
                                   uint32_t(bytes.size()), md5(bytes).data(), 0, 1, nullptr) == 1;
}

// Quietly: after a crash every call fails, and the script gives up where it is.
bool step(cache_fixture &f, uint32_t n, std::initializer_list<const std::vector<uint8_t> *> adds,
          int bump) {
    vd_cluster_t *c = nullptr;
    zr_errstack_t *error =
        vd_cluster_cache_checkout_no_budget(f.cache, f.log.log(), n, VD_CLUSTER_CACHE_COMPLETE, &c);
    if (error != nullptr) {
        zr_errstack_destroy(error);
        return false;
    }
    for (const auto *bytes : adds)
        add(c, *bytes);
    if (bump >= 0)
        vd_cluster_increment_blocklet_reference_count(nullptr, nullptr, c, uint32_t(bump), 1);
    error = vd_cluster_cache_checkin(f.cache, c);
    if (error != nullptr)
        zr_errstack_destroy(error);
    return error == nullptr;
}

bool write(cache_fixture &f, std::initializer_list<uint32_t> numbers) {
    zr_errstack_t *error = f.write(numbers);
    if (error != nullptr)
        zr_errstack_destroy(error);
    return error == nullptr;
}

// A state of a cluster: its blocklets (by the script's index) and their reference counts.
struct state {
    std::vector<int> blocklets;
    std::vector<uint32_t> counts;
};

// The cluster as read holds exactly the first state when `exact`; else at most the last one's
// blocklets. Blocklets that are there read back as written, or (only when not exact) report
// damage.
void expect_one_of(cache_fixture &f, uint32_t n, const std::vector<state> &states, bool exact,
                   const std::vector<std::vector<uint8_t>> &data) {
    SCOPED_TRACE(testing::Message() << "cluster " << n << (exact ? " (written)" : ""));
    vd_cluster_t *c = f.checkout(n);
    ASSERT_NE(c, nullptr);
    // A cluster rebuilt from what reached its body may hold fewer blocklets than any state.
    const uint32_t count = vd_cluster_get_blocklet_count(c);
    const state &widest = exact ? states.front() : states.back();
    if (exact)
        EXPECT_EQ(count, widest.blocklets.size());
    else
        EXPECT_LE(count, widest.blocklets.size());
    for (size_t k = 0; k < widest.blocklets.size(); ++k) {
        const auto &bytes = data[widest.blocklets[k]];
        const int64_t i = vd_cluster_find_blocklet(c, md5(bytes).data());
        if (i < 0) {
            EXPECT_FALSE(exact) << "blocklet " << k << " is missing";
            continue;
        }
        if (exact) {
            vd_cluster_blocklet_t r;
            vd_cluster_get_blocklet_record(c, uint32_t(i), &r);
            EXPECT_EQ(r.reference_count, widest.counts[k]) << k;
        }
        std::vector<uint8_t> out(16384);
        vd_cluster_blocklet_read_t request{out.data(), 16384, uint32_t(i), 0, 0, 0};
        zr_errstack_t *error =
            vd_cluster_cache_read_blocklets(f.cache, f.log.log(), c, 0, nullptr, &request, 1);
        if (error != nullptr) {
            EXPECT_FALSE(exact) << zr_test::stack_lines(error);
            EXPECT_EQ(zr_errstack_get_code(error), 6u) << zr_test::stack_lines(error);
            zr_errstack_destroy(error);
            continue;
        }
        ASSERT_EQ(request.length, bytes.size()) << k;
        EXPECT_EQ(0, memcmp(out.data(), bytes.data(), bytes.size())) << k;
    }
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
}

// One queue worker and lists of one cluster, so that every run makes the same changes in the
// same order (headers queued together may go to the log in one append or in two).
constexpr std::initializer_list<std::pair<uint32_t, int64_t>> ONE_WORKER = {
    {VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 1}};

TEST(VdClusterCacheCrash, WrittenListsSurvive) {
    const auto data = script_data();
    korvane_test::TempDir dir("cache_crash");
    bool one_written = false, first_written = false, second_written = false;
    ffs::crash_matrix m;
    // The queue's background threads merge writes of one cluster that meet in it.
    m.varying_changes = true;
    m.setup = [&](const std::string &root) {
        cache_fixture f(root, true, 4, 2, ONE_WORKER);
        f.open();
        ASSERT_TRUE(step(f, 1, {&data[0], &data[1]}, -1));
        ASSERT_TRUE(write(f, {1}));
        ASSERT_ZR_OK(f.try_close());
    };
    m.change = [&](const std::string &root) {
        one_written = first_written = second_written = false;
        cache_fixture f(root, false, 4, 2, ONE_WORKER);
        if (zr_errstack_t *error = f.try_open(); error != nullptr)
            return zr_errstack_destroy(error);
        if (step(f, 1, {&data[2]}, 0))
            one_written = write(f, {1});
        if (one_written && step(f, 2, {&data[3], &data[4]}, -1))
            first_written = write(f, {2});
        if (first_written && step(f, 2, {&data[5]}, 1))
            second_written = write(f, {2});
        if (zr_errstack_t *error = f.try_close(); error != nullptr)
            zr_errstack_destroy(error);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        cache_fixture f(root, false, 4, 2, ONE_WORKER);
        f.open();
        const state one_before{{0, 1}, {1, 1}}, one_after{{0, 1, 2}, {2, 1, 1}};
        const state two_none{{}, {}}, two_first{{3, 4}, {1, 1}}, two_second{{3, 4, 5}, {1, 2, 1}};
        if (one_written)
            expect_one_of(f, 1, {one_after}, true, data);
        else
            expect_one_of(f, 1, {one_before, one_after}, false, data);
        if (second_written)
            expect_one_of(f, 2, {two_second}, true, data);
        else if (first_written)
            expect_one_of(f, 2, {two_first, two_second}, false, data);
        else
            expect_one_of(f, 2, {two_none, two_first, two_second}, false, data);
        ASSERT_ZR_OK(f.try_close());
    };
    EXPECT_GT(ffs::run_crash_matrix(dir.path(), m), 4u);
}

// ENOSPC on every body write: the clusters stay whole in memory and in the queue, the write list
// and the close report the failure, and nothing is lost once there is room again.
TEST(VdClusterCacheCrash, AFullDiskLosesNothingWhileOpen) {
    const auto data = script_data();
    for (bool room_again : {true, false}) {
        SCOPED_TRACE(room_again ? "room again before close" : "closed while full");
        cache_fixture f(8, 8);
        {
            ffs::layer fs(f.dir.path());
            for (uint32_t n : {1u, 2u})
                for (const std::string &path :
                     {f.body_path(n), f.body_path(n).substr(0, f.body_path(n).size() - 4) + ".tmp"})
                    fs.inject({ffs::kind::write, 1, ENOSPC, 0, UINT64_MAX, path});
            ASSERT_TRUE(step(f, 1, {&data[0], &data[1]}, -1));
            ASSERT_TRUE(step(f, 2, {&data[2]}, -1));
            EXPECT_FALSE(write(f, {1, 2}));
            // Still whole in the cache and the queue.
            expect_one_of(f, 1, {state{{0, 1}, {1, 1}}}, true, data);
            expect_one_of(f, 2, {state{{2}, {1}}}, true, data);
            if (!room_again) {
                zr_errstack_t *error = f.try_close();
                EXPECT_NE(error, nullptr);
                if (error != nullptr)
                    zr_errstack_destroy(error);
                continue;
            }
            fs.clear_faults();
            EXPECT_TRUE(write(f, {1, 2}));
        }
        f.close();
        f.open();
        expect_one_of(f, 1, {state{{0, 1}, {1, 1}}}, true, data);
        expect_one_of(f, 2, {state{{2}, {1}}}, true, data);
    }
}

} // namespace
