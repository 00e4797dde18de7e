// Error stacks: line formatting at 255 and 256 characters, the four text layouts and reading
// layout 2 back, combining, the twenty-line limit, the exhausted area and its fallback, the
// high-water warning, and operating-system errors.
#include "utility/core/zr_errstack.h"

#include "utility/core/zr_md5.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_wrapper.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

zr_errstack_t *xyz() {
    zr_errstack_t *s = zr_errstack_create(7, "X");
    zr_errstack_add(s, "Y");
    zr_errstack_add(s, "Z");
    return s;
}

// Copies the lines, oldest first, into strings that stay valid after the stack is destroyed.
std::vector<std::string> lines_of(const zr_errstack_t *s) {
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < zr_errstack_get_depth(s); ++i)
        lines.push_back(zr_errstack_get_line(s, i));
    return lines;
}

TEST(ZrErrstack, LinesAreCutAt255AndFoldLineBreaks) {
    struct row {
        std::string input, expected;
    };
    // A line holds at most 255 characters. With 256, the first 252 are kept and "..." brings it
    // back to 255. A run of carriage returns and line feeds becomes a single space, at either end
    // of the line too.
    const row rows[] = {
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'b'), std::string(252, 'b') + "..."},
        {std::string(1000, 'c'), std::string(252, 'c') + "..."},
        {"a\r\n\r\nb", "a b"},
        {"\nlead and trail\r", " lead and trail "},
        {"", ""},
    };
    for (const row &r : rows) {
        zr_errstack_t *s = zr_errstack_create(1, "%s", r.input.c_str());
        EXPECT_EQ(zr_errstack_get_line(s, 0), r.expected);
        zr_errstack_destroy(s);
    }
}

TEST(ZrErrstack, TextLayouts) {
    zr_errstack_t *s = xyz();
    // Layouts 1, 3 and 4 put the newest line first; layout 2 puts the oldest first. Layout 4 is
    // layout 1 without the final line break.
    EXPECT_STREQ(zr_errstack_get_text(s, 1), "Z\n     Y\n       X\n");
    EXPECT_STREQ(zr_errstack_get_text(s, 2), "X\n-\nY\n-\nZ");
    EXPECT_STREQ(zr_errstack_get_text(s, 3), "Z Y X");
    const char *text = zr_errstack_get_text(s, 4);
    EXPECT_STREQ(text, "Z\n     Y\n       X");
    // The same pointer now holds another layout, so the earlier text is gone. A caller that needs
    // two layouts at once must copy the first.
    EXPECT_EQ(zr_errstack_get_text(s, 1), text); // one cache per stack
    // An unknown layout number gives an empty text.
    EXPECT_STREQ(zr_errstack_get_text(s, 9), "");

    // A small buffer: lines are cut where the buffer ends, a separator that does not fit ends
    // the text before it.
    struct row {
        uint32_t size, layout;
        const char *expected;
    };
    // The size includes the terminator. In layout 2, "X" and its three-character separator need 5
    // bytes: with 4 the separator is dropped whole, with 5 it fits and no room is left for Y. In
    // layout 1 a line may be cut inside its indentation, as "Z\n " shows.
    const row rows[] = {
        {2, 2, "X"},    {4, 2, "X"}, {5, 2, "X\n-\n"}, {6, 2, "X\n-\nY"},
        {4, 1, "Z\n "}, {1, 3, ""},  {5, 3, "Z Y "},
    };
    for (const row &r : rows) {
        char buffer[64];
        // Starts at a value no row expects, so a length that was never stored is noticed.
        uint32_t length = 99;
        zr_errstack_format_text(s, buffer, r.size, &length, r.layout);
        EXPECT_STREQ(buffer, r.expected) << r.size << " " << r.layout;
        EXPECT_EQ(length, strlen(r.expected));
    }
    zr_test::assert_capture capture;
    char buffer[8];
    zr_errstack_format_text(s, buffer, sizeof buffer, nullptr, 1);
    EXPECT_EQ(capture.only(), "NULL stored pointer.");
    capture.clear();
    uint32_t length;
    zr_errstack_format_text(s, nullptr, 8, &length, 1);
    EXPECT_EQ(capture.only(), "NULL buffer.");
    zr_errstack_destroy(s);
}

