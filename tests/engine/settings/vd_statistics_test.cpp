// Statistics counters, the statistics file, buckets and names.
#include "engine/settings/vd_statistics.h"

#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_iostat.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<uint8_t>;

using record = vd_test::statistics_record;

// Tests the statistics record: its counters, its file and the helpers that map sizes, counts and
// times to counter ids and names. The file tests build an expected image independently with
// image_of, then compare it byte for byte with what the record writes, or store it and load it.
// Loading and writing count their own file access in the same record, so expected values are
// adjusted for that. Negative results, damaged files and invalid ids are observed through captured
// log lines and captured assertions.
bytes_t read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter image leaves no tail of an older file. The stream closes on
// return, which makes the bytes readable for the load that follows.
void write_bytes(const std::string &path, const bytes_t &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// The file image as the layout gives it: little-endian count and values, then the MD5 (from
// OpenSSL) of everything before it.
bytes_t image_of(const std::vector<int64_t> &values) {
    bytes_t out;
    auto n = static_cast<uint32_t>(values.size());
    // Shifting fixes the byte order whatever the host uses: 482 is 0x01E2 and gives E2 01 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    // The cast to unsigned keeps the bit pattern of a negative value, so -5 gives FB followed by
    // seven FF bytes.
    for (int64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    uint8_t digest[16];
    unsigned int length = 0;
    // Hashed before the digest is appended, so it covers the count and the values but not itself.
    EVP_Digest(out.data(), out.size(), digest, &length, EVP_md5(), nullptr);
    out.insert(out.end(), digest, digest + 16);
    return out;
}

zr_rope_t *rope(const std::string &text) {
    return zr_rope_create(text.c_str());
}

// Owns a rope for the length of a scope and frees it even when an ASSERT macro returns early.
// Calls that need the path borrow r and must not destroy it.
struct rope_holder {
    zr_rope_t *r;
    explicit rope_holder(const std::string &text) : r(rope(text)) {}
    ~rope_holder() { zr_rope_destroy(r); }
};

TEST(VdStatistics, ANewRecordAndItsImage) {
    record rec;
    EXPECT_EQ(vd_statistics_count(rec.s), 482u);
    // 4 bytes of count, 482 x 8 bytes of values and 16 bytes of digest make 3876.
    EXPECT_EQ(vd_statistics_serialised_size(rec.s), 3876u);
    EXPECT_FALSE(vd_statistics_is_dirty(rec.s));
    for (uint32_t id = 0; id < VD_STAT_COUNT; ++id)
        ASSERT_EQ(vd_statistics_get(rec.s, id), 0) << id;
    zr_rope_t *image = vd_statistics_serialise(rec.s);
    // Built from pointer and length, because the image is full of zero bytes and a C string
    // comparison would stop at the first.
    EXPECT_EQ(bytes_t(zr_rope_text(image), zr_rope_text(image) + zr_rope_length(image)),
              image_of(std::vector<int64_t>(482, 0)));
    zr_rope_destroy(image);
}

TEST(VdStatistics, WriteAndLoadRoundTripByteExact) {
    korvane_test::TempDir dir;
    rope_holder path(dir.file("statistics.dat"));
    record rec;
    std::vector<int64_t> values(482);
    for (uint32_t id = 0; id < 482; ++id) {
        // Different nonzero values per id, so two swapped counters or a skipped one would change
        // the image. Id 5 carries the single negative value.
        values[id] = id == 5 ? -5 : static_cast<int64_t>(id) * 1000003 + 1;
        vd_statistics_add(rec.s, nullptr, id, values[id]);
    }
    values[VD_STAT_NEGATIVE_COUNT] += 1; // counter 5 went below zero
    EXPECT_TRUE(vd_statistics_is_dirty(rec.s));
    ASSERT_ZR_OK(vd_statistics_write(rec.s, nullptr, path.r));
    EXPECT_FALSE(vd_statistics_is_dirty(rec.s));
    // The write counted itself before the image was made: one open, one write, 8 x 482 bytes.
    values[VD_STAT_OPEN_COUNT] += 1;
    // These adjustments belong to the image on disk too, because the write counts itself before
    // serialising. The 3856 bytes are the values alone, without count and digest.
    values[VD_STAT_WRITE_COUNT] += 1;
    values[VD_STAT_WRITE_BYTES] += 3856;
    bytes_t file = read_file(dir.file("statistics.dat"));
    EXPECT_EQ(file.size(), 3876u);
    EXPECT_EQ(file, image_of(values));
    struct stat st;
    // A nonzero result from stat means that no file of this name exists.
    EXPECT_NE(stat(dir.file("statistics.dat.new").c_str(), &st), 0); // nothing left beside it

    record loaded;
    vd_test::log_capture log;
    ASSERT_ZR_OK(vd_statistics_load(loaded.s, log.log(), path.r));
    EXPECT_FALSE(vd_statistics_is_dirty(loaded.s));
    EXPECT_EQ(log.at(ZR_LOG_WARNING).size(), 0u);
    for (uint32_t id = 0; id < 482; ++id) {
        // Loading adds its own open, one read and the 3876 bytes it read on top of the stored
        // values. Even so the record counts as clean afterwards.
        int64_t extra = id == VD_STAT_OPEN_COUNT || id == VD_STAT_READ_COUNT ? 1
                        : id == VD_STAT_READ_BYTES                           ? 3876
                                                                             : 0;
        ASSERT_EQ(vd_statistics_get(loaded.s, id), values[id] + extra) << id;
    }
    // Takes the load's own counts away again, so the record can be compared with the whole file
    // byte for byte.
    vd_statistics_add3(loaded.s, nullptr, VD_STAT_OPEN_COUNT, -1, VD_STAT_READ_COUNT, -1,
                       VD_STAT_READ_BYTES, -3876);
    zr_rope_t *image = vd_statistics_serialise(loaded.s);
    EXPECT_EQ(bytes_t(zr_rope_text(image), zr_rope_text(image) + zr_rope_length(image)), file);
    zr_rope_destroy(image);
}

TEST(VdStatistics, LoadingFilesWholeShortAndDamaged) {
    std::vector<int64_t> four_hundred(400);
    for (size_t i = 0; i < 400; ++i)
        four_hundred[i] = static_cast<int64_t>(i) + 1;
    std::vector<int64_t> five_hundred(500, 9);
    // Id 490 is kept although the record starts with 482 counters, so its negative value tests the
    // grown part.
    five_hundred[490] = -4; // beyond the 482 counters a record starts with
    bytes_t changed = image_of(std::vector<int64_t>(482, 5));
    // Byte 100 is the lowest byte of counter 12 (4 + 12 x 8), so its value goes from 5 to 4 while
    // the digest stays as it was.
    changed[100] ^= 0x01;
    bytes_t extra = image_of(std::vector<int64_t>(483, 0)); // its count then says 482
    // Changes the count from 483 to 482 while the values stay, leaving a length of 4 + 483 x 8 +
    // 16 = 3884 bytes that the count does not explain.
    extra[0] = 0xE2;
    extra[1] = 0x01;
    {
        // Re-seal it, so that only the count is wrong.
        bytes_t body(extra.begin(), extra.end() - 16);
        uint8_t digest[16];
        unsigned int n = 0;
        // With a matching digest the checksum test passes, and the load has to find the wrong
        // count by comparing it with the length.
        EVP_Digest(body.data(), body.size(), digest, &n, EVP_md5(), nullptr);
        std::copy(digest, digest + 16, extra.end() - 16);
    }
    // 12800 counters make 102420 bytes. The digest is right for the whole image, yet the expected
    // outcome is a checksum mismatch.
    bytes_t huge = image_of(std::vector<int64_t>(12800, 1)); // beyond the read buffer

    struct row {
        const char *what;
        bool exists;
        bytes_t content;
        const char *warning; // the first Warning, or NULL
        bool kept_aside;
        // The number of counters after loading: at least the 482 a record starts with, and more
        // when the file holds more.
        uint32_t count;
        std::vector<std::pair<uint32_t, int64_t>> expect;
    };
    // A reset also drops the load's own counts, hence 0 for the open count in those rows. With 400
    // stored counters the 82 missing ones read 0 and their 656 bytes (82 x 8) are added to
    // VD_STAT_DISK; the read adds 4 + 3200 + 16 = 3220 bytes. With 500 stored, VD_STAT_DISK stays
    // at 9, and the negative value at 490 does not raise the negative count.
    const row rows[] = {
        {"missing",
         false,
         {},
         "The statistics file is missing. Resetting statistics...",
         false,
         482,
         {{VD_STAT_OPEN_COUNT, 0}, {VD_STAT_DISK, 0}}},
        {"15 bytes",
         true,
         bytes_t(15, 0xAB),
         "The statistics file is too small. Resetting statistics...",
         true,
         482,
         {{VD_STAT_OPEN_COUNT, 0}, {VD_STAT_READ_BYTES, 0}}},
        {"one changed byte",
         true,
         changed,
         "Statistics file checksum mismatch. Resetting statistics...",
         true,
         482,
         {{VD_STAT_OPEN_COUNT, 0}, {VD_STAT_READ_COUNT, 0}, {5, 0}}},
        {"n = 400",
         true,
         image_of(four_hundred),
         nullptr,
         false,
         482,
         {{0, 1},
          {399, 400},
          {400, 0},
          {481, 0},
          {VD_STAT_DISK, 58 + 656},
          {VD_STAT_READ_BYTES, 19 + 3220}}},
        {"n = 500",
         true,
         image_of(five_hundred),
         nullptr,
         false,
         500,
         {{0, 9},
          {481, 9},
          {VD_STAT_OPEN_COUNT, 10},
          {VD_STAT_DISK, 9},
          {VD_STAT_NEGATIVE_COUNT, 9}}},
        {"a count that does not fit",
         true,
         extra,
         "The statistics file is damaged: its count of 482 counters does not fit its length of "
         "3884 bytes. Resetting statistics...",
         true,
         482,
         {{VD_STAT_OPEN_COUNT, 0}}},
        {"longer than the read buffer",
         true,
         huge,
         "Statistics file checksum mismatch. Resetting statistics...",
         true,
         482,
         {{VD_STAT_OPEN_COUNT, 0}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new folder per row, so a file kept aside by one row cannot satisfy the check of
        // another.
        korvane_test::TempDir dir;
        std::string file = dir.file("statistics.dat");
        if (r.exists)
            write_bytes(file, r.content);
        rope_holder path(file);
        record rec;
        vd_test::log_capture log;
        // Missing and damaged files still give success. The reset can be seen in the warning and
        // in the zeroed counters, not in the returned error.
        ASSERT_ZR_OK(vd_statistics_load(rec.s, log.log(), path.r));
        std::vector<std::string> warnings = log.at(ZR_LOG_WARNING);
        if (r.warning == nullptr) {
            // The streamed warnings[0] is evaluated only if the check fails, which means the
            // vector is not empty then.
            EXPECT_TRUE(warnings.empty()) << warnings[0];
        } else {
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings[0], r.warning);
        }
        EXPECT_EQ(vd_statistics_count(rec.s), r.count);
        // Holds after a reset as well, so a reset alone does not mark the record as needing a
        // save.
        EXPECT_FALSE(vd_statistics_is_dirty(rec.s));
        for (const auto &[id, value] : r.expect)
            EXPECT_EQ(vd_statistics_get(rec.s, id), value) << id;
        // A damaged file is kept under a name of its own, which the next save leaves alone.
        struct stat st;
        bool aside = stat((file + ".damaged.1").c_str(), &st) == 0;
        EXPECT_EQ(aside, r.kept_aside);
        if (aside) {
            EXPECT_EQ(read_file(file + ".damaged.1"), r.content);
            // Writes a new statistics file at the usual path, after which the copy kept aside must
            // still hold the damaged bytes.
            ASSERT_ZR_OK(vd_statistics_write(rec.s, nullptr, path.r));
            EXPECT_EQ(read_file(file + ".damaged.1"), r.content);
        }
    }
}

TEST(VdStatistics, MoreCountersThanARecordStartsWithAreKeptAndWrittenBack) {
    korvane_test::TempDir dir;
    std::vector<int64_t> values(500, 3);
    values[495] = -2;
    write_bytes(dir.file("statistics.dat"), image_of(values));
    rope_holder path(dir.file("statistics.dat"));
    record rec;
    vd_test::log_capture log;
    ASSERT_ZR_OK(vd_statistics_load(rec.s, log.log(), path.r));
    // The negative stored value of a counter past 481 is reported once, by number.
    std::vector<std::string> info = log.at(ZR_LOG_INFORMATION);
    // An exact count shows that the other 499 positive values were loaded without a message.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "Statistic field (unknown stat 495) has become negative when adding -2; the "
                       "result was -2.");
    // 4 + 500 x 8 + 16: the record keeps the size of the file and does not fall back to 482
    // counters.
    EXPECT_EQ(vd_statistics_serialised_size(rec.s), 4020u);
    ASSERT_ZR_OK(vd_statistics_write(rec.s, nullptr, path.r));
    bytes_t file = read_file(dir.file("statistics.dat"));
    ASSERT_EQ(file.size(), 4020u);
    // One open for the load and one for the write.
    values[VD_STAT_OPEN_COUNT] += 2;
    values[VD_STAT_READ_COUNT] += 1;
    // A read is counted with the full file length of 4020, a write with the values alone, 500 x 8
    // = 4000.
    values[VD_STAT_READ_BYTES] += 4020;
    values[VD_STAT_WRITE_COUNT] += 1;
    values[VD_STAT_WRITE_BYTES] += 4000;
    // The negative count has no adjustment above: a value that was already negative in the file is
    // logged but is not a new crossing.
    EXPECT_EQ(file, image_of(values));
    // Captures the assertion that the next call raises on purpose. Ids from 482 on are written
    // back but cannot be queried, and the refused call returns 0.
    zr_test::assert_capture asserts;
    EXPECT_EQ(vd_statistics_get(rec.s, 495), 0);
    EXPECT_EQ(asserts.only(), "Invalid statistic.");
}

TEST(VdStatistics, NegativeValuesAreReportedOnceAndCountedWhenTheyCross) {
    record rec;
    vd_test::log_capture log;
    vd_statistics_add(rec.s, log.log(), VD_STAT_DATA_BYTES, 3);
    vd_statistics_add(rec.s, log.log(), VD_STAT_DATA_BYTES, -5);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_DATA_BYTES), -2);
    // The last argument is a lower bound for the result, so -2 is returned as 0 while the counter
    // itself stays at -2.
    EXPECT_EQ(vd_statistics_get_max(rec.s, VD_STAT_DATA_BYTES, 0), 0);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_NEGATIVE_COUNT), 1);
    std::vector<std::string> info = log.at(ZR_LOG_INFORMATION);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "Statistic field VD_STAT_DATA_BYTES has become negative when adding -5; the "
                       "result was -2.");
    log.clear();
    // Going from -2 to -3 does not cross zero, so the negative count stays at 1 and nothing is
    // logged.
    vd_statistics_subtract(rec.s, log.log(), VD_STAT_DATA_BYTES, 1);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_DATA_BYTES), -3);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_NEGATIVE_COUNT), 1);
    vd_statistics_add(rec.s, log.log(), VD_STAT_DATA_BYTES, 10);
    // From -3 to 7 and then to -13 is a second crossing. It is counted again, but the log stays
    // empty because this counter has been reported before.
    vd_statistics_add(rec.s, log.log(), VD_STAT_DATA_BYTES, -20);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_NEGATIVE_COUNT), 2);
    EXPECT_TRUE(log.all().empty());

    // Set clips, and says so every time.
    for (int i = 0; i < 2; ++i)
        vd_statistics_set(rec.s, log.log(), VD_STAT_INPUT_BYTES, -7);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_INPUT_BYTES), 0);
    int clipped = 0;
    // Two clipped calls must give two identical messages, unlike the report for a counter that
    // becomes negative.
    for (const std::string &m : log.at(ZR_LOG_INFORMATION))
        clipped += m == "Statistic field VD_STAT_INPUT_BYTES has been clipped to 0 when "
                        "attempting to set it to negative value -7.";
    EXPECT_EQ(clipped, 2);
    // Clipping stores 0, so the counter did not cross below zero and the count remains 2.
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_NEGATIVE_COUNT), 2);
}

