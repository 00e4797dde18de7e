// Looking a stored BLOB up by tag through the pool's table, and the replicate request record.
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_retrieve_parsed.h"
#include "engine/session/vd_session_handle.h"
#include "engine/vnp/vd_replicate_request.h"
#include "engine/vnp/vd_vnp_misc.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests build BLOBs of made-up blocklets in an in-memory pool, look them up by tag through the
// pool's table, and compare the error text and every value handed out. Further tests take the
// pool's own look-up call and the replicate request record, whose fields, accessors, search and
// checks are tried without a pool. Wrong arguments and damaged records are expected to raise
// assertions, which a capture collects so that their text can be compared.
korvane_test::memory_blocklet blocklet_of(uint8_t fill, uint32_t length) {
    korvane_test::memory_blocklet m;
    m.bytes.assign(length, fill);
    // The hash is the fill repeated 16 times and leaves the length out, so blocklets of different
    // lengths need different fills to stay distinct.
    uint8_t hash[16];
    std::fill(hash, hash + 16, fill);
    vd_parsed_blocklet_initialise_valid(&m.record, nullptr, length, 0, length, length, 0, 0, 0,
                                        hash, 16);
    return m;
}

// Gives "ok" for null, otherwise the code and the first line, as in "5 BLOB 0203 is not in the
// vollerand.". It destroys the error stack, so the caller must not use it afterwards.
std::string outcome(zr_errstack_t *e) {
    if (e == nullptr)
        return "ok";
    std::string s = std::to_string(zr_errstack_get_code(e)) + " " + zr_errstack_get_line(e, 0);
    zr_errstack_destroy(e);
    return s;
}

