// VFST statuses, their names and the status of each error-stack code.
#include "vfst/vfst2_frame.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

// Checks how error codes become statuses, statuses become names, and error stacks become messages
// for the caller. The expected values stand in tables in this file, so a change to a mapping has
// to be made here as well. A code is converted both directly and inside an error stack, and the
// two results must agree. Messages come back through a pointer that the caller passes in and later
// releases with vfst2_free; a caller that passes NULL gets the status alone.
struct named_status {
    vfst2_status_t status;
    // Names don't identify a status: "File Input/Output error" belongs to six of them and "VFST
    // Input/Output error" to three. The comparison is exact, including the full stop that some
    // names end with.
    const char *name;
};

// Transcribed from the table of the 71 statuses.
const named_status statuses[] = {
    {0x00000000, "Success"},
    {0x007BB498, "Network error"},
    {0x00A8F065, "General error"},
    {0x00DE7404, "Multiple concurrent access detected"},
    {0x014BC843, "Invalid session"},
    {0x014E34CD, "Out of disk space accessing file"},
    {0x014E7ACA, "VFST out of disk space"},
    {0x0161E59C, "Operation timed out."},
    {0x01C164DE, "VFST Input/Output error"},
    {0x023323C4, "VFST Input/Output error"},
    {0x026D62D7, "Out of resources"},
    {0x02D21900, "Network busy"},
    {0x02E44D64, "VFST version too old"},
    {0x033CA7FB, "Operation is temporarily unavailable."},
    {0x03570080, "VFST is full"},
    {0x03A03F04, "Handle is closed."},
    {0x03B89EE8, "VFST version too new"},
    {0x03BDFF60, "Feature unsupported"},
    {0x03FB942F, "VFST corrupt"},
    {0x04961EBC, "Hardware error"},
    {0x056D2D9F, "VFST not found"},
    {0x057D17F2, "Attempt to replicate beyond end of file."},
    {0x057F5281, "Initialization failure"},
    {0x06806CA1, "File Input/Output error"},
    {0x06A4AE82, "Network connection rejected"},
    {0x06CA3268, "Operation in error"},
    {0x06E4BEE8, "VFST out of disk space"},
    {0x07203E55, "File Input/Output error"},
    {0x0752D529, "Data corruption detected"},
    {0x0762569F, "Invalid security method"},
    {0x07B500FA, "Network protocol error"},
    {0x0822435E, "Bad directory specification"},
    {0x08262B8D, "Data in shared memory buffer changed while being stored."},
    {0x088447AB, "Operation already started"},
    {0x08853DB5, "Invalid argument"},
    {0x0899674A, "Previous internal error"},
    {0x093CA3D7, "Handle is not connected"},
    {0x096AF4AD, "File changed while being read."},
    {0x096C29AB, "Invalid network password"},
    {0x09724406, "File Input/Output error"},
    {0x09AEDF10, "File Input/Output error"},
    {0x09B96A8A, "Handle is still connected"},
    {0x09D80EF8, "Error loading dynamically linked library"},
    {0x09E7552D, "Operation cancelled"},
    {0x0A1C21E6, "API not initialized"},
    {0x0A6CA85F, "Invalid tag format"},
    {0x0AA9A7B7, "VFST Input/Output error"},
    {0x0ABBFB4B, "Already called"},
    {0x0ACF4461, "File Input/Output error"},
    {0x0B03481D, "Handles still allocated"},
    {0x0B315FAF, "Matched or newly stored BLOB data is corrupt."},
    {0x0B7AB478, "Location exists"},
    {0x0B81B927, "Invalid network argument"},
    {0x0C18A87D, "Hash collision detected"},
    {0x0C59ABCF, "VFST open error"},
    {0x0CCCB381, "Virtual server disabled"},
    {0x0CFA5328, "Location not found"},
    {0x0D361465, "Operation not started"},
    {0x0D9DB649, "Unknown error"},
    {0x0DA39414, "Bad settings"},
    {0x0DAB673F, "Busy"},
    {0x0DC3899C, "Operation currently in use"},
    {0x0E80B2B3, "BLOB not found"},
    {0x0E89ADA3, "Bad schema file"},
    {0x0E8EBF0D, "File Input/Output error"},
    {0x0EDDBF1F, "Session error"},
    {0x0EF751E4, "Internal error"},
    {0x0F561F5C, "Parsed blocklets lost"},
    {0x0F595427, "Invalid handle"},
    {0x0F9A52B2, "API already initialized"},
    {0x0FE07465, "Out of memory"},
};

TEST(Vfst2Status, EveryStatusHasItsName) {
    // A row lost from the table would otherwise go unnoticed, since the loop checks what is listed
    // and nothing else.
    ASSERT_EQ(sizeof statuses / sizeof statuses[0], 71u);
    std::set<vfst2_status_t> distinct;
    for (const named_status &s : statuses) {
        EXPECT_STREQ(vfst2_status_name(s.status), s.name) << std::hex << s.status;
        // The listed statuses stay below 0x10000000, which leaves the top hexadecimal digit zero.
        EXPECT_LT(s.status, 0x10000000u);
        distinct.insert(s.status);
    }
    // A status entered twice would pass the name check both times; the set then holds fewer than
    // 71 entries and shows it.
    EXPECT_EQ(distinct.size(), 71u);
    // The samples lie just above Success, just above Internal error (0x0EF751E4), at the first
    // value past the range and at the 32-bit maximum. The fallback text is also the name of the
    // listed status 0x0D9DB649, so the name alone doesn't tell whether a status is known.
    for (vfst2_status_t unlisted : {0x00000001u, 0x0EF751E5u, 0x10000000u, 0xFFFFFFFFu})
        EXPECT_STREQ(vfst2_status_name(unlisted), "Unknown error");
}

