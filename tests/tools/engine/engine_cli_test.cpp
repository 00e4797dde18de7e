// korvane-engine: its command-line parser against a table shaped like later commands, and the
// sign command run as a program on files made here.
#include "tools/engine/engine_cli.h"

#include "filters/signature/signature.h"
#include "tests/filters/signature/sgf_test_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>

namespace {

// Checks the command-line parser in this process and the sign command in a process of its own. The
// parser's test passes table() to engine_parse and reads the command, positionals, option values
// or error text it fills in; it calls no handler, so the one given here only needs the right type.
// The sign tests go through engine() and compare the printed digests with ones worked out here
// from the same bytes.
int nothing(const engine_args_t &, FILE *, FILE *) {
    return 0;
}

// Each row gives the command's words, its options with whether they take a value, the least and
// greatest number of positionals, and the usage text that refusals quote. Sign allows none, so
// that --list can stand alone.
const std::vector<engine_command_t> &table() {
    static const std::vector<engine_command_t> t = {
        {{"sign"}, "", {{"list", false, ""}}, 0, 2, "NAME [FILE|-]", nothing},
        {{"compress"}, "", {{"method", true, ""}, {"header", true, ""}}, 0, 1, "[FILE]", nothing},
        {{"pool", "check"}, "", {}, 1, 1, "DIR", nothing},
    };
    return t;
}

TEST(EngineCli, AcceptedAndRefusedLines) {
    struct Accepted {
        std::vector<std::string> argv;
        std::string first_word;
        std::vector<std::string> positional;
    } accepted[] = {
        {{"sign", "--list"}, "sign", {}},
        {{"sign", "md5", "-"}, "sign", {"md5", "-"}},
        {{"compress", "--method=LZJB", "f"}, "compress", {"f"}},
        {{"compress", "--header", "3", "--", "--odd-name"}, "compress", {"--odd-name"}},
        {{"pool", "check", "/p"}, "pool", {"/p"}},
    };
    // Both words of pool check belong to the command, so /p is its only positional. After a bare
    // -- even --odd-name is taken as one, and a lone - is not read as an option.
    for (const Accepted &c : accepted) {
        engine_args_t a;
        std::string err;
        ASSERT_TRUE(engine_parse(table(), c.argv, &a, &err)) << err;
        EXPECT_EQ(a.command->words[0], c.first_word);
        EXPECT_EQ(a.positional, c.positional);
    }
    engine_args_t a;
    std::string err;
    ASSERT_TRUE(engine_parse(table(), {"compress", "--method=LZJB", "--header", "3"}, &a, &err));
    EXPECT_EQ(a.values.at("method"), "LZJB");
    EXPECT_EQ(a.values.at("header"), "3");
    ASSERT_TRUE(engine_parse(table(), {"--help"}, &a, &err));
    EXPECT_TRUE(a.help);

    struct Refused {
        std::vector<std::string> argv;
        std::string error;
    } refused[] = {
        {{}, "no command given"},
        {{"hash"}, "unknown command 'hash'"},
        {{"pool"}, "unknown command 'pool'"},
        {{"sign", "--all"}, "'sign' has no option --all"},
        {{"sign", "--list=yes"}, "--list takes no value"},
        {{"compress", "--method"}, "--method needs a value"},
        {{"sign", "-x"}, "unknown option '-x'"},
        {{"sign", "a", "b", "c"}, "'sign' takes NAME [FILE|-]"},
        {{"pool", "check"}, "'pool check' takes DIR"},
    };
    // The whole error text is compared here. The word pool alone is unknown because the table
    // holds it only together with check.
    for (const Refused &c : refused) {
        std::string error;
        EXPECT_FALSE(engine_parse(table(), c.argv, &a, &error));
        EXPECT_EQ(error, c.error);
    }
}

korvane_test::ProcessResult engine(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KORVANE_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return korvane_test::run_process(argv);
}

TEST(EngineSign, DigestsOfFilesAndStandardInput) {
    korvane_test::TempDir dir("korvane-engine");
    // The shift binds before the or, giving 3145745 bytes; an odd size leaves a short last piece
    // whatever even size the reads have.
    std::vector<uint8_t> data(3 << 20 | 17); // more than one read of the input
    std::mt19937 rng(31);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    std::string file = dir.file("data.bin"), empty = dir.file("empty");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
    // The braces matter: with round brackets this would declare a stream named empty and create no
    // file.
    std::ofstream{empty};

    auto r = engine({"sign", "md5", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sgf_test::evp_md5(data.data(), data.size()) + "\n");
    r = engine({"sign", "MD5", empty});
    EXPECT_EQ(r.out, "d41d8cd98f00b204e9800998ecf8427e\n");
    char crc[16];
    // The format keeps leading zeros, so 0x1a2b is expected as 00001a2b.
    snprintf(crc, sizeof crc, "%08lx\n", ::crc32(0, data.data(), static_cast<uInt>(data.size())));
    r = korvane_test::run_process(
        {"/bin/sh", "-c", std::string(KORVANE_ENGINE_PATH) + " sign crc32 - <'" + file + "'"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, crc);
    r = engine({"sign", "crc32c", empty});
    EXPECT_EQ(r.out, "ffffffff\n");

    r = engine({"sign", "--list"});
    std::string names;
    // The list must come in order of id, without the functions left out of this build.
    for (int32_t id = 0; id < SGF_COUNT; ++id) {
        if (sgf_is_built(id))
            names += std::string(sgf_nickname_of(id)) + "\n";
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, names);
    // Keeps two empty lists from passing as equal.
    EXPECT_NE(names.find("md5\n"), std::string::npos);
}

TEST(EngineSign, RefusalsExitNonZeroWithAMessage) {
    korvane_test::TempDir dir("korvane-engine");
    std::string unbuilt;
    // Finds the first function that has a name but is not built; the text stays empty when all are
    // built, and the last check is then skipped.
    for (int32_t id = 0; id < SGF_COUNT && unbuilt.empty(); ++id) {
        if (!sgf_is_built(id))
            unbuilt = sgf_nickname_of(id);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"sign", "nope", dir.path()}, 1, "unknown signature function 'nope'"},
        {{"sign", "md5", dir.file("missing")},
         1,
         "cannot read " + dir.file("missing") + ": No such"},
        {{"sign", "md5", dir.path()}, 1, "cannot read " + dir.path() + ": Is a directory"},
        {{"sign"}, 2, "'sign' takes NAME [FILE|-] or --list"},
        {{"sign", "--list", "md5"}, 2, "'sign --list' takes no arguments"},
        {{"sing", "md5"}, 2, "unknown command 'sing'"},
    };
    for (const Case &c : cases) {
        auto r = engine(c.args);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    if (!unbuilt.empty()) {
        // The input is a directory, which could not be read either, so the expected message shows
        // that the function is checked first.
        auto r = engine({"sign", unbuilt, dir.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("'" + unbuilt + "' is not in this build"), std::string::npos) << r.err;
    }
}

} // namespace
