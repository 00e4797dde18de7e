// The Hybrid mode beside a model of its entries, its bitmap across deletes and flushes, and
// failed writes of a flush or a roll-out that must keep every pending change.
#include "engine/index/vd_hybrid_cycle.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace vd_index_test;
namespace tfs = korvane_test::fault_fs;

namespace {

using entries_t = std::multiset<std::pair<uint64_t, uint32_t>>;

// Random and scripted changes are run against one Hybrid cycle, and its answers, its entry count
// and its file are compared with a plain set of key and cluster pairs. The fixture puts an empty
// cycle 0 in a temporary data file and loads it. Inserts and deletes then wait in the write cache
// until a flush, save or roll-out writes them. Lookups go through the loaded cycle with a matcher
// that accepts chosen clusters, while the disk check rereads the file and so sees written changes
// alone.
struct accepting {
    std::set<uint32_t> clusters;
    // The answer goes out through matched; the null return means that the comparison itself did
    // not fail, not that nothing matched.
    static zr_errstack_t *match(void *state, zr_log_t *, const uint8_t *, uint32_t cluster,
                                int *matched) {
        *matched = static_cast<accepting *>(state)->clusters.count(cluster) != 0 ? 1 : 0;
        return nullptr;
    }
};

// Members are destroyed in reverse order, so the data file goes before the directory and the
// settings it was built from. The destructor body unloads the cycle before any of them.
struct hybrid_fixture {
    settings_record s{16};
    korvane_test::TempDir dir;
    std::unique_ptr<data_file> file;
    vd_test::statistics_record stats;
    vd_cycle_context_t x{};
    vd_hybrid_cycle_t *h = nullptr;
    uint32_t count = 0;
    vd_index_bucket_t buffer{};

    explicit hybrid_fixture(int64_t bitmap_size = 55296) {
        vd_settings_set(s.s, VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 12 * 60);
        vd_settings_set(s.s, VD_SETTING_BITMAP_SIZE, bitmap_size);
        // Built here and not in the member list, so that the data file, the empty cycle and the
        // load all come after the two settings above are changed.
        file = std::make_unique<data_file>(dir.path(), s.s);
        x = {file->array, nullptr, stats.s, s.s};
        cycle_ptr empty = make_cycle(s.s, 0, 0, 0);
        EXPECT_ZR_OK(vd_cycle_write(file->array, nullptr, nullptr, empty.get()));
        EXPECT_ZR_OK(vd_hybrid_cycle_load(&x, 0, 300, nullptr, &h, &count));
    }
    ~hybrid_fixture() { vd_hybrid_cycle_unload(h); }
    // Gives back the cluster found under the key, or 0 for none, so tests must use clusters from 1
    // up. The matcher refuses other clusters: with 1 and 3 both stored under a key, asking for 3
    // yields 3.
    uint32_t lookup(uint64_t key, uint32_t cluster) {
        accepting m{{cluster}};
        uint32_t found = 0;
        EXPECT_ZR_OK(vd_hybrid_cycle_lookup(h, &x, nullptr, key, nullptr, accepting::match, &m,
                                            &found, &buffer));
        return found;
    }
    // Reads cycle 0 into a fresh cycle, past the loaded one, so pending changes do not show. The
    // multiset keeps a pair that was written twice, which makes the comparison with the model
    // fail.
    std::multiset<std::pair<uint64_t, uint32_t>> on_disk() {
        cycle_ptr c = make_cycle(s.s);
        EXPECT_ZR_OK(vd_cycle_read(file->array, nullptr, nullptr, s.s, c.get(), 0));
        std::multiset<std::pair<uint64_t, uint32_t>> out;
        // The bound goes with the 16 given to the settings above; change both together.
        for (uint32_t b = 0; b < 16; ++b)
            for (uint32_t i = 0; i < vd_cycle_get_bucket(c.get(), b)->count; ++i)
                out.insert({vd_index_entry_key(&vd_cycle_get_bucket(c.get(), b)->slots[i]),
                            vd_index_entry_cluster(&vd_cycle_get_bucket(c.get(), b)->slots[i])});
        return out;
    }
};

} // namespace

