// Server features from name lists and from server versions.
#include "engine/settings/vd_server_features.h"

#include "tests/engine/settings/vd_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Asks for each bit in turn, so the result is in ascending order and can be compared directly with
// the lists in the table.
std::vector<uint32_t> bits_of(const vd_server_features_t *set) {
    std::vector<uint32_t> bits;
    for (uint32_t b = 0; b < VD_SERVER_FEATURES_COUNT; ++b)
        if (vd_server_features_has(set, b))
            bits.push_back(b);
    return bits;
}

// The text comes as a rope that the caller has to destroy, so it is copied into a string first.
std::string text_of(const vd_server_features_t *set) {
    zr_rope_t *text = vd_server_features_to_text(set);
    std::string t = zr_rope_text(text);
    zr_rope_destroy(text);
    return t;
}

TEST(VdServerFeatures, SetsFromListsAndVersions) {
    // A null list means the features come from the version; an empty list is still a list. The
    // bits are written in ascending order to match bits_of.
    struct row {
        const char *what;
        uint32_t version;
        const char *list; // NULL: from the version
        std::vector<uint32_t> bits;
        bool fallback_warning;
    };
    const std::vector<uint32_t> up_to_7 = {0, 1, 2, 3, 4, 5, 6, 7};
    // The first argument of zr_version_pack is the branch. It matters for V3.1.42, where branch 13
    // has bit 6 and branches 0 and 12 do not, but not for V3.3.7. The empty list gives no features
    // although its version alone would give bits 0 to 5. Fallback rows take the features of a
    // known version and expect a warning.
    const row rows[] = {
        {"case and blanks", 0, "VD_SERVER_FEATURES_SML, vd_server_features_vnp4", {4, 5}, false},
        {"unknown names ignored",
         0,
         "VD_SERVER_FEATURES_NONSUCH,VD_SERVER_FEATURES_MUNGE,,",
         {12},
         false},
        {"empty list", zr_version_pack(0, 3, 3, 7), "", {}, false},
        {"list wins over the version",
         zr_version_pack(0, 3, 3, 7),
         "VD_SERVER_FEATURES_REPORT_SET",
         {1},
         false},
        {"V3.3.7", zr_version_pack(0, 3, 3, 7), nullptr, {0, 1, 2, 3, 4, 5}, false},
        {"V3.3.7 on a branch", zr_version_pack(5, 3, 3, 7), nullptr, {0, 1, 2, 3, 4, 5}, false},
        {"V2.10.5", zr_version_pack(0, 2, 10, 5), nullptr, {0}, false},
        {"V3.5.6", zr_version_pack(0, 3, 5, 6), nullptr, {0, 1, 2, 3, 4, 5, 6, 7, 9}, false},
        {"V3.1.40", zr_version_pack(0, 3, 1, 40), nullptr, {0, 1, 2, 6}, false},
        {"V3.1.42 branch 13", zr_version_pack(13, 3, 1, 42), nullptr, {0, 1, 2, 6}, false},
        {"V3.1.42 branch 0", zr_version_pack(0, 3, 1, 42), nullptr, {0, 1, 2}, false},
        {"V3.1.42 branch 12", zr_version_pack(12, 3, 1, 42), nullptr, {0, 1, 2}, false},
        {"V3.7.2 by fallback",
         zr_version_pack(0, 3, 7, 2),
         nullptr,
         {0, 1, 2, 3, 4, 5, 6, 7, 9, 11},
         true},
        {"V3.5.9 by fallback",
         zr_version_pack(0, 3, 5, 9),
         nullptr,
         {0, 1, 2, 3, 4, 5, 6, 7, 9},
         true},
        {"V1.4.4 by fallback", zr_version_pack(0, 1, 4, 4), nullptr, {}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new capture for each row, so a warning from one row cannot be counted in the next.
        vd_test::log_capture log;
        vd_server_features_t *set = nullptr;
        ASSERT_ZR_OK(vd_server_features_create(log.log(), r.version, r.list, &set));
        EXPECT_EQ(bits_of(set), r.bits);
        // Only a set made from a list holds a text from the start, and the empty list counts as
        // one.
        EXPECT_EQ(vd_server_features_has_text(set), r.list != nullptr);
        if (r.list != nullptr) {
            // The text is kept as received, with its blanks, lower case, unknown names and
            // trailing commas, although the bits ignore all of that.
            EXPECT_EQ(text_of(set), r.list); // given back unchanged
        }
        std::vector<std::string> warnings = log.at(ZR_LOG_WARNING);
        // The warning must appear once and name the version; known versions and lists must stay
        // silent.
        if (r.fallback_warning) {
            char version[ZR_VERSION_TEXT_SIZE];
            zr_version_format(r.version, version);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], std::string("The server features for server version \"") +
                                       version + "\" are unknown, looking up fallback.");
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        // A copy is built from the set's text and holds the same features.
        vd_server_features_t *copy = vd_server_features_copy(set, nullptr);
        EXPECT_EQ(bits_of(copy), r.bits);
        // Holds even when the source came from a version and had no text itself, since the copy is
        // made by way of the names.
        EXPECT_TRUE(vd_server_features_has_text(copy));
        vd_server_features_destroy(copy);
        vd_server_features_destroy(set);
    }
}

