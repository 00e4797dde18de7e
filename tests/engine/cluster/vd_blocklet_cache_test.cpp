// The blocklet cache: extents in and out with their accounted size, and blocklets read back out
// of extents that hold their bytes.
#include "engine/cluster/vd_blocklet_cache.h"

#include "engine/cluster/vd_cluster.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

using vd_cluster_test::pool_setup;
// Exercises the blocklet cache without a cluster cache around it. The first test treats extents as
// bare ranges and follows the accounted size, which is the extents' lengths plus O for each one
// held. The second copies pieces of a real cluster's body into extents and reads blocklets back
// through the cluster's header. Both rely on add, which reserves an extent and returns its buffer
// for the caller to fill.
constexpr uint32_t O = VD_BLOCKLET_CACHE_EXTENT_OVERHEAD;

// The buffer belongs to the cache and goes with the extent, so callers do not free it. It must
// start on a 4096-byte boundary whatever the offset and length are.
uint8_t *add(vd_blocklet_cache_t *c, uint32_t offset, uint32_t length) {
    uint8_t *buffer = nullptr;
    EXPECT_ZR_OK(vd_blocklet_cache_add_extent(c, nullptr, offset, length, &buffer));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
    return buffer;
}

TEST(VdBlockletCache, ExtentsAndTheirSize) {
    vd_blocklet_cache_t *c = vd_blocklet_cache_create();
    add(c, 0, 1024);
    add(c, 4096, 512);
    add(c, 8192, 2048);
    add(c, 20480, 512);
    add(c, 24576, 512);
    // The lengths come to 4608 bytes, and the five extents add O apiece.
    EXPECT_EQ(vd_blocklet_cache_get_size(c), 1024 + 512 + 2048 + 512 + 512 + 5 * O);
    struct row {
        uint32_t offset, length;
        bool held;
        uint32_t extent; // offset of the extent that answers
    };
    // Rows sit on both sides of an extent's edges. 1000+24 ends at 1024, the end of the first
    // extent, while 1000+25 runs one byte past it; 4095+2 starts one byte before the extent at
    // 4096; 9000+1240 ends at 10240, which is 8192+2048. The last column means nothing where held
    // is false.
    const row rows[] = {
        {0, 1024, true, 0},       {100, 10, true, 0},      {1000, 24, true, 0},
        {1000, 25, false, 0},     {4096, 512, true, 4096}, {4095, 2, false, 0},
        {9000, 1240, true, 8192}, {9000, 1241, false, 0},  {30000, 1, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
        EXPECT_EQ(vd_blocklet_cache_contains(c, r.offset, r.length), r.held);
        const vd_blocklet_cache_extent_t *e = vd_blocklet_cache_find(c, r.offset, r.length);
        // find and contains have to agree, so both are held against the same column.
        ASSERT_EQ(e != nullptr, r.held);
        if (e != nullptr) {
            EXPECT_EQ(e->offset, r.extent);
        }
    }
    // Only extents wholly inside the range go.
    EXPECT_EQ(vd_blocklet_cache_remove_contained(c, 4000, 8192 + 2048 - 4000), 512 + 2048 + 2 * O);
    // The removed range ran from 4000 to 10240. It ended exactly where the extent at 8192 ends,
    // which still counts as inside.
    EXPECT_FALSE(vd_blocklet_cache_contains(c, 4096, 1));
    EXPECT_TRUE(vd_blocklet_cache_contains(c, 0, 1024));
    // The extent at 0 begins before 100 and survives although the range overlaps it; the two at
    // 20480 and 24576 go.
    EXPECT_EQ(vd_blocklet_cache_remove_contained(c, 100, 100000), 2 * (512 + O));
    vd_blocklet_cache_remove_extent(c, 0, 1024);
    // Zero shows that removal gives back the overhead as well as the length.
    EXPECT_EQ(vd_blocklet_cache_get_size(c), 0u);
    add(c, 512, 512);
    vd_blocklet_cache_destroy(c); // frees what is left
}

std::vector<uint8_t> md5(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> d(16);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &length, EVP_md5(), nullptr);
    return d;
}

// Blocklets of a cluster read from extents cut out of its body, each extent holding different
// blocklets at different places.
TEST(VdBlockletCache, BlockletsReadFromExtents) {
    pool_setup pool;
    vd_cluster_t *cluster = vd_cluster_create(3, true, pool.settings, pool.states);
    std::mt19937_64 rng(11);
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < 4; ++i) {
        // Sizes 1500, 2200, 2900 and 3600 bytes, so that a mix-up of blocklets shows in the length
        // too.
        data.push_back(vd_cluster_test::random_bytes(rng, 1500 + 700 * i));
        ASSERT_EQ(vd_cluster_add_blocklet(cluster, nullptr, nullptr, data[i].data(),
                                          uint32_t(data[i].size()), uint32_t(data[i].size()),
                                          md5(data[i]).data(), 0, 1, nullptr),
                  1);
    }
    const uint8_t *body = vd_cluster_body_get_buffer(vd_cluster_get_body(cluster));
    // The record tells where a blocklet's serialised bytes lie in the body, which is what the
    // extents are cut by.
    auto record = [&](uint32_t i) {
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(cluster, i, &r);
        return r;
    };
    vd_blocklet_cache_t *c = vd_blocklet_cache_create();
    // Blocklets 0 and 1 in one extent starting before them, 3 alone in another.
    const uint32_t first = record(0).offset & ~511u;
    // The start was rounded down to a multiple of 512, so an offset of 700 would give 512. The
    // extent then runs to the end of blocklet 1 and covers both.
    const uint32_t end01 = record(1).offset + record(1).serialised_length;
    // An extent's offset is an offset in the body, so the copy starts at body + first and not at
    // blocklet 0.
    memcpy(add(c, first, end01 - first), body + first, end01 - first);
    // This extent begins at the blocklet's own offset, without rounding. Blocklet 2 is in neither
    // extent and is therefore not requested.
    memcpy(add(c, record(3).offset, record(3).serialised_length), body + record(3).offset,
           record(3).serialised_length);

    std::vector<std::vector<uint8_t>> out(3, std::vector<uint8_t>(8000));
    // The order 3, 0, 1 differs from the order in the body and moves from one extent to the other.
    vd_cluster_blocklet_read_t requests[3] = {{out[0].data(), 8000, 3, 0, 0, 0},
                                              {out[1].data(), 8000, 0, 0, 0, 0},
                                              {out[2].data(), 8000, 1, 0, 0, 0}};
    // The call gets the cluster's header but not its body, so the bytes have to come from the
    // extents.
    ASSERT_ZR_OK(vd_blocklet_cache_read(c, nullptr, vd_cluster_get_header(cluster), 0, nullptr,
                                        requests, 0, 3));
    for (const vd_cluster_blocklet_read_t &r : requests) {
        SCOPED_TRACE(r.index);
        ASSERT_EQ(r.length, data[r.index].size());
        EXPECT_EQ(0, memcmp(r.buffer, data[r.index].data(), r.length));
    }
    vd_blocklet_cache_destroy(c);
    vd_cluster_destroy(cluster);
}

} // namespace
