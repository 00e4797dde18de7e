// Engine logs: levels and tags, sink minimums, headers, the folding of repeated messages on the
// stream and file sinks, child names, the event-log sink, tuple texts.
#include "utility/core/zr_file.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_o_stream.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Writes messages to logs and compares the exact text that reaches a rope, a file or the captured
// events. The fixture joins a log to a rope through a stream, and text() takes out what has
// gathered there, so each expectation sees just the output since the last call. The folding state
// lives in the log, not in the rope: repeats held back appear after a flush, another message, the
// repeat limit or the destroy of the log.
struct LogTest : ::testing::Test {
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *out = zr_rope_create(nullptr);
    zr_diag_tuple_t counters = {};
    zr_log_t *log = nullptr;

    void SetUp() override {
        zr_o_stream_attach_rope(stream, out);
        log = zr_log_create(&counters, nullptr, stream);
        ASSERT_NE(log, nullptr);
    }
    void TearDown() override {
        // The log goes first, since destroying it can still write held-back repeats to the stream,
        // and the stream goes before the rope it feeds. The test for null covers a SetUp that
        // failed to create the log.
        if (log != nullptr)
            zr_log_destroy(log);
        zr_o_stream_destroy(stream);
        zr_rope_destroy(out);
    }
    std::string text() {
        std::string t(zr_rope_text(out), zr_rope_length(out));
        // Emptying the rope leaves the log's memory of its last message alone, so a repeat is
        // still held back after a call of text().
        zr_rope_clear(out);
        return t;
    }
};

TEST_F(LogTest, MinimumLevelTagsAndCounting) {
    zr_log_write(log, ZR_LOG_WARNING, nullptr, nullptr, 0, "silent by default");
    EXPECT_EQ(text(), "");
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_INFORMATION);
    zr_log_write(log, ZR_LOG_INFORMATION, nullptr, nullptr, 0, "info %d", 1);
    zr_log_write(log, ZR_LOG_DEBUG, nullptr, nullptr, 0, "debug");
    // Silence is no level to write at: the message is dropped although the sink is open.
    zr_log_write(log, ZR_LOG_SILENCE, nullptr, nullptr, 0, "never");
    EXPECT_EQ(text(), "I: info 1\n");
    EXPECT_EQ(counters.user1, 1u);
    EXPECT_EQ(counters.warnings, 1u); // counted although no sink wrote it
    char tuple[ZR_DIAG_TUPLE_TEXT_SIZE];
    // Counters at zero are left out. The information message shows as X1 and the warning as W1;
    // the debug and silence messages add nothing.
    EXPECT_STREQ(dg_tup(&counters, tuple), "(W1,X1)");
}

TEST_F(LogTest, HeaderPiecesByFlag) {
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
    struct row {
        uint16_t flags;
        const char *file;
        const char *expected;
    };
    // 0x20 gives the level tag, 0x02 the function, 0x04 the file and 0x08 the line. File and line
    // together share one colon group, and a null file leaves the line number alone. 0x3E sets all
    // five bits and so fixes the order of the pieces.
    const row rows[] = {
        {0x00, "f.c", "m\n"},
        {0x20, "f.c", "E: m\n"},
        {0x10, "f.c", "0: m\n"},
        {0x02, "f.c", "fn: m\n"},
        {0x04, "f.c", "f.c: m\n"},
        {0x08, "f.c", "12: m\n"},
        {0x0C, "f.c", "f.c:12: m\n"},
        {0x0C, nullptr, "12: m\n"},
        {0x3E, "f.c", "E: 0: fn: f.c:12: m\n"},
    };
    for (const row &r : rows) {
        log->stream_flags = r.flags;
        // Each row writes the same "m" at the same level. Without forgetting the last message, the
        // second row would be held back as a repeat and its text would be empty.
        log->stream_last_message[0] = '\0';
        zr_log_write(log, ZR_LOG_ERROR, r.file, "fn", 12, "m");
        EXPECT_EQ(text(), r.expected) << std::hex << r.flags;
    }
    // 0x40 adds the time in front of the tag, which is 0x20.
    log->stream_flags = 0x60;
    zr_log_write(log, ZR_LOG_ERROR, nullptr, nullptr, 0, "stamped");
    std::string stamped = text();
    // "YYYYMMDD HH:MM:SS.mmm " then the tag and the message.
    ASSERT_EQ(stamped.size(), 22u + 11u) << stamped;
    EXPECT_EQ(stamped.substr(8, 1), " ");
    EXPECT_EQ(stamped.substr(22), "E: stamped\n");
}

