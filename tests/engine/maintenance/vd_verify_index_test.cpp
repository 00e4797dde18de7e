// Index verification over a pool of real components: repopulating an emptied index, the header
// links check adding what is missing (and resuming after a cancel), the entry links check
// removing entries that name no such blocklet, and the refusals.
#include "engine/maintenance/vd_verify_index.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using korvane_test::component_pool;
using bytes_t = std::vector<uint8_t>;

struct index_pool : ::testing::Test {
    korvane_test::TempDir dir{"verify_index"};
    vd_test::log_capture log;
    std::unique_ptr<component_pool> p;
    std::vector<bytes_t> hashes;
    std::vector<uint32_t> clusters; // of each hash
    zr_observe_t *observe = nullptr;

    void SetUp() override {
        p = std::make_unique<component_pool>(dir.path());
        p->log = log.log();
        ASSERT_ZR_OK(p->open());
        std::mt19937_64 rng{128};
        std::vector<bytes_t> blocklets;
        for (int i = 0; i < 14; ++i) {
            bytes_t b(9000);
            for (auto &x : b)
                x = static_cast<uint8_t>(rng());
            blocklets.push_back(b);
            hashes.push_back(p->hash_of(b));
        }
        korvane_test::component_pool_stored stored;
        ASSERT_ZR_OK(p->store(bytes_t(p->tag_width(), 1), blocklets, 0, &stored));
        clusters = stored.clusters;
        ASSERT_ZR_OK(zr_observe_create(&observe));
        log.clear();
    }
    void TearDown() override { zr_observe_destroy(observe); }
    vd_index_t *index() const { return vd_vollerand_get_index(p->pool); }
    // Whether the index leads the hash to the cluster.
    bool indexed(const bytes_t &hash, uint32_t cluster) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index(), p->log, hash.data(), &lock);
        uint32_t matched = 0;
        EXPECT_ZR_OK(vd_blocklet_matcher_find_for_verify(
            index(), nullptr, p->view(), p->log, cluster, hash.data(),
            static_cast<uint32_t>(hash.size()), &lock, &matched));
        vd_index_unlock_cycle(index(), p->log, &lock);
        return matched != 0;
    }
    size_t indexed_count() {
        size_t n = 0;
        for (size_t i = 0; i < hashes.size(); ++i)
            n += indexed(hashes[i], clusters[i]) ? 1 : 0;
        return n;
    }
    void remove_entry(const bytes_t &hash, uint32_t cluster) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index(), p->log, hash.data(), &lock);
        EXPECT_ZR_OK(vd_index_delete_entry(index(), p->log, &lock, hash.data(), cluster));
        vd_index_unlock_cycle(index(), p->log, &lock);
    }
    void insert_entry(const bytes_t &hash, uint32_t cluster) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index(), p->log, hash.data(), &lock);
        EXPECT_ZR_OK(vd_index_insert(index(), p->log, &lock, cluster, hash.data()));
        vd_index_unlock_cycle(index(), p->log, &lock);
    }
    bool logged(uint32_t level, const std::string &text) {
        for (const std::string &m : log.at(level))
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    uint32_t highest() { return vd_cluster_view_get_highest_cluster_number(p->view(), p->log); }
};

} // namespace

// The index emptied entry by entry, or its data file removed and recreated empty at the open.
TEST_F(index_pool, RepopulatingAnEmptiedIndexFindsEveryBlocklet) {
    ASSERT_GE(highest(), 2u); // the blocklets lie in more than one cluster
    for (const bool remove_file : {false, true}) {
        SCOPED_TRACE(remove_file ? "index_data.dat removed" : "entries deleted");
        if (remove_file) {
            ASSERT_ZR_OK(p->close());
            ASSERT_EQ(::unlink((dir.path() + "/index/index_data.dat").c_str()), 0);
            ASSERT_ZR_OK(p->open());
        } else {
            for (size_t i = 0; i < hashes.size(); ++i)
                remove_entry(hashes[i], clusters[i]);
        }
        ASSERT_EQ(vd_index_get_entry_count(index()), 0u);
        ASSERT_EQ(indexed_count(), 0u);
        vd_states_set(p->pool->states, VD_STATES_HAS_SIFTED_INDEX, 1);

        log.clear();
        ASSERT_ZR_OK(vd_verify_repopulate_index(p->pool, log.log(), p->view(), observe));
        EXPECT_EQ(indexed_count(), hashes.size());
        EXPECT_EQ(vd_states_get(p->pool->states, VD_STATES_HAS_SIFTED_INDEX), 0);
        EXPECT_EQ(vd_states_get(p->pool->states, VD_STATES_MAX_INDEX_FREQUENCY),
                  vd_settings_get(p->pool->settings, VD_SETTING_BLOCKLET_INDEX_FREQUENCY));
        // Nothing left for the links check to add.
        ASSERT_ZR_OK(vd_verify_cluster_header_links(p->pool, log.log(), p->view(), observe));
        EXPECT_FALSE(logged(ZR_LOG_WARNING, "Index missing links"));

        // A full index is not repopulated, and not touched.
        const uint64_t entries = vd_index_get_entry_count(index());
        EXPECT_ZR_CODE(vd_verify_repopulate_index(p->pool, log.log(), p->view(), observe), 7);
        EXPECT_EQ(vd_index_get_entry_count(index()), entries);
    }
}

