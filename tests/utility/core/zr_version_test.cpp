// Version texts (parse, format, compare, match), platform names and line macros.
#include "utility/core/zr_linemac.h"
#include "utility/core/zr_platform.h"
#include "utility/core/zr_version.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The separator is the program's; "." once the VFST interface has applied its parameters.
class ZrVersion : public ::testing::Test {
protected:
    // Checks version texts against packed values, platform names by code, and macro expansion in
    // lines, mostly from tables whose failures print the row. A version packs a branch and three
    // fields, where 255 stands for "*". The version tests share a fixture that installs a
    // program-text hook answering from a static string, so a test can change the separator midway;
    // the hook is removed after each test. The line-macro tests also cover the reports for wrong
    // names, a filled output rope and a broken guard.
    void SetUp() override { use_separator("."); }
    void TearDown() override { zr_hooks_set_program_text(nullptr); }
    static void use_separator(const char *text) {
        // Kept in a static member because the hook is a plain function pointer, whose lambda can
        // capture nothing.
        separator_text = text;
        zr_hooks_set_program_text([](zr_program_text which) -> const char * {
            return which == ZR_PROGRAM_VERSION_SEPARATOR ? separator_text : "";
        });
    }
    static inline const char *separator_text = ".";
};

std::string format(uint32_t v) {
    // zr_version_format is given no size, so the buffer must have the full ZR_VERSION_TEXT_SIZE.
    char text[ZR_VERSION_TEXT_SIZE];
    zr_version_format(v, text);
    return text;
}

TEST_F(ZrVersion, ParsesFieldsAndBranches) {
    struct row {
        const char *text;
        const char *error;
        uint32_t packed;
    };
    const uint32_t beta = zr_version_branch_from_name("beta");
    // An unknown name yields ZR_VERSION_BRANCHES, which would make the beta rows below
    // meaningless, so the test stops here.
    ASSERT_NE(beta, ZR_VERSION_BRANCHES);
    // Fields left out become 0, but a "*" also fills the fields after it: "V3" is 3.0.0 and "V3.*"
    // is 3.255.255. Branch names ignore case, and words after them are skipped. An unknown branch
    // is no error; it packs as ZR_VERSION_BRANCHES. A leading zero is refused, though a lone 0 is
    // fine.
    const row rows[] = {
        {"V3", nullptr, zr_version_pack(0, 3, 0, 0)},
        {"V3.*", nullptr, zr_version_pack(0, 3, 255, 255)},
        {"V*", nullptr, zr_version_pack(0, 255, 255, 255)},
        {"v3.1.2", nullptr, zr_version_pack(0, 3, 1, 2)},
        {"V0.10.254", nullptr, zr_version_pack(0, 0, 10, 254)},
        {"V3.1.2 Beta", nullptr, zr_version_pack(beta, 3, 1, 2)},
        {"V3 BETA and more", nullptr, zr_version_pack(beta, 3, 0, 0)},
        {"V3.1 nosuchbranch", nullptr, zr_version_pack(ZR_VERSION_BRANCHES, 3, 1, 0)},
        {"", "Version string is empty.", 0},
        {"3.1", "Not a version string.", 0},
        {"V", "Syntax error in first slot.", 0},
        {"V07", "Syntax error in first slot.", 0},
        {"V3-1", "Syntax error in first slot.", 0},
        {"V3.1x2", "Syntax error in second slot.", 0},
        {"V3.", "Syntax error in second slot.", 0},
        {"V3.1.", "Syntax error in third slot.", 0},
        {"V3.1.2x", "Syntax error in third slot.", 0},
        // A field cannot carry 255 or more (255 is "*"): refused rather than wrapped.
        {"V256", "Syntax error in first slot.", 0},
        {"V3.255", "Syntax error in second slot.", 0},
        {"V3.1.300", "Syntax error in third slot.", 0},
    };
    for (const row &r : rows) {
        // A parse that answers success without storing a value would leave this pattern and fail
        // the comparison.
        uint32_t packed = 0xDEADBEEF;
        const char *error = zr_version_parse(r.text, &packed);
        // EXPECT_STREQ takes null pointers and treats null as equal to null only, so it covers
        // success and failure alike.
        EXPECT_STREQ(error, r.error) << r.text;
        if (r.error == nullptr) {
            EXPECT_EQ(packed, r.packed) << r.text;
        }
    }
}