TEST_F(LogTest, FiveIdenticalMessagesFoldIntoALineALineAndASummary) {
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
    // The first message is written at once and the other four are held back.
    for (int i = 0; i < 5; ++i)
        zr_log_write(log, ZR_LOG_WARNING, nullptr, nullptr, 0, "same");
    EXPECT_EQ(text(), "W: same\n");
    // The flush settles the four held repeats: one as a plain line, the remaining three in the
    // summary.
    zr_log_flush(log, false);
    EXPECT_EQ(text(), "W: same\nW: The last message was repeated 3 times.\n");

    struct row {
        int copies;
        const char *expected;
    };
    // One or two held repeats come out as plain lines, because a summary would save nothing. With
    // 4 copies three are held, giving one line and a summary of 2. The differing message forces
    // them out before its own line.
    const row rows[] = {
        {2, "W: x\nW: x\nW: other\n"},
        {3, "W: x\nW: x\nW: x\nW: other\n"},
        {4, "W: x\nW: x\nW: The last message was repeated 2 times.\nW: other\n"},
    };
    for (const row &r : rows) {
        for (int i = 0; i < r.copies; ++i)
            zr_log_write(log, ZR_LOG_WARNING, nullptr, nullptr, 0, "x");
        zr_log_write(log, ZR_LOG_WARNING, nullptr, nullptr, 0, "other");
        EXPECT_EQ(text(), r.expected) << r.copies;
        zr_log_write(log, ZR_LOG_ERROR, nullptr, nullptr, 0, "reset"); // another message
        text();
    }
    // The same text at another level is another message.
    zr_log_write(log, ZR_LOG_ERROR, nullptr, nullptr, 0, "reset");
    // The loop already ended on this error text, so the error just above is held as a repeat. The
    // change of level writes it out, followed by the warning.
    zr_log_write(log, ZR_LOG_WARNING, nullptr, nullptr, 0, "reset");
    zr_log_flush(log, false);
    EXPECT_EQ(text(), "E: reset\nW: reset\n");
}

TEST_F(LogTest, TheRepeatLimitWritesAtOnce) {
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
    log->repeat_limit = 10; // the same rule as at 1,000,000, reached sooner
    // Eleven messages: the first is written, the next ten are repeats. The tenth repeat reaches
    // the limit and writes one line and a summary of the other 9 with no flush, so the flush
    // afterwards finds nothing left.
    for (int i = 0; i <= 10; ++i)
        zr_log_write(log, ZR_LOG_NOTICE, nullptr, nullptr, 0, "again");
    EXPECT_EQ(text(), "N: again\nN: again\nN: The last message was repeated 9 times.\n");
    zr_log_flush(log, false);
    EXPECT_EQ(text(), "");
}

TEST_F(LogTest, ChildrenShareSinksAndNameTheirLines) {
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_INFORMATION);
    zr_log_t *pool = zr_log_create_child(log, "pool");
    zr_log_t *x = zr_log_create_child(pool, "%s", "x");
    // A child's name includes its parent's, joined by a blank, and is put between the tag and the
    // message.
    EXPECT_STREQ(zr_rope_text(x->child_name), "pool x");
    EXPECT_EQ(pool->children, 1u);
    zr_log_write(x, ZR_LOG_ERROR, nullptr, nullptr, 0, "deep");
    EXPECT_EQ(text(), "E: pool x deep\n");
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_FATAL); // reaches the descendants
    zr_log_write(x, ZR_LOG_ERROR, nullptr, nullptr, 0, "dropped");
    EXPECT_EQ(text(), "");
    // Both errors count, the dropped one too: counting does not depend on a sink's minimum.
    EXPECT_EQ(counters.errors, 2u); // the children count into the creator's tuple

    zr_test::assert_capture capture;
    // Refused while x exists: the assertion is raised and pool stays usable, so it can be
    // destroyed properly below.
    zr_log_destroy_child(pool);
    EXPECT_EQ(capture.only(), "Log still has children.");
    capture.clear();
    // A child must go through zr_log_destroy_child; this call raises the assertion and leaves x
    // alive.
    zr_log_destroy(x);
    EXPECT_EQ(capture.only(), "Trying to destroy child log.");
    capture.clear();
    // Descendants first: once x is gone pool has no children, and the creator's count returns to
    // 0.
    zr_log_destroy_child(x);
    zr_log_destroy_child(pool);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(log->children, 0u);
}

