// The store flags: the calls' flag check with the store mask, then the decoding into the
// engine's store and filter options; the asynchronous retrieve requests, which are not offered.
#include "vfst/vfst2_store_flags.h"

#include "vfst/vfst2_frame.h"
#include "tests/vfst/vfst2_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vfst2_test::take;

// Runs the two steps a store start puts its flags through and compares the status, message and
// decoded words with a table. Each row's 64-bit flags first go to the flag check, split into two
// 32-bit halves. Only flags that pass reach the decoding, which fills the option and filter
// structures and the VNP value. A second test calls the asynchronous retrieve requests and expects
// each to be refused as unsupported.
TEST(Vfst2StoreFlags, TheCheckThenTheDecoding) {
    struct row {
        const char *name;
        // Kept in one piece here; the check takes the low and the high 32 bits apart, while the
        // decoding takes the whole value.
        uint64_t flags;
        uint16_t shift;
        vfst2_status_t status;
        std::string message;
        uint32_t filter; // data type
        // The first four option words. The rows tie word 1 to skip compaction, and words 0, 2 and
        // 3 to the three flags of "the switches" taken together.
        uint32_t words[4];
    } rows[] = {
        {"none", 0, 0, VFST2_SUCCESS, "<none>", 1, {0, 0, 0, 0}},
        {"the plugin's store: metadata and skip compaction",
         0x240,
         0,
         VFST2_SUCCESS,
         "<none>",
         3,
         {0, 1, 0, 0}},
        {"the same with client-side deduplication",
         0x241,
         0,
         VFST2_SUCCESS,
         "<none>",
         3,
         {0, 1, 0, 0}},
        {"metadata with random data",
         VFST2_FLAG_FILTER_METADATA | VFST2_FLAG_FILTER_RANDOM,
         7,
         VFST2_SUCCESS,
         "<none>",
         4,
         {0, 0, 0, 0}},
        {"random data alone",
         VFST2_FLAG_FILTER_RANDOM,
         0,
         VFST2_INVALID_ARGUMENT,
         "vfst2_store_start() failed: VFST2_FLAG_FILTER_RANDOM must be specified with "
         "VFST2_FLAG_FILTER_METADATA.",
         1,
         {0, 0, 0, 0}},
        {"the switches",
         VFST2_FLAG_SKIP_COMPRESSION | VFST2_FLAG_SKIP_DEDUPLICATION | VFST2_FLAG_IMMUNITY,
         0,
         VFST2_SUCCESS,
         "<none>",
         1,
         {1, 0, 1, 1}},
        {"source compression without VNP",
         VFST2_FLAG_SKIP_SOURCE_COMPRESSION,
         0,
         VFST2_INVALID_ARGUMENT,
         "vfst2_store_start_internal failed: Flag VFST2_FLAG_SKIP_SOURCE_COMPRESSION is only "
         "supported in conjunction with VFST2_FLAG_VNP.",
         1,
         {0, 0, 0, 0}},
        {"source compression with VNP",
         VFST2_FLAG_SKIP_SOURCE_COMPRESSION | VFST2_FLAG_VNP,
         0,
         VFST2_SUCCESS,
         "<none>",
         1,
         {0, 0, 0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        char *message = nullptr;
        // The check and the decoding are given different call names, and the expected messages
        // begin with them, so a row's text also shows which step refused: random data alone falls
        // at the check, source compression without VNP at the decoding.
        vfst2_status_t status =
            vfst2_check_flags("vfst2_store_start", uint32_t(r.flags), uint32_t(r.flags >> 32),
                              VFST2_MASK_STORE_START, &message);
        vfst2_store_options_t options;
        vfst2_filter_options_t filter;
        vfst2_store_reset_options(&options, &filter);
        // Starts at a value no row expects, so the final comparison with 0 holds only if the
        // decoding wrote it.
        uint32_t vnp = 9;
        if (status == VFST2_SUCCESS)
            status = vfst2_store_decode_flags("vfst2_store_start_internal", r.flags, r.shift,
                                              &options, &filter, &vnp, &message);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(take(message), r.message);
        // A refused row ends here, so its filter and words columns are placeholders that nothing
        // compares.
        if (r.status != VFST2_SUCCESS)
            continue;
        EXPECT_EQ(filter.words[0] & 0xFF, r.filter);
        // The shift sits in the low 16 bits of filter word 2; the row with shift 7 is the one that
        // proves it is passed on.
        EXPECT_EQ(filter.words[2] & 0xFFFF, r.shift);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(options.words[i], r.words[i]) << "word " << i;
        for (int i = 4; i < 7; i++)
            EXPECT_EQ(options.words[i], 1u);
        EXPECT_EQ(vnp, 0u);
    }
}

TEST(Vfst2Retrieve, AsynchronousRequestsAreNotOffered) {
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        void *request = nullptr;
        vfst2_test::expect_rows({
            {"issue",
             [&](char **m) {
                 // Null handles and a count of 3 still have to give the unsupported status, not an
                 // argument error.
                 return vfst2_retrieve_request_issue_list(nullptr, nullptr, 3, 0, 0, m);
             },
             VFST2_FEATURE_UNSUPPORTED,
             "vfst2_retrieve_request_issue_list() failed: Asynchronous retrieve not supported."},
            {"next",
             [&](char **m) { return vfst2_retrieve_request_next(nullptr, -1, &request, 0, 0, m); },
             VFST2_FEATURE_UNSUPPORTED,
             "vfst2_retrieve_request_next() failed: Asynchronous retrieve not supported."},
            {"cancel", [&](char **m) { return vfst2_retrieve_request_cancel(nullptr, 7, 0, 0, m); },
             VFST2_FEATURE_UNSUPPORTED,
             "vfst2_retrieve_request_cancel() failed: Asynchronous retrieve not supported."},
        });
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

} // namespace
