// Sifting a cycle by each method, with the frequency pre-pass and its loss flag, and merging two
// cycles under a threshold.
#include "engine/index/vd_cycle.h"
#include "tests/engine/index/index_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

using namespace vd_index_test;

namespace {

// Sifts cycles by each of the six methods and compares the entries before and after as sets, then
// merges two cycles whose entries together exceed a threshold. The sets ignore the slot in
// comparisons but carry it along, so an entry that moved is still recognised and its old place can
// be looked up. Random keys come from fixed seeds, so a failing row can be repeated.
struct placed {
    uint64_t key;
    uint32_t cluster;
    uint32_t slot;
    // The slot is left out of the order because a sift shifts entries within their bucket. With
    // it, a survivor that moved from slot 5 to slot 3 would look like one entry dropped and
    // another added.
    bool operator<(const placed &o) const {
        return std::tie(key, cluster) < std::tie(o.key, o.cluster);
    }
};

// Cluster 0 marks an empty slot. Entries with the same key and cluster collapse into one, so the
// sizes are true counts only while the pairs are distinct.
std::set<placed> placed_entries(vd_cycle_t *c) {
    std::set<placed> out;
    for (uint32_t b = 0; b < vd_cycle_get_bucket_count(c); ++b)
        for (uint32_t i = 0; i < VD_INDEX_BUCKET_SLOTS; ++i) {
            const vd_index_entry_t *e = &vd_cycle_get_bucket(c, b)->slots[i];
            if (vd_index_entry_cluster(e) != 0)
                out.insert({vd_index_entry_key(e), vd_index_entry_cluster(e), i});
        }
    return out;
}

// Frequency 4 tests two bits, which are bits 32 and 33 of the key; a key is left out when either
// is set.
bool skips(uint64_t key) {
    return ((key >> 32) & 3) != 0;
}

// 1000 distinct keys, `skipping` of them with frequency bits set for frequency 4, spread over a
// cycle of 30 buckets so that slot positions differ.
void fill(vd_cycle_t *c, uint32_t skipping, std::mt19937_64 &random) {
    for (uint32_t i = 0; i < 1000; ++i) {
        // The mask clears the low 34 bits, which removes any frequency bits, and i then makes the
        // keys distinct. Since i is also the whole low word, 1000 keys over 30 buckets give 33 or
        // 34 per bucket, below the 42 slots, so nothing overflows.
        uint64_t key = (random() & 0xFFFFFFFC00000000u) | i;
        if (i < skipping)
            key |= uint64_t{1 + random() % 3} << 32;
        vd_cycle_insert_entry(c, nullptr, 1 + static_cast<uint32_t>(random() % 5000), key);
    }
}

} // namespace

