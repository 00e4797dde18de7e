// Blocklet repair: a corrupt plain element rewritten in place, placeholders appended (or
// refused without room), a compressed blocklet whose new size shifts the body, and repair from
// a compressed copy or by hash.
#include "engine/cluster/vd_cluster_repair.h"

#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_verify.h"
#include "engine/settings/vd_bytes.h"
#include "filters/compress/compress.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vd_cluster_test::compressible;
using vd_cluster_test::pool_setup;

// Returns the 16-byte digest by value, so callers may pass md5(x).data() straight into a call: the
// temporary vector lives until that full expression ends, but the pointer must not be kept longer.
std::vector<uint8_t> md5(const std::vector<uint8_t> &d) {
    std::vector<uint8_t> h(16);
    sf_md5_buffer(d.data(), static_cast<uint32_t>(d.size()), h.data());
    return h;
}

// Owns one cluster, numbered 6, together with the settings pool and log it is used with. The
// destructor body runs before the members are destroyed, so the cluster is gone before its pool.
struct repair_fixture {
    pool_setup pool;
    vd_cluster_t *c;
    compress_t *compressor = nullptr;
    vd_test::log_capture log;
    // A non-empty list replaces the default settings altogether, so it has to name the compression
    // function itself. The compression argument then still decides whether a compressor is
    // created.
    explicit repair_fixture(int64_t compression,
                            std::initializer_list<std::pair<uint32_t, int64_t>> more = {})
        : pool(more.size() != 0 ? more
                                : std::initializer_list<std::pair<uint32_t, int64_t>>{
                                      {VD_SETTING_COMPRESSION_FUNCTION, compression}}) {
        c = vd_cluster_create(6, true, pool.settings, pool.states);
        // With compression 0 the compressor stays null, and add() hands that null on, which gives
        // plain elements.
        if (compression != 0)
            compressor = compress_create(COMPRESS_LZ_JB, 2);
    }
    ~repair_fixture() {
        if (compressor != nullptr)
            compress_destroy(compressor);
        vd_cluster_destroy(c);
    }
    // data stored under the hash of hashed (the same unless a test stores damage).
    void add(const std::vector<uint8_t> &data, const std::vector<uint8_t> &hashed) {
        // A fatal assertion in a void helper returns from the helper only; the calling test
        // carries on after a failed add.
        ASSERT_EQ(vd_cluster_add_blocklet(
                      c, nullptr, compressor, data.data(), static_cast<uint32_t>(data.size()),
                      static_cast<uint32_t>(data.size()), md5(hashed).data(), 0, 1, nullptr),
                  1);
    }
    // Copies the used part of the body, so a snapshot taken before damage is unaffected by later
    // writes to the buffer.
    std::vector<uint8_t> body() const {
        const uint8_t *b = vd_cluster_body_get_buffer(vd_cluster_get_body(c));
        return std::vector<uint8_t>(b, b + vd_cluster_get_body_length(c));
    }
    // Fetches the record afresh on each call, so a test that compares before and after a repair
    // has to save the earlier value itself.
    vd_cluster_blocklet_t record(uint32_t i) const {
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, i, &r);
        return r;
    }
    // Every blocklet reads back as given, and the cluster verifies fully.
    void expect_reads(const std::vector<std::vector<uint8_t>> &data) {
        // The count must match before the loop, since data is indexed by blocklet number and its
        // order is the expected order in the cluster.
        ASSERT_EQ(vd_cluster_get_blocklet_count(c), data.size());
        EXPECT_ZR_OK(vd_cluster_verify(c, nullptr, nullptr, true));
        for (uint32_t i = 0; i < data.size(); ++i) {
            std::vector<uint8_t> out(data[i].size());
            ASSERT_ZR_OK(vd_cluster_read_blocklet(c, nullptr, nullptr, i, out.data(),
                                                  static_cast<uint32_t>(out.size())));
            EXPECT_EQ(out, data[i]) << i;
        }
    }
};