TEST(ZrErrstack, ReportsSplitErrorsFromSevereCodes) {
    struct row {
        uint32_t code;
        const char *report;
    };
    // Severity starts at 10000: 9999 still reports "E:", 10000 reports "S:". A stack without a
    // code is reported as severe too.
    const row rows[] = {{0, "E: b\n     a\n"},
                        {9999, "E: b\n     a\n"},
                        {10000, "S: b\n     a\n"},
                        {50010, "S: b\n     a\n"},
                        {ZR_ERRSTACK_NO_CODE, "S: b\n     a\n"}};
    for (const row &r : rows) {
        zr_errstack_t *s = zr_errstack_create(r.code, "a");
        zr_errstack_add(s, "b");
        EXPECT_EQ(zr_errstack_is_severe(s), r.code >= 10000) << r.code;
        EXPECT_STREQ(zr_errstack_get_report(s), r.report) << r.code;
        zr_errstack_destroy(s);
    }
    // The fallback stack carries code 10008, hence the "S:".
    EXPECT_STREQ(zr_errstack_get_report(zr_errstack_fallback()),
                 "S: Error stack memory exhausted.\n     Internal reference #5E7A0B13.\n");
}

TEST(ZrErrstack, LongestTextIsCutAt5179Characters) {
    zr_errstack_t *s = zr_errstack_create(1, "%s", std::string(300, 'l').c_str());
    for (int i = 1; i < 20; ++i)
        zr_errstack_add(s, "%s", std::string(300, 'l').c_str());
    // The twenty lines are cut to 255 characters each, 5100 in all. Line breaks and indentation
    // push layout 1 past 5179, where it is cut.
    EXPECT_EQ(strlen(zr_errstack_get_text(s, 1)), 5179u);
    // Layout 2 adds only 19 separators of 3 characters, giving 5157, so it stays below the limit
    // and is complete.
    EXPECT_EQ(strlen(zr_errstack_get_text(s, 2)), 20u * 255 + 19 * 3);
    zr_errstack_destroy(s);
}

TEST(ZrErrstack, Layout2ReadsBack) {
    zr_errstack_t *s = xyz();
    zr_errstack_t *back = zr_errstack_from_text(2, zr_errstack_get_text(s, 2));
    EXPECT_EQ(lines_of(back), (std::vector<std::string>{"X", "Y", "Z"}));
    // The text carries no code, so the stack read back has none until the caller sets it; the
    // comparison below needs the original's 7.
    EXPECT_EQ(zr_errstack_get_code(back), ZR_ERRSTACK_NO_CODE);
    zr_errstack_set_code(back, 7);
    EXPECT_TRUE(zr_errstack_equal(s, back));
    zr_errstack_destroy(back);
    zr_errstack_destroy(s);

    zr_errstack_t *empty = zr_errstack_from_text(2, "");
    // Empty text gives one empty line, not a stack without lines.
    EXPECT_EQ(lines_of(empty), std::vector<std::string>{""});
    zr_errstack_destroy(empty);

    // Text from a peer with more than twenty pieces and overlong, multi-line pieces.
    std::string wire;
    // Piece 3 is the digit and 400 letters, 401 characters, so it is cut like any long line: the
    // digit, 251 letters and "...".
    for (int i = 0; i < 25; ++i)
        wire += (i ? "\n-\n" : "") + std::to_string(i) + (i == 3 ? std::string(400, 'w') : "");
    // The tail belongs to piece 24, which lies past the twentieth line and is dropped with it, so
    // the last line is plain "19".
    wire += "\r\ntail";
    zr_errstack_t *many = zr_errstack_from_text(2, wire.c_str());
    std::vector<std::string> lines = lines_of(many);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "0");
    EXPECT_EQ(lines[3], "3" + std::string(251, 'w') + "...");
    EXPECT_EQ(lines[19], "19");
    zr_errstack_destroy(many);

    zr_test::assert_capture capture;
    // Layout 1 can be written but not read back, and 5 is no layout at all. The two get different
    // messages, and both answer a null pointer.
    EXPECT_EQ(zr_errstack_from_text(1, "x"), nullptr);
    EXPECT_EQ(capture.only(), "Unimplemented deserialisation.");
    capture.clear();
    EXPECT_EQ(zr_errstack_from_text(5, "x"), nullptr);
    EXPECT_EQ(capture.only(), "Unknown error stack text format.");
}

