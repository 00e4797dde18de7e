// The StreamBLOB server against a scripted client, over an in-memory stand-in of the
// handle-level streams of a local session (BLOBs by tag).
#include "engine/session/vd_trans_stream.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_server_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/settings/vd_bytes.h"
#include "engine/streams/vd_handle_stream.h"
#include "tests/engine/session/session_rig.h"
#include "tests/support/stream_pool/memory_streams.h"
#include "tests/support/testsupport.h"
#include "tests/support/transact_pair/transact_pair.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using korvane_test::peer_script;
using korvane_test::transact_pair;

namespace {

using korvane_test::memory_streams;

// Writes v as n bytes, highest first, filling from the last byte while v shifts right. be(5, 8) is
// seven zero bytes and a 5. Bits that do not fit are dropped, so be(1ull << 32, 4) would be four
// zeros.
std::string be(uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        s[size_t(i)] = char(v & 0xFF);
    return s;
}

// The scripted client: opening texts by channel, each ended.
peer_script opening(const std::string &mode, const std::string &access,
                    const std::vector<std::pair<uint16_t, std::string>> &more) {
    // Name, mode, channel 13 and access are written for each kind of stream; what differs follows
    // from more, in the order given.
    peer_script s;
    s.bytes(0, "StreamBLOB").end(0).bytes(1, mode).end(1).bytes(13, "Yes").end(13);
    s.bytes(2, access).end(2);
    for (const auto &[c, v] : more)
        s.bytes(c, v).end(c);
    // Pushes out each channel an opening may use, 0 to 13, so that no text waits in a buffer while
    // the server waits for it.
    for (uint16_t c = 0; c < 14; c++)
        s.flush(c);
    return s;
}

// The filter is a 4-byte number on channel 9. A test can pass another width, such as be(1, 3), to
// see it refused.
peer_script create_opening(const std::string &filter = be(1, 4)) {
    return opening("CreateBLOB", "WriteOnly",
                   {{3, "DontCheckData"}, {9, filter}, {10, "No"}, {11, "No"}, {4, be(0, 2)}});
    // (the shift on channel 4 goes last, as a client sends it)
}

// Command 7: a read of length bytes into the keyed segment of the kind at the offset.
peer_script shared_read(uint64_t kind, uint64_t offset, uint64_t length, const std::string &key) {
    // The command byte goes out alone, then kind, offset, length and key on channels of their own.
    // No check is made here, so tests can pass ranges that run past the segment.
    peer_script p;
    p.u8(6, 7).flush(6).bytes(19, be(kind, 4)).bytes(12, be(offset, 8)).bytes(7, be(length, 8));
    return p.bytes(8, key).flush(8);
}

// The server's end as the client sees it: the status code (0xFFFFFFFF for none) and text.
struct ending {
    uint32_t code = 0xFFFFFFFF;
    std::string text;
    // What was still unread on the channels asked for when the server ended.
    std::map<uint16_t, std::string> channels;
};

// Waits for the server's end of transmission before it looks at any channel, as transact_available
// would otherwise count just the bytes that happen to have arrived. Afterwards it closes the
// client's side, so the server can be joined.
ending take_end(transact_t *t, std::initializer_list<uint16_t> channels = {}) {
    ending e;
    EXPECT_ZR_OK(peer_script().wait_eot().play(t));
    for (uint16_t c : channels) {
        // Takes whatever the test has not read yet, so values read earlier do not show up in
        // channels.
        std::string s(transact_available(t, c), '\0');
        transact_read(t, c, s.data(), uint32_t(s.size()));
        e.channels[c] = s;
    }
    std::vector<uint8_t> code, text;
    korvane_test::read_channel(t, 0, &code);
    korvane_test::read_channel(t, 1, &text);
    // A status code is exactly 4 bytes; with none, the marker 0xFFFFFFFF stays in place.
    if (code.size() == 4)
        e.code = vd_get_be32(code.data());
    e.text.assign(text.begin(), text.end());
    peer_script rest;
    // Some scripts have sent their end of transmission already, and a second one would be one too
    // many.
    if (!t->eot_sent)
        rest.eot();
    if (zr_errstack_t *f = rest.complete().play(t))
        zr_errstack_destroy(f);
    return e;
}

// A server running on the peer's side of a pair from construction on. The memory_streams passed in
// must outlive it, and result may be read after join() alone.
struct served {
    transact_pair pair;
    int result = -1;
    // 21 channels cover numbers 0 to 20, the highest used by the asynchronous requests. loopback
    // tells the server whether the client is on the same computer, which decides about shared
    // memory.
    served(memory_streams &m, uint32_t channels = 21, bool loopback = true) {
        transact_set_channel_count(pair.client(), channels);
        transact_set_channel_count(pair.server(), channels);
        transact_set_authenticated(pair.client());
        transact_set_authenticated(pair.server());
        // The scripted client's writes leave at once, as a client's command channels do.
        for (uint16_t c = 0; c < channels; c++)
            transact_set_buffering(pair.client(), c, TRANSACT_EVERY_WRITE, 1024);
        // Comes last, as serving begins at once and the channels and authentication must be set by
        // then. The closure keeps this, so the object has to stay where it was built.
        pair.run_peer([&m, this, loopback](transact_t *t) {
            result = vd_trans_stream_serve(t, nullptr, m.session(), m.access(), 0, loopback);
        });
    }
    transact_t *c() { return pair.client(); }
    int join() {
        EXPECT_FALSE(pair.join_peer());
        return result;
    }
};

// After a short read it returns all ones, so the caller's comparison fails as well instead of
// matching a plausible length.
uint64_t u64_from(transact_t *t, uint16_t channel) {
    std::vector<uint8_t> b;
    EXPECT_TRUE(korvane_test::read_bytes(t, channel, 8, &b));
    return b.size() == 8 ? vd_get_be64(b.data()) : ~0ull;
}

// A shared memory segment this user alone can open.
struct segment {
    // The process id keeps test runs at the same time apart. Two segments in one process need
    // different stems, since O_EXCL makes a second creation of the same name fail.
    std::string name;
    uint32_t size;
    explicit segment(uint32_t n, const char *stem = "/Vollerand-test-", mode_t mode = 0600)
        : name(stem + std::to_string(getpid())), size(n) {
        int fd = shm_open(name.c_str(), O_CREAT | O_RDWR | O_EXCL, mode);
        // The umask can take bits away from the mode given to shm_open. Setting it again makes
        // 0644 really open to others, which the refusal of such a segment depends on.
        fchmod(fd, mode);
        EXPECT_GE(fd, 0);
        // A new segment has length zero and needs its size before anyone can use its memory.
        EXPECT_EQ(ftruncate(fd, n), 0);
        // The segment lives on under its name after the close, until the destructor unlinks it.
        close(fd);
    }
    ~segment() { shm_unlink(name.c_str()); }
    // The name with its length in front as 4 bytes: "/foreign" becomes 0, 0, 0, 8 and the eight
    // characters.
    std::string key() const { return be(name.size(), 4) + name; }
};

} // namespace