TEST(VdStatistics, AddFormsAndTheirChecks) {
    record rec;
    // A list ends at VD_STAT_NONE, whose amount has to be 0.
    vd_stat_entry_t list[] = {{1, 5}, {2, 7}, {VD_STAT_NONE, 0}};
    vd_statistics_add_list(rec.s, nullptr, list);
    // Adding, subtracting and adding again leaves one application of the list, so the expected
    // values check both directions.
    vd_statistics_subtract_list(rec.s, nullptr, list);
    vd_statistics_add_list(rec.s, nullptr, list);
    EXPECT_EQ(vd_statistics_get(rec.s, 1), 5);
    EXPECT_EQ(vd_statistics_get(rec.s, 2), 7);
    zr_array_t *array = zr_array_create(sizeof(vd_stat_entry_t));
    // The same id appears twice, and the two amounts add up to 8 instead of one replacing the
    // other.
    for (vd_stat_entry_t e : {vd_stat_entry_t{3, 4}, vd_stat_entry_t{3, 4}})
        zr_array_append(array, &e);
    vd_statistics_add_array(rec.s, nullptr, array);
    zr_array_destroy(array);
    EXPECT_EQ(vd_statistics_get(rec.s, 3), 8);
    // The arguments are pairs of id and amount: ids 4 to 9 receive 1 to 6. Checking id 9 shows
    // that the last pair is not dropped.
    vd_statistics_add6(rec.s, nullptr, 4, 1, 5, 2, 6, 3, 7, 4, 8, 5, 9, 6);
    EXPECT_EQ(vd_statistics_get(rec.s, 9), 6);

    iostat_t io;
    iostat_initialise(&io);
    iostat_add_open(&io, 2);
    iostat_add_read(&io, 3, 300);
    iostat_add_write(&io, 4, 400);
    iostat_add_alloc_new(&io, 1, 4096);
    // Adds the one named counter together with the totals gathered in "io", each going to its own
    // counter.
    vd_statistics_add_with_io_stat(rec.s, nullptr, VD_STAT_INPUT_BLOBS, 1, &io);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_OPEN_COUNT), 2);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_READ_BYTES), 300);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_WRITE_COUNT), 4);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_ALLOC_BYTES), 4096);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_ALLOC_NEW_COUNT), 1);

    // An invalid id stops a multi-counter add before any amount is added.
    zr_test::assert_capture asserts;
    // Id 10 is valid and comes first, 482 is the first invalid id. Counter 10 staying at 0 shows
    // that ids are checked before anything is added.
    vd_statistics_add2(rec.s, nullptr, 10, 1, 482, 1);
    EXPECT_EQ(asserts.only(), "Invalid statistic.");
    EXPECT_EQ(vd_statistics_get(rec.s, 10), 0);
    asserts.clear();
    // A terminator with a nonzero amount hints at a misplaced entry, so it raises an assertion.
    vd_stat_entry_t bad_end[] = {{1, 5}, {VD_STAT_NONE, 3}};
    vd_statistics_add_list(rec.s, nullptr, bad_end);
    EXPECT_EQ(asserts.only(), "Terminating value should be 0.");

    // A duplicate copies negative values as 0 and is dirty.
    vd_statistics_add(rec.s, nullptr, 11, -9);
    vd_statistics_t *copy = nullptr;
    ASSERT_ZR_OK(vd_statistics_duplicate(&copy, rec.s));
    EXPECT_EQ(vd_statistics_get(copy, 11), 0);
    EXPECT_EQ(vd_statistics_get(copy, 3), 8);
    // The copy has not been saved anywhere itself, so it starts out as changed.
    EXPECT_TRUE(vd_statistics_is_dirty(copy));
    vd_statistics_destroy(copy);
}

