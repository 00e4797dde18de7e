// The storage-structure wrappers: what they count, how they re-code failures made by the
// fault-injecting file layer, and what a failed open leaves.
#include "engine/settings/vd_storage_wrapper.h"

#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

// Block size in bytes given to the array open, so the three blocks that the fixture writes take 3
// * 4096 = 12288 bytes.
constexpr uint32_t B = 4096;

// The directory iterator holds a descriptor of its own while it runs, and that one is listed too.
// The number is therefore only good for comparison with another call, where the extra one cancels
// out. It needs a mounted /proc.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Lines are numbered from the first cause at 0, so depth - 1 is the line added last. The stack
// must be non-null and hold a line. The text is copied into the string, so it stays valid after
// the stack is destroyed.
std::string last_line(zr_errstack_t *error) {
    return zr_errstack_get_line(error, zr_errstack_get_depth(error) - 1);
}

// Member order matters: dir comes first because name and bitmap_name are built from it, and
// because it is then destroyed last, after the destructor body has closed the files inside it.
// Every call in the fixture passes a null record, so neither setup nor teardown shows up in the
// counts of a test.
struct pool {
    korvane_test::TempDir dir;
    std::string name = dir.file("a");
    zr_disk_array_t *array = nullptr;
    zr_disk_bitmap_t *bitmap = nullptr;
    zr_memory_bitmap_t *bits = nullptr;
    std::string bitmap_name = dir.file("b");

    pool() {
        uint32_t changed = 0, created = 0, trimmed = 0;
        uint64_t bytes = 0;
        EXPECT_ZR_OK(vd_timed_disk_array_open(nullptr, nullptr, &array, name.c_str(), ".dat", 3, 0,
                                              1, B, 8, 0, &changed));
        std::vector<uint8_t> blocks(3 * B, 0x5A);
        // Blocks are dealt out over the three files in turn, so blocks 0, 1 and 2 land one in each
        // file.
        EXPECT_ZR_OK(vd_timed_disk_array_write(nullptr, nullptr, array, 0, 3, blocks.data()));
        EXPECT_ZR_OK(vd_timed_disk_bitmap_open(nullptr, nullptr, &bitmap, bitmap_name.c_str(),
                                               zr_disk_bitmap_bits_per_run(528), 0, 0, &created,
                                               &trimmed, &bytes));
        bits = zr_bitmap_create(zr_disk_bitmap_bits_per_run(528));
        // Run 0 is written with a single bit set and is the only run the fixture writes. A later
        // write to run 2 therefore has to fill run 1 first.
        zr_bitmap_set(bits, 7);
        uint64_t grown = 0;
        EXPECT_ZR_OK(vd_timed_disk_bitmap_write_run(nullptr, nullptr, bitmap, bits, 0, &grown));
        EXPECT_ZR_OK(vd_timed_disk_bitmap_sync(nullptr, nullptr, bitmap));
    }
    // Runs at the end of each test or row, by which time the row's fault layer is already gone, so
    // these closes are expected to succeed. Tests must leave both structures open and must not
    // close them themselves.
    ~pool() {
        EXPECT_ZR_OK(vd_timed_disk_bitmap_close(nullptr, nullptr, bitmap));
        EXPECT_ZR_OK(vd_timed_disk_array_close(nullptr, nullptr, array));
        zr_bitmap_destroy(bits);
    }
};

