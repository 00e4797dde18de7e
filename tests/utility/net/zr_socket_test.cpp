// Plain sockets: connect and accept on the test's own addresses, the walk over an address list,
// the connect time-out, option flags and the verified option table, end of stream, and the
// Telnet line reader and the tagged log line.
#include "tests/utility/net/net_rig.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_o_stream.h"
#include "utility/net/zr_net_misc.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using net_rig::host_of;
using net_rig::listener_holder;
using net_rig::port_of;
using net_rig::socket_holder;
using net_rig::thread_cpu_seconds;

namespace {

// The host name below resolves to these numeric addresses, in this order.
constexpr const char *several_name = "several.korvane.test";
// Guards several_addresses, which the tests write and getaddrinfo below reads during a connect.
std::mutex several_mutex;
std::vector<std::string> several_addresses;

} // namespace

// The test program's look-up: one made-up name resolves to a list of the test's choosing, so
// that the walk over several addresses can be shown; every other look-up is the system's.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                           addrinfo **res) {
    using real_t = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    // RTLD_NEXT finds the definition after this one in the search order, the system's. Calling
    // getaddrinfo by name here would call this function again. The static keeps the pointer after
    // the first look-up.
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || std::strcmp(node, several_name) != 0)
        return real(node, service, hints, res);
    std::lock_guard<std::mutex> lock(several_mutex);
    // The caller's hints are not used for the made-up name. SOCK_STREAM yields one entry per
    // address instead of one per socket type, and AI_NUMERICHOST keeps the system from looking
    // anything up.
    addrinfo numeric{};
    numeric.ai_socktype = SOCK_STREAM;
    numeric.ai_flags = AI_NUMERICHOST;
    addrinfo *head = nullptr;
    // tail is the slot for the next result: head at first, then the ai_next of the last entry. The
    // system's function writes its list into that slot and the inner loop moves on to the new end,
    // so the entries keep the order of several_addresses.
    addrinfo **tail = &head;
    for (const std::string &a : several_addresses) {
        int rc = real(a.c_str(), service, &numeric, tail);
        if (rc != 0)
            return rc;
        while (*tail != nullptr)
            tail = &(*tail)->ai_next;
    }
    *res = head;
    // An empty address list is answered as an unknown name.
    return head != nullptr ? 0 : EAI_NONAME;
}

namespace {

// Returns -1 when getsockopt fails, because v is then left as it was set.
int int_option(int fd, int level, int name) {
    int v = -1;
    socklen_t n = sizeof v;
    getsockopt(fd, level, name, &v, &n);
    return v;
}

// A listener whose queue is full: a further connect to it is never answered.
struct silent_listener {
    listener_holder listener;
    std::vector<zr_socket_t *> queued;
    // The connection made here is never accepted. It takes the one place in the queue, so the next
    // connect gets neither an answer nor a refusal and can end only by its time-out.
    explicit silent_listener(const std::string &ip) : listener(ip, 0, 0) {
        zr_socket_t *s = nullptr;
        EXPECT_ZR_OK(zr_socket_connect(ip.c_str(), listener.port(), 2000, 0, nullptr, &s));
        queued.push_back(s);
    }
    ~silent_listener() {
        for (zr_socket_t *s : queued)
            zr_socket_close(s);
    }
};

TEST(ZrSocket, TwoListenersOnOnePortAtTwoAddressesEachTakeTheirOwn) {
    const std::string ips[] = {korvane_test::loopback_address(), korvane_test::loopback_address()};
    // Both listeners use port 1062, which works only if each is bound to its own address; a
    // listener on the wildcard address would collide with the other.
    listener_holder a(ips[0], 1062), b(ips[1], 1062);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(ips[i]);
        zr_socket_t *c = nullptr;
        ASSERT_ZR_OK(zr_socket_connect(ips[i].c_str(), 1062, 5000, 13, nullptr, &c));
        socket_holder client(c);
        socket_holder server((i == 0 ? a : b).accept());
        ASSERT_NE(server.s, nullptr);
        EXPECT_TRUE(zr_socket_is_nonblocking(server.s));
        EXPECT_EQ(host_of(zr_socket_get_local_addr(server.s)), ips[i]);
        EXPECT_EQ(port_of(zr_socket_get_local_addr(server.s)), 1062);
        EXPECT_EQ(zr_socket_addr_equal(zr_socket_get_remote_addr(server.s),
                                       zr_socket_get_local_addr(client.s)),
                  1);
        EXPECT_EQ(port_of(zr_socket_get_remote_addr(server.s)),
                  port_of(zr_socket_get_local_addr(client.s)));
        EXPECT_EQ(host_of(zr_socket_get_remote_addr(client.s)), ips[i]);
        const char ask[] = "Hello", answer[] = "Hello yourself";
        char got[32] = {};
        // sizeof counts the terminating zero, so 6 bytes go one way and 15 the other, and got is a
        // complete string for the comparison.
        ASSERT_TRUE(net_rig::write_all(client.s, ask, sizeof ask));
        ASSERT_TRUE(net_rig::read_all(server.s, got, sizeof ask));
        EXPECT_STREQ(got, ask);
        ASSERT_TRUE(net_rig::write_all(server.s, answer, sizeof answer));
        ASSERT_TRUE(net_rig::read_all(client.s, got, sizeof answer));
        EXPECT_STREQ(got, answer);
        // A closed peer reads as the end of the stream.
        server.reset();
        uint32_t ready = 0;
        // The end of the stream makes the socket readable. The poll waits for it, since a read on
        // this non-blocking client could otherwise come before the close has arrived.
        EXPECT_ZR_OK(zr_socket_poll_read(client.s, 5000000, &ready));
        EXPECT_EQ(ready, 1u);
        EXPECT_EQ(zr_socket_read(client.s, got, sizeof got), 0);
    }
}

