// Statistics recomputed from a cluster holding every kind of blocklet and from BLOB instances
// with each flag that counts, against sums worked out by hand; the correction carrying over
// what other work counted meanwhile; a whole pass over a pool whose counters were damaged; and
// several instances under one tag, each counted as the store counts it.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/maintenance/vd_verify_statistics.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using bytes = std::vector<uint8_t>;

// Each byte is the low eight bits of one draw, so n bytes move the generator on by n steps. The
// tests seed it with fixed numbers, which makes a run repeatable, while two calls on the same
// generator still give different contents.
bytes random_bytes(std::mt19937_64 &rng, uint32_t n) {
    bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Picks up both the line for a corrected statistic and the closing line with their number, since
// both contain "Fixed.". One wrong statistic therefore gives two lines, three give four, and none
// gives an empty list.
std::vector<std::string> fixed_lines(const vd_test::log_capture &log) {
    std::vector<std::string> out;
    for (const auto &m : log.all())
        if (m.text.find("Fixed.") != std::string::npos)
            out.push_back(m.text);
    return out;
}

// Owns one statistics record for the length of a scope. Creation is checked with EXPECT because
// gtest's ASSERT returns from the function, which a constructor does not allow. It must not be
// copied, as both copies would destroy the same record.
struct stats_record {
    vd_statistics_t *s = nullptr;
    stats_record() { EXPECT_ZR_OK(vd_statistics_create(&s)); }
    ~stats_record() { vd_statistics_destroy(s); }
};

} // namespace

