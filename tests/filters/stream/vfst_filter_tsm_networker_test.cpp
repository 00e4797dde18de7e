// The TSM and NetWorker filters over generated streams: TSM's verb, frame and object tracks, and
// NetWorker's leading header, records, inner records and slack.
#include "filters/stream/vd_filter.h"
#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/filters/stream/stream_generators.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace stream_filter_test;
namespace g = stream_generators;

g::bytes_t join(std::vector<g::bytes_t> parts) {
    g::bytes_t out;
    for (const auto &p : parts)
        g::append(out, p);
    return out;
}

std::vector<at> with_log(const g::bytes_t &s, zr_log_t *log) {
    vd_master_filter_t *m = vd_master_filter_create(nullptr, 3, nullptr, log);
    std::vector<at> out = feed(m, s);
    vd_master_filter_destroy(m);
    return out;
}

// Two verbs of 200 bytes, each one frame of 168 bytes; in each frame an object header of type 1
// (31 bytes) and one of type 4 (9 bytes) before 128 bytes of object data.
g::bytes_t tsm_stream(uint32_t second_sequence) {
    g::bytes_t s;
    for (uint32_t verb : {1u, second_sequence}) {
        g::append(s, g::tsm_verb(verb, 200));
        g::append(s, g::tsm_frame(verb == 1 ? 1 : 2, 168, 7));
        g::append(s, g::tsm_object1(20));
        g::append(s, g::tsm_object4(128));
    }
    return s;
}

TEST(TsmFilter, VerbFrameAndObjectTracks) {
    package filters;
    const g::bytes_t s = tsm_stream(2);
    ASSERT_EQ(s.size(), 496u);
    const std::vector<at> expected = {meta(0, 48 + 32 + 31 + 9), meta(248, 48 + 32 + 31 + 9)};
    EXPECT_EQ(locations_of(s), expected);
    // The first object header is looked for in the bytes that the frame's piece holds: pieces
    // may end anywhere in the object data.
    for (uint32_t seed = 1; seed <= 3; ++seed)
        EXPECT_EQ(
            locations_of(s, avoiding(avoiding(random_cuts(s.size(), 40, seed), 0, 120), 248, 368)),
            expected);
    EXPECT_EQ(locations_of(s, {130, 131, 250, 300, 330, 360, 400}), expected);
    // Every location carries the filter's flag byte 2.
    vd_master_filter_t *m = vd_master_filter_create(nullptr, 3, nullptr, nullptr);
    zr_array_t *locations = zr_array_create(sizeof(vd_filter_location_t));
    vd_master_filter_find_next(m, s.data(), static_cast<uint32_t>(s.size()), locations);
    ASSERT_GT(zr_array_count(locations), 0u);
    EXPECT_EQ(static_cast<vd_filter_location_t *>(zr_array_get(locations, 0))->flag, 2);
    zr_array_destroy(locations);
    vd_master_filter_destroy(m);
}

TEST(TsmFilter, AVerbSequenceThatJumpsByThreeIsRefused) {
    package filters;
    zr_test::log_capture log;
    EXPECT_EQ(with_log(tsm_stream(4), log.log()), std::vector<at>{meta(0, 120)});
    EXPECT_EQ(log.at(ZR_LOG_DEBUG),
              std::vector<std::string>{"Suspected TSM header failed confirmation. No data was "
                                       "lost. Dedupe performance may be impacted."});
}

TEST(TsmFilter, AFrameOfLengthZeroRunsToTheEndOfTheVerb) {
    package filters;
    // A verb of 200: a frame of 100, then a frame of length 0 that covers 200 - 100 - 32 bytes.
    const g::bytes_t s = join({g::tsm_verb(1, 200), g::tsm_frame(1, 100, 7), g::bytes_t(100, 0x11),
                               g::tsm_frame(2, 0, 7), g::bytes_t(36, 0x11), g::tsm_verb(2, 200),
                               g::tsm_frame(3, 168, 7), g::bytes_t(168, 0x11)});
    EXPECT_EQ(locations_of(s), (std::vector<at>{meta(0, 80), meta(180, 68 + 80)}));
    // A frame of length 0 behind the next verb, after a frame of 170 in a verb of 200, would be
    // 200 - 170 - 32 bytes long: no header.
    const g::bytes_t negative =
        join({g::tsm_verb(1, 200), g::tsm_frame(1, 170, 7), g::bytes_t(168, 0x11),
              g::tsm_verb(2, 200), g::tsm_frame(2, 0, 7), g::bytes_t(64, 0x11)});
    EXPECT_EQ(locations_of(negative), (std::vector<at>{meta(0, 80), meta(248, 48)}));
}

