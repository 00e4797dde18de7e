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

// Pins the plugin's small helpers with tables: the text for an STS number, the maps between STS
// numbers and other error spaces, the tokenizer, the server-name prefix and the assertion report.
// The maps are plain lookups, so most rows probe their edges, above all what an unlisted value
// becomes. Tests that read the log start the plugin in a child process with its own system
// directory, because the log belongs to the whole process.
TEST(StsText, TableAndUnknownNumbers) {
    struct Case {
        sts_t sts;
        const char *text;
    } cases[] = {
        {0, "OK"},
        {STS_ERR_INVALID_ARG, "one or more invalid arguments"},
        {STS_ERR_VERSION, "plug-in version not match master version"},
        {STS_ERR_NOT_SUPPORTED, "operation not supported"},
        {STS_ERR_NO_EVENTS, "no events available"},
        {STS_ERR_INVALID_STORAGE, "Invalid storage"},
        {STS_ERR_END, "Unknown Error"}, // the end row is not a number of its own
        {2060000, "Unknown Error"},
        {-1, "Unknown Error"},
        {1, "Unknown Error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(getStsErrStr(c.sts), c.text) << c.sts;
    // Every number of the range has a text of its own.
    for (sts_t n = STS_ERR_INVALID_ARG; n <= STS_ERR_INVALID_STORAGE; n++)
        EXPECT_STRNE(getStsErrStr(n), "Unknown Error") << n;
}

// The two maps are not inverses of each other: errno 2 and 22 both become STS_ERR_INVALID_ARG,
// which goes back as 56.
TEST(StsMaps, ErrnoBothWays) {
    // Numbers without a row, such as 5 and 110 (EIO and ETIMEDOUT on Linux) or a negative one,
    // become STS_ERR_SOFTWARE.
    struct Case {
        int err;
        sts_t sts;
    } to_sts[] = {{0, 0},
                  {1, STS_ERR_ACCESS},
                  {13, STS_ERR_ACCESS},
                  {2, STS_ERR_INVALID_ARG},
                  {22, STS_ERR_INVALID_ARG},
                  {6, STS_ERR_NO_DEVICE},
                  {12, STS_ERR_NOMEM},
                  {16, STS_ERR_BUSY},
                  {17, STS_ERR_EXISTS},
                  // A full share answers as a full data mover does; a link in a share path and
                  // a name too long for the share are refused clearly.
                  {ENOSPC, STS_ERR_NO_SPACE},
                  {EDQUOT, STS_ERR_NO_SPACE},
                  {ELOOP, STS_ERR_ACCESS},
                  {ENAMETOOLONG, STS_ERR_INVALID_ARG},
                  {5, STS_ERR_SOFTWARE},
                  {110, STS_ERR_SOFTWARE},
                  {-3, STS_ERR_SOFTWARE}};
    for (const auto &c : to_sts)
        EXPECT_EQ(errnoToStsErr(c.err), c.sts) << c.err;
    // The way back yields the request layer's small numbers, not system errno values:
    // STS_ERR_NO_SPACE gives 31, while ENOSPC is 28 on Linux. Anything unlisted gives 22, and so
    // does 0, so success has to be handled before this map is asked.
    struct Back {
        sts_t sts;
        int err;
    } to_errno[] = {{STS_ERR_INVALID_ARG, 56}, {STS_ERR_ABORTED, 14},  {STS_ERR_NOT_SUPPORTED, 58},
                    {STS_ERR_SYSCALL, 17},     {STS_ERR_SOCKET, 19},   {STS_ERR_SHUT_DOWN, 20},
                    {STS_ERR_NO_SPACE, 31},    {STS_ERR_SOFTWARE, 22}, {0, 22},
                    {STS_ERR_NO_MORE, 22}};
    for (const auto &c : to_errno)
        EXPECT_EQ(stsErrToErrno(c.sts), c.err) << c.sts;
}

// Two numbers lead to STS_ERR_SOCKET, 19 and 57, but only 19 comes out of stsErrToErrno, so the
// round trip holds when it starts from an STS number. 0 is no success here; it maps to
// STS_ERR_SOFTWARE like any unlisted number.
TEST(StsMaps, RequestLayer) {
    struct Case {
        int req;
        sts_t sts;
    } cases[] = {{14, STS_ERR_ABORTED},     {17, STS_ERR_SYSCALL},       {19, STS_ERR_SOCKET},
                 {57, STS_ERR_SOCKET},      {20, STS_ERR_SHUT_DOWN},     {31, STS_ERR_NO_SPACE},
                 {56, STS_ERR_INVALID_ARG}, {58, STS_ERR_NOT_SUPPORTED}, {0, STS_ERR_SOFTWARE},
                 {1, STS_ERR_SOFTWARE},     {-1, STS_ERR_SOFTWARE}};
    for (const auto &c : cases)
        EXPECT_EQ(reqErrToStsErr(c.req), c.sts) << c.req;
    // The request layer passes STS results through the small numbers and back unchanged.
    for (sts_t s : {STS_ERR_INVALID_ARG, STS_ERR_ABORTED, STS_ERR_NOT_SUPPORTED, STS_ERR_SYSCALL,
                    STS_ERR_SOCKET, STS_ERR_SHUT_DOWN, STS_ERR_NO_SPACE})
        EXPECT_EQ(reqErrToStsErr(stsErrToErrno(s)), s);
}

TEST(StsMaps, TransportCodes) {
    // Grouped by result, since many transport codes share one. The last STS_ERR_SYSCALL row
    // includes values just outside the listed runs, such as -815, -731 and -500, and a positive 5.
    // An unlisted code thus ends as STS_ERR_SYSCALL here, where the other maps answer
    // STS_ERR_SOFTWARE.
    std::vector<std::pair<sts_t, std::vector<int>>> rows = {
        {0, {0}},
        {STS_ERR_INVALID_ARG, {-814}},
        {STS_ERR_NOMEM, {-803, -801, -701, -602, -601, -501}},
        {STS_ERR_BUSY, {-726, -714}},
        {STS_ERR_NO_MORE, {-806, -505}},
        {STS_ERR_ABORTED, {-813, -810, -809, -808, -807, -804, -802, -730, -725, -724, -723, -721,
                           -720, -718, -717, -715, -713, -711, -710, -709, -708, -706, -703, -604}},
        {STS_ERR_NOT_SUPPORTED, {-716}},
        {STS_ERR_SOCKET, {-719, -705, -704}},
        {STS_ERR_CONN_LIMIT, {-712}},
        {STS_ERR_SOFTWARE, {-702, -603}},
        {STS_ERR_SHUT_DOWN, {-729, -707}},
        {STS_ERR_AUTH, {-722}},
        {STS_ERR_NO_SPACE, {-812, -511}},
        {STS_ERR_ACCESS, {-811}},
        {STS_ERR_SYSCALL, {-805, -815, 5, -731, -500, -1}},
    };
    for (const auto &[sts, codes] : rows)
        for (int code : codes)
            EXPECT_EQ(transportErrtoStsErr(code), sts) << code;
}

// Words from 0x21E00001 to 0x21E0003C lie in the host's range, and the rows test both ends: the
// base 0x21E00000 and 0x21E0003D already fall to STS_ERR_SOFTWARE. 0x21E00400 is a single
// exception, so its neighbours 0x21E003FF and 0x21E00401 are tested as well.
TEST(StsMaps, ApplianceStatusWordsStayInTheHostRange) {
    struct Case {
        uint32_t word;
        sts_t sts;
    } cases[] = {
        {0x21E00001, STS_ERR_INVALID_ARG},
        {0x21E00026, STS_ERR_NO_DEVICE},
        {0x21E0002B, STS_ERR_NO_EVENTS},
        {0x21E0003C, STS_ERR_INVALID_STORAGE},
        {2, STS_ERR_AUTH},
        {3, STS_ERR_AUTH},
        {0x21E00400, STS_ERR_AGAIN},
        // Outside the host's range: the base itself and the rest of the appliance's block.
        {0x21E00000, STS_ERR_SOFTWARE},
        {0x21E0003D, STS_ERR_SOFTWARE},
        {0x21E003FE, STS_ERR_SOFTWARE},
        {0x21E003FF, STS_ERR_SOFTWARE},
        {0x21E00401, STS_ERR_SOFTWARE},
        {1, STS_ERR_SOFTWARE},
        {0x21DFFFFF, STS_ERR_SOFTWARE},
        {0xFFFFFFFF, STS_ERR_SOFTWARE},
    };
    for (const auto &c : cases) {
        // The map takes a signed word, so 0xFFFFFFFF arrives as -1.
        sts_t s = ostServerErrortoStsErr(static_cast<int32_t>(c.word));
        EXPECT_EQ(s, c.sts) << std::hex << c.word;
        // Holds for unknown words too: no raw appliance word may reach the host as a result.
        EXPECT_TRUE(s == 0 || (s >= STS_ERR_INVALID_ARG && s <= STS_ERR_INVALID_STORAGE));
    }
}

TEST(StsMaps, UnknownWordsAreLogged) {
    korvane_test::TempDir dir("korvane-util");
    int rc = korvane_test::run_in_child([&] {
        // Set before stspi_init, so that the plugin starts with its log in this directory.
        setenv("KORVANE_SYSTEM_DIR", dir.path().c_str(), 1);
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        ostServerErrortoStsErr(0x21E003FF);
        ostServerErrortoStsErr(0x21E00000);
        getStsErrStr(STS_ERR_END);
        // Read while the plugin is still started, so the lines must have reached the file without
        // a termination to flush them.
        std::string text = plugin_test::read_file(dir.file("libstspiKorvane0.log"));
        // Words are logged in decimal: 0x21E003FF is 568329215 and the base 0x21E00000 is
        // 568328192.
        EXPECT_NE(text.find("ostServerErrortoStsErr: Unknown error=568329215\n"),
                  std::string::npos);
        EXPECT_NE(text.find("ostServerErrortoStsErr: Unknown error=568328192\n"),
                  std::string::npos);
        EXPECT_NE(text.find("getStsErrStr: Unknown Error: 2060061\n"), std::string::npos);
    });
    EXPECT_EQ(rc, 0);
}

// The cursor, not the token, tells when the text is used up. For "a:" the first call gives "a" and
// leaves a non-null cursor, the second gives the empty token and sets the cursor to null, and the
// third returns null.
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
        // The tokenizer works on a char *, so the literal is copied into a writable buffer that
        // lives as long as the tokens are read.
        std::string buf = c.text;
        char *cursor = buf.data();
        std::vector<std::string> got;
        while (char *t = pgn_strtok(":", &cursor))
            got.push_back(t);
        EXPECT_EQ(got, c.tokens) << c.text;
        EXPECT_EQ(cursor, nullptr);
    }
    // Asking again after the last token is allowed and gives null once more.
    char *none = nullptr;
    EXPECT_EQ(pgn_strtok(":", &none), nullptr);
    // Several delimiters, as the server-name split uses them.
    std::string name = "Korvane:ost_host";
    // Each character of the delimiter string splits on its own: the first cut falls at the colon,
    // the second at the underscore.
    char *cursor = name.data();
    EXPECT_STREQ(pgn_strtok(":_", &cursor), "Korvane");
    EXPECT_STREQ(pgn_strtok(":_", &cursor), "ost");
    EXPECT_STREQ(pgn_strtok(":_", &cursor), "host");
}

