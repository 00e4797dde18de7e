// The blocklet information buffer over a BLOB of the in-memory pool: the window, the data of a
// run read into a small area and reused from its cache, and a blocklet the area cannot hold.
#include "engine/vnp/vd_vnp_retrieve.h"

#include "engine/blob/vd_blob_tag.h"
#include "tests/support/vnp_pool/memory_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

korvane_test::memory_blocklet blocklet_of(uint8_t fill, uint32_t length) {
    korvane_test::memory_blocklet m;
    m.bytes.assign(length, fill);
    uint8_t hash[16] = {fill, uint8_t(length), uint8_t(length >> 8)};
    vd_parsed_blocklet_initialise_valid(&m.record, nullptr, length, 0, length, length, 0, 0, 0,
                                        hash, 16);
    return m;
}

// The fill bytes of the run's data, one letter a blocklet ("0012" for 0, 0, 1, 2).
std::string fills(const uint8_t *data, uint32_t bytes, uint32_t unit) {
    std::string s;
    for (uint32_t at = 0; at < bytes; at += unit)
        s += char('0' + data[at]);
    return s;
}

TEST(VdVnpRetrieve, RunsOfWantedBlockletsThroughASmallDataArea) {
    korvane_test::memory_pool pool;
    std::vector<korvane_test::memory_blocklet> list;
    for (uint8_t i = 0; i < 6; i++)
        list.push_back(blocklet_of(i, 1000));
    list.push_back(blocklet_of(6, 5000)); // longer than the whole area
    pool.put_blob("tag", list);
    vd_vnp_retrieve_t *b =
        vd_vnp_retrieve_create(pool.table(), 16, 16 + 2500, pool.settings, nullptr);
    vd_blob_tag_t *tag = vd_blob_tag_create("tag", 3);
    ASSERT_ZR_OK(vd_vnp_retrieve_open_blob(b, pool.session(), 1, tag, nullptr));
    EXPECT_TRUE(vd_vnp_retrieve_has_blob(b));
    EXPECT_EQ(vd_vnp_retrieve_get_blocklet_count(b), 7u);
    uint64_t fetched = 0, start = 9, count = 9;
    ASSERT_ZR_OK(vd_vnp_retrieve_next_information(b, 4, &fetched, nullptr));
    vd_vnp_retrieve_get_window(b, &start, &count);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(count, 4u);
    ASSERT_ZR_OK(vd_vnp_retrieve_next_information(b, 0xFFFFFFFFull, &fetched, nullptr));
    vd_vnp_retrieve_get_window(b, &start, &count);
    EXPECT_EQ(start, 4u);
    EXPECT_EQ(count, 3u);
    vd_vnp_retrieve_close_blob(b);
    ASSERT_ZR_OK(vd_vnp_retrieve_open_blob(b, pool.session(), 1, tag, nullptr));
    ASSERT_ZR_OK(vd_vnp_retrieve_next_information(b, 7, &fetched, nullptr));

    struct row {
        const char *name;
        uint32_t first, count;
        std::vector<uint8_t> wanted;
        uint32_t delivered;
        std::string data; // the fills of the delivered data
    };
    const std::vector<row> rows = {
        {"three wanted, two fit", 0, 3, {1, 1, 1}, 2, "01"},
        {"from the cache", 1, 2, {1, 1}, 1, "1"},
        {"past the cache: read again", 2, 3, {1, 1, 1}, 2, "23"},
        {"before the cache: cleared and read again", 0, 1, {1}, 1, "0"},
        {"an unwanted blocklet between takes no room", 3, 3, {1, 0, 1}, 3, "35"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t delivered = 0, bytes = 0;
        uint8_t *data = nullptr;
        ASSERT_ZR_OK(vd_vnp_retrieve_blob_blocklet_data(b, r.first, r.count, r.wanted.data(),
                                                        uint32_t(r.wanted.size()), &delivered,
                                                        &data, &bytes, nullptr));
        EXPECT_EQ(delivered, r.delivered);
        EXPECT_EQ(fills(data, bytes, 1000), r.data);
        EXPECT_EQ(data - b->data->data() >= 16, true); // the header room stays free
    }
    // The long one: not a blocklet the sender could ever send through this area.
    uint32_t delivered = 9, bytes = 0;
    uint8_t *data = nullptr;
    const uint8_t one = 1;
    zr_errstack_t *e =
        vd_vnp_retrieve_blob_blocklet_data(b, 6, 1, &one, 1, &delivered, &data, &bytes, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zr_errstack_get_code(e), 6u);
    EXPECT_EQ(delivered, 0u);
    zr_errstack_destroy(e);
    vd_vnp_retrieve_close_blob(b);
    vd_vnp_retrieve_destroy(b);
    vd_blob_tag_destroy(tag);
    EXPECT_EQ(pool.retrieves_open, 0u);
}

} // namespace
