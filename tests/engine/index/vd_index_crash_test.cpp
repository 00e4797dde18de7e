// The index through crashes at every change: sessions of a Hybrid index with the disk cache
// (the save at close, the reopen that applies it, the next save), and a run that splits, grows,
// reorders and shrinks between its saves.
#include "tests/engine/index/index_object_support.h"
#include "tests/support/fault_fs/crash_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <vector>

using namespace vd_index_test;
namespace tfs = korvane_test::fault_fs;

namespace {

using key_set = std::set<uint64_t>;

key_set keys(uint64_t tag, uint32_t n) {
    key_set out;
    std::mt19937_64 rng(tag);
    while (out.size() < n)
        out.insert(rng());
    return out;
}

uint32_t cluster_of(uint64_t key) {
    return static_cast<uint32_t>(key % 100000) + 1;
}

key_set minus(const key_set &a, const key_set &b) {
    key_set out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

key_set plus(const key_set &a, const key_set &b) {
    key_set out = a;
    out.insert(b.begin(), b.end());
    return out;
}

key_set first_of(const key_set &a, uint32_t n) {
    key_set out;
    for (uint64_t k : a)
        if (out.size() < n)
            out.insert(k);
    return out;
}

bool includes(const key_set &a, const key_set &b) {
    return std::includes(a.begin(), a.end(), b.begin(), b.end());
}

// Inserts and deletes on an open index, stopping at the first failure (a crash).
bool apply(vd_index_t *index, const key_set &insert, const key_set &remove) {
    for (uint64_t k : insert)
        if (zr_errstack_t *error = insert_pair(index, k, cluster_of(k))) {
            zr_errstack_destroy(error);
            return false;
        }
    for (uint64_t k : remove) {
        hash_t h = hash_of(k);
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index, nullptr, h.data(), &lock);
        zr_errstack_t *error =
            vd_index_delete_entry(index, nullptr, &lock, h.data(), cluster_of(k));
        vd_index_unlock_cycle(index, nullptr, &lock);
        if (error != nullptr) {
            zr_errstack_destroy(error);
            return false;
        }
    }
    return true;
}

key_set present(vd_index_t *index, const key_set &ever) {
    key_set out;
    for (uint64_t k : ever) {
        uint32_t c = find_any(index, k);
        if (c != 0) {
            EXPECT_EQ(c, cluster_of(k));
            out.insert(k);
        }
    }
    return out;
}

struct hybrid_settings : index_settings {
    hybrid_settings() : index_settings(VD_CACHE_MODE_HYBRID) {
        vd_settings_set(s, VD_SETTING_INDEX_DISK_CACHE, 1);
        vd_settings_set(s, VD_SETTING_INDEX_MIN_SIZE, 2 * vd_cycle_size(s));
        vd_settings_set(s, VD_SETTING_DIRECT_IO, 0);
    }
};

} // namespace

