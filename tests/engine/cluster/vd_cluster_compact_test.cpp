// Compaction and truncation: what moves, what stays as compacted records, the statistics, and
// a seeded run compacting random unreferenced sets whose kept blocklets must read back whole.
#include "engine/cluster/vd_cluster_compact.h"

#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/settings/vd_statistics.h"
#include "filters/compress/compress.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_md5.h"

#include <gtest/gtest.h>

namespace {

using vd_cluster_test::compressible;
using vd_cluster_test::pool_setup;

// A cluster with reference counting on, plus a copy of the data put into it. With compression 0
// the compressor stays null and blocklets are stored raw, at four bytes more than their length:
// 400 bytes take 404.
struct compact_fixture {
    pool_setup pool;
    vd_cluster_t *c;
    compress_t *compressor = nullptr;
    std::vector<std::vector<uint8_t>> data;
    vd_test::statistics_record stats;
    explicit compact_fixture(int64_t compression)
        : pool({{VD_SETTING_COMPRESSION_FUNCTION, compression},
                {VD_SETTING_REFERENCE_COUNTING, 1}}) {
        c = vd_cluster_create(4, true, pool.settings, pool.states);
        if (compression != 0)
            compressor = compress_create(COMPRESS_LZ_JB, 2);
    }
    ~compact_fixture() {
        if (compressor != nullptr)
            compress_destroy(compressor);
        vd_cluster_destroy(c);
    }
    // Adds one blocklet with a single reference and expects the answer 1. The bytes move into data
    // only after the cluster has read them, so data[i] is the i-th blocklet added, even once
    // compaction has shifted the indexes.
    void add(std::vector<uint8_t> d) {
        uint8_t hash[16];
        sf_md5_buffer(d.data(), static_cast<uint32_t>(d.size()), hash);
        ASSERT_EQ(vd_cluster_add_blocklet(c, stats.s, compressor, d.data(),
                                          static_cast<uint32_t>(d.size()),
                                          static_cast<uint32_t>(d.size()), hash, 0, 1, nullptr),
                  1);
        data.push_back(std::move(d));
    }
    // Sets the count directly, without the statistics record, so the deleted figures do not rise
    // here. The tests therefore compare differences around the compaction, not absolute values.
    void unreference(uint32_t i) {
        vd_cluster_blocklets_set_reference_count(vd_cluster_get_blocklets(c), i, 0);
    }
    vd_cluster_blocklet_t record(uint32_t i) const {
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, i, &r);
        return r;
    }
};

TEST(VdClusterCompact, TheMiddleGoesAndTheRestMovesDown) {
    // The five blocklets take 104, 204, 304, 404 and 504 bytes. Removing 1 and 3 frees 608, puts
    // the others at offsets 0, 104 and 408 and leaves a body of 912. The second pass pretends that
    // 4096 bytes of body are already stored, so the change starts below the stored end and must
    // set one more modified flag.
    for (uint32_t stored : {0u, 4096u}) {
        SCOPED_TRACE(stored);
        compact_fixture f(0);
        for (uint32_t i = 0; i < 5; ++i)
            f.add(compressible(100 * (i + 1), static_cast<uint8_t>(i + 1)));
        std::vector<vd_cluster_blocklet_t> before;
        for (uint32_t i = 0; i < 5; ++i)
            before.push_back(f.record(i));
        f.unreference(1);
        f.unreference(3);
        vd_cluster_set_stored_body_length(f.c, stored);
        // Adding the blocklets has already marked the cluster modified. Clearing that here means
        // the type checked at the end comes from the compaction alone.
        vd_cluster_set_clean(f.c);
        int64_t deleted = vd_statistics_get(f.stats.s, VD_STAT_DELETED_BLOCKLETS);
        int64_t deleted_bytes = vd_statistics_get(f.stats.s, VD_STAT_DELETED_BYTES);
        uint64_t freed = 0;
        vd_cluster_compact_body(f.c, f.stats.s, &freed, nullptr);
        EXPECT_EQ(freed, before[1].serialised_length + before[3].serialised_length);
        ASSERT_EQ(vd_cluster_get_blocklet_count(f.c), 3u);
        const uint32_t s0 = before[0].serialised_length, s2 = before[2].serialised_length;
        const uint32_t offsets[3] = {0, s0, s0 + s2};
        // The survivors are the original blocklets 0, 2 and 4, so new index k holds data[2 * k].
        // Reading them back shows that the bytes moved along with the offsets.
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(f.record(k).offset, offsets[k]);
            std::vector<uint8_t> out(f.data[2 * k].size());
            ASSERT_ZR_OK(vd_cluster_read_blocklet(f.c, nullptr, nullptr, k, out.data(),
                                                  static_cast<uint32_t>(out.size())));
            EXPECT_EQ(out, f.data[2 * k]);
        }
        ASSERT_EQ(vd_cluster_get_compacted_count(f.c), 2u);
        // The records of the removed blocklets 1 and 3 stay behind in their old order, with length
        // and hash kept and exactly these two flags set.
        for (uint32_t j = 0; j < 2; ++j) {
            vd_cluster_blocklet_t r;
            vd_cluster_get_compacted_record(f.c, j, &r);
            EXPECT_EQ(r.length, before[2 * j + 1].length);
            EXPECT_EQ(r.flags, VD_BLOCKLET_FLAG_COMPACTED | VD_BLOCKLET_FLAG_CORRUPT);
            EXPECT_EQ(0, memcmp(r.hash.bytes, before[2 * j + 1].hash.bytes, 16));
        }
        EXPECT_EQ(vd_cluster_get_body_length(f.c), s0 + s2 + before[4].serialised_length);
        EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DELETED_BLOCKLETS), deleted - 2);
        EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DELETED_BYTES),
                  deleted_bytes - static_cast<int64_t>(freed));
        EXPECT_EQ(vd_cluster_get_modified_type(f.c),
                  VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY |
                      (stored != 0 ? VD_CLUSTER_MODIFIED_BELOW_STORED : 0));
    }
}

