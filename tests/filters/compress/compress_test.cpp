// Compressors and decompressors: golden headers, round trips of every method, the size rules,
// damaged blocks, the registry and the compress sets.
#include "filters/compress/compress.h"

#include "tests/filters/compress/compress_test_support.h"
#include "tests/filters/signature/sgf_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace compress_test;

namespace {

// The methods that can be created. Ids 5 and 8 are left out because compress_create refuses them.
const uint32_t all_methods[] = {COMPRESS_NONE,  COMPRESS_RLC,       COMPRESS_GZIP,
                                COMPRESS_BZIP2, COMPRESS_FAST_GZIP, COMPRESS_NULL,
                                COMPRESS_LZ_JB, COMPRESS_VIRIDIZ,   COMPRESS_PLAYBACK_LZ_JB};

// The header as its table lays it out, with the CRCs computed here: zlib's crc32 for version 2,
// the complement of a bitwise CRC-32C for version 3.
bytes golden_header(uint32_t version, uint8_t method, uint8_t flags, const bytes &body,
                    uint32_t uncompressed_length, uint32_t uncompressed_crc) {
    // One function serves the header and the body, so the version alone decides which CRC both of
    // them carry.
    auto crc = [&](const uint8_t *p, size_t n) -> uint32_t {
        return version == 2 ? static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(n)))
                            : ~sgf_test::bitwise_crc(0x82F63B78, p, n);
    };
    // Bytes 21 to 27 are never filled in below and stay zero, but the header CRC still covers
    // them.
    bytes h(32, 0);
    h[0] = 0xFE;
    h[1] = method;
    h[2] = 0;
    h[3] = flags;
    h[4] = static_cast<uint8_t>(version);
    put_be32(&h[5], static_cast<uint32_t>(body.size()));
    // Flag bit 2 says that the body CRC is present; without it the field holds zero. The
    // uncompressed CRC comes from the caller, who passes 0 when flag bit 1 is clear.
    put_be32(&h[9], (flags & 2) ? crc(body.data(), body.size()) : 0);
    put_be32(&h[13], uncompressed_length);
    put_be32(&h[17], uncompressed_crc);
    // Must come last, because it covers the 28 bytes written above.
    put_be32(&h[28], crc(h.data(), 28));
    return h;
}

TEST(Compress, HeadersEqualTheirGoldenBytes) {
    bytes data = zeros(1000);
    bytes blocks[2];
    for (uint32_t version : {2u, 3u}) {
        bytes block = compressed(COMPRESS_LZ_JB, version, data);
        // Stops the test before the slices below if the block is not a 32-byte header and a
        // 44-byte body.
        ASSERT_EQ(block.size(), 32u + 44u);
        bytes body(block.begin() + 32, block.end());
        EXPECT_EQ(bytes(block.begin(), block.begin() + 32),
                  golden_header(version, COMPRESS_LZ_JB, 0x02, body, 1000, 0))
            << "version " << version;
        // RLC also carries the CRC of the uncompressed data.
        bytes rlc = compressed(COMPRESS_RLC, version, data);
        bytes rlc_body(rlc.begin() + 32, rlc.end());
        uint32_t data_crc = version == 2 ? static_cast<uint32_t>(::crc32(0, data.data(), 1000))
                                         : ~sgf_test::bitwise_crc(0x82F63B78, data.data(), 1000);
        EXPECT_EQ(bytes(rlc.begin(), rlc.begin() + 32),
                  golden_header(version, COMPRESS_RLC, 0x03, rlc_body, 1000, data_crc));
        // Stored bytes keep a body CRC.
        bytes raw = random_bytes(100);
        // Random bytes do not shrink, so the block comes out marked COMPRESS_NONE although LZJB
        // was asked for, with the source itself as its body.
        bytes stored = compressed(COMPRESS_LZ_JB, version, raw);
        EXPECT_EQ(bytes(stored.begin(), stored.begin() + 32),
                  golden_header(version, COMPRESS_NONE, 0x02, raw, 100, 0));
        blocks[version - 2] = block;
    }
    // The two versions differ in byte 4 and the CRC fields only.
    for (size_t i = 0; i < blocks[0].size(); ++i) {
        // Bytes 9 to 12 hold the body CRC, 17 to 20 the uncompressed CRC and 28 to 31 the header
        // CRC.
        bool crc_field = (i >= 9 && i < 13) || (i >= 17 && i < 21) || i >= 28;
        if (i != 4 && !crc_field && i < 32) {
            EXPECT_EQ(blocks[0][i], blocks[1][i]) << i;
        }
    }
    // Different polynomials have to give different body CRCs here; equal values would mean that
    // the version had no effect on the CRC.
    EXPECT_NE(be32(&blocks[0][9]), be32(&blocks[1][9]));
}

