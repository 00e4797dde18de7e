// Disk arrays: the striped layout, the repair at open, transfers of blocks and of buffers against
// a model, and crashes at every point of growing writes and of the repair itself.
#include "utility/storage/zr_disk_array.h"
#include "utility/storage/zr_disk_array_buffer.h"
#include "utility/core/zr_mem.h"

#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

namespace ffs = korvane_test::fault_fs;

// Block size of the arrays opened through open_array. The direct I/O and buffer tests choose their
// own, because they depend on larger units.
constexpr uint32_t B = 64;

// A temporary directory and the array name inside it. The member order matters: name is
// initialized from dir, so dir has to be declared first.
struct array_files {
    korvane_test::TempDir dir{"disk_array"};
    std::string name = dir.file("arr");
    std::string file(uint32_t files, uint32_t i) const {
        // The path depends on the file count as well as the index, so callers pass the same count
        // they open the array with.
        zr_rope_t *p = zr_disk_array_file_path(name.c_str(), ".dat", files, i);
        std::string s = zr_rope_text(p);
        zr_rope_destroy(p);
        return s;
    }
};

// Returns null when the open fails, with the failure already recorded, so callers assert on the
// pointer before using it. A caller that doesn't care about changed gets a local variable as the
// sink.
zr_disk_array_t *open_array(const std::string &name, uint32_t files, uint64_t run,
                            uint32_t *changed = nullptr) {
    zr_disk_array_t *array = nullptr;
    uint32_t c = 0;
    EXPECT_ZR_OK(zr_disk_array_open(&array, name.c_str(), ".dat", files, 0, run, B, 8, 0, nullptr,
                                    changed != nullptr ? changed : &c));
    return array;
}

std::string block_of(char c) {
    return std::string(B, c);
}

TEST(ZrDiskArray, LayoutOfThreeFilesInRunsOfFour) {
    // Starts at 9, a file that doesn't exist here, so that the expected 0 must come from the call.
    uint32_t file = 9;
    uint64_t at = 0;
    // Block 13 is in run 13 / 4 = 3, which wraps round to file 0 as that file's second run. Its
    // place there is 4 + 13 % 4 = 5. The 13 blocks before it fill runs 0 to 2 and one block of run
    // 3, hence 5, 4 and 4.
    zr_disk_array_locate(3, 4, 13, &file, &at);
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(at, 5u);
    EXPECT_EQ(zr_disk_array_file_block_count(3, 4, 13, 0), 5u);
    EXPECT_EQ(zr_disk_array_file_block_count(3, 4, 13, 1), 4u);
    EXPECT_EQ(zr_disk_array_file_block_count(3, 4, 13, 2), 4u);
}

