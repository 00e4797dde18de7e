// The VNP4 hash matcher on the in-memory pool's clusters: what a run of blocklets of one cluster
// costs, and each kind of entry it meets.
#include "engine/vnp/vd_vnp4_hash_matcher.h"

#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "filters/signature/signature.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// n blocklets of 100 bytes, each filled with its own number.
std::vector<korvane_test::memory_blocklet> blocklets(korvane_test::memory_pool &pool, uint32_t n) {
    std::vector<korvane_test::memory_blocklet> out;
    sgf_t *h = sgf_create(int32_t(vd_settings_get_signature_function(pool.settings)));
    for (uint32_t i = 0; i < n; i++) {
        korvane_test::memory_blocklet m;
        // Every byte is the low byte of i, then byte 0 takes the next eight bits, so that numbers
        // 256 apart still differ: 1 gives 0, 1, 1 and so on, 257 gives 1, 1, 1. Equal bytes would
        // hash alike.
        m.bytes.assign(100, uint8_t(i));
        m.bytes[0] = uint8_t(i >> 8);
        uint8_t digest[32];
        sgf_hash_buffer(h, m.bytes.data(), 100, digest);
        vd_parsed_blocklet_initialise_valid(&m.record, nullptr, 100, 0, 100, 100, 0, 0, 0, digest,
                                            sgf_width(h));
        out.push_back(m);
    }
    sgf_destroy(h);
    return out;
}

// A menu as the matcher takes it: entry i and result i belong together, so both arrays grow in
// step. The destructor frees both arrays, so a menu must not be copied.
struct menu {
    zr_array_t *entries = zr_array_create(sizeof(vd_parsed_blocklet_t));
    zr_array_t *results = zr_array_create(sizeof(vd_vnp4_menu_result_t));
    ~menu() {
        zr_array_destroy(entries);
        zr_array_destroy(results);
    }
    void add(const vd_parsed_blocklet_t &b, uint32_t code = VNP4_RESULT_NEEDED,
             uint32_t value = 0) {
        // The entry is a copy without a data pointer, which leaves the matcher the record's own
        // fields to go by.
        vd_parsed_blocklet_t copy = b;
        copy.data = nullptr;
        zr_array_append(entries, &copy);
        vd_vnp4_menu_result_t r{code, value};
        zr_array_append(results, &r);
    }
    vd_vnp4_menu_result_t result(uint32_t i) const {
        return *static_cast<vd_vnp4_menu_result_t *>(zr_array_get(results, i));
    }
};

vd_vollerand_t *pool_handle(korvane_test::memory_pool &pool) {
    return reinterpret_cast<vd_vollerand_t *>(pool.session());
}

TEST(Vnp4HashMatcher, ARunOfOneClusterCostsOneIndexLookUp) {
    korvane_test::memory_pool pool;
    const auto stored = blocklets(pool, 100); // clusters 1 (64 blocklets) and 2 (36)
    pool.put_blob("blob", stored);
    vd_vnp4_hash_matcher_t *matcher = vd_vnp4_hash_matcher_create(pool.table(), pool.session());
    menu first;
    // Blocklets 0 to 39 all lie in cluster 1, so one look-up for the first has to answer the other
    // 39 too.
    for (uint32_t i = 0; i < 40; i++)
        first.add(stored[i].record);
    ASSERT_ZR_OK(vd_vnp4_hash_matcher_match(matcher, nullptr, pool_handle(pool), first.entries, 0,
                                            first.results));
    for (uint32_t i = 0; i < 40; i++) {
        EXPECT_EQ(first.result(i).code, VNP4_RESULT_PRESENT) << i;
        EXPECT_EQ(first.result(i).value, 1u) << i;
    }
    EXPECT_EQ(pool.index_lookups, 1u);
    EXPECT_EQ(pool.clusters_out, 0u); // given back at the end of the call
    // The next menu runs on into the second cluster: one more look-up there, none after it.
    menu second;
    // Entries 40 to 63 are still in cluster 1 and 64 to 99 in cluster 2, so the run crosses the
    // boundary after 24 entries.
    for (uint32_t i = 40; i < 100; i++)
        second.add(stored[i].record);
    ASSERT_ZR_OK(vd_vnp4_hash_matcher_match(matcher, nullptr, pool_handle(pool), second.entries, 0,
                                            second.results));
    for (uint32_t i = 0; i < 60; i++)
        EXPECT_EQ(second.result(i).value, i + 40 < 64 ? 1u : 2u) << i;
    // The counter runs on from the first call. A total of 2 means that the 24 entries of cluster 1
    // cost no new look-up, although the cluster was given back between the calls.
    EXPECT_EQ(pool.index_lookups, 2u);
    EXPECT_EQ(pool.clusters_out, 0u);
    EXPECT_EQ(pool.cycles_locked, 0u);
    vd_vnp4_hash_matcher_destroy(matcher);
}

