// The local retrieve stream on a small pool: reads at every kind of offset, buffered and not,
// missing data with and without another copy, the final check under each tag type, and the
// background requests with their limits, order, time-outs, cancels and memory budget.
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_meta_data.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "tests/engine/streams/retrieve_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>

namespace {

using korvane_test::listed_blocklet;
using korvane_test::random_bytes;
using korvane_test::retrieve_pool;

// EVP_Digest fills the 16 bytes in a single call and works the same way on an empty input. The
// length it reports goes into n and is not used, because an MD5 digest has a fixed size.
std::vector<uint8_t> md5(const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> d(16);
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_md5(), nullptr);
    return d;
}

// Two of the fixture's blocklets, of 2500 and 3000 bytes, are longer than this buffer and three
// are shorter, so reads meet both kinds.
constexpr uint32_t READ_AHEAD = 2048;

class VdRetrieveStream : public ::testing::Test {
protected:
    // The tests count on these limits: at most four requests issued and not yet collected, and
    // 10000 bytes of buffers from the stream's memory budget. Changing either number changes the
    // outcome expected in the request tests.
    VdRetrieveStream()
        : p({{VD_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, READ_AHEAD},
             {VD_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, 4},
             {VD_SETTING_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE, 10000}}) {}
    void SetUp() override {
        ASSERT_ZR_OK(p.open());
        // Laid end to end, the blocklets start at 0, 1000, 3500, 4200 and 7200 and the BLOB ends
        // at 8400. The offsets in the tests below are chosen around these borders, so a changed
        // size moves every case.
        for (uint32_t n : {1000u, 2500u, 700u, 3000u, 1200u})
            blocklets.push_back(random_bytes(n, n));
        for (const auto &b : blocklets)
            whole.insert(whole.end(), b.begin(), b.end());
        ASSERT_ZR_OK(p.store(p.tag(1), blocklets));
    }
    // Runs before the fixture's members are destroyed, so the stream is gone before the pool it
    // reads from.
    void TearDown() override { close(); }
    // Destroys the previous stream first, so a test can open again and again without leaking one.
    // A log passed here has to outlive the stream, which still writes to it when destroyed.
    zr_errstack_t *open(const std::vector<uint8_t> &tag, uint32_t mode, zr_log_t *log = nullptr) {
        close();
        return vd_retrieve_stream_open(p.session(), log, tag.data(), uint32_t(tag.size()), mode,
                                       nullptr, &s);
    }
    // Safe to call repeatedly: the pointer is cleared after the destroy, even when that reports an
    // error, so the call from TearDown finds nothing left to do.
    void close() {
        if (s != nullptr) {
            EXPECT_ZR_OK(vd_retrieve_stream_destroy(s));
        }
        s = nullptr;
    }
    // The tag a HashOfHashes store gives these blocklets.
    std::vector<uint8_t> hash_of_hashes(const std::vector<std::vector<uint8_t>> &list) {
        // Five blocklets give 5 x 16 = 80 bytes of digests, in list order, and the tag is the MD5
        // of those. Swapping two blocklets therefore changes the tag although the set of digests
        // stays the same.
        std::vector<uint8_t> hashes;
        for (const auto &b : list) {
            const auto h = md5(b);
            hashes.insert(hashes.end(), h.begin(), h.end());
        }
        return md5(hashes);
    }
    retrieve_pool p;
    std::vector<std::vector<uint8_t>> blocklets;
    std::vector<uint8_t> whole;
    vd_retrieve_stream_t *s = nullptr;
};

