// The store client's compression of a request's blocklets on helper threads: every blocklet
// handed to the sender in the request's order with its own bytes, compressed exactly when that
// shrinks it, a failing send ending the request, and the helpers serving request after request.
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_compress_int.h"
#include "filters/compress/compress.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t LENGTH = 1024;

struct request_data {
    std::vector<uint8_t> bytes;
    std::vector<vd_parsed_blocklet_t> blocklets;
    std::vector<bool> text; // compressible
};

// Blocklets of text and of noise in turn, runs of three text ones now and then.
request_data request_of(uint32_t count, uint32_t seed) {
    request_data r;
    r.bytes.resize(size_t(count) * LENGTH);
    uint32_t x = seed * 2654435761u + 7;
    static const char words[] = "the quick brown fox jumps over the lazy dog ";
    for (uint32_t i = 0; i < count; ++i) {
        const bool text = i % 2 == 0 || i % 7 == 3;
        r.text.push_back(text);
        for (uint32_t k = 0; k < LENGTH; ++k) {
            x = x * 1103515245u + 12345u;
            r.bytes[size_t(i) * LENGTH + k] =
                text ? uint8_t(words[(k + i) % (sizeof words - 1)]) : uint8_t(x >> 16);
        }
    }
    const uint8_t hash[16] = {};
    r.blocklets.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        vd_parsed_blocklet_initialise_valid(&r.blocklets[i], r.bytes.data() + size_t(i) * LENGTH,
                                            LENGTH, 0, LENGTH, LENGTH, 0, 0, 0, hash, 16);
    return r;
}

std::vector<uint8_t> expanded(const vd_parsed_blocklet_t &b) {
    if ((b.flags & VD_PARSED_BLOCKLET_COMPRESSED) == 0)
        return {b.data, b.data + b.blocklet_length};
    compress_t *d = compress_create_decompressor();
    std::vector<uint8_t> out(2 * LENGTH);
    uint32_t n = 0;
    zr_errstack_t *e = compress_run(d, 0, b.data, b.compressed_length, out.data(),
                                    uint32_t(out.size()), &n, 0, nullptr);
    compress_destroy(d);
    if (e != nullptr) {
        zr_errstack_destroy(e);
        return {};
    }
    // The 4-byte length, then the bytes.
    if (n < 4)
        return {};
    return {out.begin() + 4, out.begin() + n};
}

class VnpCompress : public ::testing::Test {
protected:
    void SetUp() override {
        const uint32_t header_version = VNP4_DEFAULT_COMPRESS_HEADER_VERSION;
        const uint32_t header = compress_header_size(header_version);
        working.resize(LENGTH + header + 4);
        output.resize(LENGTH + header + 4);
        working_block = {working.data(), uint32_t(working.size())};
        output_block = {output.data(), uint32_t(output.size())};
        own = {compress_create(COMPRESS_LZ_JB, header_version), COMPRESS_LZ_JB, header_version,
               &working_block, &output_block};
        ASSERT_NE(own.compressor, nullptr);
    }
    void TearDown() override {
        vd_vnp4_helpers_destroy(helpers);
        compress_destroy(own.compressor);
    }
    // Runs one request; each blocklet sent is checked against the bytes it came from.
    zr_errstack_t *run(request_data &r, uint32_t fail_at, uint32_t *sent) {
        *sent = 0;
        return vd_vnp4_compress_and_send(
            &helpers, own, r.blocklets.data(), uint32_t(r.blocklets.size()),
            [&](vd_parsed_blocklet_t *b) -> zr_errstack_t * {
                const uint32_t i = (*sent)++;
                EXPECT_EQ(b, &r.blocklets[i]);
                const std::vector<uint8_t> plain(r.bytes.begin() + long(i) * LENGTH,
                                                 r.bytes.begin() + long(i + 1) * LENGTH);
                EXPECT_EQ(expanded(*b), plain) << i;
                EXPECT_EQ((b->flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0, bool(r.text[i])) << i;
                EXPECT_EQ((b->flags & VD_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0, !r.text[i]) << i;
                if (i == fail_at)
                    return zr_errstack_create(10021, "The connection is gone.");
                return nullptr;
            });
    }
    std::vector<uint8_t> working, output;
    zr_block_t working_block{}, output_block{};
    vd_vnp4_compressor_t own{};
    vd_vnp4_helpers_t *helpers = nullptr;
};

TEST_F(VnpCompress, EveryBlockletIsSentInOrderWithItsOwnBytes) {
    struct row {
        const char *name;
        uint32_t count;
        uint32_t fail_at; // UINT32_MAX: no failure
    } rows[] = {
        {"too few for helpers", 5, UINT32_MAX},
        {"the fewest for helpers", 16, UINT32_MAX},
        {"many", 200, UINT32_MAX},
        {"a send fails on the way", 200, 37},
        {"the last send fails", 64, 63},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        request_data data = request_of(r.count, r.count);
        uint32_t sent = 0;
        zr_errstack_t *e = run(data, r.fail_at, &sent);
        if (r.fail_at == UINT32_MAX) {
            EXPECT_ZR_OK(e);
            EXPECT_EQ(sent, r.count);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(zr_errstack_get_code(e), 10021u);
            zr_errstack_destroy(e);
            EXPECT_EQ(sent, r.fail_at + 1); // nothing after the failure
        }
    }
}

TEST_F(VnpCompress, TheHelpersServeRequestAfterRequest) {
    // One team for every request, as a client's store goes on; sizes vary so that the helpers
    // meet the caller at different places.
    for (uint32_t k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        request_data data = request_of(16 + (k * 37) % 180, k);
        uint32_t sent = 0;
        EXPECT_ZR_OK(run(data, UINT32_MAX, &sent));
        EXPECT_EQ(sent, data.blocklets.size());
    }
    EXPECT_NE(helpers, nullptr);
}

} // namespace
