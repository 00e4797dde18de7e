// Cluster objects (room, adding plain and compressed blocklets, bodies, the reuse rule), their
// flags and contexts, the cluster pool and cluster bodies.
#include "engine/cluster/vd_cluster.h"

#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_flags.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/settings/vd_bytes.h"
#include "filters/compress/compress.h"
#include "filters/signature/signature.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_check.h"

#include <gtest/gtest.h>

namespace {

using vd_cluster_test::compressible;
using vd_cluster_test::hash_of;
using vd_cluster_test::pool_setup;

// Owns the settings and states in pool and one cluster built over them. The destructor body
// destroys the cluster before the pool member goes, so the cluster does not outlive the settings
// it was created with. Tests that need other limits pass setting changes, which reach the pool
// before the cluster is created.
struct cluster_fixture {
    pool_setup pool;
    vd_cluster_t *c;
    explicit cluster_fixture(std::initializer_list<std::pair<uint32_t, int64_t>> changes = {},
                             bool complete = true)
        : pool(changes) {
        c = vd_cluster_create(3, complete, pool.settings, pool.states);
    }
    ~cluster_fixture() { vd_cluster_destroy(c); }
    // Answers 1 when the blocklet was stored and 0 when it was refused. The hash comes from key
    // and not from data, so a test can store equal data under several keys, or offer different
    // data under one key. No compressor is passed, and a count of 0 makes an unreferenced
    // blocklet.
    int add(uint64_t key, const std::vector<uint8_t> &data, uint32_t count = 1, uint32_t flags = 0,
            vd_statistics_t *stats = nullptr) {
        return vd_cluster_add_blocklet(
            c, stats, nullptr, data.data(), static_cast<uint32_t>(data.size()),
            static_cast<uint32_t>(data.size()), hash_of(key).data(), flags, count, nullptr);
    }
};

// A plain cluster whose maximum body length is 69632 bytes.
std::initializer_list<std::pair<uint32_t, int64_t>> small_plain() {
    // Has to be static: returning an initializer_list copies no elements, so a local list would
    // leave the caller pointing at an array that ended with the function.
    static const std::initializer_list<std::pair<uint32_t, int64_t>> changes = {
        {VD_SETTING_COMPRESSION_FUNCTION, 0}, {VD_SETTING_CLUSTER_BODY_SIZE, 69632}};
    return changes;
}

// Finds the exact byte at which a third blocklet stops fitting. Each plain element takes its data
// plus a 4-byte header, so two elements of 32768 and 4085 bytes use 32772 + 4089 = 36861 of 69632
// bytes and leave 32771. The third needs 32772. With 4084 bytes, exactly 32772 are left and it
// fits.
TEST(VdCluster, RoomForOneMoreBlocklet) {
    for (uint32_t second : {4085u, 4084u}) {
        SCOPED_TRACE(second);
        cluster_fixture f(small_plain());
        ASSERT_EQ(f.add(1, std::vector<uint8_t>(32768, 1)), 1);
        ASSERT_EQ(f.add(2, std::vector<uint8_t>(second, 2)), 1);
        uint32_t free_bytes = 69632 - vd_cluster_get_data_end(f.c);
        EXPECT_EQ(free_bytes, second == 4085 ? 32771u : 32772u);
        // The question takes the data length without the header, and its answer has to agree with
        // what the add on the next line does. A difference between the two would let a caller pick
        // a cluster that then refuses its blocklet.
        EXPECT_EQ(vd_cluster_can_add_blocklet(f.c, hash_of(3).data(), 32768), second == 4084);
        EXPECT_EQ(f.add(3, std::vector<uint8_t>(32768, 3)), second == 4084 ? 1 : 0);
        vd_cluster_check(f.c, ZR_CHECK_FULL);
    }
}

TEST(VdCluster, PlainElementsAndRefusedAdds) {
    cluster_fixture f(small_plain());
    vd_test::statistics_record stats;
    auto data = compressible(1000);
    // The count of 0 stores a blocklet nobody refers to, which is why the deleted-blocklets
    // statistic below goes to 1.
    ASSERT_EQ(f.add(0x42, data, 0, 0, stats.s), 1);
    const uint8_t *body = vd_cluster_body_get_buffer(vd_cluster_get_body(f.c));
    // A plain element is the data length in little-endian order followed by the data itself, so
    // 1000 bytes of data take 1004 in the body.
    EXPECT_EQ(vd_get_le32(body), 1000u);
    EXPECT_EQ(0, memcmp(body + 4, data.data(), 1000));
    EXPECT_EQ(vd_cluster_get_body_length(f.c), 1004u);
    EXPECT_EQ(vd_cluster_get_modified_type(f.c),
              VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DELETED_BLOCKLETS), 1);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_SERIALISED_POST_DATA_BYTES), 1004);
    uint64_t pre = 0, post = 0;
    // Without compression the bytes before and after it are equal, and both include the 4-byte
    // element header.
    vd_cluster_get_added_bytes(f.c, &pre, &post);
    EXPECT_EQ(pre, 1004u);
    EXPECT_EQ(post, 1004u);
    // The same key again: refused, nothing changes.
    EXPECT_EQ(f.add(0x42, compressible(50)), 0);
    // The second add brought 50 different bytes under a hash already present, so the refusal rests
    // on the hash. Count and length together show that nothing was appended before it was refused.
    EXPECT_EQ(vd_cluster_get_blocklet_count(f.c), 1u);
    EXPECT_EQ(vd_cluster_get_body_length(f.c), 1004u);
    // Finalising 1000 bytes of body with a 512-byte transfer size.
    cluster_fixture g(small_plain());
    ASSERT_EQ(g.add(1, compressible(996)), 1);
    // The element takes 996 + 4 = 1000 bytes. Finalising rounds that up to the next multiple of
    // 512, which is 1024, and raises both the cluster's body length and the buffer's size to it.
    vd_cluster_finalise_body(g.c);
    EXPECT_EQ(vd_cluster_get_body_length(g.c), 1024u);
    vd_cluster_body_t *b = vd_cluster_get_body(g.c);
    EXPECT_EQ(vd_cluster_body_get_size(b), 1024u);
    // The 24 bytes of padding are filled with a fixed value, so the end of a finalised body does
    // not depend on what the buffer held before.
    for (uint32_t i = 1000; i < 1024; ++i)
        ASSERT_EQ(vd_cluster_body_get_buffer(b)[i], 0xFE) << i;
}

