// The BLOB budget: allowances earned per window, charges, header writes charged once per
// cluster, and the mask's text form.
#include "engine/maintenance/vd_blob_budget.h"
#include "engine/settings/vd_settings.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Reads of one kind allowed, charging each, until the budget denies (at most limit).
uint32_t reads_allowed(vd_blob_budget_t *b, uint32_t operation, uint32_t limit = 1000) {
    // Counts by asking before charging, so the read that is denied is never charged and n equals
    // the reads the budget granted.
    uint32_t n = 0;
    // The limit is tested first and is what ends the loop for a budget with unlimited reads, which
    // never denies.
    while (n < limit && vd_blob_budget_allows(b, operation)) {
        vd_blob_budget_consume(b, operation);
        ++n;
    }
    return n;
}

} // namespace

TEST(VdBlobBudget, AllowancesGrowWithEveryWindowStarted) {
    // The allowance follows windows started, not windows completed: the first counts with no bytes
    // at all, and a further one starts with the first byte past a full window. At 4 reads a
    // window, 1048576 bytes still give 4, 1048577 give 8 and 2097153 give 12.
    struct row {
        uint64_t bytes;
        uint32_t reads; // total allowed after the bytes, both kinds counted together
    };
    for (const row &r :
         {row{0, 4}, row{1048576, 4}, row{1048577, 8}, row{2097152, 8}, row{2097153, 12}}) {
        // Mask 0x5 joins bit 1 (cluster header reads) and bit 4 (index bucket reads), so both
        // kinds are limited here; writes are unlimited at -1.
        vd_blob_budget_t *b = vd_blob_budget_create(1048576, 4, -1, 0x5);
        vd_blob_budget_add_bytes(b, r.bytes);
        // Stopping at 3 leaves at least one read for the other kind. The sum only fits if both
        // draw on the same allowance: with 0 bytes 3 + 1 = 4, with 1048577 bytes 3 + 5 = 8.
        uint32_t header = reads_allowed(b, VD_BLOB_BUDGET_CLUSTER_HEADER_READS, 3);
        uint32_t bucket = reads_allowed(b, VD_BLOB_BUDGET_INDEX_BUCKET_READS);
        EXPECT_EQ(header + bucket, r.reads) << r.bytes;
        vd_blob_budget_destroy(b);
    }
    // Bytes that arrive later grant the windows they start, also after the allowance ran out.
    vd_blob_budget_t *b = vd_blob_budget_create(1048576, 4, -1, 0x5);
    // Spends the whole first window, so the reads granted below can only come from the credit.
    EXPECT_EQ(reads_allowed(b, VD_BLOB_BUDGET_INDEX_BUCKET_READS), 4u);
    // Three full windows earn 12 reads in total; 4 are spent already, which leaves 8.
    vd_blob_budget_credit_bytes(b, 3 * 1048576);
    EXPECT_EQ(reads_allowed(b, VD_BLOB_BUDGET_INDEX_BUCKET_READS), 8u);
    vd_blob_budget_destroy(b);

    // Unlimited reads, however often charged; an operation outside the mask is never denied.
    b = vd_blob_budget_create(1048576, -1, 0, 0x5);
    // A count of -1 means no limit, so it is the helper's cap of 500 that ends the counting.
    EXPECT_EQ(reads_allowed(b, VD_BLOB_BUDGET_INDEX_BUCKET_READS, 500), 500u);
    vd_blob_budget_destroy(b);
    // A count of 0 denies a masked operation from the start, while index bucket reads, whose bit 4
    // is not in mask 0x1, ignore the empty allowance.
    b = vd_blob_budget_create(1048576, 0, 0, 0x1);
    EXPECT_FALSE(vd_blob_budget_allows(b, VD_BLOB_BUDGET_CLUSTER_HEADER_READS));
    EXPECT_TRUE(vd_blob_budget_allows(b, VD_BLOB_BUDGET_INDEX_BUCKET_READS));
    vd_blob_budget_destroy(b);
    // No budget means no limit: a null pointer allows the operation, and charging it has to be
    // harmless.
    EXPECT_TRUE(vd_blob_budget_allows(nullptr, VD_BLOB_BUDGET_INDEX_BUCKET_READS));
    vd_blob_budget_consume(nullptr, VD_BLOB_BUDGET_INDEX_BUCKET_READS);

    // Very large counts and byte totals saturate instead of wrapping.
    b = vd_blob_budget_create(16384, 0x7FFFFFFF, 0x7FFFFFFF, 0x7);
    // The second call would wrap the byte total round to 94 if it were a plain addition. The
    // product overflows as well: about 2^50 windows times almost 2^31 operations is far beyond an
    // int64_t.
    vd_blob_budget_add_bytes(b, UINT64_MAX - 5);
    vd_blob_budget_add_bytes(b, 100);
    EXPECT_EQ(b->read_allowance, INT64_MAX);
    EXPECT_EQ(b->write_allowance, INT64_MAX);
    EXPECT_TRUE(vd_blob_budget_allows(b, VD_BLOB_BUDGET_CLUSTER_HEADER_READS));
    vd_blob_budget_destroy(b);
}