// Every method, size, kind of data and header version comes back byte for byte; a block is
// marked compressed only when it is smaller, and never outgrows n + 32.
TEST(Compress, RoundTripsOfEveryMethod) {
    // The sizes sit around the 32-byte header, where compression cannot pay, just above 32 KiB,
    // and at 1 MiB. Up to 32 bytes a block has to be stored, since the header alone is not smaller
    // than the data.
    const uint32_t sizes[] = {1, 31, 32, 33, 4096, 32768 + 4, 1 << 20};
    for (uint32_t n : sizes) {
        const bytes inputs[3] = {zeros(n), text(n), random_bytes(n)};
        for (int kind = 0; kind < 3; ++kind) {
            for (uint32_t method : all_methods) {
                for (uint32_t version : {2u, 3u}) {
                    SCOPED_TRACE(std::string(compress_algorithm_name(method)) + " v" +
                                 std::to_string(version) + " n=" + std::to_string(n) + " kind " +
                                 std::to_string(kind));
                    const bytes &in = inputs[kind];
                    bytes block = compressed(method, version, in);
                    ASSERT_GE(block.size(), 32u);
                    ASSERT_LE(block.size(), n + 32u);
                    uint8_t named = block[1];
                    EXPECT_TRUE(named == method || named == COMPRESS_NONE);
                    // Smaller means the whole block, header included. A stored block is exactly
                    // the data plus 32 bytes.
                    if (named == COMPRESS_NONE)
                        EXPECT_EQ(block.size(), n + 32u);
                    else
                        EXPECT_LT(block.size(), n);
                    if (kind == 2 && n >= 32) {
                        EXPECT_EQ(named, COMPRESS_NONE) << "random bytes do not shrink";
                    }
                    // COMPRESS_NONE and COMPRESS_NULL are left out because they store even zeros;
                    // the others must keep their own method byte.
                    if (kind == 0 && n >= 4096 && method != COMPRESS_NONE &&
                        method != COMPRESS_NULL) {
                        EXPECT_EQ(named, method) << "zeros shrink";
                    }
                    EXPECT_ZR_OK(compress_verify_block(block.data(),
                                                       static_cast<uint32_t>(block.size()), n));
                    bytes out;
                    // The destination is exactly n bytes, so decompression may not ask for spare
                    // room. An empty string stands for success.
                    ASSERT_EQ(expand(block, &out, n), "");
                    ASSERT_EQ(out, in);
                }
            }
        }
    }
}

TEST(Compress, SizeRules) {
    // An empty source is a header alone, which no reader takes for a block.
    bytes empty_block = compressed(COMPRESS_LZ_JB, 2, bytes());
    ASSERT_EQ(empty_block.size(), 32u);
    EXPECT_EQ(empty_block[1], COMPRESS_NONE);
    bytes out;
    EXPECT_EQ(expand(empty_block, &out, 16), "4: Header is corrupt or of an unrecognized version.");

    bytes in = text(5000);
    // One byte less than a header takes.
    uint8_t small[31];
    // Starts at a nonzero value so that the reset to 0 on failure is visible.
    uint32_t length = 77;
    zr_errstack_t *e =
        compress_buffer(COMPRESS_GZIP, 2, in.data(), 5000, small, sizeof small, &length);
    EXPECT_EQ(zr_test::stack_lines(e),
              "Internal reference #3B0F3DB3. | Destination buffer is too small: 5000 vs 31.");
    EXPECT_EQ(zr_errstack_get_code(e), 3u);
    EXPECT_EQ(length, 0u);
    zr_errstack_destroy(e);

    // Incompressible bytes need n + 32; one byte less cannot hold them.
    bytes raw = random_bytes(1000);
    // 1000 bytes of data need 1032, so 1031 is the largest size that must fail. The first failure
    // above is found from the sizes alone; this one names the output size that did not fit.
    bytes dest(1031);
    e = compress_buffer(COMPRESS_LZ_JB, 3, raw.data(), 1000, dest.data(), 1031, &length);
    EXPECT_EQ(zr_test::stack_lines(e),
              "Internal reference #DB3A5350. | Destination buffer size 1031 is insufficient for "
              "compressed output size 1032.");
    EXPECT_EQ(zr_errstack_get_code(e), 3u);
    zr_errstack_destroy(e);

    // A destination below the data's length.
    bytes block = compressed(COMPRESS_LZ_JB, 2, zeros(1000));
    // One byte short of the 1000 the block holds. The stored block below fails with the same code
    // but another reference number, so the two kinds of block are told apart.
    EXPECT_EQ(expand(block, &out, 999),
              "3: Internal reference #1624F11B. | Destination buffer is too small.");
    bytes stored = compressed(COMPRESS_NONE, 2, raw);
    EXPECT_EQ(expand(stored, &out, 999),
              "3: Internal reference #6741931E. | Destination buffer is too small.");
}

