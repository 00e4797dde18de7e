// Parsed blocklets: golden bytes of both serial forms and their refusals, the invariants the
// check names, compressing with a real compressor, hash verification in both modes, data
// comparison and the damaged copies.
#include "engine/streams/vd_parsed_blocklet.h"

#include "filters/compress/compress.h"
#include "filters/signature/signature.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using F = uint32_t;
constexpr F META = VD_PARSED_BLOCKLET_META_DATA;
constexpr F COMPRESSED = VD_PARSED_BLOCKLET_COMPRESSED;
constexpr F INCOMPRESSIBLE = VD_PARSED_BLOCKLET_INCOMPRESSIBLE;
constexpr F SKIPPED = VD_PARSED_BLOCKLET_SKIPPED_FILTER;
constexpr F PATTERN = VD_PARSED_BLOCKLET_PATTERN;

// With a 4-byte hash, form 1 takes 4 + 10 = 14 bytes and form 2 takes 4 + 18 = 22. The literal
// sizes in these tests rest on that width.
const uint8_t HASH4[4] = {0xAA, 0xBB, 0xCC, 0xDD};

// Ordered like the four lengths and the flags in the initialise call, so rows can be
// brace-initialised. The pattern comes last because the call takes the cluster number, which
// made() fixes at 0, between flags and pattern.
struct fields {
    uint32_t length, compressed, input, unfiltered, flags, pattern;
};

// Builds a record under HASH4 in cluster 0. A refusal is reported as a non-fatal failure and its
// error stack is freed here, so the caller still gets the record back. The data pointer is
// borrowed, so its buffer must outlive the record.
vd_parsed_blocklet_t made(const fields &f, uint8_t *data = nullptr) {
    vd_parsed_blocklet_t b;
    zr_errstack_t *error = vd_parsed_blocklet_initialise(
        &b, data, f.length, f.compressed, f.input, f.unfiltered, f.flags, 0, f.pattern, HASH4, 4);
    EXPECT_EQ(error, nullptr);
    if (error != nullptr)
        zr_errstack_destroy(error);
    return b;
}

// Computes the expected hash through OpenSSL directly, independently of the signature object the
// verification tests pass in. MD5 gives 16 bytes, which sizes the vector.
std::vector<uint8_t> md5_of(const uint8_t *data, size_t n) {
    std::vector<uint8_t> out(16);
    unsigned int len = 0;
    EVP_Digest(data, n, out.data(), &len, EVP_md5(), nullptr);
    return out;
}

// Repeats one sentence with a changing number, which keeps the bytes compressible without making
// the lines identical. The loop can overshoot n, so the copy is cut to exactly n bytes.
std::vector<uint8_t> text_bytes(size_t n) {
    std::string s;
    while (s.size() < n)
        s += "the quick brown fox jumps over the lazy dog " + std::to_string(s.size() % 97) + "\n";
    return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<long>(n));
}

