// The VNP4 tag server on the in-memory pool: each outcome of the look-up by tag, a BLOB of no
// bytes stored at once, and the version-4 kinds by the pool's reference setting.
#include "engine/vnp/vd_vnp4_tag_server.h"

#include "engine/blob/vd_blob_header.h"
#include "engine/settings/vd_settings.h"
#include "engine/vnp/vd_vnp4_tag_reply.h"
#include "engine/vnp/vd_vnp4_tag_request.h"
#include "tests/support/transact_pair/transact_pair.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Requests and replies share this one channel number, requests from the client end and replies
// back to it.
constexpr uint16_t TAGS = 3;

zr_errstack_t *busy() {
    return zr_errstack_create(10019, "The pool is busy.");
}

// Matches a part and not the whole line, because the rows give just the fixed start of a log line,
// up to the space before what varies. An empty list gives false.
bool contains(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// Every row gets its own pool, settings and channel pair, so the counts checked at the end come
// from a single request.
TEST(Vnp4TagServer, EachOutcomeOfTheLookUpHasItsKind) {
    enum held_as { absent, held, corrupt };
    struct row {
        const char *name;
        held_as blob;
        bool ask_update;
        uint64_t setting; // UpdateReplicatedBlobReferenceCounts
        uint64_t length;  // the request's BLOB length
        uint32_t version;
        bool sequence_tags;
        bool failing;
        uint32_t kind;
        // 0 and -1 differ: 0 means the pool was asked once to add nothing, as for a match without
        // update, while -1 means the pool was not asked at all.
        int increment; // the count of the one increment, -1: none made
        const char *line;
    } rows[] = {
        {"matched with update", held, true, 1, 500, 3, false, false, VNP4_TAG_MATCHED, 1,
         "Replicated matching BLOB "},
        {"matched without update", held, false, 1, 500, 3, false, false, VNP4_TAG_MATCHED, 0,
         "Replicated skip reference BLOB "},
        {"not present (5)", absent, true, 1, 500, 3, false, false, VNP4_TAG_NOT_PRESENT, -1,
         nullptr},
        {"not supported (7): sequence tags", held, true, 1, 500, 3, true, false,
         VNP4_TAG_NOT_PRESENT, -1, nullptr},
        {"matched corrupt (6)", corrupt, true, 1, 500, 3, false, false, VNP4_TAG_MATCHED_CORRUPT,
         -1, nullptr},
        {"another failure", held, true, 1, 500, 3, false, true, VNP4_TAG_FAILED, -1, nullptr},
        {"not present, length 0: an empty BLOB stored", absent, true, 1, 0, 3, false, false,
         VNP4_TAG_MATCHED, -1, "Replicated matching BLOB "},
        {"version 4, the pool counts references", held, true, 1, 500, 4, false, false,
         VNP4_TAG_MATCHED_REFERENCED, 1, "Replicated matching BLOB "},
        {"version 4, the pool counts none", held, true, 0, 500, 4, false, false,
         VNP4_TAG_MATCHED_UNREFERENCED, 0, "Replicated matching BLOB "},
    };
    // Sixteen bytes of 0x42, which is why the tag text checked below is "42" sixteen times.
    const std::string tag(16, '\x42');
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::memory_pool pool;
        if (r.blob != absent)
            pool.put_blob(tag, {}, r.blob == corrupt ? VD_BLOB_FLAG_POSSIBLY_CORRUPT : 0);
        vd_settings_set(pool.settings, VD_SETTING_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS,
                        r.setting);
        // The BLOB is held in this row, yet the reply must be "not present": with this setting the
        // look-up by tag does not apply.
        if (r.sequence_tags)
            vd_settings_set(pool.settings, VD_SETTING_BLOB_TAG, 2);
        if (r.failing)
            pool.fail_increment = busy;
        korvane_test::transact_pair pair;
        ASSERT_TRUE(pair.ok()) << pair.error();
        vd_blob_tag_t *sent = vd_blob_tag_create(tag.data(), 16);
        vd_vnp4_tag_request_t request;
        vd_vnp4_tag_request_initialise(&request, true, r.ask_update, sent, r.length);
        ASSERT_ZR_OK(vd_vnp4_tag_request_write(&request, pair.client(), TAGS));
        // Finalising releases the tag the request holds. Taking it out first keeps sent alive for
        // the comparison with the reply's tag, after which the test destroys it itself.
        request.tag = nullptr;
        vd_vnp4_tag_request_finalise(&request);
        // The server runs on this same thread, so the request and the end of the channel must both
        // be sent before it is called; nothing could send them while it runs.
        ASSERT_ZR_OK(transact_end_channel_nothrow(pair.client(), TAGS));
        transact_wait_channel(pair.server(), TAGS);
        zr_test::log_capture log;
        uint32_t matched = 0;
        // Starts as the opposite of what the request carries (true), so the check below proves
        // that the server wrote it.
        bool source_corrupt = false;
        char text[VD_BLOB_TAG_TEXT_SIZE] = "";
        // The result must be ok in the failing row too: an error from the pool travels to the
        // client inside the reply and does not end the server's run.
        ASSERT_ZR_OK(vd_vnp4_tag_server_run_with(pool.table(), pool.session(), pair.server(), TAGS,
                                                 log.log(), r.version, &matched, &source_corrupt,
                                                 text, nullptr));
        vd_vnp4_tag_reply_t *reply = nullptr;
        ASSERT_ZR_OK(vd_vnp4_tag_reply_read(&reply, pair.client(), TAGS));
        EXPECT_EQ(reply->kind, r.kind);
        EXPECT_TRUE(vd_blob_tag_is_equal(reply->tag, sent));
        EXPECT_EQ(reply->error != nullptr, r.kind == VNP4_TAG_FAILED);
        if (reply->error != nullptr) {
            EXPECT_EQ(std::string(zr_errstack_get_line(reply->error, 0)), "The pool is busy.");
        }
        vd_vnp4_tag_reply_destroy(reply);
        vd_blob_tag_destroy(sent);
        EXPECT_TRUE(source_corrupt);
        EXPECT_STREQ(text, "42424242424242424242424242424242");
        // A corrupt match is left out on purpose: it has a kind of its own but does not add to the
        // matched count.
        const bool is_match = r.kind == VNP4_TAG_MATCHED || r.kind == VNP4_TAG_MATCHED_REFERENCED ||
                              r.kind == VNP4_TAG_MATCHED_UNREFERENCED;
        EXPECT_EQ(matched, is_match ? 1u : 0u);
        if (r.increment < 0) {
            EXPECT_TRUE(pool.increments.empty());
        } else {
            ASSERT_EQ(pool.increments.size(), 1u);
            EXPECT_EQ(pool.increments[0], uint32_t(r.increment));
        }
        // The row starts with no BLOB and still expects a match. A length of 0 leaves no data to
        // wait for, so the server stores the BLOB itself, closes the store and makes no increment.
        if (r.length == 0) { // the empty BLOB is there now, with one reference
            ASSERT_EQ(pool.blobs.count(tag), 1u);
            EXPECT_EQ(pool.blobs[tag].length, 0u);
            EXPECT_EQ(pool.stores_open, 0u);
        }
        // For a row without a line both sides are false, so nothing is claimed about what was
        // logged there.
        EXPECT_EQ(r.line != nullptr && contains(log.at(ZR_LOG_INFORMATION), r.line),
                  r.line != nullptr);
        // Counted once per request whatever the outcome, failures included.
        EXPECT_EQ(vd_statistics_get(pool.statistics, VD_STAT_TARGET_REPLICATE_COUNT), 1);
    }
}