TEST_F(VdRetrieveStream, ReadsAtAnyOffsetGiveTheStoredBytesBufferedOrNot) {
    const uint64_t n = whole.size();
    // With borders at 1000, 3500 and 4200, the read of 3300 bytes at 999 takes the last byte of
    // the first blocklet, two whole blocklets and 99 bytes of the fourth. The last entry goes back
    // to 0 after a seek past the end, so the stream must recover from that position.
    const struct {
        const char *what;
        uint64_t offset;
        uint32_t length;
    } cases[] = {
        {"inside a blocklet", 10, 100},   {"across blocklets", 900, 300},
        {"ending inside one", 0, 1500},   {"across three", 999, 3300},
        {"a whole blocklet", 1000, 2500}, {"the whole BLOB", 0, uint32_t(n)},
        {"beyond the end", n - 50, 100},  {"at the end", n, 10},
        {"past the end", n + 5, 10},      {"back to the start", 0, 7},
    };
    for (uint32_t mode : {0u, 1u}) {
        ASSERT_ZR_OK(open(p.tag(1), mode));
        EXPECT_EQ(vd_retrieve_stream_get_length(s), n);
        for (const auto &c : cases) {
            // The filler makes bytes that were counted as read but not written show up in the
            // comparison.
            std::vector<uint8_t> out(c.length, 0xEE);
            uint32_t got = 0;
            ASSERT_ZR_OK(vd_retrieve_stream_seek(s, nullptr, c.offset)) << c.what;
            ASSERT_ZR_OK(vd_retrieve_stream_read(s, nullptr, out.data(), c.length, &got)) << c.what;
            // Without this clamp, n - from would wrap round for the offset past the end. Offset
            // 8405 becomes 8400, which leaves 0 bytes expected; offset 8350 with length 100 leaves
            // 50.
            const uint64_t from = std::min<uint64_t>(c.offset, n);
            const uint64_t expected = std::min<uint64_t>(c.length, n - from);
            ASSERT_EQ(got, expected) << c.what << " mode " << mode;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, whole.begin() + from))
                << c.what << " mode " << mode;
            // The position is not pulled back to the end: after a seek to 8405 and a read of
            // nothing it is still 8405.
            EXPECT_EQ(vd_retrieve_stream_tell(s), c.offset + got) << c.what;
        }
        // Sequential pieces that end inside blocklets make up the whole.
        for (uint32_t piece : {333u, 1u << 12}) {
            ASSERT_ZR_OK(vd_retrieve_stream_seek(s, nullptr, 0));
            std::vector<uint8_t> all;
            std::vector<uint8_t> out(piece);
            uint32_t got = 0;
            // Only a read of 0 bytes ends the loop; a short read does not. With pieces of 333
            // there are 25 full reads, one of 75 bytes and then the empty one; with 4096 there are
            // two full reads, one of 208 and the empty one.
            do {
                ASSERT_ZR_OK(vd_retrieve_stream_read(s, nullptr, out.data(), piece, &got));
                all.insert(all.end(), out.begin(), out.begin() + got);
            } while (got != 0);
            EXPECT_EQ(all, whole) << "pieces of " << piece << " mode " << mode;
            EXPECT_TRUE(vd_retrieve_stream_at_end(s));
        }
    }
}

TEST_F(VdRetrieveStream, MissingDataFailsWithTheTagAndFlagsTheBlob) {
    // The list names 1000 + 900 bytes, but the second blocklet's data is kept out of the store, so
    // the BLOB opens normally and fails only when a read gets that far.
    std::vector<listed_blocklet> list{{blocklets[0]}, {random_bytes(900, 7), 0, 0, false, true}};
    ASSERT_ZR_OK(p.store_list(p.tag(2), list, false));
    ASSERT_ZR_OK(open(p.tag(2), 0));
    std::vector<uint8_t> out(4096);
    uint32_t got = 0;
    // These 500 bytes lie inside the sound first blocklet, so the read succeeds. The next one asks
    // for bytes 500 onwards, crosses the border at 1000 and needs the absent data.
    ASSERT_ZR_OK(vd_retrieve_stream_read(s, nullptr, out.data(), 500, &got));
    EXPECT_EQ(got, 500u);
    zr_errstack_t *e = vd_retrieve_stream_read(s, nullptr, out.data(), 2000, &got);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 6u);
    EXPECT_NE(zr_test::stack_lines(e).find("Error retrieving BLOB "), std::string::npos);
    zr_errstack_destroy(e);
    // The flag is tested on a newly opened stream, which shows that the failed read recorded it
    // with the BLOB and not just in the stream that failed.
    close();
    ASSERT_ZR_OK(open(p.tag(2), 0));
    EXPECT_TRUE(vd_retrieve_stream_test_blob_flag(s, VD_BLOB_FLAG_POSSIBLY_CORRUPT));
}

