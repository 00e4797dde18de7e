// Network addresses: resolving, text forms, equality, the local name, and the filter lists.
#include "utility/net/zr_net_addr.h"

#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_net_hooks.h"
#include "utility/net/zr_net_start.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

// These tests check numeric and name resolution, comparison, text output and filter matching of
// network addresses, first through the address functions and last through the hooks the core
// calls. Resolving gives an address that the test owns and must destroy, and a failing call gives
// an error stack that must be destroyed too. The helper here records a failed resolve without
// ending the test, so a caller that needs the address has to check it for null. The last test
// registers a hook that outlives a single call, and clears it before it ends.
zr_net_addr_t *resolve(const char *host) {
    zr_net_addr_t *a = nullptr;
    EXPECT_ZR_OK(zr_net_addr_resolve(host, AF_UNSPEC, false, &a)) << host;
    return a;
}

TEST(ZrNetAddr, FilterLists) {
    // Rows that expect success leave out the last two fields, which aggregate initialization sets
    // to 0 and null.
    struct Case {
        const char *address;
        const char *filter;
        int matched;         // -1: an error is expected
        uint32_t code;       // of the error
        const char *message; // its first line
    };
    const Case cases[] = {
        {"10.1.2.3", "*", 1},
        {"fe80::5", "*", 1},
        {"10.1.2.3", "10.9.9.9,*", 0}, // "*" among others is of neither family
        {"192.168.1.77", "10.0.0.0/8,192.168.1.0/24", 1},
        {"192.168.1.77", "10.0.0.0/8,192.168.1.5", 0},
        {"192.168.1.77", "192.168.1.64/26", 1},
        {"192.168.1.77", "192.168.1.64/28", 1},
        {"192.168.1.77", "192.168.1.64/29", 0},
        {"10.1.2.3", "10.*.2.3", 1},
        {"10.1.2.3", "*.*.*.4", 0},
        {"10.1.2.3", "0.0.0.0/0", 1},
        {"10.1.2.3", "10.300.2.3", -1, 0xFFFFFFFF, "IPv4 field value is greater than 255."},
        {"10.1.2.3", "10.0.0.0/33", -1, 0xFFFFFFFF, "Mask /width value is greater than 32."},
        {"10.1.2.3", "10.1.2.3x", -1, 0xFFFFFFFF, "Expecting EOS or comma."},
        {"10.1.2.3", "10.1.2", -1, 0xFFFFFFFF, "Expecting \".\" (to complete \".\") on line 1."},
        // A match does not hide a later syntax error.
        {"10.1.2.3", "10.0.0.0/8,10.300.0.0", -1, 0xFFFFFFFF,
         "IPv4 field value is greater than 255."},
        {"10.1.2.3", "fe80::/10,::1", 0},
        {"fe80::5", "10.0.0.0/8", 0},
        {"10.1.2.3", "10.1.2.3,,10.1.2.4", -1, 50008,
         "Error parsing filters.  Check for double commas"},
        {"fe80::5", "10.1.2.3,,10.1.2.4", -1, 50008,
         "Error parsing filters.  Check for double commas"},
        {"10.1.2.3", ",10.1.2.3", -1, 50008, "Error parsing filters.  Check for double commas"},
        {"10.1.2.3", "10.1.2.3,", -1, 50008, "Error parsing filters.  Check for double commas"},
        {"::1", "::1", 1},
        {"::", "::", 1},
        {"::1", "::", 0},
        {"fe80::5", "::/0", 1},
        {"fe80::5", "fe80::/10", 1},
        {"fe80::5", "FE80::/10", 1},
        {"febf::5", "fe80::/10", 1},
        {"fec0::5", "fe80::/10", 0},
        {"fe80::5", "fe80:0:0:0:0:0:0:5", 1},
        {"fe80::5", "fe80::*", 1},
        {"fe80::5", "1:2:3", -1, 50002,
         "Error Parsing address: Missing :: from shorthand IPv6 address"},
        {"fe80::5", "fe80::/129", -1, 0xFFFFFFFF, "Mask /width value is greater than 128."},
        {"fe80::5", "fe80::10000", -1, 0xFFFFFFFF, "IPv6 field value is greater than 0xFFFF."},
        {"fe80::5", "1:2:3:4:5:6:7:8:9", -1, 0xFFFFFFFF, "Expecting EOS or comma."},
        // A client that reached an IPv6 socket from IPv4 meets the IPv4 elements too.
        {"::ffff:192.168.1.77", "192.168.1.0/24", 1},
        {"::ffff:192.168.1.77", "10.0.0.0/8", 0},
        {"::ffff:192.168.1.77", "::ffff:0:0/96", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " against \"" + c.filter + "\"");
        zr_net_addr_t *a = resolve(c.address);
        // The match below needs a real address, so a null one ends the whole test here, not just
        // this row.
        ASSERT_NE(a, nullptr);
        // Starts at a value that is neither 0 nor 1, so a call that reports success without
        // storing a result fails the comparison.
        uint32_t matched = 7;
        zr_errstack_t *e = zr_net_addr_match(a, c.filter, &matched);
        if (c.matched >= 0) {
            EXPECT_ZR_OK(e);
            EXPECT_EQ(matched, static_cast<uint32_t>(c.matched));
        } else {
            // Reading the code and the line needs a stack, so a missing error has to stop the test
            // first.
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(zr_errstack_get_code(e), c.code);
            EXPECT_STREQ(zr_errstack_get_line(e, 0), c.message);
            zr_errstack_destroy(e);
        }
        zr_net_addr_destroy(a);
    }
}