TEST(VdStatistics, SaveWhenATrackedCounterMovedAGigabyte) {
    struct row {
        uint32_t id;
        int64_t move;
        bool saves;
    };
    const int64_t step = 1073741824;
    // The limit is inclusive and counts in both directions: a move of exactly 1073741824 saves,
    // one byte less does not. VD_STAT_WRITE_BYTES moves by four times the step without a save, so
    // it is not among the tracked counters.
    const row rows[] = {
        {VD_STAT_DISK, step, true},          {VD_STAT_DISK, step - 1, false},
        {VD_STAT_DISK, -step, true},         {VD_STAT_DISK, -(step - 1), false},
        {VD_STAT_INPUT_BYTES, step, true},   {VD_STAT_DATA_BYTES, step + 5, true},
        {VD_STAT_DELETED_BYTES, step, true}, {VD_STAT_WRITE_BYTES, 4 * step, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.id) + " by " + std::to_string(r.move));
        korvane_test::TempDir dir;
        rope_holder path(dir.file("statistics.dat"));
        record rec;
        vd_statistics_add(rec.s, nullptr, r.id, r.move);
        // Deciding not to save is a success too, which is why the file's existence is checked
        // separately.
        ASSERT_ZR_OK(vd_statistics_save_if_changed(rec.s, nullptr, path.r));
        struct stat st;
        EXPECT_EQ(stat(dir.file("statistics.dat").c_str(), &st) == 0, r.saves);
        // Without a save the record has to stay dirty, or the change would look stored.
        EXPECT_EQ(vd_statistics_is_dirty(rec.s), !r.saves);
    }
}