TEST_F(VdRetrieveStream, TheFinalCheckComparesTheTagUnderEachTagType) {
    // Tags as a HashOfHashes store makes them: the right order, and a list stored in another.
    const std::vector<uint8_t> good = hash_of_hashes(blocklets);
    // The check compares a 16-byte digest with the tag, so the pool's tag width has to match for
    // the sound BLOB to pass.
    ASSERT_EQ(good.size(), p.pool.tag_width());
    std::vector<listed_blocklet> list;
    for (const auto &b : blocklets)
        list.push_back({b});
    ASSERT_ZR_OK(p.store_list(good, list, false));
    // The second BLOB lists the same blocklets with the 2500-byte and the 700-byte one exchanged.
    // All its data is present, so reads succeed and only the check on the order can notice.
    std::swap(list[1], list[2]);
    std::vector<uint8_t> swapped = good;
    // One changed bit gives this BLOB a tag of its own, so it is not taken for another copy of the
    // first, and the tag does not match the hash of its blocklets.
    swapped[0] ^= 1;
    std::vector<std::vector<uint8_t>> order = blocklets;
    std::swap(order[1], order[2]);
    ASSERT_ZR_OK(p.store_list(swapped, list, false));

    // Under this tag type the check works from the blocklets' own hashes. The sound BLOB passes
    // with a digest that has nothing to do with its data, so the argument does not take part.
    const uint8_t unused[16] = {};
    ASSERT_ZR_OK(open(good, 0));
    EXPECT_ZR_OK(vd_retrieve_stream_check_hash(s, nullptr, unused));
    ASSERT_ZR_OK(open(swapped, 0));
    zr_errstack_t *e = vd_retrieve_stream_check_hash(s, nullptr, unused);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 6u);
    EXPECT_NE(zr_test::stack_lines(e).find("Final hash check failed."), std::string::npos);
    zr_errstack_destroy(e);
    close();
    ASSERT_ZR_OK(open(swapped, 0));
    EXPECT_TRUE(vd_retrieve_stream_test_blob_flag(s, VD_BLOB_FLAG_POSSIBLY_CORRUPT));

    // Under Hash the caller's digest of the data is the tag; a sequence tag is no digest.
    struct {
        uint32_t type;
        std::vector<uint8_t> digest;
        uint32_t code;
    } cases[] = {{0, good, 0}, {0, swapped, 6}, {2, good, 7}};
    // Every case opens the same sound BLOB, so only the setting and the digest passed in differ.
    // Type 0 compares the digest with the tag and gives 6 on a mismatch; type 2 gives 7 even
    // though the digest equals the tag.
    for (const auto &c : cases) {
        vd_settings_set(p.pool.pool->settings, VD_SETTING_BLOB_TAG, c.type);
        ASSERT_ZR_OK(open(good, 0));
        zr_errstack_t *r = vd_retrieve_stream_check_hash(s, nullptr, c.digest.data());
        EXPECT_EQ(r != nullptr ? zr_errstack_get_code(r) : 0u, c.code) << "type " << c.type;
        if (r != nullptr)
            zr_errstack_destroy(r);
    }
    vd_settings_set(p.pool.pool->settings, VD_SETTING_BLOB_TAG, 1);
}

// Requests of the stream, each over a memory buffer of the budget.
class VdRetrieveStreamRequests : public VdRetrieveStream {
protected:
    // A room of 0 makes the buffer exactly as long as the request; a smaller room builds a request
    // that cannot fit. The buffer counts against the stream's budget until release() gives it
    // back, so a stream must be open.
    vd_retrieve_stream_request_t *request(uint64_t offset, uint32_t length, uint32_t room = 0) {
        vd_stream_buffer_t *b = nullptr;
        EXPECT_ZR_OK(vd_retrieve_stream_create_budget_buffer(
            s, nullptr, VD_STREAM_BUFFER_MEMORY, room != 0 ? room : length, 0, 0, nullptr, &b));
        vd_retrieve_stream_request_t *r = vd_retrieve_stream_request_create();
        vd_retrieve_stream_request_set_buffer(r, b);
        vd_retrieve_stream_request_set_offset(r, offset);
        vd_retrieve_stream_request_set_length(r, length);
        return r;
    }
    // Blocks until the next request is done, so call it only while an issued request is still
    // uncollected.
    vd_retrieve_stream_request_t *collect() {
        vd_retrieve_stream_request_t *r = nullptr;
        EXPECT_ZR_OK(vd_retrieve_stream_wait_request(s, 0xFFFFFFFF, &r));
        return r;
    }
    // The buffer is reached through the request, so it goes back to the budget before the request
    // is destroyed. This suits collected requests and those that were never issued, but not one
    // the stream still holds.
    void release(vd_retrieve_stream_request_t *r) {
        vd_retrieve_stream_release_budget_buffer(s, vd_retrieve_stream_request_get_buffer(r));
        vd_retrieve_stream_request_destroy(r);
    }
    // Copies just the bytes the request reports as read, not the whole buffer, so a request cut
    // off by the end of the BLOB yields a shorter vector. Call it before release().
    std::vector<uint8_t> bytes_of(vd_retrieve_stream_request_t *r) {
        void *at = nullptr;
        EXPECT_ZR_OK(vd_stream_buffer_get_data(vd_retrieve_stream_request_get_buffer(r), &at));
        auto *b = static_cast<uint8_t *>(at);
        return {b, b + vd_retrieve_stream_request_get_bytes_read(r)};
    }
};

