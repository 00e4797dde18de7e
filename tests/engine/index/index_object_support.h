// Helpers of the index object's tests: small-cycle settings, an index on a directory that opens,
// closes and reopens, hashes made from keys, and a model of the entries with match functions.
#pragma once

#include "engine/index/vd_index.h"
#include "engine/index/vd_index_mask.h"
#include "engine/maintenance/vd_states.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>

namespace vd_index_test {

using hash_t = std::array<uint8_t, 20>;

inline hash_t hash_of(uint64_t key) {
    hash_t h{};
    for (int i = 0; i < 8; ++i)
        h[i] = static_cast<uint8_t>(key >> (8 * i));
    h[8] = 0x5A;
    return h;
}

// Cycles of 8 buckets (336 slots, thresholds 151 to 302), a write cache of 9 entries, no
// resizing at load unless asked, no sweep delays.
struct index_settings : settings_record {
    explicit index_settings(uint32_t mode = VD_CACHE_MODE_HYBRID) : settings_record(8) {
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 12 * 9);
        vd_settings_set(s, VD_SETTING_INDEX_MIN_SIZE, vd_cycle_size(s));
        vd_settings_set(s, VD_SETTING_INDEX_LOAD_BUFFER_SIZE, 4 * vd_cycle_size(s));
        vd_settings_set(s, VD_SETTING_INDEX_SWEEP_DELAY, 0);
        vd_settings_set(s, VD_SETTING_INDEX_SWEEP_COUNT, 2);
        vd_settings_set(s, VD_SETTING_INDEX_CACHE_MODE, mode);
    }
    uint32_t cycle_size() const { return vd_cycle_size(s); }
};

// An index on dir/index/ with its own states.
struct index_fixture {
    const vd_settings_t *settings;
    std::string root;
    std::string directory;
    vd_states_t *states = nullptr;
    vd_index_t *index = nullptr;
    zr_log_t *log = nullptr;
    uint32_t recreated = 0;

    index_fixture(const vd_settings_t *s, const std::string &r, zr_log_t *l = nullptr)
        : settings(s), root(r), directory(r + "/index/"), log(l) {
        EXPECT_ZR_OK(vd_states_create(nullptr, &states));
    }
    ~index_fixture() {
        close(true);
        vd_states_destroy(states);
    }
    index_fixture(const index_fixture &) = delete;
    index_fixture &operator=(const index_fixture &) = delete;

    // Opens and loads; the error, when any, is the caller's.
    zr_errstack_t *try_open(uint32_t mode, int load = 1, uint64_t initial = 0) {
        zr_errstack_t *error =
            vd_index_open(log, nullptr, states, directory.c_str(), settings, mode, &index);
        if (error != nullptr)
            return error;
        error = vd_index_load(index, log, initial != 0 ? initial : vd_cycle_size(settings), load,
                              nullptr, &recreated);
        if (error != nullptr) {
            if (zr_errstack_t *close = vd_index_close(index, log))
                zr_errstack_destroy(close);
            index = nullptr;
        }
        return error;
    }
    void open(uint32_t mode, int load = 1, uint64_t initial = 0) {
        ASSERT_ZR_OK(try_open(mode, load, initial));
    }
    void close(bool quiet = false) {
        if (index == nullptr)
            return;
        zr_errstack_t *error = vd_index_close(index, log);
        index = nullptr;
        if (quiet && error != nullptr)
            zr_errstack_destroy(error);
        else
            EXPECT_ZR_OK(error);
    }
    std::string file(const std::string &name) const { return directory + name; }
};

// The entries the index should hold, and the pairs a matcher is to call stale.
struct model_t {
    std::multimap<uint64_t, uint32_t> pairs;
    std::set<std::pair<uint64_t, uint32_t>> stale;
    vd_cycle_lock_t *lock = nullptr; // where stale pairs are noted
    bool any = false;                // accept every candidate

    bool holds(uint64_t key, uint32_t cluster) const {
        auto [a, b] = pairs.equal_range(key);
        for (auto i = a; i != b; ++i)
            if (i->second == cluster)
                return true;
        return false;
    }
    void erase(uint64_t key, uint32_t cluster) {
        auto [a, b] = pairs.equal_range(key);
        for (auto i = a; i != b; ++i)
            if (i->second == cluster) {
                pairs.erase(i);
                return;
            }
    }
};

// Accepts the model's pairs (or any with model.any); notes the stale ones on the lock.
inline zr_errstack_t *model_match(void *state, zr_log_t *, const uint8_t *hash, uint32_t cluster,
                                  int *matched) {
    auto *m = static_cast<model_t *>(state);
    uint64_t key = vd_index_key_from_hash(hash);
    *matched = 0;
    if (m->stale.count({key, cluster}) != 0) {
        if (m->lock != nullptr)
            vd_cycle_lock_add_stale(m->lock, hash, cluster);
        return nullptr;
    }
    *matched = m->any || m->holds(key, cluster) ? 1 : 0;
    return nullptr;
}

// Every cycle header agrees with its tree leaf.
inline ::testing::AssertionResult tree_agrees_with_headers(vd_index_t *index) {
    vd_cycle_t *cycle = vd_cycle_create(index->settings, 0, 0, 0);
    uint32_t n = vd_index_get_cycle_count(index);
    if (vd_disk_array_block_count(index->array) != n) {
        vd_cycle_free(cycle);
        return ::testing::AssertionFailure()
               << n << " tree cycles, " << vd_disk_array_block_count(index->array) << " blocks";
    }
    for (uint32_t c = 0; c < n; ++c) {
        zr_errstack_t *error =
            vd_cycle_read(index->array, nullptr, nullptr, index->settings, cycle, c);
        if (error != nullptr) {
            vd_cycle_free(cycle);
            return ::testing::AssertionFailure() << zr_test::stack_lines(error);
        }
        if (vd_cycle_get_prefix(cycle) != vd_index_tree_get_hash_mask(index->tree, c) ||
            vd_cycle_get_mask_bits(cycle) != vd_index_tree_get_mask_bits(index->tree, c)) {
            vd_cycle_free(cycle);
            return ::testing::AssertionFailure() << "cycle " << c << " disagrees with the tree";
        }
    }
    vd_cycle_free(cycle);
    return ::testing::AssertionSuccess();
}

// Inserts one pair through lock, insert and unlock.
inline zr_errstack_t *insert_pair(vd_index_t *index, uint64_t key, uint32_t cluster,
                                  zr_log_t *log = nullptr) {
    hash_t h = hash_of(key);
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(index, log, h.data(), &lock);
    zr_errstack_t *error = vd_index_insert(index, log, &lock, cluster, h.data());
    vd_index_unlock_cycle(index, log, &lock);
    return error;
}

// The cluster a lookup accepting any candidate answers, or 0.
inline uint32_t find_any(vd_index_t *index, uint64_t key) {
    model_t any;
    any.any = true;
    hash_t h = hash_of(key);
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(index, nullptr, h.data(), &lock);
    uint32_t found = 0, cluster = 0;
    zr_errstack_t *error = vd_index_lookup(index, nullptr, nullptr, &lock, h.data(), model_match,
                                           &any, &found, &cluster);
    vd_index_unlock_cycle(index, nullptr, &lock);
    if (error != nullptr) {
        ADD_FAILURE() << zr_test::stack_lines(error);
        zr_errstack_destroy(error);
        return 0;
    }
    return found ? cluster : 0;
}

} // namespace vd_index_test
