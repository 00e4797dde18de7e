// Compaction through the cluster cache: truncation or compaction chosen by where the
// unreferenced blocklets lie, complete and incomplete clusters, what reaches disk, and the
// clusters that are not flagged or may not be compacted.
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/cluster/cluster_cache_test_support.h"

#include <filesystem>

namespace {

using namespace vd_cache_test;

// Checks that compacting a cluster through the cache drops its unreferenced blocklets, in memory
// and on disk, and that a cluster with nothing to drop or with compaction disabled stays as it
// was. make() writes a cluster of five blocklets and returns a model of its contents; a test
// lowers reference counts on the checked-out cluster, compacts it and compares it with the model.
// The cluster must be checked in before it is written, and written before the cache is reopened.
struct compact_cache : cache_fixture {
    compact_cache() : cache_fixture(4, 4, {{VD_SETTING_REFERENCE_COUNTING, 1}}) {}
    // A cluster of five blocklets, written, then (incomplete) read back from disk when asked.
    model_cluster make(uint32_t n, bool reopen) {
        // Seeded with the cluster number, so a given number has the same contents in every run.
        std::mt19937_64 rng(n);
        model_cluster m;
        vd_cluster_t *c = checkout(n, VD_CLUSTER_CACHE_COMPLETE);
        EXPECT_NE(c, nullptr);
        fill(*this, c, m, rng, 5);
        // The tests address blocklets 0 to 4 by index, so a cluster that took fewer would make
        // them meaningless.
        EXPECT_EQ(m.data.size(), 5u);
        EXPECT_ZR_OK(vd_cluster_cache_checkin(cache, c));
        EXPECT_ZR_OK(write({n}));
        // Reopening empties the cache, so the next plain checkout brings the cluster from disk
        // without its body.
        if (reopen) {
            close();
            open();
        }
        return m;
    }
    uint8_t table_flags(uint32_t n) {
        uint8_t flags = 0;
        EXPECT_ZR_OK(vd_cluster_table_get_flags(
            vd_cluster_cache_get_cluster_table(cache, log.log()), n, &flags));
        return flags;
    }
};

// A missing file counts as 0 because std::filesystem::file_size throws for one. Size comparisons
// thus hold whether an emptied body file is cut or gone.
uint64_t file_size(const std::string &path) {
    return std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
}

TEST(VdClusterCacheCompact, UnreferencedBlockletsLeaveTheCluster) {
    struct row {
        const char *what;
        std::vector<uint32_t> unreferenced;
        bool reopen;     // the cluster comes from disk without its body
        bool truncation; // only the header changes and the body file is cut
    };
    // Truncation needs both conditions: the unreferenced blocklets lie at the end and the body is
    // not in memory. The same last two blocklets in a complete cluster are therefore compacted,
    // not cut.
    const row rows[] = {
        {"middle ones, complete", {1, 3}, false, false},
        {"middle ones, body on disk only", {1, 3}, true, false},
        {"the last two, body on disk only", {3, 4}, true, true},
        {"the last two, complete", {3, 4}, false, false},
        {"all of them, body on disk only", {0, 1, 2, 3, 4}, true, true},
    };
    uint32_t n = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        compact_cache f;
        model_cluster m = f.make(n, r.reopen);
        const uint64_t before = file_size(f.body_path(n));
        vd_cluster_t *c = f.checkout(n);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(vd_cluster_is_complete(c), !r.reopen);
        uint64_t expected = 0;
        model_cluster kept;
        for (uint32_t i = 0; i < 5; ++i) {
            vd_cluster_blocklet_t b;
            vd_cluster_get_blocklet_record(c, i, &b);
            if (std::find(r.unreferenced.begin(), r.unreferenced.end(), i) !=
                r.unreferenced.end()) {
                vd_cluster_decrement_blocklet_reference_count(f.stats.s, f.log.log(), c, i, 1,
                                                              nullptr);
                // The record was read before the count was lowered, and the sum of these
                // serialised lengths is exactly what the compaction must report as freed.
                expected += b.serialised_length;
            } else {
                kept.data.push_back(m.data[i]);
                kept.counts.push_back(1);
            }
        }
        const int64_t compactions = f.count(VD_STAT_CLUSTER_COMPACT_COUNT);
        uint64_t freed = 0;
        ASSERT_ZR_OK(vd_cluster_cache_compact_cluster(f.cache, f.log.log(), c, &freed));
        EXPECT_EQ(freed, expected);
        EXPECT_EQ(f.count(VD_STAT_CLUSTER_COMPACT_COUNT), compactions + 1);
        EXPECT_EQ(vd_cluster_get_compacted_count(c), r.unreferenced.size());
        // Compacting middle blocklets needs the body, so a cluster that came without one is
        // complete afterwards. Truncation never loads it.
        EXPECT_EQ(vd_cluster_is_complete(c), !r.truncation);
        if (r.truncation) {
            EXPECT_EQ(vd_cluster_get_modified_type(c), VD_CLUSTER_MODIFIED_HEADER);
        }
        expect_holds(f, c, kept);
        ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        EXPECT_EQ(f.table_flags(n) & VD_CLUSTER_TABLE_COMPACT, 0);
        ASSERT_ZR_OK(f.write({n}));
        // The size is read straight from the filesystem, past the cache, so the queue has to
        // finish its work first.
        ASSERT_ZR_OK(vd_cluster_cache_wait_queue_idle(f.cache, f.log.log()));
        EXPECT_LT(file_size(f.body_path(n)), before);
        f.close();
        f.open();
        // Checked out first without asking for the body and then with it, so the kept blocklets
        // are read back both ways after the reopen.
        for (uint32_t flags : {0u, VD_CLUSTER_CACHE_COMPLETE}) {
            c = f.checkout(n, flags);
            ASSERT_NE(c, nullptr);
            expect_holds(f, c, kept);
            EXPECT_EQ(vd_cluster_get_compacted_count(c), r.unreferenced.size());
            ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
        }
        ++n;
    }
}

