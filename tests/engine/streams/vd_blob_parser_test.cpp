// The BLOB parser over unfiltered streams and over tar and cpio archives made in the test, fed
// whole, byte by byte and in random pieces: what it hands out rebuilds the input, and the data
// blocklets do not depend on the archives' headers.
#include "engine/streams/vd_blob_parser.h"

#include "filters/signature/signature.h"
#include "filters/stream/vd_master_filter.h"
#include "tests/engine/streams/blob_parser_harness.h"
#include "tests/engine/streams/blocklets_test_support.h"
#include "tests/filters/stream/archive_test_support.h"
#include "tests/support/rig.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using blob_parser_harness::mini_store;
using blob_parser_harness::parse;
using blob_parser_harness::random_writes;
using blob_parser_harness::result;

// The built-in filters started, the master filters reading the settings, and settings with
// small blocklets so that small streams give many.
class VdBlobParserStreams : public ::testing::Test {
protected:
    // The test framework builds the fixture before it calls this, so the filters member already
    // exists when the settings reader is installed. The parser is created last, from settings that
    // already hold the small lengths; a length changed after that point would leave the tests with
    // a parser made from other values.
    void SetUp() override {
        vd_master_filter_set_settings_reader(vd_settings_get);
        settings = vd_settings_create();
        vd_settings_set(settings, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 1024);
        vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 2048);
        vd_settings_set(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 4096);
        vd_settings_set(settings, VD_SETTING_MINIMUM_FILTER_BLOCKLET_LENGTH, 512);
        parser = vd_settings_create_parser(settings);
    }
    // Takes down in the reverse order of SetUp: the parser goes before the settings it was made
    // from. The reader is set outside the fixture object, so it is put back to null here rather
    // than left in place for the next test. The archive fixture has no TearDown of its own and
    // relies on this one.
    void TearDown() override {
        blocklet_parser_destroy(parser);
        vd_settings_destroy(settings);
        vd_master_filter_set_settings_reader(nullptr);
    }
    stream_filter_test::package filters;
    vd_settings_t *settings = nullptr;
    blocklet_parser_t *parser = nullptr;
};

// Joins the data blocklets in the order they were handed out. Meta-data is left out, so the
// outcome equals the input only when nothing was cut out of the stream.
std::vector<uint8_t> concatenated(const result &r) {
    std::vector<uint8_t> out;
    for (const auto &d : r.data)
        out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    return out;
}

struct feed {
    const char *name;
    blob_parser_harness::writes_t writes;
    // Handed to parse as its last argument: true runs a cycle per write, false lets the writes
    // fill the buffer first.
    bool every_write;
};

TEST_F(VdBlobParserStreams, UnfilteredBlockletsDoNotDependOnTheWrites) {
    // The stream is 400,000 seeded bytes followed by 2,000 copies of a 44-byte line, 488,000 bytes
    // in all, so the cuts are compared over both irregular and strongly repetitive input.
    std::vector<uint8_t> stream = blocklets_test::seeded_bytes(400000, 40);
    const std::string text = "a line of text that repeats itself a little\n";
    for (size_t i = 0; i < 2000; ++i)
        stream.insert(stream.end(), text.begin(), text.end());
    // Tiny writes make a cycle of nearly every byte: over the first stretch only.
    const std::vector<uint8_t> head(stream.begin(), stream.begin() + 30000);
    const struct {
        feed f;
        const std::vector<uint8_t> *input;
    } rows[] = {
        {{"whole", blob_parser_harness::whole(), true}, &stream},
        {{"random writes, a cycle per write", random_writes(3000, 1), true}, &stream},
        {{"random writes filling the buffer", random_writes(20000, 2), false}, &stream},
        {{"writes of 7 bytes", blob_parser_harness::fixed(7), true}, &head},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.f.name);
        const std::vector<uint8_t> &input = *row.input;
        // The expected cuts come from the same blocklet parser run over the input without any
        // writes involved, so a cut that moves with the size of a write shows up as a difference.
        // They are worked out per row because the last row uses the shorter input.
        const std::vector<blocklets_test::cut> expected = blocklets_test::reference(parser, input);
        result r = parse(settings, parser, VD_BLOB_PARSER_UNFILTERED, input, row.f.writes, nullptr,
                         row.f.every_write);
        ASSERT_EQ(r.failure, "");
        EXPECT_TRUE(r.meta_data.empty());
        EXPECT_EQ(concatenated(r), input);
        // The counts must agree before the loop, which indexes the parsed blocklets by the
        // position of the expected ones.
        ASSERT_EQ(r.data.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto &d = r.data[i];
            ASSERT_EQ(d.length, expected[i].length) << i;
            // The string is built from a range, not from a C string, so a zero byte within a hash
            // does not end it early.
            EXPECT_EQ(d.hash, std::string(expected[i].hash.begin(), expected[i].hash.end())) << i;
            // Equality, not a bit test: no other flag may be set on an unfiltered blocklet.
            EXPECT_EQ(d.flags, VD_PARSED_BLOCKLET_SKIPPED_FILTER);
            EXPECT_EQ(d.unfiltered, d.length);
        }
        EXPECT_EQ(r.length, input.size());
        EXPECT_EQ(r.filter_type, VD_BLOB_PARSER_UNFILTERED);
    }
}

