// Buffered disk arrays: the read-ahead cache serves what a write put in it without disk I/O, a
// write that starts in the last fix-up unit is written from the unit's start with its head from
// the record, a gathered write of whole units puts each piece's blocks in their files' stripes,
// a read outside the cache takes each block from its file, and a failed write drops the cache.
#include "utility/storage/zr_buffered_disk_array.h"

#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

constexpr uint32_t B = 512;

struct buffered_case {
    korvane_test::TempDir dir{"buffered_disk_array"};
    zr_disk_array_t *array = nullptr;
    zr_buffered_disk_array_t *record = nullptr;
    buffered_case(uint32_t files, uint32_t read_ahead, uint32_t fixup, uint32_t run = 1) {
        uint32_t changed = 0;
        EXPECT_ZR_OK(zr_disk_array_open(&array, dir.file("arr").c_str(), ".dat", files, 0, run, B,
                                        8, 0, nullptr, &changed));
        EXPECT_ZR_OK(zr_buffered_disk_array_create(nullptr, array, read_ahead, fixup, &record));
    }
    ~buffered_case() {
        zr_buffered_disk_array_destroy(record);
        EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
    }
    std::string file(uint32_t i) const {
        zr_rope_t *p = zr_disk_array_file_path(dir.file("arr").c_str(), ".dat",
                                               zr_disk_array_get_file_count(array), i);
        std::string s = zr_rope_text(p);
        zr_rope_destroy(p);
        return s;
    }
};

std::string blocks(const std::string &letters) {
    std::string s;
    for (char c : letters)
        s += std::string(B, c);
    return s;
}

TEST(ZrBufferedDiskArray, WithoutFixUpTheRecordsStayEmpty) {
    buffered_case c(2, 0, 0);
    std::string data = blocks("abc");
    ASSERT_ZR_OK(zr_buffered_disk_array_write(c.record, nullptr, 0, 0, 3, data.data()));
    for (uint32_t f = 0; f < 2; ++f) {
        auto *fix =
            static_cast<zr_buffered_disk_array_fixup_t *>(zr_array_get(c.record->fixups, f));
        EXPECT_EQ(fix->length, 0u);
        EXPECT_EQ(fix->buffer, nullptr);
    }
    std::string read(3 * B, '?');
    uint32_t flag = 0;
    ASSERT_ZR_OK(zr_buffered_disk_array_read(c.record, nullptr, 0, 0, 3, &flag, read.data()));
    EXPECT_EQ(read, data);
}

TEST(ZrBufferedDiskArray, PaddingBeforeAPadSequenceIsAnAssertion) {
    buffered_case c(1, 0, 0);
    zr_test::assert_capture asserts;
    std::string data = blocks("a");
    zr_errstack_t *ignored = zr_buffered_disk_array_write(
        c.record, nullptr, ZR_BUFFERED_DISK_ARRAY_PAD, 0, 1, data.data());
    if (ignored != nullptr)
        zr_errstack_destroy(ignored);
    EXPECT_EQ(asserts.message(), "If padding, pad sequence must be non-NULL.");
}

TEST(ZrBufferedDiskArray, AWriteOverTheReadAheadIsServedFromItWithoutDiskIO) {
    buffered_case c(2, 16, 0);
    std::string data = blocks("abcdefgh");
    ASSERT_ZR_OK(zr_buffered_disk_array_write(c.record, nullptr, 0, 0, 8, data.data()));
    std::string read(2 * B, '?');
    uint32_t flag = 0;
    ASSERT_ZR_OK(zr_buffered_disk_array_read(c.record, nullptr, ZR_BUFFERED_DISK_ARRAY_READ_AHEAD,
                                             0, 2, &flag, read.data()));
    ASSERT_NE(c.record->read_ahead, nullptr);
    std::string fresh = blocks("XY");
    ASSERT_ZR_OK(zr_buffered_disk_array_write(c.record, nullptr, 0, 3, 2, fresh.data()));
    ffs::layer fs(c.dir.path());
    std::string four(4 * B, '?');
    ASSERT_ZR_OK(zr_buffered_disk_array_read(c.record, nullptr, ZR_BUFFERED_DISK_ARRAY_READ_AHEAD,
                                             2, 4, &flag, four.data()));
    EXPECT_EQ(four, blocks("cXYf"));
    EXPECT_EQ(fs.calls(ffs::kind::read), 0u) << "served from the read-ahead buffer";
}

TEST(ZrBufferedDiskArray, AWriteInTheLastFixUpUnitStartsAtTheUnitWithItsHeadFromTheRecord) {
    buffered_case c(1, 0, 4096);
    std::string first = blocks("abc");
    ASSERT_ZR_OK(zr_buffered_disk_array_write(c.record, nullptr, 0, 0, 3, first.data()));
    auto *fix = static_cast<zr_buffered_disk_array_fixup_t *>(zr_array_get(c.record->fixups, 0));
    EXPECT_EQ(fix->offset, 0u);
    EXPECT_EQ(fix->length, 3 * B);
    // The bytes on disk change behind the array's back: the next write brings the unit's head
    // from the record, not from the disk.
    ffs::write_file(c.file(0), blocks("xyz"));
    std::string next = blocks("d");
    ASSERT_ZR_OK(zr_buffered_disk_array_write(c.record, nullptr, 0, 3, 1, next.data()));
    EXPECT_EQ(ffs::read_file(c.file(0)), blocks("abcd"));
    EXPECT_EQ(fix->length, 4 * B);
}

