// Cipher objects against FIPS-197 and SP 800-38A vectors and libgcrypt, key derivation against
// EVP digests, the entries' answers and the random filler.
#include "filters/encrypt/cryptmisc.h"
#include "filters/encrypt/ef_openssl.h"
#include "filters/encrypt/encrypt.h"

#include "tests/filters/signature/sgf_test_support.h"
#include "tests/support/random_refusal.h"
#include "tests/utility/core/zr_test_support.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using sgf_test::hex;

// Each byte comes from two digits, so "00ff" gives 0x00 and 0xFF, and an empty string gives no
// bytes. The input must have an even number of digits: substr would hand a lone last digit to
// stoul as a byte of its own.
bytes unhex(const std::string &h) {
    bytes b;
    for (size_t i = 0; i < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// A new cipher object is made for each call, so two calls never share a chain. The output is
// exactly as long as the input, so the input must be a whole number of blocks: nothing is padded.
// The checks are EXPECT because an ASSERT returns without a value, which does not compile in a
// function that returns bytes.
bytes process(encrypt_function_t *entry, uint32_t direction, const bytes &key, const bytes &in) {
    encrypt_t *c = encrypt_create(entry, direction, key.data(), uint32_t(key.size()));
    EXPECT_NE(c, nullptr);
    bytes out(in.size());
    uint32_t n = 0;
    EXPECT_ZR_OK(
        encrypt_process(c, in.data(), uint32_t(in.size()), out.data(), uint32_t(out.size()), &n));
    EXPECT_EQ(n, in.size());
    encrypt_destroy(c);
    return out;
}

// FIPS-197 gives its vectors for the bare block cipher. They hold here because CBC xors the first
// block with the IV, and xor with a zero IV changes nothing. A second block would no longer match
// a bare-cipher vector.
TEST(Encrypt, Fips197SingleBlocks) {
    struct Case {
        encrypt_function_t *entry;
        const char *key, *cipher;
    } cases[] = {
        {ef_aes128cbc, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {ef_aes192cbc, "000102030405060708090a0b0c0d0e0f1011121314151617",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {ef_aes256cbc, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    bytes plain = unhex("00112233445566778899aabbccddeeff");
    for (const Case &c : cases) {
        bytes key = unhex(c.key);
        bytes out = process(c.entry, ENCRYPT_DIRECTION_ENCRYPT, key, plain);
        EXPECT_EQ(hex(out.data(), 16), c.cipher);
        // Decryption runs on an object of its own, so it too starts from the zero IV and shares no
        // state with the encryption.
        EXPECT_EQ(process(c.entry, ENCRYPT_DIRECTION_DECRYPT, key, out), plain);
    }
}

// CBC with an IV over P1, P2, ... is zero-IV CBC over P1 xor IV, P2, ...
TEST(Encrypt, Sp80038aCbcVectorsWithTheIvFolded) {
    struct Case {
        encrypt_function_t *entry;
        const char *key, *cipher;
    } cases[] = {
        {ef_aes128cbc, "2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {ef_aes192cbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
         "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
        {ef_aes256cbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    // Only the first 16 bytes change, since CBC uses the IV for the first block and the previous
    // cipher block for each later one. Byte 1 becomes c1 xor 01 = c0, and byte 15 becomes 2a xor
    // 0f = 25.
    for (int i = 0; i < 16; ++i)
        plain[i] ^= iv[i];
    for (const Case &c : cases) {
        bytes key = unhex(c.key);
        bytes out = process(c.entry, ENCRYPT_DIRECTION_ENCRYPT, key, plain);
        EXPECT_EQ(hex(out.data(), out.size()), c.cipher);
        // This returns the folded text, not the text of the standard, because plain was changed in
        // place above.
        EXPECT_EQ(process(c.entry, ENCRYPT_DIRECTION_DECRYPT, key, out), plain);
    }
}

// Random data against libgcrypt's CBC from an all-zero IV; a chain split over calls, and the
// one-call form.
TEST(Encrypt, RandomDataEqualsLibgcryptAndChainsOverCalls) {
    // libgcrypt initializes itself in gcry_check_version, so this has to come before the first
    // cipher handle is opened.
    ASSERT_NE(gcry_check_version(nullptr), nullptr);
    struct Case {
        encrypt_function_t *entry;
        int algorithm;
        size_t key_length, block;
    } cases[] = {
        {ef_des3cbc, GCRY_CIPHER_3DES, 24, 8},
        {ef_aes128cbc, GCRY_CIPHER_AES128, 16, 16},
        {ef_aes192cbc, GCRY_CIPHER_AES192, 24, 16},
        {ef_aes256cbc, GCRY_CIPHER_AES256, 32, 16},
    };
    // The seed is fixed and one generator runs through all rows, so a failure repeats with the
    // same keys and data. Reordering the rows changes the data each of them gets.
    std::mt19937 rng(8119);
    for (const Case &c : cases) {
        SCOPED_TRACE(encrypt_text(c.entry, ENCRYPT_OP_SHORT_NAME));
        // The length is a whole number of blocks for either block size: 4096 + 24 = 4120 bytes for
        // Triple-DES and 4096 + 48 = 4144 for AES. The extra three blocks keep it from being a
        // round power of two.
        bytes key(c.key_length), data(4096 + c.block * 3);
        for (auto &b : key)
            b = uint8_t(rng());
        for (auto &b : data)
            b = uint8_t(rng());
        gcry_cipher_hd_t h;
        ASSERT_EQ(gcry_cipher_open(&h, c.algorithm, GCRY_CIPHER_MODE_CBC, 0), 0u);
        ASSERT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
        // The IV is one block long, so its size follows the row: 8 bytes for Triple-DES, 16 for
        // AES.
        bytes zero_iv(c.block, 0), want(data.size());
        gcry_cipher_setiv(h, zero_iv.data(), c.block);
        ASSERT_EQ(gcry_cipher_encrypt(h, want.data(), want.size(), data.data(), data.size()), 0u);
        gcry_cipher_close(h);
        EXPECT_EQ(process(c.entry, ENCRYPT_DIRECTION_ENCRYPT, key, data), want);

        // The same chain over pieces of one, two and many blocks.
        encrypt_t *e =
            encrypt_create(c.entry, ENCRYPT_DIRECTION_ENCRYPT, key.data(), uint32_t(key.size()));
        // The reported block length is what a caller must cut its data by, so it is compared with
        // the row that also sizes the pieces below.
        EXPECT_EQ(encrypt_block_length(e), c.block);
        bytes pieces(data.size());
        size_t at = 0;
        // The pieces add up to the whole: for AES 16 + 16 + 32 + 4080 = 4144. Each call has to
        // start from the last cipher block of the call before it. If a call began again at the
        // zero IV, the output would differ from libgcrypt's from the second piece on.
        for (size_t n : {c.block, c.block, 2 * c.block, data.size() - 4 * c.block}) {
            uint32_t produced = 0;
            ASSERT_ZR_OK(encrypt_process(e, data.data() + at, uint32_t(n), pieces.data() + at,
                                         uint32_t(n), &produced));
            at += n;
        }
        encrypt_destroy(e);
        EXPECT_EQ(pieces, want);

        // A copy is decrypted, so want stays whole. Decrypting a CBC block needs the cipher block
        // before it, which an in-place call has already overwritten, so equality with data also
        // shows that the old block was kept.
        bytes in_place = want;
        ASSERT_ZR_OK(encrypt_buffer_in_place(c.entry, ENCRYPT_DIRECTION_DECRYPT, key.data(),
                                             uint32_t(key.size()), in_place.data(),
                                             uint32_t(in_place.size())));
        EXPECT_EQ(in_place, data);
    }
}

TEST(Encrypt, EntriesAnswerTheirOperations) {
    struct Case {
        encrypt_function_t *entry;
        const char *name, *description;
        uint32_t key;
    } cases[] = {
        {ef_des3cbc, "DES3-CBC", "Triple-DES in CBC mode", 24},
        {ef_aes128cbc, "AES128-CBC", "AES-128 in CBC mode", 16},
        {ef_aes192cbc, "AES192-CBC", "AES-192 in CBC mode", 24},
        {ef_aes256cbc, "AES256-CBC", "AES-256 in CBC mode", 32},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encrypt_number(c.entry, ENCRYPT_OP_MAGIC), ENCRYPT_MAGIC);
        // The answer must stay the same with the bits 0x300 added to the operation number.
        EXPECT_EQ(encrypt_number(c.entry, 0x300 | ENCRYPT_OP_MAGIC), ENCRYPT_MAGIC);
        EXPECT_STREQ(encrypt_text(c.entry, ENCRYPT_OP_SHORT_NAME), c.name);
        EXPECT_STREQ(encrypt_text(c.entry, ENCRYPT_OP_DESCRIPTION), c.description);
        EXPECT_EQ(encrypt_number(c.entry, ENCRYPT_OP_KEY_LENGTH), c.key);
        EXPECT_EQ(encrypt_number(c.entry, ENCRYPT_OP_98), 0u);
        // ef_openssl_supports fills the context for the entry. Asked through that context,
        // ef_openssl must give the same key length and name as the entry itself.
        ef_openssl_context_t context = {};
        ASSERT_TRUE(ef_openssl_supports(c.entry, &context));
        EXPECT_EQ(ef_openssl(ENCRYPT_OP_KEY_LENGTH, &context, nullptr, 0, nullptr, 0, nullptr),
                  c.key);
        // Operations answer with an integer, so a text comes back as a pointer held in that
        // integer and is cast before the comparison.
        EXPECT_STREQ(reinterpret_cast<const char *>(ef_openssl(ENCRYPT_OP_SHORT_NAME, &context,
                                                               nullptr, 0, nullptr, 0, nullptr)),
                     c.name);
    }
    EXPECT_EQ(encrypt_number(ef_des3cbc, ENCRYPT_OP_CONTEXT_SIZE), 8u);
    EXPECT_EQ(encrypt_number(ef_aes192cbc, ENCRYPT_OP_BLOCK_LENGTH), 16u);
    ef_openssl_context_t context = {};
    // The shared implementation is not one of the entries it serves, so it does not recognize
    // itself.
    EXPECT_FALSE(ef_openssl_supports(ef_openssl, &context));

    // From here to the end of the test failed assertions are collected, so a refused operation
    // returns and its answer can be checked. Without the capture they end the process, as the
    // death test below shows.
    zr_test::assert_capture asserts;
    struct Refusal {
        encrypt_function_t *entry;
        uint32_t operation;
        const char *message;
    } refusals[] = {
        {ef_aes128cbc, ENCRYPT_OP_PROCESS, "Implemented by ef_openssl, do not call directly."},
        {ef_aes256cbc, ENCRYPT_OP_CONTEXT_SIZE, "Implemented by ef_openssl, do not call directly."},
        {ef_des3cbc, ENCRYPT_OP_INIT_ENCRYPT, "Implemented by ef_openssl, do not call directly."},
        {ef_des3cbc, ENCRYPT_OP_BLOCK_LENGTH, "ef_des3cbc: Switch defaulted."},
        {ef_aes128cbc, 200, "Switch defaulted."},
    };
    // A refused operation answers 0 as well as asserting. The messages are cleared after each row,
    // so that only() sees the message of that row alone.
    for (const Refusal &r : refusals) {
        EXPECT_EQ(encrypt_number(r.entry, r.operation), 0u);
        EXPECT_EQ(asserts.only(), r.message);
        asserts.clear();
    }
    // AES keys are 16, 24 or 32 bytes long, so 20 is refused even for an operation that uses no
    // key.
    ef_aes_common(20, ENCRYPT_OP_MAGIC);
    EXPECT_EQ(asserts.only(), "Invalid key length 20");
}

// EXPECT_DEATH runs its statement in a child process and matches the message as a regular
// expression, hence the escaped full stops. No capture may be active here, or the assertions would
// not stop the child.
TEST(EncryptDeathTest, CallersMistakesStop) {
    // 17 bytes are one AES block and one byte more, while the 32 bytes of output leave the input
    // length as the only mistake.
    bytes key(16, 7), in(17, 1), out(32);
    EXPECT_DEATH(
        {
            encrypt_t *c = encrypt_create(ef_aes128cbc, ENCRYPT_DIRECTION_ENCRYPT, key.data(), 16);
            uint32_t n = 0;
            encrypt_process(c, in.data(), 17, out.data(), 32, &n);
        },
        "Block is not a multiple of block length\\.");
    // The key of 16 bytes suits AES-128, but the Triple-DES entry wants 24.
    EXPECT_DEATH(encrypt_create(ef_des3cbc, ENCRYPT_DIRECTION_ENCRYPT, key.data(), 16),
                 "Wrong key length\\.");
    EXPECT_DEATH(encrypt_create(ef_aes128cbc, 5, key.data(), 16), "Encrypt/Decrypt arg\\.");
}

// One round is the digest of the phrase, and two rounds are the digest of that digest. The second
// round hashes the raw digest bytes, not their hex text.
TEST(Cryptmisc, DerivedKeysAreTheIteratedDigest) {
    const std::string phrase = "a pass phrase";
    for (auto [id, md] : {std::pair{15, EVP_sha1()}, std::pair{25, EVP_sha256()}}) {
        // EVP_Digest sets w to the digest length, 20 for SHA-1 and 32 for SHA-256. The comparisons
        // below cover just that many bytes, because the rest of the 32-byte arrays is never filled
        // for SHA-1.
        unsigned int w = 0;
        uint8_t once[32], twice[32];
        EVP_Digest(phrase.data(), phrase.size(), once, &w, md, nullptr);
        EVP_Digest(once, w, twice, &w, md, nullptr);
        uint8_t out1[32], out2[32];
        if (id == 15) {
            cryptmisc_derive_key_sha1(phrase.data(), uint32_t(phrase.size()), 1, out1);
            cryptmisc_derive_key_sha1(phrase.data(), uint32_t(phrase.size()), 2, out2);
        } else {
            cryptmisc_derive_key_sha256(phrase.data(), uint32_t(phrase.size()), 1, out1);
            cryptmisc_derive_key_sha256(phrase.data(), uint32_t(phrase.size()), 2, out2);
        }
        EXPECT_EQ(hex(out1, w), hex(once, w)) << id;
        EXPECT_EQ(hex(out2, w), hex(twice, w)) << id;
    }
    zr_test::assert_capture asserts;
    // The buffer still has room for a whole SHA-1 digest, since a captured assertion lets the call
    // run on.
    uint8_t out[20] = {};
    cryptmisc_derive_key_sha1("x", 1, 0, out);
    EXPECT_EQ(asserts.only(), "\"times\" parameter must be greater than 0.");
}

// The filler comes from the system's random source, and a refusal is an error, never bytes.
TEST(Encrypt, RandomFillerComesFromTheSystemSource) {
    // 21 bytes are two 64-bit words and five bytes over, so a length that is no multiple of eight
    // is covered too.
    bytes a(21, 0), b(21, 0);
    ASSERT_ZR_OK(encrypt_random_u64(a.data(), 21));
    ASSERT_ZR_OK(encrypt_random_u64(b.data(), 21));
    // Two honest fills of 21 random bytes are equal with a chance of 1 in 2^168, so this check
    // does not fail by luck.
    EXPECT_NE(a, b);
    EXPECT_NE(a, bytes(21, 0));
    // The refusal stays in force until it is set back to 0. That happens right after the one call,
    // before any check, so that neither the checks nor later tests run under it.
    korvane_test::refuse_random(ENOSYS);
    zr_errstack_t *e = encrypt_random_u64(a.data(), 8);
    korvane_test::refuse_random(0);
    EXPECT_NE(zr_test::stack_lines(e).find("Unable to read the system's random source."),
              std::string::npos)
        << zr_test::stack_lines(e);
    // The check above is an EXPECT and lets the test go on when it fails, so e can still be null
    // here.
    if (e != nullptr)
        zr_errstack_destroy(e);
}

} // namespace