TEST_F(VdRetrieveStreamRequests, ComeBackInTheOrderIssuedWithTheirBytes) {
    ASSERT_ZR_OK(open(p.tag(1), 0));
    // The last range starts at 8300 and asks for 1000 bytes, of which 100 exist. The three buffers
    // take 4500 of the 10000 budget bytes and the batch stays under the limit of four.
    const struct {
        uint64_t offset;
        uint32_t length;
    } asked[] = {{0, 1500}, {3000, 2000}, {whole.size() - 100, 1000}};
    std::vector<vd_retrieve_stream_request_t *> batch;
    for (const auto &a : asked)
        batch.push_back(request(a.offset, a.length));
    ASSERT_ZR_OK(vd_retrieve_stream_issue_requests(s, batch.data(), 3));
    for (uint64_t i = 0; i < 3; ++i) {
        vd_retrieve_stream_request_t *r = collect();
        // The stream hands back the very pointers it was given, in issue order. Numbers start at
        // 1, so batch[0] carries number 1.
        ASSERT_EQ(r, batch[i]);
        EXPECT_EQ(vd_retrieve_stream_request_get_number(r), i + 1);
        const uint64_t end = std::min<uint64_t>(whole.size(), asked[i].offset + asked[i].length);
        EXPECT_EQ(bytes_of(r),
                  std::vector<uint8_t>(whole.begin() + asked[i].offset, whole.begin() + end));
        release(r);
    }
    // Nothing more completes: a wait of 0 ms times out once the clock moves.
    vd_retrieve_stream_request_t *none = nullptr;
    EXPECT_ZR_CODE(vd_retrieve_stream_wait_request(s, 0, &none), 10032u);
    // Requests have been issued on this stream, so an unknown number gives 8. The next test
    // cancels before anything was issued and gets 7.
    EXPECT_ZR_CODE(vd_retrieve_stream_cancel_request(s, 99), 8u);
}

TEST_F(VdRetrieveStreamRequests, LimitsRefuseWholeBatchesAndBadRequestsFailAlone) {
    ASSERT_ZR_OK(open(p.tag(1), 0));
    EXPECT_ZR_CODE(vd_retrieve_stream_cancel_request(s, 1), 7u);
    // An empty batch is accepted, even with a null array, and does not start the stream's thread.
    EXPECT_ZR_OK(vd_retrieve_stream_issue_requests(s, nullptr, 0));
    EXPECT_EQ(s->thread, nullptr);

    // Limit 4: three uncollected leave room for one, not two.
    std::vector<vd_retrieve_stream_request_t *> three{request(0, 10), request(10, 10),
                                                      request(20, 10)};
    ASSERT_ZR_OK(vd_retrieve_stream_issue_requests(s, three.data(), 3));
    std::vector<vd_retrieve_stream_request_t *> two{request(30, 10), request(40, 10)};
    // 3 + 2 = 5 exceeds the limit of 4, and neither request of the batch is taken. The next call
    // issues the first of them alone, 3 + 1 = 4, which works only because the refused batch used
    // up no place.
    EXPECT_ZR_CODE(vd_retrieve_stream_issue_requests(s, two.data(), 2), 10009u);
    ASSERT_ZR_OK(vd_retrieve_stream_issue_requests(s, two.data(), 1));
    // Collecting all four frees their places under the limit and returns their buffers to the
    // budget.
    for (int i = 0; i < 4; ++i)
        release(collect());
    // This request was refused and never issued, so it still belongs to the test and will not come
    // back from a wait.
    release(two[1]);

    // A request longer than its buffer comes back with an error and nothing read.
    vd_retrieve_stream_request_t *overlong = request(0, 600, 500);
    ASSERT_ZR_OK(vd_retrieve_stream_issue_requests(s, &overlong, 1));
    vd_retrieve_stream_request_t *back = collect();
    ASSERT_EQ(back, overlong);
    // The error is the caller's to destroy once fetched; releasing the request comes separately.
    zr_errstack_t *e = vd_retrieve_stream_request_get_error(back);
    EXPECT_NE(e, nullptr);
    if (e != nullptr)
        zr_errstack_destroy(e);
    EXPECT_EQ(vd_retrieve_stream_request_get_bytes_read(back), 0u);
    release(back);

    // The budget: exactly what is left is taken, one byte more is refused; so is a start
    // offset the buffer does not reach.
    vd_stream_buffer_t *all = nullptr;
    // Taking 10000 - memory_used brings the budget exactly to its limit, which is allowed. A
    // single further byte then gives 10009, the same code as a full request queue.
    ASSERT_ZR_OK(vd_retrieve_stream_create_budget_buffer(
        s, nullptr, VD_STREAM_BUFFER_MEMORY, 10000 - s->memory_used, 0, 0, nullptr, &all));
    vd_stream_buffer_t *more = nullptr;
    EXPECT_ZR_CODE(vd_retrieve_stream_create_budget_buffer(s, nullptr, VD_STREAM_BUFFER_MEMORY, 1,
                                                           0, 0, nullptr, &more),
                   10009u);
    vd_retrieve_stream_release_budget_buffer(s, all);
    EXPECT_EQ(s->memory_used, 0u);
    // A start offset of 100 in a 100-byte buffer leaves no room at all and gives 8. The budget is
    // empty again here, so the refusal cannot come from there.
    EXPECT_ZR_CODE(vd_retrieve_stream_create_budget_buffer(s, nullptr, VD_STREAM_BUFFER_MEMORY, 100,
                                                           100, 0, nullptr, &more),
                   8u);
    // Neither refusal touched the output pointer, so there is nothing to release.
    EXPECT_EQ(more, nullptr);
}