// With LZJB a compressible blocklet is FF FF FF FF and a stream that decompresses to the plain
// element; random bytes stay plain and are flagged incompressible.
TEST(VdCluster, CompressedAndIncompressibleElements) {
    cluster_fixture f;
    vd_test::statistics_record stats;
    auto data = compressible(16384, 3);
    ASSERT_EQ(f.add(1, data, 1, 0, stats.s), 1);
    vd_cluster_blocklet_t r;
    vd_cluster_get_blocklet_record(f.c, 0, &r);
    ASSERT_TRUE(r.flags & VD_BLOCKLET_FLAG_COMPRESSED);
    // The plain form would take 16384 + 4 = 16388 bytes, so a compressed element has to come out
    // smaller than that with its own 4-byte marker included.
    ASSERT_LT(r.serialised_length, 16388u);
    const uint8_t *body = vd_cluster_body_get_buffer(vd_cluster_get_body(f.c));
    EXPECT_EQ(vd_get_le32(body), 0xFFFFFFFFu);
    // The 64 spare bytes let a stream that decompresses to too much show up as a wrong length, not
    // just as a full buffer.
    std::vector<uint8_t> plain(16388 + 64);
    uint32_t length = 0;
    // The stream starts after the marker, and serialised_length counts the marker, so 4 is taken
    // from both the start and the length.
    ASSERT_ZR_OK(decompress_buffer(body + 4, r.serialised_length - 4, plain.data(),
                                   static_cast<uint32_t>(plain.size()), &length));
    ASSERT_EQ(length, 16388u);
    // The plain element's length header is compressed along with its data, so the original size is
    // read from the decompressed bytes and not from the front of the stored element.
    EXPECT_EQ(vd_get_le32(plain.data()), 16384u);
    EXPECT_EQ(0, memcmp(plain.data() + 4, data.data(), 16384));
    EXPECT_EQ(vd_cluster_get_body_length(f.c), r.serialised_length);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_COMPRESS_BLOCKLETS), 1);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_COMPRESS_OUTPUT_BYTES), r.serialised_length);

    // The fixed seed gives the same bytes in each run, so whether they compress does not vary
    // between runs.
    std::mt19937_64 rng(5);
    ASSERT_EQ(f.add(2, vd_cluster_test::random_bytes(rng, 4000)), 1);
    vd_cluster_get_blocklet_record(f.c, 1, &r);
    // Compares the whole flags value, so the compressed flag must be clear as well. The element
    // falls back to the plain layout of 4 + 4000 bytes.
    EXPECT_EQ(r.flags, VD_BLOCKLET_FLAG_INCOMPRESSIBLE);
    EXPECT_EQ(r.serialised_length, 4004u);
    // The buffer is fetched again after the add and moved on by the record's offset, because this
    // element lies behind the first one.
    EXPECT_EQ(vd_get_le32(body = vd_cluster_body_get_buffer(vd_cluster_get_body(f.c)) + r.offset),
              4000u);
    vd_cluster_check(f.c, ZR_CHECK_FULL);

    // An arriving compressed stream is stored as it came.
    std::vector<uint8_t> element(200), stream(100);
    // The element is built by hand: a length of 196 in the first 4 bytes, then 196 zero bytes, 200
    // in all. That compresses well enough for the 100-byte output buffer.
    vd_put_le32(element.data(), 196);
    uint32_t c = 0;
    ASSERT_ZR_OK(compress_buffer(COMPRESS_LZ_JB, 2, element.data(), 200, stream.data(), 100, &c));
    ASSERT_EQ(vd_cluster_add_compressed_blocklet(f.c, nullptr, stream.data(), 196, 196, c,
                                                 hash_of(3).data(), VD_BLOCKLET_FLAG_COMPRESSED, 1,
                                                 nullptr),
              1);
    vd_cluster_get_blocklet_record(f.c, 2, &r);
    // The add puts the 4-byte marker in front and leaves the arriving stream untouched, so an
    // arriving compressed blocklet has the same layout as one compressed here.
    EXPECT_EQ(r.serialised_length, c + 4);
    body = vd_cluster_body_get_buffer(vd_cluster_get_body(f.c)) + r.offset;
    EXPECT_EQ(vd_get_le32(body), 0xFFFFFFFFu);
    EXPECT_EQ(0, memcmp(body + 4, stream.data(), c));
}