TEST(VdBlobBudget, HeaderWritesAreChargedOncePerCluster) {
    // One header write per window, with only header writes (bit 2) in the mask.
    vd_blob_budget_t *b = vd_blob_budget_create(1048576, -1, 1, 0x2);
    EXPECT_TRUE(vd_blob_budget_allows_header_write(b, 9));
    vd_blob_budget_note_header_write(b, 9);
    // Cluster 9 is already in the set, so this second note costs nothing; otherwise the allowance
    // would drop to -1.
    vd_blob_budget_note_header_write(b, 9);
    EXPECT_EQ(b->write_allowance, 0);
    EXPECT_EQ(vd_blob_budget_header_write_count(b), 1u);
    // A cluster that has been paid for may be written again even with the allowance at 0; cluster
    // 10 would need a new charge and is denied.
    EXPECT_TRUE(vd_blob_budget_allows_header_write(b, 9));
    EXPECT_FALSE(vd_blob_budget_allows_header_write(b, 10));
    vd_blob_budget_destroy(b);

    // The set stops growing at its cap; further clusters are neither recorded nor charged.
    b = vd_blob_budget_create(1048576, -1, 0x7FFFFFFF, 0x2);
    for (uint32_t c = 1; c <= VD_BLOB_BUDGET_MAX_CLUSTERS + 10; ++c)
        vd_blob_budget_note_header_write(b, c);
    // The set takes one cluster more than the constant says: of the constant plus 10 distinct
    // numbers noted, the last nine are dropped.
    EXPECT_EQ(vd_blob_budget_header_write_count(b), VD_BLOB_BUDGET_MAX_CLUSTERS + 1);
    // The charge matches the recorded clusters exactly, so the dropped ones cost nothing.
    EXPECT_EQ(b->write_allowance, 0x7FFFFFFF - int64_t{VD_BLOB_BUDGET_MAX_CLUSTERS} - 1);
    vd_blob_budget_destroy(b);

    // Both calls pass a null budget and still assert, so the operation is checked even where there
    // is nothing to charge. Header writes have calls of their own because those need the cluster
    // number.
    zr_test::assert_capture asserts;
    vd_blob_budget_allows(nullptr, VD_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
    EXPECT_EQ(asserts.only(), "This function is not for cluster header writes.");
    asserts.clear();
    vd_blob_budget_consume(nullptr, 3);
    EXPECT_EQ(asserts.only(), "Not a valid BLOB budget operation: 3.");
}

TEST(VdBlobBudget, SettingsAndTheMaskText) {
    vd_settings_t *s = vd_settings_create();
    // Only index bucket reads are limited, at 2 per window. The window and the write count are
    // left unset, so the values checked below for them are the settings' defaults.
    vd_settings_set(s, VD_SETTING_BLOB_BUDGET_OPERATIONS, 4);
    vd_settings_set(s, VD_SETTING_BLOB_BUDGET_READ_COUNT, 2);
    vd_blob_budget_t *b = vd_blob_budget_create_from_settings(s);
    EXPECT_EQ(b->window, 1048576u);
    EXPECT_EQ(b->mask, 4u);
    EXPECT_EQ(b->write_count, -1);
    EXPECT_EQ(reads_allowed(b, VD_BLOB_BUDGET_INDEX_BUCKET_READS), 2u);
    vd_blob_budget_destroy(b);
    vd_settings_destroy(s);
    b = vd_blob_budget_create_unlimited();
    EXPECT_EQ(b->window, 0x7FFFFFFFu);
    EXPECT_EQ(reads_allowed(b, VD_BLOB_BUDGET_INDEX_BUCKET_READS, 50), 50u);
    vd_blob_budget_destroy(b);

    // Starts at a value no valid mask has, so the 5 below must have been written by the parse.
    uint64_t mask = 99;
    EXPECT_ZR_OK(vd_blob_budget_from_text("clusterheaderreads,IndexBucketReads", &mask));
    EXPECT_EQ(mask, 5u);
    // Case does not matter, as the call above shows, but the space after the comma is not skipped,
    // and the text is refused with code 9.
    EXPECT_ZR_CODE(vd_blob_budget_from_text("ClusterHeaderReads, IndexBucketReads", &mask), 9);
    EXPECT_EQ(mask, 5u);
    // The text form uses the names' own spelling, lowest bit first, with a bare comma between
    // them, which is the form the parser accepts.
    zr_rope_t *text = vd_blob_budget_to_text(5);
    char *chars = zr_rope_text(text);
    EXPECT_STREQ(chars, "ClusterHeaderReads,IndexBucketReads");
    zr_rope_destroy(text);
    // The three operations are the bits 1, 2 and 4, so 7 is the largest valid mask and 8 the first
    // unknown bit.
    EXPECT_ZR_CODE(vd_blob_budget_verify_mask(8), 9);
    EXPECT_TRUE(vd_blob_budget_mask_valid(7));
}
