// Disk bitmaps: runs with their digests, counts that never pass for current when they are not,
// damaged runs repaired to the fill bits and listed, damaged counts rebuilt, and crashes.
#include "utility/storage/zr_disk_bitmap.h"

#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "tests/utility/storage/disk_heap_test_support.h"

#include <gtest/gtest.h>

namespace {

namespace ffs = korvane_test::fault_fs;
using dh_test::captured_log;

constexpr uint32_t N = 32; // bytes of a run: 256 bits
// A run on disk is its 32 bytes of bits followed by a 16-byte digest, so run r starts at byte 48 *
// r of the .dat file. The damage offsets and size checks below are built on this.
constexpr uint32_t RUN = N + 16;

// Owns one bitmap in its own directory. The destructor closes a bitmap that an early assertion
// left open, and its body runs before dir is destroyed, so the files are still there.
struct bitmap_case {
    korvane_test::TempDir dir{"disk_bitmap"};
    std::string name = dir.file("bm");
    zr_disk_bitmap_t *bitmap = nullptr;
    uint32_t created = 0, trimmed = 0;
    zr_errstack_t *open(uint32_t fill, zr_log_t *log = nullptr) {
        uint64_t bytes = 0;
        return zr_disk_bitmap_open(name.c_str(), N * 8, fill, 0, nullptr, log, &bitmap, &created,
                                   &trimmed, &bytes);
    }
    void close() {
        EXPECT_ZR_OK(zr_disk_bitmap_close(bitmap, nullptr, nullptr));
        // Cleared so that the destructor doesn't close the bitmap a second time.
        bitmap = nullptr;
    }
    ~bitmap_case() {
        if (bitmap != nullptr)
            close();
    }
    // Both helpers read the files from disk, so they see what has been written out and not what
    // the open bitmap holds in memory.
    std::string data() const { return ffs::read_file(name + ".dat"); }
    std::string counts() const { return ffs::read_file(name + "_counts.dat"); }
};

// The caller destroys the returned bitmap. It has 256 bits, the size of one run, so the bit
// numbers must be below 256.
zr_memory_bitmap_t *bits_with(std::initializer_list<uint32_t> set) {
    zr_memory_bitmap_t *m = zr_bitmap_create(N * 8);
    for (uint32_t b : set)
        zr_bitmap_set(m, b);
    return m;
}

TEST(ZrDiskBitmap, BitsPerRun) {
    // The digest takes 128 bits of each run: 32768 - 128 = 32640 bits remain of 4096 bytes. Sizes
    // with no room for bits give 0, and 15 bytes must not wrap below zero.
    EXPECT_EQ(zr_disk_bitmap_bits_per_run(4096), 8u * 4096 - 128);
    EXPECT_EQ(zr_disk_bitmap_bits_per_run(16), 0u);
    EXPECT_EQ(zr_disk_bitmap_bits_per_run(15), 0u);
}

TEST(ZrDiskBitmap, OpeningANameWithoutFilesCreatesBoth) {
    bitmap_case c;
    ASSERT_ZR_OK(c.open(1));
    EXPECT_EQ(c.created, 1u);
    EXPECT_EQ(zr_disk_bitmap_get_run_count(c.bitmap), 0u);
    EXPECT_EQ(c.data(), "");
    // With no runs there are no entries, so the counts file is just the digest over nothing.
    EXPECT_EQ(c.counts(), dh_test::md5(""));
}

TEST(ZrDiskBitmap, ReadingAndWritingPastTheEndWriteFillRunsFirst) {
    struct row {
        bool write;
        uint32_t fill;
    };
    // Runs 0 and 1 are written, then run 5 is touched. The rows cover both ways of growing and,
    // for writes, both fill values.
    for (const row r : {row{false, 1}, row{true, 1}, row{true, 0}}) {
        SCOPED_TRACE(testing::Message() << (r.write ? "write" : "read") << ", fill " << r.fill);
        bitmap_case c;
        ASSERT_ZR_OK(c.open(r.fill));
        zr_memory_bitmap_t *m = bits_with({1, 7});
        uint64_t grown = 0;
        for (uint64_t run = 0; run < 2; ++run)
            ASSERT_ZR_OK(zr_disk_bitmap_write(c.bitmap, m, run, nullptr, &grown));
        zr_memory_bitmap_t *got = zr_bitmap_create(N * 8);
        if (r.write) {
            ASSERT_ZR_OK(zr_disk_bitmap_write(c.bitmap, m, 5, nullptr, &grown));
            // A fill run costs 32 bytes of bits, a 16-byte digest and an 8-byte count, 56 in all,
            // so runs 2 to 4 make 168. The written run 5 itself is not included in grown.
            EXPECT_EQ(grown, 3u * (N + 24)) << "runs 2 to 4";
            EXPECT_EQ(zr_disk_bitmap_get_run_bit_count(c.bitmap, 5), 2u);
        } else {
            ASSERT_ZR_OK(zr_disk_bitmap_read_run(c.bitmap, got, 5, nullptr, nullptr, &grown));
            // A read has no data of its own for run 5, so that run is created from fill bits too:
            // four runs of 56 bytes make 224.
            EXPECT_EQ(grown, 4u * (N + 24)) << "runs 2 to 5";
            EXPECT_EQ(zr_bitmap_count(got), N * 8);
        }
        for (uint64_t run = 2; run < 5; ++run) {
            ASSERT_ZR_OK(zr_disk_bitmap_read_run(c.bitmap, got, run, nullptr, nullptr, &grown));
            EXPECT_EQ(zr_bitmap_count(got), r.fill != 0 ? N * 8 : 0u) << run;
            EXPECT_EQ(zr_disk_bitmap_get_run_bit_count(c.bitmap, run), zr_bitmap_count(got));
        }
        EXPECT_EQ(zr_disk_bitmap_get_run_count(c.bitmap), 6u);
        // Fill runs made by growth are not damage and must not be listed as repaired.
        EXPECT_EQ(zr_array_count(zr_disk_bitmap_get_repaired_runs(c.bitmap)), 0u);
        zr_bitmap_destroy(m);
        zr_bitmap_destroy(got);
    }
}

TEST(ZrDiskBitmap, DamagedFilesAreRepairedOrRebuiltWithAWarning) {
    // One kind of damage, the text the log must contain, and whether a run is lost. Damaged counts
    // cost no bits, since they can be computed again from the runs.
    struct row {
        const char *name;
        std::function<void(bitmap_case &)> damage;
        const char *warning;
        bool run_repaired; // run 1 comes back as fill bits and is listed
    };
    auto set = [](const std::string &path, const std::string &bytes) {
        ffs::write_file(path, bytes);
    };
    // Offsets RUN + 3 and 2 * RUN - 1 lie in the bits and in the digest of run 1, so both spoil
    // the same run. The rows for the counts cover a changed byte and lengths that don't fit.
    const row rows[] = {
        {"a run's bits", [](bitmap_case &c) { ffs::flip_byte(c.name + ".dat", RUN + 3); },
         "Checksum mismatch", true},
        {"a run's last digest byte",
         [](bitmap_case &c) { ffs::flip_byte(c.name + ".dat", 2 * RUN - 1); }, "Checksum mismatch",
         true},
        {"the counts flipped", [](bitmap_case &c) { ffs::flip_byte(c.name + "_counts.dat", 2); },
         "corrupt.", false},
        {"the counts 20 bytes long",
         [&](bitmap_case &c) { set(c.name + "_counts.dat", std::string(20, 'x')); }, "corrupt.",
         false},
        {"the counts cut", [](bitmap_case &c) { ffs::set_length(c.name + "_counts.dat", 10); },
         "corrupt.", false},
        {"the counts 8 bytes longer",
         [](bitmap_case &c) {
             // The added zeros push the old digest away from the end of the file, so the length
             // and the digest no longer agree with the three runs.
             std::string counts = c.counts();
             ffs::write_file(c.name + "_counts.dat", counts + std::string(8, '\0'));
         },
         "corrupt.", false},
        {"the counts one entry short of the runs, under a fresh digest",
         [](bitmap_case &c) {
             // Two entries under a digest that matches them: the digest alone can't reveal this,
             // so open also has to compare the number of entries with the number of runs.
             std::string counts = c.counts().substr(0, 8 * 2);
             ffs::write_file(c.name + "_counts.dat", counts + dh_test::md5(counts));
         },
         "corrupt.", false},
        {"the counts file gone",
         [](bitmap_case &c) { ASSERT_EQ(unlink((c.name + "_counts.dat").c_str()), 0); },
         "new file created.", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bitmap_case c;
        ASSERT_ZR_OK(c.open(1));
        zr_memory_bitmap_t *m = bits_with({3});
        uint64_t grown = 0;
        for (uint64_t run = 0; run < 3; ++run)
            ASSERT_ZR_OK(zr_disk_bitmap_write(c.bitmap, m, run, nullptr, &grown));
        // Closed first, so that the files are complete when they are damaged and nothing held in
        // memory can cover it up.
        c.close();
        r.damage(c);
        // Damage on disk has to be reported through the log and must not trip an assertion, which
        // the count of 0 below checks.
        zr_test::assert_capture asserts;
        captured_log log;
        ASSERT_ZR_OK(c.open(1, log.log()));
        // A damaged run shows when it is read; damaged counts are rebuilt at the open.
        zr_memory_bitmap_t *got = zr_bitmap_create(N * 8);
        ASSERT_ZR_OK(zr_disk_bitmap_read_run(c.bitmap, got, 1, nullptr, log.log(), &grown));
        EXPECT_TRUE(log.has(r.warning)) << log.text();
        EXPECT_EQ(asserts.count(), 0u);
        // Each run was written with a single bit. With fill 1, a repaired run 1 comes back with
        // all 256 bits set, while runs 0 and 2 keep their count of 1.
        std::vector<uint64_t> want = {1, r.run_repaired ? N * 8 : 1u, 1};
        EXPECT_EQ(zr_bitmap_count(got), want[1]);
        for (uint64_t run = 0; run < 3; ++run)
            EXPECT_EQ(zr_disk_bitmap_get_run_bit_count(c.bitmap, run), want[run]) << run;
        const zr_array_t *repaired = zr_disk_bitmap_get_repaired_runs(c.bitmap);
        ASSERT_EQ(zr_array_count(repaired), r.run_repaired ? 1u : 0u);
        if (r.run_repaired) {
            EXPECT_EQ(*static_cast<uint64_t *>(zr_array_get(repaired, 0)), 1u);
        }
        zr_bitmap_destroy(got);
        zr_bitmap_destroy(m);
        c.close();
        // Three entries of 8 bytes and the 16-byte digest make 40, whatever length the damage had
        // left.
        EXPECT_EQ(c.counts().size(), 3u * 8 + 16) << "cut to the runs at close";
    }
}

TEST(ZrDiskBitmap, APartialRunIsCutAtOpen) {
    bitmap_case c;
    ASSERT_ZR_OK(c.open(0));
    zr_memory_bitmap_t *m = bits_with({0});
    uint64_t grown = 0;
    // Writing run 1 of an empty bitmap also creates run 0 from fill bits, so the file has two
    // whole runs, 96 bytes, before the three stray bytes are added.
    ASSERT_ZR_OK(zr_disk_bitmap_write(c.bitmap, m, 1, nullptr, &grown));
    c.close();
    ffs::write_file(c.name + ".dat", c.data() + "xyz");
    ASSERT_ZR_OK(c.open(0));
    // The stray bytes are dropped without harming the run before them: the file is back at 96
    // bytes and run 1 keeps its one bit.
    EXPECT_EQ(c.trimmed, 1u);
    EXPECT_EQ(c.data().size(), 2u * RUN);
    EXPECT_EQ(zr_disk_bitmap_get_run_bit_count(c.bitmap, 1), 1u);
    zr_bitmap_destroy(m);
}

TEST(ZrDiskBitmap, TruncationCutsTheCountsWithTheRuns) {
    bitmap_case c;
    ASSERT_ZR_OK(c.open(1));
    zr_memory_bitmap_t *m = bits_with({0, 1});
    uint64_t grown = 0;
    for (uint64_t run = 0; run < 4; ++run)
        ASSERT_ZR_OK(zr_disk_bitmap_write(c.bitmap, m, run, nullptr, &grown));
    ASSERT_ZR_OK(zr_disk_bitmap_truncate(c.bitmap, 2, nullptr));
    EXPECT_EQ(zr_disk_bitmap_get_run_count(c.bitmap), 2u);
    // Asking for a run past the end gives 0 and not the count it had before the cut.
    EXPECT_EQ(zr_disk_bitmap_get_run_bit_count(c.bitmap, 3), 0u) << "no count of a run gone";
    c.close();
    captured_log log;
    ASSERT_ZR_OK(c.open(1, log.log()));
    EXPECT_FALSE(log.has("corrupt.")) << "the counts written at close are those of the runs";
    // The size covers both files: 96 bytes of runs, 16 of counts and a 16-byte digest, 128 in all.
    EXPECT_EQ(zr_disk_bitmap_get_size(c.bitmap), 2u * RUN + 2 * 8 + 16);
    zr_bitmap_destroy(m);
}

// A flush syncs only what changed since the last one that succeeded; one that failed leaves
// everything for the next, which a reboot then finds.
TEST(ZrDiskBitmap, AFlushSyncsOnlyAfterAChangeOrAFailedFlush) {
    bitmap_case c;
    // Set up before the bitmap is opened, so that the layer covers its files from the start.
    ffs::layer fs(c.dir.path());
    ASSERT_ZR_OK(c.open(0));
    zr_memory_bitmap_t *m = bits_with({3, 7});
    uint64_t grown = 0;
    // Flushes once, checks that it succeeds or fails as expected, and returns the sync calls made
    // by that flush alone, as the counters are reset first.
    auto flush_syncs = [&](bool ok = true) {
        fs.reset_counts();
        zr_errstack_t *error = zr_disk_bitmap_flush(c.bitmap, nullptr, nullptr);
        EXPECT_EQ(error == nullptr, ok) << (error ? zr_errstack_get_text(error, 3) : "");
        if (error != nullptr)
            zr_errstack_destroy(error);
        return fs.calls(ffs::kind::sync);
    };
    ASSERT_ZR_OK(zr_disk_bitmap_write(c.bitmap, m, 0, nullptr, &grown));
    EXPECT_EQ(flush_syncs(), 2u) << "the runs, then the counts";
    uint64_t changes = fs.changes();
    EXPECT_EQ(flush_syncs(), 0u) << "nothing written since";
    // A flush with nothing to do must not write either, which a count of syncs alone would not
    // show.
    EXPECT_EQ(fs.changes(), changes);

    // The bitmap has one run here, so writing run 2 adds run 1 as fill bits as well.
    ASSERT_ZR_OK(zr_disk_bitmap_write(c.bitmap, m, 2, nullptr, &grown)); // grows by two runs
    fs.inject({ffs::kind::sync, 2, EIO}); // the counts' sync, after the runs' succeeded
    // Both syncs are attempted and the flush reports the failure. The next flush then has work to
    // do although nothing was written in between, and the one after that has none.
    EXPECT_EQ(flush_syncs(false), 2u);
    EXPECT_GE(flush_syncs(), 1u) << "what a failed flush left is done at the next";
    EXPECT_EQ(flush_syncs(), 0u);

    ASSERT_ZR_OK(zr_disk_bitmap_truncate(c.bitmap, 2, nullptr));
    EXPECT_GT(flush_syncs(), 0u) << "a cut is a change";
    c.close();
    ASSERT_ZR_OK(c.open(0));
    EXPECT_EQ(flush_syncs(), 0u) << "counts found current at the open need no sync";
    // Run 1 held only fill bits, which are zeros here. This write gives it the two bits that the
    // check after the reboot looks for.
    ASSERT_ZR_OK(zr_disk_bitmap_write(c.bitmap, m, 1, nullptr, &grown));
    EXPECT_EQ(flush_syncs(), 2u);

    // The bitmap is still open when the reboot is simulated, so its close may fail. It is
    // therefore closed directly, with the error dropped, because close() of the fixture expects
    // success.
    fs.recover();
    if (zr_errstack_t *gone = zr_disk_bitmap_close(c.bitmap, nullptr, nullptr))
        zr_errstack_destroy(gone);
    // The handle is spent whether or not the close succeeded, so the fixture must not close it
    // again.
    c.bitmap = nullptr;
    captured_log log;
    ASSERT_ZR_OK(c.open(0, log.log()));
    EXPECT_FALSE(log.has("corrupt.")) << "the flushed counts survive the reboot";
    ASSERT_EQ(zr_disk_bitmap_get_run_count(c.bitmap), 2u);
    for (uint64_t run = 0; run < 2; ++run)
        EXPECT_EQ(zr_disk_bitmap_get_run_bit_count(c.bitmap, run), 2u) << "run " << run;
    zr_bitmap_destroy(m);
}

TEST(ZrDiskBitmap, RenamingOntoAnExistingBitmapRenamesNothing) {
    bitmap_case a, b;
    ASSERT_ZR_OK(a.open(0));
    a.close();
    // Moves b into the directory of a, so that both names lie side by side for the rename.
    b.name = a.dir.file("other");
    ASSERT_ZR_OK(b.open(0));
    b.close();
    // Starts at 1, so the 0 expected below has to be set by the refused rename.
    uint32_t done = 1;
    zr_errstack_t *error =
        zr_disk_bitmap_rename(a.name.c_str(), b.name.c_str(), nullptr, nullptr, 1, &done);
    // The text is looked at before the error goes to EXPECT_ZR_CODE, which elsewhere in these
    // tests takes errors that nobody destroys afterwards.
    EXPECT_TRUE(
        dh_test::has_line(error, "Disk bitmaps [" + a.name + "] and [" + b.name + "] both exist."));
    EXPECT_ZR_CODE(error, ZR_ERRSTACK_NO_CODE);
    EXPECT_EQ(done, 0u);
    uint32_t exists = 0;
    // The refused rename must leave the source in place under its old name.
    ASSERT_ZR_OK(zr_disk_bitmap_file_exists(a.name.c_str(), nullptr, nullptr, &exists));
    EXPECT_EQ(exists, 1u);
}

TEST(ZrDiskBitmap, ANameTooLongForItsFilesIsRefused) {
    korvane_test::TempDir dir("disk_bitmap");
    std::string name = dir.file(std::string(520, 'n'));
    zr_disk_bitmap_t *bitmap = nullptr;
    uint32_t created = 0, trimmed = 0;
    uint64_t bytes = 0;
    EXPECT_ZR_CODE(zr_disk_bitmap_open(name.c_str(), N * 8, 0, 0, nullptr, nullptr, &bitmap,
                                       &created, &trimmed, &bytes),
                   ZR_ERRSTACK_NO_CODE);
    // A refused open hands out no bitmap, so there is nothing to close here.
    EXPECT_EQ(bitmap, nullptr);
}

// Counts of the counting run, to compare with what a reboot finds.
TEST(ZrDiskBitmapCrash, AfterAnyCrashTheCountsOpenedAreThoseOfTheRuns) {
    korvane_test::TempDir dir("disk_bitmap_crash");
    ffs::crash_matrix m;
    // Opens with fill 1 and returns the error, since setup and check assert on it while change
    // must tolerate it. The other lambdas hold it by reference, which is fine because the matrix
    // runs before this test returns.
    auto open = [](const std::string &root, zr_disk_bitmap_t **out) {
        uint32_t created = 0, trimmed = 0;
        uint64_t bytes = 0;
        return zr_disk_bitmap_open((root + "/bm").c_str(), N * 8, 1, 0, nullptr, nullptr, out,
                                   &created, &trimmed, &bytes);
    };
    m.setup = [&](const std::string &root) {
        zr_disk_bitmap_t *bitmap = nullptr;
        ASSERT_ZR_OK(open(root, &bitmap));
        zr_memory_bitmap_t *bits = bits_with({5});
        uint64_t grown = 0;
        // Three closed runs with one bit each, so the change step starts from runs and counts that
        // agree.
        for (uint64_t run = 0; run < 3; ++run)
            ASSERT_ZR_OK(zr_disk_bitmap_write(bitmap, bits, run, nullptr, &grown));
        zr_bitmap_destroy(bits);
        ASSERT_ZR_OK(zr_disk_bitmap_close(bitmap, nullptr, nullptr));
    };
    m.change = [&](const std::string &root) {
        zr_disk_bitmap_t *bitmap = nullptr;
        if (zr_errstack_t *e = open(root, &bitmap))
            return zr_errstack_destroy(e);
        uint64_t grown = 0;
        // Writes runs 0, 2, 4 and 6 with three bits each. The first two replace existing runs, the
        // last two grow the bitmap and create runs 3 and 5 from fill bits, so both kinds of change
        // meet a crash.
        for (uint32_t i = 0; i < 4; ++i) {
            zr_memory_bitmap_t *bits = bits_with({i, i + 10, i + 20});
            if (zr_errstack_t *e = zr_disk_bitmap_write(bitmap, bits, i * 2, nullptr, &grown))
                zr_errstack_destroy(e);
            zr_bitmap_destroy(bits);
            // The flush comes in the middle: later crash points then find flushed counts on disk
            // next to runs that have changed since.
            if (i == 1)
                if (zr_errstack_t *e = zr_disk_bitmap_flush(bitmap, nullptr, nullptr))
                    zr_errstack_destroy(e);
        }
        if (zr_errstack_t *e = zr_disk_bitmap_close(bitmap, nullptr, nullptr))
            zr_errstack_destroy(e);
    };
    m.check = [&](const std::string &root, const ffs::crash_point &) {
        zr_disk_bitmap_t *bitmap = nullptr;
        ASSERT_ZR_OK(open(root, &bitmap));
        // The counts are collected before any run is read, because reading a damaged run repairs
        // it and could bring its count into line. What is tested is the state that open alone
        // produced.
        std::vector<uint64_t> opened;
        for (uint64_t run = 0; run < zr_disk_bitmap_get_run_count(bitmap); ++run)
            opened.push_back(zr_disk_bitmap_get_run_bit_count(bitmap, run));
        zr_memory_bitmap_t *bits = zr_bitmap_create(N * 8);
        for (uint64_t run = 0; run < opened.size(); ++run) {
            uint64_t grown = 0;
            ASSERT_ZR_OK(zr_disk_bitmap_read_run(bitmap, bits, run, nullptr, nullptr, &grown));
            // Whether a run kept its old bits, got the new ones or came back as fill bits is left
            // open; the count just has to match the bits read.
            EXPECT_EQ(opened[run], zr_bitmap_count(bits)) << "run " << run;
        }
        zr_bitmap_destroy(bits);
        ASSERT_ZR_OK(zr_disk_bitmap_close(bitmap, nullptr, nullptr));
    };
    ffs::run_crash_matrix(dir.path(), m);
}

} // namespace