// Noise that a compressor cannot shrink. The seed fixes the sequence, so a failing case repeats on
// the next run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Each row: a record, its golden bytes in the forms that carry it, and that both read back.
TEST(VdParsedBlocklet, GoldenSerialForms) {
    struct row {
        const char *name;
        fields f;
        std::vector<uint8_t> v1; // empty: form 1 cannot carry it
        std::vector<uint8_t> v2;
    };
    // The words are little-endian: 0x1234 is stored as 34 12 00 00. The word before the flags
    // holds the unfiltered length for data and pattern blocklets, but the input length for
    // meta-data, so 200 appears there and not the unfiltered 0. The second word of form 2 holds
    // the compressed length (300 is 2C 01) or the pattern.
    const row rows[] = {
        {"data blocklet",
         {0x1234, 0, 0x1234, 0x1300, 0, 0},
         {0xAA, 0xBB, 0xCC, 0xDD, 0x34, 0x12, 0, 0, 0x00, 0x13, 0, 0, 0x00, 0},
         {0xAA, 0xBB, 0xCC, 0xDD, 0x34, 0x12, 0, 0, 0, 0, 0,
          0,    0x00, 0x13, 0,    0,    0x00, 0, 0, 0, 0, 0}},
        {"unfiltered data blocklet",
         {100, 0, 100, 100, SKIPPED, 0},
         {0xAA, 0xBB, 0xCC, 0xDD, 100, 0, 0, 0, 100, 0, 0, 0, 0x10, 0},
         {0xAA, 0xBB, 0xCC, 0xDD, 100, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}},
        {"meta-data blocklet: input length in the length word",
         {238, 0, 200, 0, META, 0},
         {0xAA, 0xBB, 0xCC, 0xDD, 238, 0, 0, 0, 200, 0, 0, 0, 0x02, 0},
         {0xAA, 0xBB, 0xCC, 0xDD, 238, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 0x02, 0, 0, 0, 0, 0}},
        {"pattern blocklet: the pattern in the second word",
         {0, 0, 0, 100, PATTERN, 0x41414141},
         {},
         {0xAA, 0xBB, 0xCC, 0xDD, 0, 0,    0, 0, 0x41, 0x41, 0x41,
          0x41, 100,  0,    0,    0, 0x20, 0, 0, 0,    0,    0}},
        {"compressed blocklet",
         {1000, 300, 1000, 1000, COMPRESSED, 0},
         {},
         {0xAA, 0xBB, 0xCC, 0xDD, 0xE8, 0x03, 0, 0, 0x2C, 0x01, 0,
          0,    0xE8, 0x03, 0,    0,    0x04, 0, 0, 0,    0,    0}},
    };
    // Collects asserts over the whole loop, so the count at the end shows that serialising these
    // records raised none.
    zr_test::assert_capture asserts;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vd_parsed_blocklet_t b = made(r.f);
        ASSERT_EQ(vd_parsed_blocklet_check(&b), nullptr);
        // The 0xEE filler appears in no golden row, so a byte that form 2 failed to write would
        // show up in the comparison.
        std::vector<uint8_t> out(40, 0xEE);
        ASSERT_EQ(vd_parsed_blocklet_serial_size_v2(4), r.v2.size());
        vd_parsed_blocklet_serialise_v2(&b, out.data(), 22);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 22), r.v2);
        vd_parsed_blocklet_t back;
        // The record starts uninitialised, so the equality below depends on the deserialiser
        // having filled it.
        ASSERT_TRUE(vd_parsed_blocklet_deserialise_v2(&back, 4, r.v2.data(), r.v2.size()));
        EXPECT_TRUE(vd_parsed_blocklet_equal(&back, &b));
        EXPECT_EQ(back.pattern, b.pattern);
        if (r.v1.empty())
            continue;
        ASSERT_EQ(vd_parsed_blocklet_serial_size_v1(4), r.v1.size());
        vd_parsed_blocklet_serialise_v1(&b, out.data(), 14);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 14), r.v1);
        ASSERT_TRUE(vd_parsed_blocklet_deserialise_v1(&back, 4, r.v1.data(), r.v1.size()));
        EXPECT_TRUE(vd_parsed_blocklet_equal(&back, &b));
    }
    EXPECT_EQ(asserts.count(), 0u);
}

