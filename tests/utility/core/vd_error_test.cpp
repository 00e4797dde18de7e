// Engine error reporters: the error/severe split for logs and streams, code classes, and the
// standard failure stacks.
#include "utility/core/vd_error.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_service_hooks.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Feeds codes from both sides of 10000 to the log and stream reporters and reads back what they
// print. The log and the stream end in the same rope, so each report has to be compared and the
// rope emptied before the next one is written. The code predicates are then probed at their
// boundaries, and the standard failure stacks are read line by line and as joined text.
TEST(VdError, CodesSplitIntoErrorsAndSevere) {
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *out = zr_rope_create(nullptr);
    zr_o_stream_attach_rope(stream, out);
    zr_log_t *log = zr_log_create(nullptr, nullptr, stream);
    log->stream_flags = 0x20;
    zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
    zr_diag_tuple_t tuple = {};
    struct row {
        uint32_t code;
        const char *logged;
        const char *written;
    };
    // 9999 is the last plain error and 10000 the first severe code. Each row is written to the
    // stream once, so the tuple must end with one of each.
    const row rows[] = {{9999, "E: lost\n", "E: lost\n\n"}, {10000, "S: lost\n", "S: lost\n\n"}};
    for (const row &r : rows) {
        zr_errstack_t *e = zr_errstack_create(r.code, "lost");
        vd_error_log_stack(log, e);
        EXPECT_STREQ(zr_rope_text(out), r.logged);
        zr_rope_clear(out);
        // The call takes the address of the pointer and leaves it null, so the loop has no destroy
        // of its own.
        vd_error_write_stack_destroy(stream, &tuple, &e);
        EXPECT_EQ(e, nullptr);
        EXPECT_STREQ(zr_rope_text(out), r.written); // layout 1 ends in a line feed of its own
        zr_rope_clear(out);
    }
    EXPECT_EQ(tuple.errors, 1u);
    EXPECT_EQ(tuple.severe, 1u);
    zr_test::assert_capture capture;
    zr_errstack_t *none = nullptr;
    vd_error_write_stack_destroy(stream, nullptr, &none);
    EXPECT_EQ(capture.only(), "vd_error_write_stack_destroy: NULL error stack passed.");
    // The log was created over the stream and the stream writes into the rope, so they go in that
    // order.
    zr_log_destroy(log);
    zr_o_stream_destroy(stream);
    zr_rope_destroy(out);
}

TEST(VdError, CodeClasses) {
    EXPECT_TRUE(vd_error_is_severe(10000));
    EXPECT_FALSE(vd_error_is_severe(9999));
    EXPECT_TRUE(vd_error_is_connect_failure(10021));
    EXPECT_FALSE(vd_error_is_connect_failure(10029));
    for (uint32_t code : {6u, 11u, 16u, 10013u, 10015u, 10017u})
        EXPECT_TRUE(vd_error_needs_rollback(code)) << code;
    // 5, 7, 10012 and 10018 sit next to codes that do need a rollback, which catches a range test
    // used in place of exact codes.
    for (uint32_t code : {5u, 7u, 10012u, 10018u, 0xFFFFFFFFu})
        EXPECT_FALSE(vd_error_needs_rollback(code)) << code;
}

// The tag arrives as an opaque pointer and is read as a terminated string, so a test that installs
// this hook must pass one.
void tag_text(const void *tag, char *text) {
    strcpy(text, static_cast<const char *>(tag));
}

TEST(VdError, StandardStacks) {
    zr_errstack_t *e = vd_error_out_of_memory(nullptr, false, 4096);
    ASSERT_EQ(zr_errstack_get_depth(e), 4u);
    EXPECT_EQ(zr_errstack_get_code(e), 10008u);
    EXPECT_STREQ(zr_errstack_get_line(e, 0), "Internal reference #NULL.");
    // The allocated figure varies from run to run, so only the start of the line is compared.
    EXPECT_EQ(std::string(zr_errstack_get_line(e, 1)).rfind("Requested 4096 Allocated ", 0), 0u);
    EXPECT_STREQ(zr_errstack_get_line(e, 3), "Out of memory.");
    zr_errstack_destroy(e);
    e = vd_error_out_of_memory("0BADF00D", true, 1);
    EXPECT_STREQ(zr_errstack_get_line(e, 2), "Failure point triggered.");
    zr_errstack_destroy(e);

    e = vd_error_operation_not_supported("12345678", "Local pools cannot be opened.");
    EXPECT_EQ(zr_errstack_get_code(e), 7u);
    // The log layout puts the reference last, although the stack above holds it at index 0.
    EXPECT_STREQ(zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG),
                 "This operation is not supported. Local pools cannot be opened. Internal "
                 "reference #12345678.");
    zr_hooks_set_blob_tag_text(tag_text);
    EXPECT_STREQ(vd_error_add_blob_not_in_pool(e, "00ff"), "BLOB 00ff is not in the vollerand.");
    zr_hooks_set_blob_tag_text(nullptr);
    EXPECT_STREQ(vd_error_add_blob_not_in_pool(e, nullptr),
                 "BLOB <unknown tag> is not in the vollerand.");
    zr_errstack_destroy(e);
}

} // namespace
