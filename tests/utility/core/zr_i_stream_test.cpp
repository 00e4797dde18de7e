// Input streams, the name/value reader and the field parsers of the record reader.
#include "utility/core/zr_i_stream.h"
#include "utility/core/zr_name_value.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_parse.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A stream over a text of the test's, with the error stacks it answers read as text.
class ZrParse : public ::testing::Test {
protected:
    // Each test gets its own stream and an empty rope; the stream has nothing to read until attach
    // is called.
    void SetUp() override {
        stream = zr_i_stream_create();
        zr_rope_initialise(&text, "");
    }
    // The stream goes first, as it may still be attached to the rope.
    void TearDown() override {
        zr_i_stream_destroy(stream);
        zr_rope_finalise(&text);
    }
    void attach(const std::string &t) {
        zr_rope_set_bytes(&text, t.data(), static_cast<uint32_t>(t.size()));
        zr_i_stream_attach_rope(stream, &text);
    }
    // The stack's lines oldest first, joined by " | "; "" for NULL. Destroys the stack.
    static std::string lines(zr_errstack_t *error) {
        // NULL is the parsers' success, so comparing with "" checks that no error came back. A
        // real stack must also carry no code.
        if (error == nullptr)
            return "";
        std::string out = zr_test::stack_lines(error);
        EXPECT_EQ(zr_errstack_get_code(error), ZR_ERRSTACK_NO_CODE);
        zr_errstack_destroy(error);
        return out;
    }
    // Consumes what is left, which shows where a parser stopped.
    std::string rest() {
        std::string out;
        while (!zr_i_stream_at_end(stream))
            out += static_cast<char>(zr_i_stream_read(stream));
        return out;
    }
    zr_i_stream_t *stream = nullptr;
    zr_rope_t text;
};

TEST_F(ZrParse, StreamCountsLinesAndStopsAtTheEnd) {
    zr_rope_t echoed;
    zr_rope_initialise(&echoed, "");
    zr_o_stream_t *echo = zr_o_stream_create();
    zr_o_stream_attach_rope(echo, &echoed);
    attach("a\nb");
    zr_i_stream_set_echo(stream, echo);
    EXPECT_EQ(zr_i_stream_read(stream), 'a');
    EXPECT_EQ(zr_i_stream_line(stream), 1u);
    // The next character is the newline, which counts as a separator and is not consumed by the
    // question.
    EXPECT_TRUE(zr_i_stream_at_separator(stream));
    EXPECT_EQ(zr_i_stream_read(stream), '\n');
    // Reading a newline already moves to the next line, at column 1. Columns count from 1.
    EXPECT_EQ(zr_i_stream_line(stream), 2u);
    EXPECT_EQ(zr_i_stream_column(stream), 1u);
    EXPECT_EQ(zr_i_stream_peek(stream), 'b');
    EXPECT_EQ(zr_i_stream_read(stream), 'b');
    EXPECT_TRUE(zr_i_stream_at_end(stream));
    EXPECT_TRUE(zr_i_stream_at_separator(stream));
    // A read past the end returns 0 and moves neither the position nor the column.
    EXPECT_EQ(zr_i_stream_read(stream), 0);
    EXPECT_EQ(zr_i_stream_position(stream), 3u);
    EXPECT_EQ(zr_i_stream_column(stream), 2u);
    // Every character fetched, once.
    EXPECT_STREQ(zr_rope_text(&echoed), "a\nb");
    zr_i_stream_detach(stream);
    zr_o_stream_destroy(echo);
    zr_rope_finalise(&echoed);

    // A reader that runs dry before the limit ends the stream too.
    is_att(
        stream, nullptr,
        [](void *, char action, uint64_t position) -> uint32_t {
            // Answers 'x' for positions 0 and 1 and then no character, long before the limit of
            // 100.
            return action == 'C' && position < 2 ? 'x' : ZR_I_STREAM_NO_CHAR;
        },
        100, 0);
    EXPECT_EQ(rest(), "xx");

    zr_test::assert_capture capture;
    is_att(stream, nullptr, nullptr, 0, 0);
    EXPECT_EQ(capture.only(), "is_att: Function pointer is NULL!");
    // Without this the earlier message would still be in the capture when the next one is checked.
    capture.clear();
    EXPECT_EQ(is_fnb(const_cast<char *>("q"), 'Y', 0), 0u);
    is_fnb(const_cast<char *>("q"), 'Q', 0);
    EXPECT_EQ(capture.only(), "is_fnb: Bad action.");
}

