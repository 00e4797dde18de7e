// The VNP4 store client against a scripted server on the other end of a transaction pair: the
// set-up and its refusals, menus and the blocklets the server asks for, compression, tags under
// the three tag algorithms, failures and the cancel exchange. The server's set-up and cancel are
// raw bytes; its menus, requests and replies go through the wire layer's readers and writers,
// which are checked against bytes written from the message tables elsewhere.
#include "engine/session/vd_client.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_blocklet_reply.h"
#include "engine/vnp/vd_vnp4_blocklet_request.h"
#include "engine/vnp/vd_vnp4_client.h"
#include "engine/vnp/vd_vnp4_common.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp4_menu_request.h"
#include "filters/compress/compress.h"
#include "filters/signature/signature.h"
#include "filters/stream/vd_master_filter.h"
#include "utility/core/zr_miscsys.h"

#include "tests/engine/vnp/vnp4_scripted_server.h"
#include "tests/engine/vnp/vnp4_wire.h"
#include "tests/filters/stream/archive_test_support.h"

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using korvane_test::transact_pair;

using namespace vnp4_scripted;

// The server's settings as a session would have received them: a fixed parser of 64-byte
// blocklets keeps streams small.
vd_settings_t *server_settings(std::initializer_list<std::pair<uint32_t, int64_t>> changes) {
    vd_settings_t *s = vd_settings_create();
    vd_settings_set(s, VD_SETTING_BLOCKLET_PARSER, 0);
    vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_MEAN_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 64);
    vd_settings_set(s, VD_SETTING_COMPRESSION_FUNCTION, 0);
    for (const auto &[id, value] : changes)
        vd_settings_set(s, id, value);
    return s;
}

struct create_options {
    bool skip_compression = false, skip_source_compression = false, store_option = false;
    uint16_t munge = 0;
    uint8_t filter_type = 1;
};

// One store client over one end of a pair, the scripted server on the other.
class VnpStoreClient : public ::testing::Test {
protected:
    void start(const peer_options &o, vd_settings_t *settings, zr_compress_set_t compress_set = 0,
               create_options c = {},
               const korvane_test::transact_pair_options &pair_options = {}) {
        record = peer_record{};
        pair = std::make_unique<transact_pair>(pair_options);
        ASSERT_TRUE(pair->ok()) << pair->error();
        engine = vd_client_create();
        engine->connected = 1;
        engine->transaction = pair->client();
        vd_settings_destroy(engine->settings);
        engine->settings = settings;
        engine->compress_set = compress_set;
        peer_options copy = o;
        pair->run_peer([copy, this](transact_t *t) { serve(t, copy, &record); });
        created = vd_vnp4_client_create(engine, c.filter_type, c.skip_compression,
                                        c.skip_source_compression, c.store_option, c.munge, nullptr,
                                        nullptr, 1 << 16, &client);
    }
    // The server's record, once the connection is closed.
    const peer_record &seen() {
        pair->shut_down();
        pair->join_peer();
        return record;
    }
    void TearDown() override {
        if (client != nullptr) {
            if (vd_vnp4_client_is_active(client)) {
                EXPECT_ZR_OK(vd_vnp4_client_cancel(client));
            }
            vd_vnp4_client_destroy(client);
        }
        if (created != nullptr)
            zr_errstack_destroy(created);
        if (pair != nullptr) {
            pair->shut_down();
            pair->join_peer();
        }
        if (engine != nullptr) {
            engine->connected = 0;
            engine->transaction = nullptr;
            vd_client_destroy(engine);
        }
        client = nullptr;
        created = nullptr;
        engine = nullptr;
        pair.reset();
    }
    std::unique_ptr<transact_pair> pair;
    vd_client_t *engine = nullptr;
    vd_vnp4_client_t *client = nullptr;
    zr_errstack_t *created = nullptr;
    peer_record record;
};

std::vector<uint8_t> stream_of(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

// Compressible: words of text.
std::vector<uint8_t> text_of(size_t n) {
    static const char words[] = "the quick brown fox jumps over the lazy dog ";
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(words[(i * 7 / 5) % (sizeof words - 1)]);
    return v;
}

std::vector<uint8_t> digest(const char *name, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_get_digestbyname(name), nullptr);
    d.resize(n);
    return d;
}

