// The verify after a recovery: with intact journals it leaves BLOBs no journal held open, with
// a damaged master journal it walks every BLOB in fast mode, removing instances left without
// references and flagging damage; either way the pool ends clean. And the pool's own open runs
// it after an unclean stop.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/maintenance/vd_verify_threads.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

using korvane_test::component_pool;

// The verify threads' walk and check, as the pool runs them.
const vd_verify_cluster_ops_t POOL_OPS = {vd_cluster_iterator_next, vd_cluster_iterator_count,
                                          vd_verify_check_cluster, vd_wrapper_create_thread};

// A BLOB of one element naming this cluster and hash, filed as a store files it.
zr_errstack_t *store_entry(component_pool &p, const std::vector<uint8_t> &tag, uint32_t cluster,
                           const std::vector<uint8_t> &hash, uint32_t references) {
    return p.file_blob(tag, {{cluster, 0, hash, 3000, 3000, 0x02}}, 8, references);
}

// Instances of the tag, and how many are flagged "Possibly Corrupt".
std::pair<int, int> instances(component_pool &p, const std::vector<uint8_t> &tag) {
    int n = 0, flagged = 0;
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
        p.pool->blob_tree, tag.data(), VD_BLOB_LOCK_READ, VD_BLOB_TREE_FORWARD);
    for (;;) {
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_iterator_next(it, p.log, &blob));
        if (blob == nullptr)
            break;
        ++n;
        flagged += vd_blob_test_flag(blob, VD_BLOB_FLAG_POSSIBLY_CORRUPT) ? 1 : 0;
        vd_blob_destroy(blob);
    }
    vd_blob_tree_iterator_destroy(it);
    return {n, flagged};
}

} // namespace

TEST(VdVerifyRecovery, IntactOrDamagedJournals) {
    vd_verify_cluster_set_ops(&POOL_OPS);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged master journal" : "intact journals");
        korvane_test::TempDir dir{"verify_recovery"};
        vd_test::log_capture log;
        component_pool p(dir.path());
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        const std::vector<uint8_t> bytes(3000, 9);
        const auto sound = std::vector<uint8_t>(p.tag_width(), 1);
        const auto left = std::vector<uint8_t>(p.tag_width(), 2);
        const auto broken = std::vector<uint8_t>(p.tag_width(), 3);
        korvane_test::component_pool_stored stored;
        ASSERT_ZR_OK(p.store(sound, {bytes}, 0, &stored));
        const uint32_t cluster = stored.clusters[0];
        ASSERT_ZR_OK(store_entry(p, left, cluster, p.hash_of(bytes), 0));
        // A blocklet its cluster flags corrupt, as a failed read leaves it.
        const std::vector<uint8_t> other(4000, 5);
        ASSERT_ZR_OK(p.store(broken, {other}, 0, &stored));
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), log.log(), stored.clusters[0],
                                              VD_CLUSTER_CACHE_COMPLETE, &c));
        ASSERT_NE(c, nullptr);
        const int64_t at = vd_cluster_find_blocklet(c, p.hash_of(other).data());
        ASSERT_GE(at, 0);
        vd_cluster_set_blocklet_flags(c, static_cast<uint32_t>(at), VD_BLOCKLET_FLAG_CORRUPT, true);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        ASSERT_ZR_OK(p.commit());
        vd_states_set(p.pool->states, VD_STATES_UNCLEAN_SHUTDOWN, 1);
        p.pool->master_journal->damaged = damaged;

        uint32_t corrupt = 7;
        ASSERT_ZR_OK(vd_verify_after_recovery(p.pool, log.log(), p.view(), p.pool->master_journal,
                                              nullptr, &corrupt));
        EXPECT_EQ(vd_states_get(p.pool->states, VD_STATES_UNCLEAN_SHUTDOWN), 0);
        EXPECT_FALSE(vd_master_journal_was_damaged(p.pool->master_journal));
        EXPECT_EQ(instances(p, sound), std::make_pair(1, 0));
        if (damaged) {
            EXPECT_EQ(corrupt, 1u);
            EXPECT_EQ(instances(p, left), std::make_pair(0, 0));
            EXPECT_EQ(instances(p, broken), std::make_pair(1, 1));
        } else {
            // No journal held them open: nothing to check.
            EXPECT_EQ(corrupt, 0u);
            EXPECT_EQ(instances(p, left), std::make_pair(1, 0));
            EXPECT_EQ(instances(p, broken), std::make_pair(1, 0));
        }
    }
    vd_verify_cluster_set_ops(nullptr);
}

// A lock file left behind is an unclean stop: the open verifies and marks the pool clean, so the
// next open no longer warns of a verify still to come.
TEST(VdVerifyRecovery, ThePoolsOpenRunsIt) {
    ASSERT_ZR_OK(vd_library_initialise());
    vd_verify_cluster_set_ops(&POOL_OPS);
    {
        korvane_test::TempDir dir{"verify_recovery_open"};
        const std::string root = dir.path() + "/";
        vd_test::log_capture log;
        vd_settings_t *settings = vd_settings_create();
        korvane_test::set_small_pool_settings(settings);
        ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings, log.log()));
        vd_settings_destroy(settings);
        std::ofstream(root + "admin/file_lock.txt") << "1\n";
        for (int open = 0; open < 2; ++open) {
            SCOPED_TRACE(open);
            vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
            ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
            EXPECT_EQ(vd_states_get(vd_vollerand_get_states(pool), VD_STATES_UNCLEAN_SHUTDOWN), 0);
            EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
            vd_vollerand_destroy(pool);
        }
        bool still = false;
        for (const std::string &w : log.at(ZR_LOG_WARNING))
            still |= w.find("verify has not yet") != std::string::npos;
        EXPECT_FALSE(still);
        bool unclean = false;
        for (const std::string &w : log.at(ZR_LOG_WARNING))
            unclean |= w == "The Vollerand was uncleanly shut down.";
        EXPECT_TRUE(unclean);
    }
    vd_verify_cluster_set_ops(nullptr);
    vd_library_finalise();
}
