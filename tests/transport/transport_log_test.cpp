// Transport log routing, line forms and switches; error names; bounded text copy.
#include "transport/ost_string.h"
#include "transport/transport_errors.h"
#include "transport/transport_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Owns copies of the file name and the formatted text, because the argument list is usable only
// during the callback.
struct captured {
    int level;
    std::string file;
    int line;
    std::string text;
};

void capture(void *context, int level, const char *file, int line, const char *format,
             va_list args) {
    // Larger than the longest text logged here, 600 characters, so the callback's copy is not cut.
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, args);
    static_cast<std::vector<captured> *>(context)->push_back({level, file, line, buf});
}

// A sink with an in-memory file stream and optionally a separate console stream.
struct sink_fixture {
    transport_log_t log;
    char *file_buf = nullptr, *con_buf = nullptr;
    size_t file_len = 0, con_len = 0;
    // Members are initialised in declaration order, so the buffer pointers and lengths must stand
    // above the streams. Placed below, their own initialisers would overwrite what open_memstream
    // had stored.
    FILE *file = open_memstream(&file_buf, &file_len);
    FILE *con = open_memstream(&con_buf, &con_len);
    std::vector<captured> lines;

    // Both streams are opened in either case; the flags only decide which are attached. An
    // unattached stream simply reads back as empty text.
    sink_fixture(bool with_console, bool with_file) {
        if (with_console)
            log.console = con;
        if (with_file)
            log.log_file = file;
        // The sink keeps the address of lines and the streams keep those of the buffers, so a
        // fixture must stay where it was built and not be copied.
        transport_log_set_callback(&log, capture, &lines);
    }
    ~sink_fixture() {
        // Closing may still flush into the buffers, so they are freed only afterwards.
        fclose(file);
        fclose(con);
        free(file_buf);
        free(con_buf);
    }
    std::string file_text() {
        // The flush brings file_buf and file_len up to date; before it they may be stale.
        fflush(file);
        return std::string(file_buf, file_len);
    }
    std::string console_text() {
        fflush(con);
        return std::string(con_buf, con_len);
    }
};