TEST_F(ZrParse, SkipsBlanksAndCommentsAndExpectsKeywords) {
    attach("  # a comment\n\n   # more\n  Begin!");
    // The character is only looked at, so the B is still there for the whole "Begin" to match
    // below.
    EXPECT_EQ(zr_parse_skip_blanks(stream), 'B');
    EXPECT_EQ(zr_i_stream_line(stream), 4u);
    EXPECT_EQ(lines(zr_parse_expect(stream, "Begin", 0)), "");
    // Three characters match, and the message names the part still missing. The last argument 0
    // puts the line number in the message; the 1 further down leaves it out.
    attach("Beg!");
    EXPECT_EQ(lines(zr_parse_expect(stream, "Begin", 0)),
              "Expecting \"in\" (to complete \"Begin\") on line 1.");
    EXPECT_EQ(rest(), "!"); // the matching characters stay consumed
    attach("\n\n  Be");
    EXPECT_EQ(lines(zr_parse_skip_and_expect(stream, "Begin", 1)),
              "Expecting \"gin\" (to complete \"Begin\").");
    attach("   # only a comment");
    // At the end there is no character to answer and the result is 1, unlike the 0 that
    // zr_i_stream_read gives there.
    EXPECT_EQ(zr_parse_skip_blanks(stream), 1);
    attach(" \n \nx");
    zr_parse_skip_white(stream);
    EXPECT_EQ(rest(), "x");
}

TEST_F(ZrParse, DecimalAndHexadecimalNumbers) {
    struct row {
        const char *text;
        bool hex;
        // With digits 0 the number runs as far as its digits do; otherwise exactly that many are
        // read. The rule applies to hexadecimal rows only.
        uint32_t digits, rule;
        const char *error;
        uint32_t value;
    };
    // 4294967295 is the largest value that fits. 10000000000 would wrap to 1410065408, which looks
    // valid, so the check cannot rest on the result alone. A character that does not fit is an
    // error only where a digit is still needed: "ABc" in upper case stops before the c with 0xAB,
    // while "ff" fails at once. "123456" with 4 digits gives 1234.
    const row rows[] = {
        {"4294967295", false, 0, 0, "", 4294967295u},
        {"4294967296", false, 0, 0, "Decimal number is too large (>=2^32) on line 1.", 0},
        {"10000000000", false, 0, 0, "Decimal number is too large (>=2^32) on line 1.", 0},
        {"12", false, 4, 0, "Not enough decimal digits (expecting 4 digits) on line 1.", 0},
        {"123456", false, 4, 0, "", 1234},
        {"x1", false, 0, 0, "Expecting a decimal digit on line 1.", 0},
        {"", false, 0, 0, "Expecting a decimal digit on line 1.", 0},
        {"ff", true, 0, ZR_HEX_UPPER, "Expecting an upper case hexadecimal digit on line 1.", 0},
        {"FF", true, 0, ZR_HEX_LOWER, "Expecting a lower case hexadecimal digit on line 1.", 0},
        {"g", true, 0, ZR_HEX_MIXED, "Expecting a mixed case hexadecimal digit on line 1.", 0},
        {"FFffFFff", true, 0, ZR_HEX_MIXED, "", 0xFFFFFFFFu},
        {"1FFFFFFFF", true, 0, ZR_HEX_UPPER, "Hexadecimal number is too large (>=2^32) on line 1.",
         0},
        {"ABc", true, 0, ZR_HEX_UPPER, "", 0xAB},
        {"ab", true, 4, ZR_HEX_LOWER,
         "Too few hexadecimal digits. Expecting (lower case) hexadecimal digits) on line 1.", 0},
    };
    for (const row &r : rows) {
        attach(r.text);
        uint32_t value = 0;
        zr_errstack_t *error = r.hex ? zr_parse_hexadecimal(stream, r.digits, r.rule, 0, &value)
                                     : zr_parse_decimal(stream, r.digits, 0, &value);
        EXPECT_EQ(lines(error), r.error) << r.text;
        // The value has a meaning only when no error came back.
        if (r.error[0] == '\0') {
            EXPECT_EQ(value, r.value) << r.text;
        }
    }
    zr_test::assert_capture capture;
    attach("1");
    uint32_t value;
    // The text is not compared; lines() is called so that a returned stack is destroyed.
    lines(zr_parse_hexadecimal(stream, 0, 7, 0, &value));
    EXPECT_EQ(capture.only(), "Bad case argument.");
}

