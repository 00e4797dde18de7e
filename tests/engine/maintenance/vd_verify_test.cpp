// The verify's names and observables read back at each step, and the single-BLOB verify on a
// sound and a damaged tag.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/maintenance/vd_verify.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text is copied out of the local entry, so the result stays valid after the function returns
// and after later updates.
std::string value_of(zr_observe_t *observe, const char *description) {
    zr_observation_t entry{};
    zr_observe_get(observe, description, 0, &entry);
    return entry.value;
}

} // namespace

// Type names belong to single bits, so the combination 0x0003 has none, while depth names belong
// to whole values such as 71, 79 and 127. Any set of actions within the low fifteen bits is valid,
// the empty one included. Mixing another bit into a cluster action, as in 0x1001, makes it stop
// being one.
TEST(VdVerify, NamesAndDepths) {
    EXPECT_STREQ(vd_verify_type_name(0x0001), "Clusters");
    EXPECT_STREQ(vd_verify_type_name(0x0400), "BLOB Data (fast)");
    EXPECT_STREQ(vd_verify_type_name(0x4000), "Blocklet References Online");
    EXPECT_EQ(vd_verify_type_name(0x0003), nullptr);
    EXPECT_STREQ(vd_verify_depth_name(71), "Data");
    EXPECT_STREQ(vd_verify_depth_name(79), "Index");
    EXPECT_STREQ(vd_verify_depth_name(127), "Full");
    EXPECT_EQ(vd_verify_depth_name(0x7E), nullptr);
    EXPECT_TRUE(vd_verify_actions_valid(0) && vd_verify_actions_valid(0x7FFF));
    EXPECT_FALSE(vd_verify_actions_valid(0x8000));
    EXPECT_TRUE(vd_verify_is_cluster_action(0x1000) && vd_verify_is_cluster_action(0x2000));
    EXPECT_FALSE(vd_verify_is_cluster_action(0x1001));
}

// The stage lists as a verify of Clusters and BLOB Data publishes them, step by step, and the
// status as the observable computes it.
TEST(VdVerify, ObservablesReadBackAtEveryStep) {
    zr_observe_t *observe = nullptr;
    ASSERT_ZR_OK(zr_observe_create(&observe));
    uint32_t status = VD_VERIFY_STATUS_OK;
    // The observable keeps hold of the address of the status, which the test changes later, so the
    // variable has to live until the detach. The actions 0x05 are Clusters (1) and BLOB Data (4).
    vd_verify_status_attach(observe, &status, 0x05);
    EXPECT_EQ(value_of(observe, "Verify Depth"), "Unavailable");
    // The actions stay 0x05 while only the current stage moves. Statistics is no bit of that set,
    // yet it is listed as the last stage: a current value equal to the whole set, 5, stands for
    // it, and 0x800 means that it too is complete.
    struct row {
        uint32_t current;
        const char *completed, *now, *pending;
    } rows[] = {
        {0, "", "Initialising", "Clusters, BLOB Data, Statistics"},
        {1, "", "Clusters", "BLOB Data, Statistics"},
        {4, "Clusters", "BLOB Data", "Statistics"},
        {5, "Clusters, BLOB Data", "Statistics", ""},
        {0x800, "Clusters, BLOB Data, Statistics", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.current);
        vd_verify_set_progress(observe, 0x05, r.current);
        EXPECT_EQ(value_of(observe, "Verification Completed"), r.completed);
        EXPECT_EQ(value_of(observe, "Currently Verifying"), r.now);
        EXPECT_EQ(value_of(observe, "Verification Pending"), r.pending);
    }
    for (auto [s, text] :
         {std::pair<uint32_t, const char *>{0, "OK"}, {1, "Corrupt"}, {2, "Error"}}) {
        // The text is worked out from the variable on a refresh, so the new status is written
        // first and then the refresh asked for.
        status = s;
        EXPECT_ZR_OK(zr_observe_refresh(observe));
        EXPECT_EQ(value_of(observe, "Verify Status"), text);
    }
    char value[128] = {};
    uint32_t unknown = 3;
    // A status outside 0 to 2 gives both a usable text and an error, and the caller has to destroy
    // that error.
    zr_errstack_t *error = vd_verify_status_text(&unknown, value);
    EXPECT_STREQ(value, "Unavailable");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_test::stack_lines(error), "Unknown Verify Status.");
    zr_errstack_destroy(error);
    vd_verify_set_depth(observe, "Full");
    EXPECT_EQ(value_of(observe, "Verify Depth"), "Full");
    vd_verify_status_detach(observe, &status);
    // Detaching also takes back a depth that was set explicitly, not only the status and stages.
    EXPECT_EQ(value_of(observe, "Verify Depth"), "Unavailable");
    EXPECT_EQ(value_of(observe, "Currently Verifying"), "Unavailable");
    zr_observe_destroy(observe);
}

TEST(VdVerify, OneBlobSoundDamagedAndRefused) {
    korvane_test::TempDir dir{"verify_one"};
    vd_test::log_capture log;
    korvane_test::component_pool p(dir.path());
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    std::vector<std::vector<uint8_t>> blocklets = {std::vector<uint8_t>(3000, 1),
                                                   std::vector<uint8_t>(5000, 2)};
    std::vector<uint8_t> sound(p.tag_width(), 1), damaged(p.tag_width(), 2);
    korvane_test::component_pool_stored stored;
    ASSERT_ZR_OK(p.store(sound, blocklets, 0, &stored));
    // The damaged tag names a cluster past the highest.
    ASSERT_ZR_OK(p.file_blob(damaged, {{999, 0, p.hash_of(blocklets[0]), 3000, 3000, 0x02}}));

    // Starts at a value that is neither answer, so the 1 below must have been written by the call.
    uint32_t valid = 7;
    EXPECT_ZR_OK(vd_verify_one_blob(p.transaction, log.log(), sound.data(), &valid));
    EXPECT_EQ(valid, 1u);
    // Damage is an answer and not a failure: the call succeeds and reports 0. A tag that is not
    // there fails with code 5 instead.
    EXPECT_ZR_OK(vd_verify_one_blob(p.transaction, log.log(), damaged.data(), &valid));
    EXPECT_EQ(valid, 0u);
    std::vector<uint8_t> missing(p.tag_width(), 3);
    EXPECT_ZR_CODE(vd_verify_one_blob(p.transaction, log.log(), missing.data(), &valid), 5);
    // The call that failed on the missing tag counts as well, which makes three.
    EXPECT_EQ(p.statistic(VD_STAT_OP_VERIFY_BLOB_COUNT), 3);
    // The sound tag is used again, so the refusal with code 7 comes from the pool type and not
    // from the BLOB.
    vd_settings_set(p.pool->settings, VD_SETTING_POOL_TYPE, 1);
    EXPECT_ZR_CODE(vd_verify_one_blob(p.transaction, log.log(), sound.data(), &valid), 7);
    vd_settings_set(p.pool->settings, VD_SETTING_POOL_TYPE, 0);
}
