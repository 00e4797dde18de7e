// Characters, Unicode texts with invalid input, and user records.
#include "utility/core/zr_char.h"
#include "utility/core/zr_user.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// Only ASCII letters are letters here: 0xE9 keeps its value and is not classed as one. '{' comes
// directly after 'z', so it tests the upper bound of the case conversion.
TEST(ZrChar, ClassesAndHexDigits) {
    EXPECT_EQ(zr_char_to_upper('{'), '{');
    EXPECT_EQ(zr_char_to_upper('\xe9'), '\xe9');
    EXPECT_EQ(zr_char_to_upper('q'), 'Q');
    EXPECT_EQ(zr_char_to_lower('Q'), 'q');
    EXPECT_FALSE(zr_char_is_letter('\xe9'));
    EXPECT_TRUE(zr_char_is_blank('\t'));
    EXPECT_FALSE(zr_char_is_printable('\x7f'));
    struct row {
        char c;
        uint32_t rule;
        bool expected;
    };
    // Digits pass whatever the case rule, the letters a to f must match it, and 'g' fails even
    // under the mixed rule.
    const row rows[] = {{'a', ZR_HEX_UPPER, false}, {'a', ZR_HEX_LOWER, true},
                        {'A', ZR_HEX_MIXED, true},  {'A', ZR_HEX_LOWER, false},
                        {'9', ZR_HEX_UPPER, true},  {'g', ZR_HEX_MIXED, false}};
    for (const row &r : rows)
        EXPECT_EQ(zr_char_is_hex_digit(r.c, r.rule), r.expected) << r.c << " " << r.rule;
    EXPECT_EQ(zr_char_hex_digit(11, true), 'B');
    EXPECT_EQ(zr_char_hex_digit(11, false), 'b');
    EXPECT_EQ(zr_char_hex_value('f'), 15u);

    zr_test::assert_capture capture;
    // A character that is no hex digit yields 100, which no real digit (0 to 15) can produce,
    // along with the assert.
    EXPECT_EQ(zr_char_hex_value('g'), 100u);
    EXPECT_EQ(capture.only(), "Bad argument.");
    capture.clear();
    EXPECT_FALSE(zr_char_is_hex_digit('a', 7));
    EXPECT_EQ(capture.only(), "Bad case options argument.");
}

TEST(ZrUnicode, ConversionsAndInvalidInput) {
    zr_rope_t *wide = zr_rope_create(nullptr);
    zr_unicode_from_ascii("AB", 2, wide);
    // Each character becomes two bytes, low byte first. The explicit length of 4 is needed because
    // the text holds zero bytes and would otherwise end after "A".
    EXPECT_EQ(std::string(wide->text, wide->length), std::string("A\0B\0", 4));
    zr_unicode_rope_to_ascii(wide);
    EXPECT_STREQ(wide->text, "AB");
    // The rope versions convert in place, so the same rope goes from 4 bytes to 2 and back to 4.
    zr_unicode_rope_from_ascii(wide);
    EXPECT_EQ(wide->length, 4u);
    zr_rope_destroy(wide);

    struct row {
        std::string bytes;
        const char *message;
    };
    // In the first row the second unit has the high byte 1, making it 0x0142, which is outside
    // ASCII. The second row ends in the middle of a unit.
    const row rows[] = {
        {std::string("A\0B\1", 4), "Non-ASCII Unicode."},
        {std::string("A\0B", 3), "Arg block has odd length."},
    };
    for (const row &r : rows) {
        zr_test::assert_capture capture;
        EXPECT_FALSE(zr_unicode_is_ascii(r.bytes.data(), static_cast<uint32_t>(r.bytes.size())));
        zr_block_t block{reinterpret_cast<uint8_t *>(const_cast<char *>(r.bytes.data())),
                         static_cast<uint32_t>(r.bytes.size())};
        zr_rope_t *out = zr_rope_create(nullptr);
        zr_unicode_to_ascii(&block, block.length, out);
        EXPECT_EQ(capture.only(), r.message);
        // The valid "A" at the start is not kept: rejected input leaves the output empty.
        EXPECT_EQ(out->length, 0u);
        zr_rope_destroy(out);
    }
    zr_test::assert_capture capture;
    zr_rope_t *full = zr_rope_create("x");
    // The destination must be empty; otherwise the call is reported and the old text stays.
    zr_unicode_from_ascii("A", 1, full);
    EXPECT_EQ(capture.only(), "Arg.");
    EXPECT_STREQ(full->text, "x");
    zr_rope_destroy(full);
}

TEST(ZrUser, LookupOfTheProcessUserAndUnknownNames) {
    // The last argument 0 keeps a value that is already set in the environment. It has to be in
    // place before the logon below.
    setenv("KORVANE_TEST_TIME_SCALE", "0.001", 0); // the failed logon's delay
    char name[256];
    ASSERT_TRUE(zr_user_current_name(name));
    zr_user_t *user = zr_user_lookup(name);
    ASSERT_NE(user, nullptr);
    us_check(user);
    // The current name belongs to the effective user, not to the real one.
    EXPECT_EQ(user->user_id, geteuid());
    // The group name is the number behind a hash sign, so group 1000 reads "#1000".
    EXPECT_EQ(std::string(zr_user_group_name(user)), "#" + std::to_string(user->group_id));
    EXPECT_NE(zr_user_home_directory(user)[0], '\0');
    EXPECT_TRUE(zr_user_exists(name));
    EXPECT_FALSE(zr_user_exists("no-such-user-korvane-test"));
    EXPECT_EQ(zr_user_lookup("no-such-user-korvane-test"), nullptr);

    // A wrong password is refused and leaves no logon behind.
    EXPECT_FALSE(zr_user_logon(user, "definitely not the password"));
    // A logon id of -1 means that no user is logged on.
    EXPECT_EQ(zr_user_logon_id(), -1);
    EXPECT_FALSE(zr_user_logon(user, nullptr));

    // "x" and "*" are the usual password file placeholders and hold no hash, so they don't count
    // as a password; a crypt string does.
    zr_rope_set(&user->password, "x");
    EXPECT_FALSE(zr_user_has_password(user));
    zr_rope_set(&user->password, "*");
    EXPECT_FALSE(zr_user_has_password(user));
    zr_rope_set(&user->password, "$6$salt$hash");
    EXPECT_TRUE(zr_user_has_password(user));
    zr_user_destroy(user);

    zr_test::assert_capture capture;
    us_check(nullptr);
    EXPECT_EQ(capture.only(), "us_check: NULL!");
}

TEST(ZrUser, ParseGroupName) {
    struct row {
        const char *text;
        const char *expected; // NULL: not of the form
    };
    // The prefix is matched with its case and the closing bracket must be the last character.
    // Empty brackets are of the form and give an empty rope, which differs from the null of a
    // rejected text.
    const row rows[] = {
        {"group(admins)", "admins"}, {"Group(admins)", nullptr}, {"group()", ""},
        {"group(admins", nullptr},   {"xgroup(a)", nullptr},     {"group(a)b", nullptr}};
    for (const row &r : rows) {
        zr_rope_t *group = zr_user_parse_group_name(r.text);
        if (r.expected == nullptr) {
            EXPECT_EQ(group, nullptr) << r.text;
        } else {
            ASSERT_NE(group, nullptr) << r.text;
            EXPECT_STREQ(group->text, r.expected);
        }
        // Reached with a null rope for the rejected rows too.
        zr_rope_destroy(group);
    }
}

} // namespace
