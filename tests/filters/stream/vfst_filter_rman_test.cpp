// The RMAN filters over generated backup pieces: blocks confirmed four at a time or by their
// checksum, the header regions the version word gives, the tail, and any filter judging any
// block size.
#include "filters/stream/vd_filter.h"
#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/filters/stream/stream_generators.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace stream_filter_test;
namespace g = stream_generators;

g::bytes_t piece_of(uint32_t blocks, bool checksum, uint32_t n = 8192) {
    g::bytes_t s;
    for (uint32_t i = 0; i < blocks; ++i)
        g::append(s, g::rman_block(n, 6, i + 1, checksum));
    return s;
}

// Each type-6 block: 120 bytes of header region and 16 of filler, data, a 4-byte tail.
std::vector<at> regions(uint32_t blocks, uint32_t n = 8192) {
    std::vector<at> out;
    for (uint32_t i = 0; i < blocks; ++i) {
        add(&out, meta(int64_t{i} * n, 136));
        add(&out, meta(int64_t{i} * n + n - 4, 4));
    }
    return out;
}

TEST(RmanFilters, BlocksAreConfirmedFourAtATimeOrByTheirChecksum) {
    package filters;
    EXPECT_EQ(locations_of(piece_of(4, false)), regions(4));
    EXPECT_EQ(locations_of(piece_of(6, false)), regions(6));
    // Fewer than four blocks without a checksum are not confirmed.
    EXPECT_EQ(locations_of(piece_of(3, false)), std::vector<at>{});
    // Blocks with a checksum are confirmed one by one, so pieces do not matter.
    const g::bytes_t checked = piece_of(3, true);
    EXPECT_EQ(locations_of(checked), regions(3));
    for (uint32_t seed = 1; seed <= 3; ++seed)
        EXPECT_EQ(locations_of(checked, avoiding(random_cuts(checked.size(), 3000, seed), 0, 4)),
                  regions(3));
    // A block whose tail does not repeat its bytes 8 and 9 breaks the walk.
    g::bytes_t broken = piece_of(4, false);
    broken[8192 + 8190] ^= 1;
    EXPECT_EQ(locations_of(broken), std::vector<at>{});
    // Other block types pass whole between the type-6 blocks.
    g::bytes_t mixed = piece_of(1, true);
    g::append(mixed, g::rman_block(8192, 1, 2, true));
    g::append(mixed, g::rman_block(8192, 6, 3, true));
    EXPECT_EQ(locations_of(mixed),
              (std::vector<at>{meta(0, 136), meta(8188, 4), meta(16384, 136), meta(24572, 4)}));
}

TEST(RmanFilters, TheHeaderRegionOfAType6Block) {
    package filters;
    const vd_filter_registration_t *rman8k = vd_filter_registrar_find_by_type(17);
    const struct {
        const char *what;
        uint32_t version, o, filler;
        uint32_t length, filler_length;
    } rows[] = {
        {"0x00010500 at 96", 0x00010500, 96, 16, 120, 16},
        {"a filler above n - 124", 0x00010500, 96, 8192 - 123, 224, 0},
        {"0x00011000 at 104", 0x00011000, 104, 0, 152, 0},
        {"0x00012C00 at 120", 0x00012C00, 120, 40, 222, 40},
        {"an unknown version", 0x00019900, 96, 16, 224, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const g::bytes_t block = g::rman_block(8192, 6, 1, true, r.version, r.o, r.filler);
        void *state = nullptr;
        uint32_t user = 0;
        ASSERT_EQ(rman8k->create(nullptr, nullptr, &user, &state), 0u);
        vd_filter_context_t c;
        vd_filter_reset_context(&c);
        ASSERT_EQ(rman8k->process_header(state, nullptr, &c, &user, 0, block.data(), 8192), 0u);
        EXPECT_EQ(c.code, VD_FILTER_HEADER);
        EXPECT_EQ(c.length, r.length);
        EXPECT_EQ(c.next_offset, 8188); // the tail
        EXPECT_EQ(c.marker.type,
                  r.filler_length != 0 ? VD_FILTER_MARKER_FILLER : VD_FILTER_MARKER_NONE);
        if (r.filler_length != 0) {
            EXPECT_EQ(c.marker.offset, r.length);
            EXPECT_EQ(c.marker.length, r.filler_length);
        }
        // The tail is 4 bytes of meta-data before the next block.
        vd_filter_reset_context(&c);
        ASSERT_EQ(rman8k->process_header(state, nullptr, &c, &user, 8188, block.data() + 8188, 4),
                  0u);
        EXPECT_EQ(c.code, VD_FILTER_HEADER);
        EXPECT_EQ(c.length, 4u);
        EXPECT_EQ(c.next_offset, 8192);
        rman8k->destroy(state, nullptr, &user);
    }
}

TEST(RmanFilters, AnyOfTheFiveJudgesABlockByItsOwnSize) {
    package filters;
    const g::bytes_t block = g::rman_block(8192, 6, 1, true);
    for (uint8_t type = 15; type <= 19; ++type) {
        const vd_filter_registration_t *r = vd_filter_registrar_find_by_type(type);
        SCOPED_TRACE(r->name);
        void *state = nullptr;
        uint32_t user = 0;
        ASSERT_EQ(r->create(nullptr, nullptr, &user, &state), 0u);
        vd_filter_context_t c;
        vd_filter_reset_context(&c);
        // Fewer than the block's 8192 bytes cannot be judged, whatever the filter's own size.
        r->process_header(state, nullptr, &c, &user, 0, block.data(), 8191);
        EXPECT_EQ(c.code, VD_FILTER_PARTIAL_HEADER);
        vd_filter_reset_context(&c);
        r->process_header(state, nullptr, &c, &user, 0, block.data(), 8192);
        EXPECT_EQ(c.code, VD_FILTER_HEADER);
        EXPECT_EQ(c.next_offset, 8188);
        r->destroy(state, nullptr, &user);
    }
    // In a stream, blocks of each size.
    for (uint32_t n : {2048u, 4096u, 16384u, 32768u})
        EXPECT_EQ(locations_of(piece_of(2, true, n)), regions(2, n)) << n;
}

} // namespace