// Each row runs once with a statistics record and once without: the answer is the same, and only
// the record counts.
TEST(VdStorageWrapper, CountsAndReCodedFailures) {
    // arrange damages files or sets faults after the pool is built, and call makes the one wrapper
    // call under test. A null line means that only the code is compared, and a reads value of 0
    // means that the read count is not compared at all.
    struct row {
        const char *what;
        std::function<void(pool &, ffs::layer &)> arrange;
        std::function<zr_errstack_t *(pool &, vd_statistics_t *)> call;
        uint32_t code; // 0: success
        const char *line;
        int64_t writes, seeks, reads;
    };
    // The rows' lambdas capture these three by reference, so they have to be declared before the
    // table and outlive it.
    std::vector<uint8_t> buffer(3 * B, 0xC3);
    uint64_t bytes = 0;
    uint32_t flag = 0;
    const row rows[] = {
        {"write of 3 blocks", [](pool &, ffs::layer &) {},
         [&](pool &p, vd_statistics_t *s) {
             return vd_timed_disk_array_write(s, nullptr, p.array, 0, 3, buffer.data());
         },
         0, nullptr, 3, 3, 0}, // one positioned write per file
        {"full disk",
         [](pool &, ffs::layer &fs) {
             // The first write fails with ENOSPC, which must come back as 10014 and not as the
             // 10007 used for other I/O failures. Neither the write nor its seek is counted in
             // this case.
             fs.inject({ffs::kind::write, 1, ENOSPC});
         },
         [&](pool &p, vd_statistics_t *s) {
             return vd_timed_disk_array_write(s, nullptr, p.array, 0, 1, buffer.data());
         },
         10014, "Internal reference #F516478D.", 0, 0, 0},
        {"failed read",
         [](pool &, ffs::layer &fs) {
             // The seek is expected in the record although the read after it fails, so a failed
             // read leaves a seek count of 1.
             fs.inject({ffs::kind::read, 1, EIO});
         },
         [&](pool &p, vd_statistics_t *s) {
             return vd_timed_disk_array_read(s, nullptr, p.array, 0, 1, &flag, buffer.data(),
                                             &bytes);
         },
         10007, "Internal reference #B3A41DE0.", 0, 1, 0},
        {"failed buffered write",
         [](pool &, ffs::layer &fs) {
             // Same fault as the full disk row, but through the buffered array: the code is again
             // 10014, while here the failed write and its seek are both counted.
             fs.inject({ffs::kind::write, 1, ENOSPC});
         },
         [&](pool &p, vd_statistics_t *s) {
             zr_buffered_disk_array_t *b = nullptr;
             zr_errstack_t *e = vd_buffered_disk_array_create(nullptr, p.array, 0, 0, &b);
             // Starts at a value no correct answer has, so the check below proves that the failing
             // call stored 0 and did not merely leave the variable alone.
             int64_t change = 99;
             // The write is tried only if the buffered array could be created. Otherwise the
             // creation error is returned and change keeps its 99, which also fails the check.
             if (e == nullptr)
                 e = vd_timed_buffered_disk_array_write(s, nullptr, b, 0, 0, 2, buffer.data(),
                                                        &change);
             EXPECT_EQ(change, 0);
             vd_buffered_disk_array_destroy(b);
             return e;
         },
         10014, "Internal reference #DE1AFA2D.", 1, 1, 0},
        {"bitmap run read failing with a file code",
         [](pool &, ffs::layer &fs) {
             // The same read fault that gives 10007 on an array is expected as 50000 here: the
             // file layer's code passes through unchanged.
             fs.inject({ffs::kind::read, 1, EIO});
         },
         [](pool &p, vd_statistics_t *s) {
             uint64_t amount = 99;
             zr_errstack_t *e =
                 vd_timed_disk_bitmap_read_run(s, nullptr, p.bitmap, p.bits, 0, &amount);
             EXPECT_EQ(amount, 0u);
             return e;
         },
         50000, nullptr, 0, 1, 0},
        {"bitmap run read failing with the generic code",
         [](pool &p, ffs::layer &fs) {
             // Byte 3 lies in run 0, the only run written, so the read itself succeeds and is
             // counted, but the content is found damaged. The write fault is set to last, so that
             // no later attempt at the repair gets through either.
             ffs::flip_byte(p.bitmap_name + ".dat", 3);
             fs.inject({ffs::kind::write, 1, EIO, 0, UINT64_MAX}); // the repair cannot write
         },
         [](pool &p, vd_statistics_t *s) {
             uint64_t amount = 0;
             return vd_timed_disk_bitmap_read_run(s, nullptr, p.bitmap, p.bits, 0, &amount);
         },
         10007, nullptr, 0, 1, 1},
        {"closing an absent array and bitmap", [](pool &, ffs::layer &) {},
         [](pool &, vd_statistics_t *s) {
             // Closing null is a success that counts nothing. The first error, if there is one, is
             // returned and the second close skipped, so no error stack is overwritten.
             zr_errstack_t *e = vd_timed_disk_array_close(s, nullptr, nullptr);
             return e != nullptr ? e : vd_timed_disk_bitmap_close(s, nullptr, nullptr);
         },
         0, nullptr, 0, 0, 0},
    };
    for (const row &r : rows) {
        // In the second pass the record still exists but is not handed to the call, so its
        // counters must all stay at 0.
        for (bool with_record : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (with_record ? " counted" : " uncounted"));
            // Built anew for each pass because rows write to the files or damage them. It also has
            // to come before the fault layer: the fixture's own writes would otherwise use up a
            // fault meant for the first write of the call.
            pool p;
            vd_test::statistics_record record;
            zr_errstack_t *error = nullptr;
            {
                // The inner scope ends the layer before the pool's destructor closes its files.
                // Clearing the faults first matters for the row whose write fault never runs out.
                ffs::layer fs(p.dir.path());
                r.arrange(p, fs);
                error = r.call(p, with_record ? record.s : nullptr);
                fs.clear_faults();
            }
            if (r.code == 0) {
                EXPECT_ZR_OK(error);
            } else {
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(zr_errstack_get_code(error), r.code);
                if (r.line != nullptr) {
                    EXPECT_EQ(last_line(error), r.line);
                }
                zr_errstack_destroy(error);
            }
            EXPECT_EQ(vd_statistics_get(record.s, VD_STAT_WRITE_COUNT), with_record ? r.writes : 0);
            EXPECT_EQ(vd_statistics_get(record.s, VD_STAT_SEEK_COUNT), with_record ? r.seeks : 0);
            // Rows that expect no reads skip this check, so a stray read in them would go
            // unnoticed.
            if (r.reads != 0) {
                EXPECT_EQ(vd_statistics_get(record.s, VD_STAT_READ_COUNT),
                          with_record ? r.reads : 0);
            }
        }
    }
}

