// Bit streams and the bitmap compression methods: worked examples, bits set in place against
// expanding, setting and compressing again, dense bitmaps, and the checks of streams from outside.
#include "filters/compress/bitstream.h"
#include "filters/compress/cf_bitmap.h"
#include "filters/compress/cf_methods.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Owns the rope for one scope. The destructor destroys it, so a failed ASSERT that returns from
// the test early still frees it.
struct rope_ptr {
    zr_rope_t *r;
    explicit rope_ptr(const bytes &b) : r(zr_rope_create_bytes(b.data(), uint32_t(b.size()))) {}
    ~rope_ptr() { zr_rope_destroy(r); }
    // Takes the length from the rope rather than from a terminator, so streams with zero bytes
    // inside come back whole.
    bytes content() const {
        auto *t = reinterpret_cast<const uint8_t *>(zr_rope_text(r));
        return bytes(t, t + zr_rope_length(r));
    }
};

// Bit 0 is the most significant bit of byte 0. Bit 9 is read from byte 1 with a shift of 6, the
// bit that 0x40 sets.
bool bit(const bytes &b, size_t i) {
    return b[i / 8] >> (7 - i % 8) & 1;
}

void set(bytes &b, size_t i) {
    b[i / 8] |= uint8_t(0x80 >> (i % 8));
}

// The output buffer is only as large as the bitmap, so a stream that would not be smaller makes
// the compressor return false. Callers see that refusal as an empty vector.
bytes merrow(const bytes &bitmap) {
    bytes out(bitmap.size());
    uint32_t n = 0;
    if (!cf_merrow_compress(bitmap.data(), uint32_t(bitmap.size()), out.data(),
                            uint32_t(out.size()), &n))
        return {};
    out.resize(n);
    return out;
}

// RLC gets far more room than the bitmap takes, because each set bit costs at least one count byte
// and a stream may outgrow its bitmap.
bytes rlc(const bytes &bitmap) {
    bytes out(bitmap.size() * 6 + 16);
    uint32_t n = 0;
    EXPECT_TRUE(cf_rlc_compress_bitmap(bitmap.data(), uint32_t(bitmap.size()), out.data(),
                                       uint32_t(out.size()), &n));
    out.resize(n);
    return out;
}

// The 0xAA fill makes any byte the decompressor leaves unwritten show up as a difference, even
// where the bitmap holds zeros.
bytes expand(const bytes &stream, size_t n) {
    bytes out(n, 0xAA);
    EXPECT_TRUE(
        cf_merrow_decompress(stream.data(), uint32_t(stream.size()), out.data(), uint32_t(n)));
    return out;
}