TEST(ZrSocket, AnAddressListIsWalkedAndTheFirstFailureIsKept) {
    const std::string refusing = korvane_test::loopback_address();
    const std::string open = korvane_test::loopback_address();
    const std::string silent = korvane_test::loopback_address();
    listener_holder listener(open, 0);
    const uint16_t port = listener.port();
    silent_listener quiet(silent); // its own port: give the list that port below
    {
        // The lock must be released before zr_socket_connect is called: the connect looks the name
        // up through getaddrinfo above, which takes the same mutex on this thread.
        std::lock_guard<std::mutex> lock(several_mutex);
        several_addresses = {refusing, open};
    }
    zr_socket_t *c = nullptr;
    ASSERT_ZR_OK(zr_socket_connect(several_name, port, 5000, 0, nullptr, &c));
    socket_holder client(c);
    EXPECT_EQ(host_of(zr_socket_get_remote_addr(client.s)), open)
        << "the remote address stays on the entry that connected";
    socket_holder server(listener.accept());
    EXPECT_NE(server.s, nullptr);

    // Every entry failing: the first failure (a time-out) comes back, not the refusal after it.
    {
        std::lock_guard<std::mutex> lock(several_mutex);
        // The silent address comes first and uses up its 300 ms, then the other refuses. The port
        // is the quiet listener's, on which refusing has no listener. ETIMEDOUT must survive the
        // later ECONNREFUSED.
        several_addresses = {silent, refusing};
    }
    zr_socket_t *none = nullptr;
    zr_errstack_t *e =
        zr_socket_connect(several_name, quiet.listener.port(), 300, 0, nullptr, &none);
    EXPECT_EQ(none, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), static_cast<uint32_t>(ETIMEDOUT)) << zr_test::stack_lines(e);
    EXPECT_EQ(zr_errstack_get_depth(e), 1u);
    zr_errstack_destroy(e);
    EXPECT_ZR_CODE(zr_socket_connect(refusing.c_str(), port, 5000, 0, nullptr, &none),
                   static_cast<uint32_t>(ECONNREFUSED));
}

