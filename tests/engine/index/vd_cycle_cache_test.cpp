// A cycle cache entry in each mode, beside a model of its entries: inserts, lookups then inserts
// at the place, deletes, the three lookups, check-out and check-in, save, roll-out and changes
// of mode; every answer is what the mode may give.
#include "engine/index/vd_cycle_cache.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace vd_index_test;

namespace {

// A match callback that accepts a candidate when its cluster is in the set, ignoring hash and log.
// With one cluster in the set, a lookup answers for one exact pair of key and cluster, even if
// other clusters hold the same key.
struct accepting {
    std::set<uint32_t> clusters;
    static zr_errstack_t *match(void *state, zr_log_t *, const uint8_t *, uint32_t cluster,
                                int *matched) {
        *matched = static_cast<accepting *>(state)->clusters.count(cluster) != 0 ? 1 : 0;
        return nullptr;
    }
};

} // namespace

// For each starting mode, 2500 random steps run on the entry and on a plain set of pairs, and the
// two are compared as they go. The seed depends on the mode, so a failing step can be repeated.
TEST(VdCycleCache, EveryModeAnswersAsItsRowOfTheTable) {
    for (uint32_t first = 0; first <= 4; ++first) {
        SCOPED_TRACE("mode " + std::to_string(first));
        settings_record s(16);
        vd_settings_set(s.s, VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 12 * 60);
        korvane_test::TempDir dir;
        data_file file(dir.path(), s.s);
        cycle_ptr empty = make_cycle(s.s, 0, 0, 0);
        // An empty cycle is written first, so that the entry has one to load from the file.
        ASSERT_ZR_OK(vd_cycle_write(file.array, nullptr, nullptr, empty.get()));
        vd_cycle_context_t x{file.array, nullptr, nullptr, s.s};
        vd_cycle_cache_entry_t *e = vd_cycle_cache_entry_create(first, 0, 0, 300);
        cycle_ptr spare = make_cycle(s.s);
        vd_index_bucket_t bucket{};
        std::mt19937_64 random(1000 + first);
        // The first set holds the pairs present now; the second keeps each pair inserted at any
        // time, deleted or not, since a hybrid disk lookup may still find an old one.
        std::set<std::pair<uint64_t, uint32_t>> model, ever;
        std::set<uint64_t> deleted_keys;
        for (int step = 0; step < 2500; ++step) {
            // A number below 150 goes in the upper half and one below 48 in the lower: 3 and 5
            // give 0x300000005. That is 7200 keys, each with three possible clusters.
            uint64_t key = (random() % 150) << 32 | (random() % 48);
            uint32_t cluster = 1 + static_cast<uint32_t>(random() % 3);
            accepting only{{cluster}};
            vd_index_lookup_place_t place{};
            uint32_t result = 9, found = 0;
            // Draws 0 to 4 insert, but when the pair is already present or the model holds 450
            // they fall through to a delete. Draws 5 to 8 delete, or look up if the model is
            // empty. Draws 22 and 23 do nothing but the count check.
            uint32_t what = static_cast<uint32_t>(random() % 24);
            bool present = model.count({key, cluster}) != 0;
            if (what < 5 && !present && model.size() < 450) {
                if (what < 2) {
                    ASSERT_ZR_OK(vd_cycle_cache_insert(e, &x, cluster, key, &place, &bucket));
                } else {
                    // The lookup must miss, as the pair is absent; the place it fills in is then
                    // handed straight to the insert, with no other call on the entry between.
                    ASSERT_ZR_OK(vd_cycle_cache_lookup(e, &x, nullptr, nullptr, key,
                                                       accepting::match, &only, &result, &found,
                                                       &place, &bucket));
                    ASSERT_EQ(result, 0u);
                    ASSERT_ZR_OK(vd_cycle_cache_insert_at(e, &x, &place, cluster, key, &bucket));
                }
                model.insert({key, cluster});
                ever.insert({key, cluster});
            } else if (what < 9 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, random() % model.size());
                auto p = *it;
                model.erase(it);
                // Remembered for good, because in hybrid mode a key that was once deleted may
                // later be answered as absent from the cached part.
                deleted_keys.insert(p.first);
                ASSERT_ZR_OK(vd_cycle_cache_delete(e, &x, p.second, p.first, &place, &bucket, 1));
            } else if (what < 13) {
                ASSERT_ZR_OK(vd_cycle_cache_lookup(e, &x, nullptr, nullptr, key, accepting::match,
                                                   &only, &result, &found, &place, &bucket));
                ASSERT_EQ(result, present ? 1u : 0u) << step;
                ASSERT_EQ(found, present ? cluster : 0u);
            } else if (what < 16) {
                ASSERT_ZR_OK(vd_cycle_cache_lookup_cached(e, &x, nullptr, nullptr, key,
                                                          accepting::match, &only, &result, &found,
                                                          &place, &bucket));
                // Here 0 means found, 1 means absent and 2 means the cached part cannot tell. Disk
                // mode must give 2, hybrid may, and the other modes must decide. Hybrid may also
                // say absent for a present pair if its key was deleted before.
                if (e->mode == VD_CACHE_MODE_DISK) {
                    ASSERT_EQ(result, 2u);
                } else if (e->mode != VD_CACHE_MODE_HYBRID || result != 2) {
                    ASSERT_TRUE(result == (present ? 0u : 1u) ||
                                (e->mode == VD_CACHE_MODE_HYBRID && result == 1 &&
                                 deleted_keys.count(key) != 0))
                        << step << " result " << result;
                }
            } else if (what < 18) {
                ASSERT_ZR_OK(vd_cycle_cache_lookup_disk(e, &x, nullptr, nullptr, key,
                                                        accepting::match, &only, &result, &found,
                                                        &place, &bucket));
                // Disk mode must answer exactly. Hybrid may miss a present pair or find one
                // deleted since, but not one that was never inserted. In the other modes this
                // lookup finds nothing.
                if (e->mode == VD_CACHE_MODE_DISK) {
                    ASSERT_EQ(result, present ? 1u : 0u);
                } else if (e->mode == VD_CACHE_MODE_HYBRID) {
                    ASSERT_TRUE(result == 0 || ever.count({key, cluster}) != 0);
                } else {
                    ASSERT_EQ(result, 0u);
                }
            } else if (what < 20) {
                vd_cycle_t *out = nullptr;
                ASSERT_ZR_OK(vd_cycle_cache_check_out(e, &x, &out));
                // A checked-out cycle holds the full set in every mode, including changes not yet
                // saved.
                ASSERT_EQ(vd_cycle_count_entries(out), model.size()) << step;
                ASSERT_ZR_OK(vd_cycle_cache_check_in(e, &x, out));
            } else if (what < 21) {
                ASSERT_ZR_OK(vd_cycle_cache_save(e, &x));
            } else if (what < 22) {
                // A roll-down: roll out, then the next mode; the entry loads in it when used.
                ASSERT_ZR_OK(vd_cycle_cache_roll_out(e, &x, spare.get()));
                // The roll-out comes first so that the file holds everything before the mode
                // changes. The new mode may be the same as the old one.
                vd_cycle_cache_entry_set_mode(e, static_cast<uint32_t>(random() % 5));
            }
            // The count must be right after every step, whatever the mode and wherever the entries
            // are held at that moment.
            ASSERT_EQ(e->entry_count, model.size()) << step << " mode " << e->mode;
        }
        // Saved, then reloaded in every other mode: the same entries.
        ASSERT_ZR_OK(vd_cycle_cache_roll_out(e, &x, spare.get()));
        vd_cycle_cache_entry_destroy(e);
        for (uint32_t mode = 0; mode <= 4; ++mode) {
            // A new entry knows nothing of the old one, so what it returns comes from the file.
            vd_cycle_cache_entry_t *again = vd_cycle_cache_entry_create(mode, 0, 0, 300);
            vd_cycle_t *out = nullptr;
            ASSERT_ZR_OK(vd_cycle_cache_check_out(again, &x, &out));
            // Equal counts, together with every model pair being found, show that the two sets are
            // the same.
            EXPECT_EQ(vd_cycle_count_entries(out), model.size());
            for (const auto &p : model)
                EXPECT_GE(vd_cycle_find_entry(out, p.second, p.first), 0);
            ASSERT_ZR_OK(vd_cycle_cache_check_in(again, &x, out));
            vd_cycle_cache_entry_destroy(again);
        }
    }
}
