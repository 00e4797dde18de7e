// The handle retrieve stream and the BLOB queries of a local session on a small pool: the pool's
// own retrieve stream behind the handle, the refusals of a local session, and the three forms of
// the queries.
#include "engine/blob/vd_blob_header.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_handle_stream.h"
#include "tests/engine/streams/retrieve_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

namespace {

using korvane_test::random_bytes;
using korvane_test::retrieve_pool;

class VdHandleRetrieveStream : public ::testing::Test {
protected:
    VdHandleRetrieveStream() : p({{VD_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, 4}}) {}
    void SetUp() override {
        ASSERT_ZR_OK(p.open());
        // Together 4000 bytes, with blocklet boundaries at 1200 and 2000.
        for (uint32_t n : {1200u, 800u, 2000u})
            blocklets.push_back(random_bytes(n, n));
        for (const auto &b : blocklets)
            whole.insert(whole.end(), b.begin(), b.end());
        ASSERT_ZR_OK(p.store(p.tag(1), blocklets));
    }
    retrieve_pool p;
    std::vector<std::vector<uint8_t>> blocklets;
    std::vector<uint8_t> whole;
};

TEST_F(VdHandleRetrieveStream, ALocalSessionReadsThroughThePoolsOwnStream) {
    // Makes sure no table of local streams is registered, because one left by another test would
    // be used in place of the pool's own stream.
    ASSERT_EQ(vd_handle_set_local_streams(nullptr), nullptr);
    const std::vector<uint8_t> tag = p.tag(1);
    vd_handle_retrieve_stream_t *s = nullptr;
    ASSERT_ZR_OK(vd_handle_retrieve_stream_create(p.session(), nullptr, tag.data(),
                                                  uint32_t(tag.size()), true, false, nullptr, &s));
    EXPECT_EQ(vd_handle_retrieve_stream_get_length(s), whole.size());
    EXPECT_FALSE(vd_handle_retrieve_stream_test_blob_flag(s, VD_BLOB_FLAG_POSSIBLY_CORRUPT));
    // The read covers 1000 to 1500 and so crosses the boundary at 1200: 200 bytes come from the
    // first blocklet and 300 from the second. The position afterwards must be 1500, with 2500
    // bytes still to come.
    ASSERT_ZR_OK(vd_handle_retrieve_stream_seek(s, nullptr, 1000));
    std::vector<uint8_t> out(whole.size());
    uint32_t got = 0;
    ASSERT_ZR_OK(vd_handle_retrieve_stream_read(s, nullptr, out.data(), 500, &got));
    EXPECT_EQ(got, 500u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 500, whole.begin() + 1000));
    EXPECT_EQ(vd_handle_retrieve_stream_tell(s), 1500u);
    EXPECT_FALSE(vd_handle_retrieve_stream_at_end(s));

    // A request through the handle, in a buffer of the stream's budget.
    vd_stream_buffer_t *b = nullptr;
    ASSERT_ZR_OK(vd_handle_retrieve_stream_create_buffer(s, nullptr, VD_STREAM_BUFFER_MEMORY, 300,
                                                         0, 0, nullptr, &b));
    vd_retrieve_stream_request_t *r = vd_retrieve_stream_request_create();
    // The request needs its buffer, offset and length before it is issued. The range from 100 to
    // 400 lies inside the first blocklet and fits the 300 byte buffer exactly.
    vd_retrieve_stream_request_set_buffer(r, b);
    vd_retrieve_stream_request_set_offset(r, 100);
    vd_retrieve_stream_request_set_length(r, 300);
    ASSERT_ZR_OK(vd_handle_retrieve_stream_issue_requests(s, &r, 1));
    vd_retrieve_stream_request_t *back = nullptr;
    ASSERT_ZR_OK(vd_handle_retrieve_stream_wait_request(s, 0xFFFFFFFF, nullptr, &back));
    // One request is outstanding, so the wait must hand back the very pointer that was issued. Its
    // result is read from the request, and the data from the buffer.
    ASSERT_EQ(back, r);
    EXPECT_EQ(vd_retrieve_stream_request_get_bytes_read(r), 300u);
    void *data = nullptr;
    ASSERT_ZR_OK(vd_stream_buffer_get_data(b, &data));
    EXPECT_TRUE(std::equal(whole.begin() + 100, whole.begin() + 400, static_cast<uint8_t *>(data)));
    // The buffer counts against the stream's budget and goes back to the stream while that still
    // exists. The request was created by the test and is destroyed separately, after the data has
    // been compared.
    vd_handle_retrieve_stream_release_buffer(s, b, nullptr);
    vd_retrieve_stream_request_destroy(r);

