// Cluster headers: the tenure rule and the statistics of reference count changes, lookups by
// hash, placeholders and flag changes.
#include "engine/cluster/vd_cluster_header.h"

#include "engine/settings/vd_operation_statistics.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using vd_cluster_test::hash_of;
using vd_cluster_test::pool_setup;

// Drives cluster headers directly, without a header log, and checks what changes to reference
// counts, flags and placeholders do to blocklets, statistics, the modified mark and the warnings.
// Each fixture holds a fresh cluster 7 over its own settings and states, so changed settings or a
// suspect mark cannot pass from one case to the next. snapshot() and moved() turn the counters
// into a list of differences, which also shows a counter that moved when it should not have.
// Blocklets are addressed by index in the order they were added, until moving a placeholder shifts
// them.
struct header_fixture {
    pool_setup pool;
    vd_cluster_header_t *h;
    explicit header_fixture(std::initializer_list<std::pair<uint32_t, int64_t>> changes = {})
        : pool(changes) {
        h = vd_cluster_header_create(7, pool.settings, pool.states);
    }
    // The destructor body runs before the pool member is destroyed, so the header goes before the
    // settings and states it was made from.
    ~header_fixture() { vd_cluster_header_destroy(h); }
};

// The counters that snapshot() reads. A movement in a counter missing from this list goes
// unnoticed by the tests that use moved().
const uint32_t watched[] = {VD_STAT_BUDGET_LIMITED_BLOCKLETS,
                            VD_STAT_BUDGET_LIMITED_BYTES,
                            VD_STAT_COMPRESS_BLOCKLETS,
                            VD_STAT_COMPRESS_INPUT_BYTES,
                            VD_STAT_COMPRESS_OUTPUT_BYTES,
                            VD_STAT_DATA_BLOCKLETS,
                            VD_STAT_DATA_BYTES,
                            VD_STAT_DELETED_BLOCKLETS,
                            VD_STAT_DELETED_BYTES,
                            VD_STAT_DUPLICATE_BLOCKLETS,
                            VD_STAT_DUPLICATE_BYTES,
                            VD_STAT_SERIALISED_PRE_DATA_BYTES,
                            VD_STAT_SERIALISED_POST_DATA_BYTES,
                            VD_STAT_RESURRECTED_BLOCKLETS,
                            VD_STAT_TENURE_BLOCKLETS,
                            VD_STAT_TENURE_BYTES};

std::map<uint32_t, int64_t> snapshot(vd_statistics_t *s) {
    std::map<uint32_t, int64_t> out;
    for (uint32_t id : watched)
        out[id] = vd_statistics_get(s, id);
    return out;
}

// Keeps only the counters that changed, as after minus before: 5 then 4 gives -1, and an empty map
// means nothing moved. Both maps must hold the same ids, because at() throws for one that before
// lacks.
std::map<uint32_t, int64_t> moved(const std::map<uint32_t, int64_t> &before,
                                  const std::map<uint32_t, int64_t> &after) {
    std::map<uint32_t, int64_t> out;
    for (auto [id, v] : after)
        if (v != before.at(id))
            out[id] = v - before.at(id);
    return out;
}

