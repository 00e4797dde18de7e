// The pattern blocklet matcher: one byte value repeated over its one length, known by its hash.
#include "engine/index/vd_pattern_blocklet_matcher.h"
#include "filters/signature/signature.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Hashes the whole buffer with MD5, sizing the result by the width the library reports. The hash
// object lives for this one call.
std::vector<uint8_t> digest_of(const std::vector<uint8_t> &data) {
    sgf_t *s = sgf_create(SGF_MD5);
    std::vector<uint8_t> d(sgf_width_of(SGF_MD5));
    sgf_hash_buffer(s, data.data(), static_cast<uint32_t>(data.size()), d.data());
    sgf_destroy(s);
    return d;
}

} // namespace

TEST(VdPatternBlockletMatcher, OneValueOverTheKnownLength) {
    vd_pattern_blocklet_matcher_t *m = vd_pattern_blocklet_matcher_create(16384, SGF_MD5);
    const std::vector<uint8_t> zeros(16384, 0), short_zeros(16383, 0), sevens(16384, 7);
    std::vector<uint8_t> mixed = zeros;
    // The first byte stays 0 and the odd one sits far inside, so only a check of the whole buffer
    // can tell this data from zeros.
    mixed[9000] = 1;
    const std::vector<uint8_t> zero_digest = digest_of(zeros);
    const struct {
        const char *name;
        // The data is held by reference to the vectors above, which outlive the table. The hash is
        // held by value because some rows take it from a temporary.
        const std::vector<uint8_t> &data;
        std::vector<uint8_t> hash;
        bool verify;
        bool matched;
        // The expected pattern is the byte repeated four times, so 7 becomes 0x07070707. It is 0
        // when nothing matches.
        uint32_t pattern;
    } cases[] = {
        {"16384 zero bytes", zeros, zero_digest, true, true, 0},
        {"16384 bytes of 7", sevens, digest_of(sevens), true, true, 0x07070707},
        {"16383 zero bytes", short_zeros, digest_of(short_zeros), true, false, 0},
        // A hash that claims the zero pattern over other bytes: only the first byte is looked
        // at without verification.
        {"mixed bytes, not verified", mixed, zero_digest, false, true, 0},
        {"mixed bytes, verified", mixed, zero_digest, true, false, 0},
        {"a hash of no pattern", mixed, digest_of(mixed), false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a value that no row expects shows that the matcher writes the pattern
        // itself, even when it reports no match.
        uint32_t pattern = 0xDEADBEEF;
        EXPECT_EQ(vd_pattern_blocklet_matcher_match(
                      m, c.hash.data(), static_cast<uint32_t>(c.hash.size()), c.data.data(),
                      static_cast<uint32_t>(c.data.size()), c.verify, &pattern),
                  c.matched);
        EXPECT_EQ(pattern, c.pattern);
    }
    zr_test::assert_capture asserts;
    uint32_t pattern = 0;
    // An MD5 digest has 16 bytes. Claiming 20 must fail on the length alone, since reading that
    // many would run past the end of the vector.
    EXPECT_FALSE(vd_pattern_blocklet_matcher_match(m, zero_digest.data(), 20, zeros.data(), 16384,
                                                   true, &pattern));
    EXPECT_EQ(asserts.only(), "Unexpected blocklet hash length.");
    vd_pattern_blocklet_matcher_destroy(m);
}
