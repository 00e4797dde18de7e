// The index through crashes at every change: sessions of a Hybrid index with the disk cache
// (the save at close, the reopen that applies it, the next save), and a run that splits, grows,
// reorders and shrinks between its saves.
#include "tests/engine/index/index_object_support.h"
#include "tests/support/fault_fs/crash_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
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