// With the defaults a plain cluster of 16 KiB blocklets is offered for more while a third of
// its body is free; unreferenced blocklets count as free when clusters are compacted.
TEST(VdCluster, TheReuseRuleWithTheDefaults) {
    // Walks one cluster across the limit and back by changing what counts as free. Its first five
    // blocklets have a count of 0, and the rest have a count of 1.
    cluster_fixture f({{VD_SETTING_COMPRESSION_FUNCTION, 0}});
    auto data = compressible(16384);
    // Fat body length 5620367 bytes: 342 elements of 16388 bytes fit below it, 343 do not.
    for (uint64_t k = 1; k <= 342; ++k)
        ASSERT_EQ(f.add(k, data, k <= 5 ? 0 : 1), 1);
    // 342 elements take 342 * 16388 = 5604696 bytes, which is below 5620367 even with the five
    // unreferenced ones counted in.
    EXPECT_TRUE(vd_cluster_is_reusable(f.c));
    // Now 343 elements take 5621084 bytes, which is over the limit. Taking off the five
    // unreferenced ones, 5 * 16388 = 81940, leaves 5539144, so the cluster is still offered.
    ASSERT_EQ(f.add(343, data), 1);
    EXPECT_TRUE(vd_cluster_is_reusable(f.c)) << "five unreferenced blocklets count as free";
    // With compaction disabled the space of unreferenced blocklets will not be recovered, so the
    // full 5621084 bytes count and the same cluster is no longer offered. The state is read at the
    // time of the question, with no change to the cluster.
    vd_states_set(f.pool.states, VD_STATES_COMPACT_DISABLED, 1);
    EXPECT_FALSE(vd_cluster_is_reusable(f.c));
    EXPECT_EQ(vd_cluster_get_cluster_flags(f.c),
              VD_CLUSTER_FLAG_SKIP_REUSE | VD_CLUSTER_FLAG_SKIPPED_COMPACTION);
    vd_states_set(f.pool.states, VD_STATES_COMPACT_DISABLED, 0);
    // Six more make 349 elements. Without the five unreferenced ones 344 remain, and 344 * 16388 =
    // 5637472 bytes is over the limit even with compaction enabled again.
    for (uint64_t k = 344; k <= 349; ++k)
        ASSERT_EQ(f.add(k, data), 1);
    EXPECT_FALSE(vd_cluster_is_reusable(f.c));
    // A corrupt blocklet makes a cluster with room unusable too.
    cluster_fixture g({{VD_SETTING_COMPRESSION_FUNCTION, 0}});
    ASSERT_EQ(g.add(1, data), 1);
    // Checked before the flag is set, so that the refusal below can come from the corrupt blocklet
    // alone and not from a lack of room.
    EXPECT_EQ(vd_cluster_get_cluster_flags(g.c), VD_CLUSTER_FLAG_NORMAL);
    vd_cluster_set_blocklet_flags(g.c, 0, VD_BLOCKLET_FLAG_CORRUPT, true);
    EXPECT_FALSE(vd_cluster_is_reusable(g.c));
}

