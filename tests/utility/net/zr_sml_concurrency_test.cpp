// Two SML instances on two loopback addresses: a connection that wants SML switches between
// exchanges to a bundle of four strands on the SML port, and a large transaction then arrives
// intact and in order; a TLS switch on it is refused; a server sees no strand and gives up.
#include "tests/utility/net/transact_rig.h"
#include "utility/net/transact_parcel.h"
#include "utility/net/zr_sml_instance.h"

#include <cstring>
#include <future>
#include <thread>

using transact_rig::raises;

namespace {

struct instance_holder {
    zr_sml_t *sml = nullptr;
    instance_holder(const std::string &ip, uint32_t node, const char *interfaces) {
        zr_sml_options_t o{ip.c_str(), 0, node, nullptr, interfaces, nullptr, ZR_LOG_ERROR};
        EXPECT_ZR_OK(zr_sml_create(&o, &sml));
    }
    ~instance_holder() { zr_sml_destroy(sml); }
};

// A connection between the two addresses: a client stream on the client instance, and the
// server stream of the accepted socket on the server instance.
struct sml_connection {
    std::string server_ip = korvane_test::loopback_address();
    std::string client_ip = korvane_test::loopback_address();
    instance_holder server_sml{server_ip, 2, (server_ip + "/M4").c_str()};
    instance_holder client_sml{client_ip, 1, "*/M4"};
    net_rig::listener_holder listener{server_ip, 0};
    cs_t *client = nullptr, *server = nullptr;
    transact_t *client_t = nullptr, *server_t = nullptr;

    sml_connection() {
        EXPECT_ZR_OK(cs_connect(server_ip.c_str(), listener.port(), 10000, nullptr, client_sml.sml,
                                nullptr, &client));
        EXPECT_ZR_OK(cs_create_accepted(listener.accept(), 10000, nullptr, &server));
        server->multilink->sml = server_sml.sml;
        client_t = transact_create(client);
        server_t = transact_create(server);
    }
    ~sml_connection() {
        transact_destroy(client_t);
        transact_destroy(server_t);
        net_rig::drop(cs_destroy(client));
        net_rig::drop(cs_destroy(server));
    }
    // Both ends switch at once, as the SML transaction has them do.
    bool enable() {
        auto other = std::async(std::launch::async, [&] {
            zr_thread_attach_exception_state();
            int ok = zr_multilink_enable(server->multilink);
            zr_thread_detach_exception_state();
            return ok;
        });
        int ok = zr_multilink_enable(client->multilink);
        return ok == 1 && other.get() == 1;
    }
};

TEST(SmlTransfer, AConnectionSwitchesToABundleAndCarriesALargeTransaction) {
    sml_connection c;
    EXPECT_EQ(zr_multilink_wants_sml(c.client->multilink), 1);
    ASSERT_FALSE(raises([&] {
        transact_send_text(c.client_t, 0, "SML");
        transact_send_eot(c.client_t);
        transact_wait_eot(c.server_t);
        transact_send_text(c.server_t, 1, "TRUE");
        transact_send_eot(c.server_t);
        transact_wait_eot(c.client_t);
    }));
    ASSERT_TRUE(c.enable());
    EXPECT_EQ(c.client->multilink->bundle->strands.size(), 4u);
    EXPECT_EQ(zr_multilink_tls_enabled(c.client->multilink), 0);
    ASSERT_FALSE(raises([&] {
        transact_complete(c.client_t);
        transact_complete(c.server_t);
    }));
    const size_t total = size_t(100) << 20;
    std::vector<uint8_t> block(PARCEL_MAX_PAYLOAD);
    std::thread writer([&] {
        zr_thread_attach_exception_state();
        for (size_t off = 0; off < total; off += block.size()) {
            for (size_t i = 0; i < block.size(); i += 8) {
                uint64_t v = off + i;
                std::memcpy(block.data() + i, &v, 8);
            }
            zr_errstack_t *e =
                transact_write_direct(c.client_t, 1, block.data(), uint32_t(block.size()), false);
            if (e != nullptr) {
                ADD_FAILURE() << zr_test::stack_lines(e);
                zr_errstack_destroy(e);
                break;
            }
        }
        EXPECT_FALSE(raises([&] { transact_send_eot(c.client_t); }));
        zr_thread_detach_exception_state();
    });
    transact_set_authenticated(c.server_t);
    std::vector<uint8_t> got(1 << 20);
    size_t received = 0;
    bool in_order = true;
    while (received < total) {
        bool complete = false;
        uint32_t count = 0;
        uint32_t n = uint32_t(std::min<size_t>(got.size(), total - received));
        zr_errstack_t *e = transact_read_exact(c.server_t, 1, got.data(), n, &complete, &count);
        if (e != nullptr || !complete) {
            ADD_FAILURE() << "after " << received << " bytes: " << zr_test::stack_lines(e);
            net_rig::drop(e);
            break;
        }
        for (uint32_t i = 0; i < n && in_order; i += 8) {
            uint64_t v;
            std::memcpy(&v, got.data() + i, 8);
            in_order = v == received + i;
        }
        received += n;
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, total);
    EXPECT_FALSE(raises([&] { transact_wait_eot(c.server_t); }));
    uint32_t used = 0;
    for (auto *s : c.client->multilink->bundle->strands)
        used += s->messages_sent > 0 ? 1 : 0;
    EXPECT_GE(used, 2u) << "the chunks spread over the strands";
    // TLS cannot be switched on over the bundle.
    zr_errstack_t *tls = zr_multilink_tls_connect(c.client->multilink, nullptr);
    EXPECT_EQ(zr_test::stack_lines(tls), "TLS is not supported when Multilink is in operation.");
    net_rig::drop(tls);
}

TEST(SmlTransfer, AServerThatSeesNoStrandGivesUpAfterItsDeadline) {
    std::string ip = korvane_test::loopback_address();
    instance_holder server(ip, 2, (ip + "/M1").c_str());
    net_rig::listener_holder listener(ip, 0);
    zr_socket_t *c = nullptr;
    ASSERT_ZR_OK(zr_socket_connect(ip.c_str(), listener.port(), 5000, 13, nullptr, &c));
    net_rig::socket_holder client(c);
    net_rig::socket_holder accepted(listener.accept());
    zr_sml_t quiet; // a client that sends its HELLO and opens no strand
    zr_sml_init(&quiet);
    quiet.node_id = 1;
    ASSERT_EQ(sml_send_hello(&quiet, client.s, 0, 0, 77), 1);
    zr_sml_bundle_t *b = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zr_sml_create_accepted(server.sml, accepted.s, &b), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 20.0);
    EXPECT_EQ(b, nullptr);
    uint16_t port = 0;
    EXPECT_EQ(sml_wait_go(&quiet, client.s, nullptr, &port, nullptr, nullptr, nullptr), 1);
}

} // namespace
