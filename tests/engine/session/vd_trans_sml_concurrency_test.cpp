// The SML transaction between two SML instances on two loopback addresses: both sides agree,
// the connection moves to a bundle of four strands on the SML port and a 100 MiB transaction
// then arrives whole and in order; a switch that fails leaves that side plain with its log line.
#include "engine/session/vd_trans_sml.h"

#include "engine/session/vd_trans.h"
#include "tests/engine/session/vd_trans_sml_rig.h"
#include "tests/engine/settings/vd_test_support.h"
#include "utility/net/transact_parcel.h"
#include "utility/net/zr_sml_bundle.h"

#include <cstring>
#include <string>
#include <vector>

using korvane_test::peer_script;
using korvane_test::transact_pair;

namespace {

std::string stack_text(zr_errstack_t *e) {
    std::string s = e == nullptr ? "none" : zr_errstack_get_text(e, 1);
    if (e != nullptr)
        zr_errstack_destroy(e);
    return s;
}

TEST(VdTransSmlTransfer, AnAgreedConnectionCarriesALargeTransactionOverItsBundle) {
    sml_rig::instances sides;
    transact_pair pair(sides.ends(true, true));
    ASSERT_TRUE(pair.ok()) << pair.error();
    vd_test::log_capture client_log, server_log;
    int served = -1;
    pair.run_peer([&](transact_t *t) {
        std::vector<uint8_t> name;
        korvane_test::read_channel(t, 0, &name);
        served = vd_trans_sml_server(t, server_log.log());
    });
    EXPECT_EQ(
        stack_text(vd_trans_sml_client(pair.client(), sides.client.sml, nullptr, client_log.log())),
        "none");
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(served, 0);
    EXPECT_EQ(client_log.at(ZR_LOG_DEBUG),
              (std::vector<std::string>{"SML client required and agreed.", "SML client enabled."}));
    EXPECT_EQ(server_log.at(ZR_LOG_DEBUG),
              (std::vector<std::string>{"SML server required and agreed.", "SML server enabled."}));
    zr_sml_bundle_t *bundle = pair.client_stream()->multilink->bundle;
    ASSERT_NE(bundle, nullptr);
    ASSERT_NE(pair.server_stream()->multilink->bundle, nullptr);
    EXPECT_EQ(bundle->strands.size(), 4u);

    // The next exchange: 100 MiB from the client, a word back from the server.
    const size_t total = size_t(100) << 20;
    transact_set_authenticated(pair.server());
    size_t received = 0;
    bool in_order = true;
    pair.run_peer([&](transact_t *t) {
        std::vector<uint8_t> got(1 << 20);
        while (received < total) {
            bool complete = false;
            uint32_t count = 0;
            uint32_t n = uint32_t(std::min<size_t>(got.size(), total - received));
            zr_errstack_t *e = transact_read_exact(t, 1, got.data(), n, &complete, &count);
            if (e != nullptr || !complete) {
                if (e != nullptr)
                    zr_errstack_destroy(e);
                return;
            }
            for (uint32_t i = 0; i < n && in_order; i += 8) {
                uint64_t v;
                std::memcpy(&v, got.data() + i, 8);
                in_order = v == received + i;
            }
            received += n;
        }
        peer_script().u32(2, 0x5EC0DE).end(2).eot().wait_eot().complete().play(t);
    });
    std::vector<uint8_t> block(PARCEL_MAX_PAYLOAD);
    for (size_t off = 0; off < total; off += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            uint64_t v = off + i;
            std::memcpy(block.data() + i, &v, 8);
        }
        zr_errstack_t *e =
            transact_write_direct(pair.client(), 1, block.data(), uint32_t(block.size()), false);
        ASSERT_EQ(e, nullptr) << stack_text(e) << " after " << off << " bytes";
    }
    ASSERT_ZR_OK(peer_script().end(1).eot().play(pair.client()));
    uint32_t word = 0;
    EXPECT_ZR_OK(transact_read_u32(pair.client(), 2, &word));
    EXPECT_EQ(word, 0x5EC0DEu);
    EXPECT_ZR_OK(peer_script().wait_eot().complete().play(pair.client()));
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(received, total);
    EXPECT_TRUE(in_order);
    uint32_t used = 0;
    for (auto *s : bundle->strands)
        used += s->messages_sent > 0 ? 1 : 0;
    EXPECT_GE(used, 2u) << "the chunks spread over the strands";
}

// A server that agrees but never builds its side of the bundle: the client's set-up runs into
// its deadline, the client logs the failure and its connection stays on the plain socket.
TEST(VdTransSmlTransfer, ASwitchThatFailsLeavesTheConnectionPlain) {
    sml_rig::instances sides;
    transact_pair pair(sides.ends(true, false));
    ASSERT_TRUE(pair.ok()) << pair.error();
    vd_test::log_capture log;
    pair.run_peer([](transact_t *t) {
        std::vector<uint8_t> got;
        korvane_test::read_channel(t, 0, &got);
        korvane_test::read_channel(t, 1, &got);
        peer_script()
            .u32(0, 0)
            .end(0)
            .end(1)
            .bytes(2, "TRUE")
            .end(2)
            .eot()
            .wait_eot()
            .complete()
            .play(t);
    });
    EXPECT_EQ(stack_text(vd_trans_sml_client(pair.client(), sides.client.sml, nullptr, log.log())),
              "none");
    EXPECT_FALSE(pair.join_peer());
    EXPECT_EQ(log.at(ZR_LOG_DEBUG), std::vector<std::string>{"SML client required and agreed."});
    EXPECT_EQ(log.at(ZR_LOG_ERROR), std::vector<std::string>{"SML client enable failed."});
    EXPECT_EQ(pair.client_stream()->multilink->bundle, nullptr);
    EXPECT_NE(pair.client_stream()->multilink->socket, nullptr);
}

} // namespace
