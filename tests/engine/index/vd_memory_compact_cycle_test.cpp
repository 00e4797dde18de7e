// The Memory and Compact cache modes: compact sizing for every count, growth and shrinking at
// the watermarks, lookups with touch, and both modes beside a model of their entries.
#include "engine/index/vd_compact_cycle.h"
#include "engine/index/vd_memory_cycle.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace vd_index_test;

namespace {

// A match callback for the lookups that judges a candidate by its cluster number alone. The byte
// pointer it receives is ignored, so the tests below need no real hash. An empty set accepts no
// candidate, which gives a lookup that is bound to fail.
struct accepting {
    std::set<uint32_t> clusters;
    // The state pointer must be the address of an accepting object, because it is cast back
    // without a check.
    static zr_errstack_t *match(void *state, zr_log_t *, const uint8_t *, uint32_t cluster,
                                int *matched) {
        *matched = static_cast<accepting *>(state)->clusters.count(cluster) != 0 ? 1 : 0;
        return nullptr;
    }
};

// Collects the used slots of each bucket as (key, cluster) pairs. A multiset drops the placement
// but keeps repeats, so two cycles that laid out the same entries differently compare equal, while
// a lost or doubled entry still shows.
std::multiset<std::pair<uint64_t, uint32_t>> entries_of(vd_cycle_t *c) {
    std::multiset<std::pair<uint64_t, uint32_t>> out;
    for (uint32_t b = 0; b < vd_cycle_get_bucket_count(c); ++b)
        for (uint32_t i = 0; i < vd_cycle_get_bucket(c, b)->count; ++i)
            out.insert({vd_index_entry_key(&vd_cycle_get_bucket(c, b)->slots[i]),
                        vd_index_entry_cluster(&vd_cycle_get_bucket(c, b)->slots[i])});
    return out;
}

} // namespace

TEST(VdCompactCycle, SizingForEveryCountMatchesExactArithmetic) {
    for (uint32_t target : {90u, 50u, 100u}) {
        for (uint32_t e = 0; e <= 42966; ++e) {
            // With target 90 and e = 1000 the need is 1000 * 110 = 110000. 26 buckets give 109200,
            // which is too few, and 27 give 113400, so m is 27.
            uint32_t m = vd_compact_cycle_buckets_for(e, target);
            // The least m with 4200 m >= e (200 - T), and at least 1.
            uint64_t need = uint64_t{e} * (200 - target);
            // 4200 is the 42 slots of a bucket times 100, which keeps the percentage in whole
            // numbers. The products are 64-bit so that the check itself cannot overflow.
            ASSERT_GE(uint64_t{m} * 4200, need) << e;
            // A single bucket is the floor even when less would do. For e = 0 the need is 0 and
            // the strict comparison below would fail, so it runs only above one bucket.
            if (m > 1) {
                ASSERT_LT(uint64_t{m - 1} * 4200, need) << e;
            }
        }
    }
    uint32_t low = 0, high = 0;
    EXPECT_EQ(vd_compact_cycle_buckets_for(0, 90), 1u);
    EXPECT_EQ(vd_compact_cycle_buckets_for(1, 90), 1u);
    // The marks are the target less and plus the tolerance, as a share of all slots, rounded up.
    // For one bucket 42 * 85% = 35.7 gives 36, and 42 * 95% = 39.9 gives 40.
    vd_compact_cycle_watermarks_for(1, 90, 5, &low, &high);
    EXPECT_EQ(low, 36u);
    EXPECT_EQ(high, 40u);
    EXPECT_EQ(vd_compact_cycle_buckets_for(1000, 90), 27u);
    // 27 buckets have 1134 slots: 85% is 963.9, rounded up to 964, and 95% is 1077.3, rounded up
    // to 1078.
    vd_compact_cycle_watermarks_for(27, 90, 5, &low, &high);
    EXPECT_EQ(low, 964u);
    EXPECT_EQ(high, 1078u);
    EXPECT_EQ(vd_compact_cycle_buckets_for(42966, 90), 1126u);
    // Watermarks against exact arithmetic for every bucket count up to that.
    for (uint32_t m = 1; m <= 1126; ++m) {
        vd_compact_cycle_watermarks_for(m, 90, 5, &low, &high);
        ASSERT_GE(uint64_t{high} * 100, uint64_t{m} * 42 * 95);
        // Together with the line above, this pins the mark as the exact ceiling: the mark reaches
        // the share and one less does not.
        ASSERT_LT(uint64_t{high - 1} * 100, uint64_t{m} * 42 * 95);
        ASSERT_GE(uint64_t{low} * 100, uint64_t{m} * 42 * 85);
        ASSERT_LT(uint64_t{low - 1} * 100, uint64_t{m} * 42 * 85);
    }
}

