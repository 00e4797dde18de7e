// The methods on their own: worked examples, bodies checked by decoders other than ours (a
// small LZJB decoder written from the stream's description, zlib called directly, the bzip2
// tool), playback records and containers.
#include "filters/compress/cf_lzjb.h"
#include "filters/compress/cf_methods.h"
#include "filters/compress/cf_playback.h"
#include "filters/compress/zr_viridiz.h"

#include "tests/filters/compress/compress_test_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace compress_test;

namespace {

// LZJB as the stream describes it: a control byte per eight items, bit i for item i, a literal
// or a match of (b0 >> 2) + 3 bytes copied from ((b0 << 8) | b1) & 1023 bytes back.
bytes reference_lzjb(const bytes &s, size_t d) {
    bytes out;
    size_t i = 0;
    while (out.size() < d && i < s.size()) {
        uint8_t control = s[i++];
        for (int bit = 0; bit < 8 && out.size() < d && i < s.size(); ++bit) {
            if ((control >> bit & 1) == 0) {
                out.push_back(s[i++]);
                continue;
            }
            size_t length = (s[i] >> 2) + 3, offset = ((s[i] << 8) | s[i + 1]) & 1023;
            i += 2;
            for (size_t k = 0; k < length && out.size() < d; ++k)
                out.push_back(out[out.size() - offset]);
        }
    }
    return out;
}

bytes body_of(uint32_t method, const bytes &in) {
    bytes block = compressed(method, 2, in);
    EXPECT_EQ(block[1], method);
    return bytes(block.begin() + 32, block.end());
}

TEST(CfLzjb, WorkedExamples) {
    bytes out(2000);
    bytes z = zeros(1000);
    // One literal, fifteen matches of 66, nine literals, under four control bytes.
    EXPECT_EQ(lzjb_compress(z.data(), out.data(), 1000, 2000), 44u);
    bytes back(1000, 1);
    uint32_t consumed = 0;
    EXPECT_EQ(lzjb_decompress(out.data(), back.data(), 44, 1000, &consumed), 1000u);
    EXPECT_EQ(consumed, 44u);
    EXPECT_EQ(back, z);
    // Up to 66 bytes are all literals.
    for (uint32_t n : {1u, 8u, 9u, 65u, 66u}) {
        bytes in = zeros(n);
        EXPECT_EQ(lzjb_compress(in.data(), out.data(), n, 2000), n + (n + 7) / 8) << n;
    }
    // No room: it gives up and answers n.
    bytes raw = random_bytes(4096);
    EXPECT_EQ(lzjb_compress(raw.data(), out.data(), 1000, 1000), 1000u);
    EXPECT_EQ(lzjb_compress(raw.data(), out.data(), 30, 10), 30u);
    // A source at least as long as the output is taken as it is.
    EXPECT_EQ(lzjb_decompress(raw.data(), back.data(), 1000, 1000), 1000u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), raw.begin()));
}

TEST(CfLzjb, BodiesDecodeWithAnIndependentDecoder) {
    for (const bytes &in : {text(70000), zeros(5000), runs(9000), text(67)}) {
        bytes body(in.size() + 32);
        uint32_t n = lzjb_compress(in.data(), body.data(), static_cast<uint32_t>(in.size()),
                                   static_cast<uint32_t>(body.size()));
        body.resize(n);
        EXPECT_EQ(reference_lzjb(body, in.size()), in);
    }
}

// Streams no encoder of ours writes (any mix of literals and matches, short offsets among
// them) decode as the stream's description says, near the ends of both buffers as well.
TEST(CfLzjb, DecoderAgreesWithTheReferenceOnMadeUpStreams) {
    std::mt19937 rng(916);
    for (int round = 0; round < 200; ++round) {
        bytes body;
        size_t produced = 0;
        size_t items = 1 + rng() % 2000;
        for (size_t i = 0; i < items; i += 8) {
            uint8_t control = static_cast<uint8_t>(rng());
            if (produced == 0)
                control &= 0xFE;
            body.push_back(control);
            for (int bit = 0; bit < 8; ++bit) {
                if (control >> bit & 1) {
                    uint32_t length = 3 + rng() % 64;
                    uint32_t limit = std::min<size_t>(produced, 1023);
                    uint32_t offset =
                        1 + (rng() % 4 == 0 ? rng() % std::min<uint32_t>(limit, 9) : rng() % limit);
                    body.push_back(static_cast<uint8_t>((length - 3) << 2 | offset >> 8));
                    body.push_back(static_cast<uint8_t>(offset));
                    produced += length;
                } else {
                    body.push_back(static_cast<uint8_t>(rng()));
                    produced += 1;
                }
            }
        }
        // Exactly what the stream gives, and also a destination that cuts it short.
        for (size_t d : {produced, produced / 2 + 1}) {
            bytes want = reference_lzjb(body, d);
            if (body.size() >= d)
                continue; // taken as stored bytes
            bytes out(d + 1, 0xEE);
            uint32_t n =
                lzjb_decompress(body.data(), out.data(), static_cast<uint32_t>(body.size()),
                                static_cast<uint32_t>(d));
            ASSERT_EQ(n, want.size()) << round;
            out.resize(n);
            ASSERT_EQ(out, want) << round;
        }
    }
}

