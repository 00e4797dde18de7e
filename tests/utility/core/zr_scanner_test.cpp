// Multi-needle scanners: every kind finds exactly what a plain search finds on random
// haystacks and needle sets, the kind chosen by the cost rule, and the edges of a range.
#include "utility/core/zr_scanner.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Tests the scanners against plain_search, a brute-force reference for the match a scanner must
// report. blocks turns strings into the needle array a scanner is created from, and scan_all
// collects matches by calling zr_scanner_find_one again from one byte past the last one. The
// random test compares both over the same range for each kind listed here, while the other tests
// pin the default choice of kind, the edges of a range and the assertion messages. The blocks only
// point into the strings, so the strings must outlive them and stay unchanged meanwhile.
const uint32_t all_kinds[] = {ZR_SCANNER_LINEAR, ZR_SCANNER_HORSPOOL, ZR_SCANNER_AHOCORASICK,
                              ZR_SCANNER_KEYSEARCH};

// Takes the strings by non-const reference because a block holds a writable pointer into the
// caller's storage; a temporary would leave it dangling. An empty string becomes a NULL pointer
// with size 0.
std::vector<zr_block_t> blocks(std::vector<std::string> &texts) {
    std::vector<zr_block_t> out;
    for (std::string &t : texts)
        out.push_back({t.empty() ? nullptr : reinterpret_cast<uint8_t *>(t.data()),
                       static_cast<uint32_t>(t.size())});
    return out;
}

// Earliest position, lowest index there; an empty needle matches at the start.
bool plain_search(const std::vector<std::string> &needles, const std::string &hay, uint32_t start,
                  uint32_t end, zr_scanner_match_t *match) {
    // Empty needles get a pass of their own so that one of them wins at start even over a
    // lower-numbered needle that also matches there. An empty range matches nothing, not even an
    // empty needle.
    for (uint32_t n = 0; n < needles.size(); ++n)
        if (needles[n].empty() && start < end) {
            *match = {start, n};
            return true;
        }
    // Positions in the outer loop and needles in the inner one give the earliest position first
    // and the lowest index there. The size test comes before the comparison so that a needle that
    // begins inside the range but ends past it does not count; end - p cannot wrap because p stays
    // below end.
    for (uint32_t p = start; p < end; ++p)
        for (uint32_t n = 0; n < needles.size(); ++n)
            if (needles[n].size() <= end - p &&
                hay.compare(p, needles[n].size(), needles[n]) == 0) {
                *match = {p, n};
                return true;
            }
    return false;
}

// Scans a whole range match after match, as the filter package does, into (position, index)
// pairs.
std::vector<std::pair<uint32_t, uint32_t>>
scan_all(const zr_scanner_t *scanner, const std::string &hay, uint32_t start, uint32_t end) {
    std::vector<std::pair<uint32_t, uint32_t>> found;
    const auto *base = reinterpret_cast<const uint8_t *>(hay.data());
    zr_scanner_match_t match{};
    while (start < end && zr_scanner_find_one(scanner, base, end, start, &match) == 1) {
        found.emplace_back(match.position, match.index);
        // Stepping one byte, not the needle's length, keeps matches that overlap the last one.
        // Other needles that match at the same position are not reported.
        start = match.position + 1;
    }
    return found;
}