uint32_t be32(const bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Draws each bit on its own with the given chance. The seed fixes the sequence, so a failure
// repeats from run to run.
bytes sparse(size_t n, double density, uint32_t seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution one(density);
    bytes b(n, 0);
    for (size_t i = 0; i < n * 8; ++i)
        if (one(rng))
            set(b, i);
    return b;
}

TEST(Bitstream, BitsOrderInsertAndCounts) {
    bytes buffer(4, 0);
    bitstream_t s;
    bitstream_init_buffer(&s, buffer.data(), 4, 32);
    uint8_t value[2] = {0x0B, 0x01}; // bits 1,1,0,1,0,0,0,0, then 1: least significant first
    // The value goes in from its low bit up, while the stream fills each byte from the high bit
    // down. So 0x0B lands as 0xD0, and the ninth bit opens the second byte as 0x80.
    bitstream_write_bits(&s, 9, value);
    EXPECT_EQ(bitstream_position(&s), 9u);
    EXPECT_EQ(buffer, (bytes{0xD0, 0x80, 0, 0}));
    bitstream_seek(&s, 0);
    uint8_t back[2];
    bitstream_read_bits(&s, 9, back);
    EXPECT_EQ(back[0], 0x0B);
    EXPECT_EQ(back[1], 0x01);
    bitstream_seek(&s, 2);
    EXPECT_EQ(bitstream_count_zeros(&s), 1u); // "0" then the 1 at bit 3
    // The count also consumes the 1 that ends the run, which puts the cursor at 4 and not at 3.
    EXPECT_EQ(bitstream_position(&s), 4u);
    // Unlike the zeros, ones are counted over everything that is left: bits 4 to 7 are 0, bit 8 is
    // the only 1, and the cursor ends at bit 32.
    EXPECT_EQ(bitstream_count_ones(&s), 1u);
    EXPECT_TRUE(bitstream_at_end(&s));
    bitstream_back(&s, 30);
    EXPECT_EQ(bitstream_bits_left(&s), 30u);

    // Inserting into a rope moves the bits after the cursor and leaves zeros.
    rope_ptr r(bytes{0xFF, 0x0F});
    bitstream_t rs;
    bitstream_init_rope(&rs, r.r, 16);
    bitstream_seek(&rs, 4);
    // The 16 bits split after 1111, six zeros go in, and 1111 0000 1111 follows. That makes 22
    // bits, F0 3C 3C, with the last two bits of the third byte as padding.
    bitstream_insert_bits(&rs, 6);
    EXPECT_EQ(bitstream_position(&rs), 4u);
    EXPECT_EQ(rs.bit_length, 22u);
    EXPECT_EQ(r.content(), (bytes{0xF0, 0x3C, 0x3C}));

    zr_test::assert_capture asserts;
    bitstream_insert_bits(&s, 1);
    EXPECT_EQ(asserts.only(), "bitstream_insert_bits: Insert only works for ropes.");
}

TEST(CfBitmap, WorkedExamples) {
    bytes b64(64, 0);
    set(b64, 0);
    EXPECT_EQ(cf_merrow_rice_parameter(1, 512), 8u);
    bytes m = merrow(b64);
    ASSERT_EQ(m.size(), 18u);
    // Used bits count the header too: four 32-bit words are 128 bits, and the single code of 1 + 8
    // bits brings them to 137, which needs 18 bytes.
    EXPECT_EQ(be32(m, 0), 137u);
    EXPECT_EQ(be32(m, 4), 512u);
    EXPECT_EQ(be32(m, 8), 1u);
    EXPECT_EQ(be32(m, 12), 8u);
    EXPECT_EQ(m[16], 0x80); // the code: 1, then eight 0 bits
    EXPECT_EQ(m[17], 0x00);
    EXPECT_EQ(expand(m, 64), b64);
    EXPECT_EQ(cf_merrow_check(m.data(), 18), nullptr);
    EXPECT_STREQ(cf_merrow_name(), "Merrow");

    // Each count is the number of zeros before a one, and the last count is the zeros after the
    // final one. 0x80 0x01 gives 0, 14, 0. A count of 254 no longer fits the one-byte form and
    // becomes 0xFE with two bytes; 80000 becomes 0xFF with four bytes, 0x00013880.
    struct Rlc {
        bytes bitmap, stream;
    } rlcs[] = {
        {{0x80, 0x01}, {0x00, 0x0E, 0x00}},
        {[] {
             bytes b(32, 0);
             set(b, 254);
             return b;
         }(),
         {0xFE, 0x00, 0xFE, 0x01}},
        {bytes(10000, 0), {0xFF, 0x00, 0x01, 0x38, 0x80}},
    };
    for (const Rlc &c : rlcs) {
        EXPECT_EQ(rlc(c.bitmap), c.stream);
        EXPECT_EQ(
            cf_rlc_check_bitmap(c.stream.data(), uint32_t(c.stream.size()), c.bitmap.size() * 8),
            nullptr);
    }
    // A count must end a byte before the capacity.
    uint8_t out[3];
    // Starts at 9 so that the reset to 0 on failure can be seen.
    uint32_t n = 9;
    EXPECT_FALSE(cf_rlc_compress_bitmap(rlcs[0].bitmap.data(), 2, out, 3, &n));
    EXPECT_EQ(n, 0u);

    rope_ptr null(bytes(2, 0));
    // Setting returns the bit's previous value: 0 the first time, 1 when repeated. Bit 9 is mask
    // 0x40 of byte 1.
    EXPECT_EQ(cf_null_set_bit(null.r, 9), 0u);
    EXPECT_EQ(cf_null_set_bit(null.r, 9), 1u);
    EXPECT_EQ(null.content(), (bytes{0x00, 0x40}));
    EXPECT_EQ(cf_null_test_bit(null.r, 9), 1u);
    EXPECT_EQ(cf_null_mark_bit(null.r, 0), 1u);
    zr_test::assert_capture asserts;
    // Two bytes hold bits 0 to 15, so 16 is the first position out of range.
    cf_null_set_bit(null.r, 16);
    EXPECT_EQ(asserts.only(), "Bit out of range.");
}

// Merrow where it does not pay: the bitmap stays as it is (the caller keeps it uncompressed).
TEST(CfBitmap, MerrowRefusesWhatCannotBeDecodedOrEdited) {
    zr_test::assert_capture asserts;
    bytes b8(8, 0);
    set(b8, 0);
    EXPECT_EQ(cf_merrow_rice_parameter(1, 64), 5u);
    // With parameter 5 the one code takes 6 bits, and 128 + 6 = 134.
    EXPECT_TRUE(merrow(b8).empty()) << "134 used bits are not below the bitmap's 64";
    EXPECT_TRUE(merrow(bytes(64, 0xFF)).empty());
    EXPECT_TRUE(merrow(sparse(512, 0.7, 3)).empty());
    // Dense densities clamp to 0 instead of asserting; very sparse ones to 31.
    EXPECT_EQ(cf_merrow_rice_parameter(70, 100), 0u);
    EXPECT_EQ(cf_merrow_rice_parameter(100, 100), 0u);
    EXPECT_EQ(cf_merrow_rice_parameter(0, uint64_t(1) << 40), 31u);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

// Bits set in place give what expanding, setting and compressing again gives, and every bit
// reads as in the plain bitmap.
TEST(CfBitmap, BitsSetInPlaceMatchARecompression) {
    std::mt19937 rng(8118);
    for (double density : {0.001, 0.01, 0.05, 0.2}) {
        for (size_t n : {64u, 300u, 2048u}) {
            SCOPED_TRACE("density " + std::to_string(density) + " bytes " + std::to_string(n));
            bytes plain = sparse(n, density, rng());
            bytes m = merrow(plain);
            ASSERT_FALSE(m.empty());
            rope_ptr mr(m), rr(rlc(plain));
            for (int k = 0; k < 40; ++k) {
                size_t i = rng() % (n * 8);
                // Read before the bit is set, since both set calls must report the old value.
                bool was = bit(plain, i);
                set(plain, i);
                ASSERT_EQ(cf_merrow_set_bit(mr.r, i), was ? 1u : 0u) << i;
                ASSERT_EQ(cf_rlc_set_bit(rr.r, i), was ? 1u : 0u) << i;
                ASSERT_EQ(rr.content(), rlc(plain)) << i;
                bytes again = merrow(plain);
                // Once the bitmap has become too dense, recompression refuses and there is nothing
                // to compare with. The edited stream must still expand correctly, which is checked
                // below in either case.
                if (!again.empty()) {
                    ASSERT_EQ(mr.content(), again) << i;
                }
                ASSERT_EQ(expand(mr.content(), n), plain) << i;
            }
            // Every position of the smaller bitmaps; a sample of the large one.
            for (size_t k = 0; k < std::min<size_t>(n * 8, 2400); ++k) {
                // The 2048-byte bitmap has 16384 bits, a power of two, and 7919 is odd, so the
                // 2400 sampled positions are all different.
                size_t i = n * 8 <= 2400 ? k : k * 7919 % (n * 8);
                ASSERT_EQ(cf_merrow_test_bit(mr.r, i), bit(plain, i) ? 1u : 0u) << i;
                ASSERT_EQ(cf_rlc_test_bit(rr.r, i), bit(plain, i) ? 1u : 0u) << i;
            }
            bytes mc = mr.content(), rc = rr.content();
            EXPECT_EQ(cf_merrow_check(mc.data(), uint32_t(mc.size())), nullptr);
            EXPECT_EQ(cf_rlc_check_bitmap(rc.data(), uint32_t(rc.size()), n * 8), nullptr);
        }
    }
}

// Setting bits fills a bitmap past where Merrow pays: the stream grows beyond the bitmap's
// size, yet stays readable, editable and expandable, with no assertion.
TEST(CfBitmap, MerrowStreamsFilledPastTheirBitmap) {
    zr_test::assert_capture asserts;
    bytes plain(128, 0);
    set(plain, 5);
    rope_ptr r(merrow(plain));
    ASSERT_GT(zr_rope_length(r.r), 0u);
    std::mt19937 rng(11);
    for (int k = 0; k < 900; ++k) {
        size_t i = rng() % 1024;
        set(plain, i);
        cf_merrow_set_bit(r.r, i);
    }
    bytes stream = r.content();
    EXPECT_GE(be32(stream, 0), 1024u) << "used bits beyond the bitmap's";
    EXPECT_EQ(expand(stream, 128), plain);
    EXPECT_EQ(cf_merrow_check(stream.data(), uint32_t(stream.size())), nullptr);
    for (size_t i = 0; i < 1024; ++i)
        ASSERT_EQ(cf_merrow_test_bit(r.r, i), bit(plain, i) ? 1u : 0u);
    // The rebuild takes the position of a bit to add, so the plain bitmap gets bit 1023 as well
    // before the two are compared.
    cf_merrow_rebuild(r.r, 1023);
    set(plain, 1023);
    EXPECT_EQ(expand(r.content(), 128), plain);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

TEST(CfBitmap, ChecksRefuseDamagedStreams) {
    bytes plain = sparse(256, 0.02, 5);
    bytes good = merrow(plain);
    ASSERT_FALSE(good.empty());
    // Damages a fresh copy each time, so no case inherits the damage of another.
    auto with = [&](auto change) {
        bytes b = good;
        change(b);
        return b;
    };
    struct Case {
        const char *what;
        bytes stream;
    } merrows[] = {
        {"short", bytes(good.begin(), good.begin() + 15)},
        {"cut", bytes(good.begin(), good.end() - 1)},
        {"parameter 32", with([](bytes &b) { b[15] = 32; })},
        {"set count", with([](bytes &b) { b[11] ^= 1; })},
        {"bitmap smaller", with([](bytes &b) { b[4] = 0, b[5] = 0, b[6] = 0, b[7] = 64; })},
        {"trailing zeros", with([](bytes &b) {
             // Three zero bits that belong to no code are added, and both the size and the
             // used-bit count are raised to match. The lengths agree, so only reading the codes
             // reveals the damage.
             uint32_t used = be32(b, 0) + 3;
             b.resize((used + 7) / 8, 0);
             b[0] = uint8_t(used >> 24), b[1] = uint8_t(used >> 16), b[2] = uint8_t(used >> 8),
             b[3] = uint8_t(used);
         })},
    };
    for (const Case &c : merrows) {
        EXPECT_NE(cf_merrow_check(c.stream.data(), uint32_t(c.stream.size())), nullptr) << c.what;
        bytes out(256);
        EXPECT_FALSE(
            cf_merrow_decompress(c.stream.data(), uint32_t(c.stream.size()), out.data(), 256))
            << c.what;
    }
    // The 0xFF row encodes 65534, exactly the number of bits asked for, so it is refused for its
    // form: that value fits the two-byte count. 0xFE 0x01 breaks off inside a count.
    struct RlcCase {
        bytes stream;
        uint64_t bits;
    } rlcs[] = {
        {{}, 8},
        {{0xFE, 0x00, 0x05}, 6},
        {{0xFF, 0x00, 0x00, 0xFF, 0xFE}, 65534},
        {{0xFE, 0x01}, 256},
        {{0x03, 0x03}, 8},
    };
    for (const RlcCase &c : rlcs)
        EXPECT_NE(cf_rlc_check_bitmap(c.stream.data(), uint32_t(c.stream.size()), c.bits), nullptr);
    // 3 zeros, a one and 3 zeros make exactly 7 bits, which is why the same stream is refused
    // above for 8.
    EXPECT_EQ(cf_rlc_check_bitmap(bytes{0x03, 0x03}.data(), 2, 7), nullptr);
    EXPECT_NE(cf_null_check(good.data(), 3, 25), nullptr);
    EXPECT_EQ(cf_null_check(good.data(), 3, 24), nullptr);

    zr_test::assert_capture asserts;
    rope_ptr r(rlc(bytes{0x80, 0x01}));
    cf_rlc_test_bit(r.r, 16);
    EXPECT_EQ(asserts.only(), "Error accessing bit.");
}

} // namespace
