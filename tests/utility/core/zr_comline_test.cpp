// The command-line parser as tables: slots, states and values of accepted command lines, and
// the full reports of rejected ones, with node credentials masked in the echoed text.
#include "utility/core/zr_comline.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// State 'Y' comes from + or =, 'C' from -, and 'g' means that no named argument set the slot.
// Unnamed arguments fill slots 0 to 9 with a value but leave the state at 'g'.
struct slot_expectation {
    char name;
    char state;
    const char *value;
};

TEST(ZrComline, AcceptedLinesSetSlots) {
    struct row {
        const char *text;
        int os_flag;
        std::vector<slot_expectation> slots;
    };
    // Names are folded to upper case, and a later +r without a value keeps the "v" set before.
    // With the OS flag digit names move up by one: +3 sets slot 4 and -0 sets slot 1.
    const std::vector<row> rows = {
        {"\"+Nx y\"", 0, {{'N', 'Y', "x y"}}},
        {"+Na\"b", 0, {{'N', 'Y', "a\"b"}}}, // a quote inside is an ordinary character
        {"-Q =Rv +r", 0, {{'Q', 'C', ""}, {'R', 'Y', "v"}}},
        {"  first \"second one\"  third ",
         0,
         {{'0', 'g', "first"}, {'1', 'g', "second one"}, {'2', 'g', "third"}}},
        {"+3 -0off", 1, {{'4', 'Y', ""}, {'1', 'C', "off"}, {'3', 'g', ""}}},
        {"+3", 0, {{'3', 'Y', ""}, {'4', 'g', ""}}},
        {"-- +A", 0, {{'A', 'Y', ""}}},
        {"", 0, {{'A', 'g', ""}}},
        {"a b c d e f g h i j", 0, {{'9', 'g', "j"}}},
    };
    // One parser serves all rows, so values left over from an earlier row would show: the second
    // +3 row expects slot 4 to be unset again.
    zr_comline_t *parser = zr_comline_create();
    for (const row &r : rows) {
        // Null means accepted. A report belongs to the caller, who must destroy it.
        zr_rope_t *report = cl_par(parser, r.text, nullptr, nullptr, r.os_flag);
        EXPECT_EQ(report, nullptr) << r.text << "\n" << (report ? zr_rope_text(report) : "");
        if (report != nullptr)
            zr_rope_destroy(report);
        for (const slot_expectation &s : r.slots) {
            EXPECT_EQ(cl_g_b(parser, s.name), s.state) << r.text << " slot " << s.name;
            EXPECT_STREQ(zr_comline_value(parser, s.name), s.value) << r.text << " slot " << s.name;
        }
    }
    zr_comline_destroy(parser);
}

TEST(ZrComline, RejectedLinesReportWithCarets) {
    struct row {
        const char *text;
        int os_flag;
        std::string report;
    };
    // A caret stands under the offending column, or one past the end when something is missing. +9
    // is refused for the OS line because the shift would need a slot 10. Several errors can share
    // one report, as in "+% -".
    const std::vector<row> rows = {
        {"a b c d e f g h i j k", 0,
         "a b c d e f g h i j k\n                    ^\nToo many unnamed arguments (max is 10).\n"},
        {"+9", 1, "+9\n ^\nArguments -9 and +9 can't be specified on the OS command line.\n"},
        {"a\tb", 0, "a?b\n ^ \nNon-printable character in command line.\n"},
        {"\x01x\x7f", 0, "?x?\n^ ^\nNon-printable characters in command line.\n"},
        {"\"+Ax\"+B", 0, "\"+Ax\"+B\n     ^\nArguments must be separated by one or more spaces.\n"},
        {"+A \"+Bxy", 0, "+A \"+Bxy\n        ^\nMissing closing double quote.\n"},
        {"+% -", 0,
         "+% -\n ^\nArgument name character expected.\n    ^\nArgument name character expected.\n"},
        // The credential of a node text is masked in the echo; the carets stay in place.
        {"+Sid/none:secret@host +%", 0,
         "+Sid/none:******@host +%\n                       ^\nArgument name character expected.\n"},
        {"\"+Sid:pa ss@host\"x", 0,
         "\"+Sid:*****@host\"x\n                 ^\n"
         "Arguments must be separated by one or more spaces.\n"},
        {"=1:a:b:c@h\t", 0, "=1:*****@h?\n          ^\nNon-printable character in command line.\n"},
    };
    zr_comline_t *parser = zr_comline_create();
    for (const row &r : rows) {
        zr_rope_t *report = cl_par(parser, r.text, nullptr, nullptr, r.os_flag);
        ASSERT_NE(report, nullptr) << r.text;
        EXPECT_EQ(std::string(zr_rope_text(report)), r.report) << r.text;
        zr_rope_destroy(report);
        // A rejected line leaves the parser reset.
        for (char name : {'0', '1', 'A', 'B', 'S', 'Z'}) {
            // This includes slots filled before the error was met, such as the ten unnamed values
            // of the first row.
            EXPECT_EQ(cl_g_b(parser, name), 'g') << r.text;
            EXPECT_STREQ(zr_comline_value(parser, name), "") << r.text;
        }
    }
    zr_comline_destroy(parser);
}

TEST(ZrComline, MisuseAsserts) {
    zr_test::assert_capture capture;
    // Digits take the indexes 0 to 9 and letters 10 to 35. Lower case is not accepted here, so a
    // name must be folded before the call.
    EXPECT_EQ(cl_cti('Z'), 35u);
    cl_cti('a');
    EXPECT_EQ(capture.only(), "comline.cl_cti: Bad parameter name argument!");
    capture.clear();
    zr_rope_t report;
    zr_rope_initialise(&report, "");
    // Positions are counted from 1, which makes 0 a misuse.
    errmess(0, &report, "x");
    EXPECT_EQ(capture.only(), "errmess: Position argument is zero.");
    zr_rope_finalise(&report);
    capture.clear();
    zr_comline_check(nullptr);
    EXPECT_EQ(capture.only(), "p_cl==NULL!");
    zr_comline_t *parser = zr_comline_create();
    capture.clear();
    parser->head_guard ^= 1;
    zr_comline_value(parser, 'A');
    EXPECT_EQ(capture.only(), "Magic1 failed!");
    parser->head_guard ^= 1;
    capture.clear();
    // Index 3 is the slot of the digit '3'. A state that is not one of the known letters is
    // reported when it is read.
    parser->states[3] = 'x';
    cl_g_b(parser, '3');
    EXPECT_EQ(capture.only(), "cl_g_b: About to return bad value.");
    zr_comline_destroy(parser);
}

} // namespace