TEST(ZrErrstack, TwentyFirstLineIsDroppedAndCodeKept) {
    zr_test::assert_capture capture;
    uint32_t before = zr_errstack_frames_taken();
    zr_errstack_t *s = zr_errstack_create(17, "line 0");
    for (int i = 1; i < 25; ++i)
        zr_errstack_add(s, "line %d", i);
    // Push returns the stack to go on with, so its result replaces s. On a full stack it drops the
    // text, and the code 17 given at creation stays in place of 99.
    s = zr_errstack_push(s, 99, "pushed");
    // Going over the limit is not misuse: lines are dropped without an assertion.
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(zr_errstack_get_depth(s), 20u);
    EXPECT_EQ(zr_errstack_get_line(s, 19), std::string("line 19"));
    EXPECT_EQ(zr_errstack_get_code(s), 17u);
    // Add returns the stored line, so an empty string tells the caller that nothing was kept.
    EXPECT_STREQ(zr_errstack_add(s, "more"), "");
    // One frame for the record and twenty for the lines; dropped lines take none.
    EXPECT_EQ(zr_errstack_frames_taken(), before + 21);
    zr_errstack_destroy(s);
    EXPECT_EQ(zr_errstack_frames_taken(), before);
}

TEST(ZrErrstack, KeepFirstAndKeepFirstExcept) {
    uint32_t before = zr_errstack_frames_taken();
    zr_errstack_t *s = zr_errstack_create(3, "s");
    // With no first error, the second is handed back as it is, and nothing is destroyed.
    EXPECT_EQ(zr_errstack_keep_first(nullptr, s), s);
    zr_errstack_t *a = zr_errstack_create(7, "a");
    // Both arguments are given up to the call. From here s is dead and only the returned stack may
    // be used.
    EXPECT_EQ(zr_errstack_keep_first(a, s), a); // s destroyed
    zr_errstack_t *b = zr_errstack_create(3, "b");
    // The first error normally wins, but a has the excepted code 7, so b replaces it.
    EXPECT_EQ(zr_errstack_keep_first_except(a, b, 7), b); // a destroyed
    zr_errstack_t *c = zr_errstack_create(7, "c");
    zr_errstack_t *d = zr_errstack_create(7, "d");
    // When both have the excepted code, the first is kept again.
    EXPECT_EQ(zr_errstack_keep_first_except(c, d, 7), c); // d destroyed
    EXPECT_EQ(zr_errstack_keep_first_except(nullptr, c, 7), c);
    EXPECT_EQ(zr_errstack_keep_first_except(b, nullptr, 7), b);
    zr_errstack_t *copy = zr_errstack_copy(b);
    EXPECT_TRUE(zr_errstack_equal(copy, b));
    EXPECT_FALSE(zr_errstack_equal(copy, c));
    for (zr_errstack_t *x : {b, c, copy})
        zr_errstack_destroy(x);
    EXPECT_EQ(zr_errstack_frames_taken(), before);
}

TEST(ZrErrstack, MisuseOfDestroyedStacks) {
    zr_test::assert_capture capture;
    zr_errstack_t *s = zr_errstack_create(1, "gone");
    zr_errstack_destroy(s);
    // The destroyed stack is recognised by its marker. No stack is created in between, because a
    // new one could take over the frame.
    zr_errstack_add(s, "after");
    EXPECT_EQ(capture.only(), "Error stack magic1.");
    capture.clear();
    zr_errstack_check(nullptr);
    EXPECT_EQ(capture.only(), "Error stack is NULL.");
}

TEST(ZrErrstack, OperatingSystemErrors) {
    struct row {
        int error;
        uint32_t code;
    };
    // Several system errors share one code, such as ENOENT and ENOTDIR. EIO and EACCES have no
    // code of their own and get the general 50000, and 0 stays 0.
    const row rows[] = {{0, 0},          {ENOENT, 50005}, {ENOTDIR, 50005}, {EEXIST, 50006},
                        {ENOSPC, 50007}, {EDQUOT, 50007}, {EIO, 50000},     {EACCES, 50000}};
    for (const row &r : rows)
        EXPECT_EQ(zr_os_error_to_code(r.error), r.code) << r.error;
    // The text lookup takes the library's own codes as well as errno values.
    EXPECT_STREQ(zr_os_error_text(50009), "Failure point triggered");
    EXPECT_STREQ(zr_os_error_text(ENOENT), "No such file or directory");

    zr_errstack_t *s = zr_errstack_create_os(EEXIST, "Creating %s.", "x");
    EXPECT_EQ(zr_errstack_get_code(s), 50006u);
    // The system's text is the first line, and the caller's message is added above it as context.
    EXPECT_EQ(lines_of(s), (std::vector<std::string>{"File exists", "Creating x."}));
    zr_errstack_destroy(s);
    // This variant takes the error from errno, so it is set directly before the call, with nothing
    // between that could change it.
    errno = ENOENT;
    s = zr_errstack_create_os_reference("#0A1B2C3D");
    // Here the reference comes first and the system's text second, the reverse of putting the
    // cause at the bottom.
    EXPECT_EQ(lines_of(s), (std::vector<std::string>{"Internal reference #0A1B2C3D.",
                                                     "No such file or directory"}));
    zr_errstack_destroy(s);
    errno = ENOSPC;
    s = zr_errstack_create_last_error("Writing.");
    EXPECT_EQ(zr_errstack_get_code(s), 50007u);
    zr_errstack_destroy(s);
    zr_os_clear_error();
    EXPECT_EQ(errno, 0);
}