std::string outcome(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    return std::to_string(int64_t(int32_t(zr_errstack_get_code(e)))) + " " +
           zr_errstack_get_line(e, 0);
}

TEST_F(VnpStoreClient, SetUpTakesTheServersVersionOrRefusesIt) {
    struct row {
        std::string version, expected;
    } rows[] = {
        {"VNP4Server_V4", "ok"},
        {"vnp4server_v3", "ok"},
        {"VNP4Server_V2", "10031 VNP4 store unsupported by remote server."},
        {"VNP4Server_V1", "10031 VNP4 store unsupported by remote server."},
        {"VNP4Server_V0", "10031 Incompatible VNP4 version."},
        {"VNP4Server_V5", "10031 Incompatible VNP4 version."},
        {"Cancelled", "10017 VNP4 cancelled by target server"},
        {"Hello", "10031 Incompatible VNP4 version \"Hello\"."},
        {"", "10031 Incompatible VNP4 version \"\"."},
        {"VNP4Server_V", "-1 Empty decimal constant."},
        {"VNP4Server_Vx", "-1 Bad decimal constant."},
        {"VNP4Server_V70000", "-1 Decimal constant is too large."},
        {std::string(129, 'V'), "10031 Oversized command received."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        peer_options o;
        o.version = r.version;
        start(o, server_settings({}), 0, {.store_option = true});
        EXPECT_EQ(outcome(created), r.expected);
        const bool ok = created == nullptr;
        TearDown(); // a client that was made is cancelled here
        const peer_record &s = record;
        EXPECT_EQ(s.config_code, VNP4_CLIENT_CONFIGURATION);
        EXPECT_EQ(s.config_length, 6u);
        EXPECT_EQ(s.client_flags, 1u);
        EXPECT_EQ(s.client_version, 4u);
        EXPECT_EQ(s.name, "VNP4Server");
        // Every client that went active ran the cancel exchange, at failure or at the end.
        EXPECT_EQ(s.cancels.size(), 1u) << (ok ? "cancelled at the end" : "failed");
    }
}

// 10 blocklets of 64 bytes, 3 to a menu, the server lacking every other one.
TEST_F(VnpStoreClient, MenusAndTheBlockletsTheServerAsksFor) {
    peer_options o;
    o.menu_count = 3;
    o.needed = [](uint64_t i) { return i % 2 == 1; };
    o.flag_a = true;
    start(o, server_settings({}));
    ASSERT_EQ(outcome(created), "ok");
    const std::vector<uint8_t> data = stream_of(640, 1);
    // Less than a blocklet: nothing goes out yet.
    ASSERT_EQ(outcome(vd_vnp4_client_store(client, data.data(), 10, false, false)), "ok");
    // No reply yet, so no statistics.
    vd_operation_statistics_t none;
    vd_operation_statistics_initialise(&none);
    EXPECT_EQ(outcome(vd_vnp4_client_get_operation_statistics(client, &none)),
              "7 Vollerand feature is not supported.");
    ASSERT_EQ(outcome(vd_vnp4_client_store(client, data.data() + 10, 630, false, false)), "ok");
    ASSERT_EQ(outcome(vd_vnp4_client_finish(client)), "ok");
    EXPECT_TRUE(vd_vnp4_client_has_ended(client));
    const peer_record &s = seen();
    // The last blocklet waits for the end of the stream, so it travels in the finishing menu.
    ASSERT_EQ(s.menus.size(), 4u);
    uint64_t first = 0;
    for (size_t k = 0; k < s.menus.size(); ++k) {
        const seen_menu &m = s.menus[k];
        EXPECT_EQ(m.count, k < 3 ? 3u : 1u);
        EXPECT_EQ(m.first, first);
        first += m.count;
        EXPECT_EQ(m.offset, 640u); // every byte handed to the parser
        uint16_t flags = VNP4_MENU_FLAG_STORE;
        if (k == 0)
            flags |= VNP4_MENU_FLAG_FIRST;
        if (k == 3)
            flags |= VNP4_MENU_FLAG_FINISH;
        EXPECT_EQ(m.flags, flags) << k;
        for (uint32_t i = 0; i < m.count; ++i) {
            const size_t at = size_t(m.first + i) * 64;
            EXPECT_EQ(m.hashes[i],
                      digest("MD5", std::vector<uint8_t>(data.begin() + long(at),
                                                         data.begin() + long(at) + 64)));
        }
    }
    // Exactly the five entries asked for, each with the request's flag, uncompressed.
    ASSERT_EQ(s.replies.size(), 5u);
    for (size_t i = 0; i < s.replies.size(); ++i) {
        const seen_reply &r = s.replies[i];
        EXPECT_EQ(r.flags, VNP4_BLOCKLET_REPLY_FLAG_A);
        EXPECT_EQ(r.error, "");
        const size_t at = (2 * i + 1) * 64;
        EXPECT_EQ(r.data,
                  std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at) + 64));
        EXPECT_EQ(r.blocklet_flags & VD_PARSED_BLOCKLET_COMPRESSED, 0u);
    }
    vd_operation_statistics_t statistics;
    vd_operation_statistics_initialise(&statistics);
    ASSERT_ZR_OK(vd_vnp4_client_get_operation_statistics(client, &statistics));
    EXPECT_EQ(statistics.input_bytes, 640u);
    EXPECT_EQ(statistics.unique_bytes_after, 160u);
    EXPECT_EQ(client->blocklets_offered, 10u);
    EXPECT_EQ(client->blocklet_replies, 5u);
    EXPECT_EQ(client->menu_replies, 4u);
}