TEST(ZrSocket, AConnectThatCannotCompleteEndsAtItsTimeOutWithoutSpinning) {
    const std::string ip = korvane_test::loopback_address();
    silent_listener quiet(ip);
    // 0 leaves the socket blocking and 13 makes it non-blocking; the time-out has to hold for
    // both.
    for (uint32_t flags : {0u, 13u}) {
        SCOPED_TRACE(flags);
        zr_socket_t *s = nullptr;
        double cpu = thread_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        zr_errstack_t *e =
            zr_socket_connect(ip.c_str(), quiet.listener.port(), 400, flags, nullptr, &s);
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(s, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(zr_errstack_get_code(e), static_cast<uint32_t>(ETIMEDOUT));
        zr_errstack_destroy(e);
        EXPECT_GE(waited, 0.39);
        EXPECT_LT(waited, 10.0);
        // A busy loop would use about as much processor time as wall time. For a wait of 0.4 s the
        // limit is 0.1 s.
        EXPECT_LT(thread_cpu_seconds() - cpu, waited / 4) << "the wait must not spin";
    }
}

TEST(ZrSocket, FlagsReachTheSocket) {
    const std::string ip = korvane_test::loopback_address();
    listener_holder listener(ip, 0);
    struct Case {
        uint32_t flags;
        bool nonblocking;
        int nodelay, keepalive;
        int sndbuf_at_least, rcvbuf_at_least; // 0: not asked
    };
    // 61 is 13 plus 16 and 32, and those two extra bits bring the large buffers.
    const Case cases[] = {
        {0, false, 0, 0, 0, 0},
        {13, true, 1, 1, 0, 0},
        {61, true, 1, 1, 998400, 1048576},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        zr_socket_t *s = nullptr;
        ASSERT_ZR_OK(zr_socket_connect(ip.c_str(), listener.port(), 5000, c.flags, nullptr, &s));
        socket_holder client(s);
        socket_holder server(listener.accept());
        int fd = zr_socket_get_fd(s);
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonblocking);
        EXPECT_EQ(zr_socket_is_nonblocking(s), c.nonblocking);
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY) != 0, c.nodelay != 0);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE) != 0, c.keepalive != 0);
        if (c.keepalive) {
            EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), ZR_SOCKET_KEEPALIVE_IDLE_S);
            EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), ZR_SOCKET_KEEPALIVE_INTERVAL_S);
            EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), ZR_SOCKET_KEEPALIVE_COUNT);
        }
        if (c.sndbuf_at_least != 0) {
            // The sizes are lower bounds because Linux doubles the buffer size it is asked for and
            // reports the doubled value.
            EXPECT_GE(int_option(fd, SOL_SOCKET, SO_SNDBUF), c.sndbuf_at_least);
            EXPECT_GE(int_option(fd, SOL_SOCKET, SO_RCVBUF), c.rcvbuf_at_least);
        }
    }
}

uint64_t rmem_max() {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    uint64_t v = 0;
    in >> v;
    return v;
}

