// Output streams: fan-out in attachment order, byte counts, line writes as two writes, the
// big-endian word, the stack and heap formatting paths, attach and detach rules, flushers.
#include "utility/core/zr_file.h"
#include "utility/core/zr_o_stream.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Attaches targets to an output stream and compares what reaches them with what was written. A
// target is a pointer with a write and an optional flush callback; here it is a recorder that
// keeps every write as its own string, a rope or a file. The stream hands each write to its
// attachments and keeps one running byte count. Targets are found again by their pointer when they
// are detached, and ropes and files are closed only after the stream has let go of them.
struct recorder {
    std::vector<std::string> writes;
    int flushes = 0;
};

void record_write(void *target, const void *bytes, uint32_t n) {
    // Copies exactly n bytes, so the bytes stay valid after the call and a zero byte does not cut
    // the write short.
    static_cast<recorder *>(target)->writes.emplace_back(static_cast<const char *>(bytes), n);
}

void record_flush(void *target) {
    ++static_cast<recorder *>(target)->flushes;
}

TEST(ZrOStream, WritesReachEveryTargetInOrderAndAreCounted) {
    zr_o_stream_t *s = zr_o_stream_create();
    zr_o_stream_write(s, "abc", 3); // no attachments: only counted
    EXPECT_EQ(zr_o_stream_bytes_written(s), 3u);
    recorder r;
    zr_rope_t *rope = zr_rope_create(nullptr);
    os_att(s, &r, record_write, record_flush);
    zr_o_stream_attach_rope(s, rope);
    // A length of 0 reaches no target at all; the recorder would otherwise hold an empty string.
    zr_o_stream_write(s, "x", 0);
    EXPECT_TRUE(r.writes.empty());
    zr_o_stream_write_line(s, "line");
    EXPECT_EQ(r.writes, (std::vector<std::string>{"line", "\n"}));
    zr_o_stream_write_u32_be(s, 0x01020304);
    // The most significant byte comes first whatever the byte order of the machine.
    EXPECT_EQ(r.writes.back(), std::string("\x01\x02\x03\x04", 4));
    zr_o_stream_write_format_line(s, "<%s>", "v");
    zr_o_stream_write_text(s, "t");
    EXPECT_EQ(std::string(zr_rope_text(rope), zr_rope_length(rope)),
              std::string("line\n\x01\x02\x03\x04<v>\nt", 14));
    // Counted once per write, not once per target: 3 before anything was attached, 5 for the line
    // with its newline, 4 for the word, 4 for the formatted line and 1 for the text.
    EXPECT_EQ(zr_o_stream_bytes_written(s), 3u + 5 + 4 + 4 + 1);
    zr_o_stream_flush(s);
    EXPECT_EQ(r.flushes, 1);
    os_det(s, &r);
    os_det(s, rope);
    zr_o_stream_destroy(s);
    zr_rope_destroy(rope);
}

TEST(ZrOStream, PrintfAtTheStackBufferBoundary) {
    // With its terminator, a text of 1023 characters fills 1024 bytes, and one of 1024 no longer
    // fits in that. 5000 is far beyond. In each case the target must see one whole write, not
    // pieces.
    for (size_t length : {1023u, 1024u, 5000u}) {
        zr_o_stream_t *s = zr_o_stream_create();
        recorder r;
        os_att(s, &r, record_write, nullptr);
        std::string text(length, 'p');
        zr_o_stream_printf(s, "%s", text.c_str());
        ASSERT_EQ(r.writes.size(), 1u);
        EXPECT_EQ(r.writes[0], text) << length;
        zr_o_stream_destroy(s);
    }
}

TEST(ZrOStream, TwiceAttachedRopeAndDetachRules) {
    zr_test::assert_capture capture;
    zr_o_stream_t *s = zr_o_stream_create();
    zr_rope_t *rope = zr_rope_create(nullptr);
    zr_o_stream_attach_rope(s, rope);
    // The same rope may be attached twice, and it then receives every write twice. Each detach
    // removes one of the two attachments, so the third detach is the one that asserts.
    zr_o_stream_attach_rope(s, rope);
    zr_o_stream_write_text(s, "ab");
    EXPECT_STREQ(zr_rope_text(rope), "abab");
    os_det(s, rope);
    zr_o_stream_write_text(s, "c");
    EXPECT_STREQ(zr_rope_text(rope), "ababc");
    os_det(s, rope);
    EXPECT_EQ(capture.count(), 0u);
    os_det(s, rope);
    EXPECT_EQ(capture.only(), "os_det: Argument object is not attached.");
    capture.clear();
    os_att(s, s, record_write, nullptr);
    EXPECT_EQ(capture.only(), "os_att: Attempted to connect an output stream to itself.");
    capture.clear();
    zr_o_stream_write_text(s, nullptr);
    EXPECT_EQ(capture.only(), "NULL string!");
    zr_o_stream_destroy(s);
    zr_rope_destroy(rope);
}

TEST(ZrOStream, FileAttachmentWritesThroughTheFilePackage) {
    korvane_test::TempDir dir("zr_o_stream");
    std::string name = dir.file("out.txt");
    zr_file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, name.c_str(), FILE_WRITE_ONLY | FILE_CREATE | FILE_TEXT), nullptr);
    zr_o_stream_t *s = zr_o_stream_create();
    zr_o_stream_attach_file(s, f);
    zr_o_stream_write_line(s, "one");
    zr_o_stream_printf(s, "%d\n", 2);
    zr_o_stream_flush(s);
    // The order matters: flush, detach, destroy the stream, then close the file, so that the
    // stream never holds a file that is already closed.
    os_det(s, f);
    zr_o_stream_destroy(s);
    ASSERT_EQ(file_close(f), nullptr);
    // Opened as binary so that the line ends are read as stored. The file was opened with
    // FILE_TEXT, which turns each newline into a carriage return and a newline.
    std::ifstream in(name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "one\r\n2\r\n");
}

} // namespace