TEST(VdVerifyStatistics, ClusterAndBlobSumsAgainstHandCounts) {
    korvane_test::TempDir dir{"verify_statistics"};
    vd_test::log_capture log;
    // The two thresholds decide which rows below count as tenured. At 3 the blocklet with three
    // references qualifies and the one with two does not; at 2 the BLOB instances with 3, 2 and 2
    // references qualify.
    korvane_test::component_pool p(dir.path(), {{VD_SETTING_COMPRESSION_FUNCTION, 7},
                                                {VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 3},
                                                {VD_SETTING_BLOB_TENURE_THRESHOLD, 2}});
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    vd_settings_t *settings = vd_vollerand_get_settings(p.pool);

    // One blocklet of each kind: (length, reference count, flags, compressible).
    struct kind {
        uint32_t length;
        uint32_t references;
        uint32_t flags;
        bool compressible;
    };
    // A row's position is the blocklet's index in the cluster, which is why records 5 and 6 are
    // read back below as the two compressed ones. Rows 0 and 6 are deleted because their reference
    // count is 0; no flag says so.
    const kind kinds[] = {
        {1000, 0, 0, false},                               // deleted
        {2000, 1, VD_BLOCKLET_FLAG_DUPLICATED, false},     // duplicate
        {3000, 3, 0, false},                               // tenured
        {4000, 2, VD_BLOCKLET_FLAG_META_DATA, false},      // filtered
        {5000, 1, VD_BLOCKLET_FLAG_BUDGET_LIMITED, false}, // budget limited
        {6000, 1, 0, true},                                // compressed
        {7000, 0, 0, true},                                // compressed and deleted
    };
    std::mt19937_64 rng{129};
    vd_cluster_t *c = vd_cluster_create(77, true, settings, vd_vollerand_get_states(p.pool));
    for (const kind &k : kinds) {
        // A run of one letter shrinks under compression and random bytes do not, so this choice
        // settles which blocklets end up compressed.
        bytes b = k.compressible ? bytes(k.length, 'k') : random_bytes(rng, k.length);
        ASSERT_EQ(vd_cluster_add_blocklet(c, nullptr, p.compressor, b.data(), k.length, k.length,
                                          p.hash_of(b).data(), k.flags, k.references, nullptr),
                  1);
    }
    // The disk statistic is expected to show exactly this figure, not the sum of the blocklets
    // added above.
    vd_cluster_set_stored_body_length(c, 40960);
    vd_cluster_blocklet_t r5{}, r6{};
    vd_cluster_get_blocklet_record(c, 5, &r5);
    vd_cluster_get_blocklet_record(c, 6, &r6);
    // The compression sums below hold only if the cluster really compressed these two, so the test
    // stops here otherwise. Their stored lengths depend on the compressor and are taken from the
    // records instead of being written as constants.
    ASSERT_NE(r5.flags & VD_BLOCKLET_FLAG_COMPRESSED, 0u);
    ASSERT_NE(r6.flags & VD_BLOCKLET_FLAG_COMPRESSED, 0u);
    // Has to be read while the cluster still exists; it is destroyed before the expected values
    // are put together.
    const int64_t out5 = vd_cluster_blocklets_get_compressed_length(vd_cluster_get_blocklets(c), 5);
    stats_record r;
    vd_verify_add_cluster_statistics(c, nullptr, settings, r.s);
    vd_cluster_destroy(c);

    // Stored sizes run 4 bytes above the blocklet's length, hence 1004 for the deleted 1000. Data
    // covers the five blocklets with references: 2000 + 3000 + 4000 + 5000 + 6000 = 20000.
    // Filtered counts per reference, so 4000 held twice gives 2 and 8000, while the tenured 3000
    // counts once despite its three references. The plain compression sums take the live blocklet
    // 5 alone; the totals add the deleted blocklet 6.
    const std::pair<uint32_t, int64_t> expected[] = {
        {VD_STAT_DELETED_BLOCKLETS, 2},
        {VD_STAT_DELETED_BYTES, 1004 + r6.serialised_length},
        {VD_STAT_DELETED_CLUSTERS, 1},
        {VD_STAT_DUPLICATE_BLOCKLETS, 1},
        {VD_STAT_DUPLICATE_BYTES, 2000},
        {VD_STAT_TENURE_BLOCKLETS, 1},
        {VD_STAT_TENURE_BYTES, 3000},
        {VD_STAT_DATA_BLOCKLETS, 5},
        {VD_STAT_DATA_BYTES, 20000},
        {VD_STAT_FILTERED_BLOCKLETS, 2},
        {VD_STAT_FILTERED_BYTES, 8000},
        {VD_STAT_DISK, 40960},
        {VD_STAT_BUDGET_LIMITED_BYTES, 5000},
        {VD_STAT_BUDGET_LIMITED_BLOCKLETS, 1},
        {VD_STAT_COMPRESS_INPUT_BYTES, 6004},
        {VD_STAT_COMPRESS_OUTPUT_BYTES, out5},
        {VD_STAT_COMPRESS_BLOCKLETS, 1},
        {VD_STAT_COMPRESS_TOTAL_INPUT_BYTES, 6004 + 7004},
        {VD_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, r5.serialised_length + r6.serialised_length},
        {VD_STAT_COMPRESS_TOTAL_BLOCKLETS, 2},
        {VD_STAT_SERIALISED_PRE_DATA_BYTES, 2004 + 3004 + 4004 + 5004 + 6004},
        {VD_STAT_SERIALISED_POST_DATA_BYTES, 2004 + 3004 + 4004 + 5004 + out5},
    };
    for (auto [id, value] : expected)
        EXPECT_EQ(vd_statistics_get(r.s, id), value) << id;

    // BLOB instances: (flags, references, blocklets of 1000 bytes).
    struct instance {
        uint32_t flag;
        uint32_t references;
        uint32_t blocklets;
    };
    // In the input sums an instance weighs as often as it is referenced: 4 blocklets with 2
    // references add 8 blocklets and 8000 bytes. The five rows come to 18000 bytes, 18 blocklets
    // and 9 BLOBs. Filtered BLOBs follow the same rule and give 3, while tenured BLOBs count once
    // per instance.
    const instance instances[] = {
        {0, 1, 2},
        {VD_BLOB_FLAG_FILTERED, 3, 1},
        {VD_BLOB_FLAG_FULL_HASH, 2, 1},
        {VD_BLOB_FLAG_BUDGET_LIMITED, 1, 3},
        {VD_BLOB_FLAG_NEW_STATS, 2, 4},
    };
    stats_record b;
    for (const instance &in : instances) {
        vd_blob_t *blob = nullptr;
        ASSERT_ZR_OK(vd_blob_tree_create_blob(vd_vollerand_get_blob_tree(p.pool), log.log(), 8,
                                              false, &blob));
        for (uint32_t i = 0; i < in.blocklets; ++i) {
            // The first byte is the blocklet's number, so the hashes within one BLOB differ. The
            // test stores no data under them.
            const uint8_t hash[8] = {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7};
            ASSERT_ZR_OK(vd_blob_add_blocklet(blob, 1000ull * i, 1 + i % 2, 0, hash, 8, 1000, 1000,
                                              0x02, log.log()));
        }
        vd_blob_set_references(blob, log.log(), in.references, in.references);
        // Each instance gets the same numbers, so differences in what they add come from their
        // flags, references and sizes.
        vd_blob_set_cluster_statistics(blob, log.log(), 2, 1, 2);
        // A BLOB made today carries new statistics; the older kind is counted without them.
        vd_blob_set_flag(blob, log.log(), VD_BLOB_FLAG_NEW_STATS, false);
        // Has to follow the clearing above: the last row's flag is the very one just cleared, and
        // in the other order that instance would be counted as the older kind.
        if (in.flag != 0)
            vd_blob_set_flag(blob, log.log(), in.flag, true);
        vd_verify_add_blob_statistics(blob, log.log(), settings, b.s);
        vd_blob_destroy(blob);
    }
    // The 8000 non-linear bytes are the new-stats instance alone, 4000 for each of its two
    // references; the 10000 input bytes of the other four do not appear there.
    const std::pair<uint32_t, int64_t> blob_expected[] = {
        {VD_STAT_INPUT_BYTES, 2000 * 1 + 1000 * 3 + 1000 * 2 + 3000 * 1 + 4000 * 2},
        {VD_STAT_INPUT_BLOCKLETS, 2 * 1 + 1 * 3 + 1 * 2 + 3 * 1 + 4 * 2},
        {VD_STAT_INPUT_BLOBS, 1 + 3 + 2 + 1 + 2},
        {VD_STAT_TENURE_BLOBS, 3}, // two references or more
        {VD_STAT_FILTERED_BLOBS, 3},
        {VD_STAT_BUDGET_LIMITED_BLOBS, 1},
        {vd_statistics_blob_size_index(4000), 2},
        {VD_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, 2 * 4000},
        {VD_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, 0},
    };
    for (auto [id, value] : blob_expected)
        EXPECT_EQ(vd_statistics_get(b.s, id), value) << id;
    // Only the new-stats instance counts its fragmentation.
    int64_t fragmentation = 0;
    // Which of the 220 counters is raised is left open; the check needs only a sum above zero.
    for (uint32_t k = 0; k < 220; ++k)
        fragmentation += vd_statistics_get(b.s, VD_STAT_FRAGMENTATION + k);
    EXPECT_GT(fragmentation, 0);
    ASSERT_ZR_OK(p.close());
}

