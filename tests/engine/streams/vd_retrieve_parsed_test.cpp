// Retrieve parsed on a small pool: listing with and without full hashes, patterns and meta data,
// data reads (whole, masked, started and waited for), a buffer too small, and missing data
// marking the BLOB.
#include "engine/blob/vd_blob_header.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_retrieve_parsed.h"
#include "tests/engine/streams/retrieve_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using korvane_test::listed_blocklet;
using korvane_test::random_bytes;
using korvane_test::retrieve_pool;

// Each test works on one operation, r, over a pool whose tag 1 names a BLOB of four blocklets. A
// listing fills the array blocklets, and the data reads take that same array to know what to
// fetch, so a test lists before it reads data.
class VdRetrieveParsed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_ZR_OK(p.open());
        // The sizes are 900, 950, 1000 and 1050, so a blocklet can be told by its length, and all
        // 3900 bytes fit the 8192-byte buffers used below.
        for (uint32_t i = 0; i < 4; ++i)
            data.push_back(random_bytes(900 + 50 * i, 10 + i));
        ASSERT_ZR_OK(p.store(p.tag(1), data));
        blocklets = zr_array_create(sizeof(vd_parsed_blocklet_t));
    }
    // The operation goes here, while the pool member it was opened on still exists; members are
    // destroyed only after TearDown.
    void TearDown() override {
        zr_array_destroy(blocklets);
        vd_retrieve_parsed_destroy(r);
    }
    // Replaces the current operation with a new one on the BLOB of tag n. r is nulled before the
    // open, so that TearDown does not destroy the old operation a second time if the open fails.
    zr_errstack_t *open(uint32_t n, uint32_t patterns = 0, uint64_t key = VD_RETRIEVE_PLAIN) {
        vd_retrieve_parsed_destroy(r);
        r = nullptr;
        const std::vector<uint8_t> t = p.tag(n);
        return vd_retrieve_parsed_open(p.session(), t.data(), uint32_t(t.size()), key, patterns, &r,
                                       nullptr);
    }
    // A reference into the array, which the next listing refills; copy the entry to keep it.
    vd_parsed_blocklet_t &at(uint32_t i) {
        return *static_cast<vd_parsed_blocklet_t *>(zr_array_get(blocklets, i));
    }
    // The entry's data pointer leads into the buffer given to the data read, so this holds only
    // after a read that took blocklet i, and while that buffer lives.
    std::vector<uint8_t> bytes_of(uint32_t i) {
        return {at(i).data, at(i).data + at(i).blocklet_length};
    }
    retrieve_pool p;
    std::vector<std::vector<uint8_t>> data;
    zr_array_t *blocklets = nullptr;
    vd_retrieve_parsed_t *r = nullptr;
};

TEST_F(VdRetrieveParsed, ListsTheBlockletsWithTheClustersHashesUpToTheEnd) {
    ASSERT_ZR_OK(open(1));
    EXPECT_EQ(vd_retrieve_parsed_get_blocklet_count(r), 4u);
    EXPECT_FALSE(vd_retrieve_parsed_test_blob_flag(r, VD_BLOB_FLAG_FULL_HASH));
    ASSERT_ZR_OK(vd_retrieve_parsed_read(r, 3, blocklets, nullptr));
    ASSERT_EQ(zr_array_count(blocklets), 3u);
    // Ten are asked for with one left. The listing replaces the three earlier entries instead of
    // adding to them, so the fourth blocklet is found at index 0.
    ASSERT_ZR_OK(vd_retrieve_parsed_read(r, 10, blocklets, nullptr));
    ASSERT_EQ(zr_array_count(blocklets), 1u);
    EXPECT_EQ(vd_retrieve_parsed_tell(r), 4u);
    const vd_parsed_blocklet_t last = at(0);
    EXPECT_EQ(std::vector<uint8_t>(last.hash.bytes, last.hash.bytes + 16), p.pool.hash_of(data[3]));
    EXPECT_EQ(last.blocklet_length, data[3].size());
    EXPECT_EQ(last.input_length, data[3].size());
    EXPECT_EQ(last.unfiltered_length, data[3].size());
    EXPECT_NE(last.cluster, 0u);
    // Listing at the end is no error: it succeeds and leaves the array empty.
    ASSERT_ZR_OK(vd_retrieve_parsed_read(r, 10, blocklets, nullptr));
    EXPECT_EQ(zr_array_count(blocklets), 0u);
}