TEST_F(LogTest, LevelSettersNamesAndMisuse) {
    zr_test::assert_capture capture;
    zr_log_set_level_one(log, ZR_LOG_SINK_FILE, ZR_LOG_ERROR);
    EXPECT_EQ(log->file_minimum, ZR_LOG_ERROR);
    zr_log_set_level_one(log, ZR_LOG_SINK_FILE, 12);
    EXPECT_EQ(capture.only(), "Unknown log level specified.");
    capture.clear();
    zr_log_set_level_one(log, 6, 3);
    EXPECT_EQ(capture.only(), "Unknown log facility specified.");
    capture.clear();
    // Names match in either case, and an unknown one gives ZR_LOG_NO_LEVEL without an assertion,
    // unlike an unknown level number.
    EXPECT_EQ(zr_log_level_from_name("warning"), ZR_LOG_WARNING);
    EXPECT_EQ(zr_log_level_from_name("DEBUG_2"), ZR_LOG_DEBUG_2);
    EXPECT_EQ(zr_log_level_from_name("loud"), ZR_LOG_NO_LEVEL);
    EXPECT_STREQ(zr_log_level_name(ZR_LOG_SEVERE), "Severe");
    EXPECT_STREQ(zr_low_log_level_tag(ZR_LOG_DEBUG_1), "D1");
    EXPECT_EQ(zr_low_log_event_type(ZR_LOG_WARNING), ZR_EVENT_TYPE_WARNING);
    EXPECT_EQ(zr_low_log_event_type(ZR_LOG_NOTICE), ZR_EVENT_TYPE_INFORMATION);
    EXPECT_EQ(capture.count(), 0u);
    zr_log_level_name(12);
    EXPECT_EQ(capture.only(), "Unknown log level.");
}

TEST_F(LogTest, ErrorStacksAsOneMessage) {
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
    zr_errstack_t *e = zr_errstack_create(7, "inner");
    zr_errstack_add(e, "outer");
    // The text added last comes first, so "outer" stands before "inner". Both calls leave the
    // stack to the caller, who destroys it at the end.
    zr_log_errstack(log, ZR_LOG_ERROR, nullptr, nullptr, 0, e);
    zr_log_write_with_errstack(log, ZR_LOG_SEVERE, e, nullptr, nullptr, 0, "Store %s failed.", "s");
    EXPECT_EQ(text(), "E: outer inner\nS: Store s failed. Error: outer inner\n");
    zr_errstack_destroy(e);
}

TEST(ZrLog, EventSinkWritesUnderTheSourceNameWithoutTagOrTime) {
    zr_test::event_capture events;
    zr_log_t *log = zr_log_create(nullptr, "Vollerand", nullptr);
    zr_log_set_level(log, ZR_LOG_SINK_EVENT, ZR_LOG_WARNING);
    // Less severe than the sink's minimum, so exactly one event is expected.
    zr_log_write(log, ZR_LOG_NOTICE, nullptr, nullptr, 0, "below");
    zr_log_write(log, ZR_LOG_ERROR, "f.c", "fn", 3, "disk %s", "full");
    std::vector<zr_test::event> all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].level, ZR_LOG_ERROR);
    EXPECT_EQ(all[0].source, "Vollerand");
    EXPECT_EQ(all[0].text, "E: disk full"); // flags 0x61 less tag and time: the child name only
    // Takes level and source name directly and needs no log, so no minimum applies.
    zr_low_log_event(ZR_LOG_WARNING, "Vollerand", "high water %u", 73727u);
    EXPECT_EQ(events.all().back().text, "W: high water 73727");
    zr_log_destroy(log);
}

