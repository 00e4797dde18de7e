// The registry of signature functions, signature objects over the members built so far, the
// many-buffers entry, the table check value and the standard answers.
#include "filters/signature/sf_crc32.h"
#include "filters/signature/sf_md5.h"
#include "filters/signature/signature.h"

#include "tests/filters/signature/sgf_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using sgf_test::bitwise_crc;
using sgf_test::hex;
using sgf_test::object;

// Drives the signature functions as a caller would and compares what they give with fixed texts
// and values, standard answers or separately computed references. The cases share no fixture: each
// makes its own objects, adds bytes, takes the answer, and resets an object before giving it a new
// message. Where assertions are expected or must be absent, an assert_capture in scope records
// them so that the calls return; its record grows until cleared, so steps that look at it clear it
// in between. With no capture an assertion ends the process, which the death case relies on. Ids
// whose members are not built are skipped, or held to their registry rows alone.
TEST(Sgf, RegistryRowsOfEveryId) {
    // One row for each id, in id order; the literals are kept apart from the registry so that a
    // changed name or width shows up here.
    struct Row {
        int32_t id;
        const char *nickname;
        uint32_t width;
        const char *name;
    } rows[] = {
        {0, "adler", 4, "adler: Adler checksum (32-bits)"},
        {1, "crc32", 4, "crc32: CRC32 algorithm."},
        {2, "crc32c", 4, "crc32c: CRC32 Castagnoli algorithm."},
        {3, "collision", 16, "collision: Collision Prone Test Hash."},
        {4, "fle", 2, "fle: Fletcher checksum (16-bits)"},
        {5, "ipc", 2, "ipc: Internet Protocol Checksum algorithm."},
        {6, "len", 8, "len: Length signature (number of bytes)."},
        {7, "md2", 16, "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm"},
        {8, "md4", 16, "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm"},
        {9, "md5", 16, "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm"},
        {10, "partial_collision", 16, "partial_collision: Partial Hash Collision Prone Test."},
        {11, "Playback_MD5", 16, "Playback_MD5"},
        {12, "random", 16, "random: Random signature."},
        {13, "chkmb1", 2, "chkmb1: checksum algorithm one."},
        {14, "sha0", 20, "sha0: NIST's Secure Hash Algorithm V0 (SHA-0)."},
        {15, "sha1", 20, "sha1: NIST's Secure Hash Algorithm V1 (SHA-1)."},
        {16, "snefru44", 16, "snefru44: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=4."},
        {17, "snefru48", 32, "snefru48: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=8."},
        {18, "snefru84", 16, "snefru84: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=4."},
        {19, "snefru88", 32, "snefru88: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=8."},
        {20, "sum1", 1, "sum1: Sum of bytes mod 2^8."},
        {21, "sum2", 2, "sum2: Sum of bytes mod 2^16."},
        {22, "sum4", 4, "sum4: Sum of bytes mod 2^32."},
        {23, "tiger192", 24, "Tiger192 hashing algorithm"},
        {24, "tiger160", 20, "Tiger160 hashing algorithm"},
        {25, "sha256", 32, "sha256: NIST's Secure Hash Algorithm V2 (SHA-256)."},
    };
    // A new id without a row stops the test here, since the loop below walks the rows and would
    // never visit it.
    ASSERT_EQ(sizeof rows / sizeof rows[0], static_cast<size_t>(SGF_COUNT));
    zr_test::assert_capture asserts;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.nickname);
        const sgf_implementation_t *d = sgf_implementation_of(r.id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(sgf_width_of(r.id), r.width);
        EXPECT_STREQ(sgf_nickname_of(r.id), r.nickname);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_EQ(d->width, r.width);
        // The row's texts and width are checked for every id, but only a built member can pass the
        // implementation check and create an object.
        if (sgf_is_built(r.id)) {
            sgf_implementation_check(d);
            object s(r.id);
            EXPECT_EQ(sgf_width(s.get()), r.width);
        }
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    for (int32_t id : {SGF_CRC32, SGF_CRC32C, SGF_MD5, SGF_SHA0, SGF_SHA1, SGF_SHA256})
        EXPECT_TRUE(sgf_is_built(id)) << id;
}

