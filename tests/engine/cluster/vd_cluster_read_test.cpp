// Verified blocklet reads: plain, decompressed and delivered-compressed blocklets, sound and
// damaged, what a damaged one leaves in the header, and the method set.
#include "engine/cluster/vd_cluster_read.h"

#include "engine/cluster/vd_cluster_context.h"
#include "engine/settings/vd_bytes.h"
#include "filters/compress/compress.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

using vd_cluster_test::compressible;
using vd_cluster_test::pool_setup;

std::vector<uint8_t> md5(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> d(16);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &length, EVP_md5(), nullptr);
    return d;
}

constexpr uint64_t NONE = 0;
constexpr uint64_t LZJB = 1ULL << (COMPRESS_LZ_JB - 1);

// A complete LZJB cluster: blocklet 0 plain (incompressible), 1 compressed.
struct read_fixture {
    pool_setup pool;
    vd_cluster_t *c;
    compress_t *compressor;
    std::vector<uint8_t> data[2];
    read_fixture() {
        c = vd_cluster_create(8, true, pool.settings, pool.states);
        compressor = compress_create(COMPRESS_LZ_JB, 2);
        std::mt19937_64 rng(3);
        data[0] = vd_cluster_test::random_bytes(rng, 3000);
        data[1] = compressible(5000, 3);
        for (const auto &d : data)
            EXPECT_EQ(vd_cluster_add_blocklet(
                          c, nullptr, compressor, d.data(), static_cast<uint32_t>(d.size()),
                          static_cast<uint32_t>(d.size()), md5(d).data(), 0, 1, nullptr),
                      1);
    }
    ~read_fixture() {
        compress_destroy(compressor);
        vd_cluster_destroy(c);
    }
    uint8_t *element(uint32_t i) {
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, i, &r);
        return vd_cluster_body_get_buffer(vd_cluster_get_body(c)) + r.offset;
    }
    vd_cluster_blocklet_t record(uint32_t i) {
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, i, &r);
        return r;
    }
    zr_errstack_t *read(uint32_t i, uint64_t methods, std::vector<uint8_t> *out,
                        vd_cluster_blocklet_read_t *request) {
        out->assign(40000, 0);
        *request = {out->data(), static_cast<uint32_t>(out->size()), i, 0, 0, 0};
        return vd_cluster_read_blocklets(c, nullptr, methods, nullptr, request, 1);
    }
};

