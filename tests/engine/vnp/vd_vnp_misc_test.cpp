// Differencing protocol versions, the transfer observations, the data-message header and the
// blocklet parser built from a peer's settings.
#include "engine/vnp/vd_vnp_misc.h"
#include "engine/vnp/vd_vnp_version.h"

#include "tests/utility/core/zr_test_support.h"

#include <regex>
#include <string>
#include <vector>

namespace {

// Case is ignored but the match is otherwise exact, so "VNP3 " with its trailing space fails.
// "Unknown" fails as well, although it is the name given for 0x7fffffff.
TEST(VdVnpVersion, NamesAndValuesBothWays) {
    struct row {
        const char *text;
        int result;
        vd_vnp_version_t version;
    };
    for (const row &r : std::vector<row>{{"None", 1, 0},
                                         {"none", 1, 0},
                                         {"VNP3", 1, 3},
                                         {"vnp3", 1, 3},
                                         {"Vnp4", 1, 4},
                                         {"Unknown", 0, 0x7fffffff},
                                         {"VNP5", 0, 0x7fffffff},
                                         {"VNP3 ", 0, 0x7fffffff},
                                         {"", 0, 0x7fffffff}}) {
        SCOPED_TRACE(r.text);
        // 12345 is no version, so the check shows that a failed look-up also writes the output, as
        // 0x7fffffff.
        vd_vnp_version_t v = 12345;
        EXPECT_EQ(vd_vnp_version_from_name(r.text, &v), r.result);
        EXPECT_EQ(v, r.version);
    }
    struct named {
        vd_vnp_version_t version;
        const char *name;
    };
    // 0x7fffffff counts as valid here: it has a name, even though that name cannot be turned back
    // into a success.
    for (const named &n :
         std::vector<named>{{0, "None"}, {3, "VNP3"}, {4, "VNP4"}, {0x7fffffff, "Unknown"}}) {
        EXPECT_STREQ(vd_vnp_version_name(n.version), n.name);
        EXPECT_EQ(vd_vnp_version_is_valid(n.version), 1) << n.name;
    }
    // The gaps between the versions, the neighbours on both sides of 0x7fffffff and the largest
    // value.
    for (vd_vnp_version_t v : {1u, 2u, 5u, 0x7ffffffeu, 0x80000000u, 0xffffffffu})
        EXPECT_EQ(vd_vnp_version_is_valid(v), 0) << v;
}

// Asking for the name of an invalid value ends the process, so a value from outside has to pass
// vd_vnp_version_is_valid first.
TEST(VdVnpVersionDeathTest, AnUnknownValueHasNoName) {
    EXPECT_DEATH(vd_vnp_version_name(1), "Unrecognised VNP version");
}

// Owns one observation list for the length of a test and releases it even when an ASSERT leaves
// the test early.
struct observed {
    zr_observe_t *o = nullptr;
    observed() { EXPECT_ZR_OK(zr_observe_create(&o)); }
    ~observed() { zr_observe_destroy(o); }
    std::string get(const char *name) const {
        zr_observation_t e{};
        zr_observe_get(o, name, 0, &e);
        return e.value;
    }
};

// The order is part of the contract: the position here is the index that vd_vnp_observe_value and
// vd_vnp_observe_remove_value take, so index 3 is "Actual Tx (bytes)".
const std::vector<std::string> transfer_names = {
    "BLOB Tag",          "Pre-dedup size (bytes)", "Pre-dedup Tx (bytes)",
    "Actual Tx (bytes)", "Actual Rx (bytes)",      "VNP version"};

TEST(VdVnpObserve, TheSixValuesStartTimeAndTheirRemoval) {
    observed ob;
    // An entry that is not part of a transfer; it is there to show that the removal of all leaves
    // foreign entries alone.
    zr_observe_update(ob.o, "Other", "kept", 0);
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_STREQ(vd_vnp_observe_name(i), transfer_names[i].c_str());
        vd_vnp_observe_value(ob.o, ("value " + std::to_string(i)).c_str(), i);
    }
    vd_vnp_observe_start_time(ob.o);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(ob.get(transfer_names[i].c_str()), "value " + std::to_string(i));
    // As the date texts of the utility library read: "05-Mar-2025 14:07.09".
    EXPECT_TRUE(std::regex_match(ob.get("Start Time"),
                                 std::regex("[0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} [0-9:.]{8}")))
        << ob.get("Start Time");
    // "Other", the six values and the start time: 1 + 6 + 1 = 8.
    EXPECT_EQ(ob.o->entry_count, 8u);