// Each damage a block can come with, and what the reader says of it.
TEST(Compress, DamagedBlocks) {
    // Compressible data, so that each method in the table yields a block under its own id and not
    // a stored one.
    const bytes data = runs(4096);
    // The damage is a plain function pointer, so the lambdas below cannot capture anything, and
    // the loop that adds cases per method passes its values through the other fields.
    struct Case {
        std::string name;
        uint32_t method;
        void (*damage)(bytes &);
        std::string outcome;
    };
    // Damages followed by reseal have to get past the header CRC, so that a later check answers;
    // bytes 13 and 25 are changed without it and stop at the CRC. The marker is not resealed and
    // still gives code 4, so it is looked at before the CRC. In the row with the body past the
    // block, 0xFFFFFFF0 plus the 32 header bytes would wrap to 16 in 32 bits, and the check must
    // not be fooled by that.
    std::vector<Case> cases = {
        {"version 1", COMPRESS_LZ_JB, [](bytes &b) { b[4] = 1, reseal(b); },
         "4: Header is corrupt or of an unrecognized version."},
        {"version 4", COMPRESS_LZ_JB, [](bytes &b) { b[4] = 4, reseal(b); },
         "4: Header is corrupt or of an unrecognized version."},
        {"marker", COMPRESS_LZ_JB, [](bytes &b) { b[0] = 0xFD; },
         "4: Header is corrupt or of an unrecognized version."},
        {"header byte 13", COMPRESS_LZ_JB, [](bytes &b) { b[13] ^= 0x10; },
         "1: Header CRC check failed."},
        {"header zero byte 25", COMPRESS_GZIP, [](bytes &b) { b[25] = 1; },
         "1: Header CRC check failed."},
        {"null method compressed", COMPRESS_LZ_JB, [](bytes &b) { b[1] = 6, reseal(b); },
         "2: Decompression failed."},
        {"method 5", COMPRESS_LZ_JB, [](bytes &b) { b[1] = 5, reseal(b); },
         "5: Unknown compression algorithm (5)."},
        {"method 8", COMPRESS_LZ_JB, [](bytes &b) { b[1] = 8, reseal(b); },
         "5: Unknown compression algorithm (8)."},
        {"method 11", COMPRESS_LZ_JB, [](bytes &b) { b[1] = 11, reseal(b); },
         "5: Unknown compression algorithm (11)."},
        {"compressed above uncompressed", COMPRESS_LZ_JB,
         [](bytes &b) { put_be32(&b[13], be32(&b[5]) - 1), reseal(b); }, "1: Header data corrupt."},
        {"body past the block", COMPRESS_LZ_JB,
         [](bytes &b) { put_be32(&b[5], 0xFFFFFFF0), put_be32(&b[13], 0xFFFFFFFF), reseal(b); },
         "1: Header data corrupt."},
        {"no body CRC, body cut short", COMPRESS_LZ_JB,
         [](bytes &b) {
             // Switches both CRCs off and shortens the length field together with the block.
             // Header and size still agree, which leaves the decompressor as the only one to
             // notice the lost byte.
             b[3] = 0, put_be32(&b[9], 0), put_be32(&b[5], be32(&b[5]) - 1), reseal(b);
             b.pop_back();
         },
         "1: Decompression failed."},
        {"uncompressed CRC flipped", COMPRESS_RLC, [](bytes &b) { b[17] ^= 1, reseal(b); },
         "2: Uncompressed body CRC check failed."},
    };
    // A flipped body byte, and bodies that decode one byte short or long, for each method.
    for (uint32_t method :
         {COMPRESS_NONE, COMPRESS_RLC, COMPRESS_GZIP, COMPRESS_BZIP2, COMPRESS_FAST_GZIP,
          COMPRESS_LZ_JB, COMPRESS_VIRIDIZ, COMPRESS_PLAYBACK_LZ_JB}) {
        std::string name = compress_algorithm_name(method);
        // The last byte belongs to the body and the header stays intact, so the body CRC has to
        // catch the change before any decompressor runs.
        cases.push_back({name + " body byte", method, [](bytes &b) { b.back() ^= 0x40; },
                         "1: Compressed body CRC check failed."});
        if (method == COMPRESS_VIRIDIZ)
            continue; // a Viridiz body one byte shorter may be a whole block of its own
        // The header claims one byte more than the body decodes to, 4097 instead of 4096. The
        // compressed bytes and their CRC stay valid, so the mismatch appears only after decoding.
        cases.push_back({name + " decodes short", method,
                         [](bytes &b) { put_be32(&b[13], be32(&b[13]) + 1), reseal(b); },
                         "2: Decompression failed."});
        if (method != COMPRESS_NONE) // stored bytes longer than the data are a corrupt header
            cases.push_back({name + " decodes long", method,
                             [](bytes &b) { put_be32(&b[13], be32(&b[13]) - 1), reseal(b); },
                             "2: Decompression failed."});
    }
    for (const Case &c : cases) {
        // Stored blocks are made through COMPRESS_NULL, whose output is marked COMPRESS_NONE.
        bytes block = compressed(c.method == COMPRESS_NONE ? COMPRESS_NULL : c.method, 2, data);
        // Without this, a method that fell back to storing would have the wrong kind of block
        // damaged.
        ASSERT_EQ(block[1], c.method) << c.name;
        c.damage(block);
        bytes out;
        // 8192 leaves room for the 4097 bytes some cases claim, so a destination that is too small
        // is not the reason for their failure.
        EXPECT_EQ(expand(block, &out, 8192), c.outcome) << c.name;
    }
    bytes out;
    EXPECT_EQ(expand(bytes(), &out, 10), "4: Header is corrupt or of an unrecognized version.");
    bytes header_only = compressed(COMPRESS_LZ_JB, 3, data);
    // The header is intact and its CRC still matches, but a block needs at least one byte after
    // it, as with the empty source above.
    header_only.resize(32);
    EXPECT_EQ(expand(header_only, &out, 10), "4: Header is corrupt or of an unrecognized version.");
}