TEST_F(index_pool, EntryLinksRemoveEntriesNamingNoSuchBlocklet) {
    const bytes_t above(16, 0x5A), absent(16, 0xA5);
    insert_entry(above, highest() + 5); // a cluster above the highest
    insert_entry(absent, clusters[0]);  // a cluster without the key
    ASSERT_TRUE(indexed(absent, clusters[0]));
    ASSERT_ZR_OK(vd_verify_index_entry_links(p->pool, log.log(), p->view(), observe));
    EXPECT_TRUE(logged(ZR_LOG_WARNING, "contained bad links. Fixed."));
    EXPECT_FALSE(indexed(absent, clusters[0]));
    EXPECT_FALSE(indexed(above, highest() + 5));
    EXPECT_EQ(indexed_count(), hashes.size());
    EXPECT_EQ(vd_index_get_entry_count(index()), hashes.size());
    log.clear();
    ASSERT_ZR_OK(vd_verify_index_entry_links(p->pool, log.log(), p->view(), observe));
    EXPECT_FALSE(logged(ZR_LOG_WARNING, "bad links"));
}

// A check cancelled after its first fix records the cluster it reached whatever the state held;
// run again it adds every missing entry, also those of clusters whose first key is indexed.
TEST_F(index_pool, HeaderLinksAddWhatIsMissingAndResumeAfterACancel) {
    // The last blocklet of each cluster loses its entry; the first keys stay indexed.
    std::map<uint32_t, size_t> last;
    for (size_t i = 0; i < hashes.size(); ++i)
        last[clusters[i]] = i;
    ASSERT_GE(last.size(), 2u);
    for (const auto &[cluster, i] : last)
        remove_entry(hashes[i], cluster);
    // A reconstructed blocklet that skipped dedupe is not indexed, and its flag now says so.
    const size_t skipped = 0;
    {
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p->view(), p->log, clusters[skipped], 0, &c));
        const int64_t at = vd_cluster_find_blocklet(c, hashes[skipped].data());
        ASSERT_GE(at, 0);
        vd_cluster_set_blocklet_flags(
            c, static_cast<uint32_t>(at),
            VD_BLOCKLET_FLAG_RECONSTRUCTED | VD_BLOCKLET_FLAG_SKIPPED_DEDUPE, true);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p->view(), c));
    }
    remove_entry(hashes[skipped], clusters[skipped]);

    zr_log_t *cancelling = zr_log_create(nullptr, nullptr, nullptr);
    struct hook_t {
        zr_observe_t *observe;
        std::string first;
    } hook{observe, {}};
    cancelling->callback_data = &hook;
    cancelling->callback = [](void *data, uint32_t, const char *, const char *, const char *,
                              const char *, int32_t, const char *text) {
        auto *h = static_cast<hook_t *>(data);
        if (h->first.empty() && std::string(text).find("Index missing links") == 0) {
            h->first = text;
            zr_observe_update(h->observe, "Cancel Transaction", "TRUE", 0);
        }
    };
    EXPECT_ZR_CODE(vd_verify_cluster_header_links(p->pool, cancelling, p->view(), observe), 10017);
    zr_log_destroy(cancelling);
    ASSERT_FALSE(hook.first.empty());
    const int64_t reached = vd_states_get(p->pool->states, VD_STATES_REPOPULATE_INDEX_CLUSTER);
    EXPECT_EQ("Index missing links to cluster " + std::to_string(reached) + ". Fixed.", hook.first);

    zr_observe_update(observe, "Cancel Transaction", "FALSE", 0);
    ASSERT_ZR_OK(vd_verify_cluster_header_links(p->pool, log.log(), p->view(), observe));
    EXPECT_EQ(vd_states_get(p->pool->states, VD_STATES_REPOPULATE_INDEX_CLUSTER), 0);
    for (const auto &[cluster, i] : last)
        EXPECT_TRUE(indexed(hashes[i], cluster)) << "cluster " << cluster;
    EXPECT_FALSE(indexed(hashes[skipped], clusters[skipped]));
    vd_cluster_t *c = nullptr;
    ASSERT_ZR_OK(vd_cluster_view_checkout(p->view(), p->log, clusters[skipped], 0, &c));
    const int64_t at = vd_cluster_find_blocklet(c, hashes[skipped].data());
    EXPECT_NE(
        vd_cluster_blocklets_get_flags(vd_cluster_get_blocklets(c), static_cast<uint32_t>(at)) &
            VD_BLOCKLET_FLAG_NOT_INDEXED,
        0u);
    ASSERT_ZR_OK(vd_cluster_view_checkin(p->view(), c));
}

// The Index Blocklet References pass: with a size limit and a sifted index only the fast check
// runs; unlimited, the links check rebuilds what is missing.
TEST_F(index_pool, ALimitedSiftedIndexSkipsTheLinksCheck) {
    remove_entry(hashes[3], clusters[3]);
    vd_states_set(p->pool->states, VD_STATES_HAS_SIFTED_INDEX, 1);
    vd_settings_set(p->pool->settings, VD_SETTING_INDEX_MAX_SIZE, 1 << 20);
    ASSERT_ZR_OK(vd_verify_index_references(p->transaction, log.log()));
    EXPECT_TRUE(logged(ZR_LOG_NOTICE, "Cluster header links check skipped"));
    EXPECT_FALSE(indexed(hashes[3], clusters[3]));
    vd_settings_set(p->pool->settings, VD_SETTING_INDEX_MAX_SIZE, 0);
    ASSERT_ZR_OK(vd_verify_index_references(p->transaction, log.log()));
    EXPECT_TRUE(logged(ZR_LOG_NOTICE, "now the IndexMaxSize is Unlimited"));
    EXPECT_TRUE(indexed(hashes[3], clusters[3]));
}
