// Two transactions' views storing blocklets into clusters over the real cluster cache, session
// journals lent by the master journal and the integrity tracker, stopped at every change in both
// crash modes (the first is a power cut: whatever was not synced is gone). After the reopen the
// integrity tracker lists every cluster a view held or had written into without a commit, each
// listed cluster is verified at its first check-out and not again, every blocklet of a commit
// that returned reads back byte-exact, and no other reads back wrong.
#include "engine/cluster/vd_cluster_view.h"

#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_integrity.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_session_journal.h"
#include "tests/engine/cluster/cluster_cache_test_support.h"
#include "tests/engine/maintenance/vd_journal_rig.h"
#include "tests/support/fault_fs/crash_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

namespace ffs = korvane_test::fault_fs;
using vd_cache_test::md5;
using bytes = std::vector<uint8_t>;

bool quiet(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
    return error == nullptr;
}

bool logged(const vd_test::log_capture &log, const std::string &text) {
    for (const auto &m : log.all())
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

// One queue worker, so that every run makes its changes in the same order; numbers lent two at
// a time, so that a view that fills clusters asks for more (a journal write) before it commits.
constexpr std::initializer_list<std::pair<uint32_t, int64_t>> SETTINGS = {
    {VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 1}, {VD_SETTING_CLUSTER_ALLOCATE_BATCH_COUNT, 2}};

// The pool's parts that keep clusters and journals, opened in the pool's order over one root:
// states, master journal, integrity tracker, the cluster cache that consults it.
struct cluster_pool {
    vd_cache_test::cache_fixture f;
    std::string root;
    vd_master_journal_t *master = nullptr;
    vd_integrity_t *integrity = nullptr;

    cluster_pool(const std::string &dir, bool fresh)
        : f(dir, fresh, 4, 2, SETTINGS), root(dir + "/") {
        if (fresh) {
            mkdir((root + "admin").c_str(), 0700);
            EXPECT_ZR_OK(vd_master_journal_create_directory(f.stats.s, f.log.log(), root.c_str()));
        }
    }
    ~cluster_pool() { quiet(close()); }
    std::string states_path() const { return root + "admin/states.dat"; }

    zr_errstack_t *open(bool unclean) {
        zr_errstack_t *error = nullptr;
        if (vd_journal_rig::exists(states_path()))
            error = vd_states_load(f.states, f.log.log(), f.stats.s, states_path().c_str(), true);
        if (error == nullptr)
            error = vd_master_journal_open(f.log.log(), root.c_str(), f.settings, f.stats.s,
                                           f.states, states_path().c_str(), nullptr, &master);
        if (error == nullptr)
            error =
                vd_integrity_create(master, f.log.log(), f.stats.s, f.states, unclean, &integrity);
        if (error == nullptr)
            error = vd_cluster_cache_create(f.log.log(), f.stats.s, f.states, f.pool_dir,
                                            f.settings, integrity, nullptr, true, &f.cache);
        return error;
    }
    // Every part closed whatever fails; the first error.
    zr_errstack_t *close() {
        zr_errstack_t *error = f.try_close();
        if (integrity != nullptr)
            vd_integrity_destroy(integrity);
        integrity = nullptr;
        if (master != nullptr)
            error = zr_errstack_keep_first(error, vd_master_journal_close(master, f.log.log()));
        master = nullptr;
        return error;
    }
};

// One transaction's session journal and cluster view, and what it stored since its last
// commit that returned.
struct transaction {
    cluster_pool &p;
    vd_session_journal_t *session = nullptr;
    vd_cluster_view_t *view = nullptr;
    std::set<uint32_t> dirty; // clusters holding blocklets of no returned commit
    std::vector<int> stored;  // those blocklets

    explicit transaction(cluster_pool &pool) : p(pool) {}
    ~transaction() { end(); }
    bool begin() {
        return quiet(vd_session_journal_create(p.f.settings, p.f.log.log(), p.f.cache, p.master,
                                               &session)) &&
               quiet(vd_cluster_view_create(&view, p.f.log.log(), p.f.cache, p.f.settings,
                                            p.f.stats.s, p.f.states, session));
    }
    // The blocklet into a fill cluster; its cluster's number, 0 when a call failed.
    uint32_t store(const bytes &data) {
        const bytes hash = md5(data);
        vd_cluster_t *c = nullptr;
        bool matched = false;
        if (!quiet(vd_cluster_view_get_fill_cluster(view, p.f.log.log(), hash.data(), true, &c,
                                                    &matched)))
            return 0;
        const uint32_t n = vd_cluster_get_number(c);
        const bool added =
            matched ||
            vd_cluster_add_blocklet(c, p.f.stats.s, nullptr, data.data(), uint32_t(data.size()),
                                    uint32_t(data.size()), hash.data(), 0, 1, nullptr) == 1;
        EXPECT_TRUE(added) << "a fill cluster refused a blocklet";
        if (added)
            dirty.insert(n);
        return quiet(vd_cluster_view_checkin(view, c)) && added ? n : 0;
    }
    // As a transaction commits: the view's writes, the journal's commit, the cluster table.
    // Once the view's writes returned, what it stored is committed.
    bool commit(std::set<int> &committed) {
        if (!quiet(vd_cluster_view_commit(view, p.f.log.log())))
            return false;
        committed.insert(stored.begin(), stored.end());
        dirty.clear();
        stored.clear();
        return quiet(vd_session_journal_commit(session, p.f.log.log(), 0)) &&
               quiet(vd_cluster_table_flush(
                   vd_cluster_cache_get_cluster_table(p.f.cache, p.f.log.log())));
    }
    // The numbers the view holds now: each journaled open before it was lent.
    std::set<uint32_t> lent() const {
        std::set<uint32_t> out;
        if (view != nullptr)
            for (uint32_t i = 0; i < zr_array_count(view->allocated); ++i)
                out.insert(*static_cast<uint32_t *>(zr_array_get(view->allocated, i)));
        return out;
    }
    // The numbers given back, the session's journal given back to the master journal.
    bool end() {
        bool ok = true;
        if (view != nullptr) {
            ok = quiet(vd_cluster_view_release_allocated(view, p.f.log.log()));
            vd_cluster_view_destroy(view);
            view = nullptr;
        }
        if (session != nullptr)
            ok = quiet(vd_session_journal_close(session, p.f.log.log())) && ok;
        session = nullptr;
        return ok;
    }
};

// The blocklets of the script: 0 and 1 committed before it, the rest stored by it; 12 to 27
// fill three clusters of 64 KiB.
constexpr int BLOCKLETS = 30;
std::vector<bytes> script_data() {
    std::mt19937_64 rng(63);
    std::vector<bytes> out;
    for (int i = 0; i < BLOCKLETS; ++i)
        out.push_back(vd_cluster_test::random_bytes(rng, 6000 + 500 * (i % 5)));
    return out;
}

// What a run did, as far as its calls returned.
struct outcome {
    std::map<int, uint32_t> where;     // blocklet -> the cluster it was stored into
    std::set<int> committed;           // blocklets of a commit that returned
    std::set<uint32_t> must_check;     // clusters held or written into without a commit at the stop
    std::set<uint32_t> ever;           // every number a view was lent, over every run
    size_t uncut_committed = 0;        // blocklets committed by the run the stop did not cut
    bool given_back_unwritten = false; // a full cluster given back before its commit
};

// Each crash mode is a test of its own, so that the two run side by side.
class VdClusterViewCrash : public ::testing::TestWithParam<ffs::crash_mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, VdClusterViewCrash,
                         ::testing::Values(ffs::crash_mode::drop_unsynced,
                                           ffs::crash_mode::keep_some_sectors),
                         [](const auto &info) { return ffs::crash_mode_name(info.param); });