TEST(ZrSocket, TheOptionTableIsVerifiedAndABufferMayExceedWhatWasAsked) {
    const std::string ip = korvane_test::loopback_address();
    listener_holder listener(ip, 0);
    // Linux cuts the request to rmem_max and then doubles it. With a maximum of 212992 this asks
    // for 856064 but at most 425984 is kept, so the value read back is too small and the check
    // fails.
    const uint64_t beyond = rmem_max() * 4 + 4096; // the system keeps at most twice its maximum
    // The buffer option is passed to the system as an int, so the request has to stay below 2^31.
    ASSERT_LT(beyond, uint64_t{1} << 31);
    struct Case {
        std::vector<std::pair<uint8_t, uint64_t>> options;
        uint32_t code; // 0: connects
    };
    // A value read back that is larger than asked passes: 65536 is kept as 131072. A smaller one
    // fails with code 50004. An entry for ZR_SOCKET_OPTION_NONE does not make the connect fail.
    const Case cases[] = {
        {{{ZR_SOCKET_OPTION_NODELAY, 1}, {ZR_SOCKET_OPTION_REUSEADDR, 1}}, 0},
        {{{ZR_SOCKET_OPTION_RCVBUF, 65536}, {ZR_SOCKET_OPTION_SNDBUF, 65536}}, 0}, // kept doubled
        {{{ZR_SOCKET_OPTION_KEEPALIVE, 1}, {ZR_SOCKET_OPTION_NONE, 0}}, 0},
        {{{ZR_SOCKET_OPTION_RCVBUF, beyond}}, 50004},
    };
    for (const auto &c : cases) {
        zr_hash_table_t *table = zr_hash_table_create(4, 4, 8);
        for (const auto &[option, value] : c.options) {
            // The option is a single byte, but the table reads its key through a pointer as 4
            // bytes, so it is widened to a uint32_t first.
            uint32_t key = option;
            zr_hash_table_insert(table, &key, &value);
        }
        zr_socket_t *s = nullptr;
        zr_errstack_t *e = zr_socket_connect(ip.c_str(), listener.port(), 5000, 0, table, &s);
        zr_hash_table_destroy(table);
        if (c.code == 0) {
            EXPECT_ZR_OK(e);
            socket_holder client(s);
            socket_holder server(listener.accept());
            continue;
        }
        EXPECT_EQ(s, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(zr_errstack_get_code(e), c.code);
        EXPECT_EQ(zr_test::stack_lines(e),
                  "Failed to verify socket option: " + std::to_string(SO_RCVBUF));
        zr_errstack_destroy(e);
    }
}

TEST(ZrSocket, AnOptionThatCannotBeSetIsAnErrorNamingIt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0); // no TCP options on a datagram socket
    // The message carries the system's number, TCP_NODELAY, and not the ZR_SOCKET_OPTION_NODELAY
    // that was passed in.
    zr_errstack_t *e = zr_socket_set_option(ZR_SOCKET_OPTION_NODELAY, fd, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(
        zr_test::stack_lines(e).find("Failed to set socket option: " + std::to_string(TCP_NODELAY)),
        std::string::npos);
    zr_errstack_destroy(e);
    ::close(fd);
}

TEST(ZrTelnet, LinesCommandsAndTheLengthBound) {
    // Each pair in lines is one call of zr_telnet_read_line on the same stream: 1 for a line, 0 at
    // the end of input and -1 for a line that is too long, with the text left in the rope.
    struct Case {
        std::string input;
        std::vector<std::pair<int, std::string>> lines; // answers in order
    };
    const std::string longest(ZR_TELNET_LINE_MAX, 'x');
    // Blanks around a line are trimmed, and control bytes within it, the tab included, are
    // dropped. 0xFF starts a command that is skipped: 0xFF 0xFB takes one more byte, 0xFF 0xF1
    // does not. Text without a newline is not returned. The literal before "c\n" is split because
    // \xf1c would read the c as a hex digit.
    const Case cases[] = {
        {std::string("\xff\xfb\x01quit\r\n"), {{1, "quit"}, {0, ""}}},
        {"  quit \r\n", {{1, "quit"}, {0, ""}}},
        {"abc", {{0, ""}}},
        {std::string("a\x01\x7f\tb\n\xff\xf1"
                     "c\n"),
         {{1, "ab"}, {1, "c"}, {0, ""}}},
        {std::string("q\xff\xfd"), {{0, ""}}}, // the end inside a command
        {"\n\n", {{1, ""}, {1, ""}, {0, ""}}},
        {longest + "\n", {{1, longest}, {0, ""}}},
        {longest + "y\nnext\n", {{-1, ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        zr_rope_t *in = zr_rope_create_bytes(c.input.data(), static_cast<uint32_t>(c.input.size()));
        zr_i_stream_t *stream = zr_i_stream_create();
        zr_i_stream_attach_rope(stream, in);
        // The rope starts with text in it to show that a call replaces what is there, and that the
        // answers 0 and -1 leave it empty.
        zr_rope_t *line = zr_rope_create("junk");
        for (const auto &[answer, text] : c.lines) {
            EXPECT_EQ(zr_telnet_read_line(stream, line), answer);
            EXPECT_EQ(zr_rope_text(line), text);
        }
        // The stream reads from the rope in, so it is detached and destroyed before that rope is.
        zr_rope_destroy(line);
        zr_i_stream_detach(stream);
        zr_i_stream_destroy(stream);
        zr_rope_destroy(in);
    }
}

TEST(VdLogTagged, LinesBeginWithTheTag) {
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *out = zr_rope_create(nullptr);
    zr_o_stream_attach_rope(stream, out);
    zr_log_t *log = zr_log_create(nullptr, nullptr, stream);
    log->stream_flags = 0x20;
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
    vd_log_tagged(log, ZR_LOG_ERROR, "client %s has %d connections", "10.1.2.3", 4);
    // The level gives "E: ", the tag "[0] " comes before the formatted text, and the newline is
    // added, as the format has none.
    EXPECT_STREQ(zr_rope_text(out), "E: [0] client 10.1.2.3 has 4 connections\n");
    zr_log_destroy(log);
    zr_o_stream_destroy(stream);
    zr_rope_destroy(out);
}

} // namespace