TEST(VdStatistics, AFailedSaveIsTriedAgainAtTheNextFlush) {
    korvane_test::TempDir dir;
    // The parent folder does not exist yet, which makes the first save fail; the same path works
    // once it has been created.
    rope_holder missing(dir.file("no-such-folder/statistics.dat"));
    record rec;
    vd_statistics_add(rec.s, nullptr, VD_STAT_DISK, 1073741824);
    zr_errstack_t *error = vd_statistics_save_if_changed(rec.s, nullptr, missing.r);
    // Stops the test here if there is no error, because the next lines read from it.
    ASSERT_NE(error, nullptr);
    // The index depth - 1 selects the last line of the stack, the message added by the statistics
    // code itself.
    EXPECT_EQ(std::string(zr_errstack_get_line(error, zr_errstack_get_depth(error) - 1)),
              "Error writing statistics file.");
    EXPECT_ZR_CODE(error, 10007u);
    EXPECT_TRUE(vd_statistics_is_dirty(rec.s));
    // The saved values did not move: the next flush writes, now that the folder is there.
    ASSERT_EQ(mkdir(dir.file("no-such-folder").c_str(), 0700), 0);
    // No counter is changed between the two calls. If the failed attempt had recorded its values
    // as saved, no gigabyte move would be left and this call would write nothing.
    ASSERT_ZR_OK(vd_statistics_save_if_changed(rec.s, nullptr, missing.r));
    EXPECT_FALSE(vd_statistics_is_dirty(rec.s));
    EXPECT_EQ(read_file(dir.file("no-such-folder/statistics.dat")).size(), 3876u);
}