TEST(VdClusterRead, SoundAndDamagedBlocklets) {
    enum damage { none, data_byte, stored_hash };
    struct row {
        const char *what;
        uint32_t index;
        uint64_t methods;
        damage how;
        const char *line; // in the error, "" for success
    };
    const row rows[] = {
        {"plain", 0, NONE, none, ""},
        {"plain, flipped data", 0, NONE, data_byte, " Internal reference #9B044AE3."},
        {"plain, changed hash", 0, NONE, stored_hash, " Internal reference #9B044AE3."},
        {"decompressed", 1, LZJB, none, ""},
        {"decompressed, flipped stream", 1, LZJB, data_byte,
         "Compressed blocklet in cluster 8 is corrupt."},
        {"decompressed, changed hash", 1, LZJB, stored_hash, " Internal reference #A6934712."},
        {"delivered", 1, NONE, none, ""},
        {"delivered, flipped stream", 1, NONE, data_byte, "Internal reference #0x88A854F4."},
        // The stream's own check knows nothing of the hash.
        {"delivered, changed hash", 1, NONE, stored_hash, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        read_fixture f;
        vd_cluster_blocklet_t before = f.record(r.index);
        if (r.how == data_byte)
            f.element(r.index)[before.serialised_length / 2] ^= 0x20;
        if (r.how == stored_hash) {
            before.hash.bytes[5] ^= 1;
            vd_cluster_blocklets_write_record(vd_cluster_get_blocklets(f.c), r.index, &before);
        }
        vd_cluster_set_clean(f.c);
        std::vector<uint8_t> out;
        vd_cluster_blocklet_read_t request;
        zr_errstack_t *error = f.read(r.index, r.methods, &out, &request);
        if (*r.line == 0) {
            ASSERT_ZR_OK(error);
            bool delivered = r.methods == NONE && r.index == 1;
            EXPECT_EQ(request.compressed, delivered ? 1u : 0u);
            if (delivered) {
                ASSERT_EQ(request.length, before.serialised_length - 4);
                EXPECT_EQ(0, memcmp(out.data(), f.element(1) + 4, request.length));
            } else {
                ASSERT_EQ(request.length, f.data[r.index].size());
                EXPECT_EQ(0, memcmp(out.data(), f.data[r.index].data(), request.length));
            }
            EXPECT_EQ(vd_cluster_get_modified_type(f.c), VD_CLUSTER_MODIFIED_CLEAN);
            continue;
        }
        vd_cluster_test::expect_damage(error, r.line);
        // The finding stays in the header, and the next read does not look at the data again.
        EXPECT_TRUE(f.record(r.index).flags & VD_BLOCKLET_FLAG_CORRUPT);
        EXPECT_TRUE(vd_cluster_get_modified_type(f.c) & VD_CLUSTER_MODIFIED_HEADER);
        error = f.read(r.index, VD_CLUSTER_DECOMPRESS_ALL, &out, &request);
        EXPECT_EQ(zr_test::stack_lines(error),
                  "Internal reference #0x45AC5412. | BLOB or blocklet data is missing or corrupt.");
        zr_errstack_destroy(error);
    }
}

TEST(VdClusterRead, APassingCheckClearsTheCorruptFlag) {
    for (uint32_t i : {0u, 1u}) {
        read_fixture f;
        // Flagged by an earlier finding, read by the check that clears it.
        vd_cluster_set_blocklet_flags(f.c, i, VD_BLOCKLET_FLAG_CORRUPT, true);
        vd_cluster_blocklet_t r = f.record(i);
        vd_cluster_context_t *context = vd_cluster_context_create(f.pool.settings, f.pool.states);
        const uint8_t *data = i == 0 ? f.element(0) + 4 : nullptr;
        std::vector<uint8_t> plain = f.data[i];
        vd_cluster_set_clean(f.c);
        ASSERT_ZR_OK(vd_cluster_header_check_blocklet_hash(
            vd_cluster_get_header(f.c), nullptr, vd_cluster_context_get_signature(context), i,
            data != nullptr ? data : plain.data(), static_cast<uint32_t>(plain.size()),
            r.hash.bytes, i == 1, false));
        EXPECT_FALSE(f.record(i).flags & VD_BLOCKLET_FLAG_CORRUPT);
        EXPECT_EQ(vd_cluster_get_modified_type(f.c), VD_CLUSTER_MODIFIED_HEADER);
        vd_cluster_context_destroy(context);
    }
}

// Methods to decompress, streams whose header is not valid, and lengths the header gives that
// cannot describe the element: never an assertion or a read past the element.
TEST(VdClusterRead, MethodsAndImpossibleElements) {
    {
        read_fixture f;
        std::vector<uint8_t> out;
        vd_cluster_blocklet_read_t request;
        // Two requests for one blocklet, out of order with a third.
        std::vector<uint8_t> a(40000), b(40000), c(40000);
        vd_cluster_blocklet_read_t requests[3] = {{a.data(), 40000, 1, 0, 0, 0},
                                                  {b.data(), 40000, 0, 0, 0, 0},
                                                  {c.data(), 40000, 1, 0, 0, 0}};
        ASSERT_ZR_OK(vd_cluster_read_blocklets(f.c, nullptr, LZJB, nullptr, requests, 3));
        EXPECT_EQ(requests[0].index, 0u);
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ(requests[k].length, 5000u);
            EXPECT_EQ(0, memcmp(requests[k].buffer, f.data[1].data(), 5000));
        }
        // A stream whose compress header is not valid is decompressed, and found damaged.
        memset(f.element(1) + 4, 0x5A, 8);
        zr_errstack_t *error = f.read(1, NONE, &out, &request);
        EXPECT_NE(zr_test::stack_lines(error).find("Compressed blocklet in cluster 8 is corrupt."),
                  std::string::npos);
        zr_errstack_destroy(error);
    }
    // A plain blocklet whose serialised length is shorter than its data: by two bytes, and by
    // more than the reader's buffer holds; a compressed one, decompressed for the reader, whose
    // length is more than its stream holds and than the buffer (damage, found before the buffer
    // is measured).
    struct length_row {
        const char *what;
        uint32_t index;
        uint64_t methods;
        bool past_buffer;
    };
    const length_row lengths[] = {{"plain, two bytes past its element", 0, NONE, false},
                                  {"plain, past the buffer", 0, NONE, true},
                                  {"decompressed, past its stream and the buffer", 1, LZJB, true}};
    for (const length_row &l : lengths) {
        SCOPED_TRACE(l.what);
        read_fixture f;
        vd_cluster_blocklet_t r = f.record(l.index);
        if (l.past_buffer)
            r.length = 50000;
        else
            r.serialised_length = r.length + 2;
        vd_cluster_blocklets_write_record(vd_cluster_get_blocklets(f.c), l.index, &r);
        std::vector<uint8_t> out;
        vd_cluster_blocklet_read_t request;
        EXPECT_ZR_CODE(f.read(l.index, l.methods, &out, &request), 6);
        EXPECT_TRUE(f.record(l.index).flags & VD_BLOCKLET_FLAG_CORRUPT);
    }
    {
        // A stream that expands past the largest blocklet: damage, not a full buffer.
        read_fixture f;
        std::vector<uint8_t> big = compressible(40000, 5), stream(8000);
        uint32_t c = 0;
        ASSERT_ZR_OK(
            compress_buffer(COMPRESS_LZ_JB, 2, big.data(), 40000, stream.data(), 8000, &c));
        ASSERT_EQ(vd_cluster_add_compressed_blocklet(f.c, nullptr, stream.data(), 32768, 32768, c,
                                                     md5(big).data(), VD_BLOCKLET_FLAG_COMPRESSED,
                                                     1, nullptr),
                  1);
        std::vector<uint8_t> out;
        vd_cluster_blocklet_read_t request;
        zr_errstack_t *error = f.read(2, LZJB, &out, &request);
        EXPECT_EQ(zr_errstack_get_code(error), 6u);
        EXPECT_NE(zr_test::stack_lines(error).find("Compressed blocklet in cluster 8 is corrupt."),
                  std::string::npos);
        zr_errstack_destroy(error);
        EXPECT_TRUE(f.record(2).flags & VD_BLOCKLET_FLAG_CORRUPT);
    }
}