// Gives the reader a field's id, its index in the list, or -1 for a name it does not know.
int32_t field_id(const char *name) {
    static const char *const names[] = {"alpha", "beta", "gamma"};
    for (int32_t i = 0; i < 3; ++i)
        if (strcmp(name, names[i]) == 0)
            return i;
    return -1;
}

TEST_F(ZrParse, NameValueLinesAndTheirDuplicateCheck) {
    attach("alpha  one two \t\nbeta 2\nother x\nalpha again\n");
    zr_name_value_t *reader = zr_name_value_create(stream, field_id, 4);
    zr_rope_t name, value;
    zr_rope_initialise(&name, "");
    zr_rope_initialise(&value, "");
    int32_t id = 9;
    // The reader stops at the newline without consuming it, so the step to the next line is made
    // here. The lambda holds the variables by reference and therefore also works with the second
    // reader below.
    auto next_line = [&] {
        std::string error = lines(zr_name_value_next(reader, &name, &value, &id));
        if (zr_i_stream_peek(stream) == '\n')
            zr_i_stream_advance(stream);
        return error;
    };
    EXPECT_EQ(next_line(), "");
    EXPECT_STREQ(zr_rope_text(&name), "alpha");
    // Blanks before and after the value are dropped, those inside it are kept.
    EXPECT_STREQ(zr_rope_text(&value), "one two");
    EXPECT_EQ(id, 0);
    EXPECT_EQ(next_line(), "");
    EXPECT_EQ(id, 1);
    EXPECT_EQ(next_line(), ""); // an unknown name has no id and no duplicate check
    EXPECT_EQ(id, -1);
    EXPECT_EQ(next_line(), "Field alpha on line 4 has been specified twice.");
    // The line of the latest appearance, 4 and not 1, although that one was answered with an
    // error. Lines count from 1, so 0 means not seen.
    EXPECT_EQ(zr_name_value_find(reader, 0), 4u);
    EXPECT_EQ(zr_name_value_find(reader, 1), 2u);
    EXPECT_EQ(zr_name_value_find(reader, 2), 0u);
    EXPECT_EQ(next_line(), "Expecting a name and a value on line 5.");
    zr_name_value_destroy(reader);

    attach("gamma=  7\nalpha 1\nbeta=\n");
    // A new reader has seen no fields yet, so alpha and beta may appear again.
    reader = zr_name_value_create(stream, field_id, 4);
    zr_name_value_set_separator(reader, '=');
    EXPECT_EQ(next_line(), "");
    EXPECT_STREQ(zr_rope_text(&value), "7");
    EXPECT_EQ(next_line(), "Tuple separator not found on line 2.");
    attach("beta=\n");
    EXPECT_EQ(next_line(), "Expecting a value after the name on line 1.");
    // The error left the stream at the newline, which next_line then passed, so reading can go on
    // with the next line.
    EXPECT_EQ(zr_i_stream_line(stream), 2u);
    zr_name_value_destroy(reader);

    attach("# settings\n\n  size   12  \n");
    // The comment and the empty line are passed over by the call itself, without a reader.
    EXPECT_EQ(lines(zr_parse_name_and_value(stream, 1, &name, &value)), "");
    EXPECT_STREQ(zr_rope_text(&name), "size");
    EXPECT_STREQ(zr_rope_text(&value), "12");
    EXPECT_EQ(lines(zr_parse_name_and_value(stream, 1, &name, &value)),
              "Expecting a name and a value. | Error on line 4.");
    attach("lonely\n");
    EXPECT_EQ(lines(zr_parse_name_and_value(stream, 0, &name, &value)),
              "Expecting a value after the name on this line.");
    zr_rope_finalise(&name);
    zr_rope_finalise(&value);
}

