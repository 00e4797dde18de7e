// The checksums, test hashes, MD2, MD4, Tiger, Snefru, sums and Playback_MD5 against published
// suites and independent implementations (zlib, libgcrypt, the rhash tool); the descriptor
// contract over every member.
#include "filters/compress/cf_playback.h"
#include "filters/signature/sf_checksum.h"
#include "filters/signature/sf_md5.h"
#include "filters/signature/sgf_hooks.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_service_hooks.h"

#include "tests/filters/signature/sgf_test_support.h"
#include "tests/support/process.h"
#include "tests/support/rig.h"
#include "tests/utility/core/zr_test_support.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using sgf_test::digest_of;
using sgf_test::gcrypt_digest;
using sgf_test::hex;
using sgf_test::object;

namespace {

// The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
// low eight bits of one generator draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// At 80 bytes this is longer than a 64-byte block, so MD4 has to carry its state from one block
// into the next.
const std::string digits80 =
    "1234567890123456789012345678901234567890123456789012345678901234567890"
    "1234567890";
const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(SfMembers, PublishedSuites) {
    struct Case {
        int32_t id;
        std::string input;
        const char *digest;
    } cases[] = {
        // RFC 1319 A.5
        {SGF_MD2, "", "8350e5a3e24c153df2275c9f80692773"},
        {SGF_MD2, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {SGF_MD2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {SGF_MD2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {SGF_MD2, "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {SGF_MD2, alnum, "da33def2a42df13975352846c30338cd"},
        {SGF_MD2, digits80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
        // RFC 1320 A.5
        {SGF_MD4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {SGF_MD4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {SGF_MD4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {SGF_MD4, "message digest", "d9130a8164549fe818874806e1c7014b"},
        {SGF_MD4, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {SGF_MD4, alnum, "043f8582f241db351ce627e153e7f0e4"},
        {SGF_MD4, digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
        // The Tiger authors' and NESSIE's vectors.
        {SGF_TIGER192, "", "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3"},
        {SGF_TIGER192, "abc", "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93"},
        {SGF_TIGER192, "message digest", "d981f8cb78201a950dcf3048751e441c517fca1aa55a29f6"},
        {SGF_TIGER160, "abc", "2aab1484e8c158f2bfb8c5ff41b57a525129131c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(digest_of(c.id, c.input), c.digest)
            << sgf_nickname_of(c.id) << " of \"" << c.input << '"';
}

// Every standard input, and the lengths round the pad's spill, against libgcrypt; tiger160 is
// the head of tiger192.
TEST(SfMembers, Md4AndTigerEqualLibgcrypt) {
    // The pairs hold bare pointers, so the buffers behind them must stay in place until the
    // comparison loop is done.
    std::vector<std::pair<const uint8_t *, uint32_t>> inputs;
    for (uint32_t t : {0u,  1u,  2u,  3u,  4u,  5u,  6u,  7u,   8u,   9u,
                       10u, 11u, 12u, 13u, 14u, 15u, 16u, 100u, 101u, 200u}) {
        uint32_t n = 0;
        const uint8_t *p = sgf_standard_input(t, &n);
        inputs.push_back({p, n});
    }
    const std::vector<uint8_t> data = random_bytes(200, 8107);
    // 55 and 56 lie on either side of the spill in the first block, 119 and 120 in the second: 119
    // + 9 = 128 fills two blocks exactly, and 120 needs a third.
    for (uint32_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u})
        inputs.push_back({data.data(), n});
    for (auto [p, n] : inputs) {
        SCOPED_TRACE(n);
        EXPECT_EQ(digest_of(SGF_MD4, p, n), gcrypt_digest(GCRY_MD_MD4, p, n));
        // GCRY_MD_TIGER1 is the libgcrypt variant with the standard byte order; plain
        // GCRY_MD_TIGER keeps an older one. The 40 hex digits cut from this string below are the
        // first 20 bytes, the whole width of tiger160.
        const std::string tiger = digest_of(SGF_TIGER192, p, n);
        EXPECT_EQ(tiger, gcrypt_digest(GCRY_MD_TIGER1, p, n));
        EXPECT_EQ(digest_of(SGF_TIGER160, p, n), tiger.substr(0, 40));
    }
}

// snefru84 and snefru88 are Snefru-128 and Snefru-256 except where the finishing step adds its
// zero block: the empty input and whole data blocks.
TEST(SfMembers, SnefruAgainstTheRhashTool) {
    korvane_test::TempDir dir("snefru");
    const std::vector<uint8_t> data = random_bytes(200, 8109);
    struct Case {
        int32_t id;
        const char *option;
        // Data bytes taken per step: Snefru's 64-byte input block less the chaining value, so 64 -
        // 16 = 48 for the 128-bit digest and 64 - 32 = 32 for the 256-bit one.
        uint32_t block;
    } members[] = {{SGF_SNEFRU84, "--snefru128", 48}, {SGF_SNEFRU88, "--snefru256", 32}};
    for (const Case &m : members) {
        // The list holds lengths on, just below and just above both block sizes. 64 is whole
        // blocks for snefru88 only, 48 for snefru84 only, and 0 and 96 for both.
        for (uint32_t n : {0u, 1u, 3u, 31u, 32u, 33u, 47u, 48u, 49u, 64u, 96u, 100u, 200u}) {
            const std::string file = dir.file("in");
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the tool opens it.
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char *>(data.data()), n);
            auto r = korvane_test::run_process(
                {"/bin/sh", "-c", std::string("rhash ") + m.option + " --simple '" + file + "'"});
            // The test needs the rhash program on the path; without it the shell's non-zero status
            // stops the test here, with the error text shown.
            ASSERT_EQ(r.status, 0) << r.err;
            // The simple format prints the digest first and the file name after it, so the text up
            // to the first space is the digest.
            const std::string tool = r.out.substr(0, r.out.find(' '));
            const std::string ours = digest_of(m.id, data.data(), n);
            // A remainder means a partial last block, where both must agree: 100 % 48 = 4. With no
            // remainder, as for 96 % 48 = 0, the extra zero block must make the digests differ, so
            // the inequality is a fixed part of the behaviour.
            if (n % m.block != 0)
                EXPECT_EQ(ours, tool) << sgf_nickname_of(m.id) << " of " << n << " bytes";
            else
                EXPECT_NE(ours, tool) << sgf_nickname_of(m.id) << " of " << n << " bytes";
        }
    }
    // The four members differ in passes and layout only.
    EXPECT_NE(digest_of(SGF_SNEFRU44, "abc"), digest_of(SGF_SNEFRU84, "abc"));
    EXPECT_NE(digest_of(SGF_SNEFRU48, "abc"), digest_of(SGF_SNEFRU88, "abc"));
}

TEST(SfMembers, ChecksumsAndSums) {
    const std::vector<uint8_t> noise = random_bytes(100000, 8105);
    // Adler-32 starts from 1, which is also the member's answer for empty input in the table
    // below. The member gives its value high byte first, so zlib's number is split that way before
    // comparing.
    const auto zlib = static_cast<uint32_t>(adler32(1, noise.data(), noise.size()));
    const uint8_t be[4] = {static_cast<uint8_t>(zlib >> 24), static_cast<uint8_t>(zlib >> 16),
                           static_cast<uint8_t>(zlib >> 8), static_cast<uint8_t>(zlib)};
    EXPECT_EQ(digest_of(SGF_ADLER, noise.data(), noise.size()), hex(be, 4));
    // The words 0001, f203, f4f5 and f6f7 add up to 2ddf0. Folding the carry back in gives ddf2,
    // and its complement is 220d.
    static const uint8_t rfc1071[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(digest_of(SGF_IPC, rfc1071, sizeof rfc1071), "220d");

    // These inputs make the narrow sums wrap. 256 bytes of 1 total 256, which is 00 in one byte
    // and 0100 in two; 1000 bytes of 0xFF total 255000, which is 0003e418 in four.
    const std::string ones(256, '\x01'), ff(1000, '\xFF');
    // For the single character "1", the IPC row shows how an odd last byte is handled: 0x31 counts
    // as the high half of a word, 0x3100, and the complement is ceff.
    struct Case {
        int32_t id;
        std::string input;
        const char *digest;
    } cases[] = {
        {SGF_ADLER, "", "00000001"},
        {SGF_FLE, "", "ffff"},
        {SGF_IPC, "", "ffff"},
        {SGF_LEN, "", "0000000000000000"},
        {SGF_COLLISION, "", "d41d0000000000000000000000000000"},
        {SGF_SUM1, "", "00"},
        {SGF_SUM2, "", "0000"},
        {SGF_SUM4, "", "00000000"},
        {SGF_CHKMB1, "", "0000"},
        {SGF_FLE, "1", "319d"},
        {SGF_IPC, "1", "ceff"},
        {SGF_LEN, "1", "0000000000000001"},
        {SGF_CHKMB1, "1", "0032"},
        {SGF_SUM1, "1", "31"},
        {SGF_SUM4, "1", "00000031"},
        {SGF_SUM1, ones, "00"},
        {SGF_SUM2, ones, "0100"},
        {SGF_SUM4, ff, "0003e418"},
        {SGF_CHKMB1, ff, "9000"}, // 16 bits kept at every step
        {SGF_CHKMB1, "123456789", "9546"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(digest_of(c.id, c.input), c.digest)
            << sgf_nickname_of(c.id) << " of " << c.input.size() << " bytes";

    // Ten adds of 100000 make 1000000, which is f4240 in hex. The null pointer with a non-zero
    // length works only because this member never looks at the data.
    object len(SGF_LEN);
    for (int i = 0; i < 10; ++i)
        sgf_add(len.get(), nullptr, 100000); // counted, never read
    EXPECT_EQ(len.digest(), "00000000000f4240");
    // Here the odd byte arrives in an add of its own, and the result must equal that of one add of
    // all three bytes.
    object ipc(SGF_IPC);
    sgf_add(ipc.get(), "ab", 2);
    sgf_add(ipc.get(), "c", 1);
    EXPECT_EQ(ipc.digest(), digest_of(SGF_IPC, "abc"));
    // Adding 300 bytes one at a time checks that the running state does not depend on where the
    // pieces are cut.
    object fle(SGF_FLE);
    for (size_t i = 0; i < 300; ++i)
        sgf_add(fle.get(), noise.data() + i, 1);
    EXPECT_EQ(fle.digest(), digest_of(SGF_FLE, noise.data(), 300));

    // The capture has to be in place before the overflowing add, so that the assertion is recorded
    // for the check below.
    zr_test::assert_capture asserts;
    // The test writes straight into the member's state, which it takes to be one 64-bit count.
    // Reaching the limit through real adds would take far too long.
    auto *count = static_cast<uint64_t *>(len.get()->context);
    *count = UINT64_MAX - 5;
    // Five more bytes would bring the count to its maximum; the sixth would wrap it to 0, so the
    // add must raise the assertion.
    sgf_add(len.get(), nullptr, 6);
    EXPECT_EQ(asserts.only(), "Data stream is too long.");
}

// Makes a record whose hash is a run of 16 bytes, so first = 0xA0 gives a0 to af and is easy to
// tell from a real MD5. The region length is only what the record claims: a caller may pass a
// value that differs from the real block to get a mismatch.
playback_record_t record_with_hash(uint32_t region, uint8_t first) {
    playback_record_t r = {};
    r.region_length = region;
    r.compressed_length = 100;
    r.flags = 1;
    r.hash_length = 16;
    for (int i = 0; i < 16; ++i)
        r.hash[i] = static_cast<uint8_t>(first + i);
    return r;
}

// Three members are built on MD5, so their expected answers are worked out here from
// sf_md5_buffer. The playback member answers with the hash stored in a record if one add brings a
// whole region with a fitting record at its head, and otherwise with the plain MD5 of everything
// added.
TEST(SfMembers, Md5DerivedMembers) {
    const std::vector<uint8_t> data = random_bytes(3000, 8110);
    for (uint32_t n : {0u, 1u, 64u, 3000u}) {
        uint8_t md5[16];
        sf_md5_buffer(data.data(), n, md5);
        // Only the first two MD5 bytes are kept and the other 14 are zero; for empty input that is
        // d41d followed by zeros, as in the table of the checksum test.
        uint8_t collision[16] = {md5[0], md5[1]};
        EXPECT_EQ(digest_of(SGF_COLLISION, data.data(), n), hex(collision, 16));
        uint8_t partial[16];
        memcpy(partial, md5, 16);
        // The ninth MD5 byte is repeated over the first eight and the last eight stay. For empty
        // input the ninth byte is e9, so the answer is e9 eight times and then e9800998ecf8427e.
        memset(partial, md5[8], 8);
        EXPECT_EQ(digest_of(SGF_PARTIAL_COLLISION, data.data(), n), hex(partial, 16));
        EXPECT_EQ(digest_of(SGF_PLAYBACK_MD5, data.data(), n), hex(md5, 16));
    }

    // A region of 400 bytes: the record, then filler.
    std::vector<uint8_t> region(400, 0x5A);
    playback_record_t r = record_with_hash(400, 0xA0);
    ASSERT_TRUE(playback_record_write(region.data(), &r, 400));
    // The stored hash is not the MD5 of the region, so each answer below shows which of the two
    // ways the member took.
    const std::string stored = hex(r.hash, 16);
    const std::string md5 = sgf_test::evp_md5(region.data(), region.size());
    EXPECT_EQ(digest_of(SGF_PLAYBACK_MD5, region.data(), region.size()), stored);
    {
        object split(SGF_PLAYBACK_MD5);
        sgf_add(split.get(), region.data(), 150);
        sgf_add(split.get(), region.data() + 150, 250);
        EXPECT_EQ(split.digest(), md5) << "a record over two adds is no record";
    }
    {
        // The clone is taken while the record still covers everything added, so it answers with
        // the stored hash. One more byte in the original ends that, and the answer must be the MD5
        // of all 401 bytes, so the first 400 must still count after a record was seen.
        object after(SGF_PLAYBACK_MD5);
        sgf_add(after.get(), region.data(), 400);
        object clone(sgf_clone(after.get()));
        EXPECT_EQ(clone.digest(), stored);
        sgf_add(after.get(), "x", 1);
        std::vector<uint8_t> longer = region;
        longer.push_back('x');
        EXPECT_EQ(after.digest(), sgf_test::evp_md5(longer.data(), longer.size()));
    }
    // Records that are no record for this member: another hash width, a length field that
    // disagrees with the block.
    std::vector<uint8_t> wide(400, 0x5A), wrong(400, 0x5A);
    playback_record_t w = record_with_hash(400, 1);
    // The record can be written with a 20-byte hash, but this member's answer is 16 bytes wide, so
    // it must fall back to MD5.
    w.hash_length = 20;
    ASSERT_TRUE(playback_record_write(wide.data(), &w, 400));
    // The record claims 401 bytes while the block has 400, and that difference of one is enough to
    // make it an ordinary block.
    playback_record_t l = record_with_hash(401, 1);
    ASSERT_TRUE(playback_record_write(wrong.data(), &l, 400));
    EXPECT_EQ(digest_of(SGF_PLAYBACK_MD5, wide.data(), 400), sgf_test::evp_md5(wide.data(), 400));
    EXPECT_EQ(digest_of(SGF_PLAYBACK_MD5, wrong.data(), 400), sgf_test::evp_md5(wrong.data(), 400));

    // The vector path gives what single objects give, records and plain blocks mixed.
    std::vector<std::vector<uint8_t>> blocks = {region, wide, wrong};
    for (uint32_t n : {0u, 17u, 640u, 3000u})
        blocks.emplace_back(data.begin(), data.begin() + n);
    // The requests below point into both this vector and blocks, so both must have their final
    // size before the first request is made.
    std::vector<std::array<uint8_t, 16>> digests(blocks.size());
    std::vector<sgf_hash_request_t> requests;
    for (size_t i = 0; i < blocks.size(); ++i)
        requests.push_back(
            {blocks[i].data(), static_cast<uint32_t>(blocks[i].size()), digests[i].data()});
    // Each digest is written through the pointer in its own request, so results stay in request
    // order however the blocks are grouped.
    sgf_hash_many(SGF_PLAYBACK_MD5, requests.data(), static_cast<uint32_t>(requests.size()));
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(hex(digests[i].data(), 16),
                  digest_of(SGF_PLAYBACK_MD5, blocks[i].data(), blocks[i].size()))
            << i;
}

// The library start seeds the random member through the registered hook; its answers never
// repeat and do not depend on the input.
TEST(SfMembers, RandomMember) {
    // The order matters: the initialise call on the next line works through the hook that this
    // call registers.
    sgf_register_library_hooks();
    ASSERT_TRUE(zr_hooks_random_initialise());
    object s(SGF_RANDOM);
    const std::string first = s.digest();
    sgf_add(s.get(), "abc", 3);
    EXPECT_NE(s.digest(), first);
    // No data is added between these two answers, so drawing an answer is by itself enough to
    // change the next one.
    EXPECT_NE(s.digest(), s.digest());
    // No fixed digest can be listed for random output, so the table lookup gives the same word for
    // both test numbers.
    EXPECT_STREQ(sgf_implementation_of(SGF_RANDOM)->answer(7), "NOTHING");
    EXPECT_STREQ(sgf_implementation_of(SGF_RANDOM)->answer(12345), "NOTHING");
}

// The descriptor contract over every member but random: pieces of any size give one digest,
// two answers agree, and an answer leaves the state able to go on.
TEST(SfMembers, EveryMemberKeepsTheContract) {
    std::mt19937 rng(8101);
    const std::vector<uint8_t> data = random_bytes(777, 26);
    zr_test::assert_capture asserts;
    for (int32_t id = 0; id < SGF_COUNT; ++id) {
        if (id == SGF_RANDOM)
            continue;
        SCOPED_TRACE(sgf_nickname_of(id));
        const std::string whole = digest_of(id, data.data(), data.size());
        object s(id);
        size_t at = 0;
        while (at < data.size()) {
            // About one piece in five is forced to be empty and the rest are 0 to 89 bytes, cut to
            // what is left. Empty pieces are passed as a null pointer, which every member here
            // must accept without an assertion.
            const size_t n = std::min<size_t>(data.size() - at, rng() % 5 == 0 ? 0 : rng() % 90);
            sgf_add(s.get(), n == 0 ? nullptr : data.data() + at, static_cast<uint32_t>(n));
            at += n;
        }
        EXPECT_EQ(s.digest(), whole);
        // The second answer must match the first, which fails if answering pads or finishes the
        // live state.
        EXPECT_EQ(s.digest(), whole);
        object t(id);
        // An answer is taken after 300 bytes and then the other 477 are added, 777 in all. The
        // final digest equals the whole only if the early answer left the running state as it was.
        sgf_add(t.get(), data.data(), 300);
        EXPECT_EQ(t.digest(), digest_of(id, data.data(), 300));
        sgf_add(t.get(), data.data() + 300, 477);
        EXPECT_EQ(t.digest(), whole);
        EXPECT_TRUE(sgf_is_built(id));
    }
    // One capture covers all members, so a single assertion raised anywhere in the loop fails the
    // test and its text is shown.
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

} // namespace