TEST(VdHybridCycle, AnswersFollowAModelThroughFlushesSavesAndCheckOuts) {
    hybrid_fixture f;
    std::mt19937_64 random(123);
    std::set<std::pair<uint64_t, uint32_t>> model;
    for (int step = 0; step < 4000; ++step) {
        // The upper half is 0 to 199 and the lower 0 to 63, so 7 and 5 give 0x700000005. With
        // clusters 1 to 3 that makes 38400 possible pairs.
        uint64_t key = (random() % 200) << 32 | (random() % 64);
        uint32_t cluster = 1 + static_cast<uint32_t>(random() % 3);
        uint32_t what = static_cast<uint32_t>(random() % 20);
        // Draws 0 to 6 insert and 7 to 10 delete. Once the model holds 500 pairs, an insert draw
        // falls through to the delete branch; while it is empty, a delete draw falls through to
        // the lookup.
        if (what < 7 && model.size() < 500) {
            // The model is a set and cannot count a pair twice, so a pair it already has is not
            // inserted again.
            if (model.count({key, cluster}) == 0) {
                ASSERT_ZR_OK(vd_hybrid_cycle_insert(f.h, &f.x, cluster, key, &f.count));
                model.insert({key, cluster});
            }
        } else if (what < 11 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            auto p = *it;
            model.erase(it);
            // The model's pairs are key first, but the call takes the cluster before the key.
            ASSERT_ZR_OK(vd_hybrid_cycle_delete(f.h, &f.x, p.second, p.first, &f.count));
        } else if (what == 11) {
            ASSERT_ZR_OK(vd_hybrid_cycle_save(f.h, &f.x, &f.count));
            ASSERT_EQ(f.on_disk(), entries_t(model.begin(), model.end()));
        } else if (what == 12) {
            vd_cycle_t *out = nullptr;
            ASSERT_ZR_OK(vd_hybrid_cycle_check_out(f.h, &f.x, &out, &f.count));
            // The cycle checked out must already include the pending changes, since no save comes
            // before it here.
            ASSERT_EQ(vd_cycle_count_entries(out), model.size());
            ASSERT_ZR_OK(vd_hybrid_cycle_check_in(f.h, &f.x, out, &f.count));
        } else if (what == 13) {
            cycle_ptr spare = make_cycle(f.s.s);
            // Later steps go on using the same Hybrid cycle, so a roll-out must leave it able to
            // take changes and lookups.
            ASSERT_ZR_OK(vd_hybrid_cycle_roll_out(f.h, &f.x, spare.get()));
            ASSERT_EQ(f.on_disk().size(), model.size());
        } else {
            uint32_t expected = model.count({key, cluster}) != 0 ? cluster : 0;
            ASSERT_EQ(f.lookup(key, cluster), expected) << step;
        }
        // Checked after every step, so a save, roll-out or check-in that shifts the count is
        // caught at the step that did it.
        ASSERT_EQ(f.count, model.size()) << step;
    }
    ASSERT_ZR_OK(vd_hybrid_cycle_save(f.h, &f.x, &f.count));
    vd_hybrid_cycle_t *again = nullptr;
    uint32_t count = 0;
    // A second load from the same file starts with no pending changes, so its count comes from
    // what the save wrote.
    ASSERT_ZR_OK(vd_hybrid_cycle_load(&f.x, 0, 300, nullptr, &again, &count));
    EXPECT_EQ(count, model.size());
    vd_hybrid_cycle_unload(again);
    // Shows that the run really consulted the bitmap; with it disabled the answers above could be
    // right as well.
    EXPECT_GT(vd_statistics_get(f.stats.s, VD_STAT_BITMAP_TEST_COUNT), 0);
}

