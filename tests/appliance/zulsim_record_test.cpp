// The appliance's record marking against libtirpc's record streams: the same bytes on the
// wire both ways, multi-fragment records reassembled, and broken or oversized records refused.
#include "appliance/zulsim_record.h"

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Runs zulsim's record framing and xdrrec against each other over a local socket pair, with no RPC
// server involved. One helper lets an xdrrec stream encode a byte pattern and collects the raw
// wire, which the tests compare with zulsim's framing or feed to its reader; for the other
// direction an xdrrec stream decodes zulsim's frames. The xdrrec callbacks get a pointer to a
// descriptor, so that variable has to outlive the stream.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

// At end of stream read() returns 0, which becomes -1 here because that is the value xdrrec takes
// as failure.
int fd_read(void *h, void *buf, int len) {
    ssize_t n = read(*static_cast<int *>(h), buf, static_cast<size_t>(len));
    return n > 0 ? static_cast<int>(n) : -1;
}
int fd_write(void *h, void *buf, int len) {
    // A partial write counts as failure, so no stream goes on with bytes missing.
    ssize_t n = write(*static_cast<int *>(h), buf, static_cast<size_t>(len));
    return n == len ? len : -1;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // The values repeat only every 256 bytes. A fragment of 3996 bytes is no multiple of that, so
    // a lost or swapped one shows.
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// What libtirpc writes for one record of these bytes with 4000-byte send buffers.
std::vector<uint8_t> tirpc_bytes(const std::vector<uint8_t> &data) {
    SocketPair sp;
    XDR x;
    int wfd = sp.fd[0];
    xdrrec_create(&x, 4000, 4000, &wfd, fd_read, fd_write);
    x.x_op = XDR_ENCODE;
    std::vector<uint8_t> got;
    // Drains the other end while the stream writes, so a record larger than the socket buffer
    // cannot block the writer.
    std::thread reader([&] {
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(sp.fd[1], buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    });
    EXPECT_TRUE(XDR_PUTBYTES(&x, reinterpret_cast<const char *>(data.data()),
                             static_cast<u_int>(data.size())));
    EXPECT_TRUE(xdrrec_endofrecord(&x, TRUE));
    xdr_destroy(&x);
    // Gives the reader its end of stream; without it the join would wait forever.
    shutdown(sp.fd[0], SHUT_WR);
    reader.join();
    return got;
}

} // namespace

TEST(ZulsimRecord, FramingEqualsLibtirpcRecordStreams) {
    // One fragment, exactly one full fragment (then an empty last one), several fragments.
    for (size_t n : {size_t(0), size_t(40), size_t(3996), size_t(3997), size_t(10000)}) {
        auto data = pattern(n);
        // A 4000-byte buffer holds a 4-byte mark and 3996 bytes of data, so 10000 bytes travel as
        // 3996, 3996 and 2008.
        EXPECT_EQ(zulsim_frame_record(data.data(), data.size()), tirpc_bytes(data)) << n;
    }
}

TEST(ZulsimRecord, ReadsWhatLibtirpcWritesAndTheReverse) {
    auto data = pattern(9000);
    {
        // libtirpc -> zulsim
        SocketPair sp;
        auto wire = tirpc_bytes(data);
        // Nothing reads yet, so the whole wire must fit in the socket's buffer.
        ASSERT_TRUE(zulsim_write_all(sp.fd[0], wire.data(), wire.size()));
        std::vector<uint8_t> out;
        ASSERT_EQ(zulsim_read_record(sp.fd[1], &out), ZULSIM_RECORD_OK);
        EXPECT_EQ(out, data);
    }
    {
        // zulsim -> libtirpc, two records back to back
        SocketPair sp;
        auto wire = zulsim_frame_record(data.data(), data.size());
        ASSERT_TRUE(zulsim_write_all(sp.fd[0], wire.data(), wire.size()));
        ASSERT_TRUE(zulsim_write_all(sp.fd[0], wire.data(), wire.size()));
        XDR x;
        int rfd = sp.fd[1];
        xdrrec_create(&x, 4000, 4000, &rfd, fd_read, fd_write);
        x.x_op = XDR_DECODE;
        for (int rec = 0; rec < 2; rec++) {
            // A decoding stream needs this before every record, the first included.
            ASSERT_TRUE(xdrrec_skiprecord(&x));
            std::vector<uint8_t> out(data.size());
            ASSERT_TRUE(XDR_GETBYTES(&x, reinterpret_cast<char *>(out.data()),
                                     static_cast<u_int>(out.size())));
            EXPECT_EQ(out, data);
        }
        xdr_destroy(&x);
    }
}

TEST(ZulsimRecord, RefusesBrokenAndOversizedRecords) {
    struct Case {
        const char *name;
        std::vector<uint8_t> wire;
        int expect;
    };
    // The top bit of a mark means last fragment, the other 31 bits are its length: 0x80000008
    // announces 8 bytes, of which only 3 follow.
    std::vector<Case> cases = {
        {"closed before any record", {}, ZULSIM_RECORD_END},
        {"closed inside a mark", {0x80, 0x00}, ZULSIM_RECORD_BROKEN},
        {"closed inside the data", {0x80, 0x00, 0x00, 0x08, 1, 2, 3}, ZULSIM_RECORD_BROKEN},
        {"closed after a fragment that is not the last",
         {0x00, 0x00, 0x00, 0x01, 9},
         ZULSIM_RECORD_BROKEN},
        // A mark announcing nearly 2 GiB must be refused before anything is allocated for it.
        {"announces too much", {0xFF, 0xFF, 0xFF, 0xF0}, ZULSIM_RECORD_TOO_LARGE},
    };
    for (const auto &c : cases) {
        SocketPair sp;
        if (!c.wire.empty()) {
            ASSERT_TRUE(zulsim_write_all(sp.fd[0], c.wire.data(), c.wire.size()));
        }
        // Ends the stream, so a reader waiting for more bytes sees a close instead of blocking.
        shutdown(sp.fd[0], SHUT_WR);
        std::vector<uint8_t> out;
        EXPECT_EQ(zulsim_read_record(sp.fd[1], &out), c.expect) << c.name;
    }
}
