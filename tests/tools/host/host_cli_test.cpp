// The command-line parser of korvane-host, against a table shaped like the later commands.
#include "tools/host/host_cli.h"

#include "tools/host/host_commands.h"

#include <gtest/gtest.h>

namespace {

// Feeds argument lists to the parser and checks either the filled-in arguments or the exact error
// text. Most tests use a small table made here, whose handlers do nothing because parsing never
// needs to run them; the length test uses the program's real command table instead. An accepted
// line yields a pointer to its table entry, which is turned back into words for comparison.
int nothing(const host_args_t &) {
    return 0;
}

// The table is built on the first call and lives until the program ends, so a command pointer
// taken from it stays valid after the parse. In the entry for image put, 1 and 2 are the least and
// the greatest number of arguments, and the true or false in each option says whether it takes a
// value.
const std::vector<host_command_t> &table() {
    static const std::vector<host_command_t> t = {
        {{"info"}, "info", {}, 0, 0, "", nothing},
        {{"lsu", "list"}, "list", {{"server", true, ""}}, 0, 0, "", nothing},
        {{"image", "put"},
         "put",
         {{"server", true, ""}, {"lsu", true, ""}, {"progress", false, ""}},
         1,
         2,
         "FILE [NAME]",
         nothing},
        {{"image"}, "image help", {}, 0, 0, "", nothing},
    };
    return t;
}

// Joins the words with single blanks, so that {"image", "put"} compares as "image put".
std::string words(const host_command_t *c) {
    std::string s;
    for (const auto &w : c->words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

} // namespace

TEST(HostCli, AcceptedLines) {
    struct Case {
        std::vector<std::string> argv;
        std::string command;
        uint64_t master;
        bool verbose;
        std::string plugin;
    } cases[] = {
        {{"info"}, "info", 11, false, ""},
        {{"info", "--master-version", "9"}, "info", 9, false, ""},
        {{"--master-version=18446744073709551615", "info"}, "info", ~0ull, false, ""},
        {{"-v", "info", "--plugin", "/x/p.so"}, "info", 11, true, "/x/p.so"},
        {{"info", "--plugin=/y.so", "--verbose"}, "info", 11, true, "/y.so"},
        {{"lsu", "list", "--server", "Korvane:a:b"}, "lsu list", 11, false, ""},
        {{"image", "put", "f.bin", "--lsu", "l1", "--progress"}, "image put", 11, false, ""},
        {{"image"}, "image", 11, false, ""}, // the longest matching command wins
    };
    // Each line gets fresh arguments, so a value left from the line before cannot make a check
    // pass. Lines that give no master version expect 11, the default.
    for (const auto &c : cases) {
        host_args_t a;
        std::string err;
        ASSERT_TRUE(host_parse(table(), c.argv, &a, &err)) << err;
        EXPECT_EQ(words(a.command), c.command);
        EXPECT_EQ(a.master_version, c.master);
        EXPECT_EQ(a.verbose, c.verbose);
        EXPECT_EQ(a.plugin, c.plugin);
    }
    host_args_t a;
    std::string err;
    // Options may follow the positional arguments. One with a value lands in values under its name
    // without the dashes, one without a value in flags.
    ASSERT_TRUE(
        host_parse(table(), {"image", "put", "f.bin", "n", "--server=s", "--progress"}, &a, &err));
    EXPECT_EQ(a.positional, (std::vector<std::string>{"f.bin", "n"}));
    EXPECT_EQ(a.values.at("server"), "s");
    EXPECT_EQ(a.flags.count("progress"), 1u);
    // Help is accepted without any command, although an empty line is refused as having none.
    ASSERT_TRUE(host_parse(table(), {"--help"}, &a, &err));
    EXPECT_TRUE(a.help);
}

TEST(HostCli, RefusedLines) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    } cases[] = {
        {{}, "no command given"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"info", "--master-version"}, "--master-version needs a value"},
        {{"info", "--master-version", "ten"},
         "--master-version needs an unsigned number, not 'ten'"},
        {{"info", "--master-version", "-1"}, "--master-version needs an unsigned number, not '-1'"},
        {{"info", "--master-version", "18446744073709551616"},
         "--master-version needs an unsigned number, not '18446744073709551616'"},
        {{"info", "--plugin="}, "--plugin needs a path"},
        {{"info", "--server", "x"}, "'info' has no option --server"},
        {{"info", "extra"}, "'info' takes no arguments"},
        {{"info", "-x"}, "unknown option '-x'"},
        {{"lsu", "list", "--server"}, "--server needs a value"},
        {{"image", "put"}, "'image put' takes FILE [NAME]"},
        {{"image", "put", "a", "b", "c"}, "'image put' takes FILE [NAME]"},
        {{"image", "put", "a", "--progress=1"}, "--progress takes no value"},
    };
    // Errors are compared whole, so rewording one in the parser means changing it here. The master
    // version is held to 64 bits: 18446744073709551615 is accepted above and the next number is
    // refused here. "-1" is read as the option's value and refused as a number, not taken for an
    // unknown option.
    for (const auto &c : cases) {
        host_args_t a;
        std::string err;
        EXPECT_FALSE(host_parse(table(), c.argv, &a, &err));
        EXPECT_EQ(err, c.error);
    }
}

