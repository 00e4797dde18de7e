// Session journals over a real master journal and a model of the cluster cache: open entries
// durable before the call returns, close entries only once the data behind them is written, a
// full disk that changes nothing, and the callers' protocol errors.
#include "engine/maintenance/vd_session_journal.h"

#include "engine/maintenance/vd_maintenance_parts.h"
#include "tests/engine/maintenance/vd_journal_rig.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>

namespace {

using namespace vd_journal_rig;
namespace ffs = korvane_test::fault_fs;

// The cache as the journal sees it: clusters with unwritten changes, and what it was asked to
// write.
struct cache_model {
    bool started = false;
    std::set<uint32_t> dirty;
    std::vector<uint32_t> written;
    bool fail = false;
};

cache_model *model_of(vd_cluster_cache_t *cache) {
    return reinterpret_cast<cache_model *>(cache);
}

// The model's calls; the rest of the cache's calls stay those of no cache.
vd_maintenance_cache_calls_t model_calls() {
    vd_maintenance_cache_calls_t calls = *vd_maintenance_cache_calls();
    calls.is_started = [](vd_cluster_cache_t *c) { return model_of(c)->started; };
    calls.is_cluster_idle = [](vd_cluster_cache_t *c, uint32_t n) {
        return model_of(c)->dirty.count(n) == 0;
    };
    calls.write_clusters = [](vd_cluster_cache_t *c, zr_log_t *,
                              const zr_array_t *list) -> zr_errstack_t * {
        cache_model *m = model_of(c);
        if (m->fail)
            return zr_errstack_create(10007, "The cluster write failed.");
        for (uint32_t i = 0; i < zr_array_count(list); ++i) {
            uint32_t n = *static_cast<const uint32_t *>(zr_array_get(list, i));
            m->written.push_back(n);
            m->dirty.erase(n);
        }
        return nullptr;
    };
    return calls;
}

struct session {
    pool_root p;
    cache_model cache;
    vd_master_journal_t *master = nullptr;
    vd_session_journal_t *s = nullptr;

    vd_maintenance_cache_calls_t calls = model_calls();

