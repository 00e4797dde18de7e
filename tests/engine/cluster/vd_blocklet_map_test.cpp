// The blocklet map and the cluster cache index over it.
#include "engine/cluster/vd_blocklet_map.h"
#include "engine/cluster/vd_cluster_cache_index.h"

#include "tests/engine/cluster/cluster_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

using vd_cluster_test::hash_of;
using vd_cluster_test::pool_setup;

// Tests the blocklet map, which holds pairs of a 64-bit key and a 32-bit value, and the index that
// finds clusters by blocklet hash through such pairs. Map tests build keys with a chosen home
// slot, so that they collide and form runs, then check that lookups survive removal, wrapping and
// resizing. One does so step by step, and another runs random operations against a multimap. The
// index test adds and removes two clusters that share hashes. Values found for a key are sorted
// before comparison, so the tests do not depend on the order in which they are found.
std::vector<uint32_t> all_of(const vd_blocklet_map_t *map, uint64_t key) {
    zr_array_t *values = zr_array_create(4);
    vd_blocklet_map_get_all(map, key, values);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < zr_array_count(values); ++i)
        out.push_back(*static_cast<uint32_t *>(zr_array_get(values, i)));
    zr_array_destroy(values);
    std::sort(out.begin(), out.end());
    return out;
}

// A key whose home slot is `slot` of a map of `slots` slots, with the given high half.
uint64_t key_at_home(uint32_t slot, uint32_t slots, uint32_t high) {
    // The smallest low half for which low * slots, shifted right by 32 bits, gives slot. Slot 5 of
    // 16 gives 0x50000000. The division rounds up because rounding down can land one slot early:
    // for slot 1 of 3, 1431655765 * 3 is just below 2^32 and gives 0, while 1431655766 gives 1.
    const uint64_t low = ((uint64_t(slot) << 32) + slots - 1) / slots;
    // The high half does not affect the home slot, so different values of it make distinct keys
    // that collide.
    return (uint64_t(high) << 32) | low;
}

TEST(VdBlockletMap, PairsRunsAndRemoval) {
    vd_blocklet_map_t *map = nullptr;
    ASSERT_ZR_OK(vd_blocklet_map_create(0, nullptr, &map));
    // A map asked to hold nothing still has one slot.
    EXPECT_EQ(map->slots, 1u);
    vd_blocklet_map_destroy(map);

    ASSERT_ZR_OK(vd_blocklet_map_create(12, nullptr, &map));
    const uint32_t slots = map->slots; // 16
    // The homes 5, 6 and 15 used below are chosen for 16 slots, so another count ends the test
    // here.
    ASSERT_EQ(slots, 16u);
    const uint64_t k = key_at_home(5, slots, 1);
    EXPECT_EQ(vd_blocklet_map_put(map, k, 7), 0u);
    EXPECT_EQ(vd_blocklet_map_put(map, k, 7), 0u); // the same pair once
    // The answer is 1 because the key already has a different value, 7. A new key and a repeated
    // pair both answered 0.
    EXPECT_EQ(vd_blocklet_map_put(map, k, 9), 1u);
    EXPECT_EQ(vd_blocklet_map_count(map), 2u);
    EXPECT_EQ(all_of(map, k), (std::vector<uint32_t>{7, 9}));
    // A run at home 5 of other keys, then the removal of its middle: the rest is still found.
    const uint64_t other = key_at_home(5, slots, 2), later = key_at_home(6, slots, 3);
    vd_blocklet_map_put(map, other, 11);
    // The home of later is 6, but the pairs with home 5 spill over into that slot, so it joins
    // their run.
    vd_blocklet_map_put(map, later, 12);
    // Emptying a slot inside the run must not end the search for pairs behind it, which the
    // lookups below check for both homes.
    EXPECT_EQ(vd_blocklet_map_remove(map, k, 7), 1u);
    EXPECT_EQ(vd_blocklet_map_remove(map, k, 7), 0u);
    EXPECT_EQ(all_of(map, k), (std::vector<uint32_t>{9}));
    EXPECT_EQ(vd_blocklet_map_get(map, other), 11u);
    EXPECT_EQ(vd_blocklet_map_get(map, later), 12u);
    // Same home and low half as keys in the map, but another high half: the whole key has to
    // match. 0 is the answer for a key that is not there.
    EXPECT_EQ(vd_blocklet_map_get(map, key_at_home(5, slots, 4)), 0u);
    // A run wrapping past the last slot.
    const uint64_t w1 = key_at_home(15, slots, 5), w2 = key_at_home(15, slots, 6),
                   w3 = key_at_home(15, slots, 7);
    // All three have the last slot as their home, so at least two of them must continue from slot
    // 0.
    for (auto [key, v] : {std::pair{w1, 21u}, {w2, 22u}, {w3, 23u}})
        vd_blocklet_map_put(map, key, v);
    // Takes the first pair of the wrapped run; the others must still be reachable across the end
    // of the array.
    EXPECT_EQ(vd_blocklet_map_remove(map, w1, 21), 1u);
    EXPECT_EQ(vd_blocklet_map_get(map, w2), 22u);
    EXPECT_EQ(vd_blocklet_map_get(map, w3), 23u);
    EXPECT_EQ(vd_blocklet_map_count(map), 5u);

    // Resizing: the same slot count keeps the array, another rehashes every pair.
    zr_array_t *before = map->pairs;
    // A request for 12 leads to 16 slots again, so there is nothing to move.
    vd_blocklet_map_resize(map, 12);
    EXPECT_EQ(map->pairs, before);
    vd_blocklet_map_resize(map, 100);
    EXPECT_EQ(vd_blocklet_map_count(map), 5u);
    // Exact lists show that the removed pairs, such as the value 7 of k, did not come back with
    // the rehash.
    for (auto [key, v] : {std::pair{k, 9u}, {other, 11u}, {later, 12u}, {w2, 22u}, {w3, 23u}})
        EXPECT_EQ(all_of(map, key), (std::vector<uint32_t>{v}));
    uint32_t position = 0, seen = 0, value = 0;
    uint64_t key = 0;
    // The iterator keeps its place in position, which starts at 0, and returns 0 once the pairs
    // are used up.
    while (vd_blocklet_map_iterator_next(map, &position, &key, &value) != 0)
        ++seen;
    EXPECT_EQ(seen, 5u);
    vd_blocklet_map_destroy(map);
}