// A failed open leaves no array or bitmap behind: the out pointer untouched and every file it
// opened closed again. Its I/O is counted all the same.
TEST(VdStorageWrapper, AFailedOpenLeavesNothingOpen) {
    korvane_test::TempDir dir;
    vd_test::statistics_record record;
    const std::string name = dir.file("a"), b = dir.file("b");
    {
        zr_disk_bitmap_t *bitmap = nullptr;
        uint32_t created = 0, trimmed = 0;
        uint64_t bytes = 0;
        // Opening and closing once creates the bitmap's files, which gives the second half of the
        // test an existing bitmap to reopen.
        ASSERT_ZR_OK(vd_timed_disk_bitmap_open(nullptr, nullptr, &bitmap, b.c_str(), 3968, 0, 0,
                                               &created, &trimmed, &bytes));
        ASSERT_ZR_OK(vd_timed_disk_bitmap_close(nullptr, nullptr, bitmap));
        // These 13 bytes are far fewer than the 3968 bits, or 496 bytes, that a run holds, so the
        // next open finds an incomplete last run and has to cut it off.
        ffs::write_file(b + ".dat", "part of a run");
    }
    ffs::layer fs(dir.path());
    // Taken after the layer is set up, so that descriptors the layer may hold are in this number
    // as well as in the later ones.
    const size_t before = open_descriptors();
    // Failing the second creation and not the first means one file is already open, which gives
    // the error path something to close.
    fs.inject({ffs::kind::create, 2, EIO}); // the second file of three
    // The address is only compared, never followed. Being neither null nor a real array, it shows
    // any store to the out pointer, including a store of null.
    auto *sentinel = reinterpret_cast<zr_disk_array_t *>(uintptr_t{0x1234});
    zr_disk_array_t *array = sentinel;
    uint32_t changed = 0;
    zr_errstack_t *error = vd_timed_disk_array_open(record.s, nullptr, &array, name.c_str(), ".dat",
                                                    3, 0, 1, B, 8, 0, &changed);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 10007u);
    zr_errstack_destroy(error);
    EXPECT_EQ(array, sentinel);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_GT(vd_statistics_get(record.s, VD_STAT_OPEN_COUNT), 0);

    // A bitmap whose data file opens and whose partial last run then cannot be cut.
    zr_disk_bitmap_t *bitmap = nullptr;
    uint32_t created = 0, trimmed = 0;
    uint64_t bytes = 0;
    // The fault is tied to the data file by its path. By the time the cut is tried that file is
    // open, so the error path must close it again.
    fs.inject({ffs::kind::truncate, 1, EIO, 0, 1, b + ".dat"});
    error = vd_timed_disk_bitmap_open(record.s, nullptr, &bitmap, b.c_str(), 3968, 0, 0, &created,
                                      &trimmed, &bytes);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 10007u) << zr_errstack_get_text(error, 1);
    zr_errstack_destroy(error);
    EXPECT_EQ(bitmap, nullptr);
    // Compared with the same starting number as the array half, so both failed opens together
    // leave no descriptor behind.
    EXPECT_EQ(open_descriptors(), before);
}