// The name is rewritten in place in a buffer of 512 bytes, so a long one loses its tail and never
// the prefix.
TEST(QualifyServerName, PrefixAndCut) {
    char name[512] = "zul1";
    pgn_qualify_server_name(name);
    EXPECT_STREQ(name, "Korvane:zul1");
    memset(name, 'x', 511);
    name[511] = '\0';
    pgn_qualify_server_name(name);
    // The 8 characters of "Korvane:" and 511 letters would need 519; only 511 fit before the
    // terminator, so 503 letters remain.
    EXPECT_EQ(strlen(name), 511u);
    EXPECT_EQ(std::string(name, 8), "Korvane:");
}

// The report does not return, so it runs in a child whose death the test can observe.
TEST(AssertReport, LogsThenAborts) {
    korvane_test::TempDir dir("korvane-assert");
    int rc = korvane_test::run_in_child([&] {
        setenv("KORVANE_SYSTEM_DIR", dir.path().c_str(), 1);
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        pgn_assert_report("pgnvfst.cpp", "pgnvfst_assert_handler", 42, "%s\n",
                          "VFST has thrown an assertion.");
    });
    // A child killed by a signal is reported as 128 plus the signal number, 134 for SIGABRT on
    // Linux.
    EXPECT_EQ(rc, 128 + SIGABRT);
    // Read after the child has died, so finding the lines shows that they were written out before
    // the abort.
    std::string text = plugin_test::read_file(dir.file("libstspiKorvane0.log"));
    for (const char *line : {"******** An assertion failed! ********\n",
                             "*** In pgnvfst_assert_handler at pgnvfst.cpp:42\n",
                             "*** VFST has thrown an assertion.\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}