TEST_F(ZrVersion, FormatsAndReadsBackWithTheProgramSeparator) {
    EXPECT_EQ(format(zr_version_pack(0, 3, 1, 2)), "V3.1.2");
    EXPECT_EQ(format(zr_version_pack(0, 255, 255, 255)), "V*.*.*");
    EXPECT_EQ(format(zr_version_pack(1, 3, 0, 7)),
              std::string("V3.0.7 ") + zr_version_branch_name(1));
    EXPECT_EQ(format(zr_version_pack(100, 1, 2, 3)), "V1.2.3 ???");
    // Every branch of the table survives the round trip.
    for (uint32_t b = 0; b < ZR_VERSION_BRANCHES; ++b) {
        // 254 is the largest plain number a field can hold, and the 0 has to be written out to
        // come back.
        uint32_t v = zr_version_pack(b, 12, 0, 254), back = 0;
        EXPECT_EQ(zr_version_parse(format(v).c_str(), &back), nullptr) << b;
        EXPECT_EQ(back, v) << format(v);
    }
    // Another separator is written and read back as the build's.
    use_separator("-");
    // Only the separator before the third field changes; the first one stays a dot.
    EXPECT_EQ(format(zr_version_pack(0, 3, 1, 2)), "V3.1-2");
    uint32_t back = 0;
    EXPECT_EQ(zr_version_parse("V3.1-2", &back), nullptr);
    EXPECT_EQ(back, zr_version_pack(0, 3, 1, 2));
    // With "-" in force, the dot after the 1 ends the second field wrongly, so the second slot is
    // blamed and not the third.
    EXPECT_STREQ(zr_version_parse("V3.1.2", &back), "Syntax error in second slot.");
    // Before the parameters are applied there is no separator and no build in the text.
    use_separator("");
    // The third field is lost on the way: 3.1.2 is written as "V3.1" and reads back as 3.1.0.
    EXPECT_EQ(format(zr_version_pack(0, 3, 1, 2)), "V3.1");
    EXPECT_EQ(zr_version_parse("V3.1", &back), nullptr);
    EXPECT_EQ(back, zr_version_pack(0, 3, 1, 0));

    use_separator(".");
    zr_test::assert_capture capture;
    // Bit 31 belongs to the branch, since the fields still read 1.2.3. Setting it makes the
    // version invalid: formatting reports that once and writes the text all the same.
    EXPECT_EQ(format(0x80000000u | zr_version_pack(0, 1, 2, 3)), "V1.2.3 ???");
    EXPECT_EQ(capture.only(), "Invalid argument.");
    EXPECT_FALSE(zr_version_is_valid(0x80000000u));
    // The seven bits below bit 31 may all be set.
    EXPECT_TRUE(zr_version_is_valid(0x7F000000u));
}