// Matches that overlap their own output, at the offsets where the word copies change, far
// from the output's end and close to it: a group of them ending exactly at the end, its last
// match running a byte past it, and a group of longest matches under every output's end from
// its own to past the room a group may write beyond its items.
TEST(CfLzjb, MatchesOverlappingTheirOwnOutput) {
    for (uint32_t offset : {1u, 2u, 3u, 5u, 7u, 8u, 15u, 16u, 17u}) {
        bytes body;
        for (int g = 0; g < 3; ++g) {
            body.push_back(0);
            for (int i = 0; i < 8; ++i)
                body.push_back(static_cast<uint8_t>('a' + 8 * g + i));
        }
        uint32_t matched = 0;
        body.push_back(0xFF);
        for (uint32_t length : {3u, 4u, offset, offset + 1, 16u, 17u, 33u, 66u}) {
            length = std::max(length, 3u);
            body.push_back(static_cast<uint8_t>((length - 3) << 2 | offset >> 8));
            body.push_back(static_cast<uint8_t>(offset));
            matched += length;
        }
        // Then longest matches, so that the body stays shorter than every output below.
        for (int g = 0; g < 2; ++g) {
            body.push_back(0xFF);
            for (int i = 0; i < 8; ++i)
                body.insert(body.end(), {0xFC, 24});
        }
        uint32_t produced = 24 + matched + 16 * 66;
        std::vector<uint32_t> ends = {produced, 24 + matched, 24 + matched - 1};
        for (uint32_t d = 24 + matched + 528; d <= 24 + matched + 8 * 66 + 40; ++d)
            ends.push_back(d);
        for (uint32_t d : ends) {
            bytes want = reference_lzjb(body, d);
            bytes out(d + 64, 0xEE);
            uint32_t n =
                lzjb_decompress(body.data(), out.data(), static_cast<uint32_t>(body.size()), d);
            ASSERT_EQ(n, want.size()) << offset << " " << d;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << offset << " " << d;
            EXPECT_EQ(std::count(out.begin() + d, out.end(), 0xEE), 64) << offset << " " << d;
        }
        bytes out(produced);
        EXPECT_TRUE(cf_lzjb_decompress(body.data(), static_cast<uint32_t>(body.size()), out.data(),
                                       produced))
            << offset;
    }
}

TEST(CfLzjb, DecodingIsBoundedByItsInput) {
    bytes out(100, 0);
    struct Case {
        bytes body;
        uint32_t produced;
    } cases[] = {
        {{0x01, 0x00}, 0},             // a match without its second byte
        {{0x02, 'a', 0x00, 0x02}, 1},  // a match from before the output
        {{0x02, 'a', 0x00, 0x00}, 1},  // offset 0 would copy what is not yet written
        {{0x02, 'a', 0xFC, 0x01}, 67}, // the longest match repeats the one byte
    };
    for (const Case &c : cases) {
        uint32_t consumed = 0;
        EXPECT_EQ(lzjb_decompress(c.body.data(), out.data(), static_cast<uint32_t>(c.body.size()),
                                  100, &consumed),
                  c.produced);
    }
    EXPECT_EQ(out[66], 'a');
    // Far from the ends as well: 70 groups of literals, then offset 0, then more groups.
    bytes body;
    for (int g = 0; g < 70; ++g) {
        body.push_back(0);
        for (int i = 0; i < 8; ++i)
            body.push_back(static_cast<uint8_t>('a' + i));
    }
    bytes bad = body;
    for (bytes match : {bytes{0x01, 0x00, 0x00}, bytes{0x01, 0x03, 0xFF}}) {
        bad = body;
        bad.insert(bad.end(), match.begin(), match.end());
        bad.insert(bad.end(), body.begin(), body.end());
        bytes big(4000);
        EXPECT_EQ(lzjb_decompress(bad.data(), big.data(), static_cast<uint32_t>(bad.size()), 4000),
                  560u);
    }
    EXPECT_FALSE(cf_lzjb_decompress(cases[1].body.data(), 4, out.data(), 5));
}