// Amounts: the growth of a write and of a run write, the bytes a truncation releases, the size
// of a bitmap's files by name, and where a block lies.
TEST(VdStorageWrapper, AmountsGivenBack) {
    pool p;
    vd_test::statistics_record record;
    std::vector<uint8_t> block(B, 1);
    int64_t change = 0;
    // The array holds blocks 0 to 2, so writing block 5 alone also brings blocks 3 and 4 into
    // being. The growth covers all three: 3 * 4096 = 12288 bytes.
    EXPECT_ZR_OK(
        vd_timed_disk_array_write_grow(record.s, nullptr, p.array, 5, 1, block.data(), &change));
    EXPECT_EQ(change, 3 * int64_t{B}); // blocks 3, 4 and 5
    EXPECT_EQ(vd_disk_array_block_count(p.array), 6u);
    EXPECT_EQ(vd_disk_array_size_bytes(p.array), 6u * B);
    uint64_t offset = 0;
    // With three files, block 5 is in file 5 mod 3 = 2 and is block 5 / 3 = 1 within it, hence
    // 0002.dat at offset 4096. The returned rope belongs to the caller and is destroyed below,
    // unlike the directory rope.
    zr_rope_t *where = vd_disk_array_block_location(p.array, 5, &offset);
    EXPECT_EQ(std::string(zr_rope_text(where)), p.name + "/0002.dat");
    EXPECT_EQ(offset, uint64_t{B});
    zr_rope_destroy(where);
    EXPECT_EQ(std::string(zr_rope_text(vd_disk_array_directory(p.array))), p.name);
    uint64_t released = 0;
    // Going from 6 blocks to 3 releases 12288 bytes, the same amount the write added. It is given
    // as a positive number.
    EXPECT_ZR_OK(vd_timed_disk_array_truncate(record.s, nullptr, p.array, 3, &released));
    EXPECT_EQ(released, 3u * B);

    uint64_t grown = 0, size = 0;
    EXPECT_ZR_OK(vd_timed_disk_bitmap_write_run(record.s, nullptr, p.bitmap, p.bits, 2, &grown));
    EXPECT_EQ(grown, 528u + 8); // the fill run 1 before it, with its count
    // The size is next asked by file name and not through the open bitmap, so the runs, counts and
    // digest are synced to the files first.
    EXPECT_ZR_OK(vd_timed_disk_bitmap_sync(record.s, nullptr, p.bitmap));
    EXPECT_ZR_OK(
        vd_timed_disk_bitmap_get_file_size(record.s, nullptr, p.bitmap_name.c_str(), &size));
    EXPECT_EQ(size, 3u * 528 + 8 * 3 + 16); // runs, then counts and their digest
    // Keeping 1 run of 3 drops two runs of 528 bytes, so the change is -1056. Unlike the array's
    // truncation it is signed and negative, and the counts are not part of it.
    EXPECT_ZR_OK(vd_timed_disk_bitmap_truncate(record.s, nullptr, p.bitmap, 1, &change));
    EXPECT_EQ(change, -2 * 528);
    // A bitmap that does not exist is a success of size 0. size still holds 1624 from the call
    // above, so the 0 must have been stored by this one.
    EXPECT_ZR_OK(
        vd_timed_disk_bitmap_get_file_size(record.s, nullptr, p.dir.file("none").c_str(), &size));
    EXPECT_EQ(size, 0u);
    EXPECT_GT(vd_statistics_get(record.s, VD_STAT_WRITE_COUNT), 0);
}

} // namespace