TEST(VdCompactCycle, GrowsAndShrinksAtItsWatermarks) {
    settings_record s(64);
    cycle_ptr empty = make_cycle(s.s, 3, 2, 0);
    vd_compact_cycle_t *c = vd_compact_cycle_build(nullptr, s.s, empty.get());
    EXPECT_EQ(c->bucket_count, 1u);
    EXPECT_EQ(c->low_watermark, 36u);
    EXPECT_EQ(c->high_watermark, 40u);
    vd_index_lookup_place_t place{};
    // Forty entries only reach the high watermark of 40. The cycle must pass the mark, not just
    // meet it, before it grows.
    for (uint64_t k = 1; k <= 40; ++k)
        vd_compact_cycle_insert(c, nullptr, s.s, 9, k << 32 | k, &place);
    EXPECT_EQ(c->bucket_count, 1u);
    // The 41st entry passes the mark. The sizing then needs 41 * 110 = 4510, more than the 4200 of
    // one bucket, so there are two. Their 84 slots put the marks at 71.4 and 79.8, rounded up to
    // 72 and 80.
    vd_compact_cycle_insert(c, nullptr, s.s, 9, 41ull << 32 | 41, &place);
    EXPECT_EQ(c->bucket_count, 2u);
    EXPECT_EQ(c->low_watermark, 72u);
    EXPECT_EQ(c->high_watermark, 80u);
    EXPECT_EQ(c->entry_count, 41u);
    // Down to 30: the formula still gives 1 bucket below 39 entries, so the array shrinks.
    for (uint64_t k = 1; k <= 11; ++k)
        EXPECT_EQ(vd_compact_cycle_delete(c, nullptr, 9, k << 32 | k, 1), 1);
    EXPECT_EQ(c->entry_count, 30u);
    EXPECT_EQ(c->bucket_count, 1u);
    EXPECT_EQ(c->low_watermark, 36u);
    // Below 36 again: one bucket already, so only the watermarks are recomputed.
    EXPECT_EQ(vd_compact_cycle_delete(c, nullptr, 9, 12ull << 32 | 12, 1), 1);
    EXPECT_EQ(c->bucket_count, 1u);
    // Keys 1 to 12 are gone, and the 29 that remain must still be found after the array has grown
    // and shrunk around them.
    for (uint64_t k = 13; k <= 41; ++k) {
        accepting any{{9}};
        uint32_t cluster = 0;
        EXPECT_ZR_OK(vd_compact_cycle_lookup(c, nullptr, s.s, k << 32 | k, nullptr,
                                             accepting::match, &any, &place, &cluster));
        EXPECT_EQ(cluster, 9u) << k;
    }
    vd_test::log_capture log;
    // Key 1 was not inserted: the first key above was 1 << 32 | 1, which has a high half too. The
    // delete must return 0 and log a warning instead of removing a near match.
    EXPECT_EQ(vd_compact_cycle_delete(c, log.log(), 9, 1, 1), 0);
    EXPECT_EQ(log.at(ZR_LOG_WARNING),
              std::vector<std::string>{"Error deleting cycle entry, entry is missing."});
    vd_compact_cycle_unload(c);

    // The marks of 36 and 40 seen above fit a target of 90 with a tolerance of 5. With that
    // tolerance a target of 96 puts the upper bound at 101%, more than the slots can hold.
    vd_settings_set(s.s, VD_SETTING_INDEX_COMPACT_TARGET, 96);
    // The capture has to be in place before the build, so that the assertion is recorded and the
    // test can go on to read its text. The build still returns a cycle, which is unloaded as
    // usual.
    zr_test::assert_capture asserts;
    c = vd_compact_cycle_build(nullptr, s.s, empty.get());
    EXPECT_EQ(asserts.message(0), "Target fullness greater than 100%");
    vd_compact_cycle_unload(c);
}