TEST(ZrNetAddr, ResolveTextsAndEquality) {
    zr_net_addr_t *a = nullptr;
    zr_errstack_t *e = zr_net_addr_resolve("localhost", AF_UNSPEC, false, &a);
    ASSERT_NE(e, nullptr) << "a name must not resolve without the canonical-name flag";
    EXPECT_STREQ(zr_errstack_get_line(e, zr_errstack_get_depth(e) - 1),
                 "Error resolving address \"localhost\".");
    zr_errstack_destroy(e);
    ASSERT_ZR_OK(zr_net_addr_resolve("localhost", AF_UNSPEC, true, &a));
    zr_net_addr_t *b = resolve("127.0.0.1");
    zr_net_addr_t *c = resolve("::ffff:127.0.0.1");
    EXPECT_EQ(zr_net_addr_equal(a, b), zr_net_addr_get_family(a) == AF_INET ? 1 : 0);
    EXPECT_EQ(zr_net_addr_equal(b, c), 0); // families differ
    zr_rope_t *text = zr_rope_create("");
    EXPECT_ZR_OK(zr_net_addr_to_text(c, ZR_NET_ADDR_NUMERIC, text));
    EXPECT_STREQ(zr_rope_text(text), "::ffff:127.0.0.1");
    EXPECT_ZR_OK(zr_net_addr_to_text(b, ZR_NET_ADDR_NAME, text));
    EXPECT_GT(zr_rope_length(text), 0u);
    zr_rope_destroy(text);
    for (zr_net_addr_t *x : {a, b, c})
        zr_net_addr_destroy(x);
}

TEST(ZrNetAddr, LocalNameIsTheHostsNameOrItsCanonicalName) {
    // The buffer is zeroed and gethostname is given one byte less than its size, so the text stays
    // terminated even if a long name is cut.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    zr_rope_t *name = zr_rope_create("");
    // Both outcomes pass, since a canonical name needs a look-up that the host may not be able to
    // do. Even with an error the rope must hold the plain host name.
    zr_errstack_t *e = zr_net_addr_get_local_name(name);
    if (e != nullptr) {
        EXPECT_STREQ(zr_rope_text(name), host); // no look-up: the plain name
        zr_errstack_destroy(e);
    } else {
        EXPECT_GT(zr_rope_length(name), 0u);
    }
    zr_rope_destroy(name);
}

TEST(ZrNetAddr, TheRegisteredHookResolvesAndMatchesForTheCore) {
    zr_net_register_hooks();
    void *address = nullptr;
    // The core side sees the address only as a void pointer and names families by ZR_NET_FAMILY_
    // constants instead of the AF_ ones used above.
    ASSERT_ZR_OK(zr_hooks_net_addr_resolve("fe80::5", ZR_NET_FAMILY_IPV6, 0, &address));
    uint32_t matched = 0;
    EXPECT_ZR_OK(zr_hooks_net_addr_match(address, "fe80::/10", &matched));
    EXPECT_EQ(matched, 1u);
    // Released before the next resolve is handed the same variable, which could otherwise
    // overwrite the only pointer to it.
    zr_hooks_net_addr_destroy(address);
    zr_errstack_t *e = zr_hooks_net_addr_resolve("fe80::5", ZR_NET_FAMILY_IPV4, 0, &address);
    ASSERT_NE(e, nullptr) << "an IPv6 text is no IPv4 address";
    zr_errstack_destroy(e);
    // The registration is not tied to this test's scope, so it is cleared for whatever runs later
    // in the same process.
    zr_hooks_set_net_address(nullptr);
}

} // namespace
