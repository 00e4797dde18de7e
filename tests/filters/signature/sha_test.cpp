// sha0, sha1 and sha256 against the FIPS 180 examples, OpenSSL's EVP digests and libgcrypt; the
// processor's SHA-1 instructions against the plain steps; the bit count's limit.
#include "filters/signature/sf_sha.h"

#include "tests/filters/signature/sgf_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using sgf_test::evp_digest;
using sgf_test::digest_of;
using sgf_test::gcrypt_digest;
using sgf_test::hex;
using sgf_test::object;

namespace {

TEST(SfSha, FipsExamplesAndEmptyMessages) {
    const std::string million(1000000, 'a');
    // At 56 bytes this is the shortest message whose pad spills into a second block. The million
    // letters are exactly 15625 blocks, so there the pad gets a block to itself.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct Case {
        int32_t id;
        // The table refers to its strings rather than copying them, so each input must be a named
        // string that outlives it. That is why even the empty one and "abc" are variables.
        const std::string &input;
        const char *digest;
    };
    const std::string empty, abc = "abc";
    const Case cases[] = {
        {SGF_SHA0, empty, "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
        {SGF_SHA0, abc, "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {SGF_SHA0, two_blocks, "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {SGF_SHA0, million, "3232affa48628a26653b5aaa44541fd90d690603"},
        {SGF_SHA1, empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {SGF_SHA1, abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {SGF_SHA1, two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {SGF_SHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {SGF_SHA256, empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {SGF_SHA256, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {SGF_SHA256, two_blocks,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {SGF_SHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(digest_of(c.id, c.input.data(), c.input.size()), c.digest)
            << sgf_nickname_of(c.id) << " of " << c.input.size() << " bytes";
    // Nothing but the schedule's rotation tells the two apart.
    EXPECT_NE(digest_of(SGF_SHA0, nullptr, 0), digest_of(SGF_SHA1, nullptr, 0));
}

// Lengths round the pad's spill (55 pending bytes take one final block, 56 two) and random
// lengths, against two independent libraries.
TEST(SfSha, LengthsEqualOpensslAndLibgcrypt) {
    std::mt19937 rng(8106);
    std::vector<uint8_t> data(70000);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    // 119 and 120 repeat the spill after one whole block, and 65536 + 55 does so after 1024 of
    // them, so a long run of blocks is followed by a tail that just fits.
    std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 65536 + 55};
    for (int i = 0; i < 20; ++i)
        lengths.push_back(rng() % data.size());
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        const uint8_t *p = data.data() + (n % 7); // at odd addresses too
        const std::string sha1 = digest_of(SGF_SHA1, p, n);
        const std::string sha256 = digest_of(SGF_SHA256, p, n);
        EXPECT_EQ(sha1, evp_digest(EVP_sha1(), p, n));
        EXPECT_EQ(sha1, gcrypt_digest(GCRY_MD_SHA1, p, n));
        EXPECT_EQ(sha256, evp_digest(EVP_sha256(), p, n));
        EXPECT_EQ(sha256, gcrypt_digest(GCRY_MD_SHA256, p, n));
        // SHA-0 is compared with the plain step-by-step version in the test support, not with
        // either library.
        EXPECT_EQ(digest_of(SGF_SHA0, p, n), sgf_test::sha_reference(0, p, n));
    }
}

TEST(SfSha, ProcessorInstructionsEqualThePlainSteps) {
    // Without the instructions there is nothing to compare, so the test is reported as skipped
    // rather than passed.
    if (!sf_sha1_ni_available())
        GTEST_SKIP() << "this processor has no SHA instructions";
    std::mt19937 rng(1801);
    // The three extra bytes allow for the offset of 3 used below: the blocks begin at an odd
    // address, and the longest run of 37 ends exactly at the end of the buffer.
    std::vector<uint8_t> blocks(64 * 37 + 3);
    for (auto &b : blocks)
        b = static_cast<uint8_t>(rng());
    for (size_t n : {1u, 2u, 37u}) {
        uint32_t plain[5], fast[5];
        // Both start from the same random state instead of the standard one, since a block
        // function must work from whatever state earlier blocks left behind.
        for (int i = 0; i < 5; ++i)
            plain[i] = fast[i] = static_cast<uint32_t>(rng());
        sf_sha_blocks_scalar(plain, blocks.data() + 3, n, SF_SHA_VARIANT_SHA1);
        // The call returns whether it did the work, so a refusal stops the test before an
        // unchanged state is compared.
        ASSERT_TRUE(sf_sha1_blocks_ni(fast, blocks.data() + 3, n));
        // This prints the words as they lie in memory. It is not the digest's byte order, but both
        // sides are printed alike, so equality still holds.
        EXPECT_EQ(hex(reinterpret_cast<uint8_t *>(fast), 20),
                  hex(reinterpret_cast<uint8_t *>(plain), 20))
            << n << " blocks";
    }
}

TEST(SfSha, BitCountLimitAndVariantLookup) {
    zr_test::assert_capture asserts;
    object s(SGF_SHA1);
    // The count is set directly in the context because real data would have to run to 2^61 bytes
    // to reach the limit.
    auto *c = static_cast<sf_sha_context_t *>(s.get()->context);
    c->bits_high = 0xFFFFFFFF;
    c->bits_low = 0xFFFFFC00; // room for one more block exactly
    static const uint8_t block[128] = {};
    sgf_add(s.get(), block, 64);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    // The first block brought the low half to 0xFFFFFE00. Another 512 bits would carry out of the
    // 64-bit count, so this add must raise the assertion.
    sgf_add(s.get(), block, 64);
    EXPECT_EQ(asserts.only(), "Message is too large.");
    // Clearing the capture lets the last check see only the message from the failed lookup.
    asserts.clear();

    EXPECT_EQ(sf_sha_implementation(SGF_SHA0), sgf_implementation_of(SGF_SHA0));
    EXPECT_EQ(sf_sha_implementation(SGF_SHA256), sgf_implementation_of(SGF_SHA256));
    // A member outside the SHA family gives null as well as an assertion that names its number.
    EXPECT_EQ(sf_sha_implementation(SGF_MD5), nullptr);
    EXPECT_EQ(asserts.only(), "Signature 9 is not a SHA variant.");
}

} // namespace