TEST(VdClusterCompact, ARandomRunOfUnreferencedSets) {
    std::mt19937_64 rng(59);
    compact_fixture f(7);
    // About a third of the blocklets are random bytes, which hardly compress, and the rest are
    // compressible, so that the run can meet both compressed and raw ones.
    for (uint32_t i = 0; i < 60; ++i)
        f.add(rng() % 3 == 0 ? vd_cluster_test::random_bytes(rng, 500 + rng() % 3000)
                             : compressible(500 + rng() % 3000, static_cast<uint8_t>(i)));
    // Which original blocklet each index holds now.
    std::vector<uint32_t> holds(60);
    for (uint32_t i = 0; i < 60; ++i)
        holds[i] = i;
    // Compacted records pile up over the rounds, so this is a running total and is not reset.
    size_t compacted = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        uint32_t n = vd_cluster_get_blocklet_count(f.c);
        std::vector<uint32_t> kept;
        int64_t bytes = 0, in = 0, out = 0, blocklets = 0;
        // The expected changes have to be summed before the compaction, because the records they
        // come from are gone from the blocklet list afterwards.
        for (uint32_t i = 0; i < n; ++i) {
            if (rng() % 4 == 0) {
                vd_cluster_blocklet_t r = f.record(i);
                bytes += r.serialised_length;
                // Compressed blocklets alone count in the compression totals. The input side
                // includes the four extra bytes: one of 1000 bytes stored in 300 takes 1004 off
                // the input total, 300 off the output total and 1 off the number of blocklets.
                if (r.flags & VD_BLOCKLET_FLAG_COMPRESSED) {
                    ++blocklets;
                    in += r.length + 4;
                    out += r.serialised_length;
                }
                f.unreference(i);
            } else {
                kept.push_back(holds[i]);
            }
        }
        std::vector<int64_t> totals;
        // The order matters: the checks below use totals[0] to totals[3] by position.
        for (uint32_t id : {VD_STAT_DELETED_BYTES, VD_STAT_COMPRESS_TOTAL_INPUT_BYTES,
                            VD_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, VD_STAT_COMPRESS_TOTAL_BLOCKLETS})
            totals.push_back(vd_statistics_get(f.stats.s, id));
        uint64_t freed = 0;
        vd_cluster_compact_body(f.c, f.stats.s, &freed, nullptr);
        EXPECT_EQ(freed, static_cast<uint64_t>(bytes));
        EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DELETED_BYTES), totals[0] - bytes);
        EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_COMPRESS_TOTAL_INPUT_BYTES), totals[1] - in);
        EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_COMPRESS_TOTAL_OUTPUT_BYTES),
                  totals[2] - out);
        EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_COMPRESS_TOTAL_BLOCKLETS),
                  totals[3] - blocklets);
        compacted += n - kept.size();
        ASSERT_EQ(vd_cluster_get_blocklet_count(f.c), kept.size());
        ASSERT_EQ(vd_cluster_get_compacted_count(f.c), compacted);
        // Compaction keeps the order of the survivors. If the indexes hold 0, 1, 2, 3 and index 1
        // goes, kept is 0, 2, 3 and index 1 must now read back as original 2.
        for (uint32_t i = 0; i < kept.size(); ++i) {
            const auto &d = f.data[kept[i]];
            std::vector<uint8_t> back(d.size());
            ASSERT_ZR_OK(vd_cluster_read_blocklet(f.c, nullptr, nullptr, i, back.data(),
                                                  static_cast<uint32_t>(back.size())));
            ASSERT_EQ(back, d) << i;
        }
        for (uint32_t j = 0; j < compacted; ++j) {
            vd_cluster_blocklet_t r;
            vd_cluster_get_compacted_record(f.c, j, &r);
            EXPECT_EQ(
                r.flags & (VD_BLOCKLET_FLAG_COMPRESSED | VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION), 0u);
            EXPECT_TRUE(r.flags & VD_BLOCKLET_FLAG_COMPACTED);
        }
        // The next round draws its indexes from the shortened cluster, so the mapping has to
        // follow.
        holds = kept;
    }
}