// A tree of files large enough for several blocklets each, and the archives of it.
class VdBlobParserArchives : public VdBlobParserStreams {
protected:
    void SetUp() override {
        // The framework calls just the most derived SetUp, so without this call there would be no
        // settings and no parser.
        VdBlobParserStreams::SetUp();
        const std::string root = dir.file("tree");
        auto r = korvane_test::run_process({"/bin/mkdir", "-p", root + "/sub"});
        // A fatal failure in SetUp keeps the test body from running, so no archive is made of a
        // missing tree.
        ASSERT_EQ(r.status, 0) << r.err;
        // Tar pads file data to 512-byte blocks, and the sizes cover the edges: 1 byte needs 511
        // bytes of padding, 511 needs one, and 4096 is exactly eight blocks and needs none. With
        // blocklets of at most 4096 bytes, the 70,000 bytes of sub/d need at least 18.
        const std::pair<const char *, size_t> files[] = {
            {"a", 30000}, {"b", 1}, {"c", 511}, {"sub/d", 70000}, {"sub/e", 12345}, {"f", 4096}};
        uint32_t seed = 7;
        for (const auto &[name, size] : files) {
            // Each file gets its own seed, 7 to 12, so the contents differ between files yet are
            // the same on every run.
            std::vector<uint8_t> bytes = blocklets_test::seeded_bytes(size, seed++);
            // The stream is a temporary, closed at the end of the statement, so the bytes are
            // written out before an archive command reads the file.
            std::ofstream(root + "/" + name, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    std::vector<uint8_t> archive(const std::string &name, const std::string &command) {
        return stream_filter_test::make_archive(dir, name, command);
    }
    korvane_test::TempDir dir;
};

TEST_F(VdBlobParserArchives, FilteredArchivesRebuildByteForByte) {
    // The pax option with := puts a comment record in an extended header for each member, which
    // gives the posix archive more header blocks than the ustar one. The newc listing is sorted
    // because find returns names in whatever order the directory gives them.
    const struct {
        const char *name;
        std::string command;
    } archives[] = {
        {"ustar", "tar --format=ustar -cf - ."},
        {"posix", "tar --format=posix --pax-option=comment:=each -cf - ."},
        {"newc", "find . | sort | cpio -o -H newc --quiet"},
    };
    const feed feeds[] = {
        {"whole", blob_parser_harness::whole(), true},
        {"random pieces", random_writes(5000, 3), true},
        {"random pieces filling the buffer", random_writes(2000, 4), false},
    };
    for (const auto &a : archives) {
        SCOPED_TRACE(a.name);
        const std::vector<uint8_t> stream = archive(a.name, a.command);
        // The files hold 116,953 bytes, so an archive that really contains them passes this. It
        // stops a failed command from giving a tiny stream, and it covers the 8,000 bytes taken
        // from the front below.
        ASSERT_GT(stream.size(), 100000u);
        for (const feed &f : feeds) {
            SCOPED_TRACE(f.name);
            result r = parse(settings, parser, 3, stream, f.writes, nullptr, f.every_write);
            ASSERT_EQ(r.failure, "");
            EXPECT_TRUE(r.rebuilt_ok);
            EXPECT_FALSE(r.meta_data.empty());
            EXPECT_NE(r.filter_type, VD_BLOB_PARSER_UNFILTERED);
            EXPECT_EQ(r.length, stream.size());
            // Each input byte must be counted once, either as meta-data or as part of a data
            // blocklet; a gap or an overlap between the two would change the sum.
            uint64_t input = r.meta_data_input;
            for (const auto &d : r.data) {
                input += d.length;
                EXPECT_EQ(d.flags & VD_PARSED_BLOCKLET_SKIPPED_FILTER, 0u);
            }
            EXPECT_EQ(input, stream.size()); // reported-again meta-data counted once
        }
        // One byte at a time, no magic lies wholly in a piece: nothing is cut out.
        const std::vector<uint8_t> head(stream.begin(), stream.begin() + 8000);
        result r = parse(settings, parser, 3, head, blob_parser_harness::fixed(1), nullptr, true);
        ASSERT_EQ(r.failure, "");
        EXPECT_TRUE(r.rebuilt_ok);
        EXPECT_TRUE(r.meta_data.empty());
        EXPECT_EQ(concatenated(r), head);
    }
}

// The share of b's data bytes whose blocklets a holds as well (hashes counted as a multiset).
double shared_data(const result &a, const result &b) {
    std::map<std::string, int> held;
    for (const auto &d : a.data)
        held[d.hash] += 1;
    uint64_t shared = 0, all = 0;
    for (const auto &d : b.data) {
        all += d.length;
        // A hash that a lacks starts at 0 and only goes down, so it never counts. If a holds a
        // blocklet once and b holds it twice, the first finds 1 and is shared, the second finds 0
        // and is not.
        if (held[d.hash]-- > 0)
            shared += d.length;
    }
    // Without data the answer is 0, so an empty parse fails the thresholds instead of passing
    // them.
    return all == 0 ? 0 : double(shared) / double(all);
}

TEST_F(VdBlobParserArchives, HeadersThatDifferLeaveTheDataBlockletsAlone) {
    const struct {
        const char *format;
        double least_shared, least_ratio;
    } formats[] = {
        {"ustar", 1.0, 1.8},
        {"posix", 0.9, 1.6}, // 'x' records of other lengths change the padding after them
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.format);
        const std::string tar = std::string("tar --format=") + f.format;
        const std::vector<uint8_t> first =
            archive(std::string(f.format) + "1",
                    tar + " --mtime=@1000000000 --owner=1:1 --group=1:1 -cf - .");
        const std::vector<uint8_t> second =
            archive(std::string(f.format) + "2",
                    tar + " --mtime=@1700000000 --owner=4321:4321 --group=99:99 -cf - .");
        // Guards the premise: identical archives would share everything and prove nothing about
        // headers.
        ASSERT_NE(first, second);
        // The two archives are cut into pieces with different seeds, so the sharing has to hold
        // across different writes as well as different headers.
        result a = parse(settings, parser, 3, first, random_writes(6000, 5));
        result b = parse(settings, parser, 3, second, random_writes(6000, 6));
        ASSERT_TRUE(a.rebuilt_ok);
        ASSERT_TRUE(b.rebuilt_ok);
        EXPECT_GE(shared_data(a, b), f.least_shared);
        mini_store store;
        store.store(a);
        const size_t after_first = store.distinct();
        store.store(b);
        // Only the ustar row asks for full sharing. There each new entry in the store must be
        // meta-data of the second archive; in the posix row some data blocklets may be new too, so
        // no such bound is set.
        if (f.least_shared == 1.0) { // nothing new but meta-data
            EXPECT_LE(store.distinct() - after_first, b.meta_data.size());
        }
        EXPECT_GE(store.ratio(), f.least_ratio);

        printf("%s: deduplication ratio %.3f (%.3f compressed)\n", f.format, store.ratio(),
               store.compressed_ratio());
    }
}

} // namespace