TEST_P(VdClusterViewCrash, StoringViewsStoppedAnywhereLoseNoCommitAndLeaveTheRestChecked) {
    const std::vector<bytes> data = script_data();
    ffs::matrix_dir dir("view_crash");
    outcome out;
    ffs::crash_matrix m;
    m.modes = {GetParam()};
    // The queue's worker may merge writes of one cluster that meet in it.
    m.varying_changes = true;
    // About 200 changes: the first and last ten and every third between keep the sanitizer
    // build inside its time on a loaded machine.
    m.sample = ffs::sample_ends_and_every(10, 3);
    m.setup = [&](const std::string &root) {
        cluster_pool p(root, true);
        ASSERT_ZR_OK(p.open(false));
        transaction t(p);
        ASSERT_TRUE(t.begin());
        for (int i : {0, 1})
            ASSERT_NE(out.where[i] = t.store(data[i]), 0u);
        std::set<int> committed;
        ASSERT_TRUE(t.commit(committed));
        ASSERT_TRUE(t.end());
        ASSERT_ZR_OK(p.close());
    };
    m.change = [&](const std::string &root) {
        const std::map<int, uint32_t> before{{0, out.where[0]}, {1, out.where[1]}};
        out.where = before;
        out.committed = {0, 1};
        out.must_check.clear();
        zr_test::assert_capture asserts;
        cluster_pool p(root, false);
        transaction a(p), b(p);
        // Each step answers whether its calls returned; the script stops at the first that
        // did not, as a process does when its machine stops.
        auto stores = [&](transaction &t, int first, int last) {
            for (int i = first; i <= last; ++i) {
                const uint32_t n = t.store(data[i]);
                if (n == 0)
                    return false;
                out.where[i] = n;
                t.stored.push_back(i);
                const std::set<uint32_t> lent = t.lent();
                out.ever.insert(lent.begin(), lent.end());
                for (uint32_t w : t.dirty)
                    if (lent.count(w) == 0)
                        out.given_back_unwritten = true;
            }
            return true;
        };
        auto commits = [&](transaction &t) { return t.commit(out.committed); };
        const std::vector<std::function<bool()>> steps = {
            [&] { return quiet(p.open(false)); },
            [&] { return a.begin() && b.begin(); },
            [&] { return stores(a, 2, 3); },
            [&] { return stores(b, 4, 5); },
            [&] { return commits(a); },
            [&] { return stores(b, 6, 6); },
            [&] { return commits(b); },
            [&] { return stores(a, 7, 8); },
            [&] { return commits(a); },
            [&] { return stores(b, 9, 10); },
            [&] { return stores(a, 11, 11) && commits(a); },
            // Clusters filled and given back while a asks for more, all before its commit.
            [&] { return stores(a, 12, 27); },
            [&] { return commits(a); },
            [&] { return stores(a, 28, 29) && commits(a); },
            [&] { return a.end(); },
        };
        for (const auto &step : steps)
            if (!step())
                break;
        // The stop: b holds its clusters and its uncommitted blocklets.
        for (const transaction *t : {&a, &b}) {
            const std::set<uint32_t> lent = t->lent();
            out.must_check.insert(lent.begin(), lent.end());
            out.must_check.insert(t->dirty.begin(), t->dirty.end());
        }
        ffs::layer *fs = ffs::current();
        if (!fs->crashed())
            out.uncut_committed = out.committed.size();
        fs->crash_now();
        // What is left is torn down against a machine that has stopped.
        a.end();
        b.end();
        quiet(p.close());
        for (size_t i = 0; i < asserts.count(); ++i)
            ADD_FAILURE() << "assertion after the stop: " << asserts.message(i);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        SCOPED_TRACE(testing::Message() << "crash at " << at.n << " of " << at.total);
        ffs::layer fs(root); // the check's own syncs need not wait for the disk
        cluster_pool p(root, false);
        ASSERT_ZR_OK(p.open(true));
        EXPECT_FALSE(vd_master_journal_was_damaged(p.master));
        ASSERT_TRUE(vd_integrity_is_checking(p.integrity));
        ASSERT_NE(p.integrity->clusters, nullptr);
        const std::vector<uint32_t> listed =
            vd_journal_rig::numbers_of(zr_array_duplicate(p.integrity->clusters));
        const std::set<uint32_t> list(listed.begin(), listed.end());
        for (uint32_t n : out.must_check)
            EXPECT_TRUE(list.count(n)) << "cluster " << n << " is not to be checked";
        for (uint32_t n : list)
            EXPECT_TRUE(out.ever.count(n)) << "cluster " << n << " was never lent";

        // Verified at its first check-out: completed for the check and stamped with this
        // open's tag; a check-out from disk again finds the stamp and does not check it again.
        std::set<uint32_t> stored_into;
        for (const auto &[i, n] : out.where)
            stored_into.insert(n);
        for (uint32_t n : list) {
            vd_cluster_t *c = p.f.checkout(n);
            ASSERT_NE(c, nullptr) << "cluster " << n;
            EXPECT_EQ(vd_cluster_get_integrity_tag(c), p.integrity->tag) << "cluster " << n;
            EXPECT_FALSE(vd_integrity_must_check(p.integrity, c)) << "cluster " << n;
            // A header lost with the crash was rebuilt from the body's blocklets in this
            // open, which is the check.
            const bool rebuilt =
                logged(p.f.log, "Cluster header " + std::to_string(n) + " was reconstructed");
            if (stored_into.count(n) != 0 && vd_cluster_get_blocklet_count(c) != 0 && !rebuilt) {
                EXPECT_TRUE(vd_cluster_is_complete(c)) << "cluster " << n << " was not verified";
            }
            ASSERT_ZR_OK(vd_cluster_cache_checkin(p.f.cache, c));
            c = p.f.checkout(n, VD_CLUSTER_CACHE_RELOAD);
            ASSERT_NE(c, nullptr) << "cluster " << n;
            EXPECT_FALSE(vd_cluster_is_complete(c)) << "cluster " << n << " was checked again";
            EXPECT_EQ(vd_cluster_get_integrity_tag(c), p.integrity->tag) << "cluster " << n;
            ASSERT_ZR_OK(vd_cluster_cache_checkin(p.f.cache, c));
        }

        // Committed blocklets read back byte-exact; any other is missing, exact or reported
        // damaged, never different.
        for (const auto &[i, n] : out.where) {
            const bool committed = out.committed.count(i) != 0;
            SCOPED_TRACE(testing::Message() << "blocklet " << i << " in cluster " << n
                                            << (committed ? " (committed)" : ""));
            vd_cluster_t *c = p.f.checkout(n, VD_CLUSTER_CACHE_COMPLETE);
            ASSERT_NE(c, nullptr);
            const int64_t k = vd_cluster_find_blocklet(c, md5(data[i]).data());
            if (k < 0) {
                EXPECT_FALSE(committed) << "lost";
            } else {
                bytes back(16384);
                vd_cluster_blocklet_read_t request{back.data(), 16384, uint32_t(k), 0, 0, 0};
                zr_errstack_t *error = vd_cluster_cache_read_blocklets(p.f.cache, p.f.log.log(), c,
                                                                       0, nullptr, &request, 1);
                if (error != nullptr) {
                    EXPECT_FALSE(committed) << zr_test::stack_lines(error);
                    EXPECT_EQ(zr_errstack_get_code(error), 6u) << zr_test::stack_lines(error);
                    zr_errstack_destroy(error);
                } else {
                    EXPECT_EQ(request.length, data[i].size());
                    EXPECT_EQ(0, memcmp(back.data(), data[i].data(), data[i].size()));
                }
            }
            ASSERT_ZR_OK(vd_cluster_cache_checkin(p.f.cache, c));
        }
        ASSERT_ZR_OK(p.close());
    };
    const uint64_t total = ffs::run_crash_matrix(dir.path, m);
    EXPECT_GT(total, 20u);
    // The uncut run committed every blocklet but b's last two.
    EXPECT_EQ(out.uncut_committed, data.size() - 2);
    EXPECT_TRUE(out.given_back_unwritten);
}

} // namespace