    EXPECT_ZR_OK(vd_vnp_observe_remove_value(ob.o, 3));
    EXPECT_EQ(ob.o->entry_count, 7u);
    // One of the seven is gone already: the rest go, and its absence is the answer.
    zr_errstack_t *e = vd_vnp_observe_remove_all(ob.o);
    // An absent entry does not stop the removal. Six of the seven were left and all go, taking the
    // count from 7 to 1, while the error names the missing one.
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(zr_errstack_get_line(e, 0)).find("Actual Tx (bytes)"), std::string::npos);
    zr_errstack_destroy(e);
    ASSERT_EQ(ob.o->entry_count, 1u);
    EXPECT_EQ(ob.get("Other"), "kept");

    // The session transactions' names for the same calls.
    vd_vnp_observe_tag(ob.o, "\x01", 1);
    vd_vnp_observe_start_time(ob.o);
    EXPECT_EQ(ob.get("BLOB Tag"), "01");
    // Just the tag and the start time were set this time, so the removal reports absent entries
    // again, with an error that has no code, and still takes out both.
    EXPECT_ZR_CODE(vd_vnp_observe_remove(ob.o), ZR_ERRSTACK_NO_CODE);
    EXPECT_EQ(ob.o->entry_count, 1u);
}

TEST(VdVnpObserve, TheTagAsTextOrUnavailable) {
    observed ob;
    std::vector<uint8_t> tag(32);
    // The last byte is 0xA0 + 3 * 31 = 0xFD, so the values stay within a byte and each is
    // different; a swapped or dropped byte would show in the text.
    for (size_t i = 0; i < tag.size(); i++)
        tag[i] = uint8_t(0xA0 + 3 * i);
    vd_vnp_observe_blob_tag(ob.o, tag.data(), 32);
    EXPECT_EQ(ob.get("BLOB Tag"),
              "A0A3A6A9ACAFB2B5B8BBBEC1C4C7CACDD0D3D6D9DCDFE2E5E8EBEEF1F4F7FAFD");
    // A null tag reads "Unavailable" whatever length comes with it, and so does a length of 0 with
    // a real pointer further down.
    vd_vnp_observe_blob_tag(ob.o, nullptr, 32);
    EXPECT_EQ(ob.get("BLOB Tag"), "Unavailable");
    // Setting the tag again replaces the entry and does not add a second one.
    EXPECT_EQ(ob.o->entry_count, 1u);
    vd_vnp_observe_blob_tag(ob.o, tag.data(), 2);
    EXPECT_EQ(ob.get("BLOB Tag"), "A0A3");
    vd_vnp_observe_blob_tag(ob.o, tag.data(), 0);
    EXPECT_EQ(ob.get("BLOB Tag"), "Unavailable");
}

// The indexes run from 0 to 5, so 6 is the first one past the end.
TEST(VdVnpObserve, AnIndexPastTheSixAsserts) {
    observed ob;
    // While this object lives a failed assertion is recorded and the call returns, which lets the
    // test look at what happens after it.
    zr_test::assert_capture asserts;
    vd_vnp_observe_value(ob.o, "x", 6);
    EXPECT_EQ(asserts.only(), "Invalid observation.");
    // only() expects a single message, so the first must be cleared before the second call.
    asserts.clear();
    // The bad index is reported by the assertion alone; the returned error is null, so a caller
    // cannot learn of it from the result.
    EXPECT_EQ(vd_vnp_observe_remove_value(ob.o, 6), nullptr);
    EXPECT_EQ(asserts.only(), "Invalid observation.");
    EXPECT_EQ(ob.o->entry_count, 0u);
}

// The header is the code in 4 bytes and then the value in 8, both with the highest byte first:
// code 1 and value 2 give 0, 0, 0, 1 and then seven zeros and a 2.
TEST(VdVnp, DataMessageHeaders) {
    struct row {
        uint32_t code;
        uint64_t value;
        std::vector<uint8_t> bytes;
    };
    for (const row &r : std::vector<row>{
             {1, 2, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}},
             {0x1CA11F03, 0x0102030405060708, {0x1C, 0xA1, 0x1F, 0x03, 1, 2, 3, 4, 5, 6, 7, 8}},
             {0xFFFFFFFF, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
        // One byte more than the message needs, filled with 0xEE; finding it unchanged at index 12
        // shows that exactly 12 bytes were written.
        std::vector<uint8_t> out(VD_VNP_DATA_MESSAGE_SIZE + 1, 0xEE);
        vd_vnp_format_data_message(r.code, r.value, out.data());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12), r.bytes) << r.code;
        EXPECT_EQ(out[12], 0xEE);
    }
    zr_test::assert_capture asserts;
    vd_vnp_format_data_message(1, 2, nullptr);
    EXPECT_EQ(asserts.only(), "p_message is NULL.");
}