    session() {
        vd_maintenance_set_cache_calls(&calls);
        EXPECT_ZR_OK(p.open(&master));
        EXPECT_ZR_OK(vd_session_journal_create(
            p.settings, p.log.log(), reinterpret_cast<vd_cluster_cache_t *>(&cache), master, &s));
    }
    ~session() {
        if (s != nullptr) {
            EXPECT_ZR_OK(vd_session_journal_close(s, p.log.log()));
        }
        EXPECT_ZR_OK(vd_master_journal_close(master, p.log.log()));
        vd_maintenance_set_cache_calls(nullptr);
    }
    zr_errstack_t *open_clusters(std::initializer_list<uint32_t> list) {
        zr_array_t *a = clusters_of(list);
        zr_errstack_t *e = vd_session_journal_open_cluster(s, p.log.log(), a);
        zr_array_destroy(a);
        return e;
    }
    // What a reopened pool would find open in this session's file.
    std::vector<uint32_t> durable_clusters() {
        vd_journal_t *j = nullptr;
        EXPECT_ZR_OK(
            vd_journal_open(p.file(0).c_str(), p.log.log(), p.settings, p.stats.s, false, &j));
        auto out = numbers_of(vd_journal_get_open_clusters(j));
        EXPECT_ZR_OK(vd_journal_destroy(j, p.log.log(), true));
        return out;
    }
    bool durable_blob(const vd_blob_tag_t &t) {
        vd_journal_t *j = nullptr;
        EXPECT_ZR_OK(
            vd_journal_open(p.file(0).c_str(), p.log.log(), p.settings, p.stats.s, false, &j));
        bool open = vd_journal_is_blob_open(j, &t);
        EXPECT_ZR_OK(vd_journal_destroy(j, p.log.log(), true));
        return open;
    }
};

// Tag A and clusters 5 and 6 opened, all closed while the cache still holds changes of 6: A and
// 6 stay open in the file. Once 6 is written (by the view, or by the cache at the sync) the next
// settle closes 6 and then A, and the file is a bare header again.
TEST(VdSessionJournal, ClosesWaitForTheDataBehindThem) {
    for (bool written_by_view : {true, false}) {
        SCOPED_TRACE(written_by_view ? "written by the view" : "written at the sync");
        session t;
        vd_blob_tag_t a = t.p.tag(0xA0);
        ASSERT_ZR_OK(vd_session_journal_open_blob(t.s, t.p.log.log(), &a));
        ASSERT_ZR_OK(t.open_clusters({5, 6}));
        EXPECT_EQ(t.durable_clusters(), (std::vector<uint32_t>{5, 6}));
        EXPECT_TRUE(t.durable_blob(a));
        t.cache.dirty = {5, 6};
        zr_array_t *both = clusters_of({5, 6});
        ASSERT_ZR_OK(vd_session_journal_close_clusters(t.s, t.p.log.log(), both));
        zr_array_destroy(both);
        t.cache.dirty = {6};
        ASSERT_ZR_OK(vd_session_journal_close_blob(t.s, t.p.log.log(), &a));
        EXPECT_EQ(t.s->open_count, 0u);
        EXPECT_FALSE(vd_journal_is_cluster_open(t.s->journal, 5));
        EXPECT_TRUE(vd_journal_is_cluster_open(t.s->journal, 6));
        EXPECT_TRUE(vd_journal_is_blob_open(t.s->journal, &a));

        if (written_by_view) {
            zr_array_t *six = clusters_of({6});
            vd_session_journal_clusters_written(t.s, six);
            zr_array_destroy(six);
        } else {
            t.cache.started = true;
        }
        ASSERT_ZR_OK(vd_session_journal_commit(t.s, t.p.log.log(), 0));
        EXPECT_EQ(t.cache.written,
                  written_by_view ? std::vector<uint32_t>{} : std::vector<uint32_t>{6});
        EXPECT_TRUE(vd_journal_is_empty(t.s->journal));
        EXPECT_EQ(read_size(t.p.file(0)), 512u);
        EXPECT_EQ(t.s->counter, 0u);
    }
}

// A cache that cannot write the closed clusters fails the sync and keeps them open in the file.
TEST(VdSessionJournal, AFailedClusterWriteKeepsItsOpenEntries) {
    session t;
    ASSERT_ZR_OK(t.open_clusters({3}));
    ASSERT_ZR_OK(vd_session_journal_close_cluster(t.s, t.p.log.log(), 3));
    t.cache.started = true;
    t.cache.dirty = {3};
    t.cache.fail = true;
    EXPECT_ZR_CODE(vd_session_journal_sync(t.s, t.p.log.log(), true), 10007);
    EXPECT_EQ(t.durable_clusters(), std::vector<uint32_t>{3});
    t.cache.fail = false;
    ASSERT_ZR_OK(vd_session_journal_sync(t.s, t.p.log.log(), true));
    EXPECT_EQ(t.durable_clusters(), std::vector<uint32_t>{});
}

// A BLOB or cluster closed and opened again in one session is still open in the journal: no
// second open entry is written.
TEST(VdSessionJournal, ReopeningInTheSameSessionWritesNoSecondEntry) {
    session t;
    vd_blob_tag_t a = t.p.tag(0xA1);
    ASSERT_ZR_OK(t.open_clusters({8}));
    ASSERT_ZR_OK(vd_session_journal_open_blob(t.s, t.p.log.log(), &a));
    ASSERT_ZR_OK(vd_session_journal_close_blob(t.s, t.p.log.log(), &a)); // 8 keeps it
    t.cache.dirty = {8};
    ASSERT_ZR_OK(vd_session_journal_close_cluster(t.s, t.p.log.log(), 8));
    uint32_t entries = zr_array_count(t.s->journal->entries);
    uint64_t file = read_size(t.p.file(0));
    ASSERT_ZR_OK(vd_session_journal_open_blob(t.s, t.p.log.log(), &a));
    ASSERT_ZR_OK(t.open_clusters({8}));
    EXPECT_EQ(zr_array_count(t.s->journal->entries), entries);
    EXPECT_EQ(read_size(t.p.file(0)), file);
    ASSERT_ZR_OK(vd_session_journal_close_cluster(t.s, t.p.log.log(), 8));
    ASSERT_ZR_OK(vd_session_journal_close_blob(t.s, t.p.log.log(), &a));
    t.cache.dirty.clear();
    ASSERT_ZR_OK(vd_session_journal_sync(t.s, t.p.log.log(), false));
    EXPECT_TRUE(vd_journal_is_empty(t.s->journal));
}

// A full disk fails an open, also part-way through the write: the session's tables are as they
// were, and the same open succeeds once there is room.
TEST(VdSessionJournal, AFullDiskFailsAnOpenAndLeavesTheTables) {
    for (uint32_t land : {0u, 100u}) {
        SCOPED_TRACE(land);
        session t;
        vd_blob_tag_t a = t.p.tag(0xA2), b = t.p.tag(0xB2);
        ASSERT_ZR_OK(vd_session_journal_open_blob(t.s, t.p.log.log(), &a));
        ASSERT_ZR_OK(t.open_clusters({1}));
        const uint64_t counter = t.s->counter;
        {
            ffs::layer fs(t.p.dir.path());
            fs.inject({ffs::kind::write, 1, ENOSPC, land, 1, ""});
            EXPECT_ZR_CODE(vd_session_journal_open_blob(t.s, t.p.log.log(), &b), 10014);
            fs.inject({ffs::kind::write, 1, ENOSPC, land, 1, ""});
            EXPECT_ZR_CODE(t.open_clusters({1 + 1, 3}), 10014);
        }
        EXPECT_EQ(t.s->open_count, 2u);
        EXPECT_EQ(t.s->counter, counter);
        EXPECT_EQ(t.s->blobs->entry_count, 1u);
        EXPECT_EQ(t.s->clusters->entry_count, 1u);
        EXPECT_FALSE(vd_journal_is_blob_open(t.s->journal, &b));
        ASSERT_ZR_OK(vd_session_journal_open_blob(t.s, t.p.log.log(), &b));
        ASSERT_ZR_OK(t.open_clusters({2, 3}));
        EXPECT_EQ(t.durable_clusters(), (std::vector<uint32_t>{1, 2, 3}));
        zr_array_t *all = clusters_of({1, 2, 3});
        ASSERT_ZR_OK(vd_session_journal_close_clusters(t.s, t.p.log.log(), all));
        zr_array_destroy(all);
        ASSERT_ZR_OK(vd_session_journal_close_blob(t.s, t.p.log.log(), &a));
        ASSERT_ZR_OK(vd_session_journal_close_blob(t.s, t.p.log.log(), &b));
        ASSERT_ZR_OK(vd_session_journal_sync(t.s, t.p.log.log(), true));
    }
}

// A session ended with closes still waiting (their clusters unwritten) gives its journal back
// with the open entries: a reopened pool finds them pending.
TEST(VdSessionJournal, UnsettledClosesSurviveTheSessionsEnd) {
    {
        session t;
        ASSERT_ZR_OK(t.open_clusters({4}));
        t.cache.dirty = {4};
        ASSERT_ZR_OK(vd_session_journal_close_cluster(t.s, t.p.log.log(), 4));
        ASSERT_ZR_OK(vd_session_journal_close(t.s, t.p.log.log()));
        t.s = nullptr;
        EXPECT_EQ(slots_of(t.master),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{0, VD_JOURNAL_SLOT_COLLECTOR}}));
        ASSERT_ZR_OK(vd_master_journal_close(t.master, t.p.log.log()));
        ASSERT_ZR_OK(t.p.open(&t.master));
        EXPECT_EQ(numbers_of(vd_master_journal_get_open_clusters(t.master)),
                  std::vector<uint32_t>{4});
    }
}