TEST(VdStatistics, Buckets) {
    struct row {
        const char *kind;
        uint64_t in;
        uint64_t out;
    };
    const uint64_t mib = 1048576;
    // A size bucket is the bit length of the whole MiB: 3 MiB + 1 byte has 3 whole MiB, two bits,
    // bucket 2; it stops at 21. Density is the bit length of the number, up to 9. The other kinds
    // return counter ids: 409 plus the size bucket, 455 plus the rounded-down base 2 logarithm up
    // to 7, and 463 plus a time bucket. Time bucket 1 starts at 125000 and the start doubles from
    // there, so bucket 15 starts at 125000 x 2^14 = 2048000000.
    const row rows[] = {
        {"size", 0, 0},
        {"size", mib - 1, 0},
        {"size", mib, 1},
        {"size", 2 * mib - 1, 1},
        {"size", 3 * mib + 1, 2},
        {"size", (512ull << 30) - 1, 19},
        {"size", 512ull << 30, 20},
        {"size", 1ull << 40, 21},
        {"size", UINT64_MAX, 21},
        {"density", 0, 0},
        {"density", 1, 1},
        {"density", 2, 2},
        {"density", 3, 2},
        {"density", 4, 3},
        {"density", 255, 8},
        {"density", 256, 9},
        {"density", 0xFFFFFFFF, 9},
        {"blob size", 0, 409},
        {"blob size", 1ull << 40, 430},
        {"stitch count", 1, 455},
        {"stitch count", 2, 456},
        {"stitch count", 3, 456},
        {"stitch count", 127, 461},
        {"stitch count", 128, 462},
        {"stitch count", 1000000000, 462},
        {"stitch time", 0, 463},
        {"stitch time", 124999, 463},
        {"stitch time", 125000, 464},
        {"stitch time", 249999, 464},
        {"stitch time", 250000, 465},
        {"stitch time", 2047999999, 477},
        {"stitch time", 2048000000, 478},
        {"stitch time", UINT64_MAX, 478},
    };
    for (const row &r : rows) {
        std::string k = r.kind;
        // Chosen by the row's text. A kind that is not spelled like one of the first four falls
        // through to the stitch time helper.
        uint64_t got = k == "size"      ? vd_statistics_size_bucket(r.in)
                       : k == "density" ? vd_statistics_density_bucket(static_cast<uint32_t>(r.in))
                       : k == "blob size"    ? vd_statistics_blob_size_index(r.in)
                       : k == "stitch count" ? vd_statistics_stitch_count_index(r.in)
                                             : vd_statistics_stitch_time_index(r.in);
        EXPECT_EQ(got, r.out) << k << " " << r.in;
    }
    struct bounds_row {
        bool time;
        uint32_t bucket;
        // Both ends are inclusive. The end of one bucket is one below the start of the next, and
        // the last bucket runs to UINT64_MAX.
        uint64_t low, high;
    };
    const bounds_row bounds[] = {
        {false, 0, 1, 1},
        {false, 1, 2, 3},
        {false, 6, 64, 127},
        {false, 7, 128, UINT64_MAX},
        {true, 0, 0, 124999},
        {true, 1, 125000, 249999},
        {true, 14, 1024000000, 2047999999},
        {true, 15, 2048000000, UINT64_MAX},
    };
    for (const bounds_row &b : bounds) {
        // Starts at 1 so that the lower bound 0 of the first time bucket has to be written by the
        // call.
        uint64_t low = 1, high = 1;
        if (b.time)
            vd_statistics_stitch_time_bounds(b.bucket, &low, &high);
        else
            vd_statistics_stitch_count_bounds(b.bucket, &low, &high);
        EXPECT_EQ(low, b.low) << b.time << " " << b.bucket;
        EXPECT_EQ(high, b.high) << b.time << " " << b.bucket;
    }
    zr_test::assert_capture asserts;
    // A count of zero has no bucket, as the first one starts at 1.
    vd_statistics_stitch_count_index(0);
    EXPECT_EQ(asserts.only(), "Invalid count.");
    asserts.clear();
    uint64_t low, high;
    // There are 8 count buckets and 16 time buckets, so 8 and 16 are the first numbers past the
    // end. Each call must raise one assertion.
    vd_statistics_stitch_count_bounds(8, &low, &high);
    vd_statistics_stitch_time_bounds(16, &low, &high);
    EXPECT_EQ(asserts.count(), 2u);
    EXPECT_EQ(asserts.message(1), "Invalid bucket number.");
}

