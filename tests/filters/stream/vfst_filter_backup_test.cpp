// The Luminex, MTF, HP Data Protector and CommVault filters over generated streams, whole and in
// random pieces.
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

struct row {
    const char *what;
    g::bytes_t stream;
    std::vector<at> expected;
    size_t magic_end; // the first header's start and magic share the first piece
};

void check(const std::vector<row> &rows) {
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(locations_of(r.stream), r.expected);
        for (uint32_t seed = 1; seed <= 3; ++seed)
            EXPECT_EQ(locations_of(r.stream, avoiding(random_cuts(r.stream.size(), 64, seed), 0,
                                                      r.magic_end)),
                      r.expected)
                << "seed " << seed;
    }
}

g::bytes_t join(std::vector<g::bytes_t> parts) {
    g::bytes_t out;
    for (const auto &p : parts)
        g::append(out, p);
    return out;
}

TEST(BackupFilters, Luminex) {
    package filters;
    zr_test::log_capture log;
    std::vector<row> rows = {
        {"chained headers",
         g::luminex({100, 0, 0x40000, 7}),
         {meta(0, 24), meta(124, 48), meta(0x40000 + 172, 24)},
         20},
        // The second header does not repeat the first one's length: not a header.
        {"a broken chain",
         join({g::luminex_header(0, 100), g::bytes_t(100, 0x11), g::luminex_header(99, 10),
               g::bytes_t(10, 0x11)}),
         {meta(0, 24)},
         20},
        {"a payload above 0x40000", g::luminex({0x40001}), {}, 20},
    };
    check(rows);
}

TEST(BackupFilters, MicrosoftTapeFormat) {
    package filters;
    // STAN and its CSUM, an ESPB of first-event offset 60, then FILE, STAN and CSUM.
    const g::bytes_t stream =
        join({g::mtf_stream("STAN", 100), g::mtf_stream("CSUM", 4), g::mtf_block("ESPB", 60),
              g::mtf_block("FILE", 64), g::mtf_stream("STAN", 50), g::mtf_stream("CSUM", 4)});
    std::vector<row> rows = {
        {"streams and blocks",
         stream,
         {meta(0, 22), cut(122), meta(122, 26 + 60 + 64 + 22), cut(344), meta(344, 26)},
         4},
        {"a stream header with a bad XOR word",
         [] {
             g::bytes_t s = g::mtf_stream("STAN", 100);
             s[20] ^= 1;
             return s;
         }(),
         {},
         4},
        {"sparse STAN of a non-zero length", g::mtf_stream("STAN", 100, 8), {}, 4},
        {"an unknown identifier behind STAN",
         join({g::mtf_stream("STAN", 10), g::mtf_stream("XXXX", 4)}),
         {meta(0, 22), cut(32)},
         4},
    };
    check(rows);

    // The operation itself: FILE, STAN and CSUM give meta-data up to the data, a cut at its end
    // and a meta-data marker over CSUM; ESPB of offset 60 gives 52 bytes and an 8-byte filler.
    const vd_filter_registration_t *mtf = vd_filter_registrar_find_by_type(22);
    const struct {
        g::bytes_t bytes;
        uint32_t code, length;
        int64_t next, boundary;
        uint32_t marker;
        int64_t marker_at;
        uint32_t marker_length;
    } verdicts[] = {
        {join({g::mtf_block("FILE", 64), g::mtf_stream("STAN", 50), g::mtf_stream("CSUM", 4)}),
         VD_FILTER_HEADER, 86, 1000 + 162, 1000 + 136, VD_FILTER_MARKER_META_DATA, 1000 + 136, 26},
        {g::mtf_block("ESPB", 60), VD_FILTER_HEADER, 52, 1060, -1, VD_FILTER_MARKER_FILLER, 1052,
         8},
        {g::bytes_t(5, 0), VD_FILTER_PARTIAL_HEADER, 0, 0, -1, VD_FILTER_MARKER_NONE, 0, 0},
        {g::bytes_t(64, 0), VD_FILTER_NO_HEADER, 0, 0, -1, VD_FILTER_MARKER_NONE, 0, 0},
    };
    for (const auto &v : verdicts) {
        vd_filter_context_t c;
        vd_filter_reset_context(&c);
        uint32_t user = 0;
        ASSERT_EQ(mtf->process_header(nullptr, nullptr, &c, &user, 1000, v.bytes.data(),
                                      static_cast<uint32_t>(v.bytes.size())),
                  0u);
        EXPECT_EQ(c.code, v.code);
        if (v.code != VD_FILTER_HEADER)
            continue;
        EXPECT_EQ(c.length, v.length);
        EXPECT_EQ(c.next_offset, v.next);
        EXPECT_EQ(c.boundary_flag, v.boundary >= 0 ? 1u : 0u);
        if (v.boundary >= 0) {
            EXPECT_EQ(c.boundary_offset, v.boundary);
        }
        EXPECT_EQ(c.marker.type, v.marker);
        EXPECT_EQ(c.marker.offset, v.marker_at);
        EXPECT_EQ(c.marker.length, v.marker_length);
    }
}

TEST(BackupFilters, HpDataProtector) {
    package filters;
    // A block of 8192 with its section table: a section of kind 5 (88 bytes of meta-data, then
    // data), one of kind 7 (a cut, 20 bytes and 4 of filler), and the rest of the block; then
    // the block's last 80 bytes before the next block, which is walked to its end.
    g::bytes_t block = g::hpdp_block_start(8192, true);
    g::append(block, g::hpdp_section(2, 1000));
    block.resize(144 + 1000, 0x11);
    g::append(block, g::hpdp_section(5, 20));
    block.resize(1168, 0x22);
    g::append(block, g::hpdp_section(6, 0));
    block.resize(8192, 0x11);
    g::bytes_t second = g::hpdp_block_start(8192, true);
    g::append(second, g::hpdp_section(6, 0));
    second.resize(8112, 0x11);
    std::vector<row> rows = {
        {"two blocks",
         join({block, second}),
         {meta(0, 144 + 88), cut(1144), meta(1144, 24 + 6944 + 80 + 144 + 7968)},
         8},
        {"a block size of 8191", g::hpdp_block_start(8191, false), {}, 8},
        {"a block size above 0x100000", g::hpdp_block_start(0x100001, false), {}, 8},
        {"a block size of 8192", g::hpdp_block_start(8192, false), {meta(0, 8112)}, 8},
    };
    check(rows);
}

TEST(BackupFilters, CommVault) {
    package filters;
    std::vector<row> rows = {
        {"types 2 and 128",
         join({g::commvault_record(2, 100, 1), g::commvault_record(2, 100, 0),
               g::commvault_record(128, 50, 0), g::commvault_record(5, 30, 0, true),
               g::commvault_record(7, 0, 0)}),
         // Type 2 keeps its payload as data and cuts after it only with the word at 56.
         {meta(0, 96), cut(196), meta(196, 96), meta(392, 146), cut(538), meta(538, 126 + 96)},
         8},
        {"a payload above 0x10000", g::commvault_record(3, 0x10001, 0), {}, 8},
    };
    check(rows);
}

} // namespace