// The fallback does not reach everywhere: V3.7.2 finds one, but V3.6.0, V3.9.7 and V4.0.0 must
// come back as an ordinary error that the caller can handle.
TEST(VdServerFeatures, AVersionNoTableKnowsIsRefusedNotAnAbort) {
    for (uint32_t version :
         {zr_version_pack(0, 3, 6, 0), zr_version_pack(0, 3, 9, 7), zr_version_pack(0, 4, 0, 0)}) {
        // Starts as a non-null dummy, so the null check below proves that the failing call cleared
        // the result itself. The dummy is never followed.
        vd_server_features_t *set = reinterpret_cast<vd_server_features_t *>(1);
        zr_errstack_t *error = vd_server_features_create(nullptr, version, nullptr, &set);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(set, nullptr);
        char text[ZR_VERSION_TEXT_SIZE];
        zr_version_format(version, text);
        EXPECT_EQ(zr_test::stack_lines(error),
                  std::string("Server features could not be determined for version ") + text + ".");
        EXPECT_ZR_CODE(error, 10022u);
    }
}

TEST(VdServerFeatures, WhatThisProgramOffers) {
    zr_rope_t *names = vd_server_features_offered_names();
    std::string text = zr_rope_text(names);
    zr_rope_destroy(names);
    // Names are separated by single commas, so 16 names have 15 of them.
    size_t commas = 0;
    for (char c : text)
        commas += c == ',';
    EXPECT_EQ(commas + 1, 16u);
    EXPECT_EQ(text.find("STORE_READ_WRITE"), std::string::npos);
    EXPECT_EQ(text.find("MUNGE"), std::string::npos);
    // A prefix test: the first two names are those of bits 0 and 1, so the list starts in bit
    // order.
    EXPECT_EQ(text.rfind("VD_SERVER_FEATURES_REPLICATE_SESSION,VD_SERVER_FEATURES_REPORT_SET,", 0),
              0u);
    // Bits 0-7, 9-11 and 13-17, bit 0 in the top bit of the first byte.
    uint8_t bytes[3];
    // Three bytes hold 24 bits, enough for bits 0 to 17; the unused low bits of the last byte stay
    // 0. Within a byte the lowest bit number has the highest value, so bit 9 is 0x40 in the second
    // byte.
    vd_server_features_offered_bitmap(bytes);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0x77); // bits 8-15: 8 off, 9-11 on, 12 off, 13-15 on
    EXPECT_EQ(bytes[2], 0xC0); // bits 16, 17
    // A server announcing exactly these names gives every offered bit.
    names = vd_server_features_offered_names();
    vd_server_features_t *set = nullptr;
    // Version 0 does no harm here because a list wins over the version. The rope can go right
    // after the call, since the set no longer needs it.
    ASSERT_ZR_OK(vd_server_features_create(nullptr, 0, zr_rope_text(names), &set));
    zr_rope_destroy(names);
    // 8 + 3 + 5 bits from the three runs above make 16, the same as the number of names.
    EXPECT_EQ(bits_of(set).size(), 16u);
    EXPECT_FALSE(vd_server_features_has(set, VD_SERVER_FEATURES_MUNGE));
    vd_server_features_destroy(set);
}

// A set from a version has no stored text, so its names are put together from its bits when asked
// for. The result has the form of a server's list: full names, commas, no blanks and no comma at
// the end.
TEST(VdServerFeatures, ASetBuiltFromAVersionNamesItsBits) {
    vd_server_features_t *set = nullptr;
    ASSERT_ZR_OK(vd_server_features_create(nullptr, zr_version_pack(0, 3, 2, 1), nullptr, &set));
    EXPECT_EQ(text_of(set), "VD_SERVER_FEATURES_REPLICATE_SESSION,VD_SERVER_FEATURES_REPORT_SET,"
                            "VD_SERVER_FEATURES_VNP3_V2,VD_SERVER_FEATURES_REPLICATE_BLOB_V2,"
                            "VD_SERVER_FEATURES_SML");
    vd_server_features_destroy(set);
}

} // namespace
