// Blocklet matchers: one blocklet of a cluster against a hash, and the stale index entries noted
// when a candidate cluster no longer holds the blocklet.
#include "engine/index/vd_blocklet_matcher.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/engine/settings/vd_test_support.h"

#include <gtest/gtest.h>

using namespace vd_cluster_test;

namespace {

// One cluster, numbered 7, used without an index or a view. Member order matters: the cluster is
// created from the pool's settings and states, so the pool must be declared before it, and the
// destructor body destroys the cluster while those are still alive.
struct matcher_fixture {
    pool_setup pool{{{VD_SETTING_COMPRESSION_FUNCTION, 0}, {VD_SETTING_CLUSTER_BODY_SIZE, 69632}}};
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_t *c = vd_cluster_create(7, true, pool.settings, pool.states);
    ~matcher_fixture() { vd_cluster_destroy(c); }
    // Makes the hash from the key, not from the data, so a test picks hashes by key number; the
    // data is just the key's low byte repeated. Returns the blocklet's index, found again by key
    // after the add.
    uint32_t add(uint64_t key, uint32_t length, uint32_t flags = 0) {
        std::vector<uint8_t> data(length, static_cast<uint8_t>(key));
        EXPECT_EQ(vd_cluster_add_blocklet(c, nullptr, nullptr, data.data(), length, length,
                                          hash_of(key).data(), flags, 1, nullptr),
                  1);
        return static_cast<uint32_t>(vd_cluster_find_blocklet_by_key(c, key));
    }
    int64_t stat(uint32_t id) { return vd_statistics_get(stats.s, id); }
};

} // namespace