// Callers' protocol errors are assertions with fixed texts, and the journal is unchanged.
TEST(VdSessionJournal, ProtocolErrorsAssert) {
    struct row {
        const char *message;
        std::function<void(session &)> act;
    };
    const row rows[] = {
        {"BLOB is already open.",
         [](session &t) {
             vd_blob_tag_t a = t.p.tag(1);
             EXPECT_ZR_OK(vd_session_journal_open_blob(t.s, t.p.log.log(), &a));
             EXPECT_ZR_OK(vd_session_journal_open_blob(t.s, t.p.log.log(), &a));
             EXPECT_ZR_OK(vd_session_journal_close_blob(t.s, t.p.log.log(), &a));
         }},
        {"BLOB is not open.",
         [](session &t) {
             vd_blob_tag_t a = t.p.tag(1);
             EXPECT_ZR_OK(vd_session_journal_close_blob(t.s, t.p.log.log(), &a));
         }},
        {"Cluster is already open.",
         [](session &t) {
             EXPECT_ZR_OK(t.open_clusters({1}));
             EXPECT_ZR_OK(t.open_clusters({2, 1}));
             EXPECT_FALSE(vd_journal_is_cluster_open(t.s->journal, 2));
             EXPECT_ZR_OK(vd_session_journal_close_cluster(t.s, t.p.log.log(), 1));
         }},
        {"Cluster not open.",
         [](session &t) { EXPECT_ZR_OK(vd_session_journal_close_cluster(t.s, t.p.log.log(), 9)); }},
        {"Not an array of cluster numbers.",
         [](session &t) {
             zr_array_t *wide = zr_array_create(8);
             EXPECT_ZR_OK(vd_session_journal_close_clusters(t.s, t.p.log.log(), wide));
             zr_array_destroy(wide);
         }},
        {"Open entries in journal.",
         [](session &t) {
             EXPECT_ZR_OK(t.open_clusters({1}));
             EXPECT_ZR_OK(vd_session_journal_close(t.s, t.p.log.log()));
             t.s = nullptr;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        session t;
        zr_test::assert_capture asserts;
        r.act(t);
        EXPECT_EQ(asserts.only(), r.message);
    }
}

} // namespace