// A blocklet of length 1000, second length 900, losing its last reference and gaining it back:
// the deduplication counters move by the same list both ways, by kind of blocklet.
TEST(VdClusterHeader, StatisticsOfABlockletBecomingUnreferencedAndBack) {
    // One kind of blocklet, with its flags, its serialised size and the movements expected when
    // its last reference goes.
    struct row {
        const char *what;
        uint32_t flags, serialised;
        std::map<uint32_t, int64_t> unreferenced;
    };
    // What every kind loses. The 900 is the second length; the 1004 is the length 1000 plus 4
    // bytes, and holds for the compressed row too, although that one is stored in 404.
    const std::map<uint32_t, int64_t> base = {{VD_STAT_DATA_BLOCKLETS, -1},
                                              {VD_STAT_DATA_BYTES, -900},
                                              {VD_STAT_SERIALISED_PRE_DATA_BYTES, -1004}};
    // Starts from a copy of base and sets the given entries in it; an id already in base would be
    // replaced, not summed.
    auto with = [&](std::map<uint32_t, int64_t> more) {
        auto out = base;
        for (auto [id, v] : more)
            out[id] = v;
        return out;
    };
    // The deleted and post data bytes follow the serialised size, 1004 or 404, while the duplicate
    // and budget limited bytes follow the second length, 900. The compressed row also gives back
    // its input of 1004 and its output of 404.
    const row rows[] = {
        {"plain", 0, 1004,
         with({{VD_STAT_DELETED_BLOCKLETS, 1},
               {VD_STAT_DELETED_BYTES, 1004},
               {VD_STAT_SERIALISED_POST_DATA_BYTES, -1004}})},
        {"compressed", VD_BLOCKLET_FLAG_COMPRESSED, 404,
         with({{VD_STAT_DELETED_BLOCKLETS, 1},
               {VD_STAT_DELETED_BYTES, 404},
               {VD_STAT_COMPRESS_BLOCKLETS, -1},
               {VD_STAT_COMPRESS_INPUT_BYTES, -1004},
               {VD_STAT_COMPRESS_OUTPUT_BYTES, -404},
               {VD_STAT_SERIALISED_POST_DATA_BYTES, -404}})},
        {"copy", VD_BLOCKLET_FLAG_COPY, 1004,
         with({{VD_STAT_DELETED_BLOCKLETS, 1},
               {VD_STAT_DELETED_BYTES, 1004},
               {VD_STAT_DUPLICATE_BLOCKLETS, -1},
               {VD_STAT_DUPLICATE_BYTES, -900},
               {VD_STAT_SERIALISED_POST_DATA_BYTES, -1004}})},
        {"budget limited", VD_BLOCKLET_FLAG_BUDGET_LIMITED, 1004,
         with({{VD_STAT_DELETED_BLOCKLETS, 1},
               {VD_STAT_DELETED_BYTES, 1004},
               {VD_STAT_BUDGET_LIMITED_BLOCKLETS, -1},
               {VD_STAT_BUDGET_LIMITED_BYTES, -900},
               {VD_STAT_SERIALISED_POST_DATA_BYTES, -1004}})},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        header_fixture f;
        vd_test::statistics_record stats;
        // Starts with two references, so the first decrement can show that only the step to zero
        // touches the counters.
        vd_cluster_header_add_blocklet(f.h, 1000, 900, 0, c.serialised, hash_of(1).data(), c.flags,
                                       2);
        vd_operation_statistics_t op;
        vd_operation_statistics_initialise(&op);
        auto before = snapshot(stats.s);
        EXPECT_EQ(vd_cluster_header_decrement_reference_count(stats.s, nullptr, f.h, 0, 1, &op),
                  1u);
        EXPECT_TRUE(moved(before, snapshot(stats.s)).empty()) << "2 to 1 moves nothing";
        // The snapshot from before the first decrement still serves here, as that step moved
        // nothing.
        EXPECT_EQ(vd_cluster_header_decrement_reference_count(stats.s, nullptr, f.h, 0, 1, &op),
                  0u);
        EXPECT_EQ(moved(before, snapshot(stats.s)), c.unreferenced);
        uint64_t post = c.flags & VD_BLOCKLET_FLAG_COMPRESSED ? 404 : 1004;
        // op went through both decrements yet holds 1004 just once, so only the one that reached
        // zero was recorded. Before is the uncompressed size, after is the size as stored.
        EXPECT_EQ(op.unique_bytes_before, 1004u);
        EXPECT_EQ(op.unique_bytes_after, post);
        EXPECT_EQ(op.valid, 1u);
        // Back to referenced: the same list the other way, and one resurrection.
        before = snapshot(stats.s);
        // Four references come back at once, but the counters move by one blocklet: they follow
        // the step away from zero, not the number of references.
        EXPECT_EQ(vd_cluster_header_increment_reference_count(stats.s, nullptr, f.h, 0, 4), 4u);
        auto back = c.unreferenced;
        // Bound by reference so that the signs change in the map itself. A deleted count of 1
        // becomes -1, for example, taking back what the decrement added.
        for (auto &[id, v] : back)
            v = -v;
        // Has no counterpart in the first list, so it is set after the signs are turned.
        back[VD_STAT_RESURRECTED_BLOCKLETS] = 1;
        EXPECT_EQ(moved(before, snapshot(stats.s)), back);
        EXPECT_EQ(vd_cluster_header_get_unreferenced_count(f.h), 0u);
    }
}