TEST_F(VdRetrieveStreamRequests, ADestroyFreesWhatWasNotCollectedWithAWarning) {
    zr_test::log_capture log;
    // The log is given at open because the destroy call takes none; the warning can reach the test
    // only through the stream.
    ASSERT_ZR_OK(open(p.tag(1), 0, log.log()));
    std::vector<vd_retrieve_stream_request_t *> batch{request(0, 100), request(100, 100)};
    ASSERT_ZR_OK(vd_retrieve_stream_issue_requests(s, batch.data(), 2));
    // Neither request is collected or released by the test, so the destroy has to free both along
    // with their buffers. It still succeeds, and two requests give one warning, not two.
    close();
    const auto warnings = log.at(ZR_LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Retrieve stream destroyed while holding at least one retrieve stream request.");
}

// Needs a pool of its own, since the fixture's pool is set up with a limit of 4. Zero is taken
// literally as no requests, not as no limit.
TEST(VdRetrieveStreamLimit, ALimitOfZeroRefusesEveryBatch) {
    retrieve_pool p({{VD_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, 0}});
    ASSERT_ZR_OK(p.open());
    ASSERT_ZR_OK(p.store(p.tag(1), {random_bytes(100, 1)}));
    const std::vector<uint8_t> t = p.tag(1);
    vd_retrieve_stream_t *s = nullptr;
    ASSERT_ZR_OK(vd_retrieve_stream_open(p.session(), nullptr, t.data(), uint32_t(t.size()), 0,
                                         nullptr, &s));
    vd_stream_buffer_t *b = nullptr;
    // This buffer is created outside the stream's budget, so the test destroys it directly instead
    // of returning it to the stream.
    ASSERT_ZR_OK(vd_stream_buffer_create_owned(10, &b));
    vd_retrieve_stream_request_t *r = vd_retrieve_stream_request_create();
    vd_retrieve_stream_request_set_buffer(r, b);
    vd_retrieve_stream_request_set_length(r, 10);
    zr_errstack_t *e = vd_retrieve_stream_issue_requests(s, &r, 1);
    ASSERT_NE(e, nullptr);
    // The whole text is compared, so the error must consist of this one line with nothing stacked
    // on it.
    EXPECT_EQ(zr_test::stack_lines(e), "Retrieve stream queue limit reached.");
    zr_errstack_destroy(e);
    // A refused batch stays with the caller, so both the buffer and the request are destroyed
    // here.
    vd_stream_buffer_destroy(b, nullptr);
    vd_retrieve_stream_request_destroy(r);
    EXPECT_ZR_OK(vd_retrieve_stream_destroy(s));
}

} // namespace

