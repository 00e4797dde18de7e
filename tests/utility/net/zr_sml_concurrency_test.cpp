// Two SML instances on two loopback addresses: a connection that wants SML switches between
// exchanges to a bundle of four strands on the SML port, and a large transaction then arrives
// intact and in order; a TLS switch on it is refused; a server sees no strand and gives up.
#include "tests/utility/net/transact_rig.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_o_stream.h"
#include "utility/net/transact_parcel.h"
#include "utility/net/zr_sml_bundle.h"
#include "utility/net/zr_sml_instance.h"
#include "utility/net/zr_sml_rates.h"

#include <cstring>
#include <atomic>
#include <future>
#include <thread>

using transact_rig::raises;

namespace {

struct instance_holder {
    zr_sml_t *sml = nullptr;
    // The texts are only borrowed: callers pass c_str() of temporary strings, which are gone once
    // the expression that makes the holder ends. The pointers in the options must not be used
    // after that.
    instance_holder(const std::string &ip, uint32_t node, const char *interfaces,
                    const char *config = nullptr) {
        // The options are filled by position, and there config comes before interfaces, the
        // reverse of the constructor's parameters. Swapping the two would compile, as both are
        // plain strings.
        zr_sml_options_t o{ip.c_str(), 0, node, config, interfaces, nullptr, ZR_LOG_ERROR};
        EXPECT_ZR_OK(zr_sml_create(&o, &sml));
    }
    ~instance_holder() { zr_sml_destroy(sml); }
};

// A connection between the two addresses: a client stream on the client instance, and the
// server stream of the accepted socket on the server instance.
struct sml_connection {
    // The order of the members matters. The instances and the listener are built from the
    // addresses, so these come first, and destruction runs backwards: the destructor's body ends
    // the streams while the instances they use still exist.
    std::string server_ip = korvane_test::loopback_address();
    std::string client_ip = korvane_test::loopback_address();
    // The /M4 on the server's interface gives the bundle its four strands. Nodes 2 and 1 tell the
    // instances apart, and the report of the client's instance later names node 2 as its peer.
    instance_holder server_sml{server_ip, 2, (server_ip + "/M4").c_str()};
    instance_holder client_sml{client_ip, 1, "*/M4"};
    net_rig::listener_holder listener{server_ip, 0};
    cs_t *client = nullptr, *server = nullptr;
    transact_t *client_t = nullptr, *server_t = nullptr;