TEST_F(VnpStoreClient, DataIsCompressedExactlyWhenTheServerAllowsIt) {
    const zr_compress_set_t with_lzjb = uint64_t{1} << (COMPRESS_LZ_JB - 1);
    struct row {
        const char *name;
        std::initializer_list<std::pair<uint32_t, int64_t>> settings;
        zr_compress_set_t set;
        create_options options;
        bool compressed;
    } rows[] = {
        {"CompressionFunction 0", {}, with_lzjb, {}, false},
        {"LZJB", {{VD_SETTING_COMPRESSION_FUNCTION, COMPRESS_LZ_JB}}, 0, {}, true},
        {"GZip", {{VD_SETTING_COMPRESSION_FUNCTION, COMPRESS_GZIP}}, 0, {}, true},
        {"an id without a compressor, LZJB offered",
         {{VD_SETTING_COMPRESSION_FUNCTION, 5}},
         with_lzjb,
         {},
         true},
        {"an id without a compressor, no LZJB",
         {{VD_SETTING_COMPRESSION_FUNCTION, 5}},
         0,
         {},
         false},
        {"skip compression",
         {{VD_SETTING_COMPRESSION_FUNCTION, COMPRESS_GZIP}},
         0,
         {.skip_compression = true},
         false},
        {"skip source compression",
         {{VD_SETTING_COMPRESSION_FUNCTION, COMPRESS_GZIP}},
         0,
         {.skip_source_compression = true},
         false},
    };
    // Blocklets of 1 KiB: a compress header makes smaller ones hardly worth compressing.
    const std::vector<uint8_t> data = text_of(4096);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        peer_options o;
        vd_settings_t *settings = server_settings(r.settings);
        for (uint32_t id : {VD_SETTING_MINIMUM_BLOCKLET_LENGTH, VD_SETTING_MEAN_BLOCKLET_LENGTH,
                            VD_SETTING_MAXIMUM_BLOCKLET_LENGTH})
            vd_settings_set(settings, id, 1024);
        start(o, settings, r.set, r.options);
        ASSERT_EQ(outcome(created), "ok");
        ASSERT_EQ(outcome(vd_vnp4_client_store(client, data.data(), data.size(), false, true)),
                  "ok");
        const peer_record &s = seen();
        ASSERT_EQ(s.menus.size(), 1u);
        EXPECT_EQ((s.menus[0].flags & VNP4_MENU_FLAG_COMPRESSED) != 0, r.compressed);
        EXPECT_EQ((s.menus[0].flags & VNP4_MENU_FLAG_SKIP_COMPRESSION) != 0,
                  r.options.skip_compression);
        ASSERT_EQ(s.replies.size(), 4u);
        for (size_t i = 0; i < s.replies.size(); ++i) {
            const seen_reply &got = s.replies[i];
            std::vector<uint8_t> plain(data.begin() + long(i * 1024),
                                       data.begin() + long(i * 1024 + 1024));
            EXPECT_EQ((got.blocklet_flags & VD_PARSED_BLOCKLET_COMPRESSED) != 0, r.compressed);
            if (!r.compressed) {
                EXPECT_EQ(got.data, plain);
                continue;
            }
            // The 4-byte little-endian length, then the bytes.
            compress_t *d = compress_create_decompressor();
            std::vector<uint8_t> out(2048);
            uint32_t n = 0;
            zr_errstack_t *e = compress_run(d, 0, got.data.data(), uint32_t(got.data.size()),
                                            out.data(), uint32_t(out.size()), &n, 0, nullptr);
            compress_destroy(d);
            ASSERT_EQ(outcome(e), "ok");
            ASSERT_EQ(n, 1028u);
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4),
                      (std::vector<uint8_t>{0, 4, 0, 0}));
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.begin() + 1028), plain);
        }
        TearDown();
    }
}