TEST(ZrLog, FileSinkFoldsWithItsOwnStateAndCutsLines) {
    korvane_test::TempDir dir("zr_log");
    std::string name = dir.file("log.txt");
    zr_log_t *log = zr_log_create(nullptr, nullptr, nullptr);
    ASSERT_EQ(file_open(&log->file, name.c_str(), FILE_WRITE_ONLY | FILE_CREATE | FILE_BINARY),
              nullptr);
    // Set by hand to keep the tag but no time stamp, which would make the file's text differ from
    // run to run.
    log->file_flags = 0x21;
    zr_log_set_level(log, ZR_LOG_SINK_FILE, ZR_LOG_DEBUG_3);
    for (int i = 0; i < 4; ++i)
        zr_log_write(log, ZR_LOG_ERROR, nullptr, nullptr, 0, "%s", std::string(600, 'L').c_str());
    zr_log_destroy(log); // writes the held-back repeats and closes the file
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // The tag's 3 characters, 508 of the message and the line end make 512; the other 92 of the
    // 600 are cut. Of the four messages three are held back, hence a second full line and a
    // summary of 2. Cutting does not keep them from counting as repeats.
    std::string line = "E: " + std::string(508, 'L') + "\n";
    EXPECT_EQ(s.str(), line + line + "E: The last message was repeated 2 times.\n");
}

TEST(ZrDiagTuple, TextFormAndParse) {
    zr_diag_tuple_t t = {};
    char text[ZR_DIAG_TUPLE_TEXT_SIZE];
    EXPECT_STREQ(dg_tup(&t, text), "()");
    t.warnings = 3;
    t.errors = 1;
    EXPECT_STREQ(dg_tup(&t, text), "(W3,E1)");
    zr_diag_tuple_t all = {4294967295u, 4294967295u, 4294967295u, 4294967295u,
                           4294967295u, 4294967295u, 4294967295u, 4294967295u};
    // The longest possible text: eight counters of one letter and ten digits make 88, seven commas
    // and two brackets 9 more. The ending zero is the 98th byte.
    EXPECT_EQ(strlen(dg_tup(&all, text)), 97u); // fits the 98-byte buffer

    struct row {
        const char *text;
        bool valid;
    };
    // The parser takes only the form that dg_tup writes: letters in their fixed order and once
    // each, no leading zero, nothing after the bracket, and a number that fits 32 bits, so
    // 4294967296 is refused.
    const row rows[] = {
        {"()", true},     {"(W3,E1)", true}, {"(Z1)", true},     {"(E1,W3)", false},
        {"(W03)", false}, {"(W3)x", false},  {"(W1,W2)", false}, {"(W4294967296)", false},
        {"(W3", false},   {"", false},       {"(W)", false},     {"(Q1)", false},
    };
    for (const row &r : rows) {
        zr_diag_tuple_t parsed;
        EXPECT_EQ(zr_diag_tuple_parse(&parsed, r.text), r.valid) << r.text;
    }
    zr_diag_tuple_t parsed;
    // Goes through text and back with all eight counters at their maximum, so a swapped or
    // shortened one would show in the byte comparison.
    ASSERT_TRUE(zr_diag_tuple_parse(&parsed, dg_tup(&all, text)));
    EXPECT_EQ(memcmp(&parsed, &all, sizeof all), 0);
    zr_diag_tuple_t *sum = zr_diag_tuple_create();
    zr_diag_tuple_add(sum, &t);
    zr_diag_tuple_add(sum, &t);
    // Twice (W3,E1), which also shows that a created tuple starts at zero.
    EXPECT_STREQ(dg_tup(sum, text), "(W6,E2)");
    zr_diag_tuple_destroy(sum);
}

} // namespace