// A small area: the warning at 90%, the fallback when nothing is left, and the leak dump.
TEST(ZrErrstack, ExhaustedAreaAnswersTheFallbackAndWarnsOnce) {
    // The area belongs to the whole process, so it is torn down and made again with 20 frames; the
    // last line of the test puts the normal one back.
    zr_errstack_finalise();
    zr_errstack_initialise_frames(20);
    EXPECT_EQ(zr_errstack_high_water_mark(), 17u); // 20 x 0.9f truncated
    zr_test::event_capture events;
    zr_test::assert_capture capture;
    std::vector<zr_errstack_t *> stacks;
    for (int i = 0; i < 8; ++i) // a record and a line each: 16 frames
        stacks.push_back(zr_errstack_create(1, "s%d", i));
    EXPECT_EQ(events.count(), 0u);
    // Sixteen frames were in use, one short of the mark, so this record reaches 17 and triggers
    // the single warning.
    zr_errstack_t *ninth = zr_errstack_create(1, "s8"); // frames 17 and 18
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.all()[0].text, "Error stack high water mark hit: 17.");
    EXPECT_EQ(events.all()[0].source, "Vollerand");
    EXPECT_EQ(events.all()[0].level, ZR_EVENT_LEVEL_WARNING);
    EXPECT_EQ(zr_errstack_add(ninth, "19"), std::string("19"));
    EXPECT_EQ(zr_errstack_add(ninth, "20"), std::string("20")); // the last frame

    zr_errstack_t *none = zr_errstack_create(5, "no room");
    // Creation never answers null here: with no frame left it returns the shared fallback, which
    // callers can use like any other stack.
    EXPECT_EQ(none, zr_errstack_fallback());
    EXPECT_EQ(zr_errstack_get_code(none), 10008u);
    EXPECT_STREQ(zr_errstack_add(none, "context"), "");
    // This stack has only 3 lines of its possible 20; the line is dropped because the area is
    // empty.
    EXPECT_STREQ(zr_errstack_add(ninth, "dropped"), "");
    EXPECT_EQ(zr_errstack_get_depth(ninth), 3u);
    EXPECT_STREQ(zr_errstack_get_text(none, 3),
                 "Error stack memory exhausted. Internal reference #5E7A0B13.");
    EXPECT_EQ(zr_errstack_from_text(2, "a\n-\nb"), zr_errstack_fallback());
    // The fallback is shared by every caller that runs out, so setting its code has no effect and
    // destroying it does no harm.
    zr_errstack_set_code(none, 3);
    EXPECT_EQ(zr_errstack_get_code(none), 10008u);
    zr_errstack_destroy(none);
    EXPECT_EQ(capture.count(), 0u);

    // Reaching the mark again writes nothing.
    zr_errstack_destroy(ninth);
    // Destroying the ninth stack returned its 4 frames, leaving 16 in use. This stack and its
    // added line take 3, so use passes 17 a second time.
    ninth = zr_errstack_create(1, "again");
    zr_errstack_add(ninth, "again");
    EXPECT_EQ(events.count(), 1u);

    zr_errstack_destroy(ninth);
    // Starts at 1 on purpose, leaving stacks[0] as the leak to be reported.
    for (size_t i = 1; i < stacks.size(); ++i)
        zr_errstack_destroy(stacks[i]);
    zr_errstack_finalise(); // stacks[0] is still alive: the leak dump names it
    ASSERT_EQ(events.count(), 2u);
    EXPECT_EQ(events.all()[1].text,
              "AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
              "es_leak_dump: Dumping errstack\ns0\n");
    zr_errstack_initialise();
}