TEST_F(VdRetrieveParsed, AFullHashListNeedsNoClusterAndKeepsPatternsAndMetaData) {
    // In order: a stored blocklet, 700 bytes of a repeated pattern with no data of its own,
    // data[1] flagged as meta data, and another stored blocklet.
    const std::vector<listed_blocklet> list{
        {data[0]}, {{}, 0x61616161, 700}, {data[1], 0, 0, true}, {data[2]}};
    ASSERT_ZR_OK(p.store_list(p.tag(2), list, true));
    // The flags expected at each index for both values of patterns. With 1 the second entry is
    // reported as a pattern along with its value; with 0 it is listed with no flag and a pattern
    // of 0.
    struct {
        uint32_t patterns;
        uint32_t flags[4];
        uint32_t pattern_cluster_is_zero;
    } cases[] = {
        {1, {0, VD_PARSED_BLOCKLET_PATTERN, VD_PARSED_BLOCKLET_META_DATA, 0}, 1},
        {0, {0, 0, VD_PARSED_BLOCKLET_META_DATA, 0}, 1},
    };
    for (const auto &c : cases) {
        // The choice about patterns is made at the open, so each case needs an operation of its
        // own.
        ASSERT_ZR_OK(open(2, c.patterns));
        ASSERT_ZR_OK(vd_retrieve_parsed_read(r, 4, blocklets, nullptr));
        ASSERT_EQ(zr_array_count(blocklets), 4u);
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(at(i).flags, c.flags[i]) << "patterns " << c.patterns << " blocklet " << i;
        EXPECT_EQ(at(1).cluster, 0u);
        EXPECT_EQ(at(1).pattern, c.patterns != 0 ? 0x61616161u : 0u);
        EXPECT_EQ(at(2).input_length, 0u);
        EXPECT_EQ(at(2).unfiltered_length, 0u);
        EXPECT_EQ(std::vector<uint8_t>(at(3).hash.bytes, at(3).hash.bytes + 16),
                  p.pool.hash_of(data[2]));
    }
    // Without full hashes the hash of a pattern blocklet is nowhere to be had.
    vd_retrieve_parsed_destroy(r); // its operation would keep the store out
    // open destroys r again, so the pointer must not be left at the freed operation.
    r = nullptr;
    ASSERT_ZR_OK(p.store_list(p.tag(3), list, false));
    ASSERT_ZR_OK(open(3, 1));
    // Holds the message of the failed assertion for the check below. Whether the call returns an
    // error as well is left open, and one that comes back is destroyed.
    zr_test::assert_capture asserts;
    zr_errstack_t *e = vd_retrieve_parsed_read(r, 4, blocklets, nullptr);
    EXPECT_EQ(asserts.message(0), "Pattern blocklets require the full hash.");
    if (e != nullptr)
        zr_errstack_destroy(e);
}