TEST(VdVnpQuery, AStoredBlobByTag) {
    korvane_test::memory_pool pool;
    // The last two arguments are the flags, 8, and the reference count, 2. The length the look-up
    // should give is the sum of the blocklets, 100 + 50 = 150.
    pool.put_blob("\xAB\xCD", {blocklet_of(1, 100), blocklet_of(2, 50)}, 8, 2);
    pool.put_blob("\x01", {blocklet_of(3, 10)}, 0, 0);
    struct row {
        const char *name;
        std::string tag;
        bool incomplete;
        std::string result;
        uint64_t references, length;
        uint32_t flags;
    };
    // The last two rows fail with the same code but differ in what they hand out: a BLOB without
    // references still gives its length of 10, while an unknown tag gives 0.
    const row rows[] = {
        {"held, two references, Filtered", "\xAB\xCD", false, "ok", 2, 150, 8},
        {"held, the look-up incomplete", "\xAB\xCD", true, "ok", 2, 150, 8},
        {"not held", "\x02\x03", false, "5 BLOB 0203 is not in the vollerand.", 0, 0, 0},
        {"held without references", "\x01", false, "5 BLOB 01 is not in the vollerand.", 0, 10, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pool.incomplete_lookup = r.incomplete;
        vd_blob_tag_t *tag = vd_blob_tag_create(r.tag.data(), uint32_t(r.tag.size()));
        // The values start at 99, and incomplete at the opposite of what is expected, so the
        // checks show that the call writes each of them even when it fails.
        uint64_t references = 99, length = 99;
        uint32_t flags = 99;
        bool incomplete = !r.incomplete;
        EXPECT_EQ(outcome(vd_vnp_query_blob_with(pool.table(), pool.session(), nullptr, tag,
                                                 &references, &length, &flags, &incomplete)),
                  r.result);
        EXPECT_EQ(references, r.references);
        EXPECT_EQ(length, r.length);
        EXPECT_EQ(flags, r.flags);
        EXPECT_EQ(incomplete, r.incomplete);
        // The count is checked in every row, so a failed look-up has to close its operation too.
        EXPECT_EQ(pool.operations_open, 0u);
        vd_blob_tag_destroy(tag);
    }
    zr_test::assert_capture asserts;
    vd_blob_tag_t *tag = vd_blob_tag_create("\xAB\xCD", 2);
    uint64_t n = 0;
    uint32_t flags = 0;
    // Both the reference count and the incomplete flag are null here, but the one message expected
    // is about the count. The call also has to return an error and not go on.
    EXPECT_NE(outcome(vd_vnp_query_blob_with(pool.table(), pool.session(), nullptr, tag, nullptr,
                                             &n, &flags, nullptr)),
              "ok");
    EXPECT_EQ(asserts.only(), "NULL reference count.");
    vd_blob_tag_destroy(tag);
}

// Until the pool provides them, its calls answer code 7 and hand nothing out.
TEST(VdVnpQuery, ThePoolsOwnCallsAreNotThereYet) {
    const std::string unsupported = "7 Vollerand feature is not supported.";
    vd_blob_tag_t *tag = vd_blob_tag_create("\x01", 1);
    // A pointer value that is never followed. It is there so that the check below can see the call
    // set it to null.
    vd_blob_t *blob = reinterpret_cast<vd_blob_t *>(1);
    bool incomplete = true;
    EXPECT_EQ(
        outcome(vd_session_handle_find_blob(nullptr, tag, 1, nullptr, &blob, nullptr, &incomplete)),
        unsupported);
    EXPECT_EQ(blob, nullptr);
    EXPECT_NE(vd_vnp_pool_local(), nullptr);
    vd_blob_tag_destroy(tag);
}

TEST(VdReplicateRequest, FieldsAccessorsAndFind) {
    vd_replicate_request_t *a =
        vd_replicate_request_create("\x11\x22", 2, 0x01020304, 0x05060708, 1, 0, 7);
    vd_replicate_request_t *b =
        vd_replicate_request_create("\x33", 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 0);
    EXPECT_EQ(a->compress_parameters, 0x0102030405060708u);
    EXPECT_EQ(b->compress_parameters, VD_REPLICATE_NO_COMPRESSION);
    EXPECT_EQ(a->skip_compression, 1u);
    EXPECT_EQ(b->update_references, 1u);
    EXPECT_EQ(vd_replicate_request_get_retrieve_option(a), 7u);
    EXPECT_FALSE(vd_replicate_request_is_started(a));
    EXPECT_EQ(vd_blob_tag_get_width(vd_replicate_request_get_target_tag(a)), 0u);
    EXPECT_EQ(vd_replicate_request_get_error(a), nullptr);
    // Setting the state by hand is enough for the request to count as started.
    a->state = VNP4_REPLICATE_SENDING;
    a->error = zr_errstack_create(10021, "lost");
    EXPECT_TRUE(vd_replicate_request_is_started(a));
    // The accessor returns a separate stack with equal contents, which the caller has to destroy.
    // The request's own error stays in place.
    zr_errstack_t *copy = vd_replicate_request_get_error(a);
    EXPECT_TRUE(zr_errstack_equal(copy, a->error));
    EXPECT_NE(copy, a->error);
    zr_errstack_destroy(copy);

    // The list holds pointers and not records, so destroying it leaves both requests to be
    // destroyed on their own.
    zr_array_t *list = zr_array_create(sizeof(vd_replicate_request_t *));
    zr_array_append(list, &a);
    zr_array_append(list, &b);
    vd_blob_tag_t *t33 = vd_blob_tag_create("\x33", 1);
    vd_blob_tag_t *t11 = vd_blob_tag_create("\x11", 1);
    EXPECT_EQ(vd_replicate_request_find(list, vd_replicate_request_get_source_tag(a)), a);
    // The tag searched for is a separate object with the same bytes, so the search goes by value
    // and not by address.
    EXPECT_EQ(vd_replicate_request_find(list, t33), b);
    EXPECT_EQ(vd_replicate_request_find(list, t11), nullptr); // a prefix is another tag

    zr_test::assert_capture asserts;
    // A plain copy of the structure, so the damage does not reach b. It shares b's pointers and
    // must therefore never be destroyed itself.
    vd_replicate_request_t broken = *b;
    broken.tail_guard ^= 1;
    vd_replicate_request_check(&broken);
    EXPECT_EQ(asserts.only(), "MAG2 replicate request.");
    // The capture still holds the first message, and the next check expects its own message alone.
    asserts.clear();
    vd_replicate_request_check(nullptr);
    EXPECT_EQ(asserts.only(), "NULL replicate request.");

    vd_blob_tag_destroy(t33);
    vd_blob_tag_destroy(t11);
    zr_array_destroy(list);
    vd_replicate_request_destroy(a);
    vd_replicate_request_destroy(b);
}

} // namespace