// Two sessions after a setup that leaves records in index_cache.dat: each reopens (applying the
// records), changes the cycles and closes (saving records again). Whatever the crash, the reopen
// finds everything the last returned save held, less only what the interrupted session deleted,
// never a key deleted before that save, and nothing never inserted.
TEST(VdIndexCrash, HybridSessionsWithTheDiskCacheKeepEveryReturnedSave) {
    hybrid_settings s;
    korvane_test::TempDir dir;
    const key_set a = keys(1, 40), b = keys(2, 30), c = keys(3, 25);
    const key_set d = first_of(a, 8), e = first_of(b, 6);
    const key_set s0 = a, s1 = plus(minus(a, d), b), s2 = plus(minus(s1, e), c);
    const key_set ever = plus(plus(a, b), c);
    std::vector<uint64_t> marks; // changes when each close returned, from the counting run
    tfs::crash_matrix m;
    m.setup = [&](const std::string &root) {
        index_fixture f(s.s, root);
        f.open(VD_CACHE_MODE_HYBRID);
        EXPECT_TRUE(apply(f.index, a, {}));
        f.close();
        // The close saved pending changes as records, not into the cycles.
        EXPECT_TRUE(std::ifstream(f.file("index_cache.dat")).good());
    };
    m.change = [&](const std::string &root) {
        bool counting = marks.empty();
        zr_test::assert_capture asserts;
        index_fixture f(s.s, root);
        const key_set *inserts[] = {&b, &c};
        const key_set *deletes[] = {&d, &e};
        for (int session = 0; session < 2; ++session) {
            if (zr_errstack_t *error = f.try_open(VD_CACHE_MODE_HYBRID)) {
                zr_errstack_destroy(error);
                return;
            }
            if (!apply(f.index, *inserts[session], *deletes[session]))
                return;
            zr_errstack_t *error = vd_index_close(f.index, nullptr);
            f.index = nullptr;
            if (error != nullptr) {
                zr_errstack_destroy(error);
                return;
            }
            if (counting)
                marks.push_back(tfs::current()->changes());
        }
        EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    };
    m.check = [&](const std::string &root, const tfs::crash_point &at) {
        zr_test::assert_capture asserts;
        index_fixture f(s.s, root);
        f.open(VD_CACHE_MODE_HYBRID);
        ASSERT_NE(f.index, nullptr) << "crash at " << at.n;
        key_set found = present(f.index, ever);
        EXPECT_TRUE(tree_agrees_with_headers(f.index)) << "crash at " << at.n;
        if (at.n > marks[1]) {
            EXPECT_EQ(found, s2) << "crash at " << at.n;
        } else if (at.n > marks[0]) {
            EXPECT_TRUE(includes(found, minus(s1, e))) << "crash at " << at.n;
            EXPECT_TRUE(includes(plus(s1, c), found)) << "crash at " << at.n;
        } else {
            EXPECT_TRUE(includes(found, minus(s0, d))) << "crash at " << at.n;
            EXPECT_TRUE(includes(plus(s0, b), found)) << "crash at " << at.n;
        }
        EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    };
    EXPECT_GT(tfs::run_crash_matrix(dir.path(), m), 10u);
}

namespace {

// Memory cycles of 4 buckets with one threshold for every cycle (150 of 168 slots), so that no
// merge of a shrink overflows while the index holds fewer entries than that.
struct resize_settings : index_settings {
    resize_settings() : index_settings(VD_CACHE_MODE_MEMORY) {
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_SIZE, 4 * 512 + 512);
        vd_settings_set(s, VD_SETTING_INDEX_MIN_SIZE, vd_cycle_size(s));
        vd_settings_set(s, VD_SETTING_INDEX_LOAD_BUFFER_SIZE, 4 * vd_cycle_size(s));
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 90);
        vd_settings_set(s, VD_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 90);
        vd_settings_set(s, VD_SETTING_DIRECT_IO, 0);
    }
};

} // namespace

