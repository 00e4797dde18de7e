// The index object against a model, in every cache mode: inserts (plain and after a lookup),
// deletes, the three lookups, stale pairs, memory releases, saves, reopens (one with the disk
// cache) and resizes between runs; and sifting once the index is at its maximum size.
#include "tests/engine/index/index_object_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace vd_index_test;
namespace tfs = korvane_test::fault_fs;

namespace {

struct run_state {
    index_fixture &f;
    model_t &m;
    std::mt19937_64 &rng;
    std::vector<std::pair<uint64_t, uint32_t>> live; // the model's pairs, for picking
    uint32_t mode;
};

void check_lookups_of(run_state &r, uint64_t key) {
    hash_t h = hash_of(key);
    bool present = r.m.pairs.count(key) != 0;
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(r.f.index, nullptr, h.data(), &lock);
    uint32_t mode = lock.entry->mode;
    uint32_t found = 0, cluster = 0, result = 0;
    switch (r.rng() % 3) {
    case 0:
        ASSERT_ZR_OK(vd_index_lookup(r.f.index, nullptr, nullptr, &lock, h.data(), model_match,
                                     &r.m, &found, &cluster));
        EXPECT_EQ(found, present ? 1u : 0u) << "mode " << mode << " key " << key;
        break;
    case 1:
        ASSERT_ZR_OK(vd_index_lookup_cached(r.f.index, nullptr, &lock, h.data(), model_match, &r.m,
                                            &result, &cluster));
        if (result == 2)
            EXPECT_TRUE(mode == VD_CACHE_MODE_DISK || mode == VD_CACHE_MODE_HYBRID)
                << "mode " << mode;
        else
            EXPECT_EQ(result, present ? 0u : 1u) << "mode " << mode << " key " << key;
        found = result == 0;
        break;
    default:
        ASSERT_ZR_OK(vd_index_lookup_disk(r.f.index, nullptr, nullptr, &lock, h.data(), model_match,
                                          &r.m, &found, &cluster));
        if (mode == VD_CACHE_MODE_DISK) {
            EXPECT_EQ(found, present ? 1u : 0u) << "mode " << mode << " key " << key;
        } else if (mode != VD_CACHE_MODE_HYBRID) {
            EXPECT_EQ(found, 0u);
        }
        break;
    }
    if (found) {
        EXPECT_TRUE(r.m.holds(key, cluster)) << "key " << key << " cluster " << cluster;
    }
    vd_index_unlock_cycle(r.f.index, nullptr, &lock);
}

void insert_new(run_state &r, bool after_lookup) {
    uint64_t key = r.rng();
    auto cluster = static_cast<uint32_t>(1 + r.rng() % 5000);
    hash_t h = hash_of(key);
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(r.f.index, nullptr, h.data(), &lock);
    if (after_lookup) {
        uint32_t found = 1, got = 0;
        ASSERT_ZR_OK(vd_index_lookup(r.f.index, nullptr, nullptr, &lock, h.data(), model_match,
                                     &r.m, &found, &got));
        EXPECT_EQ(found, 0u);
        ASSERT_ZR_OK(vd_index_insert_after_lookup(r.f.index, nullptr, &lock, cluster, h.data()));
    } else {
        ASSERT_ZR_OK(vd_index_insert(r.f.index, nullptr, &lock, cluster, h.data()));
    }
    vd_index_unlock_cycle(r.f.index, nullptr, &lock);
    r.m.pairs.emplace(key, cluster);
    r.live.emplace_back(key, cluster);
}

size_t pick(run_state &r) {
    return static_cast<size_t>(r.rng() % r.live.size());
}

void forget(run_state &r, size_t i) {
    r.m.erase(r.live[i].first, r.live[i].second);
    r.live[i] = r.live.back();
    r.live.pop_back();
}

void delete_one(run_state &r) {
    size_t i = pick(r);
    auto [key, cluster] = r.live[i];
    hash_t h = hash_of(key);
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(r.f.index, nullptr, h.data(), &lock);
    ASSERT_ZR_OK(vd_index_delete_entry(r.f.index, nullptr, &lock, h.data(), cluster));
    vd_index_unlock_cycle(r.f.index, nullptr, &lock);
    forget(r, i);
}

// The matcher calls one pair stale: it goes at unlock, unless an insert after the lookup puts
// it back, which keeps it.
void stale_one(run_state &r, bool reinsert) {
    size_t i = pick(r);
    auto [key, cluster] = r.live[i];
    if (r.m.pairs.count(key) != 1)
        return;
    hash_t h = hash_of(key);
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(r.f.index, nullptr, h.data(), &lock);
    r.m.stale.insert({key, cluster});
    r.m.lock = &lock;
    uint32_t found = 1, got = 0;
    ASSERT_ZR_OK(vd_index_lookup(r.f.index, nullptr, nullptr, &lock, h.data(), model_match, &r.m,
                                 &found, &got));
    r.m.lock = nullptr;
    r.m.stale.clear();
    EXPECT_EQ(found, 0u);
    if (reinsert) {
        ASSERT_ZR_OK(vd_index_insert_after_lookup(r.f.index, nullptr, &lock, cluster, h.data()));
    }
    vd_index_unlock_cycle(r.f.index, nullptr, &lock);
    if (!reinsert)
        forget(r, i);
    EXPECT_EQ(find_any(r.f.index, key), reinsert ? cluster : 0u) << "key " << key;
}

// A merge of a shrink that overflows the sibling sifts: such pairs leave the model, and the
// index says it is no longer exact. No pair comes back under another cluster.
void forget_sifted(run_state &r) {
    size_t lost = 0;
    for (size_t i = 0; i < r.live.size();) {
        uint32_t got = find_any(r.f.index, r.live[i].first);
        if (got == 0) {
            forget(r, i);
            ++lost;
            continue;
        }
        EXPECT_TRUE(r.m.holds(r.live[i].first, got));
        ++i;
    }
    if (lost != 0) {
        EXPECT_EQ(vd_states_get(r.f.states, VD_STATES_HAS_SIFTED_INDEX), 1);
    }
}

// Thresholds follow the cycle numbers: after a reorder a cycle may rest above its new one
// until its next insert.
void check_at_rest(run_state &r, bool thresholds = true) {
    vd_index_t *index = r.f.index;
    EXPECT_TRUE(tree_agrees_with_headers(index));
    uint32_t slack = vd_index_write_cache_max_capacity(index->settings);
    EXPECT_EQ(vd_index_get_entry_count(index), r.m.pairs.size());
    for (uint32_t c = 0; c < vd_index_get_cycle_count(index); ++c) {
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle_number(index, c, &lock);
        uint32_t allowed = vd_index_tree_get_split_threshold(index->tree, c) +
                           (lock.entry->mode == VD_CACHE_MODE_HYBRID ? slack : 0);
        if (thresholds) {
            EXPECT_LE(vd_index_tree_get_entry_count(index->tree, c), allowed) << "cycle " << c;
        }
        vd_index_unlock_cycle(index, nullptr, &lock);
    }
}

} // namespace