// Entries from outside: each refusal answers false and writes nothing.
TEST(VdParsedBlocklet, DeserialisersRefuseBadEntriesUntouched) {
    // Builds a form 1 entry by hand, without the serialiser, so it can hold combinations the
    // serialiser would not write. Shifting by 0, 8, 16 and 24 gives little-endian words: 10
    // becomes 0A 00 00 00. The result is 4 + 8 + 2 = 14 bytes.
    auto v1 = [](uint32_t length, uint32_t field, uint8_t flags) {
        std::vector<uint8_t> e(HASH4, HASH4 + 4);
        for (uint32_t v : {length, field})
            for (int i = 0; i < 4; ++i)
                e.push_back(static_cast<uint8_t>(v >> (8 * i)));
        e.push_back(flags);
        e.push_back(0);
        return e;
    };
    // The form 2 counterpart, with the extra word between the length and the last field. The flags
    // byte and five zeros bring it to 4 + 12 + 6 = 22 bytes.
    auto v2 = [](uint32_t length, uint32_t second, uint32_t field, uint8_t flags) {
        std::vector<uint8_t> e(HASH4, HASH4 + 4);
        for (uint32_t v : {length, second, field})
            for (int i = 0; i < 4; ++i)
                e.push_back(static_cast<uint8_t>(v >> (8 * i)));
        e.push_back(flags);
        e.insert(e.end(), 5, 0);
        return e;
    };
    struct row {
        const char *name;
        int form;
        std::vector<uint8_t> entry;
        // Passed apart from the entry's real size, so the short rows can announce 13 or 21 bytes
        // over a full-sized buffer.
        uint64_t available;
        uint32_t width;
    };
    // The last row offers 60 bytes where a width of 33 would need 33 + 18 = 51, so there is room
    // enough and the refusal must come from the width itself. The row with the skipped-filter flag
    // is refused because its unfiltered length of 30 differs from its length of 10.
    const row rows[] = {
        {"form 1, one byte short", 1, v1(10, 10, 0), 13, 4},
        {"form 1 flagged compressed", 1, v1(10, 10, COMPRESSED), 14, 4},
        {"form 1 flagged pattern", 1, v1(0, 10, PATTERN), 14, 4},
        {"form 1 skipped filter with filtered data", 1, v1(10, 30, SKIPPED), 14, 4},
        {"form 1 meta-data skipped filter", 1, v1(10, 10, META | SKIPPED), 14, 4},
        {"form 2, one byte short", 2, v2(10, 0, 10, 0), 21, 4},
        {"form 2 compressed, length 0", 2, v2(10, 0, 10, COMPRESSED), 22, 4},
        {"form 2 compressed above its length", 2, v2(10, 11, 10, COMPRESSED), 22, 4},
        {"form 2 compressed and incompressible", 2, v2(10, 5, 10, COMPRESSED | INCOMPRESSIBLE), 22,
         4},
        {"form 2 compressed pattern", 2, v2(10, 5, 10, COMPRESSED | PATTERN), 22, 4},
        {"form 2 meta-data pattern", 2, v2(10, 0x41414141, 10, META | PATTERN), 22, 4},
        {"form 2 uncompressed with a compressed length", 2, v2(10, 5, 10, 0), 22, 4},
        {"a width above 32", 2, std::vector<uint8_t>(60, 0), 60, 33},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vd_parsed_blocklet_t b;
        // A recognisable fill and a byte-for-byte comparison afterwards catch a deserialiser that
        // stores some fields before it decides to refuse.
        memset(&b, 0x5A, sizeof b);
        vd_parsed_blocklet_t before = b;
        bool ok = r.form == 1
                      ? vd_parsed_blocklet_deserialise_v1(&b, r.width, r.entry.data(), r.available)
                      : vd_parsed_blocklet_deserialise_v2(&b, r.width, r.entry.data(), r.available);
        EXPECT_FALSE(ok);
        EXPECT_EQ(memcmp(&b, &before, sizeof b), 0);
    }
}

TEST(VdParsedBlocklet, TheInvariantsTheCheckNames) {
    struct row {
        fields f;
        uint32_t code; // 0: valid
        // For refused rows this is the expected first message; for valid rows it is just a label
        // in the trace.
        const char *line;
    };
    // Which lengths must agree depends on the flags. Plain data needs input equal to length, so 9
    // against 10 fails, while meta-data may have 200 against 238 but must have an unfiltered
    // length of 0. A pattern blocklet may have length 0 and still span 100. Compressed together
    // with pattern is the one refusal expected to carry no code.
    const row rows[] = {
        {{10, 0, 10, 10, COMPRESSED, 0},
         8,
         "Compressed length should not be zero for compressed blocklets."},
        {{10, 11, 10, 10, COMPRESSED, 0}, 8, "Compressed length is bigger than blocklet length."},
        {{10, 5, 10, 10, COMPRESSED | INCOMPRESSIBLE, 0},
         8,
         "Compressed blocklet is flagged as incompressible."},
        {{10, 5, 10, 10, COMPRESSED | PATTERN, 0x01010101},
         ZR_ERRSTACK_NO_CODE,
         "Pattern blocklets are not compressed."},
        {{10, 5, 10, 10, 0, 0}, 8, "Compressed length should be zero for uncompressed blocklets."},
        {{10, 0, 10, 3, META, 0}, 8, "Unfiltered length is incorrect."},
        {{10, 0, 10, 0, META | SKIPPED, 0},
         8,
         "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA."},
        {{10, 0, 10, 0, META | PATTERN, 0}, 8, "Meta-data blocklets can't be pattern blocklets."},
        {{10, 0, 9, 10, 0, 0}, 8, "Input length field is incorrect."},
        {{10, 0, 10, 12, SKIPPED, 0}, 8, "Unfiltered blocklet shouldn't contain filtered data."},
        {{10, 0, 10, 10, 0, 0x41414141}, 8, "Non pattern blocklet has pattern."},
        {{0, 0, 0, 100, PATTERN, 0}, 0, "the empty pattern blocklet with its meta-data span"},
        {{238, 0, 200, 0, META, 0}, 0, "a meta-data blocklet"},
        {{10, 4, 10, 10, COMPRESSED | VD_PARSED_BLOCKLET_COLLIDED | 0x100, 0},
         0,
         "other bits travel unchanged"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        vd_parsed_blocklet_t b;
        // The data pointer is null because these rules concern the fields alone. Cluster 7 is a
        // distinct value that can be looked for after a refusal.
        zr_errstack_t *error =
            vd_parsed_blocklet_initialise(&b, nullptr, r.f.length, r.f.compressed, r.f.input,
                                          r.f.unfiltered, r.f.flags, 7, r.f.pattern, HASH4, 4);
        if (r.code == 0) {
            EXPECT_EQ(error, nullptr);
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), r.code);
        // The specific reason comes first and the general message that wraps it follows, joined by
        // a bar.
        EXPECT_EQ(zr_test::stack_lines(error),
                  std::string(r.line) + " | Parsed blocklet structure is invalid.");
        zr_errstack_destroy(error);
        EXPECT_EQ(b.flags, r.f.flags); // the record keeps the values given
        EXPECT_EQ(b.cluster, 7u);
    }
}