TEST(Compress, VerifyBlockAndFramedDecompression) {
    bytes data = text(3000);
    bytes block = compressed(COMPRESS_LZ_JB, 3, data);
    auto n = static_cast<uint32_t>(block.size());
    // One byte too few is reported as a corrupt header, because the body then runs past the block.
    // One byte too many, tried after the loop, gets a message of its own.
    struct Case {
        uint32_t length, expected;
        std::string lines;
    } cases[] = {
        {n, 3000, ""},
        {n - 1, 3000, "Header data corrupt."},
        {n, 2999, "Unexpected uncompressed length."},
    };
    bytes longer = block;
    longer.push_back(0);
    for (const Case &c : cases) {
        EXPECT_EQ(zr_test::stack_lines(compress_verify_block(block.data(), c.length, c.expected)),
                  c.lines);
    }
    zr_errstack_t *e = compress_verify_block(longer.data(), n + 1, 3000);
    EXPECT_EQ(zr_test::stack_lines(e), "Unexpected compressed length.");
    EXPECT_EQ(zr_errstack_get_code(e), 1u);
    zr_errstack_destroy(e);
    block.back() ^= 1;
    EXPECT_EQ(zr_test::stack_lines(compress_verify_block(block.data(), n, 3000)),
              "Compressed body CRC check failed.");
    // Flips the same bit back, since the block is used again for decompression below.
    block.back() ^= 1;

    bytes out(3000);
    uint32_t length = 0;
    EXPECT_ZR_OK(
        compress_decompress_framed(block.data(), n, 3000, out.data(), 3000, &length, nullptr));
    EXPECT_EQ(out, data);
    // The framed call wants the block to fill its input exactly, so a single extra byte is an
    // error.
    EXPECT_ZR_CODE(
        compress_decompress_framed(longer.data(), n + 1, 3000, out.data(), 3000, &length, nullptr),
        1);

    // Both start at 1, so that the zeros expected after the failing call must have been written by
    // it.
    uint32_t uncompressed = 1, whole = 1;
    // Bytes after the block are allowed here. The length comes from the header, so the result is n
    // and not n + 1, which lets a caller find where the block ends.
    EXPECT_ZR_OK(compress_header_get_block_lengths(longer.data(), n + 1, &uncompressed, &whole));
    EXPECT_EQ(uncompressed, 3000u);
    EXPECT_EQ(whole, n);
    EXPECT_ZR_CODE(compress_header_get_block_lengths(block.data(), 32, &uncompressed, &whole), 4);
    EXPECT_EQ(uncompressed, 0u);
    EXPECT_EQ(whole, 0u);
    EXPECT_EQ(compress_header_block_method(block.data(), n), COMPRESS_LZ_JB);
    EXPECT_EQ(compress_header_block_method(block.data(), 32), COMPRESS_UNKNOWN);
    // 44 characters are more than a header takes, so it is the content that is refused and not the
    // length: the first byte is not 0xFE.
    EXPECT_EQ(compress_header_block_method("plain text that is long enough to be a block", 44),
              COMPRESS_UNKNOWN);
}