TEST(VdClusterRepair, ACorruptPlainElementIsRewrittenInPlace) {
    repair_fixture f(0);
    std::vector<std::vector<uint8_t>> data = {compressible(300, 1), compressible(400, 2),
                                              compressible(500, 3)};
    for (const auto &d : data)
        f.add(d, d);
    // Taken while the body is still intact; the repair has to restore exactly these bytes.
    const auto sound = f.body();
    uint8_t *element = vd_cluster_body_get_buffer(vd_cluster_get_body(f.c)) + f.record(1).offset;
    // A plain element is a 4-byte length followed by the data, so 404 bytes wipe out both the
    // prefix and the 400 bytes of blocklet 1 without touching its neighbours.
    memset(element, 0x77, 404);
    vd_cluster_set_blocklet_flags(f.c, 1, VD_BLOCKLET_FLAG_CORRUPT, true);
    // Clears the modifications left by the adds and the flag change, so that the modified type
    // checked below comes from the repair alone.
    vd_cluster_set_clean(f.c);
    uint32_t index = 1;
    EXPECT_EQ(vd_cluster_repair_blocklet(f.c, f.log.log(), &index, data[1].data(), 400), 1);
    // The index is passed by pointer because a repair can move the blocklet; a rewrite in place
    // leaves it at 1.
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(f.body(), sound);
    EXPECT_ZR_OK(vd_cluster_verify(f.c, nullptr, nullptr, true));
    EXPECT_FALSE(f.record(1).flags & VD_BLOCKLET_FLAG_CORRUPT);
    EXPECT_EQ(vd_cluster_get_modified_type(f.c),
              VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY);
    // The second message appears because blocklet 1 was the only one marked corrupt.
    EXPECT_EQ(f.log.at(6),
              (std::vector<std::string>{"Repaired blocklet in cluster 6.",
                                        "Repaired all referenced blocklets in cluster 6."}));
}

TEST(VdClusterRepair, PlaceholdersAreAppendedOrRefusedWithoutRoom) {
    for (bool room : {true, false}) {
        SCOPED_TRACE(room);
        // Without room: a body of 69632 bytes filled to 68948.
        repair_fixture f(0, {{VD_SETTING_COMPRESSION_FUNCTION, 0},
                             {VD_SETTING_CLUSTER_BODY_SIZE, room ? 8388608 : 69632}});
        // Each plain element costs 4 bytes more than its data: 32772 + 32772 + 3404 = 68948. The
        // placeholder has no data in the body. That leaves 684 of 69632 bytes, too few for the 804
        // that the lost blocklet needs.
        auto a = compressible(32768, 1), lost = compressible(800, 2), b = compressible(32768, 3),
             c = compressible(3400, 4);
        f.add(a, a);
        ASSERT_TRUE(
            vd_cluster_add_placeholder_blocklet(f.c, nullptr, 800, md5(lost).data(), false, 2));
        f.add(b, b);
        f.add(c, c);
        // Must be read before the repair, as the appended element is expected to start exactly
        // here.
        uint32_t end = vd_cluster_get_data_end(f.c);
        uint32_t index = 1;
        int done = vd_cluster_repair_blocklet(f.c, f.log.log(), &index, lost.data(), 800);
        if (!room) {
            EXPECT_EQ(done, 0);
            ASSERT_EQ(f.log.at(6).size(), 1u);
            EXPECT_EQ(f.log.at(6)[0].rfind("Failed to repair blocklet in cluster 6. ", 0), 0u);
            EXPECT_NE(f.log.at(6)[0].find("does not have space to repair placeholder"),
                      std::string::npos);
            // A refused repair leaves the placeholder where it was, so a later attempt is still
            // possible.
            EXPECT_TRUE(vd_cluster_blocklets_is_placeholder(vd_cluster_get_blocklets(f.c), 1));
            continue;
        }
        ASSERT_EQ(done, 1);
        // The placeholder's record leaves position 1 and the repaired one goes to the end: a,
        // lost, b, c becomes a, b, c, lost, so the index moves from 1 to 3.
        EXPECT_EQ(index, 3u);
        EXPECT_EQ(f.record(3).offset, end);
        EXPECT_EQ(vd_cluster_get_body_length(f.c), end + 804);
        // The placeholder was added with 2 references, and the blocklet that takes its place keeps
        // them.
        EXPECT_EQ(f.record(3).reference_count, 2u);
        f.expect_reads({a, b, c, lost});
    }
}