// The capture records an assert and lets the test go on. It is cleared between calls so that each
// expectation sees just the assert of the call before it.
TEST(VdParsedBlocklet, SerialisingWhatAFormCannotCarryAsserts) {
    zr_test::assert_capture asserts;
    uint8_t out[64];
    vd_parsed_blocklet_t compressed = made({1000, 300, 1000, 1000, COMPRESSED, 0});
    vd_parsed_blocklet_serialise_v1(&compressed, out, sizeof out);
    EXPECT_EQ(asserts.only(), "This format does not support compressed or pattern blocklets.");
    asserts.clear();
    vd_parsed_blocklet_t data = made({10, 0, 10, 10, 0, 0});
    // One byte less than the 14 that form 1 needs. The array really holds 64, so just the
    // announced size is too small.
    vd_parsed_blocklet_serialise_v1(&data, out, 13);
    EXPECT_EQ(asserts.only(), "Buffer is too small.");
    asserts.clear();
    vd_parsed_blocklet_serialise_v2(&data, out, 21);
    EXPECT_EQ(asserts.only(), "Buffer too small.");
}

// Holds the compressor, the MD5 signature object and the two work buffers. A compressed record
// points into the output buffer, so it stays usable only until the next call of
// compressed_blocklet() in the same test.
class VdParsedBlockletData : public ::testing::Test {
protected:
    void SetUp() override {
        compressor = compress_create(COMPRESS_LZ_JB, 3);
        md5 = sgf_create(SGF_MD5);
    }
    void TearDown() override {
        sgf_destroy(md5);
        compress_destroy(compressor);
    }
    // A data blocklet over the bytes with their MD5, compressed through buffers of the sizes the
    // operation asks for.
    vd_parsed_blocklet_t compressed_blocklet(std::vector<uint8_t> &bytes) {
        uint32_t n = static_cast<uint32_t>(bytes.size());
        std::vector<uint8_t> hash = md5_of(bytes.data(), n);
        vd_parsed_blocklet_t b;
        vd_parsed_blocklet_initialise_valid(&b, bytes.data(), n, 0, n, n, 0, 0, 0, hash.data(), 16);
        // The operation puts a 4-byte length before the data and compresses both together, so the
        // working buffer needs n + 4 bytes. The output gets 32 more, because data that does not
        // shrink can come out larger than it went in.
        working.assign(n + 4, 0);
        output.assign(n + 4 + 32, 0);
        zr_block_t w{working.data(), static_cast<uint32_t>(working.size())};
        zr_block_t o{output.data(), static_cast<uint32_t>(output.size())};
        zr_errstack_t *error = vd_parsed_blocklet_compress(&b, compressor, 3, &w, &o, nullptr);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr)
            zr_errstack_destroy(error);
        // The record keeps its own copy of the hash, so the local vector may go. Its data pointer
        // refers either to the output member or to the caller's bytes, and both must outlive it.
        return b;
    }
    compress_t *compressor = nullptr;
    sgf_t *md5 = nullptr;
    std::vector<uint8_t> working, output;
};