// No assert_capture is in scope, so each assertion must end the process. The patterns are regular
// expressions, hence the escaped full stops; 26 is the first id past the end and -1 the last
// before the start.
TEST(SgfDeathTest, InvalidIdsAssertWithTheirTexts) {
    EXPECT_DEATH(sgf_create(26), "Invalid signature function 26\\.");
    EXPECT_DEATH(sgf_width_of(26), "Invalid signature function 26\\.");
    EXPECT_DEATH(sgf_implementation_of(-1), "No implementation for signature function -1\\.");
}

TEST(Sgf, MisuseAsserts) {
    zr_test::assert_capture asserts;
    // A member without its functions yet, if this build still has one.
    for (int32_t id = 0; id < SGF_COUNT; ++id) {
        if (sgf_is_built(id))
            continue;
        EXPECT_EQ(sgf_create(id), nullptr);
        EXPECT_EQ(asserts.only(), "Signature function " + std::to_string(id) + " (" +
                                      sgf_nickname_of(id) + ") is not built yet.");
        asserts.clear();
        // The first unbuilt id is enough. When every member is built the loop records nothing, and
        // the checks below still start from an empty record.
        break;
    }
    EXPECT_EQ(sgf_implementation_of(26), nullptr);
    // One lookup leaves two messages, the invalid id first and the absent implementation second.
    // The count is an ASSERT because both messages are then read by index.
    ASSERT_EQ(asserts.count(), 2u);
    EXPECT_EQ(asserts.message(0), "Invalid signature function 26.");
    EXPECT_EQ(asserts.message(1), "No implementation for signature function 26.");
    asserts.clear();

    sgf_add(nullptr, "x", 1);
    EXPECT_EQ(asserts.only(), "Argument pointer is NULL.");
    asserts.clear();
    object s(SGF_MD5);
    // A spoilt mark stands for a damaged object. The right value is put back below, so that the
    // object is whole again when it is destroyed.
    s.get()->sgf_mag2 = 0;
    sgf_add(s.get(), "x", 1);
    EXPECT_EQ(asserts.only(), "sgf_mag2 is bad.");
    s.get()->sgf_mag2 = SGF_MAG2;
    asserts.clear();

    // The row is copied before it is damaged, because the registry's own row serves every other
    // user of MD5 in the process.
    sgf_implementation_t broken = *sgf_implementation_of(SGF_MD5);
    broken.retrieval = nullptr;
    sgf_implementation_check(&broken);
    EXPECT_EQ(asserts.only(), "Signature retrieval function is NULL.");
    asserts.clear();
    // Test 17 lies in the gap after the run 0 to 16; the other numbers used in these tests are
    // 100, 101 and 200.
    EXPECT_EQ(sf_md5_answer(17), nullptr);
    EXPECT_EQ(asserts.only(), "Unknown standard test 17.");
}