namespace {

// Copies of one tag stored in turn, damaged ones naming a blocklet their cluster lacks: a read
// moves on from a damaged copy to the next one not yet tried, warning each time, and fails once
// none is left.
TEST_F(VdRetrieveStream, MissingDataSwitchesToEachCopyNotYetTriedThenFails) {
    std::vector<listed_blocklet> damaged;
    for (const auto &b : blocklets)
        damaged.push_back({b});
    // The replacement has the same 700 bytes of length, so later blocklets keep their offsets and
    // a read can go on in another copy at the same position.
    damaged[2].unstored = true;
    damaged[2].bytes = random_bytes(700, 5);
    // The second damaged copy has blocklet 2 back and lacks blocklet 4 instead. The copies fail at
    // 3500 and 7200, so together they hold all the data, yet neither can be read to its end alone.
    std::vector<listed_blocklet> other = damaged;
    other[2] = {blocklets[2]};
    other[4].unstored = true;
    other[4].bytes = random_bytes(1200, 6);
    const struct {
        std::vector<int> copies; // oldest first: 1 good, 0 and 2 damaged in different places
        size_t warnings;
        // The warnings count switches, not failures. Two damaged copies give one warning for the
        // move to the second, and its failure ends the read; a single damaged copy fails without
        // any.
        bool read;
    } cases[] = {
        {{0, 1}, 1, true},
        {{0, 2}, 1, false},
        {{0}, 0, false},
    };
    uint32_t n = 20;
    for (const auto &c : cases) {
        // A new tag for each case, 21 to 23, keeps the copies of one case from serving as spares
        // in the next.
        const std::vector<uint8_t> tag = p.tag(++n);
        for (int copy : c.copies)
            ASSERT_ZR_OK(copy == 1 ? p.store(tag, blocklets)
                                   : p.store_list(tag, copy == 0 ? damaged : other, false));
        zr_test::log_capture log;
        ASSERT_ZR_OK(open(tag, 0, log.log()));
        std::vector<uint8_t> out(whole.size());
        uint32_t got = 0;
        zr_errstack_t *e =
            vd_retrieve_stream_read(s, log.log(), out.data(), uint32_t(out.size()), &got);
        EXPECT_EQ(e == nullptr, c.read) << "case " << n;
        if (e != nullptr) {
            EXPECT_EQ(zr_errstack_get_code(e), 6u);
            EXPECT_NE(zr_test::stack_lines(e).find("Error retrieving BLOB "), std::string::npos);
            zr_errstack_destroy(e);
        } else {
            EXPECT_EQ(out, whole);
        }
        const auto warnings = log.at(ZR_LOG_WARNING);
        EXPECT_EQ(warnings.size(), c.warnings) << "case " << n;
        for (const auto &w : warnings)
            EXPECT_EQ(w,
                      "Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy...");
        // The stream was opened with this iteration's log, so it has to go before the log leaves
        // scope.
        close();
    }
}

} // namespace