TEST(Compress, RegistryAndObjects) {
    // Ids 5 and 8 are missing because they have no name. Each name must also lead back to its id.
    struct Row {
        uint32_t id;
        const char *name, *version;
    } rows[] = {
        {0, "None", "No compression algorithm"},
        {1, "RLC", "RLC"},
        {2, "GZip", "1.2.3"},
        {3, "BZip2", "1.0.5, 10-Dec-2007"},
        {4, "FastGZip", "1.2.3"},
        {6, "Null", "Null compression algorithm"},
        {7, "LZJB", "LZJB"},
        {9, "Viridiz", "Viridiz"},
        {10, "Playback LZJB", "Playback LZJB"},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(compress_algorithm_name(r.id), r.name);
        EXPECT_STREQ(compress_algorithm_version(r.id), r.version);
        EXPECT_EQ(compress_algorithm_from_name(r.name), r.id);
    }
    for (uint32_t id : {5u, 8u, 11u, 200u})
        EXPECT_EQ(compress_algorithm_name(id), nullptr);
    // Names are matched without regard to case, and a name that is not found gives 11, the first
    // id that is not known.
    EXPECT_EQ(compress_algorithm_from_name("playback lzjb"), 10u);
    EXPECT_EQ(compress_algorithm_from_name("FASTGZIP"), 4u);
    EXPECT_EQ(compress_algorithm_from_name("zstd"), 11u);
    // Known does not mean usable: id 8 counts as known, yet it has no name and compress_create
    // refuses it below.
    EXPECT_TRUE(compress_algorithm_is_known(8));
    EXPECT_FALSE(compress_algorithm_is_known(11));

    compress_t *c = compress_create(COMPRESS_GZIP, 3);
    compress_t *d = compress_create_decompressor();
    EXPECT_EQ(compress_is_compressor(c), 1u);
    EXPECT_EQ(compress_is_compressor(d), 0u);
    // A level is refused on a decompressor, and on the GZip compressor when it is above 9.
    EXPECT_FALSE(compress_set_level(d, 9));
    EXPECT_FALSE(compress_set_level(c, 10));
    EXPECT_TRUE(compress_set_level(c, 9));
    // One compressor and one decompressor, many runs and methods.
    for (uint32_t round = 0; round < 3; ++round) {
        // The block has room for the worst case of n + 32. Data and length change each round, so
        // leftovers of an earlier run would show.
        bytes in = text(2000 + round * 1000, round), block(in.size() + 32), out(in.size());
        uint32_t length = 0, back = 0;
        ASSERT_ZR_OK(compress_run(c, 3, in.data(), static_cast<uint32_t>(in.size()), block.data(),
                                  static_cast<uint32_t>(block.size()), &length, 0, nullptr));
        ASSERT_ZR_OK(compress_run(d, 0, block.data(), length, out.data(),
                                  static_cast<uint32_t>(out.size()), &back, 0, nullptr));
        EXPECT_EQ(out, in);
        // A block of another method and header version goes through the same decompressor between
        // two GZip blocks. It must pick the method from each header and carry nothing over from
        // the last run.
        bytes other = compressed(round == 0 ? COMPRESS_LZ_JB : COMPRESS_BZIP2, 2, in);
        ASSERT_ZR_OK(compress_run(d, 0, other.data(), static_cast<uint32_t>(other.size()),
                                  out.data(), static_cast<uint32_t>(out.size()), &back, 0,
                                  nullptr));
        EXPECT_EQ(out, in);
    }
    EXPECT_ZR_OK(compress_check_header(d, compressed(COMPRESS_RLC, 2, zeros(100)).data(), 41));
    compress_destroy(c);
    compress_destroy(d);

    zr_test::assert_capture asserts;
    // Only header versions 2 and 3 can be written.
    EXPECT_EQ(compress_create(COMPRESS_LZ_JB, 1), nullptr);
    EXPECT_EQ(asserts.only(), "Invalid compress header version specified.");
    // Clearing is needed before the next step, because each check expects a single captured
    // message.
    asserts.clear();
    for (uint32_t id : {5u, 8u, 11u}) {
        EXPECT_EQ(compress_create(id, 2), nullptr);
        EXPECT_EQ(asserts.only(), "Unknown compression function.");
        asserts.clear();
    }
    c = compress_create(COMPRESS_LZ_JB, 2);
    uint8_t buffer[100] = {};
    uint32_t length = 0;
    // The source takes bytes 0 to 49 and the destination 40 to 99, so ten bytes are shared.
    EXPECT_ZR_CODE(compress_run(c, 2, buffer, 50, buffer + 40, 60, &length, 0, nullptr),
                   ZR_ERRSTACK_NO_CODE);
    EXPECT_EQ(asserts.only(), "Compress and decompress buffers overlap.");
    asserts.clear();
    // A null source is refused even when its length is 0.
    EXPECT_ZR_CODE(compress_run(c, 2, nullptr, 0, buffer, 60, &length, 0, nullptr),
                   ZR_ERRSTACK_NO_CODE);
    EXPECT_EQ(asserts.only(), "Pointers are NULL.");
    compress_destroy(c);
}