TEST(VdMemoryCycle, LookupsTouchUnderSiftMethodSixAndCheckOutIsTheCycle) {
    settings_record s(4);
    // Both methods run the same steps, so the only difference the last check can see is whether
    // the lookup moved the entry it found.
    for (int64_t method : {6, 3}) {
        vd_settings_set(s.s, VD_SETTING_INDEX_SIFT_METHOD, method);
        cycle_ptr c = make_cycle(s.s);
        // All five keys have 1 as their low half and so share bucket 1. Inserts fill the slots in
        // order, leaving clusters 1 to 5 in slots 0 to 4.
        vd_index_lookup_place_t place{};
        for (uint32_t i = 1; i <= 5; ++i)
            vd_memory_cycle_insert(c.get(), nullptr, s.s, i, uint64_t{i} << 32 | 1, &place);
        accepting one{{1}};
        uint32_t cluster = 0;
        EXPECT_ZR_OK(vd_memory_cycle_lookup(c.get(), nullptr, s.s, uint64_t{1} << 32 | 1, nullptr,
                                            accepting::match, &one, &place, &cluster));
        EXPECT_EQ(cluster, 1u);
        EXPECT_EQ(place.bucket, 1u);
        // Under method 6 the hit on cluster 1 moves it from slot 0 to slot 4, behind the others.
        // Under method 3 the lookup leaves the order alone and slot 4 still holds cluster 5.
        uint32_t at4 = vd_index_entry_cluster(&vd_cycle_get_bucket(c.get(), 1)->slots[4]);
        EXPECT_EQ(at4, method == 6 ? 1u : 5u);
    }
    // A compact cycle answers the same.
    vd_settings_set(s.s, VD_SETTING_INDEX_SIFT_METHOD, 6);
    cycle_ptr full = make_cycle(s.s);
    for (uint32_t i = 1; i <= 5; ++i)
        vd_cycle_insert_entry(full.get(), nullptr, i, uint64_t{i} << 32 | 1);
    vd_compact_cycle_t *compact = vd_compact_cycle_build(nullptr, s.s, full.get());
    vd_index_lookup_place_t place{};
    accepting one{{1}};
    uint32_t cluster = 0;
    EXPECT_ZR_OK(vd_compact_cycle_lookup(compact, nullptr, s.s, uint64_t{1} << 32 | 1, nullptr,
                                         accepting::match, &one, &place, &cluster));
    EXPECT_EQ(cluster, 1u);
    vd_compact_cycle_unload(compact);
}