TEST_F(VdRetrieveParsed, FetchStartAndWaitReadTheStoredBytes) {
    ASSERT_ZR_OK(open(1));
    ASSERT_ZR_OK(vd_retrieve_parsed_read(r, 4, blocklets, nullptr));
    std::vector<uint8_t> buffer(8192);
    uint32_t read = 0;
    ASSERT_ZR_OK(vd_retrieve_parsed_fetch_blocklet_data(r, buffer.data(), uint32_t(buffer.size()),
                                                        blocklets, &read, nullptr));
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(vd_retrieve_parsed_tell_data(r), 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(bytes_of(i), data[i]) << i;

    // Too small for the first: nothing read, no job, the cursor stays.
    vd_retrieve_parsed_seek_data(r, 0);
    // The first blocklet needs 900 bytes and gets 100. The count still holds 4 from the fetch
    // above, so the 0 below shows that it is written in this case too.
    ASSERT_ZR_OK(
        vd_retrieve_parsed_fetch_blocklet_data(r, buffer.data(), 100, blocklets, &read, nullptr));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(vd_retrieve_parsed_tell_data(r), 0u);
    vd_retrieve_parsed_job_t job{};
    ASSERT_ZR_OK(
        vd_retrieve_parsed_read_blocklet_data(r, buffer.data(), 100, blocklets, ~0ull, &job));
    EXPECT_EQ(job.job, 0u);

    // Started: as many as fit (the first two), waited for later.
    std::vector<uint8_t> other(data[0].size() + data[1].size() + 10);
    ASSERT_ZR_OK(vd_retrieve_parsed_read_blocklet_data(r, other.data(), other.size(), blocklets,
                                                       ~0ull, &job));
    EXPECT_NE(job.job, 0u);
    ASSERT_ZR_OK(vd_retrieve_parsed_wait_read(r, &job, nullptr, &read));
    EXPECT_EQ(read, 2u);
    // The wait sets the job number back to 0, the value it also has when no read was started.
    EXPECT_EQ(job.job, 0u);
    EXPECT_EQ(bytes_of(0), data[0]);
    EXPECT_EQ(bytes_of(1), data[1]);
}

TEST_F(VdRetrieveParsed, MaskedReadsTakeOnlyTheSelectedAndAlwaysMoveTheCursor) {
    ASSERT_ZR_OK(open(1));
    ASSERT_ZR_OK(vd_retrieve_parsed_read(r, 4, blocklets, nullptr));
    std::vector<uint8_t> buffer(8192);
    zr_memory_bitmap_t *mask = zr_bitmap_create(4);
    zr_bitmap_set(mask, 1);
    zr_bitmap_set(mask, 3);
    ASSERT_ZR_OK(vd_retrieve_parsed_read_data(r, buffer.data(), uint32_t(buffer.size()), blocklets,
                                              4, mask, nullptr));
    // Selected blocklets are packed from the start of the buffer: blocklet 1 lies at offset 0,
    // with no gap of 900 bytes for the unselected blocklet 0.
    EXPECT_EQ(at(1).data, buffer.data());
    EXPECT_EQ(bytes_of(1), data[1]);
    EXPECT_EQ(bytes_of(3), data[3]);
    EXPECT_EQ(vd_retrieve_parsed_tell_data(r), 4u);

    // The cursor stands at 4 after the first read, so it is put back. An empty mask then selects
    // nothing, yet the cursor passes all four again.
    vd_retrieve_parsed_seek_data(r, 0);
    zr_bitmap_clear_all(mask);
    ASSERT_ZR_OK(vd_retrieve_parsed_read_data(r, buffer.data(), uint32_t(buffer.size()), blocklets,
                                              4, mask, nullptr));
    EXPECT_EQ(vd_retrieve_parsed_tell_data(r), 4u);
    zr_bitmap_destroy(mask);

    // The VNP form: bit k of byte k / 8, most significant first.
    vd_retrieve_parsed_seek_data(r, 0);
    // 0x40 is 01000000 in binary: bit 0 is clear and bit 1 set, so of the two blocklets covered
    // only blocklet 1 is wanted.
    const uint8_t wanted = 0x40;
    // The first masked read left blocklet 1 in this buffer; without the clearing, the check below
    // could pass on those old bytes.
    std::memset(buffer.data(), 0, buffer.size());
    ASSERT_ZR_OK(vd_retrieve_parsed_read_blocklets(r, buffer.data(), uint32_t(buffer.size()),
                                                   blocklets, 2, &wanted, nullptr));
    EXPECT_EQ(bytes_of(1), data[1]);
}

TEST_F(VdRetrieveParsed, MissingDataFailsWithCodeSixAndMarksTheBlobPossiblyCorrupt) {
    // The last field of the second entry makes it one whose data the pool lacks, while the first
    // can be read.
    std::vector<listed_blocklet> list{{data[0]}, {random_bytes(800, 99), 0, 0, false, true}};
    ASSERT_ZR_OK(p.store_list(p.tag(4), list, true));
    ASSERT_ZR_OK(open(4));
    ASSERT_ZR_OK(vd_retrieve_parsed_read(r, 2, blocklets, nullptr));
    std::vector<uint8_t> buffer(4096);
    // Starts at 7 so that the 0 below must come from the call. The count is 0 although the first
    // blocklet's data is there.
    uint32_t read = 7;
    zr_errstack_t *e = vd_retrieve_parsed_fetch_blocklet_data(
        r, buffer.data(), uint32_t(buffer.size()), blocklets, &read, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 6u);
    EXPECT_EQ(read, 0u);
    const std::string lines = zr_test::stack_lines(e);
    EXPECT_NE(lines.find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
    EXPECT_NE(lines.find("Error retrieving BLOB "), std::string::npos);
    zr_errstack_destroy(e);
    // The flag is looked for through a new operation, so it must have been kept with the BLOB and
    // not just in the operation that failed.
    ASSERT_ZR_OK(open(4));
    EXPECT_TRUE(vd_retrieve_parsed_test_blob_flag(r, VD_BLOB_FLAG_POSSIBLY_CORRUPT));
}

} // namespace