// Only a is in the pool, so the requests a, b, a must give match, no match, match: two matches of
// three.
TEST(Vnp4TagServer, EveryWaitingRequestIsAnsweredInOrder) {
    korvane_test::memory_pool pool;
    const std::string a(16, 'a'), b(16, 'b');
    pool.put_blob(a, {});
    korvane_test::transact_pair pair;
    ASSERT_TRUE(pair.ok()) << pair.error();
    for (const std::string *t : {&a, &b, &a}) {
        vd_blob_tag_t *tag = vd_blob_tag_create(t->data(), 16);
        vd_vnp4_tag_request_t request;
        vd_vnp4_tag_request_initialise(&request, false, true, tag, 10);
        ASSERT_ZR_OK(vd_vnp4_tag_request_write(&request, pair.client(), TAGS));
        // Here the request still holds its tag, so finalising releases it and the loop has nothing
        // more to free.
        vd_vnp4_tag_request_finalise(&request);
    }
    ASSERT_ZR_OK(transact_end_channel_nothrow(pair.client(), TAGS));
    transact_wait_channel(pair.server(), TAGS);
    uint32_t matched = 0;
    // Starts true because these requests carry false; an untouched value would fail the check.
    bool corrupt = true;
    ASSERT_ZR_OK(vd_vnp4_tag_server_run_with(pool.table(), pool.session(), pair.server(), TAGS,
                                             nullptr, 3, &matched, &corrupt, nullptr, nullptr));
    EXPECT_EQ(matched, 2u);
    EXPECT_FALSE(corrupt);
    for (uint32_t kind : {VNP4_TAG_MATCHED, VNP4_TAG_NOT_PRESENT, VNP4_TAG_MATCHED}) {
        vd_vnp4_tag_reply_t *reply = nullptr;
        ASSERT_ZR_OK(vd_vnp4_tag_reply_read(&reply, pair.client(), TAGS));
        EXPECT_EQ(reply->kind, kind);
        vd_vnp4_tag_reply_destroy(reply);
    }
    // Each of the two matches adds one reference to the one the BLOB began with: 1 + 1 + 1 = 3.
    EXPECT_EQ(pool.blobs[a].references, 3u);
}

} // namespace