TEST(ZrErrstack, WrappersReportCreationFailure) {
    zr_mutex_t *m = nullptr;
    EXPECT_EQ(zr_wrapper_mutex_create(nullptr, nullptr, "w", &m), nullptr);
    ASSERT_NE(m, nullptr);
    windows_condition_t *c = nullptr;
    EXPECT_EQ(zr_wrapper_condition_create(nullptr, nullptr, m, &c), nullptr);
    // The condition was made with the mutex, so it goes first.
    windows_condition_destroy(c);
    zr_mutex_destroy(m);

    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    struct row {
        zr_errstack_t *(*create)();
        const char *reference, *line;
    };
    const row rows[] = {
        {[] {
             zr_mutex_t *out;
             return zr_wrapper_mutex_create(nullptr, nullptr, "w", &out);
         },
         "Internal reference #AB5CD5A5", "Error creating mutex."},
        {[] {
             zr_mutex_t *out;
             return zr_wrapper_mutex_create_format(nullptr, nullptr, &out, "w%d", 1);
         },
         "Internal reference #AB5AD5A7", "Error creating mutex."},
        {[] {
             windows_condition_t *out;
             return zr_wrapper_condition_create(nullptr, nullptr, nullptr, &out);
         },
         "Internal reference #AB5CD5BE", "Error creating conditional variable."},
        {[] {
             zr_thread_t *out;
             return zr_wrapper_thread_create(
                 nullptr, nullptr, [](void *) {}, nullptr, "t", &out);
         },
         "Internal reference #A417BACD.", "Error launching thread."},
        {[] {
             zr_mutex_shared_t *out;
             return zr_wrapper_mutex_shared_create(nullptr, nullptr, "s", &out);
         },
         "Internal reference #AB5CD5AE", "Error creating shared mutex."},
        {[] {
             zr_mutex_variable_t *out;
             return zr_wrapper_mutex_variable_create(nullptr, nullptr, 0, "v", &out);
         },
         "Internal reference #2B5CD5A1.", "Error creating mutex variable."},
    };
    zr_mutex_shared_t *shared = nullptr;
    EXPECT_EQ(zr_wrapper_mutex_shared_create(nullptr, nullptr, "shared", &shared), nullptr);
    ASSERT_NE(shared, nullptr);
    zr_mutex_shared_destroy(shared);
    zr_thread_t *thread = nullptr;
    EXPECT_EQ(zr_wrapper_thread_create(
                  nullptr, nullptr, [](void *) {}, nullptr, "wrapped", &thread),
              nullptr);
    ASSERT_NE(thread, nullptr);
    zr_thread_join(thread);

    zr_errstack_frames_taken(); // the area is taken before the budget closes
    uint64_t budget = zr_mem_get_budget();
    // The budget applies to the whole process, so the old value is saved first and set again after
    // the loop.
    zr_mem_set_budget(0); // every front-end request is refused; stacks need none
    for (const row &r : rows) {
        zr_errstack_t *s = r.create();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(zr_errstack_get_code(s), 50010u);
        // Oldest first: the reference that names the failing call, the reason, then the wrapper's
        // own message. The comparison is exact, including whether a reference ends in a full stop.
        EXPECT_EQ(lines_of(s),
                  (std::vector<std::string>{r.reference, "Out of memory or other system resources.",
                                            r.line}));
        zr_errstack_destroy(s);
    }
    zr_mem_set_budget(budget);
}

// A stack still turns into text when ordinary memory is exhausted: the text request answers a
// fixed text in place of raising, and the stack is usable again once memory comes back.
TEST(ZrErrstack, TextUnderExhaustedMemoryNeverRaises) {
    // No text is requested before the budget closes, since a buffer the stack already held could
    // hide the failure.
    zr_errstack_t *s = xyz();
    uint64_t budget = zr_mem_get_budget();
    zr_mem_set_budget(0);
    const char *unavailable = "Error stack text unavailable: out of memory.";
    EXPECT_STREQ(zr_errstack_get_text(s, 3), unavailable);
    EXPECT_STREQ(zr_errstack_get_report(s), unavailable);
    zr_mem_set_budget(budget);
    // The fixed text is not remembered: the same request now gives the real lines.
    EXPECT_STREQ(zr_errstack_get_text(s, 3), "Z Y X");
    zr_errstack_destroy(s);
}

TEST(ZrErrstack, Md5VerifyAgainstTheRfcVector) {
    // The MD5 digest of "abc" from RFC 1321.
    const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                             0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_TRUE(zr_wrapper_md5_verify(nullptr, nullptr, "abc", 3, abc));
    EXPECT_FALSE(zr_wrapper_md5_verify(nullptr, nullptr, "abd", 3, abc));
    sf_md5_state_t state;
    uint8_t digest[16];
    // Init returns the state, so the first update can be chained. Feeding "a" and then "bc" must
    // give the same digest as "abc" in one piece.
    sf_md5_update(sf_md5_init(&state), "a", 1);
    sf_md5_update(&state, "bc", 2);
    sf_md5_final(&state, digest);
    EXPECT_EQ(memcmp(digest, abc, 16), 0);
}

} // namespace
