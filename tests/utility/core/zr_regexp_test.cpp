// Regular expressions on PCRE2: capacity, compile errors, matched ranges past 65,535, whole and
// partial matches, caseless matching, and PCRE2's memory through the front end.
#include "utility/core/zr_mem.h"
#include "utility/core/zr_regexp.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZrRegexp, CapacityCountsEveryParenthesis) {
    struct row {
        const char *pattern;
        uint32_t capacity;
    };
    // Capacity is one for the whole match plus one for each opening parenthesis in the text, even
    // an escaped or non-capturing one. It can exceed the real number of groups but not fall below
    // it.
    const row rows[] = {{"abc", 1}, {"(a)(b)", 3}, {"\\(x", 2}, {"(?:a)", 2}};
    for (const row &r : rows) {
        zr_regexp_t *re = nullptr;
        ASSERT_EQ(zr_regexp_create(&re, r.pattern, 0), nullptr) << r.pattern;
        EXPECT_EQ(re->capacity, r.capacity) << r.pattern;
        zr_regexp_destroy(re);
    }
}

TEST(ZrRegexp, CompileErrorsNameTheProblemAndTheOffset) {
    // The pointer starts out as a non-null dummy, so finding null afterwards proves that a failed
    // create overwrites it.
    zr_regexp_t *re = reinterpret_cast<zr_regexp_t *>(1);
    zr_errstack_t *e = zr_regexp_create(&re, "(", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(re, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), ZR_ERRSTACK_NO_CODE);
    EXPECT_STREQ(zr_errstack_get_line(e, 0),
                 "Unable to create regexp, missing closing parenthesis at character 1");
    zr_errstack_destroy(e);
}

TEST(ZrRegexp, WholeAndPartialMatchesAndCase) {
    zr_regexp_t *re = nullptr;
    ASSERT_EQ(zr_regexp_create(&re, "b+", 0), nullptr);
    // The last argument asks for the match to cover the whole subject. Here b+ matches only
    // offsets 1 to 4 of abbb, so the whole match fails and the partial one succeeds.
    EXPECT_FALSE(zr_regexp_is_match(re, "abbb", 4, true));
    EXPECT_TRUE(zr_regexp_is_match(re, "abbb", 4, false));
    EXPECT_TRUE(zr_regexp_is_match(re, "bbb", 3, true));
    EXPECT_FALSE(zr_regexp_is_match(re, "aaa", 3, false));
    zr_regexp_destroy(re);
    ASSERT_EQ(zr_regexp_create(&re, "abc", ZR_REGEXP_CASELESS), nullptr);
    EXPECT_TRUE(zr_regexp_is_match(re, "ABC", 3, true));
    zr_regexp_destroy(re);
    ASSERT_EQ(zr_regexp_create(&re, "abc", 0), nullptr);
    EXPECT_FALSE(zr_regexp_is_match(re, "ABC", 3, true));
    zr_regexp_destroy(re);
}

TEST(ZrRegexp, GroupRangesAtFullWidthAndTheMaximum) {
    zr_regexp_t *re = nullptr;
    ASSERT_EQ(zr_regexp_create(&re, "(x+)(y)?(z)", 0), nullptr);
    // The two x stand at 70000 and 70001 and the z at 70002, offsets that would not survive being
    // cut to 16 bits. Ends are exclusive, so the whole match ends at 70003.
    std::string subject = std::string(70000, '.') + "xxz";
    zr_array_t *m = zr_array_create(sizeof(zr_regexp_match_t));
    zr_regexp_matches(re, subject.data(), static_cast<uint32_t>(subject.size()), 0, m);
    ASSERT_EQ(zr_array_count(m), 4u);
    auto at = [&](uint32_t i) { return *static_cast<zr_regexp_match_t *>(zr_array_get(m, i)); };
    EXPECT_EQ(at(0).start, 70000u);
    EXPECT_EQ(at(0).end, 70003u);
    EXPECT_EQ(at(1).end, 70002u);
    EXPECT_EQ(at(2).start, 0xFFFFFFFFu); // the group that did not take part
    EXPECT_EQ(at(3).start, 70002u);
    // The match needs four entries, the whole plus three groups. A maximum of 2 empties the array
    // instead of filling part of it.
    zr_regexp_matches(re, subject.data(), static_cast<uint32_t>(subject.size()), 2, m);
    EXPECT_EQ(zr_array_count(m), 0u); // more groups than the room asked for
    zr_regexp_matches(re, "no", 2, 0, m);
    EXPECT_EQ(zr_array_count(m), 0u);
    zr_array_destroy(m);

    zr_test::assert_capture capture;
    zr_array_t *wrong = zr_array_create(4);
    zr_regexp_matches(re, "xz", 2, 0, wrong);
    EXPECT_EQ(capture.only(), "zr_regexp_matches: p_matches not an array of zr_regexp_match_t.");
    zr_array_destroy(wrong);
    zr_regexp_destroy(re);
}

TEST(ZrRegexp, PcreMemoryComesFromTheFrontEnd) {
    zr_regexp_install_allocator();
    // The baseline is taken after installation, so only what the expression itself allocates is
    // measured.
    uint64_t before = zr_mem_bank_get_allocated(zr_mem_get_bank());
    zr_regexp_t *re = nullptr;
    ASSERT_EQ(zr_regexp_create(&re, "(a|b)*c[0-9]{2,5}", 0), nullptr);
    // The bank must grow by more than the zr_regexp_t structure, which shows that PCRE2's own
    // blocks are counted there too.
    EXPECT_GT(zr_mem_bank_get_allocated(zr_mem_get_bank()), before + sizeof(zr_regexp_t));
    EXPECT_TRUE(zr_regexp_is_match(re, "abac123", 7, true));
    // The expression is destroyed while the allocator is still installed, so its blocks return to
    // the bank they came from and the total falls back to the baseline.
    zr_regexp_destroy(re);
    EXPECT_EQ(zr_mem_bank_get_allocated(zr_mem_get_bank()), before);
    zr_regexp_remove_allocator();
}

} // namespace
