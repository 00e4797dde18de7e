// One stored blocklet against a parsed blocklet: matched by hash and length or by data, a
// collision flagged and counted, a corrupt copy repaired from the parsed bytes, and a collided
// one never repaired from them.
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

// How the parsed bytes relate to the stored ones: equal, random at the same length, or one byte
// short. The parsed hash is that of the stored bytes in all three, so the last two act as a hash
// collision.
enum class bytes_kind { same, other, shorter };

// Takes the low byte of one draw per output byte. The generator is passed by reference, so
// successive calls give different bytes while a fixed seed keeps the run repeatable.
std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

} // namespace

// Stores one blocklet per row first, then takes the rows in turn: check out the cluster, set the
// row's flags, match, check answers and counters, check in. A blocklet of its own per row keeps
// the flags left by one row out of the next.
TEST(VdBlockletMatcherParsed, OneStoredBlockletAgainstAParsedOne) {
    const uint32_t C = VD_BLOCKLET_FLAG_COLLIDED, X = VD_BLOCKLET_FLAG_CORRUPT,
                   Y = VD_BLOCKLET_FLAG_COPY;
    // The two answers are independent: a blocklet flagged collided with the same bytes gives
    // matched 1 and collided 1. Without a comparison, other bytes of equal length still match,
    // since hash and length agree; once the blocklet is flagged collided, its data decides even
    // when compare is false.
    const struct {
        const char *name;
        uint32_t flags; // set on the stored blocklet first
        bytes_kind bytes;
        bool key_only; // the parsed hash differs past its key
        bool compare;
        uint32_t matched, collided;
        // Changes in the counters, not totals. A collision counts when the matcher first flags it,
        // so rows that start with the collided flag expect 0; a key that agrees under a different
        // hash counts as a fault instead.
        int64_t collisions, faults;
        uint32_t flags_after; // of those watched: collided and corrupt
    } cases[] = {
        {"same bytes", 0, bytes_kind::same, false, false, 1, 0, 0, 0, 0},
        {"same bytes, compared", 0, bytes_kind::same, false, true, 1, 0, 0, 0, 0},
        {"other length", 0, bytes_kind::shorter, false, false, 0, 1, 1, 0, C},
        {"other bytes, compared", 0, bytes_kind::other, false, true, 0, 1, 1, 0, C},
        {"other bytes, not compared", 0, bytes_kind::other, false, false, 1, 0, 0, 0, 0},
        {"collided, same bytes", C, bytes_kind::same, false, false, 1, 1, 0, 0, C},
        {"collided, other bytes", C, bytes_kind::other, false, false, 0, 1, 0, 0, C},
        {"corrupt, repaired", X, bytes_kind::same, false, false, 1, 0, 0, 0, 0},
        {"corrupt, repaired, compared", X, bytes_kind::same, false, true, 1, 0, 0, 0, 0},
        {"corrupt and collided, other bytes", C | X, bytes_kind::other, false, false, 0, 1, 0, 0,
         C | X},
        {"corrupt and collided, same bytes", C | X, bytes_kind::same, false, true, 0, 1, 0, 0,
         C | X},
        {"copy", Y, bytes_kind::same, false, false, 0, 0, 0, 0, 0},
        {"same key, other hash", 0, bytes_kind::same, true, false, 0, 0, 0, 1, 0},
    };
    korvane_test::TempDir dir{"matcher_parsed"};
    vd_test::log_capture log;
    korvane_test::component_pool p(dir.path());
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    std::mt19937_64 rng{110};
    std::vector<std::vector<uint8_t>> stored;
    for (size_t k = 0; k < std::size(cases); ++k)
        stored.push_back(random_bytes(rng, 3000));
    korvane_test::component_pool_stored where;
    ASSERT_ZR_OK(p.store(std::vector<uint8_t>(p.tag_width(), 0x22), stored, 0, &where));

    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto &t = cases[k];
        SCOPED_TRACE(t.name);
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), log.log(), where.clusters[k],
                                              VD_CLUSTER_CACHE_COMPLETE, &c));
        ASSERT_NE(c, nullptr);
        const std::vector<uint8_t> hash = p.hash_of(stored[k]);
        // The index is signed because a missing blocklet gives a negative one; it has to be
        // checked before the cast to uint32_t, which would turn -1 into 4294967295.
        const int64_t at = vd_cluster_find_blocklet(c, hash.data());
        ASSERT_GE(at, 0);
        // The last argument true sets the flags and false, used further down, clears them. Only
        // the flag changes here: a row marked corrupt still has intact bytes.
        vd_cluster_set_blocklet_flags(c, uint32_t(at), t.flags, true);

        std::vector<uint8_t> bytes = stored[k];
        // Same length of 3000, so nothing but the data can tell the two apart.
        if (t.bytes == bytes_kind::other)
            bytes = random_bytes(rng, bytes.size());
        // 2999 bytes against 3000 stored: the length alone shows the collision, without a data
        // comparison.
        if (t.bytes == bytes_kind::shorter)
            bytes.resize(bytes.size() - 1);
        // The parsed blocklet points into the vector and owns nothing, so the vector must stay
        // alive and unresized until the match returns.
        vd_parsed_blocklet_t parsed{};
        parsed.data = bytes.data();
        parsed.blocklet_length = parsed.input_length = parsed.unfiltered_length =
            uint32_t(bytes.size());
        // Copies the hash of the stored bytes even where the parsed bytes differ, which is how a
        // collision is made without having to find a real one.
        memcpy(parsed.hash.bytes, hash.data(), hash.size());
        // Byte 12 lies past the key but within the 16 hash bytes the matcher is told to compare:
        // the key agrees and the full hash does not.
        if (t.key_only)
            parsed.hash.bytes[12] ^= 0xFF;

        // The counters belong to the pool and run on from row to row, so their values are taken
        // before the call and subtracted afterwards.
        const int64_t collisions = p.statistic(VD_STAT_BLOCKLET_HASH_COLLISION_COUNT);
        const int64_t faults = p.statistic(VD_STAT_CLUSTER_HEADER_FAULT_COUNT);
        // 7 is no valid answer, so an output the matcher left unwritten fails the checks below.
        uint32_t i = uint32_t(at), matched = 7, collided = 7;
        ASSERT_ZR_OK(vd_blocklet_matcher_match_parsed_blocklet(
            p.view(), log.log(), p.pool->statistics, p.context, c, &i, &parsed, 16, t.compare,
            &matched, &collided));
        EXPECT_EQ(matched, t.matched);
        EXPECT_EQ(collided, t.collided);
        EXPECT_EQ(p.statistic(VD_STAT_BLOCKLET_HASH_COLLISION_COUNT) - collisions, t.collisions);
        EXPECT_EQ(p.statistic(VD_STAT_CLUSTER_HEADER_FAULT_COUNT) - faults, t.faults);
        vd_cluster_blocklet_t record{};
        // Looked up afresh by hash: the matcher takes the index by address, so the old position is
        // not relied on after the call.
        const int64_t now = vd_cluster_find_blocklet(c, hash.data());
        ASSERT_GE(now, 0);
        vd_cluster_get_blocklet_record(c, uint32_t(now), &record);
        // The mask leaves out the copy flag, which is why the copy row expects 0 although its flag
        // was set.
        EXPECT_EQ(record.flags & (C | X), t.flags_after);
        // For the repaired rows this shows that the repair wrote the right bytes; for the collided
        // ones, that the parsed bytes were not written over the stored ones. The corrupt flag is
        // cleared first so that the bytes themselves decide the read.
        if (t.flags & X) {
            // Whatever the flag says, the stored bytes are still the blocklet's own.
            vd_cluster_set_blocklet_flags(c, uint32_t(now), X, false);
            std::vector<uint8_t> back(stored[k].size());
            EXPECT_ZR_OK(vd_cluster_read_blocklet(c, log.log(), p.context, uint32_t(now),
                                                  back.data(), uint32_t(back.size())));
            EXPECT_TRUE(back == stored[k]);
        }
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    }
}