#include "engine/index/vd_index_write_cache.h"

TEST(VdIndexModel, EveryModeFollowsTheModelThroughSplitsSavesReopensAndResizes) {
    for (uint32_t mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        index_settings s(mode);
        korvane_test::TempDir dir;
        // Syncs go to the fault layer's record of what is durable and wait for no disk: this run
        // checks answers, the crash matrix checks what survives.
        tfs::layer layer(dir.path());
        vd_settings_set(s.s, VD_SETTING_DIRECT_IO, 0);
        zr_test::assert_capture asserts;
        index_fixture f(s.s, dir.path());
        f.open(mode);
        model_t m;
        std::mt19937_64 rng(1000 + mode);
        run_state r{f, m, rng, {}, mode};
        uint32_t session = 0;
        for (uint32_t op = 1; op <= 9000 && !::testing::Test::HasFatalFailure(); ++op) {
            uint64_t pick_op = rng() % 100;
            if (pick_op < 45 || r.live.size() < 50)
                insert_new(r, false);
            else if (pick_op < 60)
                insert_new(r, true);
            else if (pick_op < 68)
                delete_one(r);
            else if (pick_op < 84)
                check_lookups_of(r, r.live[pick(r)].first);
            else if (pick_op < 92)
                check_lookups_of(r, rng());
            else if (pick_op < 94)
                stale_one(r, rng() % 2 == 0);
            else if (pick_op < 95 && op > 3000)
                vd_index_release_memory(f.index);
            if (op % 1500 != 0)
                continue;
            ++session;
            if (session % 2 == 1) {
                ASSERT_ZR_OK(vd_index_flush(f.index, nullptr));
                check_at_rest(r);
                continue;
            }
            // Close and reopen: once with the disk cache, once growing by a few cycles and
            // shrinking back at the next reopen.
            vd_settings_set(s.s, VD_SETTING_INDEX_DISK_CACHE, session == 2 ? 1 : 0);
            uint64_t cycles = vd_index_get_cycle_count(f.index);
            if (session == 4)
                vd_settings_set(s.s, VD_SETTING_INDEX_MIN_SIZE,
                                (cycles + 1 + rng() % 6) * s.cycle_size());
            f.close();
            f.open(mode);
            vd_settings_set(s.s, VD_SETTING_INDEX_MIN_SIZE, s.cycle_size());
            check_at_rest(r);
            if (session == 4) {
                EXPECT_GT(vd_index_get_cycle_count(f.index), cycles);
                vd_settings_set(s.s, VD_SETTING_INDEX_MAX_SIZE, cycles * s.cycle_size());
                f.close();
                f.open(mode);
                vd_settings_set(s.s, VD_SETTING_INDEX_MAX_SIZE, 0);
                EXPECT_EQ(vd_index_get_cycle_count(f.index), cycles);
                forget_sifted(r);
                check_at_rest(r, false);
            }
        }
        EXPECT_GT(vd_index_get_cycle_count(f.index), 20u);
        for (auto [key, cluster] : r.live)
            EXPECT_TRUE(m.holds(key, find_any(f.index, key))) << "key " << key;
        EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    }
}

