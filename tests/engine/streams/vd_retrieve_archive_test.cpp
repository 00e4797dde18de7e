// A GNU tar archive made by the test (a long name, an empty member, members spanning many
// blocklets) stored filtered through the store stream of a small pool, then read back: listed and
// read blocklet by blocklet, its data blocklets holding the archive without its headers and its
// meta-data blocklets the headers with their places, and streamed from a seeded set of offsets.
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_meta_data_array.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_retrieve_parsed.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "tests/engine/streams/vd_store_stream_pool.h"
#include "tests/filters/stream/archive_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

using korvane_test::store_stream_pool;

struct stretch {
    uint64_t offset;
    std::vector<uint8_t> bytes;
    bool operator==(const stretch &o) const { return offset == o.offset && bytes == o.bytes; }
};

std::ostream &operator<<(std::ostream &out, const stretch &s) {
    return out << "[" << s.offset << ", +" << s.bytes.size() << ")";
}

// Adjacent stretches as one: how the records of a run are split is the filter's business.
void append_merged(std::vector<stretch> *out, uint64_t offset, const uint8_t *bytes, size_t n) {
    if (!out->empty() && out->back().offset + out->back().bytes.size() == offset) {
        out->back().bytes.insert(out->back().bytes.end(), bytes, bytes + n);
        return;
    }
    out->push_back({offset, std::vector<uint8_t>(bytes, bytes + n)});
}

class VdRetrieveArchive : public ::testing::Test {
protected:
    void SetUp() override {
        stream_filter_test::make_tree(dir);
        // Members longer than many blocklets, with repeats so that the store deduplicates.
        for (const auto &[name, size, seed] :
             {std::tuple{"big", 70000, 5}, std::tuple{"sub/mid", 12345, 6}}) {
            const std::vector<uint8_t> bytes = korvane_test::stream_bytes(size, seed);
            std::ofstream(dir.file("tree") + "/" + name, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        }
        archive = stream_filter_test::make_archive(
            dir, "a.tar", "tar --format=gnu --sort=name --mtime=@1000000000 -cf - .");
        ASSERT_GT(archive.size(), 100000u);
        // The long path needs GNU's long-name member.
        const std::string text(archive.begin(), archive.end());
        ASSERT_NE(text.find("././@LongLink"), std::string::npos);

        for (const auto &l : stream_filter_test::tar_locations(archive))
            if (l.kind == VD_FILTER_LOCATION_META_DATA)
                append_merged(&headers, uint64_t(l.offset), archive.data() + l.offset, l.length);
        ASSERT_GT(headers.size(), 10u);
        uint64_t at = 0;
        for (const stretch &h : headers) {
            filtered.insert(filtered.end(), archive.begin() + int64_t(at),
                            archive.begin() + int64_t(h.offset));
            at = h.offset + h.bytes.size();
        }
        filtered.insert(filtered.end(), archive.begin() + int64_t(at), archive.end());
    }

    // Stored through a store stream with the archive filters, in writes of the size given.
    std::vector<uint8_t> store(store_stream_pool &p, size_t piece) {
        const vd_store_format_t format{3, 0};
        const vd_store_options_t options{0, 0, 0, 0, 0, 1, 1};
        vd_store_stream_t *s = nullptr;
        EXPECT_ZR_OK(
            vd_store_stream_create(p.session(), p.log.log(), &format, &options, nullptr, &s));
        zr_errstack_t *e = nullptr;
        for (size_t at = 0; e == nullptr && at < archive.size(); at += piece)
            e = vd_store_stream_write(s, p.log.log(), archive.data() + at,
                                      uint32_t(std::min(piece, archive.size() - at)), 0);
        std::vector<uint8_t> tag;
        EXPECT_ZR_OK(p.end(s, e, &tag));
        return tag;
    }

    korvane_test::TempDir dir;
    std::vector<uint8_t> archive;
    std::vector<stretch> headers;  // every header with the padding before it, at its offset
    std::vector<uint8_t> filtered; // the archive without them
};

// Listed, the meta-data blocklets span no stream bytes and the data blocklets span the whole
// archive; read by masks, the data blocklets hold the archive with every header cut out and the
// meta-data blocklets every header with its offset.
TEST_F(VdRetrieveArchive, TheBlockletsHoldTheDataWithoutTheHeadersAndTheHeadersApart) {
    store_stream_pool p;
    // Whole, and in writes that cut headers apart, so that records are reported again.
    for (const size_t piece : {archive.size(), size_t(4099)}) {
        SCOPED_TRACE(testing::Message() << "writes of " << piece);
        const std::vector<uint8_t> tag = store(p, piece);
        vd_retrieve_parsed_t *r = nullptr;
        ASSERT_ZR_OK(vd_retrieve_parsed_open(p.session(), tag.data(), uint32_t(tag.size()),
                                             VD_RETRIEVE_PLAIN, 1, &r, nullptr));
        EXPECT_TRUE(vd_retrieve_parsed_test_blob_flag(r, VD_BLOB_FLAG_FILTERED));
        EXPECT_EQ(vd_retrieve_parsed_get_length(r), archive.size());
        const auto n = uint32_t(vd_retrieve_parsed_get_blocklet_count(r));
        zr_array_t *list = zr_array_create(sizeof(vd_parsed_blocklet_t));
        ASSERT_ZR_OK(vd_retrieve_parsed_read(r, n, list, nullptr));
        ASSERT_EQ(zr_array_count(list), n);
        auto at = [&](uint32_t i) -> vd_parsed_blocklet_t & {
            return *static_cast<vd_parsed_blocklet_t *>(zr_array_get(list, i));
        };
        zr_memory_bitmap_t *data_mask = zr_bitmap_create(n), *meta_mask = zr_bitmap_create(n);
        uint64_t spanned = 0, stored = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const vd_parsed_blocklet_t &b = at(i);
            spanned += b.unfiltered_length;
            stored += b.blocklet_length;
            if ((b.flags & VD_PARSED_BLOCKLET_META_DATA) != 0) {
                EXPECT_EQ(b.unfiltered_length, 0u) << i;
                EXPECT_EQ(b.input_length, 0u) << i;
                zr_bitmap_set(meta_mask, i);
            } else {
                EXPECT_GE(b.unfiltered_length, b.blocklet_length) << i;
                zr_bitmap_set(data_mask, i);
            }
        }
        EXPECT_EQ(spanned, archive.size());

        std::vector<uint8_t> buffer(stored);
        auto selected = [&](zr_memory_bitmap_t *mask, bool meta) {
            std::vector<std::vector<uint8_t>> out;
            vd_retrieve_parsed_seek_data(r, 0);
            std::fill(buffer.begin(), buffer.end(), 0xEE);
            EXPECT_ZR_OK(vd_retrieve_parsed_read_data(r, buffer.data(), uint32_t(buffer.size()),
                                                      list, n, mask, nullptr));
            for (uint32_t i = 0; i < n; ++i)
                if (((at(i).flags & VD_PARSED_BLOCKLET_META_DATA) != 0) == meta)
                    out.emplace_back(at(i).data, at(i).data + at(i).blocklet_length);
            return out;
        };

        std::vector<uint8_t> data;
        for (const auto &b : selected(data_mask, false))
            data.insert(data.end(), b.begin(), b.end());
        EXPECT_TRUE(data == filtered)
            << "data blocklets hold " << data.size() << " bytes, the archive without its headers "
            << filtered.size();

        vd_meta_data_array_t *records = vd_meta_data_array_create();
        for (const auto &b : selected(meta_mask, true))
            EXPECT_ZR_OK(vd_meta_data_array_deserialise(records, b.data(), b.size()));
        std::vector<stretch> found;
        for (uint32_t i = 0; i < vd_meta_data_array_get_count(records); ++i) {
            const vd_meta_data_t *m = vd_meta_data_array_get(records, i);
            append_merged(&found, vd_meta_data_get_offset(m), vd_meta_data_get_data(m),
                          vd_meta_data_get_length(m));
        }
        EXPECT_EQ(found, headers);
        vd_meta_data_array_destroy(records);
        zr_bitmap_destroy(data_mask);
        zr_bitmap_destroy(meta_mask);
        zr_array_destroy(list);
        vd_retrieve_parsed_destroy(r);
    }
}

