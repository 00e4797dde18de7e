// Assertion reports: their layout, the character filter, truncation at 16,383 characters, the
// default handler and the switch to it when a handler asserts again.
#include "utility/core/zr_assert.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Raises assertions under a capturing handler and compares the reports with exact texts, then
// fills a report buffer piece by piece up to its limit. The handler is process-wide state, so a
// test that installs its own puts the default back or does so in the child process of a death
// test. The last cases cover the abort of the default handler and what happens when a handler
// asserts or returns.
TEST(ZrAssert, ReportLayout) {
    struct row {
        const char *file;
        int32_t line;
        const char *format;
        const char *expected;
    };
    // The file and line entries vanish for a null name or a zero line, while the function entry is
    // printed even when empty. A null format gives an empty message. The last literal is split
    // because "\xe9d" would be read as one hex escape.
    const row rows[] = {
        {"f.c", 12, "x", "x\n   Filename = \"f.c\".\n   Function = \"\".\n   Line     = 12.\n"},
        {"f.c", 0, "x", "x\n   Filename = \"f.c\".\n   Function = \"\".\n"},
        {nullptr, 7, "x", "x\n   Function = \"\".\n   Line     = 7.\n"},
        {nullptr, 0, nullptr, "\n   Function = \"\".\n"},
        // Tabs, carriage returns and bytes outside printable ASCII are dropped.
        {nullptr, 0,
         "a\tb\rc\x7f\xe9"
         "d",
         "abcd\n   Function = \"\".\n"},
    };
    for (const row &r : rows) {
        zr_test::assert_capture capture;
        zr_assert_fail(r.file, "", r.line, r.format);
        ASSERT_EQ(capture.count(), 1u);
        EXPECT_EQ(capture.report(), r.expected) << (r.format ? r.format : "(null)");
    }
}

TEST(ZrAssert, HandlerResultIsPassedBackAndMessageIsFormatted) {
    // 18 is the length of "value 42 of seven" with its line feed. The result 5 thus proves both
    // the formatting and the return path.
    zr_assert_set_handler([](const char *report) {
        return strncmp(report, "value 42 of seven\n", 18) == 0 ? 5 : -1;
    });
    EXPECT_EQ(zr_assert_fail("f", "", 1, "value %d of %s", 42, "seven"), 5);
    zr_assert_set_handler(nullptr);
    EXPECT_EQ(zr_assert_get_handler(), &zr_assert_default_handler);
}

TEST(ZrAssert, LongMessageIsCutAt1023Characters) {
    zr_test::assert_capture capture;
    std::string message(3000, 'm');
    zr_assert_fail(nullptr, "", 0, "%s", message.c_str());
    EXPECT_EQ(capture.message(), std::string(1023, 'm'));
}

TEST(ZrAssert, ReportEndsWithTruncationNoteAt16383Characters) {
    const std::string note = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
    char report[ZR_ASSERT_REPORT_SIZE] = {};
    std::string piece(1000, 'p');
    // 40,000 characters are offered, far more than fits. The note must appear once, and the
    // appends after it must change nothing.
    for (int i = 0; i < 40; ++i)
        zr_assert_append(report, "%s", piece.c_str());
    std::string text(report);
    ASSERT_EQ(text.size(), 16383u);
    EXPECT_EQ(text.substr(text.size() - note.size()), note);
    EXPECT_EQ(text.find_first_not_of('p'), 16383u - note.size());
    zr_assert_append_text("more", report);
    EXPECT_EQ(strlen(report), 16383u);
}

TEST(ZrAssert, PieceThatExactlyFillsTheRoomGetsNoNote) {
    const size_t note_length = strlen("\n|<<<<<<<<as: TRUNCATION! Assertion string is full.");
    char report[ZR_ASSERT_REPORT_SIZE] = {};
    // Text may use 16,383 characters less the length of the note, which stays reserved. Filling
    // that room exactly adds no note, but one more character does and brings the report to its
    // full length.
    std::string fill(16383 - note_length, 'q');
    zr_assert_append_text(fill.c_str(), report);
    EXPECT_EQ(std::string(report), fill);
    zr_assert_append_text("z", report);
    EXPECT_EQ(strlen(report), 16383u);
    EXPECT_NE(strstr(report, "TRUNCATION!"), nullptr);
}

using ZrAssertDeathTest = ::testing::Test;

// The statement runs in a child process, so the abort ends only that child.
TEST_F(ZrAssertDeathTest, DefaultHandlerPrintsAndAborts) {
    EXPECT_DEATH(ZR_ASSERT_FAIL("Broken %s.", "thing"),
                 "Broken thing\\.\n   Filename = .*zr_assert_test\\.cpp.*An assertion has "
                 "failed! See the messages above\\.\nAborting\\.");
}

// Asserts while it is itself handling an assertion.
int asserting_handler(const char *) {
    return zr_assert_fail("inner.c", "", 2, "inner");
}

TEST_F(ZrAssertDeathTest, NestedAssertionSwitchesToTheDefaultHandler) {
    // The handler is installed inside the statement, so the change stays in the child and the
    // parent keeps its own handler.
    EXPECT_DEATH(
        {
            zr_assert_set_handler(asserting_handler);
            zr_assert_fail("outer.c", "", 1, "outer");
        },
        "inner\n   Filename = \"inner\\.c\"\\.\n   Function = \"\"\\.\n   Line     = 2\\.\n"
        "An assertion failed during assertion failure recovery!\n"
        "Switching over to the default assertion failure handler\\.\n"
        "An assertion has failed! See the messages above\\.\nAborting\\.");
}

TEST(ZrAssert, HandlerThatReturnsLeavesNoNesting) {
    zr_test::assert_capture capture;
    zr_assert_fail(nullptr, "", 0, "first");
    zr_assert_fail(nullptr, "", 0, "second");
    ASSERT_EQ(capture.count(), 2u);
    // If the first call left its nesting mark set, the second report would carry the note about
    // switching handlers.
    EXPECT_EQ(capture.report(1).find("Switching over"), std::string::npos);
}

} // namespace
