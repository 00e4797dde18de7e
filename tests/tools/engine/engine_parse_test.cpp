// korvane-engine parse run as a program on files made here: its lines tile the input and are
// the cuts the parser of the same settings makes over the whole input at once.
#include "engine/settings/vd_settings.h"
#include "filters/parser/blocklet_parser.h"
#include "tests/filters/parser/parser_test_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Runs parse on files and turns each listing into a list of cut positions. ends_of() checks on the
// way that the lines leave no gap or overlap, and the first test holds the cuts against those of a
// parser built here from the same settings. Standard input, a missing file and an empty one
// follow, then the lines that must be refused.
korvane_test::ProcessResult engine(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KORVANE_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return korvane_test::run_process(argv);
}

// The lines as (offset, length); checks that they tile n bytes.
std::vector<size_t> ends_of(const std::string &out, size_t n) {
    std::istringstream in(out);
    std::vector<size_t> ends;
    size_t offset = 0, length = 0, expected = 0;
    // Each line becomes the end of its blocklet: 0 9000 and 9000 12000 give 9000 and 21000.
    // Reading stops at the end or at the first text that is not a number, and the check after the
    // loop then finds the total short.
    while (in >> offset >> length) {
        EXPECT_EQ(offset, expected);
        EXPECT_GT(length, 0u);
        expected = offset + length;
        ends.push_back(expected);
    }
    EXPECT_EQ(expected, n);
    return ends;
}

TEST(EngineParse, LinesTileTheInputAsTheParserCutsIt) {
    korvane_test::TempDir dir("korvane-engine");
    // More than one read of the input (1 MiB pieces), so that cuts span the pieces.
    std::vector<uint8_t> data = parser_test::random_bytes(3 << 20 | 123, 34);
    const std::string file = dir.file("data.bin");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));

    // The four numbers must say the same as the arguments, with K as 1024; rows without --set rely
    // on the defaults.
    struct Case {
        std::vector<std::string> args;
        uint32_t parser_type, minimum, mean, maximum;
    } cases[] = {
        {{"parse", "Flex5", file}, 5, 8192, 16384, 32768}, // the engine's defaults
        {{"parse", "flex5", "--set", "MinimumBlockletLength=2K", "--set=MeanBlockletLength=4K",
          "--set", "MaximumBlockletLength=16K", file},
         5,
         2048,
         4096,
         16384},
        {{"parse", "Fixed", "--set", "MinimumBlockletLength=16K", "--set", "MeanBlockletLength=16K",
          "--set", "MaximumBlockletLength=16K", file},
         0,
         16384,
         16384,
         16384},
        {{"parse", "Playback_Flex5", file}, 7, 8192, 16384, 32768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = engine(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<size_t> ends = ends_of(r.out, data.size());

        // The parser is made only after all four values are set, as it is built from these
        // settings. Both are made afresh for each case, so no value carries over.
        vd_settings_t *s = vd_settings_create();
        vd_settings_set(s, VD_SETTING_BLOCKLET_PARSER, c.parser_type);
        vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, c.minimum);
        vd_settings_set(s, VD_SETTING_MEAN_BLOCKLET_LENGTH, c.mean);
        vd_settings_set(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, c.maximum);
        blocklet_parser_t *p = vd_settings_create_parser(s);
        EXPECT_EQ(ends, parser_test::cuts(p, data.data(), data.size()));
        blocklet_parser_destroy(p);
        vd_settings_destroy(s);
    }

    auto r = korvane_test::run_process(
        {"/bin/sh", "-c", std::string(KORVANE_ENGINE_PATH) + " parse MD5 - <'" + file + "'"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the tiling is checked for this parser; the cuts returned are not compared.
    ends_of(r.out, data.size());
    // The file does not exist yet, which must fail; once created empty it must succeed and list
    // nothing, so the order of these steps matters.
    r = engine({"parse", "Flex5", dir.file("empty")});
    EXPECT_EQ(r.status, 1);
    std::ofstream{dir.file("empty")};
    r = engine({"parse", "Flex5", dir.file("empty")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(EngineParse, RefusalsExitNonZeroWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"parse", "Flex5-02", "-"}, 1, "BlockletParser=Flex5-02"},
        {{"parse", "Flex5", "--set", "NoSuchSetting=1", "-"}, 1, "NoSuchSetting=1"},
        {{"parse", "Flex5", "--set", "MinimumBlockletLength", "-"}, 2, "NAME=VALUE"},
        {{"parse", "Flex5", "--set", "MinimumBlockletLength=40", "-"},
         1,
         "the settings are refused"},
        {{"parse", "Fixed", "-"}, 1, "the settings are refused"},
        {{"parse"}, 2, "'parse' takes PARSER [FILE|-]"},
    };
    // Fixed is refused with the default lengths, though the test above has it accepted with all
    // three at 16K. Status 2 is for lines that are badly formed, 1 for names and values that are
    // turned down.
    for (const Case &c : cases) {
        auto r = engine(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
