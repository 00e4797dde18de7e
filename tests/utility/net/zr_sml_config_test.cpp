// SML configuration: the MultiLinkConfig and MultiLinkInterface texts and their errors, the
// look-up by local address, the strands a client plans from a GO's records, and the rate
// arithmetic of links.
#include "tests/utility/net/net_rig.h"
#include "utility/net/zr_sml_config.h"
#include "utility/net/zr_sml_rates.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct records {
    zr_array_t *configs = zr_array_create(sizeof(zr_sml_config_t));
    zr_array_t *interfaces = zr_array_create(sizeof(zr_sml_interface_t));
    // The entries are cleared before their arrays are destroyed, because an entry can hold an
    // address object of its own, which freeing the array's storage alone wouldn't release.
    ~records() {
        zr_sml_config_clear(configs);
        zr_sml_config_clear(interfaces);
        zr_array_destroy(configs);
        zr_array_destroy(interfaces);
    }
};

TEST(SmlConfig, TextsAndTheirErrors) {
    struct Case {
        const char *config, *interface;
        const char *error; // nullptr: parsed
        // The counts wanted after a successful parse. Error cases leave them out, which makes them
        // 0, and they aren't compared there.
        uint32_t configs, interfaces;
    };
    const Case cases[] = {
        {"10.0.0.0/8/R1000000/T2000000", nullptr, nullptr, 1, 0},
        {"10.0.0.0/8/R1/R2", nullptr, "Receive limit already specified."},
        {"10.0.0.0/T1/T2", nullptr, "Transmit limit already specified."},
        {"10.0.0.0/X5", nullptr, "Invalid specifier."},
        {"10.0.0.0/300", nullptr, "Too many bits in bit mask."},
        {"10.0.0.0/R12x", nullptr, "Bad decimal constant."},
        {"10.0.0.0/R", nullptr, "Empty decimal constant."},
        {"*,,fe80::/10/T5", "", nullptr, 2, 0},
        {nullptr, "*,192.168.7.1/M4", nullptr, 0, 2},
        {nullptr, "192.168.7.1/M300", "Too many links specified."},
        {nullptr, "192.168.7.1/M2/M3", "Link multiplier already specified."},
        {nullptr, "192.168.7.1/4", "Invalid specifier."},
        {"*", "no-such-host.invalid/M2", "Error creating socket address \"no-such-host.invalid\"."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.config ? c.config : "-") + " | " +
                     (c.interface ? c.interface : "-"));
        // The syntax check alone, as the server configuration makes it, looks up no names.
        zr_errstack_t *syntax = zr_sml_parse_config(nullptr, nullptr, c.config, c.interface);
        // True only for the unknown host: its text is well formed, so the check without arrays
        // passes, while the full parse has to resolve the name and fails.
        bool lookup =
            c.error != nullptr && std::string(c.error).find("socket address") != std::string::npos;
        EXPECT_EQ(syntax == nullptr, c.error == nullptr || lookup);
        records r;
        zr_errstack_t *e = zr_sml_parse_config(r.configs, r.interfaces, c.config, c.interface);
        if (c.error == nullptr) {
            EXPECT_ZR_OK(syntax);
            EXPECT_ZR_OK(e);
            EXPECT_EQ(zr_array_count(r.configs), c.configs);
            EXPECT_EQ(zr_array_count(r.interfaces), c.interfaces);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(zr_errstack_get_code(e), ZR_SML_CONFIG_ERROR);
        std::string lines = zr_test::stack_lines(e);
        // Compares the end of the stack's text, where the specific cause stands after the more
        // general lines.
        EXPECT_EQ(lines.substr(lines.size() - std::string(c.error).size()), c.error) << lines;
        EXPECT_EQ(zr_array_count(r.configs), 0u) << "a failure empties the arrays";
        EXPECT_EQ(zr_array_count(r.interfaces), 0u);
        net_rig::drop(e);
        net_rig::drop(syntax);
    }
    records r;
    ASSERT_ZR_OK(zr_sml_parse_config(r.configs, r.interfaces, "10.0.0.0/8/R1000000/T2000000",
                                     "*,192.168.7.1/M4"));
    auto *c = static_cast<zr_sml_config_t *>(zr_array_get(r.configs, 0));
    EXPECT_EQ(c->width, 8);
    EXPECT_EQ(c->receive_limit, 1000000u);
    EXPECT_EQ(c->transmit_limit, 2000000u);
    auto *any = static_cast<zr_sml_interface_t *>(zr_array_get(r.interfaces, 0));
    auto *four = static_cast<zr_sml_interface_t *>(zr_array_get(r.interfaces, 1));
    // A "*" is kept as an entry without an address, so code that walks the entries has to expect
    // null there.
    EXPECT_EQ(any->address, nullptr);
    EXPECT_EQ(four->multiplier, 4);
}

