// The local store stream on a small pool, read back through the local retrieve stream: writes
// buffered and unbuffered of random sizes, holes left by seeks, the shift, the refusals, and the
// observables.
#include "engine/maintenance/vd_delete.h"
#include "engine/session/vd_query_blob.h"
#include "engine/settings/vd_param.h"
#include "engine/streams/vd_store_stream.h"
#include "tests/engine/streams/vd_store_stream_pool.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

using korvane_test::store_stream_pool;
using korvane_test::stream_bytes;
using zr_test::stack_lines;

// The caller of unbuffered writes: one buffer, the untaken bytes moved to its start.
zr_errstack_t *write_unbuffered(vd_store_stream_t *s, zr_log_t *log,
                                const std::vector<uint8_t> &bytes, std::mt19937 &g) {
    // The extra byte keeps the buffer non-empty even when there is nothing to write. The size is
    // otherwise enough because the held bytes and the new piece are always bytes already counted
    // in at, so held + n never passes bytes.size().
    std::vector<uint8_t> buffer(bytes.size() + 1);
    uint32_t held = 0;
    for (size_t at = 0; at < bytes.size();) {
        // Between 1 and 20000 bytes, clipped to what remains, so each pass moves forward and the
        // loop ends exactly at bytes.size().
        const auto n = static_cast<uint32_t>(std::min<size_t>(1 + g() % 20000, bytes.size() - at));
        std::memcpy(buffer.data() + held, bytes.data() + at, n);
        at += n;
        // The stream reports how much of held + n it took. at has already been advanced past this
        // piece, so at == bytes.size() marks the last call as final.
        uint32_t taken = 0;
        if (zr_errstack_t *e = vd_store_stream_write_partial(s, log, buffer.data(), held, n,
                                                             at == bytes.size(), &taken))
            return e;
        EXPECT_LE(taken, held + n);
        held = held + n - taken;
        // With 300 bytes held, a piece of 1000 and 1024 taken, 276 bytes remain and move from
        // offset 1024 to 0. The two ranges can overlap when little was taken, hence memmove and
        // not memcpy.
        std::memmove(buffer.data(), buffer.data() + taken, held);
    }
    // The final call has to take everything. A remainder here would be bytes that never reached
    // the store.
    EXPECT_EQ(held, 0u);
    return nullptr;
}

TEST(VdStoreStream, WritesOfRandomSizesBufferedOrNotReadBackExactly) {
    store_stream_pool p;
    for (uint32_t seed : {1u, 2u, 3u}) {
        // The sizes come to 157777, 165554 and 173331 bytes, and each of them is stored once
        // buffered and once unbuffered in the same pool.
        const std::vector<uint8_t> bytes = stream_bytes(150000 + seed * 7777, seed);
        for (bool buffered : {true, false}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " buffered " << buffered);
            // Seeded again for each mode, so a failing case can be repeated from the seed and mode
            // in its trace. It is passed on by reference, as a copy would draw the same sizes
            // again.
            std::mt19937 g(seed);
            std::vector<uint8_t> tag;
            if (buffered) {
                ASSERT_ZR_OK(p.store(bytes, &tag, [&g] { return size_t(1 + g() % 30000); }));
            } else {
                vd_store_stream_t *s = nullptr;
                ASSERT_ZR_OK(p.create(&s));
                // The write's result goes straight into end, so the stream is ended on the failing
                // path as well as on the good one.
                ASSERT_ZR_OK(p.end(s, write_unbuffered(s, p.log.log(), bytes, g), &tag));
            }
            std::vector<uint8_t> back;
            ASSERT_ZR_OK(p.read(tag, &back));
            // Comparing inside EXPECT_TRUE makes a failure print the two sizes and not the
            // contents.
            EXPECT_TRUE(back == bytes) << back.size() << " of " << bytes.size();
        }
    }
}