// A run that splits by inserts, saves, grows, saves, reorders and shrinks, saves and closes,
// crashed at every change. The reopen never asserts, its tree agrees with the headers, a second
// verify of the cycles fixes nothing, every pair found was inserted; with unsynced writes lost,
// everything the last returned save held is found.
TEST(VdIndexCrash, SplitsGrowthReorderAndShrinkKeepWhatTheLastSaveHeld) {
    resize_settings s;
    korvane_test::TempDir dir;
    const key_set first = keys(11, 75), second = keys(12, 80), third = keys(13, 3);
    const key_set removed = first_of(second, 10);
    // A cycle of depth 3 splits, then one of depth 2: the second split's number is out of
    // canonical order.
    key_set deep, shallow;
    for (uint64_t k : keys(14, 150))
        deep.insert(k >> 3 | 6ULL << 61);
    for (uint64_t k : keys(15, 150))
        shallow.insert(k >> 2 | 1ULL << 62);
    const key_set burst = plus(deep, shallow);
    const key_set ever = plus(plus(first, second), third);
    const key_set saved[] = {first, minus(plus(first, second), removed),
                             plus(minus(plus(first, second), removed), third)};
    std::vector<uint64_t> marks; // changes when each save returned, from the counting run
    tfs::crash_matrix m;
    m.setup = [&](const std::string &root) {
        index_fixture f(s.s, root);
        f.open(VD_CACHE_MODE_MEMORY);
        EXPECT_TRUE(apply(f.index, first, {}));
    };
    m.change = [&](const std::string &root) {
        bool counting = marks.empty();
        zr_test::assert_capture asserts;
        index_fixture f(s.s, root);
        if (zr_errstack_t *error = f.try_open(VD_CACHE_MODE_MEMORY)) {
            zr_errstack_destroy(error);
            return;
        }
        auto saved_ok = [&](zr_errstack_t *error) {
            if (error != nullptr) {
                zr_errstack_destroy(error);
                return false;
            }
            if (counting)
                marks.push_back(tfs::current()->changes());
            return true;
        };
        const uint64_t cs = s.cycle_size();
        if (!apply(f.index, second, removed))
            return;
        if (counting) {
            EXPECT_EQ(vd_index_get_cycle_count(f.index), 2u);
        }
        if (!saved_ok(vd_index_flush(f.index, nullptr)))
            return;
        if (zr_errstack_t *error = vd_index_resize(f.index, nullptr, 5 * cs)) {
            zr_errstack_destroy(error);
            return;
        }
        if (!apply(f.index, third, {}) || !saved_ok(vd_index_flush(f.index, nullptr)))
            return;
        // Keys of one range split a cycle out of canonical order and go again: the shrink
        // must reorder first.
        if (!apply(f.index, deep, {}) || !apply(f.index, shallow, {}) || !apply(f.index, {}, burst))
            return;
        if (counting) {
            EXPECT_EQ(vd_index_get_cycle_count(f.index), 7u);
        }
        if (!saved_ok(vd_index_flush(f.index, nullptr)))
            return;
        vd_test::log_capture log;
        if (zr_errstack_t *error = vd_index_resize(f.index, log.log(), 3 * cs)) {
            zr_errstack_destroy(error);
            return;
        }
        if (counting) {
            EXPECT_EQ(vd_index_get_cycle_count(f.index), 3u);
            bool moved = false;
            for (const std::string &line : log.at(ZR_LOG_NOTICE)) {
                EXPECT_EQ(line.find("already ordered"), std::string::npos);
                moved |= line == "Moving reordered index disk array into place.";
            }
            EXPECT_TRUE(moved);
        }
        zr_errstack_t *error = vd_index_close(f.index, nullptr);
        f.index = nullptr;
        if (!saved_ok(error))
            return;
        if (counting) {
            EXPECT_EQ(asserts.count(), 0u) << asserts.message();
        }
    };
    m.check = [&](const std::string &root, const tfs::crash_point &at) {
        zr_test::assert_capture asserts;
        index_fixture f(s.s, root);
        f.open(VD_CACHE_MODE_MEMORY);
        ASSERT_NE(f.index, nullptr) << "crash at " << at.n;
        EXPECT_TRUE(tree_agrees_with_headers(f.index)) << "crash at " << at.n;
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t c = 0; c < vd_index_get_cycle_count(f.index); ++c) {
                vd_cycle_lock_t lock{};
                vd_index_lock_cycle_number(f.index, c, &lock);
                int fixed = 0;
                EXPECT_ZR_OK(
                    vd_index_verify_cycle(f.index, nullptr, &lock, VD_INDEX_TREE_NO_CYCLE, &fixed));
                vd_index_unlock_cycle(f.index, nullptr, &lock);
                if (pass == 1) {
                    EXPECT_EQ(fixed, 0) << "crash at " << at.n << " cycle " << c;
                }
            }
        key_set found = present(f.index, plus(ever, burst));
        if (at.mode == tfs::crash_mode::drop_unsynced) {
            size_t returned = 0;
            while (returned < marks.size() && at.n > marks[returned])
                ++returned;
            const key_set &required = saved[std::min<size_t>(returned, 2)];
            // What the burst left behind was inserted; it was deleted again before any save.
            EXPECT_TRUE(includes(found, required))
                << "crash at " << at.n << ": " << found.size() << " of " << required.size();
        }
        EXPECT_EQ(asserts.count(), 0u) << "crash at " << at.n << ": " << asserts.message();
    };
    EXPECT_GT(tfs::run_crash_matrix(dir.path(), m), 10u);
}
