// Damaged streams of every generated format: cut short, with flipped bytes, and random bytes with
// the format's magic injected. None may reach an assertion; only the locations change.
#include "filters/stream/vd_filter.h"
#include "tests/filters/stream/stream_filter_test_support.h"
#include "tests/filters/stream/stream_generators.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <random>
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

struct format_t {
    const char *name;
    g::bytes_t stream;
};

std::vector<format_t> formats() {
    g::bytes_t hpdp = g::hpdp_block_start(8192, true, 300, 100);
    g::append(hpdp, g::hpdp_section(2, 1000));
    hpdp.resize(8192, 0x11);
    g::bytes_t rman;
    for (uint32_t i = 0; i < 4; ++i)
        g::append(rman, g::rman_block(2048, 6, i, i % 2 == 0));
    g::bytes_t tsm;
    for (uint32_t verb : {1u, 2u})
        tsm = join({tsm, g::tsm_verb(verb, 200), g::tsm_frame(verb, 168, 7), g::tsm_object1(20),
                    g::tsm_object4(128)});
    const uint8_t tag[4] = {0, 0, 1, 0};
    g::bytes_t networker =
        join({g::networker_leading(3, 1200, 1024, 1), g::networker_record(6, 828)});
    for (int i = 0; i < 3; ++i)
        g::append(networker, g::networker_inner(tag, 268));
    networker.resize(1200, 0);
    return {
        {"luminex", g::luminex({100, 7, 0})},
        {"mtf", join({g::mtf_stream("STAN", 100), g::mtf_stream("CSUM", 4),
                      g::mtf_block("ESPB", 60), g::mtf_block("FILE", 64), g::mtf_stream("SPAD", 12),
                      g::mtf_stream("STAN", 50, 0, 2), g::mtf_stream("TSMP", 40)})},
        {"hpdp", hpdp},
        {"commvault", join({g::commvault_record(2, 100, 1), g::commvault_record(128, 50, 0)})},
        {"rman", rman},
        {"tsm", tsm},
        {"networker", networker},
    };
}

// The stream whole and in pieces: no assertion, and every location inside the stream.
void survive(const g::bytes_t &s, uint32_t seed) {
    zr_test::assert_capture asserts;
    for (const std::vector<size_t> &cuts :
         {std::vector<size_t>{}, random_cuts(s.size(), 1 + seed % 97, seed)}) {
        for (const at &l : locations_of(s, cuts)) {
            EXPECT_GE(l.offset, 0);
            EXPECT_LE(l.offset, static_cast<int64_t>(s.size()));
            EXPECT_EQ(l.length == 0, l.kind == VD_FILTER_LOCATION_BOUNDARY);
        }
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

TEST(StreamFilterRobustness, DamagedStreamsOfEveryFormat) {
    package filters;
    std::mt19937 rng(8123);
    for (const format_t &f : formats()) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(locations_of(f.stream).empty()); // the undamaged stream is recognised
        const g::bytes_t &s = f.stream;
        // Cut short at every byte of its first headers, then throughout.
        for (size_t n = 0; n < s.size(); n += n < 256 ? 1 : 61)
            survive(g::bytes_t(s.begin(), s.begin() + static_cast<ptrdiff_t>(n)), rng());
        // Each of its first bytes flipped, then bytes throughout.
        for (size_t i = 0; i < s.size(); i += i < 256 ? 1 : 37) {
            g::bytes_t damaged = s;
            damaged[i] ^= static_cast<uint8_t>(1u << (rng() % 8)) | (i % 2 == 0 ? 0x80 : 0);
            survive(damaged, rng());
        }
    }
    // Random bytes with every registered magic injected.
    for (uint32_t i = 0; i < vd_filter_registrar_count(); ++i) {
        const vd_filter_registration_t *r = vd_filter_registrar_get(i);
        SCOPED_TRACE(r->name);
        for (uint32_t round = 0; round < 4; ++round) {
            g::bytes_t s(16 << 10);
            for (uint8_t &b : s)
                b = static_cast<uint8_t>(rng());
            for (int k = 0; k < 40; ++k)
                memcpy(s.data() + rng() % (s.size() - r->magic_length), r->magic, r->magic_length);
            survive(s, rng());
        }
    }
}

} // namespace