// Each row gets a new fixture, so the counters start afresh and are compared as totals. No data is
// passed to this matcher: a blocklet already flagged collided still matches by hash and length,
// and the collided answer leaves it to the caller to compare bytes.
TEST(VdBlockletMatcher, OneBlockletAgainstAHash) {
    const struct {
        const char *name;
        uint32_t flags;
        std::vector<uint8_t> hash;
        uint32_t expected_length;
        // As the rows show, 0 takes non-copies, 1 takes both and 2 takes copies only.
        uint32_t mode;
        // With 0 a corrupt blocklet is passed over quietly: no match, no fault and no collision
        // counted.
        uint32_t accept_corrupt;
        int matched;
        uint32_t collided;
        int64_t faults, collisions;
    } cases[] = {
        {"same hash, any length", 0, hash_of(1), VD_BLOCKLET_MATCH_ANY_LENGTH, 0, 0, 1, 0, 0, 0},
        {"same hash and length", 0, hash_of(1), 100, 0, 0, 1, 0, 0, 0},
        {"same key, other hash", 0, hash_of(1, 16, 0x33), 100, 0, 0, 0, 0, 1, 0},
        {"other key", 0, hash_of(2), 100, 0, 0, 0, 0, 0, 0},
        {"same hash, other length", 0, hash_of(1), 99, 0, 0, 0, 1, 0, 1},
        {"collided blocklet", VD_BLOCKLET_FLAG_COLLIDED, hash_of(1), 100, 0, 0, 1, 1, 0, 0},
        {"corrupt refused", VD_BLOCKLET_FLAG_CORRUPT, hash_of(1), 100, 1, 0, 0, 0, 0, 0},
        {"corrupt accepted", VD_BLOCKLET_FLAG_CORRUPT, hash_of(1), 100, 1, 1, 1, 0, 0, 0},
        {"copy, non-copies only", VD_BLOCKLET_FLAG_COPY, hash_of(1), 100, 0, 0, 0, 0, 0, 0},
        {"copy, any", VD_BLOCKLET_FLAG_COPY, hash_of(1), 100, 1, 0, 1, 0, 0, 0},
        {"copy, copies only", VD_BLOCKLET_FLAG_COPY, hash_of(1), 100, 2, 0, 1, 0, 0, 0},
        {"non-copy, copies only", 0, hash_of(1), 100, 2, 0, 0, 0, 0, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        matcher_fixture f;
        uint32_t i = f.add(1, 100, t.flags);
        // Neither 0 nor 1, so the check also proves that the matcher wrote the answer on a miss.
        uint32_t collided = 7;
        EXPECT_EQ(vd_blocklet_matcher_match_in_cluster(f.log.log(), f.stats.s, f.c, i,
                                                       t.hash.data(), t.expected_length, 16, t.mode,
                                                       t.accept_corrupt, &collided),
                  t.matched);
        EXPECT_EQ(collided, t.collided);
        EXPECT_EQ(f.stat(VD_STAT_CLUSTER_HEADER_FAULT_COUNT), t.faults);
        EXPECT_EQ(f.stat(VD_STAT_BLOCKLET_HASH_COLLISION_COUNT), t.collisions);
        // One warning goes with each newly found collision; a blocklet flagged earlier is reported
        // through collided without another warning.
        EXPECT_EQ(f.log.at(ZR_LOG_WARNING).size(), size_t(t.collisions));
    }
    // The capture has to exist before the call, so that the failed assertion is recorded and the
    // call can go on to return 0. Mode 3 is the first value past the known ones.
    zr_test::assert_capture asserts;
    matcher_fixture f;
    uint32_t collided = 0;
    EXPECT_EQ(vd_blocklet_matcher_match_in_cluster(nullptr, nullptr, f.c, f.add(1, 100),
                                                   hash_of(1).data(), 100, 16, 3, 0, &collided),
              0);
    EXPECT_EQ(asserts.only(), "Unknown match blocklet copy flag.");
}

// A cluster without the key: its entry is stale. A cluster whose compaction took the blocklet
// out leaves, instead, an entry for each compacted blocklet it no longer holds and that was
// indexed.
TEST(VdBlockletMatcher, StaleEntriesOfACandidateThatLostTheBlocklet) {
    // Reads the noted entries as pairs of key and cluster, in the order they were noted. The list
    // may be null when nothing was noted, which gives an empty result. It must run before the lock
    // is cleared.
    auto noted = [](vd_cycle_lock_t *lock) {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        if (zr_array_t *stale = vd_cycle_lock_get_stale(lock))
            for (uint32_t i = 0; i < zr_array_count(stale); ++i) {
                auto *e = static_cast<vd_index_entry_t *>(zr_array_get(stale, i));
                out.emplace_back(vd_index_entry_key(e), vd_index_entry_cluster(e));
            }
        return out;
    };
    for (int compacted : {0, 1}) {
        SCOPED_TRACE(compacted ? "compacted away" : "never there");
        matcher_fixture f;
        // Key 5 keeps the cluster from being empty, while the wanted key 9 is not among its
        // blocklets.
        f.add(5, 100);
        if (compacted) {
            vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(f.c);
            // Of the three compacted blocklets, 9 and 11 were indexed and 10 was not, so 10 has no
            // index entry that could be stale.
            vd_cluster_blocklets_add_compacted(t, 100, 100, 0, hash_of(9).data());
            vd_cluster_blocklets_add_compacted(t, 100, 100, VD_BLOCKLET_FLAG_NOT_INDEXED,
                                               hash_of(10).data());
            vd_cluster_blocklets_add_compacted(t, 100, 100, 0, hash_of(11).data());
        }
        vd_cycle_cache_entry_t *entry = vd_cycle_cache_entry_create(0, 0, 0, 100);
        vd_cycle_lock_t lock{};
        // The lock is set up on this entry, so at the end the lock is cleared first and the entry
        // destroyed after it.
        vd_cycle_lock_init(&lock, entry);
        vd_blocklet_match_state_t state;
        std::vector<uint8_t> wanted = hash_of(9);
        vd_blocklet_match_state_init(&state, f.stats.s, nullptr, nullptr, &lock, nullptr,
                                     wanted.data(), 16, VD_BLOCKLET_MATCH_ANY_LENGTH);
        vd_blocklet_matcher_note_stale(&state, nullptr, f.c, wanted.data());
        vd_blocklet_match_state_finish(&state, nullptr);
        using pairs = std::vector<std::pair<uint64_t, uint32_t>>;
        // The 7 is the fixture's cluster number. With compaction, 9 is noted, 10 is skipped and 11
        // is noted; without it, just the wanted key is.
        const pairs expected = compacted ? pairs{{9, 7}, {11, 7}} : pairs{{9, 7}};
        EXPECT_EQ(noted(&lock), expected);
        // One index entry led to this cluster, so one is counted as followed in both cases, while
        // the removed count equals the number of pairs noted: 2 or 1.
        EXPECT_EQ(f.stat(VD_STAT_STALE_ENTRIES_FOLLOWED), 1);
        EXPECT_EQ(f.stat(VD_STAT_STALE_ENTRIES_REMOVED), compacted ? 2 : 1);
        EXPECT_EQ(state.head_guard, VD_BLOCKLET_MATCH_STATE_HEAD_DEAD);
        vd_cycle_lock_clear(&lock);
        vd_cycle_cache_entry_destroy(entry);
    }
}