TEST(VdCluster, BodiesAttachedAndGivenBack) {
    // The cluster starts incomplete, without its body, so that vd_cluster_complete can be tried
    // with a wrong size and then with a right one.
    cluster_fixture f(small_plain(), false);
    vd_cluster_set_body_length(f.c, 1000);
    // A body whose size fits neither the body length nor its rounding is corrupt data.
    vd_cluster_body_t *body = nullptr;
    // The expected length is 1000, which rounds up to 1024. A size of 1500 matches neither.
    ASSERT_ZR_OK(vd_cluster_body_create_sized(nullptr, "00000000", 1500, &body));
    // On failure the body stays with the caller: it is resized and offered again below, and the
    // cluster is still incomplete.
    zr_errstack_t *error = vd_cluster_complete(f.c, nullptr, nullptr, body, false, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 6u);
    EXPECT_EQ(zr_test::stack_lines(error), "Internal reference #43DFEB2A. | BLOB or blocklet "
                                           "data is missing or corrupt.");
    zr_errstack_destroy(error);
    EXPECT_FALSE(vd_cluster_is_complete(f.c));
    vd_cluster_body_set_size(body, 1024); // the rounded length fits
    ASSERT_ZR_OK(vd_cluster_complete(f.c, nullptr, nullptr, body, false, nullptr));
    EXPECT_TRUE(vd_cluster_is_complete(f.c));
    vd_cluster_set_modified(f.c, VD_CLUSTER_MODIFIED_BODY | VD_CLUSTER_MODIFIED_BELOW_STORED);
    // Hands the body back to the caller, who must destroy it. The fixture's destructor destroys
    // just the cluster.
    vd_cluster_body_t *back = vd_cluster_release_body(f.c);
    EXPECT_EQ(back, body);
    // The two body bits go with the body they describe. What remains is the header bit alone, so a
    // cluster without a body does not claim to have a changed one.
    EXPECT_EQ(vd_cluster_get_modified_type(f.c), VD_CLUSTER_MODIFIED_HEADER);
    vd_cluster_check(f.c, ZR_CHECK_FULL);
    vd_cluster_body_destroy(back);
}

TEST(VdClusterFlags, NamesTestsAndChanges) {
    zr_test::assert_capture asserts;
    struct row {
        uint32_t flag;
        const char *name;
    };
    // The name is looked up for the whole value and not bit by bit, so 3, which combines two bits,
    // is unknown although 1 has a name.
    for (row r : {row{0, "Normal"}, row{1, "Skip Reuse"}, row{3, "Unknown"}, row{16, "Corrupt"},
                  row{32, "Verified"}, row{64, "Unknown"}})
        EXPECT_STREQ(vd_cluster_flags_name(r.flag), r.name) << r.flag;
    // 0x13F is bits 0 to 5 and bit 8, which the check accepts together. 0x40 below lies outside
    // them and raises the assertion.
    vd_cluster_flags_check(0x13F);
    EXPECT_EQ(asserts.count(), 0u);
    vd_cluster_flags_check(0x40);
    EXPECT_EQ(asserts.only(), "Unknown cluster flags.");
    // The last argument says whether the bits of the mask must be set or clear, and all of them
    // must agree. In 0x13, bit 0x10 is set and 0x08 is clear, so the mask 0x18 fails both ways.
    EXPECT_TRUE(vd_cluster_flags_test(0x13, 0x11, true));
    EXPECT_FALSE(vd_cluster_flags_test(0x13, 0x18, true));
    EXPECT_TRUE(vd_cluster_flags_test(0x13, 0x0C, false));
    EXPECT_FALSE(vd_cluster_flags_test(0x13, 0x18, false));
    // Setting 0x0C in 0x113 gives 0x11F, but the answer is 0x1F: bit 0x100 does not survive a
    // change. Clearing 0x11 from 0x13 leaves 0x02.
    EXPECT_EQ(vd_cluster_flags_change(0x113, 0x0C, true), 0x1Fu);
    EXPECT_EQ(vd_cluster_flags_change(0x13, 0x11, false), 0x02u);
    // One unreferenced blocklet in a cluster with room: "Skipped compaction" only.
    cluster_fixture f({{VD_SETTING_COMPRESSION_FUNCTION, 0}});
    ASSERT_EQ(f.add(1, compressible(100), 0), 1);
    EXPECT_EQ(vd_cluster_get_cluster_flags(f.c), VD_CLUSTER_FLAG_SKIPPED_COMPACTION);
}