TEST(ZrDiskArray, OpenRepairsTheFilesAnInterruptedRunLeft) {
    struct row {
        const char *name;
        std::vector<std::string> files; // one char per block: '.' zeros, else that byte
        uint64_t blocks;
        std::vector<size_t> lengths; // in blocks afterwards
    };
    // The count ends at the last block with a nonzero byte. In the first row, index 4 of file 1 is
    // array block 16, giving 17; file 2 is padded from 2 blocks to 4. In the second row file 1
    // holds zeros, so index 7 of file 0, block 15, decides and file 1 loses a block. In the third
    // row, block 11 at the end of the 'c' blocks gives 12.
    const row rows[] = {
        {"file 1 ends the last run", {"aaaaaaab", "cccca", "db"}, 17, {8, 5, 4}},
        {"file 1 all zeros", {"aaaaaaab", ".....", "db"}, 16, {8, 4, 4}},
        {"a last file longer than the layout", {"aaaa", "bbbb.", "cccc..."}, 12, {4, 4, 4}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        array_files a;
        // The files are laid down by hand, so the array's directory has to be made first.
        ASSERT_EQ(mkdir(a.name.c_str(), 0700), 0);
        for (uint32_t i = 0; i < 3; ++i) {
            std::string bytes;
            for (char c : r.files[i])
                bytes += block_of(c == '.' ? '\0' : c);
            ffs::write_file(a.file(3, i), bytes);
        }
        uint32_t changed = 0;
        zr_disk_array_t *array = open_array(a.name, 3, 4, &changed);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(zr_disk_array_get_block_count(array), r.blocks);
        for (uint32_t i = 0; i < 3; ++i) {
            std::string bytes = ffs::read_file(a.file(3, i));
            EXPECT_EQ(bytes.size(), r.lengths[i] * B) << "file " << i;
            for (size_t k = 0; k < bytes.size() / B; ++k) {
                // Blocks that were there keep their byte; blocks the repair added, and those
                // written as '.', must read as zeros.
                char want = k < r.files[i].size() && r.files[i][k] != '.' ? r.files[i][k] : '\0';
                EXPECT_EQ(bytes.substr(k * B, B), block_of(want)) << "file " << i << " block " << k;
            }
        }
        EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
    }
}

TEST(ZrDiskArray, PartialLastBlocksKeepTheirBytes) {
    array_files a;
    ASSERT_EQ(mkdir(a.name.c_str(), 0700), 0);
    // File 0 ends in a partial block that is not the array's last data; file 1 holds more.
    ffs::write_file(a.file(2, 0), block_of('a') + std::string(10, 'p'));
    // With runs of 1, block k is at index k / 2 of file k % 2. The last block of file 1 is array
    // block 5, so the count is 6 and file 0 needs three blocks: its partial one is filled up as
    // block 2 and a zero block is added as block 4.
    ffs::write_file(a.file(2, 1), block_of('b') + block_of('b') + block_of('b'));
    zr_disk_array_t *array = open_array(a.name, 2, 1);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(zr_disk_array_get_block_count(array), 6u);
    std::string read(6 * B, '?');
    uint32_t flag = 0;
    uint64_t bytes = 0;
    ASSERT_ZR_OK(zr_disk_array_read(array, nullptr, 0, 6, &flag, read.data(), &bytes));
    std::string partial = std::string(10, 'p') + std::string(B - 10, '\0');
    EXPECT_EQ(read, block_of('a') + block_of('b') + partial + block_of('b') + std::string(B, '\0') +
                        block_of('b'));
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
}

// Direct I/O moves whole aligned blocks only: a file that a crash left ending inside a block
// must still open, keeping the bytes of that block.
TEST(ZrDiskArray, ADirectFileEndingInsideABlockOpensWithItsBytes) {
    // The block size matches the 4096-byte alignment of the read buffer below, as direct transfers
    // need aligned memory, offsets and lengths.
    constexpr uint32_t D = 4096;
    array_files a;
    ASSERT_EQ(mkdir(a.name.c_str(), 0700), 0);
    // One whole block and 100 bytes. Open has to round this up to two blocks and fill the
    // remaining 3996 bytes with zeros, reporting the change through changed.
    ffs::write_file(a.file(1, 0), std::string(D, 'a') + std::string(100, 'p'));
    zr_disk_array_t *array = nullptr;
    uint32_t changed = 0;
    ASSERT_ZR_OK(
        zr_disk_array_open(&array, a.name.c_str(), ".dat", 1, 0, 1, D, 8, 1, nullptr, &changed));
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(zr_disk_array_get_block_count(array), 2u);
    // An ordinary std::string gives no such alignment, so the memory comes from the aligned
    // allocator and goes back to its matching free after the comparison.
    auto *read = static_cast<char *>(zr_mem_aligned_alloc(2 * D, 4096));
    uint32_t flag = 0;
    uint64_t bytes = 0;
    ASSERT_ZR_OK(zr_disk_array_read(array, nullptr, 0, 2, &flag, read, &bytes));
    EXPECT_EQ(std::string(read, 2 * D),
              std::string(D, 'a') + std::string(100, 'p') + std::string(D - 100, '\0'));
    zr_mem_aligned_free(read);
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
}

TEST(ZrDiskArray, GrowthZeroingAndTruncation) {
    array_files a;
    zr_disk_array_t *array = open_array(a.name, 3, 4);
    ASSERT_NE(array, nullptr);
    std::string block = block_of('w');
    // Writing block 100 of an empty array grows it to 101 blocks. The gap, blocks 0 to 99, must
    // read back as zeros, which the '?' filling of the read buffer makes visible.
    ASSERT_ZR_OK(zr_disk_array_write_grow(array, nullptr, 100, 1, block.data()));
    EXPECT_EQ(zr_disk_array_get_block_count(array), 101u);
    std::string all(101 * B, '?');
    uint32_t flag = 0;
    uint64_t bytes = 0;
    ASSERT_ZR_OK(zr_disk_array_read(array, nullptr, 0, 101, &flag, all.data(), &bytes));
    EXPECT_EQ(all, std::string(100 * B, '\0') + block);

    // Zeroing without extend past the files' ends changes nothing.
    std::vector<std::string> before;
    for (uint32_t i = 0; i < 3; ++i)
        before.push_back(ffs::read_file(a.file(3, i)));
    // The last argument, 0, is extend. The range starts exactly at the count, so no block of it
    // exists and the files must stay byte for byte the same.
    ASSERT_ZR_OK(zr_disk_array_zero(array, nullptr, 101, 20, 0));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(ffs::read_file(a.file(3, i)), before[i]);

    uint64_t allocated = zr_disk_array_get_allocated_block_count(array);
    // The allocation runs ahead of the block count. The next step needs it above 102, so that
    // cutting to 102 has something to give back although the array holds 101 blocks.
    ASSERT_GT(allocated, 102u);
    // A nonzero start value shows that truncate sets released itself, even when no block of the
    // array goes.
    uint64_t released = 7;
    ASSERT_ZR_OK(zr_disk_array_truncate(array, nullptr, 102, &released));
    EXPECT_EQ(released, 0u);
    EXPECT_EQ(zr_disk_array_get_block_count(array), 101u);
    EXPECT_LT(zr_disk_array_get_allocated_block_count(array), allocated);
    // From 101 blocks to 50 releases 51: released counts blocks of the array and not the spare
    // allocation.
    ASSERT_ZR_OK(zr_disk_array_truncate(array, nullptr, 50, &released));
    EXPECT_EQ(released, 51u);
    EXPECT_EQ(zr_disk_array_get_block_count(array), 50u);
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
}

TEST(ZrDiskArray, BadGeometriesAreAssertionsAndAFileSizeModeIsRefused) {
    array_files a;
    // Catches the assertions so that the test can compare their text; it is cleared for every row,
    // because only() and count() look at what has been captured so far.
    zr_test::assert_capture asserts;
    struct row {
        uint32_t files;
        uint64_t max_size, run;
        const char *message; // of the assertion, or NULL for a plain refusal
    };
    // The first two rows must both assert and return an error. The third asks for a nonzero
    // max_size with a file count that is accepted, and must be refused by the error alone.
    const row rows[] = {
        {1, 0, 2, "blocks_per_run can't be set if max_file_count is 1"},
        {300, 0, 1, "Maximum files greater than allowed."},
        {256, 4096, 1, nullptr},
    };
    for (const row &r : rows) {
        asserts.clear();
        zr_disk_array_t *array = nullptr;
        uint32_t changed = 0;
        zr_errstack_t *error = zr_disk_array_open(&array, a.name.c_str(), ".dat", r.files,
                                                  r.max_size, r.run, B, 8, 0, nullptr, &changed);
        EXPECT_EQ(array, nullptr);
        EXPECT_NE(error, nullptr);
        if (error != nullptr)
            zr_errstack_destroy(error);
        if (r.message != nullptr)
            EXPECT_EQ(asserts.only(), r.message);
        else
            EXPECT_EQ(asserts.count(), 0u);
    }
}

TEST(ZrDiskArray, ReadsAtOrPastTheAllocationGiveZeros) {
    array_files a;
    zr_disk_array_t *array = open_array(a.name, 2, 1);
    ASSERT_NE(array, nullptr);
    // The start is taken from the allocated count and not from the block count, so these reads lie
    // beyond anything the files could hold.
    uint64_t allocated = zr_disk_array_get_allocated_block_count(array);
    std::string read(4 * B, '?');
    uint32_t flag = 0;
    uint64_t bytes = 0;
    ASSERT_ZR_OK(zr_disk_array_read(array, nullptr, allocated, 4, &flag, read.data(), &bytes));
    EXPECT_EQ(read, std::string(4 * B, '\0'));
    ASSERT_ZR_OK(
        zr_disk_array_read_partial(array, nullptr, allocated + 9, 3, &flag, read.data(), 10));
    EXPECT_EQ(read.substr(0, 10), std::string(10, '\0'));
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
}

TEST(ZrDiskArray, AToleratedShortReadReadsEveryBlockAndZeroFillsTheShortParts) {
    array_files a;
    zr_disk_array_t *array = open_array(a.name, 2, 1);
    ASSERT_NE(array, nullptr);
    std::string data;
    for (char c : std::string("abcdef"))
        data += block_of(c);
    ASSERT_ZR_OK(zr_disk_array_write_grow(array, nullptr, 0, 6, data.data()));
    // With runs of 1, file 0 keeps block 0 and five bytes of block 2, and loses block 4. The open
    // array still counts six blocks.
    ffs::set_length(a.file(2, 0), B + 5); // file 0 (blocks 0, 2, 4) cut behind the array's back
    std::string read(6 * B, '?');
    // On input, flag 1 permits a short read; it is still 1 afterwards, when short parts were met.
    // The blocks of file 1 must arrive whole, although file 0 ran out in between.
    uint32_t flag = 1;
    uint64_t bytes = 0;
    ASSERT_ZR_OK(zr_disk_array_read(array, nullptr, 0, 6, &flag, read.data(), &bytes));
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(read, block_of('a') + block_of('b') + std::string("ccccc") +
                        std::string(B - 5, '\0') + block_of('d') + std::string(B, '\0') +
                        block_of('f'));
    // With flag 0 the same short file is an error, one that carries no code.
    flag = 0;
    EXPECT_ZR_CODE(zr_disk_array_read(array, nullptr, 0, 6, &flag, read.data(), &bytes),
                   ZR_ERRSTACK_NO_CODE);
    // Gives file 0 back the three blocks the open array counts on before it is closed.
    ffs::set_length(a.file(2, 0), 3 * B);
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
}

TEST(ZrDiskArrayBuffer, RegionsOfTwoFilesInRunsOfTwoWidenedToTheFixUp) {
    // The array index in each field is the file number. The head and tail are the bytes that
    // widening adds before and after the wanted blocks.
    struct row {
        uint32_t fixup;
        uint64_t offset[2];
        uint32_t capacity[2], head[2], tail[2];
    };
    // Blocks 3 to 6 are wanted. File 0 holds 4 and 5 at bytes 1024 to 2048, file 1 holds 3 and 6
    // at 512 to 1536. Widened to 4096, file 0 gets a head of 1024 and a tail of 4096 - 2048 =
    // 2048, file 1 a head of 512 and a tail of 2560. With a fix-up of 0 the regions are the exact
    // 1024 bytes.
    const row rows[] = {
        {4096, {0, 0}, {4096, 4096}, {1024, 512}, {2048, 2560}},
        {0, {1024, 512}, {1024, 1024}, {0, 0}, {0, 0}},
    };
    korvane_test::TempDir dir("disk_array");
    zr_disk_array_t *array = nullptr;
    uint32_t changed = 0;
    ASSERT_ZR_OK(zr_disk_array_open(&array, dir.file("b").c_str(), ".dat", 2, 0, 2, 512, 8, 0,
                                    nullptr, &changed));
    for (const row &r : rows) {
        SCOPED_TRACE(r.fixup);
        zr_disk_array_buffer_t *buffer = zr_disk_array_buffer_create(array, 3, 4, 4096, r.fixup);
        for (uint32_t f = 0; f < 2; ++f) {
            zr_disk_array_buffer_region_t *region = zr_disk_array_buffer_region(buffer, f);
            EXPECT_EQ(region->offset, r.offset[f]) << f;
            EXPECT_EQ(region->capacity, r.capacity[f]) << f;
            EXPECT_EQ(region->head, r.head[f]) << f;
            EXPECT_EQ(region->tail, r.tail[f]) << f;
        }
        // Blocks 4 and 5 sit in file 0, blocks 3 and 6 in file 1, each after its head.
        zr_disk_array_buffer_region_t *r0 = zr_disk_array_buffer_region(buffer, 0);
        // Block 6 comes 512 bytes after the head of file 1, because block 3 precedes it there,
        // although the two are not neighbours in the array.
        zr_disk_array_buffer_region_t *r1 = zr_disk_array_buffer_region(buffer, 1);
        EXPECT_EQ(zr_disk_array_buffer_block_address(buffer, 4), r0->memory + r.head[0]);
        EXPECT_EQ(zr_disk_array_buffer_block_address(buffer, 6), r1->memory + r.head[1] + 512);
        zr_disk_array_buffer_destroy(buffer);
    }
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
}

// The seeded model run of one geometry.
void model_run(uint32_t files, uint64_t run, uint32_t seed) {
    // Drives the array and a vector of blocks through the same random operations and compares them
    // after each step. The seed fixes the sequence, so adding, removing or reordering a draw
    // changes everything that follows it.
    SCOPED_TRACE(testing::Message() << files << " files, runs of " << run);
    array_files a;
    zr_disk_array_t *array = open_array(a.name, files, run);
    ASSERT_NE(array, nullptr);
    std::mt19937 rng(seed);
    std::vector<std::string> model;
    // The bound is inclusive: pick(n) gives 0 to n, so pick(0) is valid and an empty model needs
    // no special case.
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(rng); };
    // Letters only, so a block made here is never all zeros and can't be taken for an empty one
    // when the array is reopened.
    auto content = [&] {
        std::string s(B, '\0');
        for (char &c : s)
            c = static_cast<char>('A' + rng() % 26);
        return s;
    };
    auto compare = [&](uint64_t first, uint64_t n, const std::string &got) {
        for (uint64_t k = 0; k < n; ++k) {
            // Blocks past the end of the model are expected to read as zeros.
            std::string want = first + k < model.size() ? model[first + k] : std::string(B, '\0');
            ASSERT_EQ(got.substr(k * B, B), want) << "block " << first + k;
        }
    };
    // A fatal assertion inside compare leaves just that lambda, so the loop condition has to look
    // for it. It is a state of the whole test, so a fatal failure in one geometry also skips the
    // steps of those after it.
    for (int step = 0; step < 150 && !testing::Test::HasFatalFailure(); ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        uint64_t size = model.size();
        uint32_t op = rng() % 9;
        SCOPED_TRACE(testing::Message() << "op " << op);
        switch (op) {
        case 0: { // write_grow, possibly past the end
            // Can start up to 5 blocks past the end; the gap must become zero blocks, as the
            // resize below gives the model.
            uint64_t first = pick(size + 5), n = 1 + pick(39);
            std::string data;
            for (uint64_t k = 0; k < n; ++k)
                data += rng() % 4 == 0 ? std::string(B, '\0') : content();
            ASSERT_ZR_OK(zr_disk_array_write_grow(array, nullptr, first, n, data.data()));
            if (model.size() < first + n)
                model.resize(first + n, std::string(B, '\0'));
            for (uint64_t k = 0; k < n; ++k)
                model[first + k] = data.substr(k * B, B);
            break;
        }
        case 1: { // write_partial
            uint64_t block = pick(size + 3);
            // The length depends on the offset, so the write stays inside one block: offset 63
            // leaves a length of exactly 1.
            uint32_t offset = uint32_t(pick(B - 1)), length = uint32_t(1 + pick(B - 1 - offset));
            std::string data = content().substr(0, length);
            ASSERT_ZR_OK(
                zr_disk_array_write_partial(array, nullptr, block, offset, data.data(), length));
            // Writing part of a block past the end grows the array to include it, with zeros in
            // the rest of that block.
            if (model.size() <= block)
                model.resize(block + 1, std::string(B, '\0'));
            model[block].replace(offset, length, data);
            break;
        }
        case 2: { // zero
            uint64_t first = pick(size), n = 1 + pick(30);
            // With extend the range may grow the array. Without it, blocks past the end are left
            // alone and the count stays as it was.
            uint32_t extend = rng() % 2;
            ASSERT_ZR_OK(zr_disk_array_zero(array, nullptr, first, n, extend));
            if (extend != 0 && model.size() < first + n)
                model.resize(first + n, std::string(B, '\0'));
            for (uint64_t k = first; k < first + n && k < model.size(); ++k)
                model[k] = std::string(B, '\0');
            break;
        }
        case 3: { // truncate
            uint64_t to = pick(size + 10), released = 0;
            ASSERT_ZR_OK(zr_disk_array_truncate(array, nullptr, to, &released));
            // Truncating to the current size or beyond leaves the blocks unchanged, so released is
            // compared only for a real cut.
            if (to < model.size()) {
                EXPECT_EQ(released, model.size() - to);
                model.resize(to);
            }
            break;
        }
        case 4: { // read, partly past the end
            uint64_t first = pick(size + 3), n = 1 + pick(40);
            std::string got(n * B, '?');
            uint32_t flag = 0;
            uint64_t bytes = 0;
            ASSERT_ZR_OK(zr_disk_array_read(array, nullptr, first, n, &flag, got.data(), &bytes));
            // The full length is reported even when part of the range lies past the end.
            EXPECT_EQ(bytes, n * B);
            compare(first, n, got);
            break;
        }
        case 5: { // read_buffer, against the model and so against reads file by file
            uint64_t first = pick(size + 3);
            uint32_t n = uint32_t(1 + pick(50));
            // A buffer for reading is made by a different call from one for writing, and its range
            // may go past the end of the array.
            zr_disk_array_buffer_t *buffer =
                zr_disk_array_buffer_create_for_read(array, first, n, 4096, 0);
            uint32_t flag = 0;
            ASSERT_ZR_OK(zr_disk_array_read_buffer(array, nullptr, buffer, &flag));
            std::string got;
            // Neighbouring blocks can sit in the regions of different files, so the address is
            // asked for block by block and the bytes are gathered before the buffer is destroyed.
            for (uint64_t k = 0; k < n; ++k)
                got.append(
                    reinterpret_cast<char *>(zr_disk_array_buffer_block_address(buffer, first + k)),
                    B);
            zr_disk_array_buffer_destroy(buffer);
            compare(first, n, got);
            break;
        }
        case 6: { // write_buffer, from inside the array or its end
            // Starts at the end at the latest, so this write leaves no gap, unlike write_grow.
            uint64_t first = pick(size);
            uint32_t n = uint32_t(1 + pick(50));
            zr_disk_array_buffer_t *buffer = zr_disk_array_buffer_create(array, first, n, 4096, 0);
            if (model.size() < first + n)
                model.resize(first + n, std::string(B, '\0'));
            for (uint64_t k = 0; k < n; ++k) {
                model[first + k] = content();
                memcpy(zr_disk_array_buffer_block_address(buffer, first + k),
                       model[first + k].data(), B);
            }
            ASSERT_ZR_OK(zr_disk_array_write_buffer(array, nullptr, buffer));
            zr_disk_array_buffer_destroy(buffer);
            break;
        }
        case 7: { // close and reopen: trailing zero blocks go
            ASSERT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
            array = open_array(a.name, files, run);
            ASSERT_NE(array, nullptr);
            // Open sets the count from the last nonzero data, so the model has to lose the same
            // tail: a letter block followed by two zero blocks comes back as one block.
            while (!model.empty() && model.back() == std::string(B, '\0'))
                model.pop_back();
            break;
        }
        default: // sync
            ASSERT_ZR_OK(zr_disk_array_sync(array));
        }
        // Checked after every operation, not just after those that change the size, so a wrong
        // count or file length is caught at the step that caused it.
        ASSERT_EQ(zr_disk_array_get_block_count(array), model.size());
        for (uint32_t i = 0; i < files; ++i)
            ASSERT_EQ(ffs::read_file(a.file(files, i)).size(),
                      zr_disk_array_file_block_count(files, run, model.size(), i) * B)
                << "file " << i << " fits the layout";
    }
    std::string all(model.size() * B, '?');
    uint32_t flag = 0;
    uint64_t bytes = 0;
    ASSERT_ZR_OK(zr_disk_array_read(array, nullptr, 0, model.size(), &flag, all.data(), &bytes));
    compare(0, model.size(), all);
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
}

TEST(ZrDiskArrayModel, SeededTransfersMatchTheModelForEachGeometry) {
    // The single file appears with runs of 1 only, because open refuses longer runs for one file.
    // Geometries take seeds 4711 to 4715 in this order, so inserting one in the middle changes the
    // sequences of those behind it.
    const std::pair<uint32_t, uint64_t> geometries[] = {{1, 1}, {3, 1}, {3, 4}, {4, 1}, {4, 4}};
    uint32_t seed = 4711;
    for (auto [files, run] : geometries)
        model_run(files, run, seed++);
}

} // namespace