// Under Hash and HashOfHashes each menu carries the running digest; under Sequence the server
// names the tag.
TEST_F(VnpStoreClient, TagsUnderTheThreeAlgorithms) {
    const std::vector<uint8_t> data = stream_of(200, 7);
    struct row {
        int64_t algorithm;
        tag_mode server;
        const char *tag_outcome;
    } rows[] = {
        {0, tag_mode::echo, "ok"},
        {0, tag_mode::none, "ok"},
        {1, tag_mode::echo, "ok"},
        {1, tag_mode::none, "ok"},
        {2, tag_mode::sequence, "ok"},
        {2, tag_mode::none, "10031 Unexpected BLOB tag."},
        {0, tag_mode::wrong_width, "10031 Unexpected BLOB tag."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "BLOBTag " << r.algorithm << " server mode " << int(r.server));
        peer_options o;
        o.tag = r.server;
        start(o, server_settings({{VD_SETTING_BLOB_TAG, r.algorithm}}), 0, {.munge = 0x0101});
        ASSERT_EQ(outcome(created), "ok");
        ASSERT_EQ(outcome(vd_vnp4_client_store(client, data.data(), data.size(), false, false)),
                  "ok");
        EXPECT_EQ(outcome(vd_vnp4_client_tag(client)), r.tag_outcome);
        std::vector<uint8_t> munged = data;
        for (size_t i = 0; i + 1 < munged.size(); i += 2) {
            uint16_t w;
            memcpy(&w, &munged[i], 2);
            w = uint16_t(w + 0x0101);
            memcpy(&munged[i], &w, 2);
        }
        std::vector<uint8_t> hashes;
        for (size_t at = 0; at < munged.size(); at += 64) {
            std::vector<uint8_t> piece(munged.begin() + long(at),
                                       munged.begin() + long(std::min(at + 64, munged.size())));
            std::vector<uint8_t> h = digest("MD5", piece);
            hashes.insert(hashes.end(), h.begin(), h.end());
        }
        const std::vector<uint8_t> expected = r.algorithm == 0   ? digest("MD5", munged)
                                              : r.algorithm == 1 ? digest("MD5", hashes)
                                                                 : std::vector<uint8_t>(16, 0xA5);
        if (std::string(r.tag_outcome) == "ok") {
            std::vector<uint8_t> tag(16);
            vd_vnp4_client_get_tag(client, tag.data());
            EXPECT_EQ(tag, expected);
            EXPECT_EQ(outcome(vd_vnp4_client_finish(client)), "ok");
        }
        const peer_record &s = seen();
        ASSERT_FALSE(s.menus.empty());
        if (r.algorithm != 2)
            EXPECT_EQ(s.menus.back().tag, expected); // the tag menu's running digest
        else
            EXPECT_TRUE(s.menus.back().tag.empty());
        // The peer received the munged bytes.
        ASSERT_FALSE(s.replies.empty());
        EXPECT_EQ(s.replies[0].data, std::vector<uint8_t>(munged.begin(), munged.begin() + 64));
        TearDown();
    }
}

