// VFST tags and their text, the frame-free conversions, the session checks and a file's
// last-write time.
#include "vfst/vfst2_session.h"

#include "tests/support/testsupport.h"
#include "tests/vfst/vfst2_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

using vfst2_test::outcome;
using vfst2_test::run;
using vfst2_test::take;

// Checks the calls that turn tags into text and back, then the session checks and the file time,
// mostly through tables that pair a call with its expected status and message. The rows of a table
// work on shared variables, so a later row sees what an earlier one wrote, and the checks after
// the table read what the last successful rows left behind. In this first test the tag is written
// out as text before the parsing rows overwrite it. Both tests initialize the library first and
// finalize it after their last call.
TEST(Vfst2Session, TagsAndTheirText) {
    // A tag is a length byte followed by its bytes, so 32 bytes take 64 hexadecimal digits and
    // byte i sits at tag[1 + i]: the last is 0xA0 + 31 = 0xBF at tag[32]. The text buffer is 80
    // bytes filled with '#', so that a write past the 64 digits would show at text[64].
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_tag_t *big = nullptr;
        EXPECT_EQ(vfst2_tag_create(&big, 255, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(big[0], 255);
        EXPECT_EQ(vfst2_tag_destroy(big, nullptr), VFST2_SUCCESS);
        vfst2_tag_t *tag = nullptr;
        ASSERT_EQ(vfst2_tag_create(&tag, 32, nullptr), VFST2_SUCCESS);
        for (int i = 0; i < 32; i++)
            tag[1 + i] = uint8_t(0xA0 + i);
        char text[80];
        std::memset(text, '#', sizeof text);
        const std::string upper =
            "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";
        std::string lower = upper;
        for (char &c : lower)
            c = char(std::tolower(c));
        vfst2_test::expect_rows({
            {"a tag of 256 bytes",
             [&](char **m) {
                 // The refused length creates no tag to destroy, so t can stay local to the row.
                 // 256 is the first length that the single length byte can't hold; 255 is accepted
                 // above.
                 vfst2_tag_t *t = nullptr;
                 return vfst2_tag_create(&t, 256, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_tag_create() failed: Tag length too large, maximum 255 bytes, 256 requested."},
            {"text into 63 bytes", [&](char **m) { return vfst2_tag_to_ascii(tag, text, 63, m); },
             VFST2_INVALID_ARGUMENT,
             "vfst2_tag_to_ascii() failed: ASCII output buffer too short, require at least 64 "
             "bytes."},
            {"text into 64 bytes", [&](char **m) { return vfst2_tag_to_ascii(tag, text, 64, m); },
             VFST2_SUCCESS, "<none>"},
            {"63 characters",
             [&](char **m) { return vfst2_ascii_to_tag(upper.c_str(), 63, tag, m); },
             VFST2_INVALID_ARGUMENT,
             "vfst2_ascii_to_tag() failed: Input length too short, require 64 bytes."},
            {"65 characters",
             [&](char **m) { return vfst2_ascii_to_tag((upper + "0").c_str(), 65, tag, m); },
             VFST2_INVALID_ARGUMENT,
             "vfst2_ascii_to_tag() failed: Input length too long, require 64 bytes."},
            {"a letter past f",
             [&](char **m) {
                 std::string bad = upper;
                 // Index 10 is the high digit of the sixth byte, an 'A' in the original text. The
                 // replacement keeps the length at 64, so the call gets past both length checks
                 // and fails on the digit itself; 'g' is the first letter that isn't a hexadecimal
                 // digit.
                 bad[10] = 'g';
                 return vfst2_ascii_to_tag(bad.c_str(), 64, tag, m);
             },
             VFST2_INVALID_ARGUMENT,
             "vfst2_ascii_to_tag() failed: Value must consist only of hexadecimal digits."},
            {"lower case", [&](char **m) { return vfst2_ascii_to_tag(lower.c_str(), 64, tag, m); },
             VFST2_SUCCESS, "<none>"},
            {"upper case", [&](char **m) { return vfst2_ascii_to_tag(upper.c_str(), 64, tag, m); },
             VFST2_SUCCESS, "<none>"},
            {"no tag", [&](char **m) { return vfst2_tag_to_ascii(nullptr, text, 64, m); },
             VFST2_INVALID_ARGUMENT, "vfst2_tag_to_ascii() failed: Parameter \"p_tag\" is NULL."},
        });
        EXPECT_EQ(std::string(text, 64), upper);
        EXPECT_EQ(text[64], '#') << "no NUL after the text";
        EXPECT_EQ(tag[1], 0xA0);
        EXPECT_EQ(tag[32], 0xBF) << "both cases read alike";
        // Without a frame: unusable input gives zero bytes, a short buffer a zero buffer.
        vfst2_ascii_to_tag_bytes("zz", 2, tag);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(tag + 1), 32), std::string(32, '\0'));
        tag[1] = 0x5A;
        vfst2_tag_bytes_to_ascii(tag, text, 10);
        EXPECT_EQ(std::string(text, 10), std::string(10, '\0'));
        EXPECT_EQ(vfst2_tag_destroy(tag, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

// The forged session is a zeroed structure that no create call made: its pointer isn't NULL, so it
// has to be refused for its content, with a message of its own. The missing path lies in the fresh
// directory and is not created.
TEST(Vfst2Session, SessionChecksAndFileTimes) {
    // The temporary ofstream closes at the end of its statement, so the byte is written out before
    // the file's time is first read. The row that reads the time comes last, which means that
    // first holds its result whatever the failing rows did with it. The second reading then has to
    // match it exactly.
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        korvane_test::TempDir dir;
        const std::string file = dir.path() + "/data", missing = dir.path() + "/missing";
        std::ofstream(file) << "x";
        vfst2_session_t forged{};
        int64_t first = 0, second = 0;
        vfst2_test::expect_rows({
            {"a NULL session", [&](char **m) { return vfst2_session_start(nullptr, 0, 0, m); },
             VFST2_INVALID_SESSION, "vfst2_session_start() failed: Invalid NULL session."},
            {"a forged session", [&](char **m) { return vfst2_session_destroy(&forged, 0, 0, m); },
             VFST2_INVALID_SESSION, "vfst2_session_destroy() failed: Corrupted VFST session."},
            {"the time of a missing file",
             [&](char **m) { return vfst2_get_file_mtime(missing.c_str(), &first, m); },
             VFST2_FILE_IO_ERROR, "Cannot stat file \"" + missing + "\"."},
            {"no file name", [&](char **m) { return vfst2_get_file_mtime(nullptr, &first, m); },
             VFST2_INVALID_ARGUMENT, "filename must not be NULL."},
            {"the time of a file",
             [&](char **m) { return vfst2_get_file_mtime(file.c_str(), &first, m); }, VFST2_SUCCESS,
             "<none>"},
        });
        EXPECT_EQ(vfst2_get_file_mtime(file.c_str(), &second, nullptr), VFST2_SUCCESS);
        EXPECT_EQ(first, second) << "an unchanged file keeps its time";
        EXPECT_NE(first, VFST2_NO_FILE_TIME);
        EXPECT_GT(first, 0);
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

} // namespace