// A cycle read with every bucket full: the next insert clobbers slot 0 of the key's home bucket
// in both modes, with the Debug line, and never asserts.
TEST(VdCompactCycle, AFullCycleClobbersAsTheMemoryModeDoes) {
    {
        // A target whose high watermark lies below the count still adds (no endless resizing).
        settings_record odd(8);
        vd_settings_set(odd.s, VD_SETTING_INDEX_COMPACT_TARGET, 40);
        // With no tolerance the high mark for one bucket is 42 * 40%, or 16.8 rounded up to 17.
        // The sizing for target 40 still gives one bucket to 26 entries, since 26 * 160 = 4160 is
        // within 4200. From 18 to 26 entries the count is above the mark and resizing brings no
        // relief.
        vd_settings_set(odd.s, VD_SETTING_INDEX_COMPACT_TOLERANCE, 0);
        cycle_ptr empty = make_cycle(odd.s);
        vd_compact_cycle_t *c = vd_compact_cycle_build(nullptr, odd.s, empty.get());
        vd_index_lookup_place_t place{};
        for (uint64_t k = 0; k < 200; ++k)
            vd_compact_cycle_insert(c, nullptr, odd.s, 3, k, &place);
        EXPECT_EQ(c->entry_count, 200u);
        vd_compact_cycle_unload(c);
    }
    settings_record s(2);
    cycle_ptr full = make_cycle(s.s);
    // The low half of the key alternates between 0 and 1, so each of the two buckets gets 42
    // entries and has no free slot. Clusters run from 1 to 84, which keeps 500 free for the entry
    // added later.
    for (uint32_t i = 0; i < 84; ++i)
        vd_cycle_insert_entry(full.get(), nullptr, 1 + i, uint64_t{i} << 32 | (i % 2));
    zr_test::assert_capture asserts;
    vd_test::log_capture log;
    vd_compact_cycle_t *c = vd_compact_cycle_build(log.log(), s.s, full.get());
    EXPECT_EQ(c->entry_count, 84u);
    vd_index_lookup_place_t place{};
    // The high half 0x7777 matches no earlier key, so this is a new entry and not a repeat. The
    // count staying at 84 shows that it replaced one instead of being added.
    vd_compact_cycle_insert(c, log.log(), s.s, 500, 0x777700000001u, &place);
    EXPECT_EQ(c->entry_count, 84u);
    EXPECT_EQ(log.at(ZR_LOG_DEBUG),
              std::vector<std::string>{"Adding entry to full index bucket. Clobbering old entry."});
    accepting it{{500}};
    uint32_t cluster = 0;
    EXPECT_ZR_OK(vd_compact_cycle_lookup(c, nullptr, s.s, 0x777700000001u, nullptr,
                                         accepting::match, &it, &place, &cluster));
    EXPECT_EQ(cluster, 500u);
    cycle_ptr expanded = make_cycle(s.s);
    // Expanding into a cycle of two buckets must place all 84 entries, which leaves no slot to
    // spare.
    vd_compact_cycle_expand(c, nullptr, s.s, expanded.get());
    EXPECT_EQ(vd_cycle_count_entries(expanded.get()), 84u);
    vd_compact_cycle_unload(c);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message(0);
}