TEST(VdClusterHeader, TheTenureRule) {
    // Increments clamp at the threshold and count the blocklet tenured; tenured counts stay.
    {
        header_fixture f({{VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 10}});
        vd_test::statistics_record stats;
        vd_cluster_header_add_blocklet(f.h, 100, 90, 0, 104, hash_of(1).data(), 0, 8);
        // 8 + 5 would be 13, which is clamped to the threshold of 10.
        EXPECT_EQ(vd_cluster_header_increment_reference_count(stats.s, nullptr, f.h, 0, 5), 10u);
        EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_TENURE_BLOCKLETS), 1);
        // Tenured bytes count the second length, 90, not the length of 100.
        EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_TENURE_BYTES), 90);
        // Without tenure this would give 7. The count stays at 10, so a tenured blocklet never
        // becomes unreferenced this way.
        EXPECT_EQ(vd_cluster_header_decrement_reference_count(stats.s, nullptr, f.h, 0, 3, nullptr),
                  10u);
        EXPECT_EQ(vd_cluster_header_increment_reference_count(stats.s, nullptr, f.h, 0, 3), 10u);
        // Still 1: an increment of a blocklet that is already tenured does not count it again.
        EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_TENURE_BLOCKLETS), 1);
    }
    {
        header_fixture f;
        // With the default settings the count runs up to the top of 32 bits. 0xFFFFFFFD + 3 would
        // wrap round to 0 and make a heavily used blocklet look unreferenced; it has to stop at
        // 0xFFFFFFFF, and then stay there on a decrement.
        vd_cluster_header_add_blocklet(f.h, 100, 90, 0, 104, hash_of(1).data(), 0, 0xFFFFFFFD);
        EXPECT_EQ(vd_cluster_header_increment_reference_count(nullptr, nullptr, f.h, 0, 3),
                  0xFFFFFFFFu);
        EXPECT_EQ(vd_cluster_header_decrement_reference_count(nullptr, nullptr, f.h, 0, 1, nullptr),
                  0xFFFFFFFFu);
    }
    // A decrement past zero tenures the whole cluster and marks the counts suspect, once.
    {
        header_fixture f({{VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 50}});
        vd_test::log_capture log;
        // The counts are 0, 1 and 2. The offsets step by 104, the serialised size, so the
        // blocklets lie end to end.
        for (uint32_t i = 0; i < 3; ++i)
            vd_cluster_header_add_blocklet(f.h, 100, 90, 104 * i, 104, hash_of(0xAB + i).data(), 0,
                                           i);
        // Adding blocklets modifies the header, so the mark is cleared to let the check below see
        // the decrement's own effect.
        vd_cluster_header_set_clean(f.h);
        EXPECT_EQ(
            vd_cluster_header_decrement_reference_count(nullptr, log.log(), f.h, 1, 2, nullptr),
            50u);
        // Blocklets 0 and 2 were not part of the decrement but rise to 50 as well: one wrong count
        // puts all counts of the cluster in doubt.
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(vd_cluster_blocklets_get_reference_count(f.h->blocklets, i), 50u);
        EXPECT_EQ(vd_states_get(f.pool.states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1);
        EXPECT_TRUE(vd_cluster_header_is_modified(f.h));
        // One line for the blocklet and one for the untrusted counts. Taking the lines also
        // empties the capture, so the check on the second header sees only its own.
        EXPECT_EQ(log.take().size(), 2u);
        // A second header's impossible decrement logs its blocklet but not the untrusted line.
        vd_cluster_header_t *other = vd_cluster_header_create(8, f.pool.settings, f.pool.states);
        // This header shares the states of the first, where the suspect mark is already set; that
        // is why its decrement logs one line instead of two.
        vd_cluster_header_add_blocklet(other, 100, 90, 0, 104, hash_of(0xAC).data(), 0, 1);
        EXPECT_EQ(
            vd_cluster_header_decrement_reference_count(nullptr, log.log(), other, 0, 2, nullptr),
            50u);
        auto second = log.at(6);
        ASSERT_EQ(second.size(), 1u);
        // rfind with position 0 matches at the start of the line only.
        EXPECT_EQ(second[0].rfind("Cluster 8 contains a blocklet with hash ", 0), 0u);
        vd_cluster_header_destroy(other);
    }
}