TEST_F(VnpStoreClient, ATagOfNoBytesAndAFinishAfterATag) {
    for (tag_mode mode : {tag_mode::echo, tag_mode::changes}) {
        peer_options o;
        o.tag = mode;
        start(o, server_settings({}));
        ASSERT_EQ(outcome(created), "ok");
        ASSERT_EQ(outcome(vd_vnp4_client_tag(client)), "ok");
        EXPECT_EQ(outcome(vd_vnp4_client_finish(client)),
                  mode == tag_mode::echo ? "ok" : "10031 Unexpected BLOB tag.");
        EXPECT_TRUE(vd_vnp4_client_has_ended(client));
        const peer_record &s = seen();
        ASSERT_EQ(s.menus.size(), 2u);
        EXPECT_EQ(s.menus[0].flags,
                  VNP4_MENU_FLAG_STORE | VNP4_MENU_FLAG_TAG | VNP4_MENU_FLAG_FIRST);
        EXPECT_EQ(s.menus[0].count, 0u);
        EXPECT_EQ(s.menus[0].tag, digest("MD5", {}));
        EXPECT_EQ(s.menus[1].flags, VNP4_MENU_FLAG_STORE | VNP4_MENU_FLAG_FINISH);
        EXPECT_EQ(s.menus[1].count, 0u);
        // A refused tag is reported to the server.
        EXPECT_EQ(s.cancels.size(), mode == tag_mode::echo ? 0u : 1u);
        TearDown();
    }
}

TEST_F(VnpStoreClient, FailuresAndTheCancelExchange) {
    const std::vector<uint8_t> data = stream_of(256, 3);
    struct row {
        const char *name;
        uint32_t fail_code;
        bool ask_missing;
        const char *expected;
        size_t cancels;
        const char *reply_error;
    } rows[] = {
        {"the server's failure", 10031, false, "10031 The server could not store the menu.", 1, ""},
        {"an inconsistent menu", 10022, false, "10022 The server could not store the menu.", 0, ""},
        // The server would fail the menu on the error reply; this one answers it anyway with
        // the failure it was told to send.
        {"a hash the menu does not hold", 10031, true, "10031 The server could not store the menu.",
         1, "10031 The server asked for a blocklet that the menu does not hold."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        peer_options o;
        o.fail_code = r.fail_code;
        o.ask_missing = r.ask_missing;
        start(o, server_settings({}));
        ASSERT_EQ(outcome(created), "ok");
        EXPECT_EQ(outcome(vd_vnp4_client_store(client, data.data(), data.size(), false, true)),
                  r.expected);
        EXPECT_EQ(client->state, VNP4_CLIENT_FAILED);
        const peer_record &s = seen();
        EXPECT_EQ(s.cancels.size(), r.cancels);
        if (r.cancels > 0) {
            EXPECT_EQ(s.cancels[0], "The server could not store the menu.");
        }
        ASSERT_FALSE(s.replies.empty());
        EXPECT_EQ(s.replies[0].error, r.reply_error);
        if (r.ask_missing) {
            EXPECT_EQ(s.replies.size(), 1u); // nothing more for that request
        }
        TearDown();
    }
}

TEST_F(VnpStoreClient, ACutConnectionIsANetworkFailure) {
    korvane_test::transact_pair_options cut;
    cut.relay = korvane_test::relay_mode::cut;
    cut.relay_after = 400; // past the set-up, inside the data
    start(peer_options{}, server_settings({}), 0, {}, cut);
    ASSERT_EQ(outcome(created), "ok");
    const std::vector<uint8_t> data = stream_of(64 * 200, 5);
    zr_errstack_t *e = vd_vnp4_client_store(client, data.data(), data.size(), false, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 10021u) << zr_test::stack_lines(e);
    zr_errstack_destroy(e);
    EXPECT_EQ(client->state, VNP4_CLIENT_FAILED);
}

// A call larger than the piece the parser takes at once: the buffer holds a piece and what the
// parser kept, never the whole call, and every byte is offered.
TEST_F(VnpStoreClient, ACallLargerThanAPieceGoesToTheParserInPieces) {
    peer_options o;
    o.needed = [](uint64_t) { return false; };
    vd_settings_t *settings = vd_settings_create();
    vd_settings_set(settings, VD_SETTING_COMPRESSION_FUNCTION, 0);
    start(o, settings);
    ASSERT_EQ(outcome(created), "ok");
    const std::vector<uint8_t> data = stream_of(VNP4_CLIENT_PIECE + (1u << 20), 11);
    ASSERT_EQ(outcome(vd_vnp4_client_store(client, data.data(), data.size(), false, true)), "ok");
    EXPECT_LT(client->buffer_capacity, uint64_t{VNP4_CLIENT_PIECE} + (1u << 20));
    const peer_record &s = seen();
    ASSERT_FALSE(s.menus.empty());
    EXPECT_EQ(s.menus.back().offset, data.size());
    EXPECT_NE(s.menus.back().flags & VNP4_MENU_FLAG_FINISH, 0);
}

// A store call returns while its last menu is being answered, and the next call's bytes are
// cut meanwhile: every blocklet still goes out with its own bytes, in stream order, and the tag
// covers the stream whatever the calls' sizes.
TEST_F(VnpStoreClient, MenusAnsweredAfterTheirCallKeepTheirBytesAndOrder) {
    const std::vector<uint8_t> data = stream_of(64 * 61 + 17, 13);
    // Odd sizes, so that each call carries a different tail of the previous one.
    const size_t sizes[] = {100, 37, 300, 64, 1, 500, 129, 250, 7, 640};
    for (int64_t algorithm : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "BLOBTag " << algorithm);
        peer_options o;
        o.menu_count = 3;
        o.pause = std::chrono::milliseconds(1);
        start(o, server_settings({{VD_SETTING_BLOB_TAG, algorithm}}));
        ASSERT_EQ(outcome(created), "ok");
        size_t at = 0;
        for (size_t k = 0; at < data.size(); ++k) {
            const size_t n = std::min(sizes[k % std::size(sizes)], data.size() - at);
            ASSERT_EQ(outcome(vd_vnp4_client_store(client, data.data() + at, n, false, false)),
                      "ok");
            at += n;
        }
        ASSERT_EQ(outcome(vd_vnp4_client_finish(client)), "ok");
        std::vector<uint8_t> hashes;
        for (size_t b = 0; b < data.size(); b += 64) {
            std::vector<uint8_t> h = digest(
                "MD5", std::vector<uint8_t>(data.begin() + long(b),
                                            data.begin() + long(std::min(b + 64, data.size()))));
            hashes.insert(hashes.end(), h.begin(), h.end());
        }
        std::vector<uint8_t> tag(16);
        vd_vnp4_client_get_tag(client, tag.data());
        EXPECT_EQ(tag, algorithm == 0 ? digest("MD5", data) : digest("MD5", hashes));
        const peer_record &s = seen();
        std::vector<uint8_t> sent;
        for (const seen_reply &r : s.replies)
            sent.insert(sent.end(), r.data.begin(), r.data.end());
        EXPECT_TRUE(sent == data) << "the replies' bytes differ from the stream";
        uint64_t first = 0, offset = 0;
        for (const seen_menu &m : s.menus) {
            EXPECT_EQ(m.first, first);
            EXPECT_GE(m.offset, offset);
            first += m.count;
            offset = m.offset;
        }
        EXPECT_EQ(first, (data.size() + 63) / 64);
        EXPECT_EQ(offset, data.size());
        TearDown();
    }
}