namespace {

// A filtered BLOB as a store files it: the headers another application wrote into the stream
// were cut out into meta-data records; the data blocklets hold what remained and span the
// unfiltered stretch they cover; meta-data blocklets precede the data.
struct filtered_blob {
    std::vector<uint8_t> stream; // as it was written
    std::vector<listed_blocklet> list;
};

// The written stream is 2250 bytes long: A at 0, H1 at 300, B at 400, H2 at 900, C at 950 and K at
// 1350.
filtered_blob make_filtered() {
    // A(300) H1(100) B(500) H2(50) C(400) K(900): H1 and H2 are the headers.
    const auto a = random_bytes(300, 31), h1 = random_bytes(100, 32), b = random_bytes(500, 33),
               h2 = random_bytes(50, 34), c = random_bytes(400, 35), k = random_bytes(900, 36);
    filtered_blob f;
    for (const auto *part : {&a, &h1, &b, &h2, &c, &k})
        f.stream.insert(f.stream.end(), part->begin(), part->end());
    std::vector<uint8_t> meta;
    // Appends one record, a fixed-size header followed by the cut-out bytes, so several records
    // lie back to back in one meta-data blocklet. The offset is the place in the stream as it was
    // written, not in the filtered data.
    auto add_record = [&meta](const std::vector<uint8_t> &bytes, uint64_t offset) {
        vd_meta_data_t r;
        vd_meta_data_initialise(&r, 3, 0, 0, offset, const_cast<uint8_t *>(bytes.data()),
                                uint32_t(bytes.size()));
        std::vector<uint8_t> out(VD_META_DATA_HEADER_SIZE + bytes.size());
        vd_meta_data_serialise(&r, out.data(), out.size());
        meta.insert(meta.end(), out.begin(), out.end());
    };
    add_record(h1, 300);
    add_record(h2, 900);
    // d1: A and B's first 300 bytes (unfiltered [0, 700)); d2: the rest of B and C
    // ([700, 1350)); d3: K alone.
    std::vector<uint8_t> d1(a), d2(b.begin() + 300, b.end());
    d1.insert(d1.end(), b.begin(), b.begin() + 300);
    d2.insert(d2.end(), c.begin(), c.end());
    // The last number is the unfiltered stretch: d1 holds 600 bytes and covers 700 with H1, d2
    // holds 600 and covers 650 with H2. K lost nothing and gives no stretch. 700 + 650 + 900 =
    // 2250, the length the stream must report.
    f.list = {
        {meta, 0, 0, true}, {d1, 0, 0, false, false, 700}, {d2, 0, 0, false, false, 650}, {k}};
    return f;
}

TEST_F(VdRetrieveStream, AFilteredBlobReadFromAnyOffsetHasItsHeadersBackInPlace) {
    const filtered_blob f = make_filtered();
    ASSERT_ZR_OK(p.store_list(p.tag(40), f.list, false, VD_BLOB_FLAG_FILTERED));
    // The fixed seed repeats the same offsets on each run. The generator is not reset between the
    // modes, so the second mode gets offsets of its own.
    std::mt19937 g(40);
    const uint32_t n = uint32_t(f.stream.size());
    for (uint32_t mode : {0u, 1u}) {
        ASSERT_ZR_OK(open(p.tag(40), mode));
        ASSERT_EQ(vd_retrieve_stream_get_length(s), n);
        std::vector<uint8_t> out(n);
        uint32_t got = 0;
        ASSERT_ZR_OK(vd_retrieve_stream_read(s, nullptr, out.data(), n, &got));
        EXPECT_EQ(out, f.stream) << "mode " << mode;
        for (int i = 0; i < 60; ++i) {
            const uint32_t at = g() % n;
            const uint32_t length = 1 + g() % 900;
            // Reads may run over the end: at 2000 with length 900, only 250 bytes are expected.
            const uint32_t expected = std::min(length, n - at);
            // The buffer still holds correct bytes from earlier reads, so it is overwritten to
            // keep stale data from passing as newly read.
            std::fill(out.begin(), out.end(), 0xEE);
            ASSERT_ZR_OK(vd_retrieve_stream_read_at(s, nullptr, out.data(), length, at, &got));
            ASSERT_EQ(got, expected) << "at " << at << " mode " << mode;
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, f.stream.begin() + at))
                << "at " << at << " length " << length << " mode " << mode;
        }
    }
}

} // namespace

namespace {

// A batch that fails after placing the blocklet it cuts short: what it never filled must not
// serve the reads after the switch to a sound copy, in one piece or in pieces that continue
// inside that blocklet.
TEST_F(VdRetrieveStream, ReadsAfterAFailedBatchNeverServeWhatItLeftUnfilled) {
    std::vector<listed_blocklet> damaged;
    for (const auto &b : blocklets)
        damaged.push_back({b});
    damaged[0].unstored = false;
    damaged[1].unstored = true; // the first batch fails on it, after placing blocklet 2
    damaged[1].bytes = random_bytes(2500, 9);
    // The cut at 3800 leaves 400 bytes of blocklet 2 unread, which is where the following small
    // pieces continue.
    const uint32_t cut = 1000 + 2500 + 300; // ends inside blocklet 2
    for (uint32_t mode : {0u, 1u}) {
        const std::vector<uint8_t> tag = p.tag(50 + mode);
        // The damaged copy is stored first and the sound one second, both under one tag, so the
        // first read has something to switch to.
        ASSERT_ZR_OK(p.store_list(tag, damaged, false));
        ASSERT_ZR_OK(p.store(tag, blocklets));
        ASSERT_ZR_OK(open(tag, mode));
        std::vector<uint8_t> out(whole.size(), 0xEE);
        uint32_t got = 0, total = 0;
        // The pieces end at 3800, 3900 and 3950, all inside blocklet 2. The last asks for 16384
        // bytes, but the BLOB ends after 4450 more, exactly where the output buffer does.
        for (uint32_t piece : {cut, 100u, 50u, 1u << 14}) {
            ASSERT_ZR_OK(vd_retrieve_stream_read(s, nullptr, out.data() + total, piece, &got));
            total += got;
        }
        EXPECT_EQ(total, whole.size()) << "mode " << mode;
        EXPECT_EQ(out, whole) << "mode " << mode;
        close();
    }
}

} // namespace

