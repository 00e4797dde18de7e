// The tags of the local store stream under each tag algorithm, each checked against what it must
// be: the Hash tag hashes the bytes on a thread of its own while the parser cuts them. And the
// refusals of what a tag algorithm or the tag itself rules out.
#include "engine/maintenance/vd_delete.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_retrieve_parsed.h"
#include "engine/streams/vd_retrieve_queue.h"
#include "engine/streams/vd_store_stream.h"
#include "tests/engine/streams/vd_store_stream_pool.h"
#include "utility/core/zr_array.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <thread>

namespace {

using korvane_test::store_stream_pool;
using korvane_test::stream_bytes;
using zr_test::stack_lines;

std::vector<uint8_t> md5(const uint8_t *bytes, size_t n) {
    std::vector<uint8_t> d(16);
    unsigned int w = 0;
    EVP_Digest(bytes, n, d.data(), &w, EVP_md5(), nullptr);
    return d;
}

// MD5 over the hashes of the stored BLOB's blocklets, as its list gives them in offset order.
std::vector<uint8_t> hash_of_listed_hashes(store_stream_pool &p, const std::vector<uint8_t> &tag) {
    vd_retrieve_parsed_t *r = nullptr;
    EXPECT_ZR_OK(vd_retrieve_parsed_open(p.session(), tag.data(), uint32_t(tag.size()),
                                         VD_RETRIEVE_PLAIN, 1, &r, nullptr));
    zr_array_t *list = zr_array_create(sizeof(vd_parsed_blocklet_t));
    EXPECT_ZR_OK(vd_retrieve_parsed_read(r, UINT32_MAX, list, nullptr));
    std::vector<uint8_t> hashes;
    for (uint32_t i = 0; i < zr_array_count(list); ++i) {
        const auto *b = static_cast<const vd_parsed_blocklet_t *>(zr_array_get(list, i));
        hashes.insert(hashes.end(), b->hash.bytes, b->hash.bytes + 16);
    }
    zr_array_destroy(list);
    vd_retrieve_parsed_destroy(r);
    return md5(hashes.data(), hashes.size());
}

TEST(VdStoreStreamConcurrency, EachTagAlgorithmGivesItsOwnTagTwiceAlike) {
    const std::vector<uint8_t> bytes = stream_bytes(90000, 21);
    for (int64_t algorithm : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "BLOBTag " << algorithm);
        store_stream_pool p({{VD_SETTING_BLOB_TAG, algorithm}});
        std::vector<std::vector<uint8_t>> tags;
        // Under HashOfHashes the second store leaves a hole and writes its end first, so that
        // the tag is made from blocklets hashed out of order.
        for (int round = 0; round < 2; ++round) {
            vd_store_stream_t *s = nullptr;
            ASSERT_ZR_OK(p.create(&s));
            zr_log_t *log = p.log.log();
            std::vector<uint8_t> expected = bytes;
            std::mt19937 g(algorithm * 10 + round);
            if (round == 1 && algorithm == 1) {
                vd_store_stream_seek(s, 60000);
                ASSERT_ZR_OK(vd_store_stream_write(s, log, bytes.data() + 60000, 30000, 0));
                vd_store_stream_seek(s, 0);
                ASSERT_ZR_OK(vd_store_stream_write(s, log, bytes.data(), 40000, 0));
                std::fill(expected.begin() + 40000, expected.begin() + 60000, 0);
            } else {
                for (size_t at = 0; at < bytes.size();) {
                    const size_t n = std::min<size_t>(1 + g() % 9000, bytes.size() - at);
                    ASSERT_ZR_OK(vd_store_stream_write(s, log, bytes.data() + at, uint32_t(n), 0));
                    at += n;
                }
            }
            std::vector<uint8_t> once(p.tag_width()), twice(p.tag_width()), tag;
            ASSERT_ZR_OK(vd_store_stream_tag(s, log, once.data()));
            ASSERT_ZR_OK(vd_store_stream_tag(s, log, twice.data()));
            EXPECT_EQ(once, twice);
            ASSERT_ZR_OK(p.end(s, nullptr, &tag));
            EXPECT_EQ(tag, once);
            std::vector<uint8_t> back;
            ASSERT_ZR_OK(p.read(tag, &back));
            EXPECT_TRUE(back == expected);
            if (algorithm == 0) {
                EXPECT_EQ(tag, md5(expected.data(), expected.size()));
            } else if (algorithm == 1) {
                EXPECT_EQ(tag, hash_of_listed_hashes(p, tag));
            }
            tags.push_back(tag);
        }
        if (algorithm == 2) {
            ASSERT_EQ(tags[0].size(), 16u);
            EXPECT_LT(tags[0], tags[1]); // big-endian sequence numbers rise
        } else {
            EXPECT_EQ(tags[0].size(), 16u);
        }
    }
}