TEST(VdStatistics, FragmentationGoesInAndOut) {
    record rec;
    const uint64_t size = 3 * 1048576 + 1; // 4 MiB rounded up, 20 clusters: density 5
    vd_statistics_add_fragmentation(rec.s, nullptr, size, 20);
    // The size has 3 whole MiB, bucket 2, and density 5 has three bits, bucket 3. With ten density
    // cells per size the id is 178 + 2 x 10 + 3 = 201.
    EXPECT_EQ(vd_statistics_get(rec.s, 201), 1); // [2][3]
    // The summary for density bucket 3 grows by the rounded-up size, 4, and not by 1.
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_FRAGMENTATION_SUMMARY + 3), 4);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 20);
    // Must be given the same size and cluster count as the add, since both decide which cells are
    // reduced.
    vd_statistics_remove_fragmentation(rec.s, nullptr, size, 20);
    for (uint32_t id : {201u, VD_STAT_FRAGMENTATION_SUMMARY + 3,
                        uint32_t{VD_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT}})
        EXPECT_EQ(vd_statistics_get(rec.s, id), 0) << id;
    // A size of zero would be a divisor in the density, so it is treated separately and lands in
    // cell [0][0]. The summary grows by the size, which is 0.
    vd_statistics_add_fragmentation(rec.s, nullptr, 0, 7); // an empty BLOB: density 0
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_FRAGMENTATION), 1);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_FRAGMENTATION_SUMMARY), 0);
    vd_statistics_remove_fragmentation(rec.s, nullptr, 0, 7);
    EXPECT_EQ(vd_statistics_get(rec.s, VD_STAT_FRAGMENTATION), 0);
}