TEST(TsmFilter, AnObjectHeaderLongerThanFourGiBIsNotCutShort) {
    package filters;
    // Behind the first object header, one of type 3 asks for V + 9 bytes with V = 0xFFFFFFF8:
    // computed in 64 bits it cannot be judged (held to the end), never a header of 1 byte.
    g::bytes_t object3(9 + 128, 0x55);
    object3[0] = 14;
    g::be32(object3, 5, 0xFFFFFFF8);
    const g::bytes_t s =
        join({g::tsm_verb(1, 200), g::tsm_frame(1, 168, 7), g::tsm_object1(20), object3});
    EXPECT_EQ(locations_of(s),
              (std::vector<at>{meta(0, 111), {VD_FILTER_LOCATION_PARTIAL, 111, 137}}));
}

const uint8_t tag1[4] = {0, 0, 0, 1};

TEST(NetWorkerFilter, LeadingHeaderRecordsAndSlack) {
    package filters;
    // A block of 1024 bytes, 800 used by two records: type 6 (its header is meta-data, its
    // payload data) and type 0 (all meta-data); the slack of 224 is filler.
    g::bytes_t s = join({g::networker_leading(3, 1024, 800, 2), g::networker_record(6, 300)});
    g::data(s, 300);
    g::append(s, g::networker_record(0, 272));
    g::data(s, 272);
    g::data(s, 224, 0);
    ASSERT_EQ(s.size(), 1024u);
    const std::vector<at> expected = {meta(0, 196), meta(496, 304 + 224)};
    EXPECT_EQ(locations_of(s), expected);
    for (uint32_t seed = 1; seed <= 3; ++seed)
        EXPECT_EQ(locations_of(s, avoiding(random_cuts(s.size(), 100, seed), 0, 22)), expected);
    // Type 9 cuts after the record; an unknown type is no header.
    g::bytes_t nine = join({g::networker_leading(3, 1024, 1024, 1), g::networker_record(9, 828)});
    g::data(nine, 828);
    EXPECT_EQ(locations_of(nine), std::vector<at>{meta(0, 1024)});
    // A record longer than its block leaves no block to fill: no filler past it.
    g::bytes_t longer = join({g::networker_leading(3, 1024, 800, 1), g::networker_record(0, 904)});
    g::data(longer, 904 + 224);
    EXPECT_EQ(locations_of(longer), std::vector<at>{meta(0, 1100)});
    g::bytes_t other = join({g::networker_leading(3, 1024, 1024, 1), g::networker_record(3, 828)});
    g::data(other, 828);
    EXPECT_EQ(locations_of(other), std::vector<at>{});
}

TEST(NetWorkerFilter, InnerRecords) {
    package filters;
    // One record of type 6 filling its block; its payload is three inner records of 268 bytes.
    g::bytes_t s = join({g::networker_leading(3, 1024, 1024, 1), g::networker_record(6, 828)});
    for (int i = 0; i < 3; ++i)
        g::append(s, g::networker_inner(tag1, 268));
    ASSERT_EQ(s.size(), 1024u);
    EXPECT_EQ(locations_of(s), (std::vector<at>{meta(0, 204), meta(472, 8), meta(748, 8)}));
}

TEST(NetWorkerFilter, TheMagicOffsetCountsTheSpacesBeforeIt) {
    package filters;
    const vd_filter_registration_t *r = vd_filter_registrar_find_by_type(12);
    void *state = nullptr;
    uint32_t user = 0;
    ASSERT_EQ(r->create(nullptr, nullptr, &user, &state), 0u);
    const struct {
        std::string bytes;
        int64_t offset;
    } rows[] = {
        {"0123456789   NETWORKER", 13},
        {"0123456789NETWORKER", 10},
        {"01234567   NETWORKER", -1}, // fewer than ten bytes before the spaces
        {std::string(150, 'x') + std::string(115, ' ') + "NETWORKER", -1}, // beyond the window
        {std::string(150, 'x') + std::string(110, ' ') + "NETWORKER", 120},
    };
    for (const auto &row : rows) {
        const auto *b = reinterpret_cast<const uint8_t *>(row.bytes.data());
        EXPECT_EQ(r->get_magic_offset(state, nullptr, &user, row.bytes.size() - 9, b,
                                      static_cast<uint32_t>(row.bytes.size())),
                  row.offset)
            << row.bytes.size();
    }
    r->destroy(state, nullptr, &user);
}

} // namespace