// Whole units go to the files from the caller's pieces: pieces that start and end inside a
// stripe, a start that is not on a stripe's first block, several files at once.
TEST(ZrBufferedDiskArray, AGatheredWriteOfWholeUnitsPutsEachBlockInItsStripe) {
    struct layout {
        uint32_t files, run;
        uint64_t first;
    };
    for (const layout &l : {layout{1, 1, 0}, layout{3, 1, 1}, layout{2, 3, 2}, layout{4, 2, 5}}) {
        SCOPED_TRACE(testing::Message()
                     << l.files << " files, runs of " << l.run << ", from " << l.first);
        buffered_case c(l.files, 0, B, l.run);
        const std::string letters = "abcdefghij";
        std::vector<std::string> pieces{blocks("a"), blocks("bcde"), blocks("fg"), blocks("hij")};
        std::vector<zr_array_file_io_t> vector;
        for (std::string &p : pieces)
            vector.push_back({p.data(), uint32_t(p.size() / B)});
        ASSERT_ZR_OK(zr_buffered_disk_array_write_vector(c.record, nullptr, 0, l.first,
                                                         vector.data(), uint32_t(vector.size())));
        std::vector<std::string> files;
        for (uint32_t f = 0; f < l.files; ++f)
            files.push_back(ffs::read_file(c.file(f)));
        for (uint64_t i = 0; i < letters.size(); ++i) {
            uint32_t f = 0;
            uint64_t block = 0;
            zr_disk_array_locate(l.files, l.run, l.first + i, &f, &block);
            ASSERT_GE(files[f].size(), (block + 1) * B);
            EXPECT_EQ(files[f].substr(block * B, B), std::string(B, letters[i]))
                << "block " << l.first + i;
        }
        std::string read(letters.size() * B, '?');
        uint32_t flag = 0;
        ASSERT_ZR_OK(zr_buffered_disk_array_read(c.record, nullptr, 0, l.first,
                                                 uint32_t(letters.size()), &flag, read.data()));
        EXPECT_EQ(read, blocks(letters));
    }
}

// A read without the cache goes to the files as they are: spans inside one stripe (from its
// start, ending on its last block), spans one block over a stripe's end, over several files, and
// spans past what was written, which read as zeros.
TEST(ZrBufferedDiskArray, AReadOutsideTheCacheTakesEachBlockFromItsStripe) {
    struct span {
        uint32_t files, run;
        uint64_t first;
        uint32_t count;
    };
    const std::string letters = "abcdefghijkl";
    for (const span &s : {span{1, 1, 3, 5}, span{1, 1, 10, 6}, span{3, 4, 4, 4}, span{3, 4, 5, 3},
                          span{3, 4, 5, 4}, span{3, 4, 2, 9}, span{2, 3, 7, 2}, span{2, 3, 11, 1},
                          span{2, 3, 12, 3}, span{4, 2, 9, 1}}) {
        SCOPED_TRACE(testing::Message() << s.files << " files, runs of " << s.run << ", "
                                        << s.count << " from " << s.first);
        buffered_case c(s.files, 0, 0, s.run);
        const std::string data = blocks(letters);
        ASSERT_ZR_OK(zr_buffered_disk_array_write(c.record, nullptr, 0, 0,
                                                  uint32_t(letters.size()), data.data()));
        std::string expected;
        for (uint64_t i = s.first; i < s.first + s.count; ++i)
            expected += i < letters.size() ? blocks(letters.substr(i, 1)) : std::string(B, '\0');
        std::string read(s.count * B, '?');
        uint32_t flag = 0;
        ASSERT_ZR_OK(zr_buffered_disk_array_read(c.record, nullptr, 0, s.first, s.count, &flag,
                                                 read.data()));
        EXPECT_EQ(read, expected);
    }
}

TEST(ZrBufferedDiskArray, AFailedWriteDropsTheCache) {
    buffered_case c(2, 16, 0);
    std::string data = blocks("abcd");
    ASSERT_ZR_OK(zr_buffered_disk_array_write(c.record, nullptr, 0, 0, 4, data.data()));
    std::string read(B, '?');
    uint32_t flag = 0;
    ASSERT_ZR_OK(zr_buffered_disk_array_read(c.record, nullptr, ZR_BUFFERED_DISK_ARRAY_READ_AHEAD,
                                             0, 1, &flag, read.data()));
    ASSERT_NE(c.record->read_ahead, nullptr);
    ffs::layer fs(c.dir.path());
    fs.inject({ffs::kind::write, 1, EIO, 0, UINT64_MAX});
    EXPECT_ZR_CODE(zr_buffered_disk_array_write(c.record, nullptr, 0, 1, 2, data.data()), 50000);
    EXPECT_EQ(c.record->read_ahead, nullptr);
}

} // namespace