namespace {

// Needs an open pool, since the tree comes from its cluster cache. The text is copied into the
// string before the rope that owns it is destroyed.
std::string body_path(korvane_test::component_pool &p, uint32_t number) {
    vd_cluster_body_tree_t *tree = nullptr;
    EXPECT_ZR_OK(
        vd_cluster_cache_get_body_tree(vd_vollerand_get_cluster_cache(p.pool), nullptr, &tree));
    zr_rope_t *text = vd_cluster_body_tree_path_text(tree, number);
    std::string path = zr_rope_text(text);
    zr_rope_destroy(text);
    return path;
}

// A byte flipped on disk inside a stored blocklet: the cluster read finds the damage, repairs
// the cluster from the blocklet's copy in another cluster and reads it again; with no copy the
// read fails and names the BLOB.
TEST(VdRetrieveStreamRepair, AFlippedByteIsRepairedFromACopyOrFailsTheRead) {
    for (const bool copies : {true, false}) {
        SCOPED_TRACE(copies ? "with copies" : "without copies");
        // Each pass builds its own pool, so the copies and the damage of the first cannot
        // influence the second.
        retrieve_pool p;
        ASSERT_ZR_OK(p.open());
        std::vector<std::vector<uint8_t>> blocklets;
        for (uint32_t i = 0; i < 4; ++i)
            blocklets.push_back(random_bytes(2000 + 300 * i, 60 + i));
        std::vector<uint8_t> whole;
        for (const auto &b : blocklets)
            whole.insert(whole.end(), b.begin(), b.end());
        korvane_test::component_pool_stored where;
        ASSERT_ZR_OK(
            p.store(p.tag(1), blocklets, copies ? korvane_test::COMPONENT_POOL_COPY : 0, &where));
        const uint32_t cluster = where.clusters[1];
        vd_cluster_t *c = nullptr;
        // The cluster is checked out just to learn where blocklet 1 lies on disk. It is checked in
        // again before the pool closes, and the record and the path are kept as copies.
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.pool.view(), nullptr, cluster, 0, &c));
        const int64_t i = vd_cluster_find_blocklet(c, p.pool.hash_of(blocklets[1]).data());
        ASSERT_GE(i, 0);
        vd_cluster_blocklet_t record{};
        vd_cluster_get_blocklet_record(c, uint32_t(i), &record);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.pool.view(), c));
        const std::string path = body_path(p.pool, cluster);
        // The file is changed while the pool is closed, so the read after reopening has to fetch
        // the damaged bytes from disk.
        ASSERT_ZR_OK(p.close());
        {
            // Opening for both input and output keeps the file's contents. The braces make the
            // stream flush and close before the pool opens again.
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            // The middle of the serialised blocklet is hit, so the damage stays within this one
            // blocklet and leaves its neighbours alone.
            f.seekg(record.offset + record.serialised_length / 2);
            char byte = 0;
            f.read(&byte, 1);
            // An exclusive-or with a non-zero value changes the byte whatever it was.
            byte ^= 0x5A;
            // Reading moved the position on by one, and a file stream needs a seek between a read
            // and a write.
            f.seekp(record.offset + record.serialised_length / 2);
            f.write(&byte, 1);
        }
        ASSERT_ZR_OK(p.open());

        const std::vector<uint8_t> tag = p.tag(1);
        vd_retrieve_stream_t *s = nullptr;
        ASSERT_ZR_OK(vd_retrieve_stream_open(p.session(), nullptr, tag.data(), uint32_t(tag.size()),
                                             0, nullptr, &s));
        std::vector<uint8_t> out(whole.size());
        uint32_t got = 0;
        zr_errstack_t *e =
            vd_retrieve_stream_read(s, nullptr, out.data(), uint32_t(out.size()), &got);
        if (copies) {
            EXPECT_ZR_OK(e);
            EXPECT_EQ(out, whole);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(zr_errstack_get_code(e), 6u);
            EXPECT_NE(zr_test::stack_lines(e).find("Error retrieving BLOB "), std::string::npos);
            zr_errstack_destroy(e);
        }
        // The stream is destroyed inside the loop body, before the pool declared there goes out of
        // scope.
        EXPECT_ZR_OK(vd_retrieve_stream_destroy(s));
    }
}

} // namespace