TEST(TransportErrors, Names) {
    // Covers the ends of the code ranges, the numbers just outside them and the unnamed codes -727
    // to -729 inside one.
    const struct {
        int code;
        const char *name;
    } cases[] = {
        {-501, "FILE_ERR_NOMEM"},
        {-511, "FILE_ERR_NOSPC"},
        {-601, "PCACHE_ERR_NOMEM"},
        {-603, "PCACHE_ERR_PGSTATE"},
        {-701, "XCOMM_ERR_NOMEM"},
        {-726, "XCOMM_ERR_DOS_ATTACK"},
        {-727, "undefined"},
        {-728, "undefined"},
        {-729, "undefined"},
        {-730, "XCOMM_ERR_CLOSED"},
        {-731, "XCOMM_ERR_RECONNECT_PENDING"},
        {-801, "DM_ERR_NOMEM"},
        {-814, "DM_ERR_INVALID_ARGS"},
        {0, "undefined"},
        {-1, "undefined"},
        {-815, "undefined"},
        {-600, "undefined"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(xcomm_err_name(c.code), c.name) << c.code;
    // A positive code is treated as an errno value and gets the system's text.
    EXPECT_STREQ(xcomm_err_name(2), strerror(2));
}

// The result is the source length plus its terminator, whatever fits: 7 for "abcdef". The text was
// cut exactly when the result is larger than the size, as with 7 against 6.
TEST(OstStrlcpy, CutsAtSizeMinusOneAndReportsSourceLength) {
    const struct {
        size_t size;
        const char *src;
        const char *expect;
        size_t result;
    } cases[] = {
        {4, "abcdef", "abc", 7},
        {7, "abcdef", "abcdef", 7},
        {6, "abcdef", "abcde", 7},
        {1, "abcdef", "", 7},
        {4, "", "", 1},
    };
    for (const auto &c : cases) {
        char dst[16];
        // The filler shows a write past the field: with size 4, dst[3] takes the terminator and
        // dst[4] must still be 'X'.
        std::memset(dst, 'X', sizeof dst);
        EXPECT_EQ(ost_strlcpy(dst, c.size, c.src), c.result) << c.size << c.src;
        EXPECT_STREQ(dst, c.expect);
        EXPECT_EQ(dst[c.size], 'X') << "wrote beyond the field";
    }
    char untouched = 'X';
    // With size 0 not even a terminator may be written, yet the length is still reported: 2 + 1 =
    // 3.
    EXPECT_EQ(ost_strlcpy(&untouched, 0, "ab"), 3u);
    EXPECT_EQ(untouched, 'X');
}

TEST(TransportLog, CallbackOnlySinkWritesNothingItselfAndMapsSeverities) {
    sink_fixture s(false, false);
    // Pairs of severity and callback level. The levels do not rise with the severities: 1 and 3
    // both give 3, and 9 gives 4, the same as severity 4.
    const int severity_to_level[][2] = {{1, 3}, {2, 5}, {3, 3}, {4, 4}, {9, 4}};
    for (auto [sev, level] : severity_to_level) {
        transport_log_sev(&s.log, "x.cpp", 12, sev, "value %d", sev);
        ASSERT_FALSE(s.lines.empty());
        EXPECT_EQ(s.lines.back().level, level) << sev;
        EXPECT_EQ(s.lines.back().text, "value " + std::to_string(sev));
        EXPECT_EQ(s.lines.back().file, "x.cpp");
        EXPECT_EQ(s.lines.back().line, 12);
    }
    // Logging through a callback must not attach a standard stream, unlike the default sink in the
    // last test.
    EXPECT_EQ(s.log.console.load(), nullptr);
    EXPECT_EQ(s.log.log_file.load(), nullptr);
}

TEST(TransportLog, LineFormsOfEachWriter) {
    sink_fixture s(true, true);
    // Without this the debug and trace calls below would write nothing.
    transport_log_set_level(&s.log, 8);
    transport_log_sev(&s.log, "a.cpp", 1, XCOMM_LOG_NOTICE, "sev %s\n", "n");
    transport_log_debug(&s.log, "b.cpp", 2, "dbg\n");
    transport_log_info(&s.log, "c.cpp", 3, "info\n");
    transport_log_detail(&s.log, "d.cpp", 4, "detail\n");
    transport_log_trace(&s.log, 1, "e.cpp", 5, "trace\n");

    const std::string ts = R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d)";
    const std::string file_expect =
        ts + " NOTICE \\[\\d+, \\(nil\\)\\] a\\.cpp:1 - sev n\n" + "DEBUG " + ts +
        " \\[\\d+, \\(nil\\)\\] b\\.cpp:2 - dbg\n" + "INFO " + ts + " - c\\.cpp:3 - info\n" +
        "INFO " + ts + " - d\\.cpp:4 - detail\n" + "TRC\\[01\\]-\\[\\d+, \\(nil\\)\\]: trace\n";
    // The match covers the whole text, so it also checks the order of the lines and that there are
    // no others.
    EXPECT_TRUE(std::regex_match(s.file_text(), std::regex(file_expect))) << s.file_text();

    // The console gets severity and debug lines headed, detail lines bare, no info or trace.
    const std::string con_expect = ts + " NOTICE \\[\\d+, \\(nil\\)\\] a\\.cpp:1 - sev n\n" +
                                   "DEBUG " + ts + " \\[\\d+, \\(nil\\)\\] b\\.cpp:2 - dbg\n" +
                                   "detail\n";
    EXPECT_TRUE(std::regex_match(s.console_text(), std::regex(con_expect))) << s.console_text();

    std::vector<int> levels;
    for (auto &l : s.lines)
        levels.push_back(l.level);
    // One level for each call above, in order. The detail line arrives as 7 like the debug line,
    // although the file heads it INFO.
    EXPECT_EQ(levels, (std::vector<int>{5, 7, 6, 7, 8}));
}

TEST(TransportLog, SwitchesGateDebugAndTrace) {
    sink_fixture s(false, true);
    // On a fresh sink both switches are off, so neither the callback nor the file receives
    // anything.
    transport_log_debug(&s.log, "f", 1, "off");
    transport_log_trace(&s.log, 1, "f", 1, "off");
    EXPECT_TRUE(s.lines.empty());
    EXPECT_EQ(s.file_text(), "");

    // Level 7 turns on debug alone; the detail switches and tracing need a higher level.
    transport_log_set_level(&s.log, 7);
    EXPECT_TRUE(s.log.debug);
    EXPECT_FALSE(s.log.xcomm_detail);
    EXPECT_EQ(s.log.trace_level, 0);

    transport_log_set_level(&s.log, 9);
    EXPECT_TRUE(s.log.xcomm_detail && s.log.dm_detail && s.log.mi_detail);
    // Even at level 9 a trace of depth 2 is dropped, while depth 1 passes.
    transport_log_trace(&s.log, 2, "f", 1, "too deep");
    EXPECT_TRUE(s.lines.empty());
    transport_log_trace(&s.log, 1, "f", 1, "shown");
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0].level, 8);
}

TEST(TransportLog, LongTextIsCutTo256BytesButTheCallbackGetsItWhole) {
    sink_fixture s(false, true);
    std::string text(600, 'z');
    transport_log_sev(&s.log, "g.cpp", 7, XCOMM_LOG_ERROR, "%s", text.c_str());
    // The limit includes the terminator, which leaves 255 characters, and the heading takes its
    // share of them.
    EXPECT_EQ(s.file_text().size(), 255u);
    ASSERT_EQ(s.lines.size(), 1u);
    // The callback receives the format and its arguments and does its own formatting, so the
    // file's limit does not apply to it.
    EXPECT_EQ(s.lines[0].text, text);
}

TEST(TransportLog, EachSessionSinkReachesOnlyItsOwnCallback) {
    sink_fixture a(false, false), b(false, false);
    transport_log_sev(&a.log, "s", 1, XCOMM_LOG_ERROR, "to a");
    transport_log_sev(&b.log, "s", 1, XCOMM_LOG_ERROR, "to b");
    ASSERT_EQ(a.lines.size(), 1u);
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(a.lines[0].text, "to a");
    EXPECT_EQ(b.lines[0].text, "to b");
}

TEST(TransportLog, DefaultSinkFallsBackToStandardOutputOnce) {
    // This sink is shared by the whole process, so the test depends on no earlier one having
    // attached a stream or callback to it.
    transport_log_t *def = transport_log_default();
    // Capturing has to begin before the log call, or the line would go to the real output and out
    // would be empty.
    testing::internal::CaptureStdout();
    xcomm_log_sev("h.cpp", 9, XCOMM_LOG_WARNING, "fallback\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(def->log_file.load(), stdout);
    // Console and file are the same stream here: the line must appear once.
    EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
    // The first and last positions agree when the word occurs once; a second copy would move the
    // last one.
    EXPECT_EQ(out.find("fallback"), out.rfind("fallback")) << out;
}

} // namespace
