// Session journals of many transactions at once over one master journal: journals lent and
// given back under its mutex while its queries run, and nothing left open afterwards.
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_session_journal.h"

#include "tests/engine/maintenance/vd_journal_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace vd_journal_rig;

// Six workers each run fifteen session journals over one master journal while an observer thread
// keeps querying it. Failures are counted in an atomic and judged after the joins, then the slots,
// the stored count and a reopened pool must show nothing left behind.
TEST(VdMasterJournalConcurrency, SessionsLendAndGiveBackJournalsAtOnce) {
    pool_root p;
    vd_master_journal_t *master = nullptr;
    ASSERT_ZR_OK(p.open(&master));
    constexpr uint32_t THREADS = 6, ROUNDS = 15;
    std::atomic<uint32_t> failures{0};
    std::atomic<bool> done{false};
    std::thread observer([&] {
        while (!done.load()) {
            (void)vd_master_journal_size(master);
            // The returned array belongs to the caller, so each pass frees it.
            zr_array_destroy(vd_master_journal_get_open_clusters(master));
            (void)vd_master_journal_count(master);
            (void)vd_master_journal_has_no_pending(master);
        }
    });
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t r = 0; r < ROUNDS; ++r) {
                vd_session_journal_t *s = nullptr;
                // Takes ownership of the error and frees it; a failed step is counted but does not
                // stop the later ones, so the close still runs.
                auto ok = [&](zr_errstack_t *e) {
                    if (e == nullptr)
                        return true;
                    zr_errstack_destroy(e);
                    failures.fetch_add(1);
                    return false;
                };
                if (!ok(vd_session_journal_create(p.settings, nullptr, nullptr, master, &s)))
                    continue;
                // Tags differ across all sessions and fit one byte: the last is 5 * 15 + 14 = 89.
                vd_blob_tag_t tag = p.tag(static_cast<uint8_t>(t * ROUNDS + r));
                // No two sessions share a cluster: thread 2 in round 3 uses 2003 and 2503.
                zr_array_t *clusters = clusters_of({t * 1000 + r, t * 1000 + r + 500});
                ok(vd_session_journal_open_blob(s, nullptr, &tag));
                ok(vd_session_journal_open_cluster(s, nullptr, clusters));
                ok(vd_session_journal_close_clusters(s, nullptr, clusters));
                ok(vd_session_journal_close_blob(s, nullptr, &tag));
                ok(vd_session_journal_commit(s, nullptr, 0));
                ok(vd_session_journal_close(s, nullptr));
                zr_array_destroy(clusters);
            }
        });
    for (auto &thread : threads)
        thread.join();
    // Set only after the workers are joined, so queries overlap their whole run; the observer's
    // join would never return without it.
    done = true;
    observer.join();
    EXPECT_EQ(failures.load(), 0u);
    // Each thread holds at most one session at a time and free journals are lent again, so six
    // suffice.
    EXPECT_LE(vd_master_journal_count(master), THREADS);
    for (const auto &[number, state] : slots_of(master))
        EXPECT_EQ(state, VD_JOURNAL_SLOT_FREE) << number;
    EXPECT_EQ(p.stored_count(), vd_master_journal_count(master));
    ASSERT_ZR_OK(vd_master_journal_close(master, p.log.log()));
    // Opening again scans the files themselves, where an entry left open would make its journal
    // pending.
    ASSERT_ZR_OK(p.open(&master));
    EXPECT_TRUE(vd_master_journal_has_no_pending(master));
    EXPECT_FALSE(vd_master_journal_was_damaged(master));
    ASSERT_ZR_OK(vd_master_journal_close(master, p.log.log()));
}

} // namespace