TEST_F(ZrVersion, ComparesAndMatchesFieldByField) {
    auto v = [](uint32_t branch, uint32_t a, uint32_t b, uint32_t c) {
        return zr_version_pack(branch, a, b, c);
    };
    struct row {
        uint32_t a, b;
        bool at_least, matches;
    };
    // at_least is settled by the first differing field, and a "*" there settles it as true: 3.*.0
    // is at least 3.4.9 although 0 is below 9, while matches fails on that last field. Branches
    // count only when the fields are equal, so 3.1.3 is at least 3.1.2 across branches. Branch 255
    // fits any other.
    const row rows[] = {
        {v(0, 3, 1, 2), v(0, 3, 1, 1), true, false},
        {v(0, 3, 1, 1), v(0, 3, 1, 2), false, false},
        {v(0, 3, 1, 2), v(0, 3, 1, 2), true, true},
        {v(0, 2, 9, 9), v(0, 3, 0, 0), false, false},
        {v(0, 3, 255, 0), v(0, 3, 4, 9), true, false}, // "*" at the first differing field
        {v(0, 3, 1, 0), v(0, 3, 255, 255), true, true},
        {v(0, 255, 255, 255), v(0, 7, 7, 7), true, true},
        {v(1, 3, 1, 2), v(2, 3, 1, 2), false, false}, // equal fields, other branches
        {v(1, 3, 1, 2), v(255, 3, 1, 2), true, true},
        {v(1, 3, 1, 3), v(2, 3, 1, 2), true, false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(zr_version_at_least(r.a, r.b), r.at_least)
            << format(r.a) << " vs " << format(r.b);
        EXPECT_EQ(zr_version_matches(r.a, r.b), r.matches) << format(r.a) << " vs " << format(r.b);
    }
    EXPECT_EQ(zr_version_branch_from_name(""), 0u);
}

TEST(ZrPlatform, NamesByCode) {
    EXPECT_STREQ(pl_str(8), "Win32");
    EXPECT_STREQ(pl_str(1), "OpenVMS VAX");
    EXPECT_STREQ(pl_str(10), "Linux");
    EXPECT_STREQ(pl_str(16), "Darwin");
    zr_test::assert_capture capture;
    // The codes just outside 1 and 16, the lowest and highest checked above.
    for (uint32_t bad : {0u, 17u}) {
        capture.clear();
        pl_str(bad);
        EXPECT_EQ(capture.only(), "pl_str: Argument.") << bad;
    }
}

TEST(ZrLinemac, ExpandsMacrosAndEscapes) {
    zr_linemac_t *macros = zr_linemac_create();
    zr_linemac_set(macros, 'A', "c:");
    zr_linemac_set(macros, '7', "seven");
    struct row {
        const char *text;
        bool bad;
        const char *out;
    };
    // In the first row $A gives "c:", $$ gives "$", x stays, and $[ gives "./" before the y. A bad
    // escape leaves the output empty, even when plain text such as "tail" came before it.
    const row rows[] = {
        // The separator escapes give this platform's path separator.
        {"$A$$x$[y", false, "c:$x./y"},
        {"$.$/$]", false, "///"},
        {"a$7b$Bc", false, "asevenbc"}, // an unset macro is empty
        {"no macros", false, "no macros"},
        {"$a", true, ""},
        {"tail$", true, ""},
        {"x$!", true, ""},
    };
    for (const row &r : rows) {
        zr_rope_t out;
        // Each row needs an empty rope, because lm_sub reports one that already holds text.
        zr_rope_initialise(&out, "");
        // lm_sub answers true for a bad line, not for success.
        EXPECT_EQ(lm_sub(macros, r.text, &out), r.bad) << r.text;
        EXPECT_STREQ(zr_rope_text(&out), r.out) << r.text;
        zr_rope_finalise(&out);
    }
    zr_linemac_t *copy = zr_linemac_duplicate(macros);
    zr_linemac_set(macros, 'A', "changed");
    // The copy holds its own values, so changing the original leaves it alone.
    EXPECT_STREQ(zr_linemac_get(copy, 'A'), "c:");
    zr_rope_t rope;
    // The rope holds $A\x. A backslash is ordinary text here, so only $A is replaced.
    zr_rope_initialise(&rope, "$A\\x");
    EXPECT_FALSE(zr_linemac_expand(copy, &rope));
    EXPECT_STREQ(zr_rope_text(&rope), "c:\\x");
    zr_rope_set(&rope, "keep $q");
    EXPECT_TRUE(zr_linemac_expand(copy, &rope));
    // Expansion in place keeps the old text on a bad escape, unlike lm_sub, whose output stays
    // empty.
    EXPECT_STREQ(zr_rope_text(&rope), "keep $q");
    zr_rope_finalise(&rope);
    zr_linemac_destroy(copy);
    zr_linemac_destroy(macros);
}

TEST(ZrLinemac, MisuseAsserts) {
    zr_test::assert_capture capture;
    // Digits come before letters, so '0' is 0 and 'Z' is 10 + 25 = 35.
    EXPECT_EQ(zr_linemac_index('Z'), 35u);
    EXPECT_EQ(zr_linemac_index('0'), 0u);
    EXPECT_EQ(capture.count(), 0u);
    // A lower-case letter has its own message, apart from that for characters such as '%'.
    zr_linemac_index('z');
    EXPECT_EQ(capture.only(), "linemac.chin: Expecting upper case char!");
    capture.clear();
    zr_linemac_index('%');
    EXPECT_EQ(capture.only(), "linemac.chin: Argument character is not a macro name.");
    zr_linemac_t *macros = zr_linemac_create();
    capture.clear();
    zr_linemac_set(macros, 'q', "x");
    // Setting a macro words the complaint without the "linemac.chin:" prefix, even for a
    // lower-case letter.
    EXPECT_EQ(capture.only(), "Argument character is not a macro name.");
    capture.clear();
    zr_rope_t out;
    zr_rope_initialise(&out, "full");
    lm_sub(macros, "x", &out);
    EXPECT_EQ(capture.only(), "lm_sub: Argument rope is not empty.");
    zr_rope_finalise(&out);
    capture.clear();
    // Flips one bit of the guard; the same XOR after the check restores it, so the object is whole
    // again when it is destroyed.
    macros->tail_guard ^= 1;
    zr_linemac_get(macros, 'A');
    EXPECT_EQ(capture.only(), "Magic2 failed!");
    macros->tail_guard ^= 1;
    capture.clear();
    zr_linemac_check(nullptr);
    EXPECT_EQ(capture.only(), "p_lm==NULL!");
    zr_linemac_destroy(macros);
}

} // namespace