TEST(Vnp4HashMatcher, EachKindOfEntry) {
    struct row {
        const char *name;
        uint32_t cluster_flags;
        int32_t length_change;
        uint16_t blocklet_flags;
        // A row that starts as present must come out untouched. Such a row and the pattern row
        // expect no look-up, as both are settled before the index is asked.
        uint32_t given; // the result before matching
        bool unknown;   // a hash the pool lacks
        uint32_t code;
        uint32_t value;
        uint32_t lookups;
    } rows[] = {
        {"held", 0, 0, 0, VNP4_RESULT_NEEDED, false, VNP4_RESULT_PRESENT, 1, 1},
        {"held under another length", 0, 1, 0, VNP4_RESULT_NEEDED, false, VNP4_RESULT_NEEDED, 0, 1},
        {"flagged 0x1", 0x1, 0, 0, VNP4_RESULT_NEEDED, false, VNP4_RESULT_NEEDED, 0, 1},
        {"flagged 0x2: a corrupt copy", 0x2, 0, 0, VNP4_RESULT_NEEDED, false, VNP4_RESULT_CORRUPT,
         1, 1},
        {"a pattern blocklet", 0, 0, VD_PARSED_BLOCKLET_PATTERN, VNP4_RESULT_NEEDED, false,
         VNP4_RESULT_PRESENT, 0, 0},
        {"already present (in flight)", 0, 0, 0, VNP4_RESULT_PRESENT, false, VNP4_RESULT_PRESENT,
         77, 0},
        {"not held", 0, 0, 0, VNP4_RESULT_NEEDED, true, VNP4_RESULT_NEEDED, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new pool for each row starts the counters at zero and keeps one row's cluster flags
        // from the next.
        korvane_test::memory_pool pool;
        const auto stored = blocklets(pool, 3);
        // The third blocklet is left out, so its hash is the one the pool lacks.
        pool.put_blob("blob", {stored[0], stored[1]});
        // The flags go on the pool's stored copy, not on the entry, so the matcher can learn of
        // them only through its look-up.
        pool.blocklets[korvane_test::memory_pool::key(&stored[1].record)].cluster_flags =
            r.cluster_flags;
        vd_parsed_blocklet_t entry = r.unknown ? stored[2].record : stored[1].record;
        // The hash stays as it is: a change of 1 asks for 101 bytes under the hash of a 100-byte
        // blocklet, which must not count as held.
        entry.blocklet_length += r.length_change;
        entry.flags |= r.blocklet_flags;
        menu m;
        // The value 77 is no cluster of this pool, so finding it afterwards shows that the matcher
        // left the result alone.
        m.add(entry, r.given, r.given == VNP4_RESULT_PRESENT ? 77 : 0);
        vd_vnp4_hash_matcher_t *matcher = vd_vnp4_hash_matcher_create(pool.table(), pool.session());
        ASSERT_ZR_OK(vd_vnp4_hash_matcher_match(matcher, nullptr, pool_handle(pool), m.entries, 0,
                                                m.results));
        vd_vnp4_hash_matcher_destroy(matcher);
        EXPECT_EQ(m.result(0).code, r.code);
        EXPECT_EQ(m.result(0).value, r.value);
        EXPECT_EQ(pool.index_lookups, r.lookups);
        EXPECT_EQ(pool.clusters_out, 0u);
    }
}

} // namespace
