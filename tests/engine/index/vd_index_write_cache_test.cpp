// The write cache of a Hybrid cycle beside a model of the cycle's buckets, its edge cases, and
// the per-cycle capacities and split thresholds, which must be the same in every process.
#include "engine/index/vd_index_tree.h"
#include "engine/index/vd_index_write_cache.h"
#include "tests/engine/index/index_object_support.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/support/rig.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

using namespace vd_index_test;

namespace {

// Accepts the clusters of its set.
struct matcher {
    std::set<uint32_t> accepted;
    static zr_errstack_t *match(void *state, zr_log_t *, const uint8_t *, uint32_t cluster,
                                int *matched) {
        *matched = static_cast<matcher *>(state)->accepted.count(cluster) != 0 ? 1 : 0;
        return nullptr;
    }
};

struct cache_record {
    vd_index_write_cache_t c{};
    cache_record(const vd_settings_t *s, uint32_t cycle) {
        vd_index_write_cache_init(&c, s, cycle);
    }
    ~cache_record() { vd_index_write_cache_destroy(&c); }
};

uint32_t lookup(vd_index_write_cache_t *c, uint64_t key, matcher &m, uint32_t *cluster) {
    uint32_t result = 99;
    EXPECT_ZR_OK(vd_index_write_cache_lookup(c, nullptr, key, nullptr, matcher::match, &m, nullptr,
                                             &result, cluster));
    return result;
}

// The values of both per-cycle functions for cycles 0..9999.
std::vector<uint32_t> per_cycle_values(const vd_settings_t *s) {
    std::vector<uint32_t> v;
    for (uint32_t cycle = 0; cycle < 10000; ++cycle) {
        vd_index_write_cache_t c{};
        vd_index_write_cache_init(&c, s, cycle);
        v.push_back(c.capacity);
        vd_index_write_cache_destroy(&c);
        v.push_back(vd_index_tree_split_threshold_for(s, cycle));
    }
    return v;
}

} // namespace

