// Socket addresses: look-ups of both families, the entry walk, ports, and prefix matching.
#include "utility/net/zr_socket_addr.h"

#include "tests/utility/net/net_rig.h"

#include <gtest/gtest.h>

#include <string>

using net_rig::host_of;

namespace {

struct address_holder {
    zr_socket_addr_t *a = nullptr;
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed look-up is reported with EXPECT and a stays null.
    explicit address_holder(const char *host, uint32_t port = 0) {
        EXPECT_ZR_OK(zr_socket_addr_create_from_host(host, port, &a)) << host;
    }
    ~address_holder() { zr_socket_addr_destroy(a); }
};

TEST(ZrSocketAddr, NumericTextsOfBothFamiliesAndTheirPorts) {
    for (const char *host : {"127.0.0.1", "::1", "fe80::5", "::ffff:10.1.2.3"}) {
        SCOPED_TRACE(host);
        address_holder a(host, 1063);
        ASSERT_NE(a.a, nullptr);
        EXPECT_EQ(host_of(a.a), host);
        uint16_t port = 0;
        EXPECT_ZR_OK(zr_socket_addr_get_port(a.a, &port));
        EXPECT_EQ(port, 1063);
        EXPECT_EQ(zr_socket_addr_get_family(a.a),
                  std::string(host).find(':') != std::string::npos ? AF_INET6 : AF_INET);
        // A numeric text gives one entry: next answers 0 and stays.
        EXPECT_EQ(zr_socket_addr_next(a.a), 0);
        EXPECT_EQ(host_of(a.a), host);
    }
}

TEST(ZrSocketAddr, ANameResolvesAndAnUnknownNameNamesItself) {
    address_holder a("localhost", 0);
    EXPECT_NE(a.a, nullptr);
    zr_socket_addr_t *bad = nullptr;
    // The top-level name .invalid is reserved and does not resolve, so the look-up fails whatever
    // network the machine is on. bad must be left null.
    zr_errstack_t *e = zr_socket_addr_create_from_host("no-such-host.invalid", 80, &bad);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bad, nullptr);
    uint32_t depth = zr_errstack_get_depth(e);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "Internal reference #F537B4C2.");
    EXPECT_STREQ(zr_errstack_get_line(e, depth - 1),
                 "Error creating socket address \"no-such-host.invalid\".");
    zr_errstack_destroy(e);
}

TEST(ZrSocketAddr, CreatedFromASystemAddressKeepsHostAndPort) {
    address_holder a("::ffff:10.1.2.3", 4242);
    zr_socket_addr_t *copy = nullptr;
    // The new address is a separate object built from the raw sockaddr and its length, and it
    // needs its own destroy.
    ASSERT_ZR_OK(zr_socket_addr_create(zr_socket_addr_get_sockaddr(a.a),
                                       zr_socket_addr_get_length(a.a), &copy));
    EXPECT_EQ(host_of(copy), "::ffff:10.1.2.3");
    uint16_t port = 0;
    EXPECT_ZR_OK(zr_socket_addr_get_port(copy, &port));
    EXPECT_EQ(port, 4242);
    EXPECT_EQ(zr_socket_addr_equal(a.a, copy), 1);
    zr_socket_addr_destroy(copy);
}

TEST(ZrSocketAddr, MatchByPrefixWidth) {
    struct Case {
        const char *a, *b;
        uint8_t width;
        int expected;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.9.9", 16, 1},
        {"10.1.2.3", "10.1.9.9", 24, 0},
        {"10.1.2.3", "10.1.9.9", 20, 1}, // 2 = 0000 0010, 9 = 0000 1001: first 4 bits agree
        {"10.1.2.3", "10.1.9.9", 21, 0},
        {"10.1.2.3", "99.9.9.9", 0, 1},
        {"10.1.2.3", "10.1.2.3", 200, 1},
        {"10.1.2.3", "10.1.2.4", 200, 0},
        {"10.1.2.3", "::ffff:10.1.2.3", 32, 1},
        {"::ffff:10.1.2.3", "10.1.2.3", 255, 1},
        {"10.1.2.3", "::ffff:10.1.2.4", 32, 0},
        {"10.1.2.3", "::a01:203", 32, 0}, // same last bytes, not mapped
        {"fe80::1", "fe80::2", 64, 1},
        {"fe80::1", "fe80::2", 128, 0},
        {"fe80::1", "fe81::1", 15, 1},
        {"fe80::1", "fe81::1", 16, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b + " /" + std::to_string(c.width));
        address_holder a(c.a), b(c.b);
        EXPECT_EQ(zr_socket_addr_match(a.a, b.a, c.width), c.expected);
    }
}

} // namespace
