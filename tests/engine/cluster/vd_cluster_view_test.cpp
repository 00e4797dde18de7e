// Cluster views over a real cluster cache and a real session journal: the fill search and its
// statuses, the commit writing exactly the modified clusters before their close entries, a
// failed commit retried, the modified set's pruning, and stale table flags corrected.
#include "engine/cluster/vd_cluster_view.h"

#include "engine/cluster/vd_cluster_flags.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_integrity.h"
#include "engine/maintenance/vd_session_journal.h"
#include "tests/engine/cluster/cluster_cache_test_support.h"
#include "tests/engine/maintenance/vd_journal_rig.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>

namespace {

using vd_cache_test::cache_fixture;
using vd_cache_test::md5;

struct view_fixture {
    cache_fixture f{8, 4};
    vd_journal_rig::pool_root journals;
    vd_master_journal_t *master = nullptr;
    vd_session_journal_t *session = nullptr;
    vd_cluster_view_t *view = nullptr;
    std::mt19937_64 rng{63};

    view_fixture() {
        EXPECT_ZR_OK(journals.open(&master));
        EXPECT_ZR_OK(vd_session_journal_create(f.settings, f.log.log(), f.cache, master, &session));
        EXPECT_ZR_OK(vd_cluster_view_create(&view, f.log.log(), f.cache, f.settings, f.stats.s,
                                            f.states, session));
    }
    ~view_fixture() {
        EXPECT_ZR_OK(vd_cluster_view_release_allocated(view, f.log.log()));
        EXPECT_ZR_OK(vd_cluster_view_commit(view, f.log.log()));
        vd_cluster_view_destroy(view);
        EXPECT_ZR_OK(vd_session_journal_sync(session, f.log.log(), true));
        EXPECT_ZR_OK(vd_session_journal_close(session, f.log.log()));
        EXPECT_ZR_OK(vd_master_journal_close(master, journals.log.log()));
    }
    // Stores one blocklet through the fill search; answers its cluster's number.
    uint32_t store(const std::vector<uint8_t> &bytes, bool *matched = nullptr) {
        std::vector<uint8_t> hash = md5(bytes);
        vd_cluster_t *c = nullptr;
        bool match = false;
        EXPECT_ZR_OK(
            vd_cluster_view_get_fill_cluster(view, f.log.log(), hash.data(), true, &c, &match));
        if (c == nullptr)
            return 0;
        if (!match) {
            EXPECT_EQ(vd_cluster_add_blocklet(c, f.stats.s, nullptr, bytes.data(),
                                              uint32_t(bytes.size()), uint32_t(bytes.size()),
                                              hash.data(), 0, 1, nullptr),
                      1);
        }
        if (matched != nullptr)
            *matched = match;
        uint32_t n = vd_cluster_get_number(c);
        EXPECT_ZR_OK(vd_cluster_view_checkin(view, c));
        return n;
    }
    std::vector<uint8_t> bytes(size_t n = 6000) { return vd_cluster_test::random_bytes(rng, n); }
    bool journal_open(uint32_t cluster) {
        return vd_journal_is_cluster_open(session->journal, cluster);
    }
};

// The commit writes the one modified cluster (its body file appears, no other), gives the
// numbers it did not use back and journals their closes; the written cluster's close follows.
TEST(VdClusterView, ACommitWritesExactlyTheModifiedClustersThenTheirCloses) {
    view_fixture v;
    EXPECT_ZR_OK(vd_cluster_view_commit(v.view, v.f.log.log())); // nothing modified
    const std::vector<uint8_t> first = v.bytes();
    const uint32_t n = v.store(first);
    ASSERT_NE(n, 0u);
    const std::vector<uint32_t> lent =
        vd_journal_rig::numbers_of(zr_array_duplicate(v.view->allocated));
    ASSERT_EQ(lent.size(), 16u);
    for (uint32_t c : lent)
        EXPECT_TRUE(v.journal_open(c)) << c;
    EXPECT_FALSE(vd_journal_rig::exists(v.f.body_path(n)));

    ASSERT_ZR_OK(vd_cluster_view_commit(v.view, v.f.log.log()));
    EXPECT_TRUE(vd_journal_rig::exists(v.f.body_path(n)));
    for (uint32_t c : lent)
        if (c != n) {
            EXPECT_FALSE(vd_journal_rig::exists(v.f.body_path(c))) << c;
        }
    EXPECT_EQ(zr_array_count(v.view->allocated), 0u);
    EXPECT_FALSE(v.journal_open(n));
    ASSERT_ZR_OK(vd_session_journal_sync(v.session, v.f.log.log(), true));
    EXPECT_TRUE(vd_journal_is_empty(v.session->journal));

    // A search that only finds the blocklet stored modifies nothing: the commit keeps the
    // numbers lent for it.
    bool matched = false;
    EXPECT_EQ(v.store(first, &matched), n);
    EXPECT_TRUE(matched);
    const uint32_t held = zr_array_count(v.view->allocated);
    ASSERT_NE(held, 0u);
    ASSERT_ZR_OK(vd_cluster_view_commit(v.view, v.f.log.log()));
    EXPECT_EQ(zr_array_count(v.view->allocated), held);
}

// A commit whose write fails keeps its clusters: the retry writes them and their closes come.
TEST(VdClusterView, AFailedCommitIsRetriedWithItsClusters) {
    view_fixture v;
    const uint32_t n = v.store(v.bytes());
    {
        korvane_test::fault_fs::layer fs(v.f.dir.path());
        fs.inject({korvane_test::fault_fs::kind::write, 1, ENOSPC, 0, 1000, ""});
        EXPECT_NE(vd_cluster_view_commit(v.view, v.f.log.log()), nullptr);
    }
    EXPECT_TRUE(v.view->is_modified);
    EXPECT_EQ(v.view->modified->entry_count, 1u);
    EXPECT_TRUE(v.journal_open(n));
    ASSERT_ZR_OK(vd_cluster_view_commit(v.view, v.f.log.log()));
    EXPECT_TRUE(vd_journal_rig::exists(v.f.body_path(n)));
    EXPECT_FALSE(v.journal_open(n));
}

// Success, match, collision and not-thin, each counted: the current fill cluster takes more; a
// blocklet it holds already is matched; another hash with the same key skips it for the next
// number; a full cluster is given back and its close journaled.
TEST(VdClusterView, TheFillSearchSortsItsCandidates) {
    view_fixture v;
    auto counted = [&](uint32_t id) { return v.f.count(id); };
    const auto first = v.bytes();
    const uint32_t n = v.store(first);
    EXPECT_EQ(v.store(v.bytes()), n);
    EXPECT_EQ(counted(VD_STAT_CHECKOUT_THIN_SUCCESS), 2);

    bool matched = false;
    EXPECT_EQ(v.store(first, &matched), n);
    EXPECT_TRUE(matched);
    EXPECT_EQ(counted(VD_STAT_CHECKOUT_THIN_MATCH), 1);

    // Same first 8 hash bytes, another blocklet: n is skipped and stays lent.
    std::vector<uint8_t> hash = md5(first);
    hash[15] ^= 0xFF;
    vd_cluster_t *c = nullptr;
    ASSERT_ZR_OK(
        vd_cluster_view_get_fill_cluster(v.view, v.f.log.log(), hash.data(), false, &c, &matched));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(vd_cluster_get_number(c), n);
    EXPECT_EQ(counted(VD_STAT_CHECKOUT_THIN_COLLISION), 1);
    ASSERT_ZR_OK(vd_cluster_view_checkin(v.view, c));
    EXPECT_GE(vd_journal_rig::numbers_of(zr_array_duplicate(v.view->allocated)).size(), 16u);

    // Fill n until it takes no more; the next search gives it back.
    v.view->fill_cluster = n;
    for (int i = 0; i < 64 && v.store(v.bytes(9000)) == n; ++i) {
    }
    EXPECT_GE(counted(VD_STAT_CHECKOUT_THIN_NOT_THIN), 1);
    std::vector<uint32_t> still;
    for (uint32_t i = 0; i < zr_array_count(v.view->allocated); ++i)
        still.push_back(*static_cast<uint32_t *>(zr_array_get(v.view->allocated, i)));
    EXPECT_EQ(std::count(still.begin(), still.end(), n), 0);
}

// A candidate that cannot be checked out whole is the search's error, counted as such; the
// numbers lent stay the view's, and the same search succeeds once the body can be read.
TEST(VdClusterView, ACandidateThatCannotBeReadIsTheSearchsError) {
    view_fixture v;
    const uint32_t n = v.store(v.bytes());
    ASSERT_ZR_OK(vd_cluster_view_commit(v.view, v.f.log.log()));
    vd_cluster_t *c = v.f.checkout(n);
    ASSERT_NE(c, nullptr);
    ASSERT_ZR_OK(vd_cluster_cache_make_incomplete(v.f.cache, c, v.f.log.log()));
    ASSERT_ZR_OK(vd_cluster_cache_checkin(v.f.cache, c));

    const std::vector<uint8_t> next = v.bytes();
    const std::vector<uint8_t> hash = md5(next);
    bool matched = false;
    {
        korvane_test::fault_fs::layer fs(v.f.dir.path());
        fs.inject({korvane_test::fault_fs::kind::read, 1, EIO, 0, UINT64_MAX, v.f.body_path(n)});
        c = nullptr;
        zr_errstack_t *error = vd_cluster_view_get_fill_cluster(v.view, v.f.log.log(), hash.data(),
                                                                true, &c, &matched);
        EXPECT_NE(error, nullptr);
        zr_errstack_destroy(error);
        EXPECT_EQ(c, nullptr);
    }
    EXPECT_EQ(v.f.count(VD_STAT_CHECKOUT_THIN_ERROR), 1);
    for (uint32_t lent : vd_journal_rig::numbers_of(zr_array_duplicate(v.view->allocated)))
        EXPECT_TRUE(v.journal_open(lent)) << lent;
    EXPECT_EQ(v.store(next), n);
}

// One number per cluster however often it is checked in modified; a set full of clusters the
// cache still holds unwritten grows, one full of written ones is pruned first.
TEST(VdClusterView, TheModifiedSetIsPrunedBeforeItGrows) {
    view_fixture v;
    const uint32_t n = v.store(v.bytes());
    vd_cluster_t *c = nullptr;
    ASSERT_ZR_OK(vd_cluster_view_checkout(v.view, v.f.log.log(), n, 0, &c));
    vd_cluster_set_modified(c, VD_CLUSTER_MODIFIED_HEADER);
    ASSERT_ZR_OK(vd_cluster_view_checkin(v.view, c));
    EXPECT_EQ(v.view->modified->entry_count, 1u);

    v.view->modified_capacity = 1;
    // Another of the lent clusters, modified while n is not written yet.
    uint32_t m = *static_cast<uint32_t *>(zr_array_get(v.view->allocated, 1));
    ASSERT_ZR_OK(vd_cluster_view_checkout(v.view, v.f.log.log(), m, 0, &c));
    ASSERT_NE(c, nullptr);
    vd_cluster_set_modified(c, VD_CLUSTER_MODIFIED_HEADER);
    ASSERT_ZR_OK(vd_cluster_view_checkin(v.view, c));
    EXPECT_NE(m, n);
    EXPECT_EQ(v.view->modified_capacity, 2u);
    EXPECT_EQ(v.view->modified->entry_count, 2u);

    ASSERT_ZR_OK(v.f.write({n, m}));
    ASSERT_ZR_OK(vd_cluster_view_checkout(v.view, v.f.log.log(), n, 0, &c));
    vd_cluster_set_modified(c, VD_CLUSTER_MODIFIED_HEADER);
    ASSERT_ZR_OK(vd_cluster_view_checkin(v.view, c));
    EXPECT_EQ(v.view->modified_capacity, 2u);
    EXPECT_EQ(v.view->modified->entry_count, 1u);
}

// Table flags the header does not hold are cleared, with the stale-flag line.
TEST(VdClusterView, StaleTableFlagsAreCorrectedFromTheHeader) {
    view_fixture v;
    const uint32_t n = v.store(v.bytes());
    ASSERT_ZR_OK(vd_cluster_view_commit(v.view, v.f.log.log()));
    vd_cluster_table_t *table = vd_cluster_cache_get_cluster_table(v.f.cache, v.f.log.log());
    ASSERT_ZR_OK(vd_cluster_table_set_flags(table, n, VD_CLUSTER_FLAG_SKIPPED_DEDUPE, true,
                                            VD_CLUSTER_TABLE_TAG_PLAIN));
    vd_cluster_t *c = nullptr;
    ASSERT_ZR_OK(vd_cluster_view_checkout(v.view, v.f.log.log(), n, 0, &c));
    ASSERT_ZR_OK(vd_cluster_view_correct_table_flags(v.view, c, v.f.log.log()));
    ASSERT_ZR_OK(vd_cluster_view_checkin(v.view, c));
    uint8_t flags = 0xFF;
    ASSERT_ZR_OK(vd_cluster_table_get_flags(table, n, &flags));
    EXPECT_EQ(flags & VD_CLUSTER_FLAG_SKIPPED_DEDUPE, 0);
    const std::string line = "Cluster table: cluster " + std::to_string(n) +
                             " flag \"Skipped dedupe\" is stale (set) with respect to the header. "
                             "Correcting. Internal reference #7916F0E2.";
    auto debug = v.f.log.at(ZR_LOG_DEBUG);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), line), 1) << line;
}