// At IndexMaxSize cycles sift instead of splitting: sifted keys miss, no lookup answers another
// cluster, and the index says once that it is no longer exact.
TEST(VdIndexModel, AtItsMaximumSizeTheIndexSiftsAndSaysSoOnce) {
    index_settings s(VD_CACHE_MODE_MEMORY);
    vd_settings_set(s.s, VD_SETTING_INDEX_MAX_SIZE, 4 * s.cycle_size());
    korvane_test::TempDir dir;
    vd_test::log_capture log;
    index_fixture f(s.s, dir.path(), log.log());
    f.open(VD_CACHE_MODE_MEMORY);
    std::mt19937_64 rng(7);
    std::map<uint64_t, uint32_t> inserted;
    for (uint32_t i = 0; i < 3000; ++i) {
        uint64_t key = rng();
        auto cluster = static_cast<uint32_t>(1 + i);
        ASSERT_ZR_OK(insert_pair(f.index, key, cluster, log.log()));
        inserted[key] = cluster;
    }
    EXPECT_EQ(vd_index_get_cycle_count(f.index), 4u);
    EXPECT_EQ(vd_states_get(f.states, VD_STATES_HAS_SIFTED_INDEX), 1);
    EXPECT_FALSE(vd_index_is_exact(f.index));
    size_t missing = 0;
    for (auto [key, cluster] : inserted) {
        uint32_t got = find_any(f.index, key);
        if (got == 0)
            ++missing;
        else
            EXPECT_EQ(got, cluster);
    }
    EXPECT_GT(missing, 0u);
    EXPECT_LE(vd_index_get_entry_count(f.index), 4u * 302);
    size_t notices = 0;
    for (const auto &msg : log.all())
        notices += msg.text == "Maximum index size reached. Index cycles will now be sifted.";
    EXPECT_EQ(notices, 1u);
}

// Keys that share their top 32 bits pile into one cycle that splits one level per insert (each
// split moves every entry to the same half): a cycle of depth 30 still splits, one of depth 31
// is sifted with its Warning.
TEST(VdIndexModel, ACycleAtTheLastDepthIsSiftedNotSplit) {
    index_settings s(VD_CACHE_MODE_MEMORY);
    vd_settings_set(s.s, VD_SETTING_INDEX_CYCLE_SIZE, 4 * 512 + 512);
    vd_settings_set(s.s, VD_SETTING_INDEX_MIN_SIZE, 4 * 512 + 512);
    korvane_test::TempDir dir;
    vd_test::log_capture log;
    zr_test::assert_capture asserts;
    index_fixture f(s.s, dir.path(), log.log());
    f.open(VD_CACHE_MODE_MEMORY);
    std::mt19937_64 rng(3);
    const uint64_t top = 0xA5A5A5A5ULL << 32;
    uint64_t deepest = 0;
    for (uint32_t i = 1; i <= 400; ++i) {
        uint64_t key = top | (rng() & 0xFFFFFFFFu);
        ASSERT_ZR_OK(insert_pair(f.index, key, i, log.log()));
        uint32_t c = vd_index_tree_find_cycle(f.index->tree, key);
        deepest = std::max<uint64_t>(deepest, vd_index_tree_get_mask_bits(f.index->tree, c));
    }
    // The last cycle of the chain: sifted back to its threshold.
    uint32_t last = vd_index_tree_find_cycle(f.index->tree, top);
    EXPECT_EQ(vd_index_tree_get_mask_bits(f.index->tree, last), 31u);
    EXPECT_LE(vd_index_tree_get_entry_count(f.index->tree, last),
              vd_index_tree_get_split_threshold(f.index->tree, last));
    EXPECT_EQ(deepest, 31u);
    EXPECT_EQ(vd_index_get_cycle_count(f.index), 32u);
    size_t warnings = 0;
    for (const std::string &w : log.at(ZR_LOG_WARNING))
        warnings += w == "Index cycle too deep. Index is either unbalanced or nearly full.";
    EXPECT_GT(warnings, 0u);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}