TEST(VdCycleSift, EachMethodDropsWhatItsRuleDrops) {
    struct row {
        int64_t method;
        int64_t strength;
        int64_t frequency;
        uint32_t skipping; // keys the frequency would leave out
        uint32_t removed;  // by the pre-pass and the method; UINT32_MAX: checked below
        int loss;
    };
    // Strength 10 of 1000 entries asks for 100. With 300 skipping keys the pre-pass alone finds
    // them and no loss is reported; with 40 the method itself must drop 60 more, which sets the
    // flag. Strength 0 still removes one entry.
    const std::vector<row> rows = {
        {6, 10, 1, 0, 100, 1},  {3, 10, 4, 300, 100, 0}, {3, 10, 4, 40, 100, 1},
        {5, 10, 4, 40, 100, 1}, {1, 10, 1, 0, 500, 1},   {2, 10, 1, 0, UINT32_MAX, 1},
        {4, 10, 1, 0, 1000, 1}, {6, 0, 1, 0, 1, 1},
    };
    settings_record small(30);
    for (const row &r : rows) {
        SCOPED_TRACE("method " + std::to_string(r.method) + " skipping " +
                     std::to_string(r.skipping) + " strength " + std::to_string(r.strength));
        vd_settings_set(small.s, VD_SETTING_INDEX_SIFT_METHOD, r.method);
        vd_settings_set(small.s, VD_SETTING_INDEX_SIFT_STRENGTH, r.strength);
        vd_settings_set(small.s, VD_SETTING_BLOCKLET_INDEX_FREQUENCY, r.frequency);
        std::mt19937_64 random(r.method * 100 + r.skipping);
        cycle_ptr c = make_cycle(small.s, 4, 3, 0);
        fill(c.get(), r.skipping, random);
        std::set<placed> before = placed_entries(c.get());
        ASSERT_EQ(before.size(), 1000u);
        zr_random_t *generator = zr_random_create(1, 2);
        // The start value is neither 0 nor 1, so the check below also proves that the sift writes
        // the flag.
        int loss = -1;
        uint32_t removed = vd_cycle_sift(c.get(), nullptr, small.s, generator, &loss);
        zr_random_destroy(generator);
        std::set<placed> after = placed_entries(c.get());
        EXPECT_EQ(loss, r.loss);
        EXPECT_EQ(removed, before.size() - after.size());
        EXPECT_EQ(vd_cycle_get_number(c.get()), 4u);
        EXPECT_EQ(vd_cycle_get_mask_bits(c.get()), 3u);
        if (r.removed != UINT32_MAX) {
            EXPECT_EQ(removed, r.removed);
        } else { // method 2: each kept with probability one half
            EXPECT_TRUE(removed > 400 && removed < 600) << removed;
        }
        std::vector<placed> dropped;
        for (const placed &p : before)
            if (after.count(p) == 0)
                dropped.push_back(p);
        for (const placed &p : after)
            ASSERT_EQ(before.count(p), 1u);
        // Frequency pre-pass first (up to f of them), then the oldest or lowest clusters.
        uint32_t f = std::max<uint32_t>(1, static_cast<uint32_t>(r.strength) * 1000 / 100);
        // Methods 1, 2 and 4 are expected to run without the pre-pass. For the others it takes as
        // many skipping keys as there are, up to f: 40 of 40, or 100 of 300.
        uint32_t prepass = r.frequency > 1 && r.method != 1 && r.method != 2 && r.method != 4
                               ? std::min(r.skipping, f)
                               : 0;
        size_t dropped_skipping = std::count_if(dropped.begin(), dropped.end(),
                                                [](const placed &p) { return skips(p.key); });
        // With enough skipping keys to reach the target, no other entry may be lost.
        if (r.method == 3 && r.skipping >= f) {
            EXPECT_EQ(dropped_skipping, dropped.size());
        }
        if (r.method == 3 || r.method == 6 || r.method == 5) {
            EXPECT_GE(dropped_skipping, prepass);
            // Beyond the pre-pass, no kept entry ranks before a dropped one.
            auto rank = [&](const placed &p) {
                // Method 5 ranks by cluster number, methods 3 and 6 by slot. The slot is looked up
                // in the set taken before the sift, because a survivor may have moved down since.
                return r.method == 5 ? p.cluster : before.find(p)->slot;
            };
            uint32_t worst_dropped = 0, best_kept = UINT32_MAX;
            // Entries the pre-pass took were chosen by their key bits and not by rank, so they are
            // left out of the comparison.
            for (const placed &p : dropped)
                if (!(prepass > 0 && skips(p.key)))
                    worst_dropped = std::max(worst_dropped, rank(p));
            for (const placed &p : after)
                best_kept = std::min(best_kept, rank(p));
            // If the pre-pass made up the whole number, nothing was dropped by rank and there is
            // nothing to compare.
            if (dropped.size() > prepass) {
                // Equal ranks may fall on both sides, since many buckets have an entry in the same
                // slot and clusters can repeat.
                EXPECT_LE(worst_dropped, best_kept);
            }
        }
    }

    // An empty cycle stays empty.
    for (int64_t method = 1; method <= 6; ++method) {
        vd_settings_set(small.s, VD_SETTING_INDEX_SIFT_METHOD, method);
        cycle_ptr c = make_cycle(small.s);
        int loss = 0;
        // The null generator is enough here, as there is no entry to draw for, even with the
        // random method.
        EXPECT_EQ(vd_cycle_sift(c.get(), nullptr, small.s, nullptr, &loss), 0u);
        EXPECT_EQ(vd_cycle_count_entries(c.get()), 0u);
    }
}

TEST(VdCycleSift, MergeSiftsBothUnderTheThresholdAndKeepsTheSurvivors) {
    settings_record defaults;
    std::mt19937_64 random(7);
    // The prefixes differ in the top bit, and the keys below follow suit: set for the target,
    // clear for the source. That bit later tells where a merged entry came from.
    cycle_ptr target = make_cycle(defaults.s, 1, 1, 0x8000000000000000u);
    cycle_ptr source = make_cycle(defaults.s, 2, 1, 0);
    for (int i = 0; i < 20000; ++i) {
        vd_cycle_insert_entry(target.get(), nullptr, 1 + i % 900, random() | (1ull << 63));
        vd_cycle_insert_entry(source.get(), nullptr, 1 + i % 900, random() & ~(1ull << 63));
    }
    std::set<placed> both = placed_entries(target.get());
    for (const placed &p : placed_entries(source.get()))
        both.insert(p);
    int loss = 0;
    // Together the cycles hold 40000 entries, which would fit into one cycle of 42966 slots, so it
    // is the threshold of 30000 that forces entries out.
    vd_cycle_merge(target.get(), source.get(), nullptr, defaults.s, nullptr, 30000, &loss);
    EXPECT_EQ(loss, 1);
    std::set<placed> kept = placed_entries(target.get());
    EXPECT_LE(kept.size(), 30000u);
    // The lower bound catches a merge that sifts far more than the threshold calls for.
    EXPECT_GT(kept.size(), 25000u);
    EXPECT_EQ(vd_cycle_count_entries(target.get()), kept.size());
    EXPECT_EQ(vd_cycle_get_number(target.get()), 1u);
    size_t from_source = 0;
    for (const placed &p : kept) {
        ASSERT_EQ(both.count(p), 1u);
        from_source += (p.key >> 63) == 0;
        // A survivor must also be reachable from its home bucket, which a mere scan of the slots
        // would not show.
        ASSERT_GE(vd_cycle_find_entry(target.get(), p.cluster, p.key), 0);
    }
    EXPECT_GT(from_source, 0u);
    // Every survivor of the source's sifts went into the target.
    for (const placed &p : placed_entries(source.get()))
        EXPECT_EQ(kept.count(p), 1u);

    zr_test::assert_capture asserts;
    // A threshold equal to the capacity is already refused.
    vd_cycle_merge(target.get(), source.get(), nullptr, defaults.s, nullptr,
                   vd_cycle_capacity(defaults.s), &loss);
    EXPECT_EQ(asserts.message(0), "Invalid split threshold!");
}