// Put, remove and get_all against a multimap, with keys crowded onto few home slots (the last
// one among them, so that runs wrap) and sharing their low 32 bits.
TEST(VdBlockletMap, AModelRun) {
    vd_blocklet_map_t *map = nullptr;
    ASSERT_ZR_OK(vd_blocklet_map_create(30, nullptr, &map));
    const uint32_t slots = map->slots;
    std::mt19937 rng(61);
    std::vector<uint64_t> keys;
    // Five homes with three high halves give 15 keys. Key 0 is among them, from home 0 and high
    // half 0.
    for (uint32_t home : {0u, 1u, slots / 2, slots - 2, slots - 1})
        for (uint32_t high = 0; high < 3; ++high)
            keys.push_back(key_at_home(home, slots, high));
    std::multimap<uint64_t, uint32_t> model;
    // A multimap would accept the same pair twice, while the map keeps it once, so the model asks
    // before it adds.
    auto has = [&](uint64_t k, uint32_t v) {
        auto [a, b] = model.equal_range(k);
        return std::any_of(a, b, [&](const auto &e) { return e.second == v; });
    };
    for (int step = 0; step < 5000; ++step) {
        const uint64_t k = keys[rng() % keys.size()];
        // Values run from 1 to 6; 0 is left out because a lookup uses it for a missing key.
        const uint32_t v = rng() % 6 + 1;
        // Keeps the map within the 30 pairs it was created for. At 30 the step becomes a removal.
        if (rng() % 2 == 0 && model.size() < 30) {
            vd_blocklet_map_put(map, k, v);
            if (!has(k, v))
                model.emplace(k, v);
        } else {
            const uint32_t removed = vd_blocklet_map_remove(map, k, v);
            // Compared before the model is changed, while it still tells whether the pair was
            // there.
            EXPECT_EQ(removed, has(k, v) ? 1u : 0u);
            for (auto [a, b] = model.equal_range(k); a != b; ++a)
                if (a->second == v) {
                    model.erase(a);
                    // The erased iterator is no longer valid, so the loop must not advance it.
                    break;
                }
        }
        ASSERT_EQ(vd_blocklet_map_count(map), model.size());
        // The probe is drawn anew and is often a different key from the one just changed, so
        // damage to a neighbour in the run shows up.
        const uint64_t probe = keys[rng() % keys.size()];
        std::vector<uint32_t> expected;
        for (auto [a, b] = model.equal_range(probe); a != b; ++a)
            expected.push_back(a->second);
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(all_of(map, probe), expected) << step;
    }
    vd_blocklet_map_destroy(map);
}