    // Shared memory is a colocated client's: a local session refuses it.
    uint32_t bytes = 1;
    zr_errstack_t *e = vd_handle_retrieve_stream_shared_memory_read(s, nullptr, 0, 0, 10, &bytes);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 7u);
    // The complete text is compared, with the reference first and the general reason last, so a
    // change to any line of the refusal or to their order is noticed.
    EXPECT_EQ(zr_test::stack_lines(e),
              "Internal reference #84E041AC. | The shared memory interface is not supported in "
              "local mode. | This operation is not supported.");
    zr_errstack_destroy(e);
    EXPECT_EQ(bytes, 0u);

    // The whole BLOB, then the final check against its stored tag.
    ASSERT_ZR_OK(vd_handle_retrieve_stream_seek(s, nullptr, 0));
    ASSERT_ZR_OK(
        vd_handle_retrieve_stream_read(s, nullptr, out.data(), uint32_t(out.size()), &got));
    EXPECT_EQ(out, whole);
    EXPECT_TRUE(vd_handle_retrieve_stream_at_end(s));
    // The same bytes are passed as digest and as tag, and the check still fails with 6. A local
    // session therefore does not compare these two arguments with each other, unlike a remote one.
    const uint8_t unused[16] = {};
    zr_errstack_t *check = vd_handle_retrieve_stream_check_hash(s, nullptr, unused, unused, 16);
    // The tag of this BLOB is not the digest of its blocklet hashes: the check says so.
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(zr_errstack_get_code(check), 6u);
    zr_errstack_destroy(check);
    EXPECT_ZR_OK(vd_handle_retrieve_stream_destroy(s, nullptr));
}

TEST_F(VdHandleRetrieveStream, TheQueriesAnswerInTheirThreeForms) {
    const std::vector<uint8_t> tag = p.tag(1);
    // Nothing is stored under this tag, which gives the queries a BLOB that is missing.
    const std::vector<uint8_t> absent = p.tag(2);
    uint32_t exists = 0;
    uint64_t length = 0;
    ASSERT_ZR_OK(vd_handle_query_blob(p.session(), nullptr, tag.data(), uint32_t(tag.size()),
                                      &exists, &length));
    EXPECT_EQ(exists, 1u);
    EXPECT_EQ(length, whole.size());
    // A missing BLOB is an answer, not an error: the call succeeds and reports 0. The variable
    // still holds 1 from the query before, so the 0 must come from this call.
    ASSERT_ZR_OK(vd_handle_query_blob(p.session(), nullptr, absent.data(), uint32_t(absent.size()),
                                      &exists, &length));
    EXPECT_EQ(exists, 0u);
    uint32_t references = 0;
    // One store gives one reference. This form and the full one report the count itself, where the
    // first form says whether the BLOB exists.
    ASSERT_ZR_OK(vd_handle_query_blob_references(p.session(), nullptr, tag.data(),
                                                 uint32_t(tag.size()), &references, &length));
    EXPECT_EQ(references, 1u);
    // Zeroed beforehand, so neither the reference count nor the length can match by chance if the
    // query leaves them alone.
    vd_blob_query_t q{};
    ASSERT_ZR_OK(
        vd_handle_query_blob_full(p.session(), nullptr, tag.data(), uint32_t(tag.size()), &q));
    EXPECT_EQ(q.references, 1u);
    EXPECT_EQ(q.length, whole.size());
}

} // namespace