TEST(HostCli, UsageListsEveryCommand) {
    std::string u = host_usage(table());
    // Options appear in brackets, with VALUE only after those that take one. The newline after
    // "info" shows that nothing follows the name of a command without options. The order of the
    // lines is not checked.
    for (const char *s :
         {"--plugin PATH", "--master-version N", "info\n", "lsu list [--server VALUE]",
          "image put FILE [NAME] [--server VALUE] [--lsu VALUE] [--progress]"})
        EXPECT_NE(u.find(s), std::string::npos) << s;
}

// Texts that do not fit the field of the host's record they go into are refused, not cut to
// another name (an image name of 1024 characters would be stored as another of 1023).
TEST(HostCli, TextsLongerThanTheirFieldsAreRefused) {
    // Each pair lies on the two sides of a limit: 1023 characters fit and 1024 do not, 31 fit and
    // 32 do not. That leaves one byte for the terminator in fields of 1024 and 32.
    const std::string s1023(1023, 's'), s1024(1024, 's'), d31(31, '1'), d32(32, '1');
    struct Case {
        std::vector<std::string> argv;
        std::string error; // empty: accepted
    } cases[] = {
        {{"image", "put", "lsu1", s1023, "f"}, ""},
        {{"image", "put", "lsu1", s1024, "f"}, "IMAGE is longer than 1023 characters"},
        {{"image", "get", s1024, "img", "f"}, "LSU is longer than 1023 characters"},
        {{"image", "props", "lsu1", "img", "--date", d31}, ""},
        {{"image", "props", "lsu1", "img", "--date", d32}, "--date is longer than 31 characters"},
        {{"image", "copy", "l", "a", "l", s1024}, "TO_IMAGE is longer than 1023 characters"},
        {{"events", "post", "a", s1024}, "IMAGE... is longer than 1023 characters"},
        {{"lsu", "list", "--server", "Korvane:" + std::string(504, 'x')},
         "--server is longer than 511 characters"},
    };
    // The --server row counts its prefix too: "Korvane:" has 8 characters and 504 more make 512,
    // one over the limit of 511.
    for (const auto &c : cases) {
        host_args_t a;
        std::string err;
        // The parse must succeed exactly when the row expects no error. The next check also makes
        // sure that an accepted line leaves the error text untouched.
        EXPECT_EQ(host_parse(host_commands(), c.argv, &a, &err), c.error.empty()) << err;
        EXPECT_EQ(err, c.error);
    }
}