TEST(VdClusterCacheIndex, ClustersInAndOut) {
    pool_setup pool({{VD_SETTING_COMPRESSION_FUNCTION, 0}, {VD_SETTING_CLUSTER_BODY_SIZE, 69632}});
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_cache_index_t *index = nullptr;
    ASSERT_ZR_OK(vd_cluster_cache_index_create(pool.settings, pool.states, log.log(), 2, &index));
    std::vector<vd_cluster_t *> clusters;
    for (uint32_t n : {4u, 9u}) {
        vd_cluster_t *c = vd_cluster_create(n, true, pool.settings, pool.states);
        const std::vector<uint8_t> data(100, uint8_t(n));
        // Both clusters hold 1000 and 2000, and one key of their own, 3004 or 3009. The blocklet
        // under 2000 has no references. The hashes are made from the keys, not from the data.
        for (uint64_t k : {1000u, 2000u, 3000u + n})
            ASSERT_EQ(vd_cluster_add_blocklet(c, nullptr, nullptr, data.data(), 100, 100,
                                              hash_of(k).data(), 0, k == 2000 ? 0 : 1, nullptr),
                      1);
        clusters.push_back(c);
    }
    auto find = [&](uint64_t k) {
        zr_array_t *found = zr_array_create(4);
        vd_cluster_cache_index_find(index, stats.s, hash_of(k).data(), found);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < zr_array_count(found); ++i)
            out.push_back(*static_cast<uint32_t *>(zr_array_get(found, i)));
        zr_array_destroy(found);
        std::sort(out.begin(), out.end());
        return out;
    };
    vd_cluster_cache_index_add_cluster(index, clusters[0], 0, 3, false); // 2000 unreferenced
    // The last argument, true, brings in unreferenced blocklets too, so 2000 leads to cluster 9
    // but not to 4.
    vd_cluster_cache_index_add_cluster(index, clusters[1], 0, 3, true);
    EXPECT_EQ(find(1000), (std::vector<uint32_t>{4, 9}));
    EXPECT_EQ(find(2000), (std::vector<uint32_t>{9}));
    EXPECT_EQ(find(3004), (std::vector<uint32_t>{4}));
    EXPECT_TRUE(find(5).empty());
    // Four searches were made and the one for 5 found nothing. The search for 1000 found two
    // clusters and counts as one hit.
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), 3);
    vd_cluster_cache_index_remove_unreferenced(index, clusters[1]);
    EXPECT_TRUE(find(2000).empty());
    vd_cluster_cache_index_remove_cluster(index, clusters[0]);
    EXPECT_EQ(find(1000), (std::vector<uint32_t>{9}));
    // What remains is cluster 9 under 1000 and under 3009.
    EXPECT_EQ(vd_cluster_cache_index_count(index), 2u);
    vd_cluster_cache_index_resize(index, pool.settings, pool.states, 8);
    EXPECT_EQ(find(3009), (std::vector<uint32_t>{9}));

    // Full: logged once, later keys dropped.
    index->capacity = 3;
    // Two pairs are held and the capacity is now 3, so one more fits and the rest of this
    // cluster's are dropped.
    vd_cluster_cache_index_add_cluster(index, clusters[0], 0, 3, true);
    // Meets the full index a second time, to show that the message is not logged again.
    vd_cluster_cache_index_add_cluster(index, clusters[0], 0, 3, true);
    EXPECT_TRUE(vd_cluster_cache_index_is_full(index));
    EXPECT_EQ(vd_cluster_cache_index_count(index), 3u);
    EXPECT_EQ(log.at(6), (std::vector<std::string>{"Cluster cache index is full."}));
    for (vd_cluster_t *c : clusters)
        vd_cluster_destroy(c);
    vd_cluster_cache_index_destroy(index);
}

} // namespace