TEST(VdStoreStream, SeeksForwardLeaveHolesThatReadAsZeros) {
    store_stream_pool p;
    // Taken from the pool's own setting, so the gaps below stay larger than a blocklet if the pool
    // is configured differently.
    const uint32_t m = uint32_t(p.setting(VD_SETTING_MAXIMUM_BLOCKLET_LENGTH));
    const std::vector<uint8_t> a = stream_bytes(10000, 5), b = stream_bytes(7000, 6);
    const struct {
        const char *what;
        uint64_t gap;        // zeros between a and b
        uint32_t check_data; // the zeros then go through the data path
        bool b_first;        // b written before a, at its offset
    } cases[] = {
        {"a gap of several blocklets", 2 * m + 123, 0, false},
        {"a gap of one byte", 1, 0, false},
        {"with check data", m + 77, 1, false},
        {"the later part first", m + 5, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vd_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(p.create(&s, 0, c.check_data));
        zr_log_t *log = p.log.log();
        // With the gap of one byte, b starts at 10001 and the BLOB is 17001 bytes long.
        const uint64_t b_at = a.size() + c.gap;
        zr_errstack_t *e = nullptr;
        if (c.b_first) {
            // Here b lands beyond an empty start and a is filled in afterwards. Nothing ever
            // writes the range between them, which must still read as zeros.
            vd_store_stream_seek(s, b_at);
            e = vd_store_stream_write(s, log, b.data(), uint32_t(b.size()), 0);
            vd_store_stream_seek(s, 0);
            // A seek returns no error, so the first write's result is kept in e and stops the
            // second write; end then receives it.
            if (e == nullptr)
                e = vd_store_stream_write(s, log, a.data(), uint32_t(a.size()), 0);
        } else {
            e = vd_store_stream_write(s, log, a.data(), uint32_t(a.size()), 0);
            vd_store_stream_seek(s, b_at);
            if (e == nullptr)
                e = vd_store_stream_write(s, log, b.data(), uint32_t(b.size()), 0);
        }
        // In the case that writes b first, the last write stops at offset 10000. The length must
        // therefore be the furthest byte reached and not the current position.
        EXPECT_EQ(vd_store_stream_get_length(s), b_at + b.size());
        std::vector<uint8_t> tag;
        ASSERT_ZR_OK(p.end(s, e, &tag));
        std::vector<uint8_t> expected = a;
        // Growing a copy of a to b_at fills the gap with zeros, which is what the hole has to read
        // as.
        expected.resize(b_at, 0);
        expected.insert(expected.end(), b.begin(), b.end());
        std::vector<uint8_t> back;
        ASSERT_ZR_OK(p.read(tag, &back));
        EXPECT_TRUE(back == expected) << back.size() << " of " << expected.size();
    }
}

TEST(VdStoreStream, AShiftChangesWhatIsStoredButNeverTheCallersBuffer) {
    store_stream_pool p;
    const uint16_t shift = 0x0103;
    const std::vector<uint8_t> bytes = stream_bytes(40001, 9);
    // Each write's words are shifted from its own first byte.
    const std::vector<size_t> writes = {1, 4999, 20001, 15000};
    // The four writes add up to 40001 bytes and start at offsets 0, 1, 5000 and 25001. They are
    // munged piece by piece because one pass over the whole would not start afresh at those
    // offsets.
    std::vector<uint8_t> expected;
    for (size_t at = 0, i = 0; i < writes.size(); at += writes[i++]) {
        std::vector<uint8_t> piece(bytes.begin() + at, bytes.begin() + at + writes[i]);
        // Munging works in place, so it is done on a copy; bytes must stay as it was for the
        // comparisons further down.
        vd_munge_buffer(piece.data(), uint32_t(piece.size()), shift);
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    for (bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        // A separate copy, so that any change the stream made to it would show against bytes.
        std::vector<uint8_t> caller = bytes;
        vd_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(p.create(&s, shift));
        zr_errstack_t *e = nullptr;
        uint32_t held = 0;
        std::vector<uint8_t> buffer(bytes.size());
        // The step adds the current write's length before moving to the next index, which keeps at
        // and i together. An error ends the loop and is left for end to report.
        for (size_t at = 0, i = 0; e == nullptr && i < writes.size(); at += writes[i++]) {
            const auto n = uint32_t(writes[i]);
            if (buffered) {
                e = vd_store_stream_write(s, p.log.log(), caller.data() + at, n, 0);
                continue;
            }
            std::memcpy(buffer.data() + held, caller.data() + at, n);
            // Taken before the call and covering the held bytes too, since those are presented a
            // second time and must also come back unshifted.
            const std::vector<uint8_t> before(buffer.begin(), buffer.begin() + held + n);
            uint32_t taken = 0;
            // Passing held and n separately keeps the start of the new write visible. The expected
            // bytes depend on it: left-over bytes keep the shift of the write they came from, and
            // the new ones start again.
            e = vd_store_stream_write_partial(s, p.log.log(), buffer.data(), held, n,
                                              i + 1 == writes.size(), &taken);
            EXPECT_TRUE(std::equal(before.begin(), before.end(), buffer.begin()));
            held = held + n - taken;
            std::memmove(buffer.data(), buffer.data() + taken, held);
        }
        // This matters for the buffered pass, where the stream is given caller's memory directly.
        // The unbuffered pass only copies from it and relies on the check of buffer above.
        EXPECT_TRUE(caller == bytes);
        std::vector<uint8_t> tag, back;
        ASSERT_ZR_OK(p.end(s, e, &tag));
        ASSERT_ZR_OK(p.read(tag, &back));
        EXPECT_TRUE(back == expected);
    }
}

TEST(VdStoreStream, AnEmptyStoreIsTaggedWithTheDigestOfNothingAndObservesItsLength) {
    store_stream_pool p;
    zr_observe_t *observe = nullptr;
    ASSERT_ZR_OK(zr_observe_create(&observe));
    const vd_store_format_t format{1, 0};
    const vd_store_options_t options{0, 0, 0, 0, 1, 1, 1};
    vd_store_stream_t *s = nullptr;
    ASSERT_ZR_OK(vd_store_stream_create(p.session(), p.log.log(), &format, &options, observe, &s));
    std::vector<uint8_t> tag;
    // Sixteen bytes is the length of an MD5 digest, and the digest is taken over no input at all.
    std::vector<uint8_t> none(16);
    unsigned int n = 0;
    EVP_Digest(nullptr, 0, none.data(), &n, EVP_md5(), nullptr);
    // An empty BLOB first, then the observables of a second one.
    ASSERT_ZR_OK(p.end(s, nullptr, &tag));
    // The comparison is of whole vectors, so the tag must be exactly those 16 bytes with nothing
    // before or after them.
    EXPECT_EQ(tag, none);
    ASSERT_ZR_OK(vd_store_stream_create(p.session(), p.log.log(), &format, &options, observe, &s));
    const std::vector<uint8_t> bytes = stream_bytes(12345, 4);
    ASSERT_ZR_OK(vd_store_stream_write(s, p.log.log(), bytes.data(), 12345, 0));
    // Read while the stream is still open. The write was sequential and without a seek, so the
    // offset and the length are both 12345.
    for (const char *what : {"Length", "Offset"}) {
        zr_observation_t seen{};
        ASSERT_ZR_OK(zr_observe_refresh(observe));
        zr_observe_get(observe, what, 0, &seen);
        EXPECT_STREQ(seen.value, "12345") << what;
    }
    ASSERT_ZR_OK(p.end(s, nullptr, &tag));
    // Destroyed only after the stream that was given it has ended.
    zr_observe_destroy(observe);
}

// A pool made by create and opened by open logs each BLOB operation at its level: the store, the
// retrieve, the query and the delete, each naming the tag.
TEST(VdStoreStream, APoolLogsEachBlobOperationNamingItsTag) {
    store_stream_pool p;
    std::vector<uint8_t> tag, back;
    // 20480 is 20 times 1024, which is where the 20K in the expected store line comes from.
    ASSERT_ZR_OK(p.store(stream_bytes(20480, 9), &tag));
    vd_blob_tag_t t{};
    vd_blob_tag_initialise(&t, tag.data(), uint32_t(tag.size()));
    char text[VD_BLOB_TAG_TEXT_SIZE] = {};
    vd_blob_tag_to_ascii(&t, text);
    ASSERT_ZR_OK(p.read(tag, &back));
    uint32_t exists = 0;
    uint64_t length = 0;
    // The query has to run before the delete, while the BLOB still exists.
    ASSERT_ZR_OK(vd_query_blob_length(p.transaction(), p.log.log(), &t, &exists, &length));
    EXPECT_EQ(exists, 1u);
    vd_delete_request_t request{t, 1, 0, 0};
    ASSERT_ZR_OK(vd_delete_blob(p.transaction(), p.log.log(), &request, nullptr));
    // Held as a std::string because two character arrays cannot be joined with + in the lines
    // below.
    const std::string tag_text = text;
    const struct {
        uint32_t level;
        std::string line;
    } expected[] = {
        {ZR_LOG_INFORMATION, "Stored BLOB " + tag_text + " 20K unfiltered."},
        {ZR_LOG_INFORMATION, "Retrieving BLOB " + tag_text + "."},
        {ZR_LOG_DEBUG, "Querying BLOB " + tag_text + "."},
        {ZR_LOG_INFORMATION, "Deleting 1 BLOB " + tag_text + "."},
    };
    for (const auto &x : expected) {
        // Each line is looked for at its own level and must occur exactly once, so both a repeated
        // line and one logged at another level fail.
        const std::vector<std::string> lines = p.log.at(x.level);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), x.line), 1) << x.line;
    }
}

