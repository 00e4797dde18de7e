// Session journals over a real master journal and a model of the cluster cache: open entries
// durable before the call returns, close entries only once the data behind them is written, a
// full disk that changes nothing, and the callers' protocol errors.
#include "engine/maintenance/vd_session_journal.h"

#include "engine/maintenance/vd_maintenance_parts.h"
#include "tests/engine/maintenance/vd_journal_rig.h"
#include "tests/support/fault_fs/crash_matrix.h"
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

// Two sessions lent new journals, opening and closing clusters whose data stays unwritten, and
// given back (the second merged into the first), crashed at every write and sync in both crash
// modes: the reopened journals are never damaged, hold every cluster whose open returned and
// whose close could not be settled, and nothing never opened.
TEST(VdSessionJournalCrash, UnsettledOpensSurviveLendingAndMerging) {
    korvane_test::TempDir dir("session_crash");
    vd_settings_t *settings = vd_settings_create();
    cache_model cache;
    vd_maintenance_cache_calls_t calls = model_calls();
    vd_maintenance_set_cache_calls(&calls);
    auto *cache_handle = reinterpret_cast<vd_cluster_cache_t *>(&cache);
    int returned = -1; // the last step whose call returned success
    const std::set<uint32_t> ever{1, 2, 3};

    struct opened_master {
        vd_test::statistics_record stats;
        vd_states_t *states = nullptr;
        vd_master_journal_t *master = nullptr;
        zr_errstack_t *open(const std::string &root, vd_settings_t *settings, zr_log_t *log) {
            zr_errstack_t *e = vd_states_create(log, &states);
            if (e == nullptr) {
                std::string path = root + "/admin/states.dat";
                if (exists(path))
                    e = vd_states_load(states, log, stats.s, path.c_str(), true);
            }
            if (e == nullptr)
                e = vd_master_journal_open(log, (root + "/").c_str(), settings, stats.s, states,
                                           (root + "/admin/states.dat").c_str(), nullptr, &master);
            return e;
        }
        ~opened_master() {
            if (master != nullptr) {
                if (zr_errstack_t *e = vd_master_journal_close(master, nullptr))
                    zr_errstack_destroy(e);
            }
            if (states != nullptr)
                vd_states_destroy(states);
        }
    };

    ffs::crash_matrix m;
    m.setup = [&](const std::string &root) {
        mkdir((root + "/journal").c_str(), 0700);
        mkdir((root + "/admin").c_str(), 0700);
    };
    m.change = [&](const std::string &root) {
        returned = -1;
        zr_test::assert_capture asserts; // closes after a failed step are not balanced
        cache.dirty = {2, 3};
        opened_master o;
        if (zr_errstack_t *e = o.open(root, settings, nullptr))
            return zr_errstack_destroy(e);
        vd_session_journal_t *s1 = nullptr, *s2 = nullptr;
        vd_blob_tag_t a{};
        vd_blob_tag_initialise(&a, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                               vd_settings_get_blob_tag_length(settings));
        zr_array_t *first = clusters_of({1, 2}), *third = clusters_of({3});
        const std::vector<std::function<zr_errstack_t *()>> steps = {
            [&] {
                return vd_session_journal_create(settings, nullptr, cache_handle, o.master, &s1);
            },
            [&] {
                return vd_session_journal_create(settings, nullptr, cache_handle, o.master, &s2);
            },
            [&] { return vd_session_journal_open_cluster(s1, nullptr, first); },
            [&] { return vd_session_journal_open_blob(s1, nullptr, &a); },
            [&] { return vd_session_journal_open_cluster(s2, nullptr, third); },
            [&] { return vd_session_journal_close_clusters(s1, nullptr, first); },
            [&] { return vd_session_journal_close_blob(s1, nullptr, &a); }, // settles 1 only
            [&] { return vd_session_journal_close_cluster(s2, nullptr, 3); },
            [&] {
                zr_errstack_t *e = vd_session_journal_close(s1, nullptr); // the collector
                s1 = nullptr;
                return e;
            },
            [&] {
                zr_errstack_t *e = vd_session_journal_close(s2, nullptr); // merged into it
                s2 = nullptr;
                return e;
            },
        };
        for (size_t i = 0; i < steps.size(); ++i) {
            if (zr_errstack_t *e = steps[i]()) {
                zr_errstack_destroy(e);
                break;
            }
            returned = static_cast<int>(i);
        }
        for (vd_session_journal_t *s : {s1, s2})
            if (s != nullptr)
                if (zr_errstack_t *e = vd_session_journal_close(s, nullptr))
                    zr_errstack_destroy(e);
        zr_array_destroy(first);
        zr_array_destroy(third);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &) {
        std::set<uint32_t> must;
        if (returned >= 2)
            must.insert({1, 2});
        if (returned >= 4)
            must.insert(3);
        if (returned >= 6)
            must.erase(1); // its close may or may not have reached the file
        vd_test::log_capture log;
        opened_master o;
        ASSERT_ZR_OK(o.open(root, settings, log.log()));
        EXPECT_FALSE(vd_master_journal_was_damaged(o.master)) << "after step " << returned;
        std::set<uint32_t> open;
        for (uint32_t c : numbers_of(vd_master_journal_get_open_clusters(o.master)))
            open.insert(c);
        for (uint32_t k : must)
            EXPECT_TRUE(open.count(k)) << "lost open " << k << " (returned " << returned << ")";
        for (uint32_t k : open)
            EXPECT_TRUE(ever.count(k)) << k;
    };
    uint64_t total = ffs::run_crash_matrix(dir.path(), m);
    EXPECT_GT(total, 10u);
    vd_maintenance_set_cache_calls(nullptr);
    vd_settings_destroy(settings);
}

} // namespace