TEST(CfViridizRlc, WorkedExamples) {
    struct Case {
        bytes in;
        bytes viridiz;
    } viridiz[] = {
        {zeros(16), {0x00, 0x00}},
        {bytes(16, 0x41), {0x07, 0x00, 0x41, 0x41, 0x41}},
    };
    for (const Case &c : viridiz) {
        bytes out(64);
        uint32_t n = 0;
        ASSERT_TRUE(cf_viridiz_compress(c.in.data(), 16, out.data(), 64, &n));
        out.resize(n);
        EXPECT_EQ(out, c.viridiz);
        bytes back(16);
        EXPECT_TRUE(cf_viridiz_decompress(out.data(), n, back.data(), 16));
        EXPECT_EQ(back, c.in);
    }
    bytes back(16);
    // Flags that ask for a literal the body does not hold, and a body shorter than its flags.
    const uint8_t missing[] = {0x07, 0x00, 0x41, 0x41};
    EXPECT_FALSE(cf_viridiz_decompress(missing, sizeof missing, back.data(), 16));
    EXPECT_FALSE(cf_viridiz_decompress(missing, 1, back.data(), 16));

    struct Rlc {
        bytes in, out;
    } rlc[] = {
        {bytes(3, 0x41), {0xFF, 0x41, 0x03}}, {bytes(2, 0x41), {0x41, 0x41}},
        {{0xFF}, {0xFF, 0xFF, 0x01}},         {bytes(300, 'x'), {0xFF, 'x', 0xFF, 0xFF, 'x', 45}},
        {{1, 2, 2, 3}, {1, 2, 2, 3}},
    };
    for (const Rlc &c : rlc) {
        bytes out(16);
        uint32_t n = 0;
        ASSERT_TRUE(
            cf_rlc_compress(c.in.data(), static_cast<uint32_t>(c.in.size()), out.data(), 16, &n));
        out.resize(n);
        EXPECT_EQ(out, c.out);
        bytes again(c.in.size());
        EXPECT_TRUE(
            cf_rlc_decompress(out.data(), n, again.data(), static_cast<uint32_t>(again.size())));
        EXPECT_EQ(again, c.in);
        // One byte less of room fails.
        EXPECT_FALSE(cf_rlc_compress(c.in.data(), static_cast<uint32_t>(c.in.size()), out.data(),
                                     n - 1, &n));
    }
    uint8_t one = 0;
    uint32_t n = 9;
    EXPECT_FALSE(cf_rlc_compress(&one, 0, back.data(), 16, &n));
    const uint8_t cut[] = {0xFF, 0x41};
    EXPECT_FALSE(cf_rlc_decompress(cut, 2, back.data(), 16));
}