TEST(VdIndexWriteCache, CapacitiesAndThresholdsAreFixedPerCycleAndSpanTheirRanges) {
    settings_record defaults;
    std::vector<uint32_t> here = per_cycle_values(defaults.s);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<uint32_t> there = per_cycle_values(defaults.s);
        ssize_t n = write(pipes[1], there.data(), there.size() * sizeof(uint32_t));
        _exit(n == static_cast<ssize_t>(there.size() * sizeof(uint32_t)) ? 0 : 1);
    }
    close(pipes[1]);
    std::vector<uint32_t> there(here.size());
    size_t got = 0;
    auto *bytes = reinterpret_cast<char *>(there.data());
    while (got < there.size() * sizeof(uint32_t)) {
        ssize_t n = read(pipes[0], bytes + got, there.size() * sizeof(uint32_t) - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(here, there);

    uint32_t cap_low = UINT32_MAX, cap_high = 0, th_low = UINT32_MAX, th_high = 0;
    for (size_t i = 0; i < here.size(); i += 2) {
        ASSERT_GE(here[i], 910u);
        ASSERT_LE(here[i], 1820u);
        ASSERT_GE(here[i + 1], 19334u);
        ASSERT_LE(here[i + 1], 38669u);
        cap_low = std::min(cap_low, here[i]);
        cap_high = std::max(cap_high, here[i]);
        th_low = std::min(th_low, here[i + 1]);
        th_high = std::max(th_high, here[i + 1]);
    }
    EXPECT_LE(cap_low, 910u + 9);
    EXPECT_GE(cap_high, 1820u - 9);
    EXPECT_LE(th_low, 19334u + 193);
    EXPECT_GE(th_high, 38669u - 193);
    EXPECT_EQ(vd_index_write_cache_max_capacity(defaults.s), 1820u);
}

TEST(VdIndexWriteCache, EdgeCases) {
    settings_record s;
    cache_record r(s.s, 0);
    vd_index_write_cache_t *c = &r.c;
    matcher any{{5, 6, 7}};
    matcher six{{6}};
    uint32_t cluster = 0;
    const uint64_t k = 0x123456789ull;

    // Insert then delete the same pair: only the delete stays; the cache leaves the answer to
    // the buckets, read through the filter.
    vd_index_write_cache_add_insert(c, 5, k);
    vd_index_write_cache_add_delete(c, 5, k);
    EXPECT_EQ(vd_index_write_cache_insert_count(c), 0u);
    EXPECT_EQ(vd_index_write_cache_delete_count(c), 1u);
    EXPECT_EQ(lookup(c, k, any, &cluster), VD_WRITE_CACHE_ABSENT);
    EXPECT_TRUE(vd_index_write_cache_has_delete(c, 5, k));

    // A delete of the key for another cluster is recorded beside it, not dropped.
    vd_index_write_cache_add_delete(c, 6, k);
    vd_index_write_cache_add_delete(c, 6, k);
    EXPECT_EQ(vd_index_write_cache_delete_count(c), 2u);
    EXPECT_TRUE(vd_index_write_cache_has_delete(c, 6, k));
    vd_index_write_cache_mark_flushed(c);

    // Two clusters under one key: the match function picks.
    vd_index_write_cache_add_insert(c, 5, k + 1);
    vd_index_write_cache_add_insert(c, 6, k + 1);
    EXPECT_EQ(lookup(c, k + 1, six, &cluster), VD_WRITE_CACHE_FOUND);
    EXPECT_EQ(cluster, 6u);
    EXPECT_EQ(lookup(c, k + 2, any, &cluster), VD_WRITE_CACHE_ABSENT);

    // Flushed inserts answer until new inserts overwrite their slots.
    vd_index_write_cache_mark_flushed(c);
    EXPECT_EQ(vd_index_write_cache_get_inserts(c), nullptr);
    EXPECT_EQ(lookup(c, k + 1, six, &cluster), VD_WRITE_CACHE_FOUND);
    vd_index_write_cache_add_insert(c, 7, k + 3);
    EXPECT_EQ(lookup(c, k + 1, any, &cluster), VD_WRITE_CACHE_FOUND);
    EXPECT_EQ(cluster, 6u); // slot 0 now holds k + 3, slot 1 still (k + 1, 6)
    vd_index_write_cache_add_insert(c, 7, k + 4);
    EXPECT_EQ(lookup(c, k + 1, any, &cluster), VD_WRITE_CACHE_ABSENT);

    // Full after capacity - 1 changes.
    vd_index_write_cache_mark_flushed(c);
    uint32_t changes = 0;
    while (!vd_index_write_cache_is_full(c)) {
        if (changes % 2 == 0)
            vd_index_write_cache_add_insert(c, 9, 1000 + changes);
        else
            vd_index_write_cache_add_delete(c, 9, 5000 + changes);
        ++changes;
    }
    EXPECT_EQ(changes, c->capacity - 1);
    EXPECT_EQ(vd_index_write_cache_size(c), uint64_t{c->capacity} * 12 + 20);
    zr_test::assert_capture asserts;
    vd_index_write_cache_add_insert(c, 9, 1);
    EXPECT_EQ(asserts.only(), "Cache is already full.");
    asserts.clear();
    vd_index_write_cache_add_insert(c, 0, 1);
    EXPECT_EQ(asserts.message(0), "Can't add VD_CLUSTER_NONE.");
}

// Random inserts and deletes of a few keys, flushed into a model of the buckets whenever the
// cache says it is full; lookups answer as the cache and then the buckets would.
TEST(VdIndexWriteCache, AnswersMatchABucketModel) {
    settings_record s;
    vd_settings_set(s.s, VD_SETTING_INDEX_CYCLE_WRITE_CACHE_SIZE, 12 * 60);
    std::mt19937 random(4242);
    for (uint32_t cycle = 0; cycle < 5; ++cycle) {
        cache_record r(s.s, cycle);
        vd_index_write_cache_t *c = &r.c;
        std::multiset<std::pair<uint64_t, uint32_t>> buckets, truth;
        auto flush = [&] {
            const vd_index_write_cache_entry_t *d = vd_index_write_cache_get_deletes(c);
            for (uint32_t i = 0; i < vd_index_write_cache_delete_count(c); ++i) {
                auto it = buckets.find({vd_index_write_cache_entry_key(&d[i]), d[i].cluster});
                if (it != buckets.end())
                    buckets.erase(it);
            }
            const vd_index_write_cache_entry_t *ins = vd_index_write_cache_get_inserts(c);
            for (uint32_t i = 0; i < vd_index_write_cache_insert_count(c); ++i)
                buckets.insert({vd_index_write_cache_entry_key(&ins[i]), ins[i].cluster});
            vd_index_write_cache_mark_flushed(c);
            ASSERT_EQ(buckets, truth);
        };
        for (int step = 0; step < 4000; ++step) {
            uint64_t key = 0xABC00000000ull + random() % 12;
            uint32_t cl = 1 + random() % 4;
            uint32_t what = random() % 10;
            if (what < 7 && vd_index_write_cache_is_full(c)) {
                ASSERT_NO_FATAL_FAILURE(flush());
            }
            if (what < 4) {
                if (truth.count({key, cl}) == 0) {
                    vd_index_write_cache_add_insert(c, cl, key);
                    truth.insert({key, cl});
                }
            } else if (what < 7) {
                auto it = truth.find({key, cl});
                if (it != truth.end())
                    truth.erase(it);
                vd_index_write_cache_add_delete(c, cl, key);
            } else if (what < 8) {
                ASSERT_NO_FATAL_FAILURE(flush());
            } else {
                matcher m;
                for (uint32_t a = 1; a <= 4; ++a)
                    if (random() % 2)
                        m.accepted.insert(a);
                uint32_t cluster = 0;
                uint32_t result = lookup(c, key, m, &cluster);
                bool present = false;
                for (uint32_t a : m.accepted)
                    present |= truth.count({key, a}) != 0;
                if (result == VD_WRITE_CACHE_FOUND) {
                    ASSERT_EQ(m.accepted.count(cluster), 1u);
                    ASSERT_EQ(truth.count({key, cluster}), 1u);
                } else {
                    // Undecided: the buckets, read through the filter, give the answer.
                    ASSERT_EQ(result, VD_WRITE_CACHE_ABSENT);
                    vd_index_write_cache_filter_t filter{};
                    vd_index_match_function_t match = matcher::match;
                    void *state = &m;
                    vd_index_write_cache_filter(c, key, &filter, &match, &state);
                    bool in_buckets = false;
                    for (auto [k, a] : buckets) {
                        int matched = 0;
                        if (k != key)
                            continue;
                        ASSERT_ZR_OK(match(state, nullptr, nullptr, a, &matched));
                        if (matched) {
                            ASSERT_EQ(truth.count({key, a}), 1u) << "a deleted pair answers";
                        }
                        in_buckets |= matched != 0;
                    }
                    ASSERT_EQ(in_buckets, present);
                }
            }
        }
        ASSERT_NO_FATAL_FAILURE(flush());
    }
}

// One key indexed for two clusters (a blocklet and its copy elsewhere): a pending delete hides
// its own pair only, whether the other pair is pending, flushed or only in the buckets.
TEST(VdIndexWriteCache, APendingDeleteHidesOnlyItsOwnCluster) {
    settings_record s;
    const uint64_t k = 0x5000000077ull;
    const uint32_t a = 11, b = 22;
    enum where { pending, flushed, buckets };
    for (where other : {pending, flushed, buckets}) {
        SCOPED_TRACE(other);
        cache_record r(s.s, 3);
        vd_index_write_cache_t *c = &r.c;
        if (other != buckets)
            vd_index_write_cache_add_insert(c, b, k);
        if (other == flushed)
            vd_index_write_cache_mark_flushed(c);
        vd_index_write_cache_add_delete(c, a, k);

        // The cache finds (k, b) where it holds it, and otherwise leaves the answer to the
        // buckets; the bucket read refuses (k, a) and accepts (k, b).
        matcher both{{a, b}};
        uint32_t cluster = 0;
        uint32_t result = lookup(c, k, both, &cluster);
        if (other == buckets) {
            EXPECT_EQ(result, VD_WRITE_CACHE_ABSENT);
        } else {
            EXPECT_EQ(result, VD_WRITE_CACHE_FOUND);
            EXPECT_EQ(cluster, b);
        }
        vd_index_write_cache_filter_t filter{};
        vd_index_match_function_t match = matcher::match;
        void *state = &both;
        vd_index_write_cache_filter(c, k, &filter, &match, &state);
        int matched = 1;
        ASSERT_ZR_OK(match(state, nullptr, nullptr, a, &matched));
        EXPECT_EQ(matched, 0);
        ASSERT_ZR_OK(match(state, nullptr, nullptr, b, &matched));
        EXPECT_EQ(matched, 1);
        // Another key's delete of the same cluster hides nothing of k.
        vd_index_write_cache_add_delete(c, b, k + 1);
        ASSERT_ZR_OK(match(state, nullptr, nullptr, b, &matched));
        EXPECT_EQ(matched, 1);

        // Deleting (k, b) as well hides it too.
        vd_index_write_cache_add_delete(c, b, k);
        EXPECT_EQ(lookup(c, k, both, &cluster), VD_WRITE_CACHE_ABSENT);
        ASSERT_ZR_OK(match(state, nullptr, nullptr, b, &matched));
        EXPECT_EQ(matched, 0);
    }
}

// The same through the index in Hybrid mode, with the copy's pair pending, flushed but still in
// the write cache's front, or only in the buckets: all three lookups, accepting any cluster,
// answer the copy's cluster while only the original's pair is deleted, nothing once both are,
// and the same after the write cache is written into the buckets and after a reopen.
TEST(VdIndexWriteCache, TheIndexFindsTheOtherClusterOfAKeyWithAPendingDelete) {
    const uint64_t k = 0x6100000000000042ull;
    const uint32_t a = 31, b = 32;
    enum where { pending, flushed, buckets };
    for (where copy_at : {pending, flushed, buckets}) {
        SCOPED_TRACE(copy_at);
        index_settings s(VD_CACHE_MODE_HYBRID);
        korvane_test::TempDir dir;
        index_fixture f(s.s, dir.path());
        f.open(VD_CACHE_MODE_HYBRID);
        hash_t h = hash_of(k);
        model_t any;
        any.any = true;
        // {full lookup, cached lookup (and the disk when it is undecided), disk lookup alone}:
        // the cluster each found, or 0.
        auto answers = [&] {
            vd_cycle_lock_t lock{};
            vd_index_lock_cycle(f.index, nullptr, h.data(), &lock);
            EXPECT_EQ(lock.entry->mode, VD_CACHE_MODE_HYBRID);
            std::vector<uint32_t> got;
            uint32_t found = 0, cluster = 0;
            EXPECT_ZR_OK(vd_index_lookup(f.index, nullptr, nullptr, &lock, h.data(), model_match,
                                         &any, &found, &cluster));
            got.push_back(found ? cluster : 0);
            uint32_t result = 0;
            EXPECT_ZR_OK(vd_index_lookup_cached(f.index, nullptr, &lock, h.data(), model_match,
                                                &any, &result, &cluster));
            if (result == 2) {
                EXPECT_ZR_OK(vd_index_lookup_disk(f.index, nullptr, nullptr, &lock, h.data(),
                                                  model_match, &any, &found, &cluster));
                result = found ? 0 : 1;
            }
            got.push_back(result == 0 ? cluster : 0);
            EXPECT_ZR_OK(vd_index_lookup_disk(f.index, nullptr, nullptr, &lock, h.data(),
                                              model_match, &any, &found, &cluster));
            got.push_back(found ? cluster : 0);
            vd_index_unlock_cycle(f.index, nullptr, &lock);
            return got;
        };
        auto remove = [&](uint32_t cluster) {
            vd_cycle_lock_t lock{};
            vd_index_lock_cycle(f.index, nullptr, h.data(), &lock);
            EXPECT_ZR_OK(vd_index_delete_entry(f.index, nullptr, &lock, h.data(), cluster));
            vd_index_unlock_cycle(f.index, nullptr, &lock);
        };
        ASSERT_ZR_OK(insert_pair(f.index, k, a));
        ASSERT_ZR_OK(insert_pair(f.index, k, b));
        if (copy_at != pending) {
            ASSERT_ZR_OK(vd_index_flush(f.index, nullptr));
        }
        if (copy_at == buckets) { // the write cache starts empty
            f.close();
            f.open(VD_CACHE_MODE_HYBRID);
        }
        remove(a);
        const std::vector<uint32_t> copy{b, b, b};
        // The buckets alone hold (k, b) only once it was written out.
        EXPECT_EQ(answers(), (std::vector<uint32_t>{b, b, copy_at != pending ? b : 0}));
        ASSERT_ZR_OK(vd_index_flush(f.index, nullptr));
        EXPECT_EQ(answers(), copy);
        f.close();
        f.open(VD_CACHE_MODE_HYBRID);
        EXPECT_EQ(answers(), copy);

        remove(b);
        const std::vector<uint32_t> none{0, 0, 0};
        EXPECT_EQ(answers(), none);
        ASSERT_ZR_OK(vd_index_flush(f.index, nullptr));
        EXPECT_EQ(answers(), none);
    }
}
