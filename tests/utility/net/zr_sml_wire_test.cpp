// SML wire: header checksums, rate codes and GO records as tables; the set-up steps against a
// raw peer: version ranges, GO lengths, a received ERROR, and a silent peer at the deadline.
#include "tests/utility/net/net_rig.h"
#include "utility/core/zr_o_stream.h"
#include "utility/net/zr_sml_wire.h"

#include <chrono>
#include <cstring>
#include <vector>

using net_rig::listener_holder;
using net_rig::socket_holder;

namespace {

// An instance with a captured log, and a connected pair: ours and the raw peer's socket.
struct sml_ends {
    std::string ip = korvane_test::loopback_address();
    listener_holder listener{ip, 0};
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *out = zr_rope_create(nullptr);
    zr_sml_t sml{};
    socket_holder ours, peer;

    // The log writes to stream and stream writes to the rope out, which is how log() can return
    // what was logged. Node id 7 and port 1063 come back in the values the tests expect.
    sml_ends() {
        zr_o_stream_attach_rope(stream, out);
        zr_sml_init(&sml);
        sml.node_id = 7;
        sml.port = 1063;
        sml.log = zr_log_create(nullptr, nullptr, stream);
        sml.log->stream_flags = 0x20;
        zr_log_set_level(sml.log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
        sml.minimum_level = ZR_LOG_ERROR;
        zr_socket_t *s = nullptr;
        EXPECT_ZR_OK(zr_socket_connect(ip.c_str(), listener.port(), 5000, 13, nullptr, &s));
        ours.s = s;
        peer.s = listener.accept();
    }
    // The order follows the chain: first the log that writes to the stream, then the stream, then
    // the rope it is attached to. A test that sets address_table must allocate it with new[],
    // since it is released here.
    ~sml_ends() {
        zr_log_destroy(sml.log);
        zr_o_stream_destroy(stream);
        zr_rope_destroy(out);
        delete[] sml.address_table;
    }
    std::string log() const { return zr_rope_text(out); }
    void send(const std::vector<uint8_t> &bytes) {
        EXPECT_TRUE(net_rig::write_all(peer.s, bytes.data(), bytes.size()));
    }
    // The header the peer received next.
    sml_header_t received() {
        uint8_t wire[SML_HEADER_SIZE] = {};
        EXPECT_TRUE(net_rig::read_all(peer.s, wire, sizeof wire));
        sml_header_t h{};
        sml_header_from_wire(wire, &h);
        EXPECT_EQ(sml_header_checksum(wire), h.checksum);
        return h;
    }
    // Waits up to 200 ms for bytes. ready starts at 0, so a poll that sees nothing leaves the
    // answer true.
    bool nothing_received() {
        uint32_t ready = 0;
        net_rig::drop(zr_socket_poll_read(peer.s, 200000, &ready));
        return ready == 0;
    }
};

std::vector<uint8_t> wire_of(sml_header_t h) {
    std::vector<uint8_t> w(SML_HEADER_SIZE);
    sml_header_to_wire(&h, w.data());
    sml_finalise_header(w.data());
    return w;
}

TEST(SmlWire, ChecksumsAndRateCodes) {
    uint8_t zero[SML_HEADER_SIZE] = {};
    EXPECT_EQ(sml_header_checksum(zero), 0);
    sml_header_t hello{};
    hello.opcode = SML_HELLO;
    hello.field4 = 0x0101;
    hello.field6 = 2;
    hello.field10 = 5;
    hello.field12 = 7;
    // 3842 is 15 * 256 + 2, kept in bytes 2 and 3 with the high byte first. Summing the finished
    // header gives 3842 again, so the stored checksum does not count towards itself.
    std::vector<uint8_t> w = wire_of(hello);
    EXPECT_EQ(w[2], 15);
    EXPECT_EQ(w[3], 2);
    EXPECT_EQ(sml_header_checksum(w.data()), 3842);
    // Carries fold back into the low 16 bits.
    uint8_t full[SML_HEADER_SIZE];
    // For two words, 0xFFFF + 0xFFFF = 0x1FFFE, and adding the carry back gives 0xFFFE + 1 =
    // 0xFFFF; further words of this kind leave it unchanged.
    std::memset(full, 0xFF, sizeof full);
    EXPECT_EQ(sml_header_checksum(full), 0xFFFF);

    struct Rate {
        uint64_t rate;
        uint16_t exponent, mantissa;
        uint64_t decoded;
    };
    // A code has the exponent in its top 6 bits and the mantissa in the low 10. Rates below 1024
    // fit the mantissa and are kept exactly. 2000000 is shifted right by 11 to 976, and decoding
    // gives 976 << 11 = 1998848: the bits shifted out are lost, so the decoded rate is the lower
    // one.
    const Rate rates[] = {{0, 0, 0, 0},
                          {1000, 0, 1000, 1000},
                          {1023, 0, 1023, 1023},
                          {1024, 1, 512, 1024},
                          {2000000, 11, 976, 976u << 11},
                          {1000000000, 20, 953, 999292928},
                          {UINT64_MAX, 54, 1023, uint64_t{1023} << 53}};
    for (const auto &r : rates) {
        SCOPED_TRACE(r.rate);
        uint16_t code = sml_rate_encode(r.rate);
        EXPECT_EQ(code >> 10, r.exponent);
        EXPECT_EQ(code & 0x3FF, r.mantissa);
        EXPECT_EQ(sml_rate_decode(code), r.decoded);
    }
    EXPECT_STREQ(sml_opcode_name(9), "ERROR");
    EXPECT_STREQ(sml_opcode_name(10), "?");
    EXPECT_STREQ(sml_error_name(4), "PROTOCOL");
    EXPECT_STREQ(sml_error_name(0), "???");
}

TEST(SmlWire, HelloFieldsAndVersionRanges) {
    sml_ends e;
    // These arguments and the instance's node id 7 give the same header as the hand-built HELLO in
    // ChecksumsAndRateCodes, so the checksum 3842 covers the fields together.
    ASSERT_EQ(sml_send_hello(&e.sml, e.ours.s, 2, 0, 5), 1);
    sml_header_t h = e.received();
    EXPECT_EQ(h.opcode, SML_HELLO);
    EXPECT_EQ(h.checksum, 3842);
    struct Case {
        uint8_t lowest, highest;
        bool accepted;
    };
    // A range is accepted when it contains version 1. 0-5 does, while 2-3 lies above it and 0-0
    // below.
    const Case cases[] = {{1, 1, true}, {0, 5, true}, {2, 3, false}, {0, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.lowest) + "-" + std::to_string(c.highest));
        sml_header_t hello{};
        hello.opcode = SML_HELLO;
        // The lowest version goes in the high byte: 2-3 becomes 0x0203. The values in the other
        // fields all differ, so two outputs that changed places would be noticed.
        hello.field4 = uint16_t(c.lowest << 8 | c.highest);
        hello.field6 = 3;
        hello.field8 = 0x1234;
        hello.field10 = 9;
        hello.field12 = 0xABCDEF01;
        e.send(wire_of(hello));
        uint16_t bundle = 0, version = 0, strand = 0, rate = 0;
        uint32_t node = 0;
        int ok = sml_wait_hello(&e.sml, e.ours.s, &bundle, &node, &version, &strand, &rate);
        EXPECT_EQ(ok, c.accepted ? 1 : 0);
        if (c.accepted) {
            EXPECT_EQ(version, 1);
            EXPECT_EQ(strand, 3);
            EXPECT_EQ(rate, 0x1234);
            EXPECT_EQ(bundle, 9);
            EXPECT_EQ(node, 0xABCDEF01u);
            EXPECT_TRUE(e.nothing_received());
        } else {
            // A refusal names the refused opcode in byte1 and the reason in field6. Reading it
            // here also leaves the peer's socket empty for the next case, which uses the same
            // connection.
            sml_header_t err = e.received();
            EXPECT_EQ(err.opcode, SML_ERROR);
            EXPECT_EQ(err.byte1, SML_HELLO);
            EXPECT_EQ(err.field6, SML_ERROR_VERSION);
        }
    }
}

TEST(SmlWire, GoLengthsRecordsAndAReceivedError) {
    sml_ends e;
    // Builds a record for the IPv4-mapped address ::ffff:10.0.0.last.
    auto record = [](uint8_t last, uint8_t strands) {
        std::vector<uint8_t> r(SML_RECORD_SIZE);
        sml_address_record_t a{};
        a.address[10] = a.address[11] = 0xFF;
        a.address[12] = 10, a.address[15] = last;
        a.strands = strands;
        sml_record_to_wire(&a, r.data());
        return r;
    };
    struct Case {
        uint32_t length;
        bool accepted;
    };
    // A record is 32 bytes. 48 is one and a half records and is refused; 1024 is 32 records and
    // passes; 1056 is 33 whole records and is refused, so the length has an upper bound too; 0
    // means no records.
    for (const Case c : {Case{48, false}, Case{1024, true}, Case{1056, false}, Case{0, true}}) {
        SCOPED_TRACE(c.length);
        sml_header_t go{};
        go.opcode = SML_GO;
        go.field4 = 1;
        go.field6 = 0x2C00;
        go.field8 = 1064;
        go.field12 = 42;
        go.field16 = c.length;
        std::vector<uint8_t> bytes = wire_of(go);
        // For a refused length the header goes out alone. sml_wait_go turns it down on the length,
        // and record bytes left in the socket would be read as the next case's header.
        if (c.accepted)
            for (uint32_t i = 0; i < c.length / SML_RECORD_SIZE; i++) {
                std::vector<uint8_t> r = record(uint8_t(i), uint8_t(i % 3));
                bytes.insert(bytes.end(), r.begin(), r.end());
            }
        e.send(bytes);
        uint32_t node = 0;
        uint16_t port = 0, rate = 0, version = 0;
        // On success the caller owns the array and destroys it. With length 0 no array is made and
        // the pointer stays null.
        zr_array_t *records = nullptr;
        int ok = sml_wait_go(&e.sml, e.ours.s, &node, &port, &rate, &version, &records);
        EXPECT_EQ(ok, c.accepted ? 1 : 0);
        if (!c.accepted) {
            sml_header_t err = e.received();
            EXPECT_EQ(err.opcode, SML_ERROR);
            EXPECT_EQ(err.byte1, SML_GO);
            EXPECT_EQ(err.field6, SML_ERROR_PROTOCOL);
            continue;
        }
        EXPECT_EQ(node, 42u);
        EXPECT_EQ(port, 1064);
        EXPECT_EQ(rate, 0x2C00);
        if (c.length == 0) {
            EXPECT_EQ(records, nullptr);
            continue;
        }
        ASSERT_NE(records, nullptr);
        ASSERT_EQ(zr_array_count(records), 32u);
        auto *last = static_cast<sml_address_record_t *>(zr_array_get(records, 31));
        EXPECT_EQ(last->address[15], 31);
        EXPECT_EQ(last->strands, 31 % 3);
        zr_array_destroy(records);
    }
    // An ERROR where a GO was expected is logged and not answered.
    sml_header_t err{};
    err.opcode = SML_ERROR;
    err.byte1 = SML_HELLO;
    err.field6 = SML_ERROR_VERSION;
    e.send(wire_of(err));
    EXPECT_EQ(sml_wait_go(&e.sml, e.ours.s, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_NE(
        e.log().find(
            "(sml_verify_and_swap_header)ERROR(HELLO,0x0000,VERSION,0) instead of GO from " + e.ip),
        std::string::npos)
        << e.log();
    EXPECT_TRUE(e.nothing_received());
    // A bad checksum is refused and answered.
    std::vector<uint8_t> bad = wire_of(err);
    // The opcode is changed after the checksum was written, so the two no longer agree. The opcode
    // is the expected one, which leaves the checksum as the reason for refusal.
    bad[0] = SML_GO;
    e.send(bad);
    EXPECT_EQ(sml_wait_go(&e.sml, e.ours.s, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_NE(e.log().find("GO from " + e.ip + ": checksum failure"), std::string::npos);
    EXPECT_EQ(e.received().field6, SML_ERROR_PROTOCOL);
}

TEST(SmlWire, OurGoCarriesTheAddressTableWhole) {
    sml_ends e;
    const uint32_t n = 5;
    e.sml.address_table = new uint8_t[n * SML_RECORD_SIZE]();
    e.sml.address_table_length = n * SML_RECORD_SIZE;
    // The address starts at offset 4 of a record, so 4 + 15 is its last byte. Record i gets i + 1,
    // hence the 5 expected from record 4.
    for (uint32_t i = 0; i < n; i++)
        e.sml.address_table[i * SML_RECORD_SIZE + 4 + 15] = uint8_t(i + 1);
    ASSERT_EQ(sml_send_go(&e.sml, e.ours.s, 1, 0, true), 1);
    zr_array_t *records = nullptr;
    uint16_t port = 0;
    // What ours sent is read back at the peer's end, so sender and receiver are checked against
    // each other. Null is passed for outputs that are not wanted.
    ASSERT_EQ(sml_wait_go(&e.sml, e.peer.s, nullptr, &port, nullptr, nullptr, &records), 1);
    EXPECT_EQ(port, 1063);
    ASSERT_EQ(zr_array_count(records), n);
    EXPECT_EQ(static_cast<sml_address_record_t *>(zr_array_get(records, 4))->address[15], 5);
    zr_array_destroy(records);
}

TEST(SmlWire, ASilentPeerTimesOutAfterTheDeadline) {
    sml_ends e;
    uint16_t bundle, version, strand, rate;
    uint32_t node;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sml_wait_hello(&e.sml, e.ours.s, &bundle, &node, &version, &strand, &rate), 0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The wait is expected to last about 5 s. The lower bound leaves a little for clock rounding,
    // and the upper one is wide so that a loaded machine does not fail the test.
    EXPECT_GE(waited, 4.99);
    EXPECT_LT(waited, 15.0);
    EXPECT_NE(e.log().find("Expected HELLO from " + e.ip + " timed out"), std::string::npos)
        << e.log();
    // A time-out is not just logged: the silent peer is also sent an ERROR that names the awaited
    // opcode.
    sml_header_t err = e.received();
    EXPECT_EQ(err.opcode, SML_ERROR);
    EXPECT_EQ(err.byte1, SML_HELLO);
    EXPECT_EQ(err.field6, SML_ERROR_TIMEOUT);
}

} // namespace
