// Second copies of much-referenced blocklets made by a store under DuplicateThreshold: a copy
// damaged on disk is repaired from the other one while BLOBs are retrieved, the repair lasts
// past a reopen, and with both copies damaged the retrieve fails naming the BLOB and flags it.
#include "engine/blob/vd_blob_header.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "tests/engine/streams/vd_store_stream_pool.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using korvane_test::store_stream_pool;

// Where one copy of a blocklet lies: its cluster and its bytes in that cluster's body file.
struct placed {
    uint32_t cluster = 0;
    vd_cluster_blocklet_t record{};
};

// Every copy of each blocklet hash held by the pool's clusters.
std::map<std::string, std::vector<placed>> copies(store_stream_pool &p) {
    std::map<std::string, std::vector<placed>> out;
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(p.view(), p.log.log());
    for (uint32_t n = 1; n <= highest; ++n)
        for (const vd_cluster_blocklet_t &r :
             korvane_test::cluster_records(p.view(), n, p.log.log()))
            out[std::string(reinterpret_cast<const char *>(r.hash.bytes), r.hash.width)].push_back(
                {n, r});
    return out;
}

// Flips a byte of the copy's stored bytes on disk, at a point given as a fraction.
void damage(const std::string &path, const placed &c, uint32_t eighths) {
    const uint64_t at = c.record.offset + uint64_t(c.record.serialised_length) * eighths / 8;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open()) << path;
    f.seekg(std::streamoff(at));
    char byte = 0;
    f.read(&byte, 1);
    byte = char(byte ^ 0x5A);
    f.seekp(std::streamoff(at));
    f.write(&byte, 1);
    ASSERT_TRUE(f.good());
}

TEST(VdRetrieveCopies, ADamagedCopyIsRepairedFromTheOtherAndBothDamagedFailTheRetrieve) {
    store_stream_pool p({{VD_SETTING_INDEX_MAX_SIZE, 0}, {VD_SETTING_DUPLICATE_THRESHOLD, 2}});
    // Three BLOBs sharing a long run, so that its blocklets reach the threshold.
    const std::vector<uint8_t> shared = korvane_test::stream_bytes(60000, 3);
    std::vector<std::vector<uint8_t>> streams, tags;
    for (uint32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> s = shared;
        const std::vector<uint8_t> tail = korvane_test::stream_bytes(5000, 10 + i);
        s.insert(s.end(), tail.begin(), tail.end());
        tags.emplace_back();
        ASSERT_ZR_OK(p.store(s, &tags.back()));
        streams.push_back(std::move(s));
    }
    // A blocklet of the shared run, in the middle, held twice.
    std::string hash;
    {
        const auto all = copies(p);
        std::vector<std::string> doubled;
        for (const auto &[h, where] : all)
            if (where.size() == 2)
                doubled.push_back(h);
        ASSERT_GT(doubled.size(), 4u) << "the store made second copies";
        hash = doubled[doubled.size() / 2];
    }
    auto held = [&] {
        const auto all = copies(p);
        const auto &where = all.at(hash);
        EXPECT_EQ(where.size(), 2u);
        EXPECT_NE(where[0].cluster, where[1].cluster);
        return where;
    };
    auto read_all = [&](const char *when) {
        for (size_t i = 0; i < tags.size(); ++i) {
            std::vector<uint8_t> out;
            EXPECT_ZR_OK(p.read(tags[i], &out)) << when << ", BLOB " << i;
            EXPECT_TRUE(out == streams[i]) << when << ", BLOB " << i;
        }
    };

    auto repairs = [&] {
        size_t n = 0;
        for (const auto &m : p.log.take())
            n += m.text.find("Repaired blocklet in cluster") != std::string::npos;
        return n;
    };

    // The copy the BLOBs name damaged: repaired from the other as it is read.
    auto where = held();
    ASSERT_NE(where[0].record.flags & VD_BLOCKLET_FLAG_DUPLICATED, 0u);
    ASSERT_NE(where[1].record.flags & VD_BLOCKLET_FLAG_COPY, 0u);
    std::string path = korvane_test::cluster_body_path(p.pool, where[0].cluster);
    p.reopen([&] { damage(path, where[0], 3); });
    p.log.clear();
    read_all("first copy damaged");
    EXPECT_EQ(repairs(), 1u);
    EXPECT_EQ(held()[0].record.flags & VD_BLOCKLET_FLAG_CORRUPT, 0u);

    // The second copy damaged: the first, repaired on disk, reads clean after a reopen.
    where = held();
    path = korvane_test::cluster_body_path(p.pool, where[1].cluster);
    p.reopen([&] { damage(path, where[1], 4); });
    p.log.clear();
    read_all("second copy damaged");
    EXPECT_EQ(repairs(), 0u);

    // Both damaged: nothing to repair from.
    where = held();
    const std::string first = korvane_test::cluster_body_path(p.pool, where[0].cluster),
                      second = korvane_test::cluster_body_path(p.pool, where[1].cluster);
    p.reopen([&] {
        damage(first, where[0], 5);
        damage(second, where[1], 6);
    });
    for (size_t i = 0; i < tags.size(); ++i) {
        std::vector<uint8_t> out;
        zr_errstack_t *e = p.read(tags[i], &out);
        ASSERT_NE(e, nullptr) << "BLOB " << i;
        EXPECT_EQ(zr_errstack_get_code(e), 6u);
        EXPECT_NE(zr_test::stack_lines(e).find("Error retrieving BLOB "), std::string::npos);
        zr_errstack_destroy(e);
        vd_retrieve_stream_t *s = nullptr;
        ASSERT_ZR_OK(vd_retrieve_stream_open(p.session(), nullptr, tags[i].data(),
                                             uint32_t(tags[i].size()), 0, nullptr, &s));
        EXPECT_TRUE(vd_retrieve_stream_test_blob_flag(s, VD_BLOB_FLAG_POSSIBLY_CORRUPT));
        EXPECT_ZR_OK(vd_retrieve_stream_destroy(s));
    }
}

} // namespace