// Many blocklets in one read are checked side by side: each against its own hash, a damaged one
// among them found and flagged alone (a compressed one as well: they are decompressed ahead of
// their checks, which still stop the read in order), and requests kept in their order by the
// ordered form.
TEST(VdClusterRead, ManyBlockletsInOneRead) {
    constexpr uint32_t COUNT = 31; // two groups of digests taken together
    enum damage { none, data_byte, stored_hash };
    struct row {
        const char *what;
        damage how;
        uint32_t index;
    };
    const row rows[] = {
        {"all sound", none, 0},
        {"the first flipped", data_byte, 0},
        {"one of the second group flipped", data_byte, 27},
        {"the last hash changed", stored_hash, COUNT - 1},
        {"a compressed one's hash changed", stored_hash, 17},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pool_setup pool;
        vd_cluster_t *c = vd_cluster_create(8, true, pool.settings, pool.states);
        compress_t *compressor = compress_create(COMPRESS_LZ_JB, 2);
        std::mt19937_64 rng(11);
        std::vector<std::vector<uint8_t>> data;
        for (uint32_t i = 0; i < COUNT; ++i) {
            // Every seventh compresses; the others differ in length, so lanes end apart.
            data.push_back(i % 7 == 3 ? compressible(4000 + i, uint8_t(i))
                                      : vd_cluster_test::random_bytes(rng, 100 + 997 * i));
            const auto &d = data.back();
            ASSERT_EQ(vd_cluster_add_blocklet(c, nullptr, compressor, d.data(), uint32_t(d.size()),
                                              uint32_t(d.size()), md5(d).data(), 0, 1, nullptr),
                      1);
        }
        vd_cluster_blocklet_t damaged;
        vd_cluster_get_blocklet_record(c, r.index, &damaged);
        uint8_t *body = vd_cluster_body_get_buffer(vd_cluster_get_body(c));
        if (r.how == data_byte)
            body[damaged.offset + 4 + damaged.length / 2] ^= 0x20;
        if (r.how == stored_hash) {
            damaged.hash.bytes[9] ^= 1;
            vd_cluster_blocklets_write_record(vd_cluster_get_blocklets(c), r.index, &damaged);
        }
        std::vector<std::vector<uint8_t>> out(COUNT, std::vector<uint8_t>(40000));
        std::vector<vd_cluster_blocklet_read_t> requests;
        for (uint32_t i = COUNT; i-- > 0;)
            requests.push_back({out[i].data(), 40000, i, 0, 0, 0});
        zr_errstack_t *error = vd_cluster_read_blocklets(c, nullptr, VD_CLUSTER_DECOMPRESS_ALL,
                                                         nullptr, requests.data(), COUNT);
        // Read in index order up to the damaged one.
        const uint32_t good = r.how == none ? COUNT : r.index;
        if (r.how == none) {
            ASSERT_ZR_OK(error);
        } else {
            // A compressed blocklet's check is of its decompressed data.
            vd_cluster_test::expect_damage(error, r.index % 7 == 3
                                                      ? " Internal reference #A6934712."
                                                      : " Internal reference #9B044AE3.");
        }
        for (uint32_t i = 0; i < COUNT; ++i) {
            vd_cluster_blocklet_t record;
            vd_cluster_get_blocklet_record(c, i, &record);
            EXPECT_EQ((record.flags & VD_BLOCKLET_FLAG_CORRUPT) != 0, r.how != none && i == r.index)
                << i;
            if (i < good) {
                EXPECT_EQ(0, memcmp(out[i].data(), data[i].data(), data[i].size())) << i;
            }
        }
        if (r.how == none) {
            // Kept in the order given, with a blocklet asked for twice in a row.
            std::vector<vd_cluster_blocklet_read_t> ordered;
            for (uint32_t i : {5u, 2u, 2u, 30u, 3u, 17u, 0u})
                ordered.push_back({out[i].data(), 40000, i, 0, 0, 0});
            for (auto &v : out)
                std::fill(v.begin(), v.end(), 0);
            ASSERT_ZR_OK(vd_cluster_header_read_blocklets_in_order(
                vd_cluster_get_header(c), nullptr, VD_CLUSTER_DECOMPRESS_ALL, nullptr, body, 0,
                vd_cluster_body_get_size(vd_cluster_get_body(c)), ordered.data(),
                uint32_t(ordered.size())));
            const uint32_t order[] = {5, 2, 2, 30, 3, 17, 0};
            for (size_t k = 0; k < ordered.size(); ++k) {
                EXPECT_EQ(ordered[k].index, order[k]);
                EXPECT_EQ(ordered[k].length, data[order[k]].size());
                EXPECT_EQ(
                    0, memcmp(out[order[k]].data(), data[order[k]].data(), data[order[k]].size()))
                    << order[k];
            }
        }
        compress_destroy(compressor);
        vd_cluster_destroy(c);
    }
}

} // namespace