// An override that reads every count as 0 sends nothing away: the stored counts decide.
TEST(VdClusterCompact, AnOverrideDoesNotSendReferencedDataAway) {
    compact_fixture f(0);
    std::vector<std::vector<uint8_t>> data = {compressible(300, 1), compressible(400, 2)};
    for (const auto &d : data)
        f.add(d);
    f.unreference(1);
    // Both blocklets now read as unreferenced, while the stored counts are still 1 and 0. Just the
    // second may go, which frees 400 + 4 bytes.
    vd_cluster_blocklets_set_reference_count_override(vd_cluster_get_blocklets(f.c), 0);
    uint64_t freed = 0;
    vd_cluster_compact_body(f.c, nullptr, &freed, nullptr);
    EXPECT_EQ(freed, 404u);
    ASSERT_EQ(vd_cluster_get_blocklet_count(f.c), 1u);
    EXPECT_EQ(vd_cluster_blocklets_get_stored_reference_count(vd_cluster_get_blocklets(f.c), 0),
              1u);
    std::vector<uint8_t> out(300);
    ASSERT_ZR_OK(vd_cluster_read_blocklet(f.c, nullptr, nullptr, 0, out.data(), 300));
    EXPECT_EQ(out, data[0]);
}

// Truncation drops unreferenced blocklets from the end of a cluster without moving any data, so a
// cluster loaded from its header alone can do it. The four blocklets take 204, 214, 224 and 234
// bytes.
TEST(VdClusterCompact, TruncationOfAHeader) {
    compact_fixture f(0);
    for (uint32_t i = 0; i < 4; ++i)
        f.add(compressible(200 + 10 * i, static_cast<uint8_t>(i + 1)));
    // Builds a second cluster from the header of f.c as it stands at the call, without a body.
    // Reference counts must be set before calling it, and the caller destroys the result.
    auto incomplete = [&]() {
        std::vector<uint8_t> record(vd_cluster_record_size(f.pool.settings, f.pool.states));
        vd_cluster_serialise_header(f.c, record.data());
        vd_cluster_t *h = vd_cluster_create(1, false, f.pool.settings, f.pool.states);
        vd_cluster_load_header(h, record.data());
        return h;
    };
    // A blocklet in the middle: no truncation.
    f.unreference(1);
    // With blocklet 1 gone, 2 and 3 would have to move down, and that needs the body.
    vd_cluster_t *middle = incomplete();
    EXPECT_FALSE(vd_cluster_can_truncate(middle));
    vd_cluster_destroy(middle);
    // Blocklet 1 gets its reference back, so that the unreferenced ones form an unbroken run at
    // the end.
    vd_cluster_blocklets_set_reference_count(vd_cluster_get_blocklets(f.c), 1, 1);
    // The last two: the header alone changes.
    f.unreference(2);
    f.unreference(3);
    vd_cluster_t *h = incomplete();
    ASSERT_TRUE(vd_cluster_can_truncate(h));
    uint64_t freed = 0;
    vd_cluster_truncate(h, nullptr, &freed, nullptr);
    // The truncation worked on h, so f.c still has the old records to compare with: 224 + 234 =
    // 458 bytes freed.
    EXPECT_EQ(freed, f.record(2).serialised_length + f.record(3).serialised_length);
    EXPECT_EQ(vd_cluster_get_blocklet_count(h), 2u);
    EXPECT_EQ(vd_cluster_get_compacted_count(h), 2u);
    vd_cluster_blocklet_t r;
    vd_cluster_get_blocklet_record(h, 1, &r);
    EXPECT_EQ(r.offset, f.record(1).offset);
    EXPECT_EQ(vd_cluster_get_body_length(h), f.record(2).offset);
    // The body length falls to 418, but the stored length stays at the old 876, since the header
    // changes and the stored body does not.
    EXPECT_EQ(vd_cluster_get_stored_body_length(h), vd_cluster_get_body_length(f.c));
    EXPECT_EQ(vd_cluster_get_modified_type(h), VD_CLUSTER_MODIFIED_HEADER);
    // A complete cluster qualifies too, as long as its body is unmodified; the adds had marked it
    // modified, hence the cleaning first.
    vd_cluster_destroy(h);
    // The complete cluster may be truncated until its body changes.
    vd_cluster_set_clean(f.c);
    EXPECT_TRUE(vd_cluster_can_truncate(f.c));
    f.add(compressible(50, 9));
    EXPECT_FALSE(vd_cluster_can_truncate(f.c));
    // The refused truncation raises an assertion, which the capture catches so that its text can
    // be checked.
    zr_test::assert_capture asserts;
    vd_cluster_truncate(f.c, nullptr, nullptr, nullptr);
    EXPECT_EQ(asserts.message(), "Cannot truncate.");
}

} // namespace