// Several codes may share one status: 10006, 10009, 10013 and 50010 all give 0x026D62D7. The last
// rows hold codes outside the mapping, such as 18 and 50012, which must fall back to the unknown
// error rather than to success.
TEST(Vfst2Status, ErrorStacksBecomeStatusesAndMessages) {
    struct row {
        uint32_t code;
        vfst2_status_t status;
    };
    // Transcribed from the code table; 0 and 13 hand back a message, so they are failures.
    const row rows[] = {
        {0, 0x0EF751E4},
        {13, 0x0EF751E4},
        {1, 0x0EF751E4},
        {10000, 0x0EF751E4},
        {50009, 0x0EF751E4},
        {2, 0x0B7AB478},
        {50006, 0x0B7AB478},
        {3, 0x0CFA5328},
        {50005, 0x0CFA5328},
        {4, 0x0822435E},
        {5, 0x0E80B2B3},
        {6, 0x0752D529},
        {7, 0x03BDFF60},
        {50008, 0x03BDFF60},
        {8, 0x08853DB5},
        {50002, 0x08853DB5},
        {50003, 0x08853DB5},
        {9, 0x0DA39414},
        {10, 0x0DA39414},
        {10011, 0x0DA39414},
        {10033, 0x0DA39414},
        {11, 0x07203E55},
        {12, 0x0C18A87D},
        {14, 0x096AF4AD},
        {15, 0x057D17F2},
        {16, 0x08262B8D},
        {17, 0x033CA7FB},
        {10001, 0x03FB942F},
        {10002, 0x00DE7404},
        {10003, 0x056D2D9F},
        {10004, 0x03B89EE8},
        {10005, 0x02E44D64},
        {10006, 0x026D62D7},
        {10009, 0x026D62D7},
        {10013, 0x026D62D7},
        {50010, 0x026D62D7},
        {10007, 0x023323C4},
        {10008, 0x0FE07465},
        {10010, 0x0EDDBF1F},
        {10012, 0x0A6CA85F},
        {10018, 0x0A6CA85F},
        {10014, 0x06E4BEE8},
        {50007, 0x06E4BEE8},
        {10015, 0x014E34CD},
        {10016, 0x03570080},
        {10017, 0x09E7552D},
        {10019, 0x0DAB673F},
        {10020, 0x04961EBC},
        {10021, 0x007BB498},
        {10029, 0x007BB498},
        {50004, 0x007BB498},
        {10022, 0x07B500FA},
        {10031, 0x07B500FA},
        {10023, 0x02D21900},
        {10024, 0x06A4AE82},
        {10025, 0x0CCCB381},
        {10026, 0x0B81B927},
        {10027, 0x096C29AB},
        {10028, 0x0762569F},
        {10032, 0x0161E59C},
        {50000, 0x00A8F065},
        {50011, 0x00A8F065},
        {50001, 0x09D80EF8},
        {18, VFST2_UNKNOWN_ERROR},
        {10030, VFST2_UNKNOWN_ERROR},
        {50012, VFST2_UNKNOWN_ERROR},
        {0xFFFFFFFF, VFST2_UNKNOWN_ERROR},
    };
    for (const row &r : rows) {
        EXPECT_EQ(vfst2_internal_to_status(r.code), r.status) << r.code;
        // Two lines are needed to show the order of the message: the line added last comes first,
        // behind the function name, and the older one follows, indented by five spaces. The status
        // comes from the code given here, not from the text.
        zr_errstack_t *error = zr_errstack_create(r.code, "First line.");
        zr_errstack_add(error, "Second line.");
        char *message = nullptr;
        EXPECT_EQ(vfst2_errstack_to_status(error, "vfst2_open", &message), r.status) << r.code;
        ASSERT_NE(message, nullptr);
        EXPECT_STREQ(message, "vfst2_open() failed: Second line.\n     First line.\n");
        EXPECT_EQ(vfst2_free(message), 0u);
    }
    // The pointer starts out as a value that isn't NULL, so the check below proves that a call
    // without an error clears it. It is no real address and must not be read or freed.
    char *message = reinterpret_cast<char *>(1);
    EXPECT_EQ(vfst2_errstack_to_status(nullptr, "vfst2_open", &message), VFST2_SUCCESS);
    EXPECT_EQ(message, nullptr);
    // Without a place for the message the status is still worked out: code 5 gives BLOB not found.
    EXPECT_EQ(vfst2_errstack_to_status(zr_errstack_create(5, "x"), "vfst2_open", nullptr),
              0x0E80B2B3u);
    // Unlike the C library's free, this one refuses NULL with a status.
    EXPECT_EQ(vfst2_free(nullptr), VFST2_INVALID_ARGUMENT);
}

// The text has 20000 characters, so 3617 are cut off. With the closing NUL the message fills 16384
// bytes.
TEST(Vfst2Status, MessagesAreCutAt16383Characters) {
    std::string long_text(20000, 'x');
    char *message = nullptr;
    vfst2_report_error(&message, "%s", long_text.c_str());
    ASSERT_NE(message, nullptr);
    // Building a string from the pointer reads up to the NUL, so this one comparison checks the
    // length, the content and the terminator.
    EXPECT_EQ(std::string(message), std::string(16383, 'x'));
    vfst2_free(message);
    // With no place to store a message the call has to return without writing anything.
    vfst2_report_error(nullptr, "%s", "nothing is formed");
}

} // namespace
