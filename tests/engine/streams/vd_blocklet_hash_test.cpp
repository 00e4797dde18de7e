// Blocklet hashes: the serial form and its refusals of outside input, keys, refilling, and the
// width limit.
#include "engine/streams/vd_blocklet_hash.h"

#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Sizes the buffer from the hash's own answer and checks that serialising fills exactly that much.
// The check is an EXPECT because the fatal ASSERT forms cannot be used in a function that returns
// a value.
std::vector<uint8_t> serial_of(const vd_blocklet_hash_t &hash) {
    std::vector<uint8_t> out(vd_blocklet_hash_serialised_size(&hash));
    uint32_t written = 0;
    vd_blocklet_hash_serialise(&hash, out.data(), static_cast<uint32_t>(out.size()), &written);
    EXPECT_EQ(written, out.size());
    return out;
}

TEST(VdBlockletHash, SerialFormsAndKeys) {
    const uint8_t four[] = {1, 2, 3, 4};
    vd_blocklet_hash_t hash;
    vd_blocklet_hash_initialise(&hash, four, 4);
    // The serial form is one byte of width followed by that many bytes, so a hash of width 0 still
    // takes one byte.
    EXPECT_EQ(serial_of(hash), (std::vector<uint8_t>{4, 1, 2, 3, 4}));
    // The key takes the first byte as its lowest: 1, 2, 3, 4 gives 0x04030201, and the places
    // beyond the width read as zero.
    EXPECT_EQ(vd_blocklet_hash_key(&hash), 0x04030201u);

    vd_blocklet_hash_initialise(&hash, nullptr, 0);
    EXPECT_EQ(serial_of(hash), (std::vector<uint8_t>{0}));
    EXPECT_EQ(vd_blocklet_hash_key(&hash), 0u);

    uint8_t digest[32];
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<uint8_t>(0xC0 + i);
    vd_blocklet_hash_initialise(&hash, digest, 32);
    // Only the first eight of the 32 bytes, 0xC0 to 0xC7, enter the key.
    EXPECT_EQ(vd_blocklet_hash_key(&hash), 0xC7C6C5C4C3C2C1C0u);
    std::vector<uint8_t> serial = serial_of(hash);
    vd_blocklet_hash_t back;
    uint32_t consumed = 0;
    ASSERT_EQ(vd_blocklet_hash_deserialise(&back, serial.data(), serial.size(), &consumed),
              nullptr);
    EXPECT_EQ(consumed, 33u);
    EXPECT_TRUE(vd_blocklet_hash_equal(&hash, &back));
}

// Outside input: every refusal leaves the record and the consumed count as they were.
TEST(VdBlockletHash, DeserialisingOutsideInput) {
    const std::string short_lines = "Internal reference #79EC6EB3 | Given buffer is too small for "
                                    "deserialized blocklet object, need to increase buffer size.";
    struct row {
        const char *name;
        std::vector<uint8_t> input;
        // How many bytes the call is told it may read, kept apart from the size of the input: the
        // row that is one byte short holds all four bytes but admits to three.
        uint64_t available;
        uint32_t code; // 0: accepted
        std::string lines;
    };
    // One width byte and 33 more, so the input is long enough for its width and only the width
    // limit can refuse it. The row of width 255 breaks both rules and expects the message about
    // length, which fixes the order of the two checks.
    std::vector<uint8_t> wide(34, 0x11);
    wide[0] = 33;
    const row rows[] = {
        {"width 3, whole", {3, 7, 8, 9, 0xEE}, 5, 0, ""},
        {"width 0", {0}, 1, 0, ""},
        {"empty input", {}, 0, ZR_ERRSTACK_NO_CODE, short_lines},
        {"width 3, one byte short", {3, 7, 8, 9}, 3, ZR_ERRSTACK_NO_CODE, short_lines},
        {"width 33", wide, 34, 8,
         "Internal reference #79EC6EB4 | Serialised blocklet hash width 33 is larger than the "
         "maximum of 32."},
        {"width 255, short as well", {255, 1, 2}, 3, ZR_ERRSTACK_NO_CODE, short_lines},
    };
    zr_test::assert_capture asserts;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint8_t before_bytes[] = {0xAA, 0xBB};
        vd_blocklet_hash_t hash;
        vd_blocklet_hash_initialise(&hash, before_bytes, 2);
        vd_blocklet_hash_t before = hash;
        // No row consumes 777 bytes, so the value surviving a refusal shows that the count was not
        // written.
        uint32_t consumed = 777;
        zr_errstack_t *error =
            vd_blocklet_hash_deserialise(&hash, r.input.data(), r.available, &consumed);
        if (r.code == 0) {
            ASSERT_EQ(error, nullptr);
            // The width byte counts too: the first row consumes 4 of its 5 bytes and leaves the
            // trailing 0xEE alone.
            EXPECT_EQ(consumed, r.input[0] + 1u);
            EXPECT_EQ(vd_blocklet_hash_get_width(&hash), r.input[0]);
            EXPECT_EQ(serial_of(hash),
                      std::vector<uint8_t>(r.input.begin(), r.input.begin() + consumed));
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), r.code);
        EXPECT_EQ(zr_test::stack_lines(error), r.lines);
        zr_errstack_destroy(error);
        EXPECT_EQ(consumed, 777u);
        // Compares the whole record, so a change beyond the two bytes in use would be noticed as
        // well.
        EXPECT_EQ(memcmp(&hash, &before, sizeof hash), 0);
    }
    // Bad outside input is reported through the returned error and must not raise an assert.
    EXPECT_EQ(asserts.count(), 0u);
}

