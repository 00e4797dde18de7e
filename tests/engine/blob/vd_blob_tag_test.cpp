// BLOB tags: the serial and text forms over every width the input can claim, the record's
// comparison and narrowing, the pool length check and the text the error reporters print.
#include "engine/blob/vd_blob_tag.h"

#include "engine/settings/vd_settings.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_service_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Setting numbers as vd_settings_set takes them. The length check depends on both: the hash
// function alone asks for 20 bytes below, until the tag setting overrides it.
constexpr uint32_t BLOB_TAG = 7;
constexpr uint32_t HASH_FUNCTION = 6;

// Values wrap past 0xFF through the cast: a 255-byte body starting at 0x10 reaches 0x00 at index
// 240.
std::vector<uint8_t> counting(uint32_t n, uint8_t first = 0xA0) {
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Building the std::string from the array stops at the terminator, so this relies on
// vd_blob_tag_to_ascii writing one within VD_BLOB_TAG_TEXT_SIZE.
std::string text_of(const vd_blob_tag_t &tag) {
    char text[VD_BLOB_TAG_TEXT_SIZE];
    vd_blob_tag_to_ascii(&tag, text);
    return text;
}

// Each row is a serial input: what it reads as, or how it is refused with the record and the
// consumed length left as they were.
TEST(VdBlobTag, SerialFormsOverEveryWidthTheInputCanClaim) {
    // available is the length the deserialiser is told, kept apart from input.size() so that a row
    // can hold three bytes and admit to two. The empty row keeps one byte in its vector for the
    // same reason: the pointer is real and the length alone says there is nothing to read.
    struct row {
        const char *name;
        std::vector<uint8_t> input;
        uint32_t available;
        std::string lines; // "" for success
        std::string text;  // text form after success
    };
    // A width byte, then width + extra body bytes counting up from 0x10; form(32, 0) is therefore
    // 33 bytes long.
    auto form = [](uint32_t width, uint32_t extra) {
        std::vector<uint8_t> bytes{static_cast<uint8_t>(width)};
        std::vector<uint8_t> body = counting(width + extra, 0x10);
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    // stack_lines joins the entries of an error stack with " | ", so this stands for two entries.
    const std::string short_input = "Internal reference #0BF1BD20 | Buffer length is too small.";
    // A tag of width n needs n + 1 bytes, the first being n itself. Width 33 comes with its full
    // 34 bytes, so the width is the sole ground for refusal. Width 255 with 40 available is both
    // too wide and too short, and expecting the width message pins the order: the maximum is
    // checked before the available length.
    const row rows[] = {
        {"width 0", {0}, 1, "", ""},
        {"width 2, exactly n + 1", {2, 0xAB, 0x0C}, 3, "", "AB0C"},
        {"width 2, more than n + 1", {2, 0xAB, 0x0C, 0xFF}, 4, "", "AB0C"},
        {"width 2, n available", {2, 0xAB, 0x0C}, 2, short_input, ""},
        {"width 32", form(32, 0), 33, "",
         "101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F"},
        {"width 32, one short", form(32, 0), 32, short_input, ""},
        {"empty input", {0x05}, 0, short_input, ""},
        {"width 33", form(33, 0), 34,
         "Internal reference #0BF1BD21 | Serialised BLOB tag width 33 is larger than the maximum "
         "of 32.",
         ""},
        {"width 255, short as well", form(255, 0), 40,
         "Internal reference #0BF1BD21 | Serialised BLOB tag width 255 is larger than the "
         "maximum of 32.",
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vd_blob_tag_t tag;
        // The record starts with a known seven-byte tag, 70 to 76, so a refused row can show that
        // neither its width nor its bytes moved.
        const std::vector<uint8_t> before = counting(7, 0x70);
        vd_blob_tag_initialise(&tag, before.data(), 7);
        // No row can consume this many bytes, so finding 12345 afterwards means the count was not
        // written.
        uint32_t consumed = 12345;
        zr_errstack_t *error =
            vd_blob_tag_deserialise(&tag, r.input.data(), r.available, &consumed);
        if (!r.lines.empty()) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(zr_errstack_get_code(error), ZR_ERRSTACK_NO_CODE);
            EXPECT_EQ(zr_test::stack_lines(error), r.lines);
            zr_errstack_destroy(error);
            EXPECT_EQ(consumed, 12345u);
            EXPECT_EQ(vd_blob_tag_get_width(&tag), 7u);
            EXPECT_EQ(text_of(tag), "70717273747576");
            continue;
        }
        ASSERT_ZR_OK(error);
        uint32_t width = r.input[0];
        EXPECT_EQ(consumed, width + 1);
        EXPECT_EQ(vd_blob_tag_get_width(&tag), width);
        EXPECT_EQ(text_of(tag), r.text);
        EXPECT_EQ(text_of(tag).size(), 2u * width);
        // Written back it is the bytes it was read from.
        ASSERT_EQ(vd_blob_tag_get_serialised_length(&tag), width + 1);
        // The 0xEE filling makes a byte that the serialiser skipped show up in the comparison
        // below.
        std::vector<uint8_t> out(width + 1, 0xEE);
        uint32_t written = 0;
        vd_blob_tag_serialise(&tag, out.data(), width + 1, &written);
        EXPECT_EQ(written, width + 1);
        // The comparison stops at width + 1 because a row may carry trailing input: the row with
        // 0xFF at the end consumes three of its four bytes.
        EXPECT_EQ(out, std::vector<uint8_t>(r.input.begin(), r.input.begin() + width + 1));
        vd_blob_tag_finalise(&tag);
    }
}

TEST(VdBlobTag, EqualityNarrowingAndNullSources) {
    const std::vector<uint8_t> bytes = counting(20);
    // With width 0 the source pointer does not matter: null and a real buffer give equal empty
    // tags.
    vd_blob_tag_t *empty_a = vd_blob_tag_create(nullptr, 0);
    vd_blob_tag_t *empty_b = vd_blob_tag_create(bytes.data(), 0);
    vd_blob_tag_t *wide = vd_blob_tag_create(bytes.data(), 20);
    vd_blob_tag_t *narrow = vd_blob_tag_create(bytes.data(), 16);
    vd_blob_tag_t *copy = vd_blob_tag_duplicate(wide);
    EXPECT_TRUE(vd_blob_tag_is_equal(empty_a, empty_b));
    EXPECT_FALSE(vd_blob_tag_is_equal(wide, narrow)); // same first bytes, other width
    EXPECT_TRUE(vd_blob_tag_is_equal(wide, copy));
    // A duplicate has its own bytes, which is why the changes made to copy below leave wide alone.
    EXPECT_NE(vd_blob_tag_get_data(wide), vd_blob_tag_get_data(copy));

    // Narrowed, the bytes between the new and the old width read zero.
    vd_blob_tag_set(copy, bytes.data() + 4, 8);
    // The source began at index 4 of bytes counting from A0, hence A4 to AB.
    EXPECT_EQ(text_of(*copy), "A4A5A6A7A8A9AAAB");
    for (uint32_t i = 8; i < 20; ++i)
        EXPECT_EQ(vd_blob_tag_get_data(copy)[i], 0) << i;
    // A source inside the record itself survives.
    vd_blob_tag_set(copy, vd_blob_tag_get_data(copy) + 2, 4);
    // Source bytes 2 to 5 overlap destination bytes 0 to 3. Clearing the record before copying
    // would have lost them and given zeros here.
    EXPECT_EQ(text_of(*copy), "A6A7A8A9");
    // A null source with a width above zero gives that many zero bytes, so three bytes print as
    // six digits.
    vd_blob_tag_set(copy, nullptr, 3);
    EXPECT_EQ(text_of(*copy), "000000");

    // As signed characters 0x80 would be -128 and sort below 0x7F, turning both results round.
    EXPECT_EQ(vd_blob_tag_compare_bytes("\x01\x80", "\x01\x7F", 2), 1); // unsigned bytes
    EXPECT_EQ(vd_blob_tag_compare_bytes("\x01\x7F", "\x01\x80", 2), -1);
    EXPECT_TRUE(vd_blob_tag_bytes_equal("ab", "ac", 1));

    for (vd_blob_tag_t *t : {empty_a, empty_b, wide, narrow, copy})
        vd_blob_tag_destroy(t);
}

// The capture records assertion texts and lets the calls carry on, so each step can also check the
// state left behind. It is cleared between steps because only() is used to read one message at a
// time.
TEST(VdBlobTag, MisuseAsserts) {
    zr_test::assert_capture capture;
    const std::vector<uint8_t> bytes = counting(40);
    // One more than the maximum of 32. A record still comes back, with width 0, and has to be
    // destroyed as usual.
    vd_blob_tag_t *tag = vd_blob_tag_create(bytes.data(), 33);
    EXPECT_EQ(capture.only(), "BLOB tag larger than maximum BLOB tag width.");
    EXPECT_EQ(vd_blob_tag_get_width(tag), 0u);
    capture.clear();
    vd_blob_tag_set(tag, bytes.data(), 33);
    EXPECT_EQ(capture.only(), "BLOB tag width larger than the maximum tag width.");
    capture.clear();
    uint8_t out[2] = {0xEE, 0xEE};
    uint32_t written = 9;
    // The length given must equal the serialised length exactly. Two bytes would suit a one-byte
    // tag, which this is not, so the buffer is left alone and written goes from 9 to 0.
    vd_blob_tag_serialise(tag, out, 2, &written);
    EXPECT_EQ(capture.only(), "Unexpected serialised length.");
    EXPECT_EQ(out[0], 0xEE); // nothing written past what was reserved
    EXPECT_EQ(written, 0u);
    capture.clear();
    vd_blob_tag_destroy(tag);
    // A finalised record fails its check.
    vd_blob_tag_t ended;
    vd_blob_tag_initialise(&ended, bytes.data(), 4);
    vd_blob_tag_finalise(&ended);
    // After the failed check the getter still returns, with 0 in place of the old width of 4.
    EXPECT_EQ(vd_blob_tag_get_width(&ended), 0u);
    EXPECT_EQ(capture.only(), "Incorrect starting magic number.");
}

TEST(VdBlobTag, LengthCheckCountsTextCharacters) {
    vd_settings_t *settings = vd_settings_create();
    vd_settings_set(settings, HASH_FUNCTION, 1); // sha1: 20-byte tags
    vd_blob_tag_t tag;
    // A null source is enough here, since the check looks at the width and not at the bytes.
    vd_blob_tag_initialise(&tag, nullptr, 16);
    // The message counts two characters a byte: 20 expected bytes are 40 characters, and the 16
    // held are 32.
    zr_errstack_t *error = vd_blob_tag_check_length(&tag, settings);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 10000u);
    EXPECT_EQ(zr_test::stack_lines(error),
              "The tag argument is not the correct length. Expecting 40 characters, got 32. | "
              "The tag argument contained an error.");
    zr_errstack_destroy(error);
    // The tag itself is unchanged; the new setting is what makes its 16 bytes the right length.
    vd_settings_set(settings, BLOB_TAG, 2); // Sequence: 16 bytes whatever the hash
    EXPECT_ZR_OK(vd_blob_tag_check_length(&tag, settings));
    vd_blob_tag_finalise(&tag);
    vd_settings_destroy(settings);
}

TEST(VdBlobTag, ErrorReportersPrintTagsThroughTheHook) {
    const uint8_t bytes[] = {0x00, 0x1F, 0xE0};
    vd_blob_tag_t tag;
    vd_blob_tag_initialise(&tag, bytes, 3);
    zr_errstack_t *error = zr_errstack_create(5, "Internal reference #E1C25126.");
    // The reporter is handed a tag pointer and depends on this hook to turn it into text. The hook
    // is set for the whole process rather than on the error, so it has to be cleared again before
    // the test ends.
    zr_hooks_set_blob_tag_text(vd_blob_tag_text_hook);
    vd_error_add_blob_not_in_pool(error, &tag);
    // Without a hook the reporter still adds its line, with a placeholder where the tag would be.
    zr_hooks_set_blob_tag_text(nullptr);
    vd_error_add_blob_not_in_pool(error, &tag);
    EXPECT_EQ(zr_test::stack_lines(error), "Internal reference #E1C25126. | BLOB 001FE0 is not in "
                                           "the vollerand. | BLOB <unknown tag> is not in the "
                                           "vollerand.");
    zr_errstack_destroy(error);
    vd_blob_tag_finalise(&tag);
}

} // namespace
