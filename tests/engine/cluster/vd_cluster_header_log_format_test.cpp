// Log entry headers and the two-level bitmap.
#include "engine/cluster/vd_bitmap2.h"
#include "engine/cluster/vd_cluster_header_log_format.h"

#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The expected bytes are built by hand: offset, time stamp and cluster start at bytes 0, 8 and 16
// with the low byte first, the rest up to 56 is zero, and the last 8 bytes are the first half of
// the MD5 of those 56.
TEST(VdClusterHeaderLogFormat, TheHeaderByteByByte) {
    vd_cluster_header_log_header_t h{5, 9, 3, 0, {}};
    uint8_t area[64];
    // A byte the writer left unset would stay 0xAA and fail the comparison below.
    memset(area, 0xAA, sizeof area);
    vd_cluster_header_log_header_write(area, &h);
    std::vector<uint8_t> expected(56, 0);
    expected[0] = 5;
    expected[8] = 9;
    expected[16] = 3;
    uint8_t digest[16];
    sf_md5_buffer(expected.data(), 56, digest);
    expected.insert(expected.end(), digest, digest + 8);
    EXPECT_EQ(std::vector<uint8_t>(area, area + 64), expected);
    vd_cluster_header_log_header_t back{};
    ASSERT_TRUE(vd_cluster_header_log_header_read(area, nullptr, &back));
    EXPECT_EQ(back.offset, 5u);
    EXPECT_EQ(back.time_stamp, 9u);
    EXPECT_EQ(back.cluster, 3u);
    EXPECT_EQ(back.move_count, 0u);
    EXPECT_EQ(memcmp(back.check, digest, 8), 0);

    // Any one byte changed, and all zeros, fail and leave the record alone.
    for (uint32_t i = 0; i < 64; ++i) {
        uint8_t copy[64];
        memcpy(copy, area, 64);
        // Flipping one bit always changes the byte, and the loop also covers bytes 56 to 63, the
        // check itself.
        copy[i] ^= 0x01;
        vd_cluster_header_log_header_t untouched{1, 2, 3, 4, {}};
        EXPECT_FALSE(vd_cluster_header_log_header_read(copy, nullptr, &untouched)) << i;
        // The area holds time stamp 9, so a refused read that still filled the record would show
        // here.
        EXPECT_EQ(untouched.time_stamp, 2u);
    }
    uint8_t zeros[64] = {};
    // A check of eight zero bytes does not match the digest of 56 zero bytes, so a blank area is
    // no valid record.
    EXPECT_FALSE(vd_cluster_header_log_header_read(zeros, nullptr, &back));

    // A dummy record, and the largest values, pass like any other.
    vd_cluster_header_log_header_t dummy{
        UINT64_MAX - 1, VD_CLUSTER_HEADER_LOG_DUMMY, 0, UINT32_MAX, {}};
    vd_cluster_header_log_header_write(area, &dummy);
    ASSERT_TRUE(vd_cluster_header_log_header_read(area, nullptr, &back));
    EXPECT_EQ(back.offset, UINT64_MAX - 1);
    EXPECT_EQ(back.time_stamp, VD_CLUSTER_HEADER_LOG_DUMMY);
    EXPECT_EQ(back.move_count, UINT32_MAX);

    // With true the count goes up by one but stays at 0xFFFFFFFE once there, so counting up never
    // reaches UINT32_MAX; with false it is 1 whatever it was before.
    EXPECT_EQ(vd_cluster_header_log_next_move_count(0, true), 1u);
    EXPECT_EQ(vd_cluster_header_log_next_move_count(0xFFFFFFFE, true), 0xFFFFFFFEu);
    EXPECT_EQ(vd_cluster_header_log_next_move_count(77, false), 1u);
}

// Records checked side by side answer as one by one: sound ones read back, each damaged one
// (every seventh, across several batches) is refused alone.
TEST(VdClusterHeaderLogFormat, ManyRecordsCheckedTogether) {
    const uint32_t n = 1000;
    std::vector<uint8_t> area(uint64_t(n) * 64);
    for (uint32_t i = 0; i < n; ++i) {
        const vd_cluster_header_log_header_t h{i, 100 + i, 1 + i % 37, i % 3, {}};
        vd_cluster_header_log_header_write(area.data() + uint64_t(i) * 64, &h);
        // 7 and 64 share no factor, so the damaged byte moves through all 64 positions, fields and
        // check alike: record 3 is hit at byte 3, record 10 at byte 10, record 66 at byte 2.
        if (i % 7 == 3)
            area[uint64_t(i) * 64 + i % 64] ^= 0x10;
    }
    std::vector<vd_cluster_header_log_header_t> many(n);
    // 9 is neither answer, so an entry the call passed over fails the comparison with 0 or 1.
    std::vector<uint8_t> sound(n, 9);
    vd_cluster_header_log_header_read_many(area.data(), n, many.data(), sound.data());
    for (uint32_t i = 0; i < n; ++i) {
        vd_cluster_header_log_header_t one{};
        const bool read =
            vd_cluster_header_log_header_read(area.data() + uint64_t(i) * 64, nullptr, &one);
        ASSERT_EQ(read, i % 7 != 3) << i;
        ASSERT_EQ(sound[i], read ? 1 : 0) << i;
        if (read) {
            EXPECT_EQ(many[i].offset, i);
            EXPECT_EQ(many[i].time_stamp, 100u + i);
            EXPECT_EQ(many[i].cluster, 1 + i % 37);
            EXPECT_EQ(many[i].move_count, i % 3);
        }
    }
}