// An archive stored with its headers filtered out: the meta-data blocklets and the filtered data
// are the parser's own bytes, remade by its next cycle, so their menus are answered before the
// next call's bytes are cut; every reply still carries the bytes its hash was taken of.
TEST_F(VnpStoreClient, AFilteredArchivesBlockletsGoOutWithTheirOwnBytes) {
    stream_filter_test::package filters;
    vd_master_filter_set_settings_reader(vd_settings_get);
    korvane_test::TempDir dir;
    stream_filter_test::make_tree(dir);
    const std::vector<uint8_t> archive =
        stream_filter_test::make_archive(dir, "a.tar", "tar --format=ustar -cf - .");
    ASSERT_FALSE(archive.empty());
    peer_options o;
    o.menu_count = 2;
    o.pause = std::chrono::milliseconds(1);
    vd_settings_t *settings = server_settings({});
    vd_settings_set(settings, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 1024);
    vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 1024);
    vd_settings_set(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 1024);
    vd_settings_set(settings, VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH, 256);
    start(o, settings, 0, {.filter_type = 3});
    ASSERT_EQ(outcome(created), "ok");
    for (size_t at = 0; at < archive.size(); at += 700) {
        const size_t n = std::min<size_t>(700, archive.size() - at);
        ASSERT_EQ(outcome(vd_vnp4_client_store(client, archive.data() + at, n, false, false)),
                  "ok");
    }
    ASSERT_EQ(outcome(vd_vnp4_client_finish(client)), "ok");
    const peer_record s = seen();
    TearDown(); // the client's filters go before the package
    vd_master_filter_set_settings_reader(nullptr);
    bool meta_data = false;
    uint64_t offered = 0;
    for (const seen_menu &m : s.menus)
        offered += m.count;
    EXPECT_EQ(s.replies.size(), offered);
    for (size_t i = 0; i < s.replies.size(); ++i) {
        const seen_reply &r = s.replies[i];
        meta_data = meta_data || (r.blocklet_flags & VD_PARSED_BLOCKLET_META_DATA) != 0;
        if ((r.blocklet_flags & VD_PARSED_BLOCKLET_PATTERN) == 0) {
            EXPECT_EQ(digest("MD5", r.data), r.hash) << "reply " << i;
        }
    }
    EXPECT_TRUE(meta_data) << "the archive's headers were not filtered";
}

