// Crashes at every change of a compaction through the cluster cache, in both crash modes: a
// compaction that moves blocklets down and a truncation that cuts the body file, each written
// by its write list; after any crash every blocklet that kept its reference reads back as
// written, once the cluster has been checked, and keeps its reference.
#include "engine/cluster/vd_cluster_cache.h"

#include "tests/engine/cluster/cluster_cache_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"

#include <gtest/gtest.h>

namespace {

using namespace vd_cache_test;
namespace ffs = korvane_test::fault_fs;

constexpr std::initializer_list<std::pair<uint32_t, int64_t>> SETTINGS = {
    {VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 1}, {VD_SETTING_REFERENCE_COUNTING, 1}};

std::vector<std::vector<uint8_t>> script_data() {
    std::mt19937_64 rng(109);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 5; ++i)
        out.push_back(vd_cluster_test::random_bytes(rng, 3000 + 700 * i));
    return out;
}

// Quietly: after a crash every call fails and the script gives up where it is.
bool quiet(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
    return error == nullptr;
}

bool compact(cache_fixture &f, uint32_t n, std::initializer_list<uint32_t> unreferenced) {
    vd_cluster_t *c = nullptr;
    if (!quiet(vd_cluster_cache_checkout_no_budget(f.cache, f.log.log(), n, 0, &c)))
        return false;
    for (uint32_t i : unreferenced)
        vd_cluster_decrement_blocklet_reference_count(nullptr, nullptr, c, i, 1, nullptr);
    uint64_t freed = 0;
    const bool compacted = quiet(vd_cluster_cache_compact_cluster(f.cache, f.log.log(), c, &freed));
    return quiet(vd_cluster_cache_checkin(f.cache, c)) && compacted && quiet(f.write({n}));
}

void expect_kept(cache_fixture &f, uint32_t n, std::initializer_list<int> kept,
                 const std::vector<std::vector<uint8_t>> &data) {
    SCOPED_TRACE(testing::Message() << "cluster " << n);
    // The check an unclean stop brings for the clusters open in the journal: a new body behind
    // an old header (the crash came between the two) has its header rebuilt from the body.
    vd_cluster_t *c = f.checkout(n, VD_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(c, nullptr);
    bool corrupt = false;
    ASSERT_ZR_OK(vd_cluster_cache_verify_cluster(f.cache, f.log.log(), nullptr, c, 1, &corrupt));
    for (int k : kept) {
        const auto &bytes = data[size_t(k)];
        const int64_t i = vd_cluster_find_blocklet(c, md5(bytes).data());
        ASSERT_GE(i, 0) << "blocklet " << k << " is missing";
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, uint32_t(i), &r);
        // A rebuilt header cannot know the counts and tenures them: never fewer references.
        if (r.reference_count != 1u) {
            EXPECT_EQ(int64_t(r.reference_count),
                      vd_settings_get(f.settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD))
                << k;
        }
        std::vector<uint8_t> out(16384);
        vd_cluster_blocklet_read_t request{out.data(), 16384, uint32_t(i), 0, 0, 0};
        ASSERT_ZR_OK(
            vd_cluster_cache_read_blocklets(f.cache, f.log.log(), c, 0, nullptr, &request, 1));
        ASSERT_EQ(request.length, bytes.size()) << k;
        EXPECT_EQ(0, memcmp(out.data(), bytes.data(), bytes.size())) << k;
    }
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
}

TEST(VdClusterCacheCompactCrash, KeptBlockletsSurviveEveryCrash) {
    const auto data = script_data();
    korvane_test::TempDir dir("compact_crash");
    ffs::crash_matrix m;
    m.varying_changes = true; // the queue's worker merges what meets in it
    m.setup = [&](const std::string &root) {
        cache_fixture f(root, true, 4, 2, SETTINGS);
        f.open();
        for (uint32_t n : {1u, 2u}) {
            vd_cluster_t *c = f.checkout(n, VD_CLUSTER_CACHE_COMPLETE);
            ASSERT_NE(c, nullptr);
            for (const auto &bytes : data)
                ASSERT_EQ(vd_cluster_add_blocklet(c, nullptr, nullptr, bytes.data(),
                                                  uint32_t(bytes.size()), uint32_t(bytes.size()),
                                                  md5(bytes).data(), 0, 1, nullptr),
                          1);
            ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
            ASSERT_ZR_OK(f.write({n}));
        }
        ASSERT_ZR_OK(f.try_close());
    };
    m.change = [&](const std::string &root) {
        cache_fixture f(root, false, 4, 2, SETTINGS);
        if (!quiet(f.try_open()))
            return;
        // Cluster 1 moves blocklets 2 and 4 down; cluster 2 is cut after blocklet 2.
        if (compact(f, 1, {1, 3}))
            compact(f, 2, {3, 4});
        quiet(f.try_close());
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        cache_fixture f(root, false, 4, 2, SETTINGS);
        f.open();
        expect_kept(f, 1, {0, 2, 4}, data);
        expect_kept(f, 2, {0, 1, 2}, data);
        ASSERT_ZR_OK(f.try_close());
    };
    EXPECT_GT(ffs::run_crash_matrix(dir.path(), m), 4u);
}

} // namespace