TEST_F(ZrParse, OnceOnlyFields) {
    attach("\n\nx");
    zr_parse_skip_white(stream); // line 3
    struct row {
        int kind; // 0 once, 1 yes/no, 2 number, 3 number or unlimited, 4 IP, 5 network address
        const char *value;
        const char *error;
        uint32_t out;
    };
    // Yes and no are matched without regard to case, and "unlimited" is stored as 0xFFFFFFFF.
    // Kinds 4 and 5 deliver no number, so their last column is not compared.
    const row rows[] = {
        {1, "yes", "", 1},
        {1, "NO", "", 0},
        {1, "maybe", "Error on line 3, field must have a value of either \"Yes\" or \"No\".", 0},
        {2, "42", "", 42},
        {2, "4x", "Bad decimal constant. | Parsing error on line 3.", 0},
        {3, "unlimited", "", 0xFFFFFFFFu},
        {3, "7", "", 7},
        {4, "*", "", 0},
        {4, "10.1.2.0/24", "", 0},
        {4, "fe80::1", "", 0},
        {4, "10.1.2.x", "Invalid IP address specification on line 3.", 0},
        {5, "10.1.2.3", "", 0},
        {5, "10.0.0.0/8", "", 0},
        {5, "fe80::/10", "", 0},
        {5, "*", "", 0},
        {5, "anything-without-dots", "", 0},
    };
    for (const row &r : rows) {
        zr_rope_t value;
        zr_rope_initialise(&value, r.value);
        // A NULL slot means the field has not appeared yet, so each row starts as a new record.
        zr_rope_t *slot = nullptr;
        // No row expects this number, so a parser that leaves it unwritten is noticed.
        uint32_t out = 12345;
        zr_errstack_t *error = nullptr;
        switch (r.kind) {
        case 1:
            error = zr_parse_field_yes_no(stream, 0, &slot, &out, &value);
            break;
        case 2:
            error = zr_parse_field_number(stream, 1, &slot, &out, &value);
            break;
        case 3:
            error = zr_parse_field_number_or_unlimited(stream, 1, &slot, &out, &value);
            break;
        case 4:
            error = zr_parse_field_ip_address(stream, 0, &slot, &value);
            break;
        case 5:
            error = zr_parse_field_net_address(stream, 1, &slot, &value);
            break;
        }
        EXPECT_EQ(lines(error), r.error) << r.value;
        if (r.error[0] == '\0' && r.kind <= 3) {
            EXPECT_EQ(out, r.out) << r.value;
        }
        // The slot is filled even for rows with an error: the text is stored before it is judged,
        // and a bad first appearance still makes the next one a duplicate.
        ASSERT_NE(slot, nullptr);
        EXPECT_STREQ(zr_rope_text(slot), r.value);
        // The field's second appearance in the record.
        EXPECT_EQ(lines(zr_parse_field_once(stream, 0, &slot, &value)),
                  "Error on line 3, field has already appeared in this record.")
            << r.value;
        EXPECT_EQ(lines(zr_parse_field_once(stream, 1, &slot, &value)),
                  "Error, field has already appeared in this record.");
        // The slot is a rope of its own, apart from value, and the caller has to destroy it.
        zr_rope_destroy(slot);
        zr_rope_finalise(&value);
    }

    // A dotted text with a letter in its last part: the matcher refuses the filter.
    zr_rope_t value;
    zr_rope_initialise(&value, "10.1.2.x");
    zr_rope_t *slot = nullptr;
    std::string error = lines(zr_parse_field_net_address(stream, 1, &slot, &value));
    // Only parts are compared: the message must name the refused text and the line, whatever else
    // it says.
    EXPECT_NE(error.find("10.1.2.x"), std::string::npos) << error;
    EXPECT_NE(error.find("Parsing error on line 3."), std::string::npos) << error;
    zr_rope_destroy(slot);
    zr_rope_finalise(&value);

    char suffix[ZR_PARSE_SUFFIX_SIZE];
    // The suffix begins with a space, so it can follow a message directly. With 1 it is empty and
    // the message stays whole.
    EXPECT_STREQ(zr_parse_line_suffix(suffix, stream, 0), " on line 3");
    EXPECT_STREQ(zr_parse_line_suffix(suffix, stream, 1), "");
}

} // namespace
