// Blocklets matched through the index of a whole pool: a BLOB stored over new blocklets, a
// second one over the same blocklets matched and counted, copies kept apart, both read back
// byte-exact before and after the pool is closed and opened again.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_index.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<uint8_t> tag_of(uint32_t n, uint32_t width) {
    std::vector<uint8_t> tag(width, 0);
    for (uint32_t i = 0; i < 4 && i < width; ++i)
        tag[i] = static_cast<uint8_t>(n >> (8 * i));
    tag[width - 1] = 0xA5;
    return tag;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &blocklets) {
    std::vector<uint8_t> out;
    for (const auto &b : blocklets)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The reference count of the blocklet of these bytes in a cluster.
uint32_t references(korvane_test::component_pool &p, uint32_t cluster,
                    const std::vector<uint8_t> &bytes) {
    vd_cluster_t *c = nullptr;
    EXPECT_ZR_OK(vd_cluster_view_checkout(p.view(), nullptr, cluster, 0, &c));
    if (c == nullptr)
        return 0;
    const int64_t i = vd_cluster_find_blocklet(c, p.hash_of(bytes).data());
    vd_cluster_blocklet_t record{};
    if (i >= 0)
        vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(i), &record);
    EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    return i >= 0 ? record.reference_count : 0;
}

} // namespace

TEST(VdBlockletMatcherPool, StoredBlockletsAreMatchedCountedAndReadBack) {
    for (const bool copies : {false, true}) {
        SCOPED_TRACE(copies ? "with copies" : "without copies");
        korvane_test::TempDir dir{"component_pool"};
        vd_test::log_capture log;
        std::mt19937_64 rng{67};
        auto random_bytes = [&](size_t n) {
            std::vector<uint8_t> b(n);
            for (auto &x : b)
                x = static_cast<uint8_t>(rng());
            return b;
        };
        std::vector<std::vector<uint8_t>> first;
        for (int i = 0; i < 12; ++i)
            first.push_back(random_bytes(3000 + rng() % 9000));
        first.push_back(first[2]); // a blocklet the same BLOB repeats
        std::vector<std::vector<uint8_t>> second = {first[0], random_bytes(5000), first[5]};
        const uint32_t options = copies ? korvane_test::COMPONENT_POOL_COPY : 0;

        korvane_test::component_pool p(dir.path());
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        const auto a = tag_of(1, p.tag_width()), b = tag_of(2, p.tag_width());
        korvane_test::component_pool_stored s1, s2;
        ASSERT_ZR_OK(p.store(a, first, options, &s1));
        EXPECT_EQ(s1.added, 12u);
        EXPECT_EQ(s1.matched, 1u);
        EXPECT_EQ(s1.clusters[12], s1.clusters[2]);
        ASSERT_ZR_OK(p.store(b, second, options, &s2));
        EXPECT_EQ(s2.matched, 2u);
        EXPECT_EQ(s2.clusters[0], s1.clusters[0]);
        EXPECT_EQ(s2.clusters[2], s1.clusters[5]);
        for (size_t i = 0; i < s1.copies.size(); ++i) {
            if (copies && i != 12) {
                EXPECT_NE(s1.copies[i], 0u) << i;
                EXPECT_NE(s1.copies[i], s1.clusters[i]) << i;
            } else {
                EXPECT_EQ(s1.copies[i], 0u) << i;
            }
        }
        // One index entry per stored blocklet and per copy.
        EXPECT_EQ(vd_index_get_entry_count(p.pool->index), copies ? 26u : 13u);
        EXPECT_EQ(references(p, s1.clusters[0], first[0]), 2u);
        EXPECT_EQ(references(p, s1.clusters[2], first[2]), 2u);
        EXPECT_EQ(references(p, s1.clusters[1], first[1]), 1u);
        if (copies) {
            EXPECT_EQ(references(p, s1.copies[0], first[0]), 1u);
        }

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "open" : "reopened");
            std::vector<uint8_t> bytes;
            ASSERT_ZR_OK(p.read(a, &bytes));
            EXPECT_TRUE(bytes == joined(first));
            ASSERT_ZR_OK(p.read(b, &bytes));
            EXPECT_TRUE(bytes == joined(second));
            ASSERT_ZR_OK(p.close());
            ASSERT_ZR_OK(p.open());
        }
        // What the index holds survives the reopen: a third BLOB matches without adding.
        korvane_test::component_pool_stored s3;
        ASSERT_ZR_OK(p.store(tag_of(3, p.tag_width()), {first[7], second[1]}, options, &s3));
        EXPECT_EQ(s3.matched, 2u);
        EXPECT_EQ(s3.added, 0u);
        ASSERT_ZR_OK(p.close());
    }
}