TEST(VdClusterView, ADestroyedViewMustHaveGivenItsNumbersBack) {
    view_fixture v;
    v.store(v.bytes());
    zr_test::assert_capture asserts;
    vd_cluster_view_t *other = nullptr;
    ASSERT_ZR_OK(vd_cluster_view_create(&other, v.f.log.log(), v.f.cache, v.f.settings, v.f.stats.s,
                                        v.f.states, v.session));
    uint32_t fake = 99;
    zr_array_append(other->allocated, &fake);
    vd_cluster_view_destroy(other);
    EXPECT_EQ(asserts.only(), "Clusters are still allocated.");
}

// What a stop leaves while a transaction holds lent clusters: its journal file as it is then.
// Reopened, the integrity tracker lists every cluster the view was given and did not close;
// such a cluster is checked at its next check-out, once; a committed cluster reads back whole.
TEST(VdClusterViewEndToEnd, AStopLeavesTheLentClustersToBeChecked) {
    cache_fixture f{8, 4};
    vd_journal_rig::pool_root before;
    std::vector<uint32_t> lent;
    vd_cache_test::model_cluster model;
    uint32_t committed = 0;
    std::string left_behind;
    {
        vd_master_journal_t *master = nullptr;
        ASSERT_ZR_OK(before.open(&master));
        vd_session_journal_t *session = nullptr;
        ASSERT_ZR_OK(vd_session_journal_create(f.settings, f.log.log(), f.cache, master, &session));
        vd_cluster_view_t *view = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_create(&view, f.log.log(), f.cache, f.settings, f.stats.s,
                                            f.states, session));
        std::mt19937_64 rng(7);
        auto bytes = vd_cluster_test::random_bytes(rng, 5000);
        auto hash = md5(bytes);
        vd_cluster_t *c = nullptr;
        bool matched = false;
        ASSERT_ZR_OK(
            vd_cluster_view_get_fill_cluster(view, f.log.log(), hash.data(), false, &c, &matched));
        ASSERT_EQ(vd_cluster_add_blocklet(c, f.stats.s, nullptr, bytes.data(),
                                          uint32_t(bytes.size()), uint32_t(bytes.size()),
                                          hash.data(), 0, 1, nullptr),
                  1);
        model.data.push_back(bytes);
        model.counts.push_back(1);
        committed = vd_cluster_get_number(c);
        ASSERT_ZR_OK(vd_cluster_view_checkin(view, c));
        for (uint32_t i = 0; i < zr_array_count(view->allocated); ++i)
            lent.push_back(*static_cast<uint32_t *>(zr_array_get(view->allocated, i)));
        // The body and header are written before the stop; the journal still names them all.
        ASSERT_ZR_OK(f.write({committed}));
        left_behind = korvane_test::fault_fs::read_file(before.file(0));

        ASSERT_ZR_OK(vd_cluster_view_release_allocated(view, f.log.log()));
        ASSERT_ZR_OK(vd_cluster_view_commit(view, f.log.log()));
        vd_cluster_view_destroy(view);
        ASSERT_ZR_OK(vd_session_journal_sync(session, f.log.log(), true));
        ASSERT_ZR_OK(vd_session_journal_close(session, f.log.log()));
        ASSERT_ZR_OK(vd_master_journal_close(master, before.log.log()));
    }
    f.close();

    vd_journal_rig::pool_root after;
    korvane_test::fault_fs::write_file(after.file(0), left_behind);
    vd_master_journal_t *master = nullptr;
    ASSERT_ZR_OK(after.open(&master));
    vd_integrity_t *integrity = nullptr;
    ASSERT_ZR_OK(
        vd_integrity_create(master, after.log.log(), f.stats.s, f.states, true, &integrity));
    std::sort(lent.begin(), lent.end());
    EXPECT_EQ(vd_journal_rig::numbers_of(zr_array_duplicate(integrity->clusters)), lent);

    ASSERT_ZR_OK(vd_cluster_cache_create(f.log.log(), f.stats.s, f.states, f.pool_dir, f.settings,
                                         integrity, nullptr, true, &f.cache));
    vd_cluster_t *c = f.checkout(committed);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vd_cluster_get_integrity_tag(c), integrity->tag);
    EXPECT_FALSE(vd_integrity_must_check(integrity, c));
    vd_cache_test::expect_holds(f, c, model);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
    f.close();
    vd_integrity_destroy(integrity);
    ASSERT_ZR_OK(vd_master_journal_close(master, after.log.log()));
}

} // namespace