TEST(VdClusterHeader, TheWarningsOfAnImpossibleDecrement) {
    header_fixture f({{VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 50}});
    vd_test::log_capture log;
    std::vector<uint8_t> hash(16, 0);
    // The first and last bytes are set so that the logged text shows the byte order, the full 16
    // bytes, and the leading zero of 01.
    hash[0] = 0xAB;
    hash[15] = 0x01;
    vd_cluster_header_add_blocklet(f.h, 100, 90, 0, 104, hash.data(), 0, 1);
    vd_cluster_header_decrement_reference_count(nullptr, log.log(), f.h, 0, 2, nullptr);
    // Both lines appear because this fixture has new states, in which the counts are not yet
    // suspect.
    EXPECT_EQ(log.at(6),
              (std::vector<std::string>{
                  "Cluster 7 contains a blocklet with hash ab000000000000000000000000000001, "
                  "whose reference count was too low. Reference count was 1, decrement was 2. "
                  "Fixed.",
                  "Cluster blocklet reference counts are now untrusted. It is possible data loss "
                  "has already occurred and there is a risk of future data loss until a "
                  "\"blocklet_references\" or \"blocklet_references_online\" verify is "
                  "completed."}));
}

TEST(VdClusterHeader, EdgeCases) {
    header_fixture f;
    vd_test::statistics_record stats;
    vd_cluster_header_add_blocklet(f.h, 100, 100, 0, 104, hash_of(1).data(), 0, 3);
    vd_cluster_header_set_clean(f.h);
    // The same count again: no statistics, still clean.
    vd_cluster_header_set_reference_count(f.h, nullptr, stats.s, 0, 3, nullptr);
    EXPECT_FALSE(vd_cluster_header_is_modified(f.h));
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DATA_BLOCKLETS), 0);
    // A key hit whose full hash differs is not found.
    EXPECT_EQ(vd_cluster_header_find_blocklet(f.h, hash_of(1).data()), 0);
    // Same key as the stored blocklet but different remaining bytes. The lookup by key alone
    // accepts such a hit, so its callers must be content with a match on the key.
    EXPECT_EQ(vd_cluster_header_find_blocklet(f.h, hash_of(1, 16, 0x5B).data()), -1);
    EXPECT_EQ(vd_cluster_header_find_blocklet_by_key(f.h, 1), 0);
    EXPECT_EQ(vd_cluster_header_find_blocklet_by_key(f.h, 2), -1);
    // Two bits of which one is set: nothing changes.
    vd_cluster_header_change_blocklet_flags(f.h, 0, VD_BLOCKLET_FLAG_COPY, true);
    // Cleared after the flag was set, so the check for an unmodified header covers only the next
    // call.
    vd_cluster_header_set_clean(f.h);
    vd_cluster_header_change_blocklet_flags(
        f.h, 0, VD_BLOCKLET_FLAG_COPY | VD_BLOCKLET_FLAG_DUPLICATED, true);
    EXPECT_EQ(vd_cluster_blocklets_get_flags(f.h->blocklets, 0), VD_BLOCKLET_FLAG_COPY);
    EXPECT_FALSE(vd_cluster_header_is_modified(f.h));
    // Clearing does act when just one of the two bits is set, unlike setting, and it marks the
    // header as modified.
    vd_cluster_header_change_blocklet_flags(
        f.h, 0, VD_BLOCKLET_FLAG_COPY | VD_BLOCKLET_FLAG_DUPLICATED, false);
    EXPECT_EQ(vd_cluster_blocklets_get_flags(f.h->blocklets, 0), 0u);
    EXPECT_EQ(vd_cluster_header_get_modified_type(f.h), VD_CLUSTER_MODIFIED_HEADER);

    // Placeholders: the last one stays; a middle one moves behind the others, keys follow.
    vd_cluster_header_add_placeholder(f.h, 50, 50, 104, hash_of(2).data(), 0, 1);
    // In and out: the placeholder's index goes in and its new index comes back.
    uint32_t i = 1;
    vd_cluster_header_move_placeholder_to_end(f.h, &i);
    EXPECT_EQ(i, 1u);
    EXPECT_EQ(vd_cluster_header_find_blocklet_by_key(f.h, 2), 1);
    // The placeholder at index 1 has offset 104 and this blocklet starts there too, since a
    // placeholder takes up no room in the body.
    vd_cluster_header_add_blocklet(f.h, 10, 10, 104, 14, hash_of(3).data(), 0, 1);
    vd_cluster_header_add_blocklet(f.h, 20, 20, 118, 24, hash_of(4).data(), 0, 1);
    // Taking the mark also resets it, so the later check shows whether the move itself raised it.
    vd_cluster_blocklets_take_corrupt_changed(f.h->blocklets);
    vd_cluster_header_move_placeholder_to_end(f.h, &i);
    EXPECT_EQ(i, 3u);
    EXPECT_EQ(vd_cluster_header_find_blocklet_by_key(f.h, 2), 3);
    // The two blocklets behind the placeholder each move down by one, from 2 to 1 and from 3 to 2.
    // The key map has to follow, or lookups would return a neighbour.
    EXPECT_EQ(vd_cluster_header_find_blocklet_by_key(f.h, 3), 1);
    EXPECT_EQ(vd_cluster_header_find_blocklet_by_key(f.h, 4), 2);
    // The placeholder takes the offset where the data now before it ends: 118 + 24 = 142.
    EXPECT_EQ(vd_cluster_blocklets_get_offset(f.h->blocklets, 3), 142u);
    EXPECT_TRUE(vd_cluster_blocklets_is_placeholder(f.h->blocklets, 3));
    EXPECT_FALSE(vd_cluster_blocklets_take_corrupt_changed(f.h->blocklets));
    EXPECT_EQ(vd_cluster_header_get_cluster_flags(f.h), 16u);

    // The corrupt blocklet merged against a header without it is a change.
    vd_cluster_header_t *previous = vd_cluster_header_create(7, f.pool.settings, f.pool.states);
    vd_cluster_header_merge_corrupt_changed(f.h, previous);
    EXPECT_TRUE(vd_cluster_header_take_corrupt_changed(f.h));
    // Now both headers hold the same corrupt blocklet, so merging again must not report a change.
    vd_cluster_header_copy(previous, f.h);
    vd_cluster_header_merge_corrupt_changed(f.h, previous);
    EXPECT_FALSE(vd_cluster_header_take_corrupt_changed(f.h));
    vd_cluster_header_destroy(previous);
}

} // namespace