// Every built member answers its standard tests as its own algorithm computes them.
TEST(Sgf, StandardAnswersOfTheBuiltMembers) {
    std::vector<uint32_t> tests;
    for (uint32_t t = 0; t <= 16; ++t)
        tests.push_back(t);
    // The numbers up to here are put to every member that is tried; 200 is added further down only
    // for the ids named there.
    tests.push_back(100);
    tests.push_back(101);
    for (int32_t id = 0; id < SGF_COUNT; ++id) {
        // The random member's digest does not depend on its input.
        if (!sgf_is_built(id) || id == SGF_RANDOM)
            continue;
        const sgf_implementation_t *d = sgf_implementation_of(id);
        // One object serves all of a member's tests, so the reset at the end of each round is
        // needed: without it the second digest would cover the first input as well.
        object s(id);
        std::vector<uint32_t> set = tests;
        if (id == SGF_MD5 || id == SGF_PLAYBACK_MD5 || id == SGF_SHA1 || id == SGF_COLLISION ||
            id == SGF_PARTIAL_COLLISION)
            set.push_back(200);
        for (uint32_t t : set) {
            uint32_t n = 0;
            const uint8_t *input = sgf_standard_input(t, &n);
            ASSERT_NE(input, nullptr) << t;
            sgf_add(s.get(), input, n);
            EXPECT_TRUE(sgf_test::same_hex(hex(sgf_answer(s.get()), d->width), d->answer(t)))
                << d->nickname << " test " << t;
            sgf_reset(s.get());
        }
        zr_test::assert_capture asserts;
        // The self test is optional, so a null pointer is passed over. It reports through
        // assertions, not a result, which is why the capture is read afterwards.
        if (d->self_test != nullptr)
            d->self_test();
        EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    }
    // Starts at a value other than zero, so that the sizes checked below must have been written by
    // the calls.
    uint32_t n = 1;
    EXPECT_EQ(sgf_standard_input(17, &n), nullptr);
    EXPECT_EQ(sgf_standard_input(14, &n)[0], 'a');
    // With 64-byte blocks, a one-byte padding mark and an 8-byte length, as in MD5 and SHA-1, 56
    // bytes no longer fit one block: 56 + 1 + 8 = 65.
    EXPECT_EQ(n, 56u);
    sgf_standard_input(16, &n);
    EXPECT_EQ(n, 80u);
    sgf_standard_input(100, &n);
    EXPECT_EQ(n, 1048576u);
}

// A digest read as a number: its first four bytes most significant first, and a member
// narrower than four bytes read as if zeros followed its digest, never past its width.
TEST(Sgf, AnswerU32) {
    object crc(SGF_CRC32);
    sgf_add(crc.get(), "123456789", 9);
    // The digest bytes are CB F4 39 26, the well-known CRC-32 check value for these nine digits.
    EXPECT_EQ(sgf_answer_u32(crc.get()), 0xCBF43926u);

    // Static so that the lambda below can use it without a capture; a lambda with a capture would
    // not convert to the plain function pointer that retrieval holds.
    static const uint8_t narrow_digest[2] = {0xAB, 0xCD};
    // A two-byte member is made from a copy of the CRC32 row, leaving the registry as it was. Its
    // retrieval ignores the state and writes AB CD, so the expected number is 0xABCD0000.
    sgf_implementation_t narrow = *sgf_implementation_of(SGF_CRC32);
    narrow.width = 2;
    narrow.retrieval = [](const void *, uint8_t *digest) { memcpy(digest, narrow_digest, 2); };
    object s(SGF_CRC32);
    const sgf_implementation_t *own = s.get()->implementation;
    s.get()->implementation = &narrow;
    // A buffer of exactly the width, so that a read past it is seen under the sanitizers.
    std::vector<uint8_t> exact(2);
    uint8_t *own_buffer = s.get()->word_buffer;
    s.get()->word_buffer = exact.data();
    EXPECT_EQ(sgf_answer_u32(s.get()), 0xABCD0000u);
    // Both pointers go back before the scope ends. The vector is declared after the object and so
    // destroyed before it, and a pointer left in word_buffer would dangle by then.
    s.get()->word_buffer = own_buffer;
    s.get()->implementation = own;
}

