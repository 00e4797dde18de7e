// Stitching segments of stored BLOBs into a new BLOB on a small pool, read back through the local
// retrieve stream: whole sources by reference, segments cutting data, pattern and filtered
// blocklets, deferral and its limits, protection of deferred sources, corrupt sources and the
// refusals.
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_delete.h"
#include "engine/settings/vd_statistics.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_retrieve_parsed.h"
#include "engine/streams/vd_retrieve_queue.h"
#include "engine/streams/vd_store_stream.h"
#include "tests/engine/streams/vd_store_stream_pool.h"
#include "tests/filters/stream/archive_test_support.h"
#include "utility/core/zr_array.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

namespace {

using korvane_test::store_stream_pool;
using korvane_test::stream_bytes;
using zr_test::stack_lines;

// A test's own record of a BLOB: the bytes a read should give and the tag that finds it in the
// pool. BLOBs filed by hand to be refused carry a tag but leave bytes empty, so no expected result
// can be worked out from them.
struct source {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> tag;
};

// A source stored through a store stream of the filter type.
source stored(store_stream_pool &p, std::vector<uint8_t> bytes, uint8_t filter_type = 1) {
    // The bytes are moved in and kept, because later checks compare read-back data against this
    // copy. The tag stays empty until end() sizes and fills it.
    source out{std::move(bytes), {}};
    const vd_store_format_t format{filter_type, 0};
    // For filter type 1 these are the options store_stream_pool::create passes when data checking
    // is off; another filter type clears the fifth one.
    const vd_store_options_t options{0, 0, 0, 0, filter_type == 1 ? 1u : 0u, 1, 1};
    vd_store_stream_t *s = nullptr;
    EXPECT_ZR_OK(vd_store_stream_create(p.session(), p.log.log(), &format, &options, nullptr, &s));
    zr_errstack_t *e = nullptr;
    // Writes go in pieces of at most 50000 bytes and stop at the first error, so 60000 bytes go in
    // as 50000 and then 10000. The error is not tested here but passed to end(), which cancels
    // instead of finishing and destroys the stream in both cases.
    for (size_t at = 0; e == nullptr && at < out.bytes.size(); at += 50000)
        e = vd_store_stream_write(s, p.log.log(), out.bytes.data() + at,
                                  uint32_t(std::min<size_t>(50000, out.bytes.size() - at)), 0);
    EXPECT_ZR_OK(p.end(s, e, &out.tag));
    return out;
}

// Turns raw tag bytes into the engine's tag structure, which the segment, delete and tag-to-text
// calls take; the retrieve calls take the raw bytes instead.
vd_blob_tag_t tag_of(const std::vector<uint8_t> &bytes) {
    vd_blob_tag_t t{};
    vd_blob_tag_initialise(&t, bytes.data(), uint32_t(bytes.size()));
    return t;
}

// One piece of a new BLOB: bytes written, or a segment of a source.
struct piece {
    const source *from; // null: the bytes
    // Counted in the source's unfiltered bytes, the ones a read returns. Neither this nor the
    // length is used when the piece carries its own bytes.
    uint64_t offset;
    uint64_t length; // 0: to the end of the source
    std::vector<uint8_t> bytes;
};

// Builds by plain copying what the new BLOB must read back as, independently of the engine.
// Segments must lie within their source, since nothing is checked here; the tests therefore call
// it only for pieces that are meant to be stored.
std::vector<uint8_t> expected_of(const std::vector<piece> &pieces) {
    std::vector<uint8_t> out;
    for (const piece &x : pieces) {
        if (x.from == nullptr) {
            out.insert(out.end(), x.bytes.begin(), x.bytes.end());
            continue;
        }
        // A zero length is resolved as the engine is expected to do it: offset 12345 in a source
        // of 60000 bytes gives 47655 bytes.
        const uint64_t n = x.length != 0 ? x.length : x.from->bytes.size() - x.offset;
        out.insert(out.end(), x.from->bytes.begin() + x.offset,
                   x.from->bytes.begin() + x.offset + n);
    }
    return out;
}

// Writes the pieces into a new stream, checking what each segment reports.
zr_errstack_t *write_pieces(store_stream_pool &p, vd_store_stream_t *s,
                            const std::vector<piece> &pieces, uint32_t allow_corrupt = 0,
                            uint32_t *corrupt_seen = nullptr) {
    // Pieces go in strictly in order, and the first error ends the loop and passes to the caller
    // together with the stream, which is neither cancelled nor destroyed here. The allow_corrupt
    // value applies to each segment of the call.
    for (const piece &x : pieces) {
        zr_errstack_t *e = nullptr;
        if (x.from == nullptr) {
            e = vd_store_stream_write(s, p.log.log(), x.bytes.data(), uint32_t(x.bytes.size()), 0);
        } else {
            const vd_blob_tag_t t = tag_of(x.from->tag);
            uint64_t bytes = 0;
            uint32_t corrupt = 0;
            e = vd_store_stream_write_blob_segment(s, p.log.log(), &t, allow_corrupt, x.offset,
                                                   x.length, &bytes, &corrupt);
            // The reported length is compared only after success. For a refused segment the
            // expected value may be meaningless: with an offset past the end, the unsigned
            // subtraction would wrap.
            if (e == nullptr) {
                EXPECT_EQ(bytes, x.length != 0 ? x.length : x.from->bytes.size() - x.offset);
            }
            // Gathered before the error is returned, so a segment refused because its source is
            // corrupt still reports the flag. It is only ever ORed in, so the caller must start
            // from zero.
            if (corrupt_seen != nullptr)
                *corrupt_seen |= corrupt;
        }
        if (e != nullptr)
            return e;
    }
    return nullptr;
}

// Builds a small tree and archives it with tar. It may run twice in one directory, as happens when
// a test makes sources for two pools: mkdir -p accepts existing directories and the files are
// overwritten with the same bytes.
std::vector<uint8_t> tar_archive(korvane_test::TempDir &dir) {
    const std::string root = dir.file("tree");
    auto r = korvane_test::run_process({"/bin/mkdir", "-p", root + "/sub"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The sizes vary the padding tar adds to fill 512-byte blocks: 511 bytes need one byte, 1 byte
    // needs 511, and 4096 bytes need none.
    const std::pair<const char *, size_t> files[] = {
        {"a", 30000}, {"b", 1}, {"c", 511}, {"sub/d", 70000}, {"sub/e", 12345}, {"f", 4096}};
    // Each file gets its own seed, 40 to 45, so the members do not simply repeat one another's
    // content.
    uint32_t seed = 40;
    for (const auto &[name, size] : files) {
        const std::vector<uint8_t> bytes = stream_bytes(size, seed++);
        std::ofstream(root + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    return stream_filter_test::make_archive(dir, "a.tar", "tar --format=ustar -cf - .");
}

// Holds the three kinds of source the tests cut from. Their tags mean something only in the pool
// that stored them, so each test calls make_sources on its own pool before using them, and calls
// it again for a further pool.
class VdStoreStreamStitch : public ::testing::Test {
protected:
    // Fills the three members, replacing what an earlier pool left there. With blocklets of at
    // most 4096 bytes, the 60000 plain bytes need at least fifteen, so segments can start, end and
    // run across many of them.
    void make_sources(store_stream_pool &p) {
        plain = stored(p, stream_bytes(60000, 11));
        std::vector<uint8_t> b = stream_bytes(9000, 12);
        // The repeated byte fills offsets 9000 to 29480 of a 36480-byte source. The run is five
        // times the longest blocklet, with mixed data on both sides, so segments can enter it from
        // the front or start inside it.
        b.insert(b.end(), 5 * 4096, 0x61); // whole pattern blocklets
        const std::vector<uint8_t> tail = stream_bytes(7000, 13);
        b.insert(b.end(), tail.begin(), tail.end());
        patterned = stored(p, b);
        filtered = stored(p, tar_archive(dir), 3);
        // The archive's headers went into meta-data blocklets.
        vd_retrieve_parsed_t *r = nullptr;
        EXPECT_ZR_OK(vd_retrieve_parsed_open(p.session(), filtered.tag.data(),
                                             uint32_t(filtered.tag.size()), VD_RETRIEVE_PLAIN, 1,
                                             &r, nullptr));
        // Without this check the archive cases could pass on a BLOB that was never filtered, and
        // would then show nothing about meta-data blocklets.
        EXPECT_TRUE(vd_retrieve_parsed_test_blob_flag(r, VD_BLOB_FLAG_FILTERED));
        vd_retrieve_parsed_destroy(r);
    }
    // Reads the pool's running counter. Making sources and earlier loop rounds may already have
    // raised it, so tests take a reading first and compare differences.
    uint64_t statistic(store_stream_pool &p, uint32_t id) {
        return uint64_t(vd_statistics_get(vd_vollerand_get_statistics(p.pool), id));
    }
    korvane_test::TempDir dir;
    source plain, patterned, filtered;
};

// Offset 0 and length 0 name the whole source, and nothing is written before it, so its blocklets
// can be listed again as they are. This is shown for plain, pattern and filtered sources by the
// counters, by the tag and by reading back.
TEST_F(VdStoreStreamStitch, AWholeSourceAtTheStartIsStoredByReferenceReadingNoBlockletData) {
    store_stream_pool p;
    make_sources(p);
    for (const source *src : {&plain, &patterned, &filtered}) {
        vd_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(p.create(&s));
        // Read afresh for each source, because the counter carries on from the rounds before.
        const uint64_t opens = statistic(p, VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT);
        ASSERT_ZR_OK(write_pieces(p, s, {{src, 0, 0, {}}}));
        std::vector<uint8_t> tag(p.tag_width());
        // A stitch may be waiting until the tag is asked for. Asking here makes sure it has been
        // applied before the counters are checked, and while the stream still exists: end()
        // destroys it, so source_body_reads could not be read afterwards.
        ASSERT_ZR_OK(vd_store_stream_tag(s, p.log.log(), tag.data()));
        EXPECT_EQ(s->source_body_reads, 0u);
        EXPECT_EQ(statistic(p, VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens + 1);
        // This overwrites the tag fetched above with the one the finish returns, so the comparison
        // below is against the finished BLOB. The archive's tag must match too, although this
        // stream was created with filter type 1.
        ASSERT_ZR_OK(p.end(s, nullptr, &tag));
        // The same blocklets in the same order: the same hash of hashes.
        EXPECT_EQ(tag, src->tag);
        std::vector<uint8_t> back;
        ASSERT_ZR_OK(p.read(tag, &back));
        EXPECT_TRUE(back == src->bytes);
    }
}

// Each case puts its segments between two runs of written bytes, so the joins on both sides are
// tested as well as the segment. The same cases run with deferral and without, and both must give
// the same bytes.
TEST_F(VdStoreStreamStitch, SegmentsReadBackAsExactlyTheirSourceSlices) {
    const std::vector<uint8_t> before = stream_bytes(3001, 31), after = stream_bytes(2002, 32);
    // Deferred until the tag, and stitched at once.
    for (int64_t count : {256, 0}) {
        // The deferral count is a setting given when the pool is created, so each value needs a
        // pool and sources of its own.
        store_stream_pool p({{VD_SETTING_DEFERRED_BLOB_STITCH_COUNT, count}});
        make_sources(p);
        // The archive's size is tar's to decide, so the long segment is derived from it: it starts
        // at 300, inside the first 512-byte header, and stops 600 bytes before the end.
        const uint64_t tar = filtered.bytes.size();
        // With the repeated run at 9000 to 29480, the cutting case covers 13196 to 25484 and so
        // starts and ends within it. The ending case covers 500 to 9700 and stops 700 bytes into
        // it. The interleaved case returns to its first source after the second, so segments must
        // keep the order of writing and not be grouped by source.
        const struct {
            const char *what;
            std::vector<piece> segments;
        } cases[] = {
            {"inside one blocklet", {{&plain, 1000, 100, {}}}},
            {"across many blocklets", {{&plain, 777, 40000, {}}}},
            {"to the end of the source", {{&plain, 12345, 0, {}}}},
            {"cutting into a pattern blocklet", {{&patterned, 9000 + 4096 + 100, 3 * 4096, {}}}},
            {"ending inside a pattern blocklet", {{&patterned, 500, 9000 + 200, {}}}},
            {"of an archive, across its headers", {{&filtered, 300, tar - 900, {}}}},
            {"of an archive, inside a member", {{&filtered, 40000, 20000, {}}}},
            {"two sources interleaved",
             {{&plain, 5, 7000, {}}, {&patterned, 8000, 4000, {}}, {&plain, 30000, 100, {}}}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", deferred stitches " << count);
            std::vector<piece> pieces{{nullptr, 0, 0, before}};
            pieces.insert(pieces.end(), c.segments.begin(), c.segments.end());
            pieces.push_back({nullptr, 0, 0, after});
            vd_store_stream_t *s = nullptr;
            ASSERT_ZR_OK(p.create(&s));
            std::vector<uint8_t> tag, back;
            // An error from the writes goes straight into end(), which cancels and destroys the
            // stream, so a failing case does not leave one open in the pool.
            ASSERT_ZR_OK(p.end(s, write_pieces(p, s, pieces), &tag));
            ASSERT_ZR_OK(p.read(tag, &back));
            const std::vector<uint8_t> expected = expected_of(pieces);
            // Only the sizes are printed on a mismatch; comparing with EXPECT_EQ would have gtest
            // print the vectors' contents.
            EXPECT_TRUE(back == expected) << back.size() << " of " << expected.size();
        }
    }
}

// Refusals that depend on the segment's range or the source's flag. With a deferral count of 0 the
// stitch is done during the segment call, so the error comes back from that call and not from a
// later tag or finish.
TEST_F(VdStoreStreamStitch, SegmentsOutsideTheSourceOrOfACorruptSourceFailTheStore) {
    store_stream_pool p({{VD_SETTING_DEFERRED_BLOB_STITCH_COUNT, 0}});
    make_sources(p);
    source corrupt = stored(p, stream_bytes(20000, 77));
    {
        vd_retrieve_parsed_t *r = nullptr;
        ASSERT_ZR_OK(vd_retrieve_parsed_open(p.session(), corrupt.tag.data(),
                                             uint32_t(corrupt.tag.size()), VD_RETRIEVE_PLAIN, 1, &r,
                                             nullptr));
        // Only the BLOB's flag is changed; its blocklets stay intact. That is why the allowed case
        // can still expect the exact bytes back.
        ASSERT_ZR_OK(
            vd_retrieve_parsed_set_blob_flag(r, nullptr, VD_BLOB_FLAG_POSSIBLY_CORRUPT, true));
        vd_retrieve_parsed_destroy(r);
    }
    const uint64_t n = plain.bytes.size();
    // With 60000 source bytes, the first case ends at 60001, one byte too far, and the second
    // starts there. In the third, 10 plus UINT64_MAX - 5 wraps to 4, which a check that simply
    // added the two would take for a valid end.
    const struct {
        const char *what;
        piece segment;
        uint32_t allow_corrupt;
        uint32_t code; // 0: stored
        const char *line;
    } cases[] = {
        {"past the end",
         {&plain, n - 10, 11, {}},
         0,
         8,
         "The requested segment is not in the source BLOB."},
        {"starting past the end",
         {&plain, n + 1, 0, {}},
         0,
         8,
         "The requested segment is not in the source BLOB."},
        {"wrapping around",
         {&plain, 10, UINT64_MAX - 5, {}},
         0,
         8,
         "The requested segment is not in the source BLOB."},
        {"a corrupt source", {&corrupt, 100, 5000, {}}, 0, 6, "Source BLOB is corrupt."},
        {"a corrupt source allowed", {&corrupt, 100, 5000, {}}, 1, 0, ""},
    };
    const std::vector<uint8_t> before = stream_bytes(1000, 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vd_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(p.create(&s));
        uint32_t seen = 0;
        // Bytes are written first, so a refused segment meets a stream that already holds data.
        const std::vector<piece> pieces{{nullptr, 0, 0, before}, c.segment};
        zr_errstack_t *e = write_pieces(p, s, pieces, c.allow_corrupt, &seen);
        // The corrupt flag must be reported whether the source is then refused or allowed, and
        // must stay clear for the range errors, which use an intact source.
        EXPECT_EQ(seen, c.segment.from == &corrupt ? 1u : 0u);
        if (c.code == 0) {
            std::vector<uint8_t> tag, back;
            ASSERT_ZR_OK(p.end(s, e, &tag));
            ASSERT_ZR_OK(p.read(tag, &back));
            EXPECT_TRUE(back == expected_of(pieces));
            vd_retrieve_parsed_t *r = nullptr;
            ASSERT_ZR_OK(vd_retrieve_parsed_open(p.session(), tag.data(), uint32_t(tag.size()),
                                                 VD_RETRIEVE_PLAIN, 1, &r, nullptr));
            // Allowing a corrupt source does not launder it: the new BLOB carries the flag on, so
            // its later readers can still see it.
            EXPECT_TRUE(vd_retrieve_parsed_test_blob_flag(r, VD_BLOB_FLAG_POSSIBLY_CORRUPT));
            vd_retrieve_parsed_destroy(r);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(zr_errstack_get_code(e), c.code);
        // The text is taken before the error is destroyed. Both the specific cause and the general
        // store message must be in the stack.
        const std::string lines = stack_lines(e);
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        EXPECT_NE(lines.find("Error storing BLOB."), std::string::npos) << lines;
        zr_errstack_destroy(e);
        // The failed stream is cancelled and destroyed; nothing is left of it.
        EXPECT_TRUE(vd_store_stream_has_ended(s));
        EXPECT_ZR_OK(vd_store_stream_destroy(s, p.log.log()));
    }
}

// The source's blocklets as its BLOB lists them, as elements to file a BLOB by hand with.
std::vector<korvane_test::component_pool_entry> entries_of(store_stream_pool &p,
                                                           const source &src) {
    // Lists the blocklets through a parsed retrieve, which yields the BLOB's elements instead of
    // its joined bytes. The caller can then alter single elements and file them under another tag.
    std::vector<korvane_test::component_pool_entry> out;
    vd_retrieve_parsed_t *r = nullptr;
    EXPECT_ZR_OK(vd_retrieve_parsed_open(p.session(), src.tag.data(), uint32_t(src.tag.size()),
                                         VD_RETRIEVE_PLAIN, 1, &r, nullptr));
    // The expectation above records a failure but does not stop the function, so the missing
    // stream is handled here; the caller's check on the list's size then ends the test.
    if (r == nullptr)
        return out;
    zr_array_t *batch = zr_array_create(sizeof(vd_parsed_blocklet_t));
    // One array is cleared and refilled with up to 1024 blocklets a time, and an empty batch marks
    // the end of the BLOB.
    do {
        zr_array_clear(batch);
        EXPECT_ZR_OK(vd_retrieve_parsed_read(r, 1024, batch, nullptr));
        for (uint32_t i = 0; i < zr_array_count(batch); ++i) {
            const auto *b = static_cast<vd_parsed_blocklet_t *>(zr_array_get(batch, i));
            // The pattern word and the flags are set to 0, so the list suits only sources made of
            // ordinary data blocklets, such as the plain one it is called for.
            out.push_back({vd_parsed_blocklet_get_cluster(b), 0,
                           std::vector<uint8_t>(b->hash.bytes, b->hash.bytes + b->hash.width),
                           b->blocklet_length, b->unfiltered_length, 0});
        }
    } while (zr_array_count(batch) != 0);
    zr_array_destroy(batch);
    vd_retrieve_parsed_destroy(r);
    return out;
}

// A stored source whose blocklets its BLOB still lists are all released and compacted away.
zr_errstack_t *release_blocklets(store_stream_pool &p, const source &src) {
    // Gives back the source's blocklet references through the routine for cancelled stores, inside
    // an operation of its own. The BLOB itself stays listed, which leaves the mismatch the test
    // wants: a tag that opens but blocklets that are gone.
    vd_transaction_t *t = p.transaction();
    zr_errstack_t *e = vd_transaction_start_operation(
        t, p.log.log(), p.log.log(), VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, false);
    if (e != nullptr)
        return e;
    vd_blob_t *blob = nullptr;
    uint32_t incomplete = 0;
    e = vd_blob_tree_open_blob(vd_vollerand_get_blob_tree(p.pool), src.tag.data(),
                               VD_BLOB_LOCK_UNLOCKED, VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE,
                               p.log.log(), &incomplete, &blob);
    // Opening can succeed and still yield no BLOB. That is made an error, so a wrong tag cannot
    // pass for a release that worked.
    if (e == nullptr && blob == nullptr)
        e = zr_errstack_create(5, "No such BLOB.");
    if (e == nullptr)
        e = vd_delete_cancelled_store(p.pool, vd_transaction_get_cluster_view(t),
                                      vd_transaction_get_session_journal(t), blob, 1, 1, false,
                                      false, p.log.log());
    // From here on each step runs after an error too: the BLOB is destroyed while the operation is
    // still open, then the operation is finished and the transaction flushed.
    if (blob != nullptr)
        vd_blob_destroy(blob);
    vd_transaction_finish_operation(t);
    return zr_errstack_keep_first(e, vd_transaction_flush(t, p.log.log()));
}

// A source the clusters no longer hold, or whose listed blocklets or meta-data cannot be what
// they claim, fails the store with code 6 naming the source, and takes nothing with it.
TEST_F(VdStoreStreamStitch, ASourceWithLostBlockletsOrDamagedMetaDataFailsTheStore) {
    store_stream_pool p({{VD_SETTING_DEFERRED_BLOB_STITCH_COUNT, 0}});
    make_sources(p);
    const std::vector<korvane_test::component_pool_entry> listed = entries_of(p, plain);
    // Guards the indexing below, which uses elements 0 and 1; entries_of returns an empty list if
    // the source could not be opened.
    ASSERT_GT(listed.size(), 3u);
    // Files a BLOB under an invented tag, one byte repeated to the pool's tag width. Each call
    // needs its own mark, or two BLOBs would share a tag.
    auto filed = [&](uint8_t mark, std::vector<korvane_test::component_pool_entry> entries) {
        source out{{}, std::vector<uint8_t>(p.tag_width(), mark)};
        EXPECT_ZR_OK(p.file_blob(out.tag, entries));
        return out;
    };
    // Gone from the clusters: its blocklets released to nothing and compacted away.
    source lost = stored(p, stream_bytes(30000, 91));
    ASSERT_ZR_OK(release_blocklets(p, lost));
    // Meta-data that is a data blocklet's bytes, not a list of records.
    std::vector<korvane_test::component_pool_entry> e = listed;
    // A copy of the second data blocklet goes in front, flagged as meta-data and with a span of 0.
    // It adds no bytes to the BLOB's length, but its content will be read as records.
    e.insert(e.begin(), listed[1]);
    e[0].span = 0;
    e[0].flags = VD_BLOB_BLOCKLET_META_DATA;
    const source not_records = filed(0x51, e);
    // A blocklet spanning more than it holds, with no meta-data to say what is left out.
    e = listed;
    e[0].span += 100;
    const source unexplained = filed(0x52, e);
    // A blocklet longer than the pool's longest.
    e = listed;
    // Twice the pool's maximum of 4096, so 8192. The segment used with it, bytes 10 to 110, falls
    // within this first blocklet.
    e[0].length = e[0].span = 2 * uint32_t(p.setting(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    const source too_long = filed(0x53, e);

    // Each case pairs a damaged source with the message for its own fault, so a store that failed
    // for another reason would not pass. The first message is matched only up to the cluster
    // number, which the test does not fix.
    const struct {
        const char *what;
        piece segment;
        const char *line;
    } cases[] = {
        {"blocklets no cluster holds, by reference",
         {&lost, 0, 0, {}},
         "Source blocklet at offset 0 of the source is not in cluster "},
        {"meta-data that is no list of records",
         {&not_records, 100, 5000, {}},
         "Internal reference #45B48E4E."},
        {"a span no meta-data explains",
         {&unexplained, 10, 3000, {}},
         "Meta-data blocklet length mismatch."},
        {"a blocklet longer than the longest",
         {&too_long, 10, 100, {}},
         "A source blocklet is larger than the largest blocklet."},
    };
    const std::vector<uint8_t> before = stream_bytes(10000, 92);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both counts are taken just before each store, so whatever the failed store leaves behind
        // shows as a difference for that case alone.
        const uint64_t blobs = vd_blob_tree_count_blobs(vd_vollerand_get_blob_tree(p.pool));
        const uint64_t references = p.cluster_references();
        vd_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(p.create(&s));
        zr_errstack_t *error = write_pieces(p, s, {{nullptr, 0, 0, before}, c.segment});
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), 6u);
        const std::string lines = stack_lines(error);
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        // The outer message must name the source, so its tag is turned into text the way the
        // engine writes it.
        char text[VD_BLOB_TAG_TEXT_SIZE] = {};
        const vd_blob_tag_t t = tag_of(c.segment.from->tag);
        vd_blob_tag_to_ascii(&t, text);
        EXPECT_NE(lines.find(std::string("Error writing BLOB ") + text + " data to new BLOB."),
                  std::string::npos)
            << lines;
        zr_errstack_destroy(error);
        EXPECT_TRUE(vd_store_stream_has_ended(s));
        EXPECT_ZR_OK(vd_store_stream_destroy(s, p.log.log()));
        ASSERT_ZR_OK(vd_transaction_flush(p.transaction(), p.log.log()));
        // Nothing half-stored: no new BLOB, and every reference the store took given back.
        EXPECT_EQ(vd_blob_tree_count_blobs(vd_vollerand_get_blob_tree(p.pool)), blobs);
        // Catches what the BLOB count cannot: a reference left on a blocklet by a store that never
        // produced a BLOB.
        EXPECT_EQ(p.cluster_references(), references);
    }
}

// The limit of 2 counts different sources, not segments: three segments of two sources may wait,
// and a segment of a third source ends the waiting.
TEST_F(VdStoreStreamStitch, ASourceBeyondTheDeferredLimitAppliesAllWaitingStitches) {
    store_stream_pool p({{VD_SETTING_DEFERRED_BLOB_STITCH_SOURCES, 2}});
    make_sources(p);
    vd_store_stream_t *s = nullptr;
    ASSERT_ZR_OK(p.create(&s));
    const uint64_t opens = statistic(p, VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT);
    const std::vector<piece> waiting{
        {&plain, 100, 9000, {}}, {&patterned, 50, 20000, {}}, {&plain, 20000, 3000, {}}};
    ASSERT_ZR_OK(write_pieces(p, s, waiting));
    // Deferred segments have not opened their sources yet, though each has already reported its
    // length.
    EXPECT_EQ(statistic(p, VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens);
    // A third source: stitched at once, and the two waiting sources applied, each opened once.
    const std::vector<piece> third{{&filtered, 1000, 5000, {}}};
    // The count rises by three: plain, patterned and filtered. Plain has two waiting segments but
    // is opened once.
    ASSERT_ZR_OK(write_pieces(p, s, third));
    EXPECT_EQ(statistic(p, VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens + 3);
    // The result must follow the order of writing, even though the stitches were applied later and
    // source by source.
    std::vector<piece> all = waiting;
    all.insert(all.end(), third.begin(), third.end());
    std::vector<uint8_t> tag, back;
    ASSERT_ZR_OK(p.end(s, nullptr, &tag));
    // Finishing opens nothing more, so no stitch was still waiting.
    EXPECT_EQ(statistic(p, VD_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), opens + 3);
    ASSERT_ZR_OK(p.read(tag, &back));
    EXPECT_TRUE(back == expected_of(all));
}

// Until a deferred stitch is applied, the new BLOB depends on a source that another transaction
// might delete. The test tries the same delete before and after the finish, and only the second
// may succeed.
TEST_F(VdStoreStreamStitch, ADeferredSourceCannotBeDeletedUntilItsStitchesAreApplied) {
    store_stream_pool p;
    make_sources(p);
    vd_transaction_t *other = nullptr;
    // The delete runs in a transaction of its own, apart from the one the store's session uses.
    ASSERT_ZR_OK(vd_transaction_create(p.pool, p.log.log(), &other));
    vd_delete_request_t request{tag_of(plain.tag), 1, 0, 0};
    vd_store_stream_t *s = nullptr;
    ASSERT_ZR_OK(p.create(&s));
    const std::vector<piece> pieces{{&plain, 10, 30000, {}}};
    ASSERT_ZR_OK(write_pieces(p, s, pieces));
    // The segment is still waiting, so the delete must be refused with this code.
    EXPECT_ZR_CODE(vd_delete_blob(other, p.log.log(), &request, nullptr), 10019);
    std::vector<uint8_t> tag, back;
    ASSERT_ZR_OK(p.end(s, nullptr, &tag));
    // Applied: the source may go, and the new BLOB keeps its own references.
    EXPECT_ZR_OK(vd_delete_blob(other, p.log.log(), &request, nullptr));
    ASSERT_ZR_OK(p.read(tag, &back));
    EXPECT_TRUE(back == expected_of(pieces));
    EXPECT_NE(p.read(plain.tag, &back), nullptr);
    // Must go before the end of the test, where the pool's destructor closes the pool this
    // transaction belongs to.
    EXPECT_ZR_OK(vd_transaction_destroy(other, p.log.log()));
}

// Segments are refused on a stream created with a shift, here 7, but the refusal does not end the
// stream.
TEST_F(VdStoreStreamStitch, SegmentsOfAShiftedStoreAreRefused) {
    store_stream_pool p;
    make_sources(p);
    vd_store_stream_t *s = nullptr;
    ASSERT_ZR_OK(p.create(&s, 7));
    const vd_blob_tag_t t = tag_of(plain.tag);
    // Both start at 1, so the zeros checked below show that the call set them even though it
    // failed.
    uint64_t bytes = 1;
    uint32_t corrupt = 1;
    zr_errstack_t *e =
        vd_store_stream_write_blob_segment(s, p.log.log(), &t, 0, 0, 0, &bytes, &corrupt);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 7u);
    EXPECT_NE(stack_lines(e).find("Internal reference #23903599."), std::string::npos);
    zr_errstack_destroy(e);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(corrupt, 0u);
    std::vector<uint8_t> tag;
    // No error is passed on, so end() finishes the stream: after this refusal it can still
    // complete, here with no data in it.
    ASSERT_ZR_OK(p.end(s, nullptr, &tag));
}

// A repeated single byte looks the same from any offset, but a four-byte word does not. The whole
// blocklet can be taken over, while a cut into it is refused.
TEST_F(VdStoreStreamStitch, ASegmentCuttingAMultiByteWordPatternIsRefused) {
    store_stream_pool p({{VD_SETTING_DEFERRED_BLOB_STITCH_COUNT, 0}});
    const uint32_t word = 0x64636261, length = 4096;
    source words;
    // Expands the word lowest byte first: 0x61, 0x62, 0x63, 0x64, repeated over 4096 bytes.
    for (uint32_t i = 0; i < length; ++i)
        words.bytes.push_back(uint8_t(word >> (8 * (i & 3))));
    words.tag.assign(p.tag_width(), 0x33);
    std::vector<uint8_t> hash(16);
    unsigned int w = 0;
    // The hash covers the expanded 4096 bytes, not the four-byte word; an MD5 digest fills the 16
    // bytes exactly.
    EVP_Digest(words.bytes.data(), length, hash.data(), &w, EVP_md5(), nullptr);
    ASSERT_ZR_OK(p.store_pattern(words.tag, word, length, hash));
    // The cut starts at offset 10, which is 10 & 3 = 2 bytes into the word, so the segment would
    // begin with 0x63 and no longer be a run of the same word.
    const struct {
        const char *what;
        piece segment;
        bool refused;
    } cases[] = {
        {"the whole blocklet", {&words, 0, 0, {}}, false},
        {"a cut into it", {&words, 10, 100, {}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vd_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(p.create(&s));
        const std::vector<piece> pieces{{nullptr, 0, 0, stream_bytes(100, 1)}, c.segment};
        zr_errstack_t *e = write_pieces(p, s, pieces);
        if (!c.refused) {
            std::vector<uint8_t> tag, back;
            ASSERT_ZR_OK(p.end(s, e, &tag));
            ASSERT_ZR_OK(p.read(tag, &back));
            EXPECT_TRUE(back == expected_of(pieces));
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(zr_errstack_get_code(e), 7u);
        EXPECT_NE(stack_lines(e).find("Internal reference #88391953."), std::string::npos)
            << stack_lines(e);
        zr_errstack_destroy(e);
        EXPECT_ZR_OK(vd_store_stream_destroy(s, p.log.log()));
    }
}

} // namespace