TEST(VdStatistics, RenderedNames) {
    struct row {
        uint32_t id;
        const char *name; // NULL: none
    };
    // The indexed names follow the id layout: 178 + 21 x 10 + 9 = 397 is the last fragmentation
    // cell. The name VD_STAT_BLOB_STITCH_COUNT occurs with an index for 455 to 462 and without one
    // for 479.
    const row rows[] = {
        {0, "VD_STAT_INPUT_BYTES"},
        {177, "VD_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT"},
        {178, "VD_STAT_FRAGMENTATION[0][0]"},
        {200, "VD_STAT_FRAGMENTATION[2][2]"},
        {397, "VD_STAT_FRAGMENTATION[21][9]"},
        {398, "VD_STAT_FRAGMENTATION_SUMMARY[0]"},
        {408, "VD_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT"},
        {410, "VD_STAT_BLOB_SIZE[1]"},
        {455, "VD_STAT_BLOB_STITCH_COUNT[0]"},
        {462, "VD_STAT_BLOB_STITCH_COUNT[7]"},
        {478, "VD_STAT_BLOB_STITCH_TIME[15]"},
        {479, "VD_STAT_BLOB_STITCH_COUNT"},
        {481, "VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT"},
        {482, nullptr},
        {100000, nullptr},
    };
    for (const row &r : rows) {
        char name[VD_STAT_NAME_SIZE] = "";
        EXPECT_EQ(vd_statistics_get_name(r.id, name), r.name != nullptr) << r.id;
        // A null buffer is allowed and turns the call into a question whether the id has a name.
        EXPECT_EQ(vd_statistics_get_name(r.id, nullptr), r.name != nullptr) << r.id;
        if (r.name != nullptr) {
            EXPECT_STREQ(name, r.name);
            // Looking up a rendered name must lead back to the same id, index included.
            EXPECT_EQ(vd_statistics_find_by_name(r.name), r.id);
        }
    }
    // Lookup ignores letter case, and the name without an index finds the single counter 479, not
    // the first bucket at 455.
    EXPECT_EQ(vd_statistics_find_by_name("vd_stat_blob_stitch_count"), 479u);
    EXPECT_EQ(vd_statistics_find_by_name("vd_stat_fragmentation[2][3]"), 201u);
    // An unknown name gives 482, one past the last valid id, so callers have to compare before
    // using the result as an id.
    EXPECT_EQ(vd_statistics_find_by_name("VD_STAT_NOTHING"), 482u);
    EXPECT_EQ(vd_statistics_max_name_length(),
              std::string("VD_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT").size());
    // The table ends where the counters end, rows in order.
    EXPECT_EQ(vd_stat_descriptors[VD_STAT_DESCRIPTOR_ROWS].first, 482u);
    // The end marker is included by "<=". Strictly rising first ids mean that no descriptor row
    // covers an empty range.
    for (uint32_t r = 1; r <= VD_STAT_DESCRIPTOR_ROWS; ++r)
        EXPECT_LT(vd_stat_descriptors[r - 1].first, vd_stat_descriptors[r].first);
}

} // namespace