// Streamed back, buffered and not, from the start of every header, from inside the headers and
// from a seeded set of offsets, the reads give the archive's bytes; stored in writes that cut
// headers apart too.
TEST_F(VdRetrieveArchive, ReadsFromAnyOffsetGiveTheArchiveBytes) {
    store_stream_pool p({{VD_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, 102912}});
    const auto length = uint32_t(archive.size());
    std::vector<std::pair<uint32_t, uint32_t>> reads{{0, length}};
    for (const stretch &h : headers)
        for (const uint32_t d : {0u, 100u, uint32_t(h.bytes.size()) - 1})
            reads.emplace_back(uint32_t(h.offset) + d, 700);
    std::mt19937 g(71);
    for (int i = 0; i < 80; ++i)
        reads.emplace_back(g() % length, 1 + g() % 9000);
    for (const size_t piece : {archive.size(), size_t(4099)}) {
        const std::vector<uint8_t> tag = store(p, piece);
        for (const uint32_t mode : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "writes of " << piece << ", mode " << mode);
            vd_retrieve_stream_t *s = nullptr;
            ASSERT_ZR_OK(vd_retrieve_stream_open(p.session(), nullptr, tag.data(),
                                                 uint32_t(tag.size()), mode, nullptr, &s));
            ASSERT_TRUE(vd_retrieve_stream_test_blob_flag(s, VD_BLOB_FLAG_FILTERED));
            ASSERT_EQ(vd_retrieve_stream_get_length(s), length);
            std::vector<uint8_t> out(length);
            for (const auto &[offset, n] : reads) {
                std::fill(out.begin(), out.end(), 0xEE);
                uint32_t got = 0;
                if (zr_errstack_t *e =
                        vd_retrieve_stream_read_at(s, nullptr, out.data(), n, offset, &got)) {
                    ADD_FAILURE() << "at " << offset << ": " << zr_test::stack_lines(e);
                    zr_errstack_destroy(e);
                    break;
                }
                EXPECT_EQ(got, std::min(n, length - offset)) << "at " << offset;
                EXPECT_TRUE(
                    std::equal(out.begin(), out.begin() + got, archive.begin() + int64_t(offset)))
                    << "at " << offset << " length " << n;
            }
            EXPECT_ZR_OK(vd_retrieve_stream_destroy(s));
        }
    }
}

} // namespace