// The page counts follow from 8 bits to a page here: 10 bits take 2 pages, 100 take 13 and 5 take
// 1.
TEST(VdBitmap2, PagesGrowthAndSearch) {
    bitmap2_t *b = bitmap2_create(10, 1);
    EXPECT_EQ(zr_array_count(b->pages), 2u);
    for (uint32_t i = 0; i <= 8; ++i)
        bitmap2_set(b, i);
    uint32_t at = 0;
    // Looks for a clear bit: 0 to 7 fill the first page and 8 is set in the second, so the search
    // must cross into that page to find 9.
    bitmap2_find(b, 0, &at);
    EXPECT_EQ(at, 9u);
    {
        // The capture lives only for this block, around the one call meant to assert; 10 is the
        // first number past the count.
        zr_test::assert_capture asserts;
        bitmap2_set(b, 10);
        EXPECT_NE(asserts.only().find("Bit out of range."), std::string::npos);
    }
    bitmap2_set(b, 9);
    bitmap2_find(b, 0, &at);
    // The second page has room for bits 10 to 15, but they lie past the count and must not be
    // reported as clear.
    EXPECT_EQ(at, BITMAP2_NONE);
    // Growing keeps the bits; the new ones are clear; shrinking drops pages.
    bitmap2_set_count(b, 100);
    EXPECT_EQ(zr_array_count(b->pages), 13u);
    EXPECT_TRUE(bitmap2_test(b, 9));
    // Bits 3 to 9 are set, so the first clear one is 10, the first that growing added.
    bitmap2_find_from(b, 0, 3, &at);
    EXPECT_EQ(at, 10u);
    bitmap2_set(b, 99);
    // This looks for a set bit instead; from 10 on, 99 is the only one.
    bitmap2_find_from(b, 1, 10, &at);
    EXPECT_EQ(at, 99u);
    // Pages are dropped whole: bit 9 goes with the second page, while bit 6, past the new count of
    // 5, stays set in the first and shows again after the growth to 16.
    bitmap2_set_count(b, 5);
    EXPECT_EQ(zr_array_count(b->pages), 1u);
    bitmap2_set_count(b, 16);
    EXPECT_FALSE(bitmap2_test(b, 9)); // a dropped page comes back clear
    EXPECT_TRUE(bitmap2_test(b, 6));  // a kept page keeps its bits
    EXPECT_TRUE(bitmap2_test(b, 4));
    EXPECT_EQ(bitmap2_count(b), 16u);
    bitmap2_destroy(b);
}

} // namespace

namespace {

TEST(VdClusterHeaderLogFormat, TheSettingsCheck) {
    struct row {
        const char *name;
        // A low of -2 stands for critical plus one entry, worked out in the loop because the entry
        // size comes from the pool's settings and states.
        int64_t low, critical, buffer; // -1: the default
        const char *refusal;           // nullptr: accepted
    };
    const row rows[] = {
        {"defaults", -1, -1, -1, nullptr},
        {"low equal to critical", 1 << 20, 1 << 20, -1,
         "ClusterHeaderLowSpaceThreshold setting is too small."},
        {"low one entry above critical", -2, 1 << 20, -1, nullptr},
        {"buffer below one entry", -1, -1, 1024, "ClusterHeaderBufferSize settings is too small."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vd_cluster_test::pool_setup pool;
        const uint32_t e = vd_cluster_header_log_entry_size(pool.settings, pool.states);
        // The last row needs this: its buffer of 1024 is too small only if an entry is larger.
        ASSERT_GT(e, 1024u);
        if (r.critical >= 0)
            vd_settings_set(pool.settings, VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD,
                            r.critical);
        if (r.low >= 0)
            vd_settings_set(pool.settings, VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, r.low);
        // With critical at 1 << 20 this sets low to 1048576 + e, which is accepted, where the row
        // with both equal is refused.
        if (r.low == -2)
            vd_settings_set(pool.settings, VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD,
                            r.critical + e);
        if (r.buffer >= 0)
            vd_settings_set(pool.settings, VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE, r.buffer);
        zr_errstack_t *error = vd_cluster_header_log_check_settings(pool.settings, pool.states);
        if (r.refusal == nullptr) {
            EXPECT_ZR_OK(error);
            continue;
        }
        // Stops the test on a missing error, since the lines below read it.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), 9u);
        // Searches within the line, so other text around the message does not matter.
        EXPECT_NE(std::string(zr_errstack_get_line(error, 0)).find(r.refusal), std::string::npos)
            << zr_errstack_get_line(error, 0);
        // The returned error is the caller's to destroy.
        zr_errstack_destroy(error);
    }
}

} // namespace