TEST(VdVnp, ParsersFromAPeersSettings) {
    struct row {
        const char *name;
        // Signed 64-bit like the settings, so that rows can hold negative types and lengths that
        // do not fit the parser's 32 bits.
        int64_t type, minimum, mean, maximum;
        uint32_t code; // 0: a parser
        const char *parser;
        uint32_t got_minimum, got_mean, got_maximum;
    };
    // Refusals are arranged so that one limit is at fault. The mean of 1M + 1 comes with a maximum
    // of 1 << 40, so it is the 1M limit that refuses it and not the maximum. A mean of 1 << 32
    // would turn into 0 if it were cut to 32 bits, so the range has to be checked on the full
    // value.
    const std::vector<row> rows = {
        {"Flex5", 5, 4096, 8192, 16384, 0, "Flex5", 4096, 8192, 16384},
        {"MD5", 6, 1024, 2048, 8192, 0, "MD5", 1024, 2048, 8192},
        // The fixed parser takes the mean alone; the other two lengths are not its own.
        {"Fixed", 0, 8192, 4096, 32768, 0, "Fixed", 4096, 4096, 4096},
        {"Fixed at its smallest", 0, 1, 64, 64, 0, "Fixed", 64, 64, 64},
        {"Flex5 minimum below 64", 5, 63, 8192, 16384, 9, nullptr, 0, 0, 0},
        {"Flex5 mean too near the minimum", 5, 4096, 4100, 16384, 9, nullptr, 0, 0, 0},
        {"Flex5 maximum past 1M", 5, 4096, 8192, 2 << 20, 9, nullptr, 0, 0, 0},
        {"MD5 maximum past 100K", 6, 4096, 8192, 200 << 10, 9, nullptr, 0, 0, 0},
        {"Fixed mean below 64", 0, 8192, 63, 32768, 9, nullptr, 0, 0, 0},
        {"Fixed mean past the maximum", 0, 64, 40000, 32768, 9, nullptr, 0, 0, 0},
        {"Fixed mean past 1M", 0, 64, (1 << 20) + 1, 1LL << 40, 9, nullptr, 0, 0, 0},
        {"Fixed mean past 32 bits", 0, 64, 1LL << 32, 1LL << 40, 9, nullptr, 0, 0, 0},
        {"an unknown parser", 99, 4096, 8192, 16384, 9, nullptr, 0, 0, 0},
        {"a negative parser", -1, 4096, 8192, 16384, 9, nullptr, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Settings from a peer are outside input: bad ones must come back as error 9, and the
        // count at the end of the loop shows that no assertion was raised on the way.
        zr_test::assert_capture asserts;
        vd_settings_t *s = vd_settings_create();
        vd_settings_set(s, VD_SETTING_BLOCKLET_PARSER, r.type);
        vd_settings_set(s, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, r.minimum);
        vd_settings_set(s, VD_SETTING_MEAN_BLOCKLET_LENGTH, r.mean);
        vd_settings_set(s, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, r.maximum);
        // Not null and never followed, so a refused row proves that the output was cleared.
        blocklet_parser_t *p = reinterpret_cast<blocklet_parser_t *>(1);
        zr_errstack_t *e = vd_vnp_blocklet_parser_from_settings(s, &p);
        if (r.code == 0) {
            EXPECT_EQ(e, nullptr) << zr_errstack_get_text(e, 1);
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(blocklet_parser_get_name(p), r.parser);
            EXPECT_EQ(blocklet_parser_get_minimum(p), r.got_minimum);
            EXPECT_EQ(blocklet_parser_get_mean(p), r.got_mean);
            EXPECT_EQ(blocklet_parser_get_maximum(p), r.got_maximum);
            // A parser with the right name and lengths must also work: 100 bytes are enough for
            // the smallest fixed length of 64, and a result of 0 would mean no progress through
            // the data.
            uint8_t data[100] = {};
            EXPECT_GT(blocklet_parser_parse(p, data, sizeof data), 0u);
            // On success the parser belongs to the caller; on failure there is none, and the error
            // is what has to be destroyed.
            blocklet_parser_destroy(p);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(zr_errstack_get_code(e), r.code) << zr_errstack_get_text(e, 1);
            EXPECT_EQ(p, nullptr);
            zr_errstack_destroy(e);
        }
        EXPECT_EQ(asserts.count(), 0u) << asserts.message();
        vd_settings_destroy(s);
    }
}

} // namespace