TEST(Sgf, HashManyGivesWhatSeparateObjectsGive) {
    std::mt19937 rng(31);
    std::vector<std::vector<uint8_t>> buffers;
    // The lengths are mixed and out of order, so that requests finish at different times: nothing,
    // one byte, 55 (the most that pads within one 64-byte block), a whole block, and a short one
    // after the longest.
    for (uint32_t n : {0u, 1u, 55u, 64u, 1000u, 4097u, 3u}) {
        std::vector<uint8_t> b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        buffers.push_back(b);
    }
    for (int32_t id : {SGF_CRC32, SGF_CRC32C, SGF_MD5, SGF_SHA0, SGF_SHA1, SGF_SHA256}) {
        SCOPED_TRACE(sgf_nickname_of(id));
        uint32_t w = sgf_width_of(id);
        // Sized in full before the requests are built, because each request keeps a raw pointer
        // into its digest; resizing a digest afterwards could leave that pointer stale.
        std::vector<std::vector<uint8_t>> digests(buffers.size(), std::vector<uint8_t>(w));
        std::vector<sgf_hash_request_t> requests;
        // The empty buffer goes in as a null pointer with length 0, so this form must be accepted
        // among ordinary requests.
        for (size_t i = 0; i < buffers.size(); ++i)
            requests.push_back({buffers[i].empty() ? nullptr : buffers[i].data(),
                                static_cast<uint32_t>(buffers[i].size()), digests[i].data()});
        sgf_hash_many(id, requests.data(), static_cast<uint32_t>(requests.size()));
        for (size_t i = 0; i < buffers.size(); ++i) {
            object s(id);
            sgf_add(s.get(), buffers[i].data(), static_cast<uint32_t>(buffers[i].size()));
            EXPECT_EQ(hex(digests[i].data(), w), hex(sgf_answer(s.get()), w)) << i;
        }
        // The request itself is valid and names the 1000-byte buffer, so only the count of 0 keeps
        // it from being hashed; the 0x5A bytes would show a write.
        std::vector<uint8_t> untouched(w, 0x5A);
        sgf_hash_request_t none = {buffers[4].data(), 1000, untouched.data()};
        sgf_hash_many(id, &none, 0);
        EXPECT_EQ(untouched, std::vector<uint8_t>(w, 0x5A));
    }
}

TEST(Sgf, TableCheckValue) {
    zr_test::assert_capture asserts;
    // One number in each unit size: the sums see its big-endian bytes 01 02 each time.
    static const uint8_t bytes[2] = {0x01, 0x02};
    static const uint16_t halves[1] = {0x0102};
    static const uint32_t words[1] = {0x00000102};
    sgf_table_checksum(bytes, 1, 2, 0x04F8, "bytes");
    sgf_table_checksum(halves, 2, 1, 0x04F8, "halves");
    sgf_table_checksum(words, 4, 1, 0x04F8, "words");
    // A table of no units may be null, and its check value is 0xFFFF.
    sgf_table_checksum(nullptr, 4, 0, 0xFFFF, "empty");
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();

    sgf_table_checksum(bytes, 3, 2, 0xFFFF, "bad unit");
    EXPECT_EQ(asserts.only(), "Bad unit size.");
    asserts.clear();
    // One more than the right value: the report prints both in decimal, 0x04F8 as 1272 and 0x04F9
    // as 1273.
    sgf_table_checksum(bytes, 1, 2, 0x04F9, "the label");
    ASSERT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.report().find("Checksum failure in signature function table.\nthe label\n"
                                    "Computed checksum is : 1272\n"
                                    "Correct  checksum is : 1273\n"
                                    "Aborting program after table checksum failure.\n"),
              std::string::npos)
        << asserts.report();
}

} // namespace

namespace {

// Shifts rather than copies the number, so the text is most significant byte first on any host, as
// the CRC members' digests are: 0xCBF43926 gives the bytes CB F4 39 26.
std::string be32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return hex(b, 4);
}