// A menu after the first that the server fails: the call that sent it answers that failure,
// the server is told once, and nothing after the failed menu goes out.
TEST_F(VnpStoreClient, ALaterMenuThatFailsFailsItsCall) {
    // Seven blocklets: the last waits for more bytes, the other six make two menus of three.
    const std::vector<uint8_t> data = stream_of(64 * 7, 17);
    peer_options o;
    o.menu_count = 3;
    o.fail_code = 10031;
    o.fail_menu = 2;
    start(o, server_settings({}));
    ASSERT_EQ(outcome(created), "ok");
    EXPECT_EQ(outcome(vd_vnp4_client_store(client, data.data(), data.size(), false, false)),
              "10031 The server could not store the menu.");
    EXPECT_EQ(client->state, VNP4_CLIENT_FAILED);
    const peer_record &s = seen();
    EXPECT_EQ(s.menus.size(), 2u);
    ASSERT_EQ(s.cancels.size(), 1u);
    EXPECT_EQ(s.cancels[0], "The server could not store the menu.");
}

// A server that never answers: the wait sees the operation's cancel within a second or so,
// and the server is told.
TEST_F(VnpStoreClient, AWaitEndsWhenTheOperationIsCancelled) {
    peer_options o;
    o.stall = true;
    start(o, server_settings({}));
    ASSERT_EQ(outcome(created), "ok");
    const std::vector<uint8_t> data = stream_of(256, 9);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        zr_miscsys_set_cancel_for_test(false, true);
    });
    zr_errstack_t *e = vd_vnp4_client_store(client, data.data(), data.size(), false, true);
    canceller.join();
    zr_miscsys_set_cancel_for_test(false, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 10017u) << zr_test::stack_lines(e);
    zr_errstack_destroy(e);
    EXPECT_EQ(client->state, VNP4_CLIENT_FAILED);
    const peer_record &s = seen();
    EXPECT_EQ(s.menus.size(), 1u);
    EXPECT_EQ(s.cancels.size(), 1u);
}

// Server settings that select no hash, no tag algorithm or lengths no buffer should be made
// for are refused before anything is sent.
TEST_F(VnpStoreClient, ServerSettingsThatSelectNothingAreRefused) {
    struct row {
        uint32_t id;
        int64_t value;
    } rows[] = {{VD_SETTING_HASH_FUNCTION, 2},
                {VD_SETTING_BLOB_TAG, 3},
                {VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, int64_t{1} << 40}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        start(peer_options{}, server_settings({{r.id, r.value}}));
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(zr_errstack_get_code(created), 9u) << zr_test::stack_lines(created);
        const peer_record &s = seen();
        EXPECT_EQ(s.config_code, 0u); // nothing reached the server
        TearDown();
    }
}

// What the server's configuration says is held to what the client can work with.
TEST_F(VnpStoreClient, TheServersConfigurationIsHeldToWhatWorks) {
    struct row {
        bool send;
        uint32_t menu_count, header_version, expected_count, expected_version;
    } rows[] = {
        {false, 7, 3, 1024, 2}, // none arrives: the presets
        {true, 0, 1, 1, 2},
        {true, 40000, 3, 32768, 3},
        {true, 7, 9, 7, 2},
    };
    for (const row &r : rows) {
        peer_options o;
        o.send_configuration = r.send;
        o.menu_count = r.menu_count;
        o.header_version = r.header_version;
        start(o, server_settings({{VD_SETTING_COMPRESSION_FUNCTION, COMPRESS_GZIP}}));
        ASSERT_EQ(outcome(created), "ok");
        EXPECT_EQ(client->menu_count, r.expected_count);
        EXPECT_EQ(client->compress_header_version, r.expected_version);
        TearDown();
    }
}

} // namespace
