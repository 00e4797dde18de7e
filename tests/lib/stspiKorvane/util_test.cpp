// STS texts, the error maps and the plugin's tokenizer.
#include "lib/stspiKorvane/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "lib/stspiKorvane/pgnentry.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"

TEST(StsText, TableAndUnknownNumbers) {
    struct Case {
        sts_t sts;
        const char *text;
    } cases[] = {
        {0, "OK"},
        {2060001, "one or more invalid arguments"},
        {2060008, "plug-in version not match master version"},
        {2060016, "operation not supported"},
        {2060043, "no events available"},
        {2060060, "Invalid storage"},
        {2060061, "Unknown Error"}, // the end row is not a number of its own
        {2060000, "Unknown Error"},
        {-1, "Unknown Error"},
        {1, "Unknown Error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(getStsErrStr(c.sts), c.text) << c.sts;
    // Every number of the range has a text of its own.
    for (sts_t n = 2060001; n <= 2060060; n++)
        EXPECT_STRNE(getStsErrStr(n), "Unknown Error") << n;
}

TEST(StsMaps, ErrnoBothWays) {
    struct Case {
        int err;
        sts_t sts;
    } to_sts[] = {{0, 0},        {1, 2060037}, {13, 2060037},  {2, 2060001},
                  {22, 2060001}, {6, 2060038}, {12, 2060002},  {16, 2060005},
                  {17, 2060006}, {5, 2060022}, {110, 2060022}, {-3, 2060022}};
    for (const auto &c : to_sts)
        EXPECT_EQ(errnoToStsErr(c.err), c.sts) << c.err;
    struct Back {
        sts_t sts;
        int err;
    } to_errno[] = {{2060001, 56}, {2060014, 14}, {2060016, 58}, {2060017, 17}, {2060019, 19},
                    {2060023, 20}, {2060031, 31}, {2060022, 22}, {0, 22},       {2060013, 22}};
    for (const auto &c : to_errno)
        EXPECT_EQ(stsErrToErrno(c.sts), c.err) << c.sts;
}

TEST(StsMaps, RequestLayer) {
    struct Case {
        int req;
        sts_t sts;
    } cases[] = {{14, 2060014}, {17, 2060017}, {19, 2060019}, {57, 2060019},
                 {20, 2060023}, {31, 2060031}, {56, 2060001}, {58, 2060016},
                 {0, 2060022},  {1, 2060022},  {-1, 2060022}};
    for (const auto &c : cases)
        EXPECT_EQ(reqErrToStsErr(c.req), c.sts) << c.req;
    // The request layer passes STS results through the small numbers and back unchanged.
    for (sts_t s : {2060001, 2060014, 2060016, 2060017, 2060019, 2060023, 2060031})
        EXPECT_EQ(reqErrToStsErr(stsErrToErrno(s)), s);
}

TEST(StsMaps, TransportCodes) {
    std::vector<std::pair<sts_t, std::vector<int>>> rows = {
        {0, {0}},
        {2060001, {-814}},
        {2060002, {-803, -801, -701, -602, -601, -501}},
        {2060005, {-726, -714}},
        {2060013, {-806, -505}},
        {2060014, {-813, -810, -809, -808, -807, -804, -802, -730, -725, -724, -723, -721,
                   -720, -718, -717, -715, -713, -711, -710, -709, -708, -706, -703, -604}},
        {2060016, {-716}},
        {2060019, {-719, -705, -704}},
        {2060020, {-712}},
        {2060022, {-702, -603}},
        {2060023, {-729, -707}},
        {2060029, {-722}},
        {2060031, {-812, -511}},
        {2060037, {-811}},
        {2060017, {-805, -815, 5, -731, -500, -1}},
    };
    for (const auto &[sts, codes] : rows)
        for (int code : codes)
            EXPECT_EQ(transportErrtoStsErr(code), sts) << code;
}

TEST(StsMaps, ApplianceStatusWordsStayInTheHostRange) {
    struct Case {
        uint32_t word;
        sts_t sts;
    } cases[] = {
        {0x21E00001, 2060001},
        {0x21E00026, 2060038},
        {0x21E0002B, 2060043},
        {0x21E0003C, 2060060},
        {2, 2060029},
        {3, 2060029},
        {0x21E00400, 2060012},
        // Outside the host's range: the base itself and the rest of the appliance's block.
        {0x21E00000, 2060022},
        {0x21E0003D, 2060022},
        {0x21E003FE, 2060022},
        {0x21E003FF, 2060022},
        {0x21E00401, 2060022},
        {1, 2060022},
        {0x21DFFFFF, 2060022},
        {0xFFFFFFFF, 2060022},
    };
    for (const auto &c : cases) {
        sts_t s = ostServerErrortoStsErr(static_cast<int32_t>(c.word));
        EXPECT_EQ(s, c.sts) << std::hex << c.word;
        EXPECT_TRUE(s == 0 || (s >= 2060001 && s <= 2060060));
    }
}

TEST(StsMaps, UnknownWordsAreLogged) {
    korvane_test::TempDir dir("korvane-util");
    int rc = korvane_test::run_in_child([&] {
        setenv("KORVANE_SYSTEM_DIR", dir.path().c_str(), 1);
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        ostServerErrortoStsErr(0x21E003FF);
        ostServerErrortoStsErr(0x21E00000);
        getStsErrStr(2060061);
        std::string text = plugin_test::read_file(dir.file("libstspiKorvane0.log"));
        EXPECT_NE(text.find("ostServerErrortoStsErr: Unknown error=568329215\n"),
                  std::string::npos);
        EXPECT_NE(text.find("ostServerErrortoStsErr: Unknown error=568328192\n"),
                  std::string::npos);
        EXPECT_NE(text.find("getStsErrStr: Unknown Error: 2060061\n"), std::string::npos);
    });
    EXPECT_EQ(rc, 0);
}

TEST(StrTok, TokensAndCursor) {
    struct Case {
        const char *text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"Korvane:a:b", {"Korvane", "a", "b"}},
        {"Korvane", {"Korvane"}},
        {":x", {"", "x"}},
        {"a:", {"a", ""}}, // a trailing delimiter gives a last, empty token
        {"", {""}},
        {"a::b", {"a", "", "b"}},
    };
    for (const auto &c : cases) {
        std::string buf = c.text;
        char *cursor = buf.data();
        std::vector<std::string> got;
        while (char *t = pgn_strtok(":", &cursor))
            got.push_back(t);
        EXPECT_EQ(got, c.tokens) << c.text;
        EXPECT_EQ(cursor, nullptr);
    }
    char *none = nullptr;
    EXPECT_EQ(pgn_strtok(":", &none), nullptr);
    // Several delimiters, as the server-name split uses them.
    std::string name = "Korvane:ost_host";
    char *cursor = name.data();
    EXPECT_STREQ(pgn_strtok(":_", &cursor), "Korvane");
    EXPECT_STREQ(pgn_strtok(":_", &cursor), "ost");
    EXPECT_STREQ(pgn_strtok(":_", &cursor), "host");
}

TEST(QualifyServerName, PrefixAndCut) {
    char name[512] = "zul1";
    pgn_qualify_server_name(name);
    EXPECT_STREQ(name, "Korvane:zul1");
    memset(name, 'x', 511);
    name[511] = '\0';
    pgn_qualify_server_name(name);
    EXPECT_EQ(strlen(name), 511u);
    EXPECT_EQ(std::string(name, 8), "Korvane:");
}

TEST(AssertReport, LogsThenAborts) {
    korvane_test::TempDir dir("korvane-assert");
    int rc = korvane_test::run_in_child([&] {
        setenv("KORVANE_SYSTEM_DIR", dir.path().c_str(), 1);
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        pgn_assert_report("pgnvfst.cpp", "pgnvfst_assert_handler", 42, "%s\n",
                          "VFST has thrown an assertion.");
    });
    EXPECT_EQ(rc, 128 + SIGABRT);
    std::string text = plugin_test::read_file(dir.file("libstspiKorvane0.log"));
    for (const char *line : {"******** An assertion failed! ********\n",
                             "*** In pgnvfst_assert_handler at pgnvfst.cpp:42\n",
                             "*** VFST has thrown an assertion.\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}
