// The disk heap's file, byte for byte as the format tables lay it out, and the format's checks
// on what is read back.
#include "tests/utility/storage/disk_heap_test_support.h"

namespace {

using namespace dh_test;

constexpr uint32_t B = 84;

// A block frame: the block magic, the piece, the trailing magic.
std::string frame(const std::string &piece) {
    return be32(0x3F918E56) + piece + be32(0x701CAE0F);
}

std::string span_header(uint64_t next, uint32_t kind, uint32_t data_bytes, uint32_t blocks) {
    return be32(0x6C5009A2) + be64(next) + be32(kind) + be32(data_bytes) + be32(blocks) +
           be32(0x701CAE0F);
}

std::string header(uint64_t heap_size, uint64_t first_list, uint64_t statistic1,
                   uint64_t primaries) {
    // These fields put the block size at offset 8, the closing magic at 88 and the MD5 at 108, 124
    // bytes in all. The damage rows further down write at the same offsets.
    std::string h = be32(0xA6C7526F) + be32(2) + be32(B) + be32(8) + be64(heap_size) +
                    be64(first_list) + be64(124) + be64(statistic1) + be64(primaries) + be64(0) +
                    be64(0) + be64(0) + be64(1) + be32(0x30EFF921) + std::string(16, '\0');
    // The MD5 covers the 108 bytes in front of it, closing magic and zeros included.
    return h + md5(h);
}

TEST(ZrDiskHeap1Format, AHeapOfOneDataListIsLaidOutAsTheTablesSay) {
    heap_files files;
    files.create(B, 8, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    // 292 is 124 + 2 * 84, the first block behind the head free list.
    EXPECT_EQ(store(heap, "abcdef"), 292u);
    ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));

    // Head free list in blocks 0 and 1; the rest was one free run, of which the data list took
    // the first two blocks.
    std::string serial = be32(1) + be32(2) + be64(0) + be64(460) + be32(4);
    // The run left over starts at 460 = 124 + 4 * 84 and has 8 - 2 - 2 = 4 blocks. The MD5 follows
    // the last entry directly and is not moved to the end of the span.
    serial += md5(serial);
    // Two blocks carry 2 * 76 bytes less the 28 of the span header, which is 124: 48 in the first
    // block and 76 in the second.
    serial.resize(2 * (B - 8) - 28, '\0');
    std::string free_span =
        span_header(0, 0xFFFFFFFF, 124, 2) + frame(serial.substr(0, 48)) + frame(serial.substr(48));
    std::string list_header =
        be32(0x09AB81FE) + be32(B) + be32(1) + be32(6) + be64(0) + md5("abcdef") + be32(0x1F234AB9);
    // A first block carries B - 80 = 4 data bytes, every other block B - 8.
    std::string list_span = span_header(0, 1, 6, 2) + list_header + frame("abcd") + frame("ef");
    // The closing magic of the second block comes right behind "ef"; the zeros up to the block's
    // end lie outside its frame.
    list_span.resize(2 * B, '\0');

    std::string expected = header(124 + 8 * B, 292, 1, 1) + free_span + list_span;
    expected.resize(124 + 8 * B, '\0');
    std::string got = files.bytes();
    // The sizes have to agree first, because the loop indexes both strings by the length of one.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(uint8_t(got[i]), uint8_t(expected[i])) << "byte " << i;
}

TEST(ZrDiskHeap1Format, CapacitiesOfFreeListSpans) {
    // An entry takes 12 bytes, and 16 bytes of fields and 16 of MD5 are set aside. For two blocks
    // of 84 that is (48 + 76 - 32) / 12 = 7, for one (48 - 32) / 12 = 1, and for 100 blocks of
    // 4096 (4060 + 99 * 4088 - 32) / 12 = 34061.
    EXPECT_EQ(zr_disk_heap1_free_list_capacity(4096, 100), 34061u);
    EXPECT_EQ(zr_disk_heap1_free_list_capacity(B, 2), 7u);
    EXPECT_EQ(zr_disk_heap1_free_list_capacity(B, 1), 1u);
    EXPECT_EQ(zr_disk_heap1_free_list_capacity(B, 0), 0u);
}