// The three ways a store asks for a parsed blocklet: the index's cached cycles, a bucket read
// (refused by a spent budget, which is counted), and the cluster cache's clusters.
TEST(VdBlockletMatcherParsed, CachedOnDiskAndInViewMatchers) {
    korvane_test::TempDir dir{"matcher_parsed_paths"};
    vd_test::log_capture log;
    korvane_test::component_pool p(dir.path());
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    std::mt19937_64 rng{111};
    std::vector<std::vector<uint8_t>> stored;
    for (int k = 0; k < 4; ++k)
        stored.push_back(random_bytes(rng, 5000));
    korvane_test::component_pool_stored where;
    ASSERT_ZR_OK(p.store(std::vector<uint8_t>(p.tag_width(), 0x33), stored, 0, &where));
    std::vector<uint8_t> fresh = random_bytes(rng, 5000);
    // Here the hash is computed from the bytes passed in, so it is a true one. The result points
    // into the caller's vector, hence the non-const reference and the need for that vector to
    // outlive it.
    auto parsed_of = [&](std::vector<uint8_t> &bytes) {
        vd_parsed_blocklet_t parsed{};
        parsed.data = bytes.data();
        parsed.blocklet_length = parsed.input_length = parsed.unfiltered_length =
            uint32_t(bytes.size());
        const auto h = p.hash_of(bytes);
        memcpy(parsed.hash.bytes, h.data(), h.size());
        return parsed;
    };
    vd_index_t *index = p.pool->index;
    vd_statistics_t *stats = p.pool->statistics;
    vd_blob_budget_t *spent = vd_blob_budget_create(1 << 20, 0, 0, VD_BLOB_BUDGET_MASK_ALL);
    zr_array_t *clusters = zr_array_create(sizeof(uint32_t));
    // A matcher that finds the blocklet hands its cluster over still checked out, and the caller
    // must check it in; after a miss there is none, so null is accepted.
    auto checked_in = [&](vd_cluster_t *c) {
        if (c != nullptr) {
            EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        }
    };

    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "stored" : "new");
        std::vector<uint8_t> &bytes = known ? stored[0] : fresh;
        vd_parsed_blocklet_t parsed = parsed_of(bytes);
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index, log.log(), parsed.hash.bytes, &lock);
        // Start values that are no expected answer; -5 differs from the -1 that means no blocklet,
        // so the miss below proves that -1 was written.
        uint32_t code = 9, collided = 9, skipped = 9;
        vd_cluster_t *held = nullptr;
        int64_t blocklet = -5;
        ASSERT_ZR_OK(vd_blocklet_matcher_match_parsed_cached(
            index, stats, p.view(), p.context, log.log(), nullptr, &parsed, 16, false, &lock, &code,
            &held, &blocklet, &collided, &skipped));
        if (known) {
            // This matcher answers with a code where 0 means found, the reverse of the matched
            // flag the other two give.
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(held != nullptr ? vd_cluster_get_number(held) : 0u, where.clusters[0]);
            EXPECT_GE(blocklet, 0);
        } else {
            EXPECT_NE(code, 0u);
            EXPECT_EQ(held, nullptr);
            EXPECT_EQ(blocklet, -1);
        }
        checked_in(held);
        // The cycle stays locked through the match and until the cluster is back.
        vd_index_unlock_cycle(index, log.log(), &lock);
    }

    {
        // The disk matcher reads buckets: what the index holds is written out first.
        ASSERT_ZR_OK(vd_index_save(index, log.log(), nullptr, 0));
        vd_parsed_blocklet_t parsed = parsed_of(stored[1]);
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(index, log.log(), parsed.hash.bytes, &lock);
        const int64_t denied = p.statistic(VD_STAT_BUDGET_DENIED_INDEX_BUCKET_READ);
        uint32_t matched = 9, collided = 9, skipped = 9;
        vd_cluster_t *held = nullptr;
        int64_t blocklet = -5;
        // A refused read is no error: matched 0 comes with skipped 1, which lets a caller tell
        // "not looked up" from "not there".
        ASSERT_ZR_OK(vd_blocklet_matcher_match_parsed_on_disk(
            index, stats, p.view(), p.context, log.log(), spent, &parsed, 16, false, &lock,
            &matched, &held, &blocklet, &collided, &skipped));
        EXPECT_EQ(matched, 0u);
        EXPECT_EQ(skipped, 1u);
        EXPECT_EQ(held, nullptr);
        EXPECT_EQ(p.statistic(VD_STAT_BUDGET_DENIED_INDEX_BUCKET_READ), denied + 1);
        // The same request under the same lock, now with no budget, finds the blocklet, so the
        // miss above came from the budget alone.
        ASSERT_ZR_OK(vd_blocklet_matcher_match_parsed_on_disk(
            index, stats, p.view(), p.context, log.log(), nullptr, &parsed, 16, false, &lock,
            &matched, &held, &blocklet, &collided, &skipped));
        EXPECT_EQ(matched, 1u);
        EXPECT_EQ(held != nullptr ? vd_cluster_get_number(held) : 0u, where.clusters[1]);
        checked_in(held);
        vd_index_unlock_cycle(index, log.log(), &lock);
    }

    {
        vd_parsed_blocklet_t parsed = parsed_of(stored[2]);
        uint32_t matched = 9, collided = 9, skipped = 9;
        vd_cluster_t *held = nullptr;
        int64_t blocklet = -5;
        // This matcher takes neither index nor cycle lock, and with compare true it also checks
        // the data.
        ASSERT_ZR_OK(vd_blocklet_matcher_match_parsed_in_view(
            stats, p.view(), p.context, log.log(), nullptr, clusters, &parsed, 16, true, &matched,
            &held, &blocklet, &collided, &skipped));
        EXPECT_EQ(matched, 1u);
        EXPECT_EQ(held != nullptr ? vd_cluster_get_number(held) : 0u, where.clusters[2]);
        checked_in(held);
        // Compressed parsed data is refused for a data comparison, not asserted.
        parsed.flags |= VD_PARSED_BLOCKLET_COMPRESSED;
        zr_errstack_t *error = vd_blocklet_matcher_match_parsed_in_view(
            stats, p.view(), p.context, log.log(), nullptr, clusters, &parsed, 16, true, &matched,
            &held, &blocklet, &collided, &skipped);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), 7u);
        zr_errstack_destroy(error);
    }
    zr_array_destroy(clusters);
    vd_blob_budget_destroy(spent);
}