TEST_F(VdParsedBlockletData, CompressingSetsOneOfTheTwoFlags) {
    std::vector<uint8_t> text = text_bytes(4000);
    vd_parsed_blocklet_t b = compressed_blocklet(text);
    EXPECT_EQ(b.flags, COMPRESSED);
    EXPECT_EQ(b.data, output.data());
    EXPECT_LT(b.compressed_length, 4000u);
    EXPECT_EQ(vd_parsed_blocklet_check(&b), nullptr);
    // 4000 is 0x0FA0, so the first two bytes are A0 and 0F.
    EXPECT_EQ(working[0] | working[1] << 8, 4000); // the length prefix
    // Expanding returns the prefix as well, hence 4 + 4000 bytes, and the comparison below starts
    // at offset 4.
    uint8_t expanded[4004];
    uint32_t count = 0;
    ASSERT_EQ(decompress_buffer(b.data, b.compressed_length, expanded, sizeof expanded, &count),
              nullptr);
    ASSERT_EQ(count, 4004u);
    EXPECT_EQ(memcmp(expanded + 4, text.data(), 4000), 0);

    std::vector<uint8_t> noise = random_bytes(4000, 3);
    // This call refills the output buffer that b points into, so b is not used after it.
    vd_parsed_blocklet_t r = compressed_blocklet(noise);
    EXPECT_EQ(r.flags, INCOMPRESSIBLE);
    // An incompressible blocklet goes on pointing at the caller's bytes, and its compressed length
    // stays 0.
    EXPECT_EQ(r.data, noise.data());
    EXPECT_EQ(r.compressed_length, 0u);
}

// The output that is exactly the blocklet's length, header included, does not pay.
TEST_F(VdParsedBlockletData, ABlockOfExactlyTheBlockletLengthIsIncompressible) {
    const uint32_t n = 2000;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> block(n + 4 + 32);
    bool found = false;
    // A longer run of zeros at the front makes the block smaller in small steps, so its size
    // passes from above n to below it. It may step over n itself, so further seeds are tried until
    // one lands exactly on 2000.
    for (uint32_t seed = 1; seed < 20 && !found; ++seed) {
        std::vector<uint8_t> noise = random_bytes(n, seed);
        for (uint32_t zeros = 0; zeros < n && !found; ++zeros) {
            bytes = noise;
            std::fill_n(bytes.begin(), zeros, 0);
            // The same framing as the operation uses, since the prefix affects the compressed
            // size: 2000 is 0x07D0, giving D0 07 00 00. Two bytes suffice for this n.
            std::vector<uint8_t> framed(4);
            framed[0] = n & 0xFF;
            framed[1] = n >> 8;
            framed.insert(framed.end(), bytes.begin(), bytes.end());
            uint32_t out = 0;
            zr_errstack_t *error =
                compress_buffer(COMPRESS_LZ_JB, 3, framed.data(), n + 4, block.data(),
                                static_cast<uint32_t>(block.size()), &out);
            ASSERT_EQ(error, nullptr);
            // Both loops stop on a match before the bytes are overwritten, so they still hold the
            // matching input afterwards.
            found = out == n;
        }
    }
    ASSERT_TRUE(found);
    vd_parsed_blocklet_t b = compressed_blocklet(bytes);
    // A block of 2000 bytes for a blocklet of 2000 saves nothing, so equality falls on the
    // incompressible side.
    EXPECT_EQ(b.flags, INCOMPRESSIBLE);
    EXPECT_EQ(b.data, bytes.data());
}