TEST(VdClusterCacheCompact, ClustersThatAreNotCompacted) {
    compact_cache f;
    model_cluster m = f.make(2, true);
    vd_cluster_table_t *table = vd_cluster_cache_get_cluster_table(f.cache, f.log.log());

    // A stale table flag on a cluster without unreferenced blocklets: cleared, nothing else.
    ASSERT_ZR_OK(vd_cluster_table_set_flags(table, 2, VD_CLUSTER_TABLE_COMPACT, true,
                                            VD_CLUSTER_TABLE_TAG_PLAIN));
    vd_cluster_t *c = f.checkout(2);
    ASSERT_NE(c, nullptr);
    // A value other than 0, so that the 0 expected below has to be stored by the call.
    uint64_t freed = 7;
    ASSERT_ZR_OK(vd_cluster_cache_compact_cluster(f.cache, f.log.log(), c, &freed));
    EXPECT_EQ(freed, 0u);
    EXPECT_EQ(f.count(VD_STAT_CLUSTER_COMPACT_COUNT), 0);
    EXPECT_FALSE(vd_cluster_is_modified(c));
    // Clearing the flag must not load the body when there is nothing to remove.
    EXPECT_FALSE(vd_cluster_is_complete(c));
    EXPECT_EQ(f.table_flags(2) & VD_CLUSTER_TABLE_COMPACT, 0);

    // While compaction is disabled: code 17 and the cluster as it was.
    vd_cluster_decrement_blocklet_reference_count(f.stats.s, f.log.log(), c, 1, 1, nullptr);
    vd_states_set(f.states, VD_STATES_COMPACT_DISABLED, 1);
    zr_errstack_t *error = vd_cluster_cache_compact_cluster(f.cache, f.log.log(), c, &freed);
    EXPECT_ZR_CODE(error, 17);
    EXPECT_EQ(vd_cluster_get_blocklet_count(c), 5u);
    EXPECT_EQ(vd_cluster_get_compacted_count(c), 0u);
    // The blocklet stays in the cluster with its data and a count of 0, so the model keeps all
    // five entries.
    m.counts[1] = 0;
    expect_holds(f, c, m);
    ASSERT_ZR_OK(vd_cluster_cache_checkin(f.cache, c));
}

} // namespace
