// The SML data path over bundles of real loopback strands: DATA chunks, in-order delivery over
// strands, the slug, the end of one write, the logical end, a bulk round trip and the
// transmit limit.
#include "tests/utility/net/net_rig.h"
#include "utility/net/zr_sml_bundle.h"
#include "utility/net/zr_sml_rates.h"

#include <chrono>
#include <thread>
#include <vector>

using net_rig::listener_holder;

namespace {

// Two bundles joined by n strands; either side may be driven raw through its sockets.
struct bundle_pair {
    std::string ip = korvane_test::loopback_address();
    // Members are initialised in declaration order, so ip must stay above listener, which is built
    // from it.
    listener_holder listener{ip, 0};
    zr_sml_t sml_a, sml_b;
    zr_sml_bundle_t *a = nullptr, *b = nullptr;

    explicit bundle_pair(uint32_t n) {
        zr_sml_init(&sml_a);
        zr_sml_init(&sml_b);
        a = sml_bundle_create(&sml_a, 0, 5, 2, nullptr);
        b = sml_bundle_create(&sml_b, 1, 5, 1, nullptr);
        // Each connection is accepted before the next is made, so both of its ends get the same
        // number. Numbers run from 1 but strands[] is indexed from 0: the strand numbered 1 is
        // strands[0].
        for (uint16_t i = 1; i <= n; i++) {
            zr_socket_t *c = nullptr;
            EXPECT_ZR_OK(zr_socket_connect(ip.c_str(), listener.port(), 5000, 13, nullptr, &c));
            sml_bundle_add_strand(a, sml_data_strand_create(&sml_a, c, i));
            sml_bundle_add_strand(b, sml_data_strand_create(&sml_b, listener.accept(), i));
        }
    }
    // The members are destroyed after this body has run, so sml_a and sml_b still exist while the
    // bundles made from them are taken down.
    ~bundle_pair() {
        sml_bundle_final_destroy(a);
        sml_bundle_final_destroy(b);
    }
    zr_socket_t *raw_a(uint32_t i) const { return a->strands[i]->socket; }
    // Builds one DATA message by hand and writes it straight to side a's socket, past a's own
    // writer, so a test can choose strand index, sequence number and flags freely. An empty
    // payload gives a bare header.
    void send_data(uint32_t strand, uint32_t sequence, const std::vector<uint8_t> &payload,
                   uint8_t flags = 0) const {
        sml_header_t h{};
        h.opcode = SML_DATA;
        h.byte1 = flags;
        h.field12 = sequence;
        h.field16 = uint32_t(payload.size());
        uint8_t wire[SML_HEADER_SIZE];
        sml_header_to_wire(&h, wire);
        sml_finalise_header(wire);
        std::vector<uint8_t> all(wire, wire + SML_HEADER_SIZE);
        all.insert(all.end(), payload.begin(), payload.end());
        EXPECT_TRUE(net_rig::write_all(raw_a(strand), all.data(), all.size()));
    }
    int32_t read_b(std::vector<uint8_t> &buf, int wait_ms = 2000) const {
        uint32_t available = 0;
        // The poll takes microseconds, so 2000 ms becomes 2000000. Its result is dropped because
        // the read that follows gives the answer the caller checks.
        net_rig::drop(zr_sml_read_poll(b->sml, b, uint64_t(wait_ms) * 1000, &available));
        return zr_sml_read(b->sml, b, buf.data(), int32_t(buf.size()));
    }
};

TEST(SmlData, AWriteIsCutIntoNumberedChunks) {
    bundle_pair p(1);
    std::vector<uint8_t> data(100000, 0x42);
    ASSERT_EQ(zr_sml_write(&p.sml_a, p.a, data.data(), int32_t(data.size())), 100000);
    ASSERT_TRUE(sml_writer_pass(p.a));
    // The peer's raw view: two DATA messages with consecutive sequence numbers.
    zr_socket_t *raw = p.b->strands[0]->socket;
    // The 100000 bytes split as 65536 + 34464. byte1 is 0 on the first chunk and 1 on the second,
    // which ends the write.
    for (auto [length, last, sequence] : {std::tuple{65536u, 0, 0u}, std::tuple{34464u, 1, 1u}}) {
        uint8_t wire[SML_HEADER_SIZE];
        ASSERT_TRUE(net_rig::read_all(raw, wire, sizeof wire));
        sml_header_t h;
        sml_header_from_wire(wire, &h);
        EXPECT_EQ(h.opcode, SML_DATA);
        EXPECT_EQ(h.field16, length);
        EXPECT_EQ(h.byte1, last);
        EXPECT_EQ(h.field12, sequence);
        EXPECT_EQ(sml_header_checksum(wire), h.checksum);
        std::vector<uint8_t> payload(length);
        ASSERT_TRUE(net_rig::read_all(raw, payload.data(), length));
        EXPECT_EQ(payload[length - 1], 0x42);
    }
}

TEST(SmlData, DeliveryFollowsSequenceNumbersAcrossStrands) {
    struct Case {
        const char *what;
        // A tuple holds strand index, sequence number, payload and flags; flag 1 marks the last
        // chunk of a write.
        std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint8_t>, uint8_t>> first, then;
        int32_t before;                 // the read's answer after the first messages
        std::vector<uint8_t> delivered; // everything read after the rest
    };
    const Case cases[] = {
        {"sequence 1 on strand 2 before sequence 0 on strand 1: strand 1 is the slug",
         {{1, 1, {'B', 'B'}, 1}},
         {{0, 0, {'A'}, 1}},
         ZR_SOCKET_AGAIN,
         {'A', 'B', 'B'}},
        {"the last chunk of a write ends a read that has room",
         {{0, 0, {1, 2, 3, 4, 5}, 1}, {1, 1, {6}, 1}},
         {},
         5,
         {6}},
        {"chunks of one write are read on together",
         {{0, 0, {1, 2}, 0}, {1, 1, {3}, 1}},
         {},
         3,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bundle_pair p(2);
        for (const auto &[strand, sequence, payload, flags] : c.first)
            p.send_data(strand, sequence, payload, flags);
        std::vector<uint8_t> buf(100);
        // No poll comes before the read below, so this pause lets the loopback deliver. Without it
        // ZR_SOCKET_AGAIN could simply mean that nothing had arrived, not that sequence 0 is
        // missing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int32_t n = zr_sml_read(&p.sml_b, p.b, buf.data(), int32_t(buf.size()));
        EXPECT_EQ(n, c.before);
        for (const auto &[strand, sequence, payload, flags] : c.then)
            p.send_data(strand, sequence, payload, flags);
        std::vector<uint8_t> got;
        if (n > 0)
            got.assign(buf.begin(), buf.begin() + n);
        // Bytes of a first read that was expected to succeed are dropped, so delivered lists what
        // came later: the second case reads 5 bytes, clears them and compares with {6}.
        if (c.before > 0)
            got.clear();
        // Ten polls of 500 ms bound the wait to about 5 s. More than one read can be needed, as a
        // read stops at the end of a write.
        for (int i = 0; i < 10 && got.size() < c.delivered.size(); i++) {
            int32_t m = p.read_b(buf, 500);
            if (m > 0)
                got.insert(got.end(), buf.begin(), buf.begin() + m);
        }
        EXPECT_EQ(got, c.delivered);
    }
}

// A server's bundle is ready at its first strand; the first DATA may come on one that joins
// while the reader already waits, and the wait must see it.
TEST(SmlData, AReadPollSeesDataOnAStrandThatJoinedWhileItWaited) {
    bundle_pair p(1);
    std::thread joiner([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        zr_socket_t *c = nullptr;
        EXPECT_ZR_OK(zr_socket_connect(p.ip.c_str(), p.listener.port(), 5000, 13, nullptr, &c));
        sml_bundle_add_strand(p.a, sml_data_strand_create(&p.sml_a, c, 2));
        sml_bundle_add_strand(p.b, sml_data_strand_create(&p.sml_b, p.listener.accept(), 2));
        // Index 1 is the strand numbered 2. The sequence is 0 because no DATA was sent on the
        // bundle before.
        p.send_data(1, 0, {'h', 'i'}, SML_DATA_LAST);
    });
    std::vector<uint8_t> buf(16);
    uint32_t available = 0;
    // This must not be an ASSERT: returning before joiner.join() would destroy a joinable
    // std::thread, which ends the program. The 20 s limit is far above the joiner's pause of 100
    // ms.
    EXPECT_ZR_OK(zr_sml_read_poll(p.b->sml, p.b, 20000000, &available));
    joiner.join();
    EXPECT_EQ(available, 1u) << "the poll ran to its end without seeing the new strand";
    EXPECT_EQ(zr_sml_read(p.b->sml, p.b, buf.data(), int32_t(buf.size())), 2);
    EXPECT_EQ(buf[0], 'h');
}

TEST(SmlData, AtTheLogicalEndOfEveryStrandReadsAnswerZero) {
    bundle_pair p(3);
    for (uint32_t i = 0; i < 3; i++)
        p.send_data(i, 0, {});
    std::vector<uint8_t> buf(10);
    uint32_t available = 0;
    EXPECT_ZR_OK(zr_sml_read_poll(&p.sml_b, p.b, 2000000, &available));
    EXPECT_EQ(available, 1u);
    // The poll has already taken in the three empty DATA messages: live is 0 before a read is
    // made, and the bundle still counts as readable so that a waiting reader learns of the end.
    EXPECT_EQ(p.b->live, 0u);
    EXPECT_EQ(zr_sml_read(&p.sml_b, p.b, buf.data(), 10), 0);
}

TEST(SmlData, BulkBytesArriveWholeAndInOrderOverFourStrands) {
    bundle_pair p(4);
    std::vector<uint8_t> data(16 << 20);
    // Takes bits 11 to 18 of the product, so byte 0 is 0 and byte 1 is 239. The multiplier is odd,
    // so the pattern repeats after 2^19 bytes, which is eight chunks of 65536; two neighbouring
    // chunks that changed places would therefore show in the comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 2654435761u >> 11);
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            int32_t n = zr_sml_write(&p.sml_a, p.a, data.data() + off,
                                     int32_t(std::min<size_t>(data.size() - off, 1 << 20)));
            // A failed ASSERT leaves just this thread's function. The main thread's read loop then
            // ends at its own 60 s deadline and the join still succeeds.
            ASSERT_NE(n, -1);
            ASSERT_TRUE(sml_writer_pass(p.a)); // the writer thread's work
            if (n > 0)
                off += size_t(n);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (int i = 0; i < 1000 && !sml_writer_pass(p.a); i++) {
        }
        // Bytes that zr_sml_write has accepted may still be queued or half sent on a strand.
        // Passes go on until both counters are zero on all strands; the mutex covers the look at
        // them and is released before the next pass.
        while (true) {
            bool pending = false;
            {
                std::lock_guard<std::mutex> lock(p.a->mutex);
                for (auto *s : p.a->strands)
                    pending |= s->pending_count != 0 || s->tx_unsent != 0;
            }
            if (!pending)
                break;
            sml_writer_pass(p.a);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<uint8_t> got;
    got.reserve(data.size());
    std::vector<uint8_t> buf(1 << 20);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
        int32_t n = p.read_b(buf, 1000);
        ASSERT_NE(n, -1);
        if (n > 0)
            got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    // After the join no other thread of this test touches p.a, so messages_sent can be read below
    // without the mutex.
    writer.join();
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
    uint32_t used = 0;
    for (auto *s : p.a->strands)
        used += s->messages_sent > 0 ? 1 : 0;
    EXPECT_GE(used, 2u) << "chunks spread over the strands";
}

TEST(SmlData, AStrandKeepsToItsTransmitLimit) {
    bundle_pair p(2);
    const uint64_t limit = 8000000; // bits per second on each strand
    for (auto *s : p.a->strands) {
        s->configured_tx = limit;
        sml_strand_set_txlimit(s);
    }
    EXPECT_EQ(p.a->strands[0]->max_chunk, 65536u);
    std::vector<uint8_t> data(4 << 20, 7);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(1 << 20);
        size_t got = 0;
        while (got < data.size() && !done) {
            int32_t n = p.read_b(buf, 200);
            if (n > 0)
                got += size_t(n);
        }
    });
    auto start = std::chrono::steady_clock::now();
    size_t off = 0;
    // The loop has no pause of its own, so a slow test loop cannot be mistaken for the strands
    // holding back.
    while (off < data.size()) {
        int32_t n = zr_sml_write(&p.sml_a, p.a, data.data() + off, int32_t(data.size() - off));
        ASSERT_NE(n, -1);
        sml_writer_pass(p.a);
        if (n > 0)
            off += size_t(n);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    reader.join();
    // 2 strands at 8 Mbit/s: about 2 s for 4 MiB. Only an upper bound on the rate is asserted.
    double rate = double(data.size()) * 8 / seconds;
    // The clock stops when the last byte is accepted, not when it is delivered, so queued bytes
    // count as sent and the rate looks higher. The factor 2.0 allows for that: the bound is
    // 32000000 bits per second, so the 33554432 bits of data must take more than about 1.05 s.
    EXPECT_LT(rate, 2.0 * 2 * limit) << seconds << " s";
}

} // namespace