TEST(VdClusterContext, WhatAThreadChecksWith) {
    pool_setup pool({{VD_SETTING_POOL_TYPE, 1}});
    vd_cluster_context_t *c = vd_cluster_context_create(pool.settings, pool.states);
    // Room for 32768 bytes of data and the 4-byte element header.
    EXPECT_EQ(vd_cluster_context_get_buffer_size(c), 32772u);
    EXPECT_TRUE(vd_cluster_context_get_pool_type_flag(c));
    EXPECT_EQ(compress_is_compressor(vd_cluster_context_get_compressor(c)), 0u);
    EXPECT_EQ(sgf_width(vd_cluster_context_get_signature(c)), 16u);
    vd_cluster_context_destroy(c);
    // Starts after the context is destroyed, so the one message it may hold comes from the check
    // of a null context.
    zr_test::assert_capture asserts;
    vd_cluster_context_check(nullptr);
    EXPECT_EQ(asserts.only(), "Cluster context is NULL.");
}

TEST(VdClusterPool, ObjectsHandedOutAndBack) {
    zr_test::assert_capture asserts;
    pool_setup pool;
    vd_cluster_pool_t *p = nullptr;
    ASSERT_ZR_OK(vd_cluster_pool_create(pool.settings, pool.states, 2, nullptr, &p));
    EXPECT_EQ(vd_cluster_pool_get_count(p), 2u);
    vd_cluster_t *a = vd_cluster_pool_get(p, 10, true);
    vd_cluster_t *b = vd_cluster_pool_get(p, 11, false);
    // Asking for more than the pool was created with makes another cluster, and the count covers
    // those handed out as well as those waiting.
    vd_cluster_t *c = vd_cluster_pool_get(p, 12, false); // beyond the initial count
    EXPECT_EQ(vd_cluster_pool_get_count(p), 3u);
    EXPECT_TRUE(vd_cluster_is_complete(a));
    EXPECT_EQ(vd_cluster_get_number(c), 12u);
    // Shrinking below what is out fails and changes nothing.
    zr_errstack_t *error = vd_cluster_pool_resize(p, 1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 1u);
    EXPECT_EQ(zr_test::stack_lines(error),
              "Need to shrink the cluster pool by 2 clusters, but only 0 clusters are in its "
              "object pool. | Error shrinking cluster pool.");
    zr_errstack_destroy(error);
    EXPECT_EQ(vd_cluster_pool_get_count(p), 3u);
    vd_cluster_pool_put(p, a);
    vd_cluster_pool_put(p, b);
    vd_cluster_pool_put(p, c);
    vd_cluster_pool_check(p, ZR_CHECK_FULL);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    // A second return of the same cluster is noticed because none is outstanding any more, and not
    // by recognising the cluster.
    vd_cluster_pool_put(p, c);
    EXPECT_EQ(asserts.only(), "No clusters are outstanding.");
    asserts.clear();
    // With all 3 clusters back, the shrink that failed above goes through. Growing to 4 then makes
    // new ones without waiting for a request.
    ASSERT_ZR_OK(vd_cluster_pool_resize(p, 1));
    ASSERT_ZR_OK(vd_cluster_pool_resize(p, 4));
    EXPECT_EQ(vd_cluster_pool_get_count(p), 4u);
    EXPECT_GT(vd_cluster_pool_memory_size(p),
              4 * vd_cluster_memory_size(pool.settings, pool.states));
    vd_cluster_pool_destroy(p, nullptr);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

// A cluster the pool hands out again is reset, not made: its reuse rule (the share of its table's
// slots and of its body that counts as fat) must be the one a fresh cluster has. Small blocklets
// fill the slots before the body, so the count at which reuse ends shows the slot share.
TEST(VdClusterPool, AResetClusterKeepsTheReuseRuleOfAFreshOne) {
    pool_setup pool(small_plain());
    vd_cluster_pool_t *p = nullptr;
    ASSERT_ZR_OK(vd_cluster_pool_create(pool.settings, pool.states, 1, nullptr, &p));
    const auto data = compressible(16);
    // Counts the adds made until the cluster is no longer offered. The key starts at 1 and moves
    // on after a successful add, so a stop at key 3 means 2 blocklets. The bound on the key ends
    // the loop should the rule never say no.
    auto adds_while_reusable = [&](vd_cluster_t *c) {
        uint64_t key = 1;
        while (vd_cluster_is_reusable(c) && key < 100000) {
            if (vd_cluster_add_blocklet(c, nullptr, nullptr, data.data(), 16, 16,
                                        hash_of(key).data(), 0, 1, nullptr) != 1)
                break;
            ++key;
        }
        return key - 1;
    };
    vd_cluster_t *fresh = vd_cluster_create(7, true, pool.settings, pool.states);
    const uint64_t expected = adds_while_reusable(fresh);
    vd_cluster_destroy(fresh);
    EXPECT_GT(expected, 0u);
    // The count has to lie below the table's capacity. If it reached capacity, a full table and
    // not the reuse rule would have ended the loop, and the comparison below would prove nothing
    // about the rule.
    EXPECT_LT(expected, vd_cluster_blocklets_compute_capacity(pool.settings, pool.states));
    // The pool holds one cluster, so the second round gets the one the first round filled and gave
    // back.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        vd_cluster_t *c = vd_cluster_pool_get(p, 8, true);
        EXPECT_EQ(adds_while_reusable(c), expected);
        vd_cluster_pool_put(p, c);
    }
    vd_cluster_pool_destroy(p, nullptr);
}