TEST(VdStoreStreamConcurrency, NonLinearWritesAndWritesAfterTheTagAreRefusedWithTheirReferences) {
    const std::vector<uint8_t> bytes = stream_bytes(5000, 3);
    const struct {
        const char *what;
        int64_t tag_algorithm;
        int64_t full_hash;
        bool tag_first; // the refused write follows a tag; otherwise a seek
        const char *line;
    } cases[] = {
        {"a seek under the Hash tag", 0, 1, false, "Internal reference #78CA0F88."},
        {"a seek without full hashes", 1, 0, false, "Internal reference #E654E83E."},
        {"a write after the tag", 1, 1, true,
         "Writing BLOB data after the tag has been retrieved is not supported."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        store_stream_pool p({{VD_SETTING_BLOB_TAG, c.tag_algorithm},
                             {VD_SETTING_BLOB_STORES_FULL_HASH, c.full_hash}});
        vd_store_stream_t *s = nullptr;
        ASSERT_ZR_OK(p.create(&s));
        zr_log_t *log = p.log.log();
        ASSERT_ZR_OK(vd_store_stream_write(s, log, bytes.data(), 3000, 0));
        std::vector<uint8_t> first(p.tag_width()), second(p.tag_width());
        if (c.tag_first) {
            ASSERT_ZR_OK(vd_store_stream_tag(s, log, first.data()));
        } else {
            vd_store_stream_seek(s, 4000); // accepted; the write that follows is not
        }
        zr_errstack_t *e = vd_store_stream_write(s, log, bytes.data() + 3000, 2000, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(zr_errstack_get_code(e), 7u);
        const std::string lines = stack_lines(e);
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        zr_errstack_destroy(e);
        // The store goes on: back at the end of what was written, it finishes.
        vd_store_stream_seek(s, 3000);
        ASSERT_ZR_OK(vd_store_stream_tag(s, log, second.data()));
        if (c.tag_first) {
            EXPECT_EQ(first, second);
        }
        std::vector<uint8_t> tag, back;
        ASSERT_ZR_OK(p.end(s, nullptr, &tag));
        EXPECT_EQ(tag, second);
        ASSERT_ZR_OK(p.read(tag, &back));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()) && back.size() == 3000);
    }
}

TEST(VdStoreStreamConcurrency, SegmentsOfOtherBlobsAreRefusedUnderTheHashTag) {
    store_stream_pool p({{VD_SETTING_BLOB_TAG, 0}});
    const std::vector<uint8_t> bytes = stream_bytes(5000, 8);
    std::vector<uint8_t> source;
    ASSERT_ZR_OK(p.store(bytes, &source));
    vd_store_stream_t *s = nullptr;
    ASSERT_ZR_OK(p.create(&s));
    vd_blob_tag_t t{};
    vd_blob_tag_initialise(&t, source.data(), uint32_t(source.size()));
    uint64_t written = 1;
    uint32_t corrupt = 1;
    zr_errstack_t *e =
        vd_store_stream_write_blob_segment(s, p.log.log(), &t, 0, 0, 0, &written, &corrupt);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 7u);
    EXPECT_NE(stack_lines(e).find("Internal reference #8DEE24F2."), std::string::npos);
    zr_errstack_destroy(e);
    EXPECT_EQ(written, 0u);
    // The store itself goes on.
    ASSERT_ZR_OK(vd_store_stream_write(s, p.log.log(), bytes.data(), 5000, 0));
    std::vector<uint8_t> tag;
    ASSERT_ZR_OK(p.end(s, nullptr, &tag));
    EXPECT_EQ(tag, source);
}

// A delete that waits for the source's delete lock goes ahead only once the deferred stitches of
// the source have been applied, however the two threads run.
TEST(VdStoreStreamConcurrency, ADeleteOfADeferredSourceWaitsUntilItsStitchesAreApplied) {
    store_stream_pool p;
    const std::vector<uint8_t> bytes = stream_bytes(40000, 17);
    std::vector<uint8_t> source;
    ASSERT_ZR_OK(p.store(bytes, &source));
    vd_transaction_t *other = nullptr;
    ASSERT_ZR_OK(vd_transaction_create(p.pool, p.log.log(), &other));
    vd_delete_request_t request{};
    vd_blob_tag_initialise(&request.tag, source.data(), uint32_t(source.size()));
    request.reference_count = 1;
    request.wait_for_lock = 1;
    vd_store_stream_t *s = nullptr;
    ASSERT_ZR_OK(p.create(&s));
    uint64_t written = 0;
    uint32_t corrupt = 0;
    ASSERT_ZR_OK(vd_store_stream_write_blob_segment(s, p.log.log(), &request.tag, 0, 123, 30000,
                                                    &written, &corrupt));
    zr_errstack_t *deleted = nullptr;
    std::thread deleter([&] { deleted = vd_delete_blob(other, p.log.log(), &request, nullptr); });
    std::vector<uint8_t> tag, back;
    zr_errstack_t *ended = p.end(s, nullptr, &tag);
    deleter.join();
    EXPECT_ZR_OK(ended);
    EXPECT_ZR_OK(deleted);
    ASSERT_ZR_OK(p.read(tag, &back));
    EXPECT_TRUE(back == std::vector<uint8_t>(bytes.begin() + 123, bytes.begin() + 30123));
    EXPECT_NE(p.read(source, &back), nullptr);
    EXPECT_ZR_OK(vd_transaction_destroy(other, p.log.log()));
}

} // namespace