TEST(VdVerifyStatistics, CorrectionCarriesOverWhatOtherWorkCounted) {
    struct row {
        const char *name;
        int64_t live, saved, recomputed; // of VD_STAT_DATA_BYTES
        int64_t after;
        size_t lines; // "Fixed." lines
    };
    // The corrected value is the recomputed one plus whatever the live counter gained since it was
    // saved: in the last row 90 + (105 - 100) = 95. In the third row 100 + 5 equals the live 105,
    // so nothing is changed or logged.
    const row rows[] = {
        {"right", 100, 100, 100, 100, 0},
        {"one wrong", 100, 100, 70, 70, 2},
        {"raised by 5 meanwhile", 105, 100, 100, 105, 0},
        {"raised meanwhile and wrong", 105, 100, 90, 95, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vd_test::log_capture log;
        stats_record live, saved, recomputed;
        for (auto [rec, v] : {std::pair{live.s, r.live}, std::pair{saved.s, r.saved},
                              std::pair{recomputed.s, r.recomputed}}) {
            vd_statistics_set(rec, nullptr, VD_STAT_DATA_BYTES, v);
            vd_statistics_set(rec, nullptr, VD_STAT_BLOB_SIZE + 3, 9); // agreed everywhere
        }
        // The saved record comes before the live one, and the result is written into the live one.
        // All are of the same type, so swapped arguments would still compile.
        vd_verify_fix_statistics(log.log(), saved.s, live.s, recomputed.s);
        EXPECT_EQ(vd_statistics_get(live.s, VD_STAT_DATA_BYTES), r.after);
        EXPECT_EQ(vd_statistics_get(live.s, VD_STAT_BLOB_SIZE + 3), 9);
        const auto lines = fixed_lines(log);
        ASSERT_EQ(lines.size(), r.lines);
        if (r.lines != 0) {
            // The "was" figure is the live value at the time of the correction, not the saved one:
            // the last row reads "was 105 should be 95".
            EXPECT_EQ(lines[0], "Statistic VD_STAT_DATA_BYTES was " + std::to_string(r.live) +
                                    " should be " + std::to_string(r.after) + ". Fixed.");
            EXPECT_EQ(lines[1], "1 statistics were incorrect. Fixed.");
        }
    }
}

TEST(VdVerifyStatistics, APassPutsDamagedCountersBackAndFlushesThem) {
    korvane_test::TempDir dir{"verify_statistics_pass"};
    vd_test::log_capture log;
    korvane_test::component_pool p(dir.path());
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    std::mt19937_64 rng{7395};
    std::vector<bytes> blocklets;
    for (int i = 0; i < 6; ++i)
        blocklets.push_back(random_bytes(rng, 4000 + 1000 * i));
    ASSERT_ZR_OK(p.store(bytes(p.tag_width(), 1), blocklets));
    // Shares one blocklet with the first tag, so 6 + 2 blocklets handed over leave 7 stored, the
    // count expected below.
    ASSERT_ZR_OK(p.store(bytes(p.tag_width(), 2), {blocklets[1], random_bytes(rng, 3000)}));

    // The first pass settles what the test's store does not count; the second finds nothing.
    ASSERT_ZR_OK(vd_verify_statistics(p.pool, p.log, nullptr, p.view()));
    const int64_t data_bytes = p.statistic(VD_STAT_DATA_BYTES);
    const int64_t input_blobs = p.statistic(VD_STAT_INPUT_BLOBS);
    const int64_t data_blocklets = p.statistic(VD_STAT_DATA_BLOCKLETS);
    EXPECT_EQ(input_blobs, 2);
    EXPECT_EQ(data_blocklets, 7);
    log.clear();
    ASSERT_ZR_OK(vd_verify_statistics(p.pool, p.log, nullptr, p.view()));
    EXPECT_TRUE(fixed_lines(log).empty());

    vd_statistics_t *live = vd_vollerand_get_statistics(p.pool);
    vd_statistics_set(live, nullptr, VD_STAT_DATA_BYTES, data_bytes + 1000);
    vd_statistics_set(live, nullptr, VD_STAT_INPUT_BLOBS, 0);
    vd_statistics_set(live, nullptr, VD_STAT_DATA_BLOCKLETS, 99);
    log.clear();
    ASSERT_ZR_OK(vd_verify_statistics(p.pool, p.log, nullptr, p.view()));
    const auto lines = fixed_lines(log);
    // One line for each of the three damaged counters and the closing line, which comes last at
    // index 3. The log was cleared before the pass, so earlier lines cannot add to this.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "3 statistics were incorrect. Fixed.");
    // Put back, and written to the statistics file.
    stats_record file;
    // Loaded into a record of its own and before the pool is closed, so the values compared are
    // those the pass itself wrote, not the live ones or what closing might write.
    ASSERT_ZR_OK(vd_statistics_load(file.s, log.log(), p.pool->statistics_file));
    for (auto [id, value] :
         {std::pair{VD_STAT_DATA_BYTES, data_bytes}, std::pair{VD_STAT_INPUT_BLOBS, input_blobs},
          std::pair{VD_STAT_DATA_BLOCKLETS, data_blocklets}}) {
        EXPECT_EQ(p.statistic(id), value) << id;
        EXPECT_EQ(vd_statistics_get(file.s, id), value) << id;
    }
    ASSERT_ZR_OK(p.close());
}

TEST(VdVerifyStatistics, EveryInstanceOfATagIsABlobAsTheStoreCountsIt) {
    korvane_test::TempDir dir{"verify_statistics_instances"};
    vd_test::log_capture log;
    korvane_test::component_pool p(dir.path());
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    std::mt19937_64 rng{7490};
    // The generator is captured by reference and moves on with each call, so asking twice for the
    // same lengths gives different blocklets.
    auto blocklets = [&](std::initializer_list<uint32_t> lengths) {
        std::vector<bytes> out;
        for (uint32_t n : lengths)
            out.push_back(random_bytes(rng, n));
        return out;
    };
    // Tag 1 twice (other blocklets of the same lengths: filed beside the first copy), between
    // tags 0 and 2 with one instance each, so that the walk meets tag 1's copies in a row
    // after another tag and before a third.
    ASSERT_ZR_OK(p.store(bytes(p.tag_width(), 0), blocklets({1000})));
    ASSERT_ZR_OK(p.store(bytes(p.tag_width(), 1), blocklets({2000, 3000})));
    ASSERT_ZR_OK(p.store(bytes(p.tag_width(), 1), blocklets({2000, 3000})));
    ASSERT_ZR_OK(p.store(bytes(p.tag_width(), 2), blocklets({4000})));
    ASSERT_EQ(p.statistic(VD_STAT_DATA_BLOBS), 4) << "the store counts each record it files";

    stats_record r;
    ASSERT_ZR_OK(vd_verify_blob_statistics(p.pool, log.log(), nullptr, r.s));
    // Tag 1 counts in full for both copies. Were they taken as one BLOB, the figures would be 3
    // BLOBs, 4 blocklets and 10000 bytes instead of 4, 6 and 15000.
    const std::pair<uint32_t, int64_t> expected[] = {
        {VD_STAT_DATA_BLOBS, 4},
        {VD_STAT_INPUT_BLOBS, 4},
        {VD_STAT_INPUT_BLOCKLETS, 1 + 2 + 2 + 1},
        {VD_STAT_INPUT_BYTES, 1000 + 5000 + 5000 + 4000},
    };
    for (auto [id, value] : expected)
        EXPECT_EQ(vd_statistics_get(r.s, id), value) << id;

    // So a whole pass leaves the store's count alone.
    log.clear();
    ASSERT_ZR_OK(vd_verify_statistics(p.pool, p.log, nullptr, p.view()));
    // Other statistics may be corrected in this pass, so only lines naming this one are refused.
    // The space after the name keeps a longer name with the same beginning from matching.
    for (const std::string &line : fixed_lines(log))
        EXPECT_EQ(line.find("VD_STAT_DATA_BLOBS "), std::string::npos) << line;
    EXPECT_EQ(p.statistic(VD_STAT_DATA_BLOBS), 4);
    ASSERT_ZR_OK(p.close());
}