// Inserts, lookups then inserts at the place, and deletes in both modes beside a multiset; then
// save, reload in the other mode and compare.
TEST(VdMemoryCompactCycle, BothModesFollowAModelAndReloadInTheOther) {
    // Sixteen buckets of 42 slots hold 672 entries. The branches below stop inserting at 600, so
    // no insert has to clobber an entry, which the model could not follow.
    settings_record s(16);
    korvane_test::TempDir dir;
    data_file file(dir.path(), s.s);
    // The fixed seed repeats the same steps on each run, so a step number printed by a failure can
    // be reached again.
    std::mt19937_64 random(8);
    cycle_ptr start = make_cycle(s.s, 1, 0, 0);
    vd_cycle_t *memory = nullptr;
    uint32_t count = 0;
    ASSERT_ZR_OK(
        vd_memory_cycle_load(file.array, nullptr, nullptr, s.s, 1, start.get(), &memory, &count));
    vd_compact_cycle_t *compact = vd_compact_cycle_build(nullptr, s.s, start.get());
    std::multiset<std::pair<uint64_t, uint32_t>> model;
    for (int step = 0; step < 6000; ++step) {
        // 300 high halves and 64 low halves make 19200 keys. Repeats are possible, and the same
        // key and cluster may be stored twice.
        uint64_t key = (random() % 300) << 32 | (random() % 64);
        // Clusters start at 1 because 0 is what a lookup that found nothing leaves in its result.
        uint32_t cluster = 1 + static_cast<uint32_t>(random() % 3);
        // Values 0 to 3 insert at a looked-up place, 4 and 5 insert directly, 6 and 7 delete, 8
        // and 9 look up. At 600 entries the inserting values fall through to the delete, and with
        // an empty model 6 and 7 fall through to the lookup.
        uint32_t what = static_cast<uint32_t>(random() % 10);
        if (what < 4 && model.size() < 600) {
            // A lookup that fails, then an insert at its place, as a store does.
            accepting none;
            // Each mode gets its own place, since the two may lay out their buckets differently.
            // Neither cycle is changed between its lookup and the insert at that place.
            vd_index_lookup_place_t pm{}, pc{};
            uint32_t found = 0;
            ASSERT_ZR_OK(vd_memory_cycle_lookup(memory, nullptr, s.s, key, nullptr,
                                                accepting::match, &none, &pm, &found));
            ASSERT_ZR_OK(vd_compact_cycle_lookup(compact, nullptr, s.s, key, nullptr,
                                                 accepting::match, &none, &pc, &found));
            vd_memory_cycle_insert_at(memory, nullptr, &pm, cluster, key);
            vd_compact_cycle_insert_at(compact, nullptr, &pc, cluster, key);
            model.insert({key, cluster});
        } else if (what < 6 && model.size() < 600) {
            vd_index_lookup_place_t place{};
            vd_memory_cycle_insert(memory, nullptr, s.s, cluster, key, &place);
            vd_compact_cycle_insert(compact, nullptr, s.s, cluster, key, &place);
            model.insert({key, cluster});
        } else if (what < 8 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, random() % model.size());
            // The pair is copied out first, because erasing ends the life of the iterator.
            auto p = *it;
            // Erasing by iterator takes out one copy; erasing by value would drop all equal pairs,
            // while each delete below removes a single entry.
            model.erase(it);
            ASSERT_EQ(vd_memory_cycle_delete(memory, nullptr, p.second, p.first, 1), 1);
            ASSERT_EQ(vd_compact_cycle_delete(compact, nullptr, p.second, p.first, 1), 1);
        } else {
            accepting m{{cluster}};
            vd_index_lookup_place_t place{};
            uint32_t a = 0, b = 0;
            ASSERT_ZR_OK(vd_memory_cycle_lookup(memory, nullptr, s.s, key, nullptr,
                                                accepting::match, &m, &place, &a));
            ASSERT_ZR_OK(vd_compact_cycle_lookup(compact, nullptr, s.s, key, nullptr,
                                                 accepting::match, &m, &place, &b));
            // Only a pair with both this key and this cluster counts. The key stored under another
            // cluster is refused by the callback, so the expected result is then 0.
            uint32_t expected = model.count({key, cluster}) != 0 ? cluster : 0;
            ASSERT_EQ(a, expected) << step;
            ASSERT_EQ(b, expected) << step;
        }
        ASSERT_EQ(compact->entry_count, model.size());
        // The marks an insert probes by follow the counts through growth, shrinking and the
        // back-shifts of deletes.
        for (uint32_t b = 0; b < compact->bucket_count; ++b)
            ASSERT_EQ((compact->full[b / 64] >> (b % 64)) & 1,
                      uint64_t(vd_cycle_bucket_is_full(&compact->buckets[b])))
                << "step " << step << " bucket " << b;
    }
    EXPECT_EQ(entries_of(memory), model);
    // The full-size form is needed by entries_of and again by the check-in below, which is handed
    // this same cycle along with the compact one.
    vd_cycle_t *out = vd_compact_cycle_check_out(compact, nullptr, s.s);
    EXPECT_EQ(entries_of(out), model);
    // The compact cycle saved, read back into the memory mode; the memory cycle saved, read back
    // into the compact mode.
    ASSERT_ZR_OK(
        vd_compact_cycle_check_in(compact, file.array, nullptr, nullptr, s.s, out, &count));
    EXPECT_EQ(count, model.size());
    vd_cycle_t *again = nullptr;
    ASSERT_ZR_OK(
        vd_memory_cycle_load(file.array, nullptr, nullptr, s.s, 1, nullptr, &again, &count));
    EXPECT_EQ(entries_of(again), model);
    vd_memory_cycle_unload(again);
    // The compact cycle was saved as number 1. Renumbering sends this save to cycle 2, so the load
    // below, which asks for 2, reads what the memory mode wrote.
    vd_cycle_set_number(memory, 2);
    ASSERT_ZR_OK(vd_memory_cycle_save(file.array, nullptr, nullptr, memory));
    vd_compact_cycle_t *back = nullptr;
    ASSERT_ZR_OK(
        vd_compact_cycle_load(file.array, nullptr, nullptr, s.s, 2, nullptr, &back, &count));
    EXPECT_EQ(count, model.size());
    EXPECT_EQ(back->entry_count, model.size());
    // entries_of walks a full-size cycle, so the compact one is expanded before it can be compared
    // with the model.
    cycle_ptr expanded = make_cycle(s.s);
    vd_compact_cycle_expand(back, nullptr, s.s, expanded.get());
    EXPECT_EQ(entries_of(expanded.get()), model);
    vd_compact_cycle_unload(back);
    vd_compact_cycle_unload(compact);
    vd_memory_cycle_unload(memory);
}