// Writes a BLOB with a step back in the middle, then reads it through a second stream on the same
// pool. The reads cover zero bytes, more than there is, and the end of the BLOB.
TEST(VdTransStreamServer, StoreThenRetrieveWithReadsOfZeroAndAtTheEnd) {
    session_rig::start();
    memory_streams m;
    m.blobs[std::string(m.width(), 'A')] = std::string(3000, 'x') + "end";
    std::string tag;
    {
        served s(m);
        peer_script p = create_opening();
        p.u8(6, 2).flush(6).bytes(7, be(5, 8)).bytes(8, "hello").flush(8);
        // Command 3 moves to offset 1 and the next write puts "EL" there, so "hello" becomes
        // "hELlo".
        p.u8(6, 3)
            .flush(6)
            .bytes(7, be(1, 8))
            .flush(7)
            .u8(6, 2)
            .flush(6)
            .bytes(7, be(2, 8))
            .bytes(8, "EL")
            .flush(8);
        p.u8(6, 12).flush(6);
        ASSERT_ZR_OK(p.play(s.c()));
        // Command 12 is answered by three 8-byte values. The first is 5 although 7 bytes were
        // written, as the second write replaced two of them.
        EXPECT_EQ(u64_from(s.c(), 7), 5u) << "input bytes of command 12";
        // The other two values are read just to clear channel 7, so that what take_end finds there
        // comes from the end of the stream.
        u64_from(s.c(), 7);
        u64_from(s.c(), 7);
        ASSERT_ZR_OK(peer_script().u8(6, 5).flush(6).play(s.c()));
        ending e = take_end(s.c(), {4, 7});
        EXPECT_EQ(s.join(), 0);
        EXPECT_EQ(e.code, 0u) << e.text;
        tag = e.channels[4];
        EXPECT_EQ(tag, m.tag_of("hELlo"));
        // Exactly 25 bytes are left: three 8-byte numbers, 5, 2 and 1, and a single byte of 1.
        EXPECT_EQ(e.channels[7], be(5, 8) + be(2, 8) + be(1, 8) + "\x01");
        EXPECT_EQ(m.blobs[tag], "hELlo");
    }
    served s(m);
    peer_script p = opening("OpenBLOB", "ReadOnly", {{5, tag}});
    p.u8(6, 1).flush(6).bytes(7, be(0, 8)).flush(7);
    ASSERT_ZR_OK(p.play(s.c()));
    // The length arrives on channel 2 ahead of the answers to reads and has to be taken off first.
    EXPECT_EQ(u64_from(s.c(), 2), 5u) << "the BLOB's length";
    EXPECT_EQ(u64_from(s.c(), 2), 0u) << "a read of 0 bytes";
    // 100 bytes are asked for and 5 are there: the server answers with the count it can give, and
    // that count says how much to read from channel 3.
    ASSERT_ZR_OK(peer_script().u8(6, 1).flush(6).bytes(7, be(100, 8)).flush(7).play(s.c()));
    EXPECT_EQ(u64_from(s.c(), 2), 5u);
    std::vector<uint8_t> data;
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 3, 5, &data));
    EXPECT_EQ(std::string(data.begin(), data.end()), "hELlo");
    ASSERT_ZR_OK(peer_script().u8(6, 1).flush(6).bytes(7, be(100, 8)).flush(7).play(s.c()));
    EXPECT_EQ(u64_from(s.c(), 2), 0u) << "a read at the end";
    ASSERT_ZR_OK(peer_script().u8(6, 4).flush(6).play(s.c()));
    EXPECT_EQ(take_end(s.c()).code, 0u) << "a cancel ends with success";
    EXPECT_EQ(s.join(), 0);
}