TEST(SmlConfig, LookupsByLocalAddress) {
    records r;
    ASSERT_ZR_OK(zr_sml_parse_config(r.configs, r.interfaces, "10.0.0.0/8/T100,*/R7",
                                     "10.1.0.0/M3,192.168.7.1/M4,*/M2"));
    zr_sml_t sml;
    zr_sml_init(&sml);
    // The instance only borrows the arrays. They stay owned by r, which is declared first and so
    // outlives sml.
    sml.configs = r.configs;
    sml.interfaces = r.interfaces;
    struct Case {
        const char *local;
        uint64_t transmit, receive;
        uint8_t multiplier;
    };
    const Case cases[] = {
        {"10.9.9.9", 100, 0, 3},  // the /8 of the config widens the interface match
        {"192.168.7.1", 0, 7, 4}, // wildcard config; exact interface
        {"192.168.7.2", 0, 7, 2}, // wildcards both
        {"::ffff:10.2.3.4", 100, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.local);
        zr_socket_addr_t *a = nullptr;
        ASSERT_ZR_OK(zr_socket_addr_create_from_host(c.local, 0, &a));
        zr_sml_config_t config{};
        zr_sml_interface_t interface {};
        EXPECT_EQ(zr_sml_lookup_config(&sml, a, &config), 1);
        EXPECT_EQ(config.transmit_limit, c.transmit);
        EXPECT_EQ(config.receive_limit, c.receive);
        EXPECT_EQ(zr_sml_lookup_interface(&sml, a, &interface), 1);
        EXPECT_EQ(interface.multiplier, c.multiplier);
        zr_socket_addr_destroy(a);
    }
}

sml_address_record_t record(const char *host, uint8_t strands) {
    sml_address_record_t r{};
    in_addr v4;
    if (inet_pton(AF_INET, host, &v4) == 1) {
        r.address[10] = r.address[11] = 0xFF;
        std::memcpy(r.address + 12, &v4, 4);
    } else {
        inet_pton(AF_INET6, host, r.address);
    }
    r.strands = strands;
    return r;
}

TEST(SmlConfig, StrandsPlannedFromGoRecords) {
    struct Case {
        const char *what;
        std::vector<sml_address_record_t> records;
        std::vector<std::pair<std::string, uint32_t>> plan;
    };
    const Case cases[] = {
        {"the control host with 3, another with 2",
         {record("10.9.9.9", 2), record("10.1.1.1", 3)},
         {{"10.1.1.1", 3}, {"10.9.9.9", 2}}},
        {"a \"::\" record with 2",
         {record("::", 2), record("10.9.9.9", 0)},
         {{"10.1.1.1", 2}, {"10.9.9.9", 1}}},
        {"neither", {}, {{"10.1.1.1", 1}}},
        {"more than a bundle holds",
         {record("10.1.1.1", 60), record("10.9.9.9", 9)},
         {{"10.1.1.1", 60}, {"10.9.9.9", 4}}},
    };
    zr_sml_t sml;
    zr_sml_init(&sml);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zr_array_t *records = zr_array_create(sizeof(sml_address_record_t));
        for (const auto &r : c.records)
            zr_array_append(records, &r);
        std::vector<sml_strand_target_t> plan = sml_plan_strands(&sml, records, "10.1.1.1");
        // The sizes must agree before the loop, which uses the index of one list on the other.
        ASSERT_EQ(plan.size(), c.plan.size());
        for (size_t i = 0; i < plan.size(); i++) {
            EXPECT_EQ(plan[i].host, c.plan[i].first);
            EXPECT_EQ(plan[i].count, c.plan[i].second);
        }
        zr_array_destroy(records);
    }
}

} // namespace

namespace {

TEST(SmlRates, SharesEffectiveLimitsAndTheMaximumChunk) {
    struct Chunk {
        uint64_t limit;
        uint32_t chunk;
    };
    // The chunk stays between 128 and 65,536 bytes: a limit of 1 still gives 128, and the largest
    // limit gives no more than 65,536. A limit of 0 means none, and so gives the largest chunk,
    // not the smallest.
    const Chunk chunks[] = {{1000000, 65536}, {100000, 8192},   {1000, 128},        {0, 65536},
                            {1, 128},         {2000000, 65536}, {UINT64_MAX, 65536}};
    for (const auto &c : chunks)
        EXPECT_EQ(sml_max_chunk(c.limit), c.chunk) << c.limit;
    // The lower of the two limits wins, but 0 means no limit and must not count as the lower one.
    // Only when both are 0 is the result 0.
    EXPECT_EQ(sml_effective_txlimit(2000000, 500000), 500000u);
    EXPECT_EQ(sml_effective_txlimit(0, 500000), 500000u);
    EXPECT_EQ(sml_effective_txlimit(2000000, 0), 2000000u);
    EXPECT_EQ(sml_effective_txlimit(0, 0), 0u);
    // An interface with only a transmit limit: the receive side keeps the default.
    zr_sml_config_t record{nullptr, 255, 0, 2000000};
    sml_link_limits_t link = sml_link_limits(&record);
    // The default is 100 * 2^30. It applies when a record exists but leaves the receive limit at
    // 0; without a record, as the check with nullptr shows, the limit stays 0.
    EXPECT_EQ(link.receive, 107374182400u);
    EXPECT_EQ(link.transmit, 2000000u);
    EXPECT_EQ(sml_link_limits(nullptr).receive, 0u);
    // 8,000,000 over 4 strands: each announces 2,000,000 (exponent 11, mantissa 976).
    zr_sml_config_t eight{nullptr, 255, 8000000, 0};
    sml_link_limits_t share = sml_link_share(sml_link_limits(&eight), 4);
    EXPECT_EQ(share.receive, 2000000u);
    // 2,000,000 / 2^11 is 976.56, cut to 976. The exponent sits above the ten bits of the
    // mantissa, so the code is 11 * 1024 + 976 = 12,240.
    EXPECT_EQ(sml_rate_encode(share.receive), 11 << 10 | 976);
    // With no strands to share among, the whole limit comes back instead of a division by zero.
    EXPECT_EQ(sml_link_share(link, 0).transmit, 2000000u);
}

} // namespace