TEST(ZrScanner, EveryKindAgreesWithAPlainSearch) {
    // The fixed seed repeats the same rounds on each run, so the round number in a failure message
    // leads back to the same input.
    std::mt19937 random(4242);
    for (int round = 0; round < 300; ++round) {
        // A small alphabet makes partial and overlapping matches common.
        const int alphabet = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 256;
        auto byte = [&] { return static_cast<char>(random() % alphabet); };
        // Lengths run from 0 to 599, so empty haystacks occur too.
        std::string hay(random() % 600, '\0');
        for (char &c : hay)
            c = byte();
        // Gives 1 to 64 needles; 64 is the most the ZR_SCANNER_AHOCORASICK kind accepts, as the
        // test with 65 shows.
        std::vector<std::string> needles(1 + random() % 64);
        for (std::string &needle : needles) {
            // Every fourth round has only long needles, which the key search skips over by
            // its shift table rather than testing every window.
            uint32_t length = round % 4 == 3 ? 12 + random() % 9 : random() % 9;
            // Long rounds use 12 to 20 bytes and the others 0 to 8; a length of 0 survives one
            // time in four and otherwise becomes 1 to 3.
            if (length == 0 && random() % 4 != 0)
                length = 1 + random() % 3; // empty needles stay rare
            if (!hay.empty() && random() % 3 == 0) {
                uint32_t at = random() % hay.size();
                // Cutting the needle from the haystack makes sure of real matches, which random
                // long needles would hardly ever give. substr stops at the end of the haystack, so
                // the needle may be shorter than length.
                needle = hay.substr(at, length);
            } else {
                needle.assign(length, '\0');
                for (char &c : needle)
                    c = byte();
            }
        }
        // Built only after the last needle is filled in, because assigning to a string can move
        // the bytes its block points to.
        std::vector<zr_block_t> needle_blocks = blocks(needles);
        uint32_t size = static_cast<uint32_t>(hay.size());
        // The start falls in the first quarter and the end anywhere from start to size: with size
        // 100, start is 0 to 25 and end is start to 100. Both may be equal, which tests the empty
        // range.
        uint32_t start = size == 0 ? 0 : random() % (size / 4 + 1);
        uint32_t end = start + (size == start ? 0 : random() % (size - start + 1));
        if (round % 5 == 0)
            end = size;
        for (uint32_t kind : all_kinds) {
            // Kind 4 sizes its windows by a needle of at least one byte.
            bool any_bytes = false;
            for (const std::string &n : needles)
                any_bytes |= !n.empty();
            if (kind == ZR_SCANNER_KEYSEARCH && !any_bytes)
                continue;
            zr_scanner_t *scanner = zr_scanner_create(kind, needle_blocks.data(),
                                                      static_cast<uint32_t>(needles.size()));
            // An explicit kind must be honoured as given; only zr_scanner_create_default applies
            // the cost rule.
            ASSERT_EQ(scanner->kind, kind);
            zr_scanner_match_t want{}, got{};
            bool found = plain_search(needles, hay, start, end, &want);
            int result = zr_scanner_find_one(scanner, reinterpret_cast<const uint8_t *>(hay.data()),
                                             end, start, &got);
            ASSERT_EQ(result, found ? 1 : 0) << "round " << round << " kind " << kind;
            if (found) {
                ASSERT_EQ(got.position, want.position) << "round " << round << " kind " << kind;
                ASSERT_EQ(got.index, want.index) << "round " << round << " kind " << kind;
            } else {
                // A miss still writes the match: its position becomes the end of the range.
                ASSERT_EQ(got.position, end) << "round " << round << " kind " << kind;
            }
            // A scan of the whole range finds each match a plain scan finds.
            std::vector<std::pair<uint32_t, uint32_t>> expected;
            zr_scanner_match_t m{};
            for (uint32_t from = start; from < end && plain_search(needles, hay, from, end, &m);
                 from = m.position + 1)
                expected.emplace_back(m.position, m.index);
            ASSERT_EQ(scan_all(scanner, hay, start, end), expected)
                << "round " << round << " kind " << kind;
            zr_scanner_destroy(scanner);
        }
    }
}

TEST(ZrScanner, KindFollowsTheCostRule) {
    struct row {
        std::vector<std::string> needles;
        uint32_t kind;
    };
    // The shortest needle sways the choice: "abcd" alone gets Horspool, adding "a" moves the set
    // to the trie, and adding "ab" instead gives the key search.
    const std::vector<row> rows = {
        {{"abcd"}, ZR_SCANNER_HORSPOOL},
        {{"ab"}, ZR_SCANNER_HORSPOOL},
        {{"a"}, ZR_SCANNER_LINEAR},
        {{""}, ZR_SCANNER_LINEAR},
        {{"a", "abcd"}, ZR_SCANNER_AHOCORASICK},
        {{"ab", "abcd"}, ZR_SCANNER_KEYSEARCH},
        {{"", "abcd"}, ZR_SCANNER_AHOCORASICK},
        {{"abcdefgh", "12345678", "ABCD"}, ZR_SCANNER_KEYSEARCH},
        // Many single bytes: Horspool costs as much as linear; the trie costs 1.
        {{"a", "b", "c"}, ZR_SCANNER_AHOCORASICK},
        // Two empty needles: Horspool ties linear (2), the trie costs 1; the key search has no
        // window to size.
        {{"", ""}, ZR_SCANNER_AHOCORASICK},
    };
    // Each row is copied because blocks needs writable strings and the table is const.
    for (row r : rows) {
        std::vector<zr_block_t> b = blocks(r.needles);
        zr_scanner_t *scanner =
            zr_scanner_create_default(b.data(), static_cast<uint32_t>(b.size()));
        EXPECT_EQ(scanner->kind, r.kind) << r.needles.size() << " needles, first " << r.needles[0];
        zr_scanner_destroy(scanner);
    }
}