// Each row plays one script against a fresh server. A refusal has a code and text; a broken range
// or missing data ends the connection without any status.
TEST(VdTransStreamServer, RefusalsEndTheStreamWithTheirStatus) {
    session_rig::start();
    memory_streams m;
    m.blobs[std::string(m.width(), 'A')] = std::string(3000, 'x') + "end";
    segment shm(4096);
    segment open_to_all(4096, "/Vollerand-open-", 0644);
    struct row {
        const char *name;
        peer_script script;
        uint32_t code; // 0xFFFFFFFF: no status
        std::string text;
        // What serving returns: the rows refused with code 8 expect 0, the others here 2.
        int result;
        bool loopback = true;
    };
    // Plays the opening and then the row's own commands. more is captured by value because the row
    // runs long after the temporary script passed in is gone.
    auto create = [](const peer_script &more) {
        peer_script p = create_opening();
        return p.call([more](transact_t *t) { return more.play(t); });
    };
    auto open = [&](const peer_script &more) {
        peer_script p = opening("OpenBLOB", "ReadOnly", {{5, std::string(m.width(), 'A')}});
        return p.call([more](transact_t *t) { return more.play(t); });
    };
    const std::string unknown = "The server received an unknown command. Try upgrading the server.";
    std::vector<row> rows;
    for (uint8_t byte : {0, 6, 16})
        rows.push_back({"command byte", create(peer_script().u8(6, byte).flush(6)), 7, unknown, 2});
    rows.push_back({"a 3-byte channel 9", create_opening(be(1, 3)), 10021,
                    "The server received an incorrect filter data type.", 2});
    // Announces 100 bytes, sends 5 and ends the transmission, so the rest can no longer come.
    rows.push_back(
        {"a write whose data never arrives",
         create(
             peer_script().u8(6, 2).flush(6).bytes(7, be(100, 8)).bytes(8, "short").flush(8).eot()),
         0xFFFFFFFF, "", 2});
    // 4000 + 97 is 4097, one more than the segment's 4096 bytes.
    rows.push_back({"a shared-memory read one byte past its segment",
                    open(shared_read(2, 4000, 97, shm.key())), 0xFFFFFFFF, "", 2});
    // The offset is 2^64 - 6. Adding 10 wraps around to 4 in 64 bits, so a plain test of the sum
    // against the size would let it through.
    rows.push_back({"a shared-memory read at an offset near 2^64",
                    open(shared_read(2, ~0ull - 5, 10, shm.key())), 0xFFFFFFFF, "", 2});
    // 2^32 cut to 32 bits would be 0, so the length must be judged at its full width.
    rows.push_back({"a shared-memory read of 2^32 bytes",
                    open(shared_read(2, 0, 1ull << 32, shm.key())), 8, "too long", 0});
    for (uint32_t kind : {1u, 3u})
        rows.push_back({"segment kind 1 or 3", open(shared_read(kind, 0, 10, shm.key())), 8,
                        "are not supported", 0});
    rows.push_back({"a segment of another program",
                    open(shared_read(2, 0, 10, be(8, 4) + "/foreign")), 8,
                    "is not one of this engine's segments", 0});
    rows.push_back({"a segment other users may open",
                    open(shared_read(2, 0, 10, open_to_all.key())), 8,
                    "can be opened by other users", 0});
    // The same request that a local client may make, with loopback off: this refusal depends on
    // where the client is.
    rows.push_back({"shared memory for a remote peer", open(shared_read(2, 0, 10, shm.key())), 8,
                    "only to a client on this computer", 0, false});
    rows.push_back({"a shared-memory write of 2^32 bytes",
                    create(peer_script()
                               .u8(6, 8)
                               .flush(6)
                               .bytes(7, be(1ull << 32, 8))
                               .bytes(12, be(0, 8))
                               .bytes(19, be(2, 4))
                               .bytes(8, shm.key())
                               .flush(8)),
                    8, "too long", 0});
    rows.push_back({"a read with write access",
                    create(peer_script().u8(6, 1).flush(6).bytes(7, be(1, 8)).flush(7)), 10021,
                    "Attempt to read with write-only access.", 2});
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        m.statistics_fail = false;
        served s(m, 21, r.loopback);
        // The server may end while the script is still writing, so an error of the script is
        // released and the outcome is judged below.
        if (zr_errstack_t *e = r.script.play(s.c()))
            zr_errstack_destroy(e);
        if (r.code == 0xFFFFFFFF) {
            // Over without a status: the connection is dropped after it.
            EXPECT_EQ(s.join(), r.result);
            // take_end is not used here, since it would wait for an end of transmission that such
            // a server does not send.
            EXPECT_EQ(transact_available(s.c(), 0), 0u);
            continue;
        }
        ending e = take_end(s.c());
        EXPECT_EQ(s.join(), r.result);
        EXPECT_EQ(e.code, r.code) << e.text;
        EXPECT_NE(e.text.find(r.text), std::string::npos) << e.text;
    }
}