TEST(VdBlockletHash, RefillingEqualityAndOverlappingSources) {
    uint8_t digest[20];
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<uint8_t>(i + 1);
    vd_blocklet_hash_t *hash = vd_blocklet_hash_create(digest, 20);
    const uint8_t sixteen[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    vd_blocklet_hash_set(hash, sixteen, 16);
    EXPECT_EQ(vd_blocklet_hash_get_width(hash), 16u);
    // The earlier 20-byte digest reached into bytes 16 to 19. Those must be zero again after the
    // narrower refill, or old bytes would stay in the record.
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(vd_blocklet_hash_get_bytes(hash)[i], 0) << i;

    vd_blocklet_hash_t *copy = vd_blocklet_hash_copy(hash);
    EXPECT_TRUE(vd_blocklet_hash_equal(hash, copy));
    vd_blocklet_hash_set(copy, sixteen, 15); // same bytes, other width
    EXPECT_FALSE(vd_blocklet_hash_equal(hash, copy));

    // A source inside the record itself survives the zeroing.
    vd_blocklet_hash_initialise(copy, vd_blocklet_hash_get_bytes(hash), 16);
    // Bytes 1 to 8 are all 9, so the key is eight nines. Zeroing the record before reading the
    // source would give 0 instead.
    vd_blocklet_hash_set(hash, vd_blocklet_hash_get_bytes(hash) + 1, 8);
    EXPECT_EQ(vd_blocklet_hash_key(hash), 0x0909090909090909u);
    // A null source with a width gives zero bytes; the copy held nines before, so the key of 0
    // shows that they were replaced.
    vd_blocklet_hash_set(copy, nullptr, 4);
    EXPECT_EQ(vd_blocklet_hash_key(copy), 0u);
    vd_blocklet_hash_destroy(copy);
    vd_blocklet_hash_destroy(hash);
}

TEST(VdBlockletHash, MisuseAsserts) {
    zr_test::assert_capture asserts;
    uint8_t bytes[40] = {};
    vd_blocklet_hash_t hash;
    // The array has 40 bytes, more than the 33 asked for. The width is cut to the maximum of 32
    // after the assert, and the captured assert lets the test go on to look at the result.
    vd_blocklet_hash_initialise(&hash, bytes, 33);
    EXPECT_EQ(asserts.only(), "Blocklet hash width larger than maximum hash width.");
    EXPECT_EQ(vd_blocklet_hash_get_width(&hash), 32u);
    asserts.clear();
    vd_blocklet_hash_set(&hash, bytes, 33);
    EXPECT_EQ(asserts.only(), "Blocklet hash width larger than maximum hash width.");
    asserts.clear();
    uint8_t out[40];
    uint32_t written = 99;
    // The hash now needs 33 bytes and is offered 5. The written count goes from 99 to 0, so a
    // caller does not take the old value for a length.
    vd_blocklet_hash_serialise(&hash, out, 5, &written);
    EXPECT_EQ(asserts.only(), "Unexpected serialised length.");
    EXPECT_EQ(written, 0u);
    asserts.clear();
    // Invalidating spoils the marks at both ends of the record, and the check reports each of
    // them, the starting one first.
    vd_blocklet_hash_invalidate(&hash);
    vd_blocklet_hash_check(&hash, ZR_CHECK_NORMAL);
    EXPECT_EQ(asserts.message(0), "Incorrect starting magic number.");
    EXPECT_EQ(asserts.message(1), "Incorrect end magic number.");
}

} // namespace