TEST(ZrScanner, MoreNeedlesThanTheTrieSearchHoldsChooseAnotherKind) {
    // 65 needles with a single byte among them: the cost rule's trie search would refuse them.
    std::vector<std::string> needles;
    needles.push_back("z");
    for (int i = 0; i < 64; ++i)
        needles.push_back("n" + std::to_string(100 + i));
    std::vector<zr_block_t> b = blocks(needles);
    zr_test::assert_capture capture;
    zr_scanner_t *scanner = zr_scanner_create_default(b.data(), static_cast<uint32_t>(b.size()));
    // The default choice must move to another kind quietly, without first trying the trie and
    // raising its assertion.
    EXPECT_EQ(capture.count(), 0u) << capture.message();
    EXPECT_NE(scanner->kind, ZR_SCANNER_AHOCORASICK);
    // "n163" comes from i = 63 and has index 64, since "z" holds index 0. It starts at position 4,
    // and the "z" stands at 10.
    const std::string hay = "....n163..z";
    EXPECT_EQ(scan_all(scanner, hay, 0, static_cast<uint32_t>(hay.size())),
              (std::vector<std::pair<uint32_t, uint32_t>>{{4, 64}, {10, 0}}));
    zr_scanner_destroy(scanner);

    // Asking for the kind by name bypasses that choice, so 65 needles raise the assertion. The
    // result is still passed to zr_scanner_destroy.
    zr_scanner_destroy(zr_scanner_create(ZR_SCANNER_AHOCORASICK, b.data(), 65));
    EXPECT_EQ(capture.only(), "Maximum support needle count exceed.");
}

TEST(ZrScanner, EdgesOfTheRangeUnderEveryKind) {
    for (uint32_t kind : all_kinds) {
        SCOPED_TRACE(kind);
        std::vector<std::string> xw = {"x", "wxyz"};
        std::vector<zr_block_t> b = blocks(xw);
        zr_scanner_t *s = zr_scanner_create(kind, b.data(), 2);
        // At position 0 only "wxyz" matches; the next search starts at 1 and finds "x" inside that
        // match.
        EXPECT_EQ(scan_all(s, "wxyz", 0, 4),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 0}}));
        EXPECT_EQ(scan_all(s, "zxw", 0, 3), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));
        // wxyz does not fit in the first three bytes, even though it begins there.
        EXPECT_EQ(scan_all(s, "wxyz", 0, 3)[0], std::make_pair(1u, 0u));
        zr_scanner_match_t match{7, 7};
        // The end of the range is passed before its start: (2, 2) is an empty range that gives 0
        // without a match, and (6, 1) below searches bytes 1 to 5.
        EXPECT_EQ(zr_scanner_find_one(s, reinterpret_cast<const uint8_t *>("abc"), 2, 2, &match),
                  0);
        EXPECT_EQ(zr_scanner_find_one(s, reinterpret_cast<const uint8_t *>("abcdef"), 6, 1, &match),
                  0);
        EXPECT_EQ(match.position, 6u);
        zr_scanner_destroy(s);

        // "bb" and "cd" appear twice, and the lower index must be reported: "cd" at position 2
        // gives index 2, not 5.
        std::vector<std::string> equal = {"aa", "bb", "cd", "q", "bb", "cd"};
        b = blocks(equal);
        s = zr_scanner_create(kind, b.data(), 6);
        EXPECT_EQ(scan_all(s, "..cd..", 0, 6),
                  (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}}));
        zr_scanner_destroy(s);

        std::vector<std::string> with_empty = {"abc", "", "zz", ""};
        b = blocks(with_empty);
        s = zr_scanner_create(kind, b.data(), 4);
        // From position 3 "abc" matches too and has index 0, yet the empty needle at index 1 is
        // the one reported.
        EXPECT_EQ(zr_scanner_find_one(s, reinterpret_cast<const uint8_t *>("abcabc"), 6, 3, &match),
                  1);
        EXPECT_EQ(match.position, 3u);
        EXPECT_EQ(match.index, 1u);
        zr_scanner_destroy(s);
    }
    // A forced Horspool scanner with one needle longer than the range still finds the other.
    std::vector<std::string> long_short = {"abcdefghijkl", "fg"};
    std::vector<zr_block_t> b = blocks(long_short);
    zr_scanner_t *s = zr_scanner_create(ZR_SCANNER_HORSPOOL, b.data(), 2);
    // The first needle has 12 bytes and the range 8, so that needle can never fit; the search must
    // still reach "fg" at position 4.
    EXPECT_EQ(scan_all(s, "xxxxfgxx", 0, 8), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 1}}));
    zr_scanner_destroy(s);
}

