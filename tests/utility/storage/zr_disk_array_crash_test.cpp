// Disk arrays across crashes: growing writes with syncs between them, and the repair that open
// does itself; after every crash the files fit the layout of the block count reopened, and what
// was synced is there. A full disk fails the write that met it and nothing before it.
#include "utility/storage/zr_disk_array.h"

#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

namespace {

namespace ffs = korvane_test::fault_fs;

// Geometry shared by the crash tests. Block k lies in run k / 2 and run r in file r % 3, so block
// 3 is the second block of file 1 and block 4 the first of file 2. With runs this short, a write
// of two blocks can straddle two files.
constexpr uint32_t B = 64;
constexpr uint32_t FILES = 3;
constexpr uint64_t RUN = 2;

std::string block_of(char c) {
    return std::string(B, c);
}

std::string file_path(const std::string &root, uint32_t i) {
    // The rope has to be destroyed by the caller, so its text is copied into s first.
    zr_rope_t *p = zr_disk_array_file_path((root + "/arr").c_str(), ".dat", FILES, i);
    std::string s = zr_rope_text(p);
    zr_rope_destroy(p);
    return s;
}

// Hands the error back unchecked: a change step has to survive an open that a crash makes fail,
// while setup and reopen assert on the same call.
zr_errstack_t *open_array(const std::string &root, zr_disk_array_t **array) {
    uint32_t changed = 0;
    return zr_disk_array_open(array, (root + "/arr").c_str(), ".dat", FILES, 0, RUN, B, 4, 0,
                              nullptr, &changed);
}

// The array as reopened after the crash: its blocks, with the files checked against the layout.
std::vector<std::string> reopen(const std::string &root) {
    zr_disk_array_t *array = nullptr;
    EXPECT_ZR_OK(open_array(root, &array));
    // The EXPECT above has already recorded the failure; the empty result lets the callers go on
    // without touching a null array.
    if (array == nullptr)
        return {};
    uint64_t count = zr_disk_array_get_block_count(array);
    // Sizes are taken while the array is still open, so they show what open left and not what
    // close does. A count of 7 would ask for files of 3, 2 and 2 blocks.
    for (uint32_t i = 0; i < FILES; ++i)
        EXPECT_EQ(ffs::read_file(file_path(root, i)).size(),
                  zr_disk_array_file_block_count(FILES, RUN, count, i) * B)
            << "file " << i << " fits the layout of " << count << " blocks";
    std::string all(count * B, '?');
    uint32_t flag = 0;
    uint64_t bytes = 0;
    EXPECT_ZR_OK(zr_disk_array_read(array, nullptr, 0, count, &flag, all.data(), &bytes));
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
    std::vector<std::string> blocks;
    for (uint64_t k = 0; k < count; ++k)
        blocks.push_back(all.substr(k * B, B));
    return blocks;
}

// Lives outside the test because the lambdas capture nothing. Entry i belongs to the i-th pair of
// blocks.
std::vector<uint64_t> synced_at; // changes made when each sync returned, in the counting run

TEST(ZrDiskArrayCrash, GrowingWritesKeepEverySyncedBlockAndTheLayout) {
    korvane_test::TempDir dir("disk_array_crash");
    ffs::crash_matrix m;
    m.setup = [](const std::string &root) {
        zr_disk_array_t *array = nullptr;
        ASSERT_ZR_OK(open_array(root, &array));
        std::string base = block_of('b') + block_of('b') + block_of('b');
        ASSERT_ZR_OK(zr_disk_array_write_grow(array, nullptr, 0, 3, base.data()));
        ASSERT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
    };
    m.change = [](const std::string &root) {
        zr_disk_array_t *array = nullptr;
        // Errors in the change step are dropped without a test failure, since a simulated crash
        // may make these calls fail; the check step alone decides.
        if (zr_errstack_t *e = open_array(root, &array))
            return zr_errstack_destroy(e);
        std::vector<uint64_t> at;
        for (int i = 0; i < 5; ++i) {
            std::string data = block_of(char('0' + i)) + block_of(char('0' + i));
            // The pair 3 + 2i and 4 + 2i starts on the last block of a run, so its halves go to
            // two files: blocks 3 and 4 to files 1 and 2. A crash can therefore keep one half and
            // lose the other.
            zr_errstack_t *e = zr_disk_array_write_grow(array, nullptr, 3 + 2 * i, 2, data.data());
            if (e == nullptr)
                e = zr_disk_array_sync(array);
            // UINT64_MAX marks a pair that was not synced; no crash point compares greater, so
            // check never demands it.
            at.push_back(e == nullptr ? ffs::current()->changes() : UINT64_MAX);
            if (e != nullptr)
                zr_errstack_destroy(e);
        }
        if (zr_errstack_t *e = zr_disk_array_close(array, nullptr, nullptr))
            zr_errstack_destroy(e);
        // The first run to get here sets the reference. Later runs, cut short by a crash, must not
        // overwrite it.
        if (synced_at.empty())
            synced_at = at;
    };
    m.check = [](const std::string &root, const ffs::crash_point &at) {
        std::vector<std::string> blocks = reopen(root);
        ASSERT_GE(blocks.size(), 3u);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(blocks[k], block_of('b'));
        for (int i = 0; i < 5; ++i) {
            // If the sync of pair i returned after 7 changes, crash points from 8 on must find
            // both of its blocks.
            bool synced = at.n > synced_at[i];
            for (uint64_t k = 3 + 2 * uint64_t(i); k < 5 + 2 * uint64_t(i); ++k) {
                if (synced) {
                    ASSERT_LT(k, blocks.size()) << "a synced block is gone";
                    EXPECT_EQ(blocks[k], block_of(char('0' + i))) << "block " << k;
                } else if (k < blocks.size()) {
                    // An unsynced block inside the reopened count may hold its data or zeros,
                    // because the files can have grown without the data arriving. A mix of the two
                    // within a block is a failure.
                    EXPECT_TRUE(blocks[k] == block_of(char('0' + i)) || blocks[k] == block_of('\0'))
                        << "block " << k;
                }
            }
        }
    };
    ffs::run_crash_matrix(dir.path(), m);
    // Guards against a change step that never got past open, which would leave the vector empty.
    ASSERT_EQ(synced_at.size(), 5u);
}

TEST(ZrDiskArrayCrash, ACrashInsideTheRepairOfOpenReopensToTheSameLayout) {
    korvane_test::TempDir dir("disk_array_crash");
    // Static so that the lambdas can use it without a capture. It holds the first reopened state,
    // against which later crash points are compared.
    static std::vector<std::string> expected;
    ffs::crash_matrix m;
    m.setup = [](const std::string &root) {
        // Files of 8, 5 and 3 blocks with runs of 2: the repair pads and cuts.
        ASSERT_EQ(mkdir((root + "/arr").c_str(), 0700), 0);
        // The last nonzero block decides the count: 'b' at index 6 of file 0 is in that file's
        // fourth run, run 9 of the array, hence block 18 and a count of 19. File 0 is cut from 8
        // blocks to 7, file 1 from 8 to 6, and file 2 grows from 2 to 6.
        const char *files[FILES] = {"aaaaaab.", "ccca....", "dd"};
        for (uint32_t i = 0; i < FILES; ++i) {
            std::string bytes;
            for (const char *c = files[i]; *c != '\0'; ++c)
                bytes += block_of(*c == '.' ? '\0' : *c);
            // Files 0 and 1 end in ten zero bytes, which hold no data and may be cut. The 'p'
            // bytes of file 2 are data and have to survive as the start of its block 2.
            bytes += std::string(10, i == 2 ? 'p' : '\0'); // partial last blocks
            ffs::write_file(file_path(root, i), bytes);
        }
    };
    m.change = [](const std::string &root) {
        zr_disk_array_t *array = nullptr;
        zr_errstack_t *e = open_array(root, &array);
        if (e == nullptr)
            e = zr_disk_array_close(array, nullptr, nullptr);
        if (e != nullptr)
            zr_errstack_destroy(e);
    };
    m.check = [](const std::string &root, const ffs::crash_point &) {
        std::vector<std::string> blocks = reopen(root);
        if (expected.empty())
            expected = blocks;
        EXPECT_EQ(blocks, expected);
    };
    ffs::run_crash_matrix(dir.path(), m);
    EXPECT_EQ(expected.size(), 19u) << "7 + 6 + 6: file 0 ends the last run";
}

TEST(ZrDiskArrayCrash, AFullDiskFailsTheGrowingWriteAndKeepsWhatCameBefore) {
    korvane_test::TempDir dir("disk_array_crash");
    zr_disk_array_t *array = nullptr;
    ASSERT_ZR_OK(open_array(dir.path(), &array));
    std::string base = block_of('b') + block_of('b') + block_of('b') + block_of('b');
    ASSERT_ZR_OK(zr_disk_array_write_grow(array, nullptr, 0, 4, base.data()));
    // The layer is set up after the first four blocks are written, so the fault can hit nothing
    // but the growth that follows.
    ffs::layer fs(dir.path());
    // The growth covers blocks 4 to 13, five runs over all three files, so failing the second
    // write leaves the growth partly done.
    fs.inject({ffs::kind::write, 2, ENOSPC, 0, UINT64_MAX});
    std::string more(10 * B, 'm');
    EXPECT_ZR_CODE(zr_disk_array_write_grow(array, nullptr, 4, 10, more.data()), 50007);
    uint64_t count = zr_disk_array_get_block_count(array);
    uint64_t files = 0;
    for (uint32_t i = 0; i < FILES; ++i)
        files += ffs::read_file(file_path(dir.path(), i)).size() / B;
    // After the failure the count may lie anywhere the partial growth left it, so the test asks
    // for agreement with the files and not for a fixed number.
    EXPECT_EQ(count, files) << "the count is the files' own";
    std::string read(4 * B, '?');
    uint32_t flag = 0;
    uint64_t bytes = 0;
    ASSERT_ZR_OK(zr_disk_array_read(array, nullptr, 0, 4, &flag, read.data(), &bytes));
    EXPECT_EQ(read, base);
    fs.clear_faults();
    // The same write is repeated on the same open array, which must not be left unusable by the
    // failure: 4 + 10 gives 14 blocks.
    EXPECT_ZR_OK(zr_disk_array_write_grow(array, nullptr, 4, 10, more.data()));
    EXPECT_EQ(zr_disk_array_get_block_count(array), 14u);
    EXPECT_ZR_OK(zr_disk_array_close(array, nullptr, nullptr));
}

} // namespace
