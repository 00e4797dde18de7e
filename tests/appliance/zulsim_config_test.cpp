// zulsim's command line, its fault texts and the file names it makes from peer-given names.
#include "appliance/zulsim.h"
#include "appliance/zulsim_store.h"

#include <gtest/gtest.h>

namespace {

// Feeds argument lists to zulsim's parser in-process and checks what it refuses, what it stores,
// and how the stored faults and encoded names then behave. The helper takes its strings by value,
// so the argv pointers refer to writable copies that live until the parser returns. Faults go from
// the command line into the configuration and from there into zulsim_fault_match.
bool parse(std::vector<std::string> args, zulsim_config_t *c, std::string *err) {
    std::vector<char *> argv = {const_cast<char *>("zulsim")};
    for (auto &a : args)
        argv.push_back(a.data());
    return zulsim_parse_args(static_cast<int>(argv.size()), argv.data(), c, err);
}

} // namespace

TEST(ZulsimConfig, RefusesBadCommandLines) {
    const std::vector<std::string> base = {"--address", "127.1.2.3", "--root", "/tmp"};
    std::vector<std::vector<std::string>> bad = {
        {"--root", "/tmp"},
        {"--address", "host.example", "--root", "/tmp"},
        {"--user", "u"},
        {"--password", "p"},
        {"--protocol", "seven"},
        {"--capacity", "-1"},
        {"--server", "two words"},
        {"--fault", "NO_SUCH_MESSAGE:drop"},
        {"--fault", "OST_GET_VERSION"},
        {"--fault", "OST_GET_VERSION:explode"},
        {"--fault", "OST_GET_VERSION:status=lots"},
        {"--parvel-security", "aes"},
        {"--max-blob-size", "-1"},
        {"--engine-set", "ClusterBodySize"},
        {"--bogus"},
    };
    for (const auto &extra : bad) {
        // A row that starts with --root replaces the base, as it tests a missing --address. The
        // others are appended to a valid base, so the refusal can only come from the added words;
        // the second --address row thus overrides a good address with a host name.
        std::vector<std::string> args = extra[0] == "--root" ? extra : base;
        if (extra[0] != "--root")
            args.insert(args.end(), extra.begin(), extra.end());
        zulsim_config_t c;
        std::string err;
        EXPECT_FALSE(parse(args, &c, &err))
            << extra[0] << " " << (extra.size() > 1 ? extra[1] : "");
        EXPECT_FALSE(err.empty());
    }
    zulsim_config_t c;
    std::string err;
    ASSERT_TRUE(
        parse({"--address", "127.1.2.3", "--root", "/tmp", "--protocol", "-1", "--user", "u",
               "--password", "p", "--fault", "get_version:status=0x21E0001D,delay=5,skip=1,count=2",
               "--max-blob-size", "0"},
              &c, &err))
        << err;
    EXPECT_EQ(c.protocol, -1);
    EXPECT_EQ(c.max_blob_size, 0u); // an appliance that announces no BLOB size
    ASSERT_EQ(c.faults.size(), 1u);
    const zulsim_fault_t &f = c.faults[0];
    // The fault was given as get_version, in lower case and without the OST_ prefix, and still
    // resolves to the message's number.
    EXPECT_EQ(f.message_id, 0x20000018u);
    EXPECT_TRUE(f.set_status);
    EXPECT_EQ(static_cast<uint32_t>(f.status), 0x21E0001Du);
    // skip=1, count=2: the second and third matching messages only.
    zulsim_fault_t got;
    std::vector<bool> acted;
    // Matching uses up the fault: the same arguments give another result from call to call. Call 0
    // consumes the skip, calls 1 and 2 consume the count, and call 3 finds nothing left.
    for (int i = 0; i < 4; i++)
        acted.push_back(zulsim_fault_match(c.faults, 0x20000018, &got));
    EXPECT_EQ(acted, (std::vector<bool>{false, true, true, false}));
}

TEST(ZulsimConfig, PeerNamesBecomeSingleSafeFileNameComponents) {
    // Each name must survive the round trip unchanged. "%41" shows that the escape sign is itself
    // escaped, or it would come back as "A".
    for (std::string name : {"..", ".", "a/../../etc", "x\ny", "", "%41", "ok.name-1_2"}) {
        std::string enc = zulsim_encode(name), back;
        EXPECT_EQ(enc.find('/'), std::string::npos) << name;
        EXPECT_NE(enc.rfind('.', 0), 0u) << name; // never "." or ".." or hidden
        ASSERT_TRUE(zulsim_decode(enc, &back));
        EXPECT_EQ(back, name);
    }
    std::string out;
    // An escape cut short and one whose digits are not hexadecimal are both refused rather than
    // passed through as plain text.
    EXPECT_FALSE(zulsim_decode("%4", &out));
    EXPECT_FALSE(zulsim_decode("%zz", &out));
}