TEST(ZrScanner, MisuseAsserts) {
    zr_test::assert_capture capture;
    std::vector<std::string> one = {"abc"};
    std::vector<zr_block_t> b = blocks(one);
    zr_scanner_t *s = zr_scanner_create(ZR_SCANNER_LINEAR, b.data(), 1);
    zr_scanner_match_t match{};
    // The end is 1 and the start 2. A start past the end asserts, unlike an equal start and end,
    // which is a plain miss.
    EXPECT_EQ(zr_scanner_find_one(s, reinterpret_cast<const uint8_t *>("abc"), 1, 2, &match), 0);
    EXPECT_EQ(capture.only(), "zr_scanner_find_one: not enough bytes to search.");
    capture.clear();
    // Flipping one bit of the guard is enough for the check at the start of a search to report it.
    // The same XOR afterwards restores the value, so the scanner is whole again when destroyed.
    s->tail_guard ^= 1;
    zr_scanner_find_one(s, reinterpret_cast<const uint8_t *>("abc"), 3, 0, &match);
    EXPECT_EQ(capture.only(), "zr_scanner_check: Scanner MAG2.");
    s->tail_guard ^= 1;
    zr_scanner_destroy(s);

    capture.clear();
    zr_scanner_check(nullptr, ZR_CHECK_GUARDS);
    EXPECT_EQ(capture.only(), "zr_scanner_check: Scanner is NULL.");

    capture.clear();
    // Creation reports the unknown kind but still returns a scanner, so searching and destroying
    // it each raise a message of their own. The capture is cleared between the steps so that
    // only() sees one message at a time.
    s = zr_scanner_create(9, b.data(), 1);
    EXPECT_EQ(capture.only(), "Unknown scanner type for creation.");
    capture.clear();
    EXPECT_EQ(zr_scanner_find_one(s, reinterpret_cast<const uint8_t *>("abc"), 3, 0, &match), 0);
    EXPECT_EQ(capture.only(), "zr_scanner_find_one: Unknown scanner type.");
    capture.clear();
    zr_scanner_destroy(s);
    EXPECT_EQ(capture.only(), "zr_scanner.scanner_destroy: Unknown scanner type.");

    capture.clear();
    s = zr_scanner_create(ZR_SCANNER_LINEAR, b.data(), 0);
    // Checks just the first message, as creation without needles may raise more than one. The
    // scanner it returns finds nothing.
    EXPECT_EQ(capture.message(0), "zr_scanner_create: No needles specified.");
    EXPECT_EQ(zr_scanner_find_one(s, reinterpret_cast<const uint8_t *>("abc"), 3, 0, &match), 0);
    zr_scanner_destroy(s);

    capture.clear();
    std::vector<std::string> empty = {""};
    b = blocks(empty);
    // This kind sizes its window by the shortest needle, and an empty needle would make that
    // window zero bytes wide.
    s = zr_scanner_create(ZR_SCANNER_KEYSEARCH, b.data(), 1);
    EXPECT_EQ(capture.only(), "The minimum trie needle length must not be zero.");
    zr_scanner_destroy(s);
}

} // namespace