// The stored element held other bytes than the hash names; the repair's compressed element has
// another size, so everything behind it moves.
TEST(VdClusterRepair, ACompressedBlockletRebuildsTheBody) {
    // Runs once with no stored body and once with 4096 bytes stored, which changes the modified
    // type expected at the end.
    for (uint32_t stored : {0u, 4096u}) {
        SCOPED_TRACE(stored);
        repair_fixture f(7);
        auto a = compressible(3000, 1), good = compressible(3000, 5), c = compressible(2000, 3);
        std::mt19937_64 rng(2);
        auto other = compressible(3000, 9);
        // Replacing every fifth byte, 600 of 3000, with random values makes this data compress
        // differently from good while the uncompressed length stays equal. The fixed seed keeps
        // the sizes repeatable.
        for (size_t i = 0; i < other.size(); i += 5)
            other[i] = static_cast<uint8_t>(rng());
        f.add(a, a);
        f.add(other, good); // damage that its hash check will find
        f.add(c, c);
        // Blocklet 2 lies behind the repaired one and gets an unusual count and flag, to show that
        // moving its data does not reset its record.
        vd_cluster_set_blocklet_reference_count(f.c, nullptr, nullptr, 2, 3, nullptr);
        vd_cluster_set_blocklet_flags(f.c, 2, VD_BLOCKLET_FLAG_COPY, true);
        vd_cluster_set_blocklet_flags(f.c, 1, VD_BLOCKLET_FLAG_CORRUPT, true);
        // The integrity tag, modified tag and stored length belong to the cluster as a whole and
        // have to survive the rebuilding of its body.
        vd_cluster_set_integrity_tag(f.c, 0x1234);
        for (int k = 0; k < 5; ++k)
            vd_cluster_increment_modified_tag(f.c);
        vd_cluster_set_stored_body_length(f.c, stored);
        vd_cluster_set_clean(f.c);
        uint32_t before = f.record(1).serialised_length;
        uint32_t index = 1;
        ASSERT_EQ(vd_cluster_repair_blocklet(f.c, f.log.log(), &index, good.data(), 3000), 1);
        EXPECT_NE(f.record(1).serialised_length, before);
        // The following element starts right where the repaired one ends, so the size change
        // leaves neither a gap nor an overlap.
        EXPECT_EQ(f.record(2).offset, f.record(1).offset + f.record(1).serialised_length);
        EXPECT_EQ(f.record(2).reference_count, 3u);
        EXPECT_TRUE(f.record(2).flags & VD_BLOCKLET_FLAG_COPY);
        EXPECT_EQ(vd_cluster_get_integrity_tag(f.c), 0x1234u);
        EXPECT_EQ(vd_cluster_get_modified_tag(f.c), 5u);
        EXPECT_EQ(vd_cluster_get_stored_body_length(f.c), stored);
        // Blocklet 1 starts behind a single compressed element of 3000 source bytes, ahead of
        // offset 4096, so the rewrite reaches into the stored part. With a stored length of 0
        // there is no such part and the extra bit stays unset.
        EXPECT_EQ(vd_cluster_get_modified_type(f.c),
                  VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY |
                      (stored != 0 ? VD_CLUSTER_MODIFIED_BELOW_STORED : 0));
        f.expect_reads({a, good, c});
    }
}

TEST(VdClusterRepair, FromACompressedCopyAndByHash) {
    repair_fixture f(0);
    auto a = compressible(700, 1), b = compressible(900, 2);
    f.add(a, a);
    f.add(b, b);
    vd_cluster_set_blocklet_flags(f.c, 1, VD_BLOCKLET_FLAG_CORRUPT, true);
    // The copy is compressed as a whole element, prefix included: 4 + 900 = 904 bytes.
    std::vector<uint8_t> element(904), stream(2000);
    vd_put_le32(element.data(), 900);
    memcpy(element.data() + 4, b.data(), 900);
    uint32_t length = 0;
    ASSERT_ZR_OK(
        compress_buffer(COMPRESS_LZ_JB, 2, element.data(), 904, stream.data(), 2000, &length));
    uint32_t index = 1;
    // A copy of another length is refused; the right one repairs.
    EXPECT_EQ(vd_cluster_decompress_blocklet_data(f.c, nullptr, &index, stream.data(), length, 899),
              0);
    EXPECT_EQ(vd_cluster_decompress_blocklet_data(f.c, nullptr, &index, stream.data(), length, 900),
              1);
    f.expect_reads({a, b});
    int64_t found = 0;
    int done = 0;
    // Blocklet a was never marked corrupt, yet finding its hash at index 0 with matching data
    // still counts as done.
    vd_cluster_find_and_repair_blocklet(f.c, nullptr, &found, md5(a).data(), a.data(), 700, &done);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(done, 1);
    // This digest covers the 904-byte element with its prefix, while blocklets are hashed over
    // their data alone, so nothing matches. The call must overwrite both results left from the
    // previous one, giving -1 and 0.
    vd_cluster_find_and_repair_blocklet(f.c, nullptr, &found, md5(element).data(), a.data(), 700,
                                        &done);
    EXPECT_EQ(found, -1);
    EXPECT_EQ(done, 0);
}

} // namespace
