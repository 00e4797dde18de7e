// The tar and cpio filters over archives that GNU tar, GNU cpio and bsdtar make at test time,
// whole and in random pieces, and over single headers built here for the edges.
#include "filters/stream/vd_filter.h"
#include "tests/filters/stream/archive_test_support.h"
#include "tests/filters/stream/stream_filter_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace stream_filter_test;

class ArchiveFilters : public ::testing::Test {
protected:
    package filters;
    korvane_test::TempDir dir{"stream-filters"};
    void SetUp() override { make_tree(dir); }
};

TEST_F(ArchiveFilters, ArchivesOfTheDebianToolsGiveTheLocationsOfTheirHeaders) {
    const struct {
        const char *what;
        const char *command;
        bool cpio;
    } formats[] = {
        {"GNU tar ustar", "tar --format=ustar -cf - .", false},
        {"GNU tar gnu", "tar --format=gnu -cf - .", false},
        {"GNU tar posix", "tar --format=posix --pax-option=comment:=each,note=all -cf - .", false},
        {"GNU cpio newc", "find . | cpio -o -H newc --quiet", true},
        {"bsdtar newc", "bsdtar --format newc -cf - .", true},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.what);
        const std::vector<uint8_t> a = make_archive(dir, "archive", f.command);
        const std::vector<at> expected = f.cpio ? cpio_locations(a) : tar_locations(a);
        if (std::string(f.command).find("pax") != std::string::npos) {
            // Per-file 'x' records and a global 'g' record, whose data is meta-data too.
            const std::string text(a.begin(), a.end());
            EXPECT_NE(text.find("comment=each"), std::string::npos);
            EXPECT_NE(text.find("note=all"), std::string::npos);
        }
        ASSERT_GT(expected.size(), 10u);
        EXPECT_EQ(locations_of(a), expected);
        // The first header's start and its magic share a piece; later headers may span pieces.
        const size_t magic_end = f.cpio ? 6 : 262;
        for (uint32_t seed = 1; seed <= 3; ++seed)
            for (size_t mean : {100, 1500})
                EXPECT_EQ(
                    locations_of(a, avoiding(random_cuts(a.size(), mean, seed), 0, magic_end)),
                    expected)
                    << "seed " << seed << " mean " << mean;
        // No magic is found across pieces.
        std::vector<size_t> bytewise(a.size() - 1);
        for (size_t i = 0; i < bytewise.size(); ++i)
            bytewise[i] = i + 1;
        EXPECT_EQ(locations_of(a, bytewise), std::vector<at>{});
    }
}

TEST_F(ArchiveFilters, OtherArchiveFormatsGiveNothing) {
    for (const char *command :
         {"tar --format=v7 -cf - one b511 b513 sub/k3", "find . | cpio -o -H crc --quiet",
          "find . | cpio -o -H odc --quiet"}) {
        const std::vector<uint8_t> a = make_archive(dir, "other", command);
        ASSERT_GT(a.size(), 1024u) << command;
        EXPECT_EQ(locations_of(a), std::vector<at>{}) << command;
    }
}

// One ustar header with its checksum; fields as given.
std::vector<uint8_t> tar_header(uint64_t size, char type, const char *size_field = nullptr) {
    std::vector<uint8_t> h(512, 0);
    strcpy(reinterpret_cast<char *>(h.data()), "file");
    memcpy(h.data() + 100, "0000644", 7);
    char field[16];
    snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
    memcpy(h.data() + 124, size_field != nullptr ? size_field : field, 11);
    h[156] = static_cast<uint8_t>(type);
    memcpy(h.data() + 257,
           "ustar\0"
           "00",
           8);
    memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h)
        sum += b;
    snprintf(field, sizeof field, "%06o", sum);
    memcpy(h.data() + 148, field, 7); // six digits and a NUL, then the space
    return h;
}

std::vector<uint8_t> cpio_header(const std::string &name, uint32_t size, uint32_t name_size,
                                 uint32_t check = 0) {
    char text[111];
    snprintf(text, sizeof text, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1,
             0100644, 0, 0, 1, 0, size, 0, 0, 0, 0, name_size, check);
    std::vector<uint8_t> h(text, text + 110);
    h.insert(h.end(), name.begin(), name.end());
    h.resize((h.size() + 3) / 4 * 4);
    return h;
}

std::vector<uint8_t> join(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A cut at the very end of a stream waits for a piece that never comes, so the last header's
// cut is not in these lists.
TEST_F(ArchiveFilters, TheEdgesOfSingleHeaders) {
    const std::vector<uint8_t> b1(1 + 511, 0), b512(512, 7), b30(30 + 482, ' ');
    struct row {
        const char *what;
        std::vector<uint8_t> stream;
        std::vector<at> expected;
    } rows[] = {
        {"tar: one byte",
         join({tar_header(1, '0'), b1, tar_header(0, '0')}),
         {meta(0, 512), cut(513), meta(513, 511 + 512)}},
        {"tar: 512 bytes",
         join({tar_header(512, '0'), b512, tar_header(0, '5')}),
         {meta(0, 512), cut(1024), meta(1024, 512)}},
        {"tar: pax header of 30 bytes",
         join({tar_header(30, 'x'), b30, tar_header(0, '0')}),
         {meta(0, 542), cut(542), meta(542, 482 + 512)}},
        {"tar: NUL in the size",
         join({tar_header(0, '0',
                          "0000\0"
                          "000001"),
               b512}),
         {}},
        {"tar: wrong checksum",
         [] {
             std::vector<uint8_t> h = tar_header(0, '0');
             h[0] ^= 1;
             return h;
         }(),
         {}},
        // Meta-data beyond the verdict's 32-bit length is no header; the same size of plain
        // data is passed over.
        {"tar: pax header past 4 GiB", tar_header(0xFFFFFE01, 'x'), {}},
        {"tar: file past 4 GiB", tar_header(0xFFFFFE01, '0'), {meta(0, 512)}},
        {"cpio: trailer", cpio_header(std::string("TRAILER!!!", 11), 0, 11), {meta(0, 124)}},
        {"cpio: 5 bytes",
         join({cpio_header(std::string("ab", 3), 5, 3),
               {1, 2, 3, 4, 5, 0, 0, 0},
               cpio_header(std::string("TRAILER!!!", 11), 0, 11)}),
         {meta(0, 116), cut(121), meta(121, 3 + 124)}},
        {"cpio: name size 1939",
         join({cpio_header(std::string(1938, 'n') + '\0', 0, 1939), std::vector<uint8_t>(200, 0)}),
         {}},
        {"cpio: name without its NUL", cpio_header("abcd", 0, 3), {}},
        {"cpio: name ends early", cpio_header(std::string("a\0cd", 4), 0, 3), {}},
        {"cpio: crc checksum", cpio_header(std::string("ab", 3), 0, 3, 0x1234), {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(locations_of(r.stream), r.expected);
    }
}

} // namespace