TEST(Compress, CompressSets) {
    // The text opens with COMPRESS_NONE, which has no bit in a set, and ids without a name are
    // written as UNKNOWN with their number.
    zr_rope_t *text = zr_compress_set_to_text(zr_compress_set_all());
    EXPECT_STREQ(zr_rope_text(text),
                 "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP,COMPRESS_BZIP2,COMPRESS_FAST_GZIP,"
                 "UNKNOWN(5),COMPRESS_NULL,COMPRESS_LZ_JB,UNKNOWN(8),COMPRESS_VIRIDIZ,"
                 "COMPRESS_PLAYBACK_LZ_JB");
    zr_rope_destroy(text);
    zr_compress_set_t set = zr_compress_set_add(zr_compress_set_add(0, 7), 2);
    // Id n takes bit n - 1: 7 gives 0x40 and 2 gives 0x02, together 0x42.
    EXPECT_EQ(set, 0x42u);
    // Bit 63 stands for id 64, the highest a 64-bit set can hold.
    text = zr_compress_set_to_text(set | uint64_t{1} << 63);
    EXPECT_STREQ(zr_rope_text(text), "COMPRESS_NONE,COMPRESS_GZIP,COMPRESS_LZ_JB,UNKNOWN(64)");
    zr_rope_destroy(text);
    EXPECT_TRUE(zr_compress_set_contains(set, 7));
    // Removing returns a new value and leaves the variable as it was, so the checks below can
    // still compare against it.
    EXPECT_FALSE(zr_compress_set_contains(zr_compress_set_remove(set, 7), 7));

    zr_test::assert_capture asserts;
    // Each row fails for its own reason: 0 and negative ids have no bit, 65 is past the last bit,
    // and 11 would fit but is not a known method.
    struct Bad {
        int32_t id;
        const char *message;
    } bad[] = {{0, "Not a compression algorithm."},
               {-3, "Not a compression algorithm."},
               {65, "Compress set too small for algorithm."},
               {11, "Not a known compression algorithm."}};
    for (const Bad &b : bad) {
        // A refused id gives the set back unchanged.
        EXPECT_EQ(zr_compress_set_add(set, b.id), set);
        EXPECT_EQ(asserts.only(), b.message);
        asserts.clear();
    }
}

} // namespace