TEST(ZrDiskHeap1Format, WhatIsReadBackIsCheckedBeforeItIsUsed) {
    struct row {
        const char *name;
        std::function<void(std::string &)> damage;
        bool opens;
        uint32_t code;    // of the open, or else of reading the data list at 292
        const char *line; // a line the failure holds
    };
    // Without a fresh MD5 a damaged header would already fail at the MD5 check, and the later
    // checks on magics and block size would not be reached.
    auto remd5 = [](std::string &f) { f.replace(108, 16, md5(f.substr(0, 108))); };
    const row rows[] = {
        {"stored MD5 differs", [](std::string &f) { f[108] ^= 1; }, false, 121,
         "Internal reference #ED281674."},
        {"head magic wrong under a fresh MD5",
         [&](std::string &f) {
             put32(f, 0, 0xA6C7526E);
             remd5(f);
         },
         false, 121, "Internal reference #F515FB8E."},
        {"tail magic wrong under a fresh MD5",
         [&](std::string &f) {
             put32(f, 88, 0);
             remd5(f);
         },
         false, 121, "Internal reference #F515FB8E."},
        {"block size 0 under a fresh MD5",
         [&](std::string &f) {
             put32(f, 8, 0);
             remd5(f);
         },
         false, 121, "Corrupt disk heap header."},
        {"span names itself as next", [](std::string &f) { put64(f, 292 + 4, 292); }, true, 122,
         "Invalid block_span header"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        heap_files files;
        files.create(B, 8, 2);
        zr_disk_heap1_t *heap = files.open();
        ASSERT_EQ(store(heap, "abcdef"), 292u);
        ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
        std::string bytes = files.bytes();
        r.damage(bytes);
        ffs::write_file(files.path(), bytes);

        // Cleared so that a refused open can be seen to leave no heap behind.
        heap = nullptr;
        zr_errstack_t *error =
            zr_disk_heap1_open(&heap, nullptr, nullptr, nullptr, files.path().c_str(), nullptr);
        if (!r.opens) {
            EXPECT_EQ(heap, nullptr);
            EXPECT_TRUE(has_line(error, r.line)) << zr_test::stack_lines(error);
            EXPECT_ZR_CODE(error, r.code);
            continue;
        }
        ASSERT_ZR_OK(error);
        uint8_t *data = nullptr;
        uint32_t length = 0;
        uint64_t linked = 0;
        // The open does not notice the span that names itself as next; that is found when the list
        // is read, and reported as 122 and not as the header's 121.
        error = zr_disk_heap1_read(heap, nullptr, 292, &data, &length, &linked);
        EXPECT_TRUE(has_line(error, r.line)) << zr_test::stack_lines(error);
        EXPECT_ZR_CODE(error, r.code);
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    }
}

TEST(ZrDiskHeap1Format, AFreeListStoredWithAdjacentEntriesLoadsThemMerged) {
    heap_files files;
    files.create(B, 8, 2);
    std::string bytes = files.bytes();
    // Head list of the new heap: one run of 6 blocks at 292. Stored instead as two runs.
    std::string serial = be32(2) + be32(2) + be64(0) + be64(292) + be32(2) + be64(460) + be32(4);
    serial += md5(serial);
    serial.resize(124, '\0');
    // 124 + 28 + 4 skips the heap header, the span header and the block magic. The 48 bytes
    // written end just before the block's closing magic, and the other 76 go behind the magic of
    // the second block, so both frames stay whole.
    bytes.replace(124 + 28 + 4, 48, serial.substr(0, 48));
    bytes.replace(208 + 4, 76, serial.substr(48));
    ffs::write_file(files.path(), bytes);

    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    // The stored runs touch, as 292 + 2 * 84 = 460, so the load has to make one run of 2 + 4
    // blocks out of them.
    ASSERT_EQ(zr_array_count(heap->head->entries), 1u);
    auto *run = static_cast<zr_disk_heap1_run_t *>(zr_array_get(heap->head->entries, 0));
    EXPECT_EQ(run->address, 292u);
    EXPECT_EQ(run->blocks, 6u);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

} // namespace
