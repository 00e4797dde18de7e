// The receive side's thread mode: a receive thread reads parcels ahead while the transaction's
// thread takes bytes, waits for channels and the EOT, completes exchanges and writes replies.
#include "tests/utility/net/transact_rig.h"

#include "utility/core/zr_mem.h"

#include <thread>

using transact_rig::ends;
using transact_rig::raises;

namespace {

// Gives the server end a receive side with its own thread.
void thread_mode(transact_t *t) {
    // The receive side is swapped before either test sends anything, so no received parcel is lost
    // with the old one.
    net_rig::drop(transact_receive_destroy(t->receive));
    // Cleared first, so that a failing create does not leave the transaction with a freed receive
    // side.
    t->receive = nullptr;
    ASSERT_ZR_OK(transact_receive_create(t->stream, true, &t->receive));
}

TEST(TransactThread, ExchangesWhileTheReceiveThreadReadsAhead) {
    ends e;
    thread_mode(e.server_t);
    // 3 << 20 bytes are twelve pieces of 0x40000, six for each of the two channels.
    std::vector<uint8_t> bulk(3 << 20);
    for (size_t i = 0; i < bulk.size(); i++)
        bulk[i] = uint8_t(i * 31 + 7);
    for (uint32_t exchange = 1; exchange <= 3; exchange++) {
        SCOPED_TRACE(exchange);
        std::thread client([&] {
            // An added thread attaches its exception state before the first call that may raise
            // and detaches it after the last.
            zr_thread_attach_exception_state();
            EXPECT_FALSE(raises([&] {
                transact_send_text(e.client_t, 0, "Store");
                for (size_t off = 0; off < bulk.size(); off += 0x40000) {
                    // Pieces alternate between the channels: offset 0 goes to channel 1, 0x40000
                    // to channel 2, 0x80000 to channel 1 again.
                    EXPECT_ZR_OK(transact_write_direct(e.client_t, 1 + (off / 0x40000) % 2,
                                                       bulk.data() + off, 0x40000, false));
                }
                EXPECT_ZR_OK(transact_write_u32(e.client_t, 3, exchange));
                transact_send_eot(e.client_t);
                transact_wait_channel(e.client_t, 1);
                transact_wait_eot(e.client_t);
            }));
            zr_thread_detach_exception_state();
        });
        std::vector<uint8_t> got(bulk.size());
        ASSERT_FALSE(raises([&] {
            transact_wait_channel(e.server_t, 0);
            uint32_t n = 0;
            char *name = transact_read_text(e.server_t, 0, &n);
            EXPECT_STREQ(name, "Store");
            zr_mem_free(name);
            // The two channels interleave on the wire; each comes out whole and in order.
            std::vector<uint8_t> one, two;
            for (uint16_t ch : {1, 2}) {
                std::vector<uint8_t> &out = ch == 1 ? one : two;
                out.resize(bulk.size() / 2);
                bool complete = false;
                uint32_t count = 0;
                // Channel 1 is read to its full half before channel 2 is touched, so the receive
                // side has to hold channel 2's interleaved parcels in the meantime.
                EXPECT_ZR_OK(transact_read_exact(e.server_t, ch, out.data(), uint32_t(out.size()),
                                                 &complete, &count));
                EXPECT_TRUE(complete);
            }
            // Piece i sits in its channel at (i / 2) * 0x40000. Piece 5, for example, is the third
            // piece of channel 2, at 0x80000.
            for (size_t off = 0, i = 0; off < bulk.size(); off += 0x40000, i++) {
                const std::vector<uint8_t> &from = i % 2 == 0 ? one : two;
                size_t at = (i / 2) * 0x40000;
                EXPECT_TRUE(
                    std::equal(from.begin() + at, from.begin() + at + 0x40000, bulk.begin() + off))
                    << off;
            }
            uint32_t number = 0;
            // The number differs in each exchange, so a value left over from the one before would
            // show.
            EXPECT_ZR_OK(transact_read_u32(e.server_t, 3, &number));
            EXPECT_EQ(number, exchange);
            transact_wait_eot(e.server_t);
            transact_send_text(e.server_t, 1, "Stored");
            transact_send_eot(e.server_t);
        }));
        // The client's transaction belongs to that thread until the join; completing it earlier
        // would have two threads use it at once.
        client.join();
        ASSERT_FALSE(raises([&] {
            transact_complete(e.client_t);
            transact_complete(e.server_t);
        }));
    }
}

TEST(TransactThread, APeerThatDropsEndsTheWaitsWithItsError) {
    ends e;
    thread_mode(e.server_t);
    ASSERT_FALSE(raises([&] { transact_write_text(e.client_t, 0, "partial"); }));
    // The short text would otherwise stay in the write buffer and go away with the transaction. It
    // is sent without an end mark, so the wait for channel 0 is still unmet when the peer leaves.
    ASSERT_FALSE(raises([&] { transact_flush(e.client_t, 0); }));
    // The transaction uses the stream and so goes first. Both pointers are cleared because the
    // destructor of ends frees them again.
    transact_destroy(e.client_t);
    e.client_t = nullptr;
    net_rig::drop(cs_destroy(e.client));
    e.client = nullptr;
    zr_errstack_t *err = transact_wait_channel_nothrow(e.server_t, 0);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(zr_test::stack_lines(err).find("Socket has been closed at remote."),
              std::string::npos)
        << zr_test::stack_lines(err);
    net_rig::drop(err);
    // The failure stays with the transaction, so a later raising call fails too.
    EXPECT_TRUE(raises([&] { transact_wait_eot(e.server_t); }));
}

} // namespace