    sml_connection() {
        // Connecting before anyone accepts works on a single thread, because the system completes
        // the TCP connection in the listener's queue.
        EXPECT_ZR_OK(cs_connect(server_ip.c_str(), listener.port(), 10000, nullptr, client_sml.sml,
                                nullptr, &client));
        EXPECT_ZR_OK(cs_create_accepted(listener.accept(), 10000, nullptr, &server));
        // The accepted stream is made without an instance, unlike the client's, which gets one
        // from cs_connect. It must be set before enable(), which needs an instance at both ends.
        server->multilink->sml = server_sml.sml;
        client_t = transact_create(client);
        server_t = transact_create(server);
    }
    ~sml_connection() {
        // The transaction layers go before the streams they run on. One test ends the server half
        // itself and sets both pointers to null, so these calls have to accept null.
        transact_destroy(client_t);
        transact_destroy(server_t);
        net_rig::drop(cs_destroy(client));
        net_rig::drop(cs_destroy(server));
    }
    // Both ends switch at once, as the SML transaction has them do.
    bool enable() {
        // Each end waits for the other during the switch, so the server's runs on a second thread.
        // A new thread has to attach its own exception state before it runs code that may raise,
        // and detach it before it ends.
        auto other = std::async(std::launch::async, [&] {
            zr_thread_attach_exception_state();
            int ok = zr_multilink_enable(server->multilink);
            zr_thread_detach_exception_state();
            return ok;
        });
        int ok = zr_multilink_enable(client->multilink);
        // When the client's end fails, get() is skipped, but the future's destructor still waits
        // for the thread, so the lambda's references stay valid.
        return ok == 1 && other.get() == 1;
    }
};

TEST(SmlTransfer, AConnectionSwitchesToABundleAndCarriesALargeTransaction) {
    sml_connection c;
    EXPECT_EQ(zr_multilink_wants_sml(c.client->multilink), 1);
    // One full exchange with an end of transaction in each direction comes before the switch, so
    // that no bytes of the old stream are still under way when the strands take over.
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
    // The writer sends whole blocks, so the total, 104,857,600 bytes, has to be a multiple of
    // PARCEL_MAX_PAYLOAD for the reader's count to stop at the last byte sent. The payload size
    // must also be a multiple of 8, or the last stamp would run past the block.
    const size_t total = size_t(100) << 20;
    std::vector<uint8_t> block(PARCEL_MAX_PAYLOAD);
    std::thread writer([&] {
        zr_thread_attach_exception_state();
        for (size_t off = 0; off < total; off += block.size()) {
            for (size_t i = 0; i < block.size(); i += 8) {
                // Each 8-byte word carries its own offset in the stream, so a lost, repeated or
                // swapped chunk shows at once. The word at byte 1,048,576 holds 1,048,576, and the
                // reader expects just that with received at 1,048,576 and i at 0.
                uint64_t v = off + i;
                std::memcpy(block.data() + i, &v, 8);
            }
            zr_errstack_t *e =
                transact_write_direct(c.client_t, 1, block.data(), uint32_t(block.size()), false);
            if (e != nullptr) {
                ADD_FAILURE() << zr_test::stack_lines(e);
                zr_errstack_destroy(e);
                // Leaves only the loop, so that the thread still detaches its exception state
                // below.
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
        // The last read is cut to what remains. Here 100 MiB makes 100 reads of 1 MiB, so n stays
        // a multiple of 8 and the word check keeps inside the buffer.
        uint32_t n = uint32_t(std::min<size_t>(got.size(), total - received));
        zr_errstack_t *e = transact_read_exact(c.server_t, 1, got.data(), n, &complete, &count);
        if (e != nullptr || !complete) {
            ADD_FAILURE() << "after " << received << " bytes: " << zr_test::stack_lines(e);
            net_rig::drop(e);
            break;
        }
        // Once one word is wrong, no more are checked, but the outer loop goes on reading so that
        // the writer isn't left blocked on full buffers.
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
    // Counts the strands that have sent at least one message. How the chunks fall depends on
    // timing, so two of the four are enough.
    for (auto *s : c.client->multilink->bundle->strands)
        used += s->messages_sent > 0 ? 1 : 0;
    EXPECT_GE(used, 2u) << "the chunks spread over the strands";
    // TLS cannot be switched on over the bundle.
    zr_errstack_t *tls = zr_multilink_tls_connect(c.client->multilink, nullptr);
    EXPECT_EQ(zr_test::stack_lines(tls), "TLS is not supported when Multilink is in operation.");
    net_rig::drop(tls);
}

// A connection already switched to its bundle.
struct switched : sml_connection {
    switched() {
        // An empty transaction in each direction brings both ends to a clean boundary before the
        // switch. These checks are of the EXPECT kind because the ASSERT ones return from the
        // function, which a constructor doesn't allow.
        EXPECT_FALSE(raises([&] {
            transact_send_eot(client_t);
            transact_wait_eot(server_t);
            transact_send_eot(server_t);
            transact_wait_eot(client_t);
        }));
        EXPECT_TRUE(enable());
        EXPECT_FALSE(raises([&] {
            transact_complete(client_t);
            transact_complete(server_t);
        }));
    }
};

// The last words before a close: the bytes and each strand's logical end go out before the
// strands close, so that the peer reads them whole and then the end, never a dead bundle.
TEST(SmlTransfer, WhatIsWrittenJustBeforeACloseArrivesAndThenTheEnd) {
    // Whether the last bytes win against the close is a matter of timing, so the case is repeated,
    // each time on a new connection.
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        switched c;
        ASSERT_FALSE(raises([&] {
            transact_send_text(c.server_t, 1, "goodbye");
            transact_send_eot(c.server_t);
        }));
        // The server half is ended by hand, transaction layer first, and the pointers are cleared
        // so that the destructor of the connection doesn't end it a second time. The client reads
        // only after cs_destroy() has returned.
        transact_destroy(c.server_t);
        c.server_t = nullptr;
        net_rig::drop(cs_destroy(c.server));
        c.server = nullptr;
        uint32_t length = 0;
        char *text = nullptr;
        EXPECT_FALSE(raises([&] {
            transact_wait_eot(c.client_t);
            text = transact_read_text(c.client_t, 1, &length);
        }));
        // If the wait raised, text is still null and length 0. The choice of "" keeps a null
        // pointer out of std::string, and the comparison then fails in the ordinary way.
        EXPECT_EQ(std::string(text != nullptr ? text : "", length), "goodbye");
        zr_mem_free(text);
        uint8_t byte = 0;
        EXPECT_EQ(cs_read(c.client, &byte, 1), 0) << "the end, not a failure";
        zr_sml_bundle_t *b = c.client->multilink->bundle;
        // The flags are read under the bundle's mutex because its own threads may still be at work
        // on them.
        std::lock_guard<std::mutex> lock(b->mutex);
        EXPECT_EQ(b->flags & SML_BUNDLE_DEAD, 0);
    }
}

TEST(SmlTransfer, TheMultiLinkReportOfALiveBundle) {
    switched c;
    ASSERT_FALSE(raises([&] {
        transact_send_text(c.client_t, 1, "some bytes over the bundle");
        transact_send_eot(c.client_t);
        transact_wait_eot(c.server_t);
    }));
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *text = zr_rope_create(nullptr);
    zr_o_stream_attach_rope(stream, text);
    zr_sml_report(c.client_sml.sml, stream);
    // The text is copied out before either object goes, and the stream is destroyed before the
    // rope it writes to.
    std::string report = zr_rope_text(text);
    zr_o_stream_destroy(stream);
    zr_rope_destroy(text);
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the report. The expected text stops at the 0x because the bundle ID isn't known
    // beforehand.
    EXPECT_EQ(
        report.rfind("\nMultiLink Report\n\n Client bundle to Node 0x00000002 Bundle ID 0x", 0), 0u)
        << report;
    for (const char *line :
         {"  Average bps   ", "  Payload bytes ", "  Messages      ", "  Data strand #1 ",
          "  Data strand #4 ", "   Ratelimit bps ", "   Slow-link penalty 0\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line << " in\n" << report;
    // The server's address stands left of the arrow even in the client's report.
    EXPECT_NE(report.find("  Data strand #1 " + c.server_ip + " -> "), std::string::npos) << report;
}

TEST(SmlTransfer, KillingOneStrandsSocketEndsTheTransferAtBothEnds) {
    switched c;
    std::atomic<bool> writer_failed{false};
    std::thread writer([&] {
        zr_thread_attach_exception_state();
        std::vector<uint8_t> block(PARCEL_MAX_PAYLOAD, 3);
        for (int i = 0; i < 4000; i++) {
            zr_errstack_t *e =
                transact_write_direct(c.client_t, 1, block.data(), uint32_t(block.size()), false);
            if (e != nullptr) {
                writer_failed = true;
                zr_errstack_destroy(e);
                break;
            }
            // The socket is shut down, not closed: both ends see the connection end, while the
            // descriptor stays valid for the bundle's threads that still use it. Twenty blocks
            // have gone out before that, so the transfer is well under way.
            if (i == 20) // a strand dies mid-transfer
                ::shutdown(zr_socket_get_fd(c.client->multilink->bundle->strands[2]->socket),
                           SHUT_RDWR);
        }
        zr_thread_detach_exception_state();
    });
    transact_set_authenticated(c.server_t);
    std::vector<uint8_t> got(1 << 20);
    zr_errstack_t *failure = nullptr;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The clock is looked at only between reads, so the 60 s don't interrupt a read that is
    // waiting. A read that ends short without an error leaves failure null, and the check after
    // the join reports it.
    while (failure == nullptr && std::chrono::steady_clock::now() < until) {
        bool complete = false;
        uint32_t count = 0;
        failure =
            transact_read_exact(c.server_t, 1, got.data(), uint32_t(got.size()), &complete, &count);
        if (failure == nullptr && !complete)
            break;
    }
    writer.join();
    EXPECT_NE(failure, nullptr) << "the server end reports the dead bundle";
    net_rig::drop(failure);
    EXPECT_TRUE(writer_failed) << "the client end reports it too";
}

TEST(SmlTransfer, ADestroyWaitsForAReadPollThatHoldsTheBundle) {
    // Bundles made straight over a control connection, owned by the test.
    std::string server_ip = korvane_test::loopback_address();
    std::string client_ip = korvane_test::loopback_address();
    instance_holder server_sml(server_ip, 2, (server_ip + "/M2").c_str());
    instance_holder client_sml(client_ip, 1, "*/M2");
    net_rig::listener_holder listener(server_ip, 0);
    zr_socket_t *control = nullptr;
    ASSERT_ZR_OK(
        zr_socket_connect(server_ip.c_str(), listener.port(), 5000, 13, nullptr, &control));
    zr_socket_t *accepted = listener.accept();
    zr_sml_bundle_t *server_bundle = nullptr, *client_bundle = nullptr;
    auto other = std::async(std::launch::async, [&] {
        return zr_sml_create_accepted(server_sml.sml, accepted, &server_bundle);
    });
    ASSERT_EQ(zr_sml_create_client(client_sml.sml, control, nullptr, &client_bundle), 1);
    ASSERT_EQ(other.get(), 1);
    std::atomic<bool> polling{false};
    std::thread poller([&] {
        // The flag goes up just before the poll is entered, so it doesn't prove that the poll
        // holds the bundle yet. The 200 ms sleep on the other thread gives it time to get there.
        polling = true;
        uint32_t available = 0;
        net_rig::drop(zr_sml_read_poll(server_sml.sml, server_bundle, 1500000, &available));
    });
    while (!polling)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    zr_sml_bundle_destroy(server_sml.sml, server_bundle);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    poller.join();
    // The poll may wait 1.5 s and about 0.2 s of that has passed when the destroy starts, so some
    // 1.3 s remain. A bound of 1.0 s leaves room for scheduling.
    EXPECT_GE(waited, 1.0) << "the destroy returned while the poll still held the bundle";
    EXPECT_LT(waited, 10.0);
    zr_sml_bundle_destroy(client_sml.sml, client_bundle);
}

// A bundle pair made straight over a control connection between two instances.
struct direct_bundles {
    // There is no destructor: the test must destroy each bundle with the instance that made it,
    // before that instance goes. The pointers start as null, so a failed set-up can be noticed by
    // checking them.
    zr_sml_bundle_t *server = nullptr, *client = nullptr;
    direct_bundles(instance_holder &server_sml, instance_holder &client_sml,
                   net_rig::listener_holder &listener, const std::string &server_ip) {
        zr_socket_t *control = nullptr;
        EXPECT_ZR_OK(
            zr_socket_connect(server_ip.c_str(), listener.port(), 5000, 13, nullptr, &control));
        zr_socket_t *accepted = listener.accept();
        auto other = std::async(std::launch::async, [&] {
            return zr_sml_create_accepted(server_sml.sml, accepted, &server);
        });
        EXPECT_EQ(zr_sml_create_client(client_sml.sml, control, nullptr, &client), 1);
        EXPECT_EQ(other.get(), 1);
    }
};

// Waits until every strand of the bundle keeps to the transmit limit given.
bool limits_become(zr_sml_bundle_t *b, uint64_t limit) {
    // Gives up after 300 rounds of 10 ms, about three seconds. The lock is held only for the check
    // and not during the sleep, so that the bundle's threads can bring in the new limits
    // meanwhile.
    for (int i = 0; i < 300; i++) {
        bool all = true;
        {
            std::lock_guard<std::mutex> lock(b->mutex);
            for (auto *s : b->strands)
                all = all && s->effective_tx == limit;
        }
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SmlTransfer, BundlesOnOneLinkShareItsReceiveLimit) {
    std::string server_ip = korvane_test::loopback_address();
    std::string client_ip = korvane_test::loopback_address();
    instance_holder server_sml(server_ip, 2, (server_ip + "/M4").c_str(),
                               (server_ip + "/R8000000").c_str());
    instance_holder client_sml(client_ip, 1, "*/M4");
    net_rig::listener_holder listener(server_ip, 0);
    direct_bundles first(server_sml, client_sml, listener, server_ip);
    ASSERT_NE(first.client, nullptr);
    // 8,000,000 over 4 strands: each client strand is told 2,000,000 (as the rate code keeps it).
    const uint64_t two = sml_rate_decode(sml_rate_encode(2000000));
    EXPECT_TRUE(limits_become(first.client, two));
    EXPECT_EQ(first.server->strands[0]->receive_limit, 2000000u);
    // A second bundle through the same interface: 8 strands share the limit.
    direct_bundles second(server_sml, client_sml, listener, server_ip);
    const uint64_t one = sml_rate_decode(sml_rate_encode(1000000));
    // The new share is 8,000,000 / 8 = 1,000,000, and the strands of the older bundle must come
    // down to it as well, not just those that have joined.
    EXPECT_TRUE(limits_become(first.client, one));
    EXPECT_TRUE(limits_become(second.client, one));
    // When it goes, the first gets the whole limit back.
    zr_sml_bundle_destroy(server_sml.sml, second.server);
    zr_sml_bundle_destroy(client_sml.sml, second.client);
    EXPECT_TRUE(limits_become(first.client, two));
    zr_sml_bundle_destroy(server_sml.sml, first.server);
    zr_sml_bundle_destroy(client_sml.sml, first.client);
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
    // Only initialised and not created through zr_sml_create(), which is enough for sending a
    // HELLO and reading a GO by hand.
    zr_sml_init(&quiet);
    quiet.node_id = 1;
    // The HELLO goes out before the server begins to accept. It waits in the socket's buffer, so
    // no second thread is needed.
    ASSERT_EQ(sml_send_hello(&quiet, client.s, 0, 0, 77), 1);
    zr_sml_bundle_t *b = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zr_sml_create_accepted(server.sml, accepted.s, &b), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 20.0);
    EXPECT_EQ(b, nullptr);
    uint16_t port = 0;
    // The GO is still waiting unread on the control connection. This shows that the server
    // answered the HELLO and gave up only later, while waiting for strands.
    EXPECT_EQ(sml_wait_go(&quiet, client.s, nullptr, &port, nullptr, nullptr, nullptr), 1);
}

} // namespace