// What the stream cannot serve is an error, never an assertion: a session that is not local, a
// tag algorithm it does not know, a destroy before the finish (a cancel), any call after a
// failure, a segment while the caller still holds bytes an unbuffered write left.
TEST(VdStoreStream, CallsTheStreamCannotServeAreErrorsNotAssertions) {
    store_stream_pool p({{VD_SETTING_DEFERRED_BLOB_STITCH_COUNT, 0}}); // stitched at once
    zr_log_t *log = p.log.log();
    const vd_store_format_t format{1, 0};
    const vd_store_options_t options{0, 0, 0, 0, 1, 1, 1};
    // Apart from its head, tail and type the handle is empty, so create has to refuse it by its
    // type before it follows any of the null pointers.
    vd_session_handle_t remote{
        VD_SESSION_HANDLE_HEAD, nullptr, VD_SESSION_HANDLE_TYPE_REMOTE, nullptr, nullptr, 0, 0,
        VD_SESSION_HANDLE_TAIL};
    vd_store_stream_t *s = nullptr;
    EXPECT_ZR_CODE(vd_store_stream_create(&remote, log, &format, &options, nullptr, &s), 7);
    EXPECT_EQ(s, nullptr);
    vd_settings_set(p.pool->settings, VD_SETTING_BLOB_TAG, 3);
    EXPECT_ZR_CODE(p.create(&s), 9);
    EXPECT_EQ(s, nullptr);
    // The streams made from here on need a tag setting that create accepts.
    vd_settings_set(p.pool->settings, VD_SETTING_BLOB_TAG, 1);

    const std::vector<uint8_t> bytes = stream_bytes(20000, 21);
    // A stream destroyed before its finish is cancelled: no BLOB, every reference given back.
    const uint64_t blobs = vd_blob_tree_count_blobs(vd_vollerand_get_blob_tree(p.pool));
    const uint64_t references = p.cluster_references();
    ASSERT_ZR_OK(p.create(&s));
    ASSERT_ZR_OK(vd_store_stream_write(s, log, bytes.data(), uint32_t(bytes.size()), 0));
    // The flush makes the stream take cluster references. Without that rise, the later check that
    // they were given back would prove nothing.
    ASSERT_ZR_OK(vd_store_stream_flush(s, log));
    EXPECT_GT(p.cluster_references(), references);
    EXPECT_ZR_OK(vd_store_stream_destroy(s, log));
    // The counts are compared with their earlier values only after the transaction has been
    // flushed.
    ASSERT_ZR_OK(vd_transaction_flush(p.transaction(), log));
    EXPECT_EQ(vd_blob_tree_count_blobs(vd_vollerand_get_blob_tree(p.pool)), blobs);
    EXPECT_EQ(p.cluster_references(), references);

    // A segment of a BLOB the pool does not hold fails the stream; every later call is refused.
    ASSERT_ZR_OK(p.create(&s));
    // No store has finished in this pool yet, so a tag of the right width filled with 0xEE matches
    // no BLOB.
    std::vector<uint8_t> unknown(p.tag_width(), 0xEE);
    vd_blob_tag_t t{};
    vd_blob_tag_initialise(&t, unknown.data(), uint32_t(unknown.size()));
    uint64_t written = 0;
    uint32_t corrupt = 0;
    EXPECT_NE(vd_store_stream_write_blob_segment(s, log, &t, 0, 0, 100, &written, &corrupt),
              nullptr);
    // A plain write of 1000 bytes would succeed on a fresh stream, so its refusal comes from the
    // earlier failure alone.
    zr_errstack_t *e = vd_store_stream_write(s, log, bytes.data(), 1000, 0);
    EXPECT_NE(stack_lines(e).find("Attempt to continue on error."), std::string::npos)
        << stack_lines(e);
    EXPECT_ZR_CODE(e, 8);
    EXPECT_ZR_CODE(vd_store_stream_write_blob_segment(s, log, &t, 0, 0, 100, &written, &corrupt),
                   8);
    // A failure counts as an end even though the stream was never finished, and the destroy after
    // it still succeeds.
    EXPECT_TRUE(vd_store_stream_has_ended(s));
    EXPECT_ZR_OK(vd_store_stream_destroy(s, log));

    // An unbuffered write that left bytes with the caller: a segment would lose them.
    ASSERT_ZR_OK(p.create(&s));
    uint32_t taken = 0;
    ASSERT_ZR_OK(vd_store_stream_write_partial(s, log, bytes.data(), 0, 20000, 0, &taken));
    // If everything had been taken there would be nothing for a segment to lose, and the refusal
    // below would not be exercised.
    ASSERT_LT(taken, 20000u);
    // The tag is still the unknown one, so the text of the error is what tells this refusal from a
    // failed lookup.
    e = vd_store_stream_write_blob_segment(s, log, &t, 0, 0, 100, &written, &corrupt);
    EXPECT_NE(stack_lines(e).find("Previously stored BLOB data missing."), std::string::npos)
        << stack_lines(e);
    EXPECT_ZR_CODE(e, 8);
    // The bytes presented again, the store finishes whole.
    uint32_t rest = 0;
    // The left-over bytes go in as held bytes with no new ones and the final flag set. Unlike the
    // unknown segment above, this refusal leaves the stream usable.
    ASSERT_ZR_OK(
        vd_store_stream_write_partial(s, log, bytes.data() + taken, 20000 - taken, 0, 1, &rest));
    EXPECT_EQ(rest, 20000 - taken);
    std::vector<uint8_t> tag, back;
    ASSERT_ZR_OK(p.end(s, nullptr, &tag));
    ASSERT_ZR_OK(p.read(tag, &back));
    EXPECT_TRUE(back == bytes);
}

} // namespace