// Whatever pieces the bytes come in, a member gives one digest; a digest can be taken at any
// point without disturbing what follows; a clone goes on from its source's state.
TEST(Sgf, PiecesAnswersAndClones) {
    struct Member {
        int32_t id;
        // A plain function pointer, so the lambdas in the table capture nothing. The two CRC rows
        // differ in more than the polynomial: the CRC32C digest is the complement of what
        // bitwise_crc returns, the CRC32 digest is that value itself.
        std::string (*reference)(const uint8_t *, size_t);
    } members[] = {
        {SGF_MD5, sgf_test::evp_md5},
        {SGF_CRC32, [](const uint8_t *p, size_t n) { return be32(bitwise_crc(0xEDB88320, p, n)); }},
        {SGF_CRC32C,
         [](const uint8_t *p, size_t n) { return be32(~bitwise_crc(0x82F63B78, p, n)); }},
        {SGF_SHA0, [](const uint8_t *p, size_t n) { return sgf_test::sha_reference(0, p, n); }},
        {SGF_SHA1,
         [](const uint8_t *p, size_t n) { return sgf_test::evp_digest(EVP_sha1(), p, n); }},
        {SGF_SHA256,
         [](const uint8_t *p, size_t n) { return sgf_test::evp_digest(EVP_sha256(), p, n); }},
    };
    std::mt19937 rng(8101);
    std::vector<uint8_t> data(1500);
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    // Each way lists piece lengths; 0 with a null pointer where the index is odd.
    std::vector<std::vector<uint32_t>> ways = {{1500},     {63, 1},  {1, 63}, {0, 64, 0},
                                               {63, 0, 1}, {64, 64}, {65},    {55, 0, 0, 1}};
    std::vector<uint32_t> bytewise(1500, 1), random;
    for (uint32_t left = 1500; left > 0;) {
        // About a third of the pieces are empty and the rest are at most 199 bytes. Taking the
        // smaller of this and what is left makes the pieces add up to exactly 1500.
        uint32_t n = std::min<uint32_t>(left, rng() % 3 == 0 ? 0 : rng() % 200);
        random.push_back(n);
        left -= n;
    }
    ways.push_back(bytewise);
    ways.push_back(random);
    for (const Member &m : members) {
        SCOPED_TRACE(sgf_nickname_of(m.id));
        for (const auto &way : ways) {
            object s(m.id);
            size_t at = 0;
            for (size_t i = 0; i < way.size(); ++i) {
                // In {63, 0, 1} the empty piece has index 1 and is passed as null; in {0, 64, 0}
                // both empty pieces have even indexes and carry a real pointer.
                const uint8_t *p = way[i] == 0 && i % 2 == 1 ? nullptr : data.data() + at;
                sgf_add(s.get(), p, way[i]);
                at += way[i];
            }
            // The reference covers just the bytes fed, as at has summed the pieces: 64 for {63,
            // 1}, 1500 for the bytewise way.
            EXPECT_EQ(s.digest(), m.reference(data.data(), at)) << way.size() << " pieces";
        }

        object s(m.id);
        // Taking the digest before any byte is added must leave the object ready for the 700 that
        // follow.
        EXPECT_EQ(s.digest(), m.reference(nullptr, 0));
        sgf_add(s.get(), data.data(), 700);
        EXPECT_EQ(s.digest(), m.reference(data.data(), 700));
        // Asked twice on purpose: the first answer must not have finished or padded the running
        // state.
        EXPECT_EQ(s.digest(), m.reference(data.data(), 700));
        object twin(sgf_clone(s.get()));
        sgf_add(s.get(), data.data() + 700, 800);
        EXPECT_EQ(s.digest(), m.reference(data.data(), 1500));
        EXPECT_EQ(twin.digest(), m.reference(data.data(), 700));
        // The same first 700 bytes with a different tail of 33. The twin's digest then shows that
        // it went on from the cloned state, and the check of s after it that the two share none.
        std::vector<uint8_t> other(data.begin(), data.begin() + 700);
        other.resize(733, 0xEE);
        sgf_add(twin.get(), other.data() + 700, 33);
        EXPECT_EQ(twin.digest(), m.reference(other.data(), other.size()));
        EXPECT_EQ(s.digest(), m.reference(data.data(), 1500));

        // Room for the widest digest in the table, the 32 bytes of SHA-256; a wider member added
        // there needs more.
        uint8_t digest[32];
        // The object still holds 1500 bytes at this point, yet the result must be that of the 99
        // alone.
        sgf_hash_buffer(s.get(), data.data(), 99, digest);
        EXPECT_EQ(hex(digest, sgf_width(s.get())), m.reference(data.data(), 99));
        sgf_reset(s.get());
        EXPECT_EQ(s.digest(), m.reference(nullptr, 0));
    }
}

} // namespace