TEST(CfLibraries, BodiesReadByTheLibrariesAndTheBzip2Tool) {
    bytes in = text(50000);
    for (uint32_t method : {COMPRESS_GZIP, COMPRESS_FAST_GZIP}) {
        bytes body = body_of(method, in);
        bytes out(in.size());
        uLongf length = out.size();
        ASSERT_EQ(uncompress(out.data(), &length, body.data(), body.size()), Z_OK);
        EXPECT_EQ(length, in.size());
        EXPECT_EQ(out, in);
    }
    korvane_test::TempDir dir("korvane-bzip2");
    bytes body = body_of(COMPRESS_BZIP2, in);
    std::ofstream(dir.file("body.bz2"), std::ios::binary)
        .write(reinterpret_cast<const char *>(body.data()),
               static_cast<std::streamsize>(body.size()));
    auto r = korvane_test::run_process({"/bin/sh", "-c", "bzip2 -dc " + dir.file("body.bz2")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(in.begin(), in.end()));
}

// [L][record][filler]: the playback blocklet form.
bytes playback_blocklet(uint32_t region, uint32_t compressed_length, uint8_t flags,
                        bool pattern_filler) {
    playback_record_t r = {region, compressed_length, flags, 16, {}};
    for (int i = 0; i < 16; ++i)
        r.hash[i] = static_cast<uint8_t>(0xA0 + i);
    bytes b(4 + region);
    put_be32(b.data(), 0);
    b[0] = static_cast<uint8_t>(region), b[1] = static_cast<uint8_t>(region >> 8);
    EXPECT_TRUE(playback_record_write(b.data() + 4, &r, region));
    playback_fill(b.data() + 4 + 30, region - 30);
    if (!pattern_filler)
        b[b.size() - 5] ^= 1;
    return b;
}

TEST(CfPlayback, PackUnpackAndWhatIsNotPacked) {
    bytes src = playback_blocklet(1000, 100, 1, true);
    EXPECT_EQ(std::string(src.begin() + 34, src.begin() + 42), "SHAMRAND");
    bytes body(2000);
    uint32_t n = 0;
    ASSERT_TRUE(
        cf_playback_compress(COMPRESS_PLAYBACK_METHOD, src.data(), 1004, body.data(), 2000, &n));
    EXPECT_EQ(n, 12u + 4 + 100);
    EXPECT_EQ(bytes(body.begin(), body.begin() + 4), (bytes{0xDB, 0x18, 0x71, 0x8F}));
    bytes back(1004);
    ASSERT_TRUE(
        cf_playback_decompress(COMPRESS_PLAYBACK_METHOD, body.data(), n, back.data(), 1004));
    EXPECT_EQ(back, src);
    // Through the compressor the block is 148 bytes and reads back whole.
    bytes block = compressed(COMPRESS_PLAYBACK_LZ_JB, 3, src);
    EXPECT_EQ(block.size(), 32u + 116);
    bytes out;
    EXPECT_EQ(expand(block, &out, 1004), "");
    EXPECT_EQ(out, src);

    // Filler that is not the pattern is real data: never replaced, so the block is stored.
    bytes changed = playback_blocklet(1000, 100, 1, false);
    EXPECT_FALSE(cf_playback_compress(COMPRESS_PLAYBACK_METHOD, changed.data(), 1004, body.data(),
                                      2000, &n));
    block = compressed(COMPRESS_PLAYBACK_LZ_JB, 2, changed);
    EXPECT_EQ(block[1], COMPRESS_NONE);
    EXPECT_EQ(expand(block, &out, 1004), "");
    EXPECT_EQ(out, changed);
    // A stated size too small to hold the record cannot be unpacked: not packed either.
    bytes tiny = playback_blocklet(1000, 20, 1, true);
    EXPECT_FALSE(
        cf_playback_compress(COMPRESS_PLAYBACK_METHOD, tiny.data(), 1004, body.data(), 2000, &n));
    // Without the length prefix and a record, the body is LZJB.
    bytes plain = text(3000);
    ASSERT_TRUE(
        cf_playback_compress(COMPRESS_PLAYBACK_METHOD, plain.data(), 3000, body.data(), 3000, &n));
    bytes lzjb(3000);
    EXPECT_EQ(n, lzjb_compress(plain.data(), lzjb.data(), 3000, 3000));
    EXPECT_TRUE(std::equal(lzjb.begin(), lzjb.begin() + n, body.begin()));
    back.resize(3000);
    EXPECT_TRUE(
        cf_playback_decompress(COMPRESS_PLAYBACK_METHOD, body.data(), n, back.data(), 3000));
    EXPECT_EQ(back, plain);
}

TEST(CfPlayback, Records) {
    bytes src = playback_blocklet(200, 60, 1, true);
    const uint8_t *rec = src.data() + 4;
    playback_record_t r;
    ASSERT_TRUE(playback_record_read(rec, 200, &r));
    EXPECT_EQ(r.region_length, 200u);
    EXPECT_EQ(r.compressed_length, 60u);
    EXPECT_EQ(r.hash_length, 16u);
    uint8_t hash[16];
    EXPECT_TRUE(playback_record_hash(rec, 200, hash, 16));
    EXPECT_EQ(hash[15], 0xAF);
    EXPECT_FALSE(playback_record_hash(rec, 199, hash, 16));
    EXPECT_FALSE(playback_record_hash(rec, 200, hash, 20));
    bool magic = false;
    EXPECT_EQ(playback_record_length(rec, 500, &magic), 200u);
    EXPECT_TRUE(magic);
    EXPECT_EQ(playback_record_length(rec, 6, &magic), 6u);
    EXPECT_EQ(playback_record_length(rec, 3, &magic), 3u);
    EXPECT_TRUE(magic);
    EXPECT_EQ(playback_record_length(src.data(), 100, &magic), 100u);
    EXPECT_FALSE(magic);

    struct Bad {
        const char *what;
        size_t at;
        uint8_t value;
        uint32_t n;
    } bad[] = {{"magic", 1, 0x00, 200}, {"hash above 32", 13, 33, 200}, {"short", 13, 16, 29}};
    for (const Bad &b : bad) {
        bytes copy(rec, rec + 200);
        copy[b.at] = b.value;
        EXPECT_FALSE(playback_record_is_valid(copy.data(), b.n)) << b.what;
        EXPECT_FALSE(playback_record_read(copy.data(), b.n, &r)) << b.what;
    }
    EXPECT_TRUE(playback_record_is_valid(rec, 30));
    EXPECT_FALSE(playback_record_write(src.data(), &r, 29));
    EXPECT_EQ(playback_simulation_enabled(), 1);
}

} // namespace