TEST(VdTransStreamServer, SharedMemoryCommandsAndTheirAnswers) {
    session_rig::start();
    memory_streams m;
    m.blobs[std::string(m.width(), 'A')] = std::string(3000, 'x') + "end";
    segment shm(4096);
    served s(m);
    const std::string tag(m.width(), 'A');
    peer_script p = opening("OpenBLOB", "ReadOnly", {{5, tag}});
    // Reads all 3003 bytes of the BLOB into the segment, starting at its byte 10.
    p.u8(6, 7)
        .flush(6)
        .bytes(19, be(2, 4))
        .bytes(12, be(10, 8))
        .bytes(7, be(3003, 8))
        .bytes(8, shm.key());
    p.flush(8);
    ASSERT_ZR_OK(p.play(s.c()));
    u64_from(s.c(), 2);
    EXPECT_EQ(u64_from(s.c(), 2), 3003u) << "read into the segment";
    int fd = shm_open(shm.name.c_str(), O_RDONLY, 0);
    auto *view = static_cast<const char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    // A mapping of the test's own proves that the data went through the segment: the last three
    // bytes lie at 10 + 3000 and end at 3013, within the 4096.
    EXPECT_EQ(std::string(view + 10 + 3000, 3), "end");
    munmap(const_cast<char *>(view), 4096);
    close(fd);
    // Another stream holds the segment: busy; then, released, it is unmapped; then not found.
    zr_shared_memory_t *held = nullptr;
    // Takes a second hold on the segment through the server's own access object, as another stream
    // would.
    ASSERT_ZR_OK(vd_server_access_map_segment(m.access(), shm.name.c_str(), 0, &held));
    // The order matters, as each answer depends on the state left by the one before: held,
    // released and unmapped, gone. All three words have 8 bytes, so a fixed read takes each whole.
    for (const char *want : {"BusyBusy", "Complete", "NotFound"}) {
        if (std::string(want) == "Complete")
            vd_server_access_release_segment(m.access(), shm.name.c_str());
        ASSERT_ZR_OK(peer_script().u8(6, 9).flush(6).bytes(8, shm.key()).flush(8).play(s.c()));
        std::vector<uint8_t> answer;
        ASSERT_TRUE(korvane_test::read_bytes(s.c(), 3, 8, &answer));
        EXPECT_EQ(std::string(answer.begin(), answer.end()), want);
    }
    // Asynchronous requests: a negative time-out other than all ones is refused, the stream
    // goes on; an issue whose second record carries a number is refused with code 8.
    ASSERT_ZR_OK(peer_script().u8(6, 14).flush(6).u32(20, 0x80000000).flush(20).play(s.c()));
    zr_errstack_t *error = nullptr;
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_EQ(session_rig::take(error).substr(0, 2), "8:");
    // The leading 60 counts the bytes after it: a 4-byte kind, six 8-byte numbers and two 4-byte
    // ones. Only the request number differs between the records the tests send.
    auto record = [](uint64_t number) {
        return be(60, 4) + be(VD_STREAM_BUFFER_MEMORY, 4) + be(1000, 8) + be(100, 8) + be(0, 8) +
               be(500, 8) + be(number, 8) + be(0, 8) + be(4, 4) + be(0, 4);
    };
    // One bad record refuses the whole issue: the count that comes back is 0, although the first
    // record was good.
    ASSERT_ZR_OK(peer_script()
                     .u8(6, 13)
                     .flush(6)
                     .u32(20, 2)
                     .bytes(20, record(0) + record(7))
                     .flush(20)
                     .play(s.c()));
    std::vector<uint8_t> count;
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 8, 4, &count));
    EXPECT_EQ(vd_get_be32(count.data()), 0u);
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_EQ(session_rig::take(error), "8: Received an invalid asynchronous retrieve request.");
    // 5000 is over the limit of 4096. No records follow, because the server refuses on the count
    // alone.
    ASSERT_ZR_OK(peer_script().u8(6, 13).flush(6).u32(20, 5000).flush(20).play(s.c()));
    // The count comes before the error on channel 8 and must be read off even when it is of no
    // interest.
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 8, 4, &count));
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_NE(session_rig::take(error).find("at most 4096"), std::string::npos);
    // A good issue and its wait: the data at the buffer's offset.
    ASSERT_ZR_OK(
        peer_script().u8(6, 13).flush(6).u32(20, 1).bytes(20, record(0)).flush(20).play(s.c()));
    // The 4-byte count and 8 bytes for the one request issued.
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 8, 4 + 8, &count));
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_EQ(error, nullptr);
    ASSERT_ZR_OK(peer_script().u8(6, 14).flush(6).u32(20, 0xFFFFFFFF).flush(20).play(s.c()));
    // The wait answers with its error first and the finished record after it, both on channel 8,
    // so they are read in that order.
    ASSERT_ZR_OK(vd_trans_read_error_stack(s.c(), 8, &error));
    EXPECT_EQ(error, nullptr);
    vd_request_record_t r;
    zr_rope_t *key = zr_rope_create(nullptr);
    ASSERT_ZR_OK(vd_trans_read_request_record(s.c(), 8, &r, key, &error));
    zr_rope_destroy(key);
    EXPECT_EQ(r.buffer_offset, 100u);
    EXPECT_EQ(r.bytes_read, 500u);
    std::vector<uint8_t> data;
    // The record asked for 500 bytes from the start of the BLOB, where the first 3000 are all 'x'.
    ASSERT_TRUE(korvane_test::read_bytes(s.c(), 3, 500, &data));
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string(500, 'x'));
    ASSERT_ZR_OK(peer_script().u8(6, 4).flush(6).play(s.c()));
    EXPECT_EQ(take_end(s.c()).code, 0u);
    EXPECT_EQ(s.join(), 0);
}

TEST(VdTransStreamServer, StatisticsThatFailEndTheStreamWithTheirStatus) {
    session_rig::start();
    memory_streams m;
    // Set before the server is built, as serving starts in the constructor.
    m.statistics_fail = true;
    served s(m);
    peer_script p = create_opening();
    p.u8(6, 12).flush(6);
    ASSERT_ZR_OK(p.play(s.c()));
    ending e = take_end(s.c());
    // The failure is passed on in the status with its code 7, and serving itself still returns 0.
    EXPECT_EQ(s.join(), 0);
    EXPECT_EQ(e.code, 7u) << "the client, waiting for the values, takes this end";
}