TEST(VdHybridCycle, DeletedKeysLeaveTheBitmapAtTheNextFlushAndNoBitmapCountsNothing) {
    hybrid_fixture f;
    const uint64_t key = 0x1234567800000005u;
    ASSERT_ZR_OK(vd_hybrid_cycle_insert(f.h, &f.x, 4, key, &f.count));
    ASSERT_ZR_OK(vd_hybrid_cycle_flush(f.h, &f.x, &f.count));
    ASSERT_ZR_OK(vd_hybrid_cycle_delete(f.h, &f.x, 4, key, &f.count));
    // The delete is still pending, so the key's bit stays set until the next flush; the lookup
    // must not take a set bit as proof of an entry.
    EXPECT_TRUE(vd_bitmap_test_key(&f.h->bitmap, key));
    EXPECT_EQ(f.lookup(key, 4), 0u); // the pending delete answers
    ASSERT_ZR_OK(vd_hybrid_cycle_flush(f.h, &f.x, &f.count));
    EXPECT_FALSE(vd_bitmap_test_key(&f.h->bitmap, key));

    // A bitmap size of 0 loads the cycle with the bitmap disabled. The insert is not flushed, so
    // the hit below is answered from the pending changes.
    hybrid_fixture none(0);
    EXPECT_EQ(none.h->bitmap_enabled, 0u);
    ASSERT_ZR_OK(vd_hybrid_cycle_insert(none.h, &none.x, 4, key, &none.count));
    EXPECT_EQ(none.lookup(key, 4), 4u);
    // A miss is tried too, so that both outcomes are covered before the counters are checked for
    // 0.
    EXPECT_EQ(none.lookup(key + 1, 4), 0u);
    EXPECT_EQ(vd_statistics_get(none.stats.s, VD_STAT_BITMAP_TEST_COUNT), 0);
    EXPECT_EQ(vd_statistics_get(none.stats.s, VD_STAT_BITMAP_HIT_COUNT), 0);
}

// EIO and ENOSPC on the cycle write of a flush and of a roll-out: every pending change stays and
// reaches the file at the next attempt.
TEST(VdHybridCycle, AFailedWriteKeepsEveryPendingChange) {
    for (int error : {EIO, ENOSPC}) {
        for (bool roll_out : {false, true}) {
            SCOPED_TRACE(std::string(roll_out ? "roll-out " : "flush ") + std::to_string(error));
            hybrid_fixture f;
            std::set<std::pair<uint64_t, uint32_t>> model;
            for (uint64_t k = 0; k < 20; ++k) {
                ASSERT_ZR_OK(vd_hybrid_cycle_insert(f.h, &f.x, 2, k << 32 | k, &f.count));
                model.insert({k << 32 | k, 2});
            }
            ASSERT_ZR_OK(vd_hybrid_cycle_delete(f.h, &f.x, 2, 3ull << 32 | 3, &f.count));
            model.erase({3ull << 32 | 3, 2});
            {
                // The fault layer lives in this inner scope, so the retry after it writes without
                // the injected error.
                tfs::layer fs(f.dir.path());
                fs.inject({tfs::kind::write, 1, error, 0, UINT64_MAX});
                cycle_ptr spare = make_cycle(f.s.s);
                zr_errstack_t *failed = roll_out ? vd_hybrid_cycle_roll_out(f.h, &f.x, spare.get())
                                                 : vd_hybrid_cycle_flush(f.h, &f.x, &f.count);
                ASSERT_NE(failed, nullptr);
                zr_errstack_destroy(failed);
            }
            // Twenty inserts and one delete leave 20 changes: deleting the pending key 3 neither
            // adds a twenty-first nor takes one away.
            EXPECT_EQ(vd_index_write_cache_total_count(&f.h->cache), 20u);
            for (const auto &p : model)
                EXPECT_EQ(f.lookup(p.first, 2), 2u);
            // The retry is a flush even after a failed roll-out, which shows that the cycle is
            // still a working Hybrid one.
            ASSERT_ZR_OK(vd_hybrid_cycle_flush(f.h, &f.x, &f.count));
            EXPECT_EQ(f.on_disk(), entries_t(model.begin(), model.end()));
        }
    }
}