TEST(VdClusterBody, SizesAndBuffers) {
    struct row {
        int64_t body, transfer;
        uint32_t maximum;
    };
    // The maximum is the setting rounded down to a multiple of the transfer size, but at least one
    // transfer: 70000 becomes 17 * 4096 = 69632, and 300 becomes 512.
    for (row r : {row{8388608, 512, 8388608}, row{300, 512, 512}, row{70000, 4096, 69632}}) {
        pool_setup pool({{VD_SETTING_CLUSTER_BODY_SIZE, r.body},
                         {VD_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE, r.transfer}});
        EXPECT_EQ(vd_cluster_body_max_size(pool.settings), r.maximum) << r.body;
    }
    vd_cluster_body_t *b = vd_cluster_body_create();
    // A new body has no buffer until a size is set.
    EXPECT_EQ(vd_cluster_body_get_buffer(b), nullptr);
    vd_cluster_body_set_size(b, 5000);
    uint8_t *buffer = vd_cluster_body_get_buffer(b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % VD_CLUSTER_BODY_ALIGNMENT, 0u);
    vd_cluster_body_set_size(b, 5000);
    EXPECT_EQ(vd_cluster_body_get_buffer(b), buffer) << "the same size keeps the buffer";
    std::vector<uint8_t> bytes = compressible(300000);
    ASSERT_ZR_OK(vd_cluster_body_set(b, nullptr, "4DFCFB7A", bytes.data(), 300000));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vd_cluster_body_get_buffer(b)) % 4096, 0u);
    vd_cluster_body_t *copy = nullptr;
    ASSERT_ZR_OK(vd_cluster_body_copy(b, nullptr, "4DFCFB7A", &copy));
    ASSERT_EQ(vd_cluster_body_get_size(copy), 300000u);
    // Compared with the source bytes and not with b's buffer, so it also covers what
    // vd_cluster_body_set stored. The copy has to be destroyed on its own.
    EXPECT_EQ(0, memcmp(vd_cluster_body_get_buffer(copy), bytes.data(), 300000));
    vd_cluster_body_destroy(copy);
    vd_cluster_body_destroy(b);
}

} // namespace