// Without the full flag a compressed blocklet is tested only as a block, so a sound block passes
// whatever hash it is filed under. With the flag its contents must also match the hash. An
// uncompressed blocklet is hashed in both modes.
TEST_F(VdParsedBlockletData, VerifyingWithAndWithoutTheFullFlag) {
    std::vector<uint8_t> text = text_bytes(3000);
    // A separate buffer for the uncompressed record, so the two records share no data.
    std::vector<uint8_t> plain = text;
    vd_parsed_blocklet_t raw;
    std::vector<uint8_t> hash = md5_of(plain.data(), plain.size());
    vd_parsed_blocklet_initialise_valid(&raw, plain.data(), 3000, 0, 3000, 3000, 0, 0, 0,
                                        hash.data(), 16);
    vd_parsed_blocklet_t good = compressed_blocklet(text);
    ASSERT_EQ(good.flags, COMPRESSED);

    vd_parsed_blocklet_t *recompressed = nullptr; // a valid block of other bytes
    ASSERT_EQ(vd_parsed_blocklet_corrupt_compressed(&good, 1, nullptr, &recompressed), nullptr);
    vd_parsed_blocklet_t *damaged = nullptr; // a body byte changed under its CRC
    ASSERT_EQ(vd_parsed_blocklet_corrupt_compressed(&good, 0, nullptr, &damaged), nullptr);
    vd_parsed_blocklet_t *changed = nullptr;
    vd_parsed_blocklet_corrupt(&raw, &changed);
    EXPECT_EQ(changed->data[0], static_cast<uint8_t>(plain[0] + 1));

    // Copying the struct copies the hash but shares the compressed data, so flipping one bit here
    // leaves the good record intact.
    vd_parsed_blocklet_t wrong_hash = good;
    wrong_hash.hash.bytes[3] ^= 1;

    struct row {
        const char *name;
        const vd_parsed_blocklet_t *blocklet;
        bool quick, full;
    };
    const row rows[] = {
        {"uncompressed", &raw, true, true},
        {"uncompressed, a byte changed", changed, false, false},
        {"compressed", &good, true, true},
        {"compressed under another hash: only the full test ties it to its hash", &wrong_hash, true,
         false},
        {"compressed again after a change", recompressed, true, false},
        {"damaged body", damaged, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vd_parsed_blocklet_verify_hash(nullptr, nullptr, r.blocklet, md5, false),
                  r.quick);
        EXPECT_EQ(vd_parsed_blocklet_verify_hash(nullptr, nullptr, r.blocklet, md5, true), r.full);
    }
    // The corrupting calls allocate these three records, and the test must release them. The
    // others live on the stack.
    vd_parsed_blocklet_destroy_copy(recompressed);
    vd_parsed_blocklet_destroy_copy(damaged);
    vd_parsed_blocklet_destroy_copy(changed);
}

TEST_F(VdParsedBlockletData, ComparingData) {
    std::vector<uint8_t> text = text_bytes(3000);
    const std::vector<uint8_t> original = text;
    std::vector<uint8_t> other = text;
    // The difference is in the last byte, so a comparison that stopped early would miss it.
    other[2999] ^= 1;
    vd_parsed_blocklet_t b = compressed_blocklet(text);
    ASSERT_EQ(b.flags, COMPRESSED);
    bool equal = false;
    ASSERT_EQ(vd_parsed_blocklet_data_equal(&b, original.data(), nullptr, &equal), nullptr);
    EXPECT_TRUE(equal);
    ASSERT_EQ(vd_parsed_blocklet_data_equal(&b, other.data(), nullptr, &equal), nullptr);
    EXPECT_FALSE(equal);

    // This record carries HASH4, which is not the hash of the text. The comparison still succeeds,
    // as it looks at the bytes and not at the hash.
    vd_parsed_blocklet_t raw = made({3000, 0, 3000, 3000, 0, 0}, text.data());
    ASSERT_EQ(vd_parsed_blocklet_data_equal(&raw, original.data(), nullptr, &equal), nullptr);
    EXPECT_TRUE(equal);

    // A block that expands to L + 3 bytes under a blocklet of length L.
    const uint32_t n = 3000;
    // Text compressed without a length prefix. The block itself expands without error, but to 3003
    // bytes where a blocklet of 3000 calls for 3000 + 4, so the failure comes from the length
    // test.
    std::vector<uint8_t> three_short = text_bytes(n + 3);
    std::vector<uint8_t> block(n + 3 + 32);
    uint32_t out = 0;
    ASSERT_EQ(compress_buffer(COMPRESS_LZ_JB, 3, three_short.data(), n + 3, block.data(),
                              static_cast<uint32_t>(block.size()), &out),
              nullptr);
    vd_parsed_blocklet_t short_block = made({n, out, n, n, COMPRESSED, 0}, block.data());
    zr_errstack_t *error =
        vd_parsed_blocklet_data_equal(&short_block, original.data(), nullptr, &equal);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 6u);
    EXPECT_EQ(zr_test::stack_lines(error),
              "Blocklet length mismatch after decompression. Expected 3004, got 3003.");
    zr_errstack_destroy(error);
}

} // namespace
