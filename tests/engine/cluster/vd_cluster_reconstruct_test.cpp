// Header reconstruction: what comes back from damaged bodies, with and without an old header,
// through verification, through attaching a body that does not fit, and from a body alone; and a
// seeded run over randomly built and damaged bodies.
#include "engine/cluster/vd_cluster_reconstruct.h"

#include "engine/blob/vd_meta_data.h"
#include "engine/cluster/vd_cluster_read.h"
#include "engine/cluster/vd_cluster_verify.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_statistics.h"
#include "filters/compress/compress.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <string>

namespace {

using vd_cluster_test::compressible;
using vd_cluster_test::pool_setup;
using bytes = std::vector<uint8_t>;

// Number given to the clusters built here. Tests that pass another number, such as 12 or 3, do so
// to show that the header takes the number from the call.
constexpr uint32_t NUMBER = 7;

// The 16-byte digest doubles as a blocklet's identity. Indexes and offsets change when a header is
// rebuilt, so the tests find a blocklet again by the digest of its uncompressed data.
bytes md5(const bytes &d) {
    bytes h(16);
    sf_md5_buffer(d.data(), static_cast<uint32_t>(d.size()), h.data());
    return h;
}

// How a blocklet gets into the cluster: plain and meta are added with the skipped-compression
// flag, while lzjb is added without it and left to the compressor.
enum class form { plain, lzjb, meta };

// One blocklet to store: its uncompressed data, the reference count it is added with, and its
// form.
struct blocklet {
    bytes data;
    uint32_t count;
    form kind;
};

// Serialised meta-data records; the second one reports the first's place again.
bytes meta_data(std::mt19937_64 &rng, uint32_t records) {
    bytes out;
    // The payloads, the starting place and the gaps all come from the caller's generator, so one
    // seed gives the same records on each run.
    uint64_t offset = rng() % 100000;
    for (uint32_t r = 0; r < records; ++r) {
        bytes payload = vd_cluster_test::random_bytes(rng, 10 + rng() % 60);
        // Only the record at index 1 is marked as repeated, so a blocklet of a single record has
        // none and one of two or more has exactly one.
        bool repeated = r == 1;
        vd_meta_data_t record;
        vd_meta_data_initialise(&record, 3, 1, repeated ? 1 : 0, offset, payload.data(),
                                static_cast<uint32_t>(payload.size()));
        size_t at = out.size();
        // Grows the output by exactly one header and payload, so the records lie back to back with
        // no gap. meta_length depends on that to step from one to the next.
        out.resize(at + VD_META_DATA_HEADER_SIZE + payload.size());
        vd_meta_data_serialise(&record, out.data() + at, out.size() - at);
        if (!repeated)
            offset += payload.size() + rng() % 50;
        else
            offset += 200;
    }
    return out;
}

// The bytes of the meta-data records a blocklet adds to its stream.
uint32_t meta_length(const bytes &d) {
    // Repeated records are left out of the sum. With payloads of 20, 30 and 40 bytes, the second
    // one repeated, the result is 60, although all three records take up room in the data.
    uint32_t total = 0;
    for (size_t at = 0; at < d.size();) {
        vd_meta_data_t record;
        EXPECT_EQ(vd_meta_data_deserialise(&record, d.data() + at, d.size() - at), 1);
        if (vd_meta_data_get_repeated(&record) == 0)
            total += vd_meta_data_get_length(&record);
        // The step covers repeated records too, because they are still in the data. The loop ends
        // at the size only when the records fill the data exactly.
        at += VD_META_DATA_HEADER_SIZE + vd_meta_data_get_length(&record);
    }
    return total;
}

// A complete cluster of the blocklets, its body finalised.
struct built {
    vd_cluster_t *c;
    explicit built(const pool_setup &pool, const std::vector<blocklet> &blocklets) {
        // The constructor adds the blocklets in the order given, so blocklet i of the new cluster
        // is entry i of the vector. The callers rely on that when they ask for record(i) or
        // element(i).
        c = vd_cluster_create(NUMBER, true, pool.settings, pool.states);
        compress_t *compressor = compress_create(COMPRESS_LZ_JB, 2);
        for (const blocklet &b : blocklets) {
            uint32_t flags = b.kind == form::lzjb ? 0 : VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION;
            // The second length is the data size for ordinary blocklets. For meta-data it is the
            // number of stream bytes the records add, which is smaller when a record is repeated.
            uint32_t second = static_cast<uint32_t>(b.data.size());
            if (b.kind == form::meta) {
                flags |= VD_BLOCKLET_FLAG_META_DATA;
                second = meta_length(b.data);
            }
            EXPECT_EQ(vd_cluster_add_blocklet(c, nullptr, compressor, b.data.data(),
                                              static_cast<uint32_t>(b.data.size()), second,
                                              md5(b.data).data(), flags, b.count, nullptr),
                      1);
        }
        compress_destroy(compressor);
        // The body is finalised before the cluster is marked clean, so any modified bit a test
        // sees later comes from what the test itself did.
        vd_cluster_finalise_body(c);
        vd_cluster_set_clean(c);
    }
    ~built() { vd_cluster_destroy(c); }
    // The struct owns the cluster through a raw pointer, so a copy would destroy the same cluster
    // twice.
    built(const built &) = delete;
    built &operator=(const built &) = delete;
    vd_cluster_blocklet_t record(uint32_t i) const {
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, i, &r);
        // The plain record shows a reference count override when one is set. Replacing the count
        // with the stored one lets tests compare what the header really holds.
        r.reference_count =
            vd_cluster_blocklets_get_stored_reference_count(vd_cluster_get_blocklets(c), i);
        return r;
    }
    // Points into the cluster's own buffer, so a write through it damages the cluster itself and
    // not a copy.
    uint8_t *body() const { return vd_cluster_body_get_buffer(vd_cluster_get_body(c)); }
    uint32_t size() const { return vd_cluster_body_get_size(vd_cluster_get_body(c)); }
    // The element as it lies in the body: the four-byte length field followed by the plain data or
    // the compressed stream. An 800-byte plain blocklet therefore gives 804 bytes.
    bytes element(uint32_t i) const {
        vd_cluster_blocklet_t r = record(i);
        return bytes(body() + r.offset, body() + r.offset + r.serialised_length);
    }
    // Copies the records by value, so the snapshot stays valid after a reconstruction has changed
    // the header.
    std::vector<vd_cluster_blocklet_t> records() const {
        std::vector<vd_cluster_blocklet_t> out;
        for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(c); ++i)
            out.push_back(record(i));
        return out;
    }
};

// A body of the bytes, filled with 0xFE to a multiple of 512.
vd_cluster_body_t *body_of(const bytes &content) {
    // Rounds up to whole blocks of 512: 0 stays 0, 1 becomes 512, 512 stays 512 and 513 becomes
    // 1024.
    size_t size = (content.size() + 511) / 512 * 512;
    bytes padded(content);
    padded.resize(size, 0xFE);
    vd_cluster_body_t *body = nullptr;
    EXPECT_ZR_OK(
        vd_cluster_body_create_sized(nullptr, "00000000", static_cast<uint32_t>(size), &body));
    // An empty vector may hand out a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (size != 0)
        memcpy(vd_cluster_body_get_buffer(body), padded.data(), size);
    return body;
}

// The stored reference count expected for a blocklet that was found in a body but has no old
// record to take a count from.
uint32_t tenure(const pool_setup &pool) {
    return static_cast<uint32_t>(
        vd_settings_get(pool.settings, VD_SETTING_BLOCKLET_TENURE_THRESHOLD));
}

// Every regular blocklet reads back as the data it was stored with.
void expect_readable(vd_cluster_t *c, const std::map<bytes, bytes> &data_by_hash) {
    const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(c);
    // Placeholders have a record but no data in the body, so they are passed over. Everything else
    // has to read without an error, including blocklets whose hash the map does not know.
    for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(c); ++i) {
        if (vd_cluster_blocklets_is_placeholder(t, i))
            continue;
        // The buffer is exactly as long as the header says the blocklet is, so a recorded length
        // shorter than the data cannot go unnoticed.
        bytes out(vd_cluster_blocklets_get_length(t, i));
        // A failed ASSERT leaves only this helper; the calling test carries on with its own
        // checks.
        ASSERT_ZR_OK(vd_cluster_read_blocklet(c, nullptr, nullptr, i, out.data(),
                                              static_cast<uint32_t>(out.size())))
            << i;
        const uint8_t *h = vd_cluster_blocklets_get_hash(t, i);
        auto known = data_by_hash.find(bytes(h, h + 16));
        // Damage can turn an element into different data with a hash of its own. Such a blocklet
        // has no original to compare with, so a successful read is all that is asked of it.
        if (known != data_by_hash.end()) {
            EXPECT_EQ(out, known->second) << i;
        }
    }
}

// The six counts are all different, so a count that ended up on the wrong blocklet would show.
// Index 4 is the only one offered to the compressor. Braced lists are evaluated left to right, so
// a given seed gives the same data each time.
std::vector<blocklet> six(std::mt19937_64 &rng) {
    return {{vd_cluster_test::random_bytes(rng, 800), 3, form::plain},
            {vd_cluster_test::random_bytes(rng, 600), 1, form::plain},
            {vd_cluster_test::random_bytes(rng, 700), 2, form::plain},
            {vd_cluster_test::random_bytes(rng, 400), 6, form::plain},
            {compressible(3000, 5), 4, form::lzjb},
            {vd_cluster_test::random_bytes(rng, 5000), 5, form::plain}};
}

TEST(VdClusterReconstruct, WhatComesBackFromDamagedBodies) {
    // How the damaged body meets the header: attached and then verified, attached and then rebuilt
    // on request, attached with or without repair when it may not fit, or handed over with no old
    // header at all.
    enum class way { verify, rebuild, complete, complete_without_repair, body_alone };
    // The rows below fill this struct by position, so a new field has to be added to each row in
    // the same place.
    struct row {
        const char *what;
        way how;
        // The blocklets the old header holds and those the body holds, by index into five().
        std::vector<uint32_t> in_header, in_body;
        // The offsets are indexed by position in in_body, not by index into the source. The rows
        // that use them hold all six blocklets, where the two are the same.
        std::function<void(bytes &body, const std::vector<size_t> &offsets)> damage;
        // Applied to the source before either cluster is built. Setting blocklet 5 to zero makes
        // it unreferenced, and its loss then leaves no placeholder.
        std::map<uint32_t, uint32_t> counts; // changed reference counts
        // The outcome by source index: known ones keep their old record, added ones were found
        // without one, and placeholders stand for referenced blocklets the body no longer holds. A
        // missing unreferenced blocklet is in none of the three.
        std::vector<uint32_t> known, added, placeholders;
        // The order is found, not found, added, and found includes added. Five known blocklets and
        // one new one give {6, 0, 1}, while a body read with no old header gives equal found and
        // added counts.
        vd_cluster_reconstruct_counts_t expected;
        const char *line; // a line of the answer, "" for none
        uint8_t modified; // expected modified bits, 0 to skip
    };
    const std::vector<uint32_t> all{0, 1, 2, 3, 4, 5};
    const std::vector<uint32_t> but_last{0, 1, 2, 3, 4};
    auto none = [](bytes &, const std::vector<size_t> &) {};
    // Overwrites the length field at the start of the chosen elements with a value far larger than
    // the body, so a forward parse cannot step over them. The list is captured by value because
    // the returned function outlives this call.
    auto length_fields = [](std::vector<uint32_t> which) {
        return [which](bytes &b, const std::vector<size_t> &at) {
            for (uint32_t i : which)
                vd_put_le32(b.data() + at[i], 0x7FFFFFF0);
        };
    };
    // The full set of modified bits, expected where the header was written anew for a body it did
    // not describe before.
    const uint8_t all_bits =
        VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY | VD_CLUSTER_MODIFIED_BELOW_STORED;
    const std::vector<row> rows = {
        // The forward parse stops at the second element; pass 1 resumes at the compressed one and
        // the old header's offsets recover the element between the two damaged ones.
        {"damaged length fields",
         way::verify,
         all,
         all,
         length_fields({1, 3}),
         {},
         {0, 2, 4, 5},
         {},
         {1, 3},
         {4, 2, 0},
         "#44B4397D",
         VD_CLUSTER_MODIFIED_HEADER | VD_CLUSTER_MODIFIED_BODY},
        // Without an old header the backward scan finds the elements that end at the compressed
        // one.
        {"a damaged length field, body alone",
         way::body_alone,
         {},
         all,
         length_fields({1}),
         {},
         {},
         {0, 2, 3, 4, 5},
         {},
         {5, 0, 5},
         "",
         all_bits},
        {"a blocklet the old header does not know",
         way::complete,
         but_last,
         all,
         none,
         {},
         but_last,
         {5},
         {},
         {6, 0, 1},
         "",
         all_bits},
        {"a body that does not fit, without repair",
         way::complete_without_repair,
         but_last,
         all,
         none,
         {},
         {},
         {},
         {},
         {0, 0, 0},
         "#43DFEB2A",
         0},
        {"a referenced blocklet missing from the body",
         way::rebuild,
         all,
         but_last,
         none,
         {},
         but_last,
         {},
         {5},
         {5, 1, 0},
         "#D2DC47A0",
         VD_CLUSTER_MODIFIED_HEADER},
        {"an unreferenced blocklet missing from the body",
         way::rebuild,
         all,
         but_last,
         none,
         {{5, 0}},
         but_last,
         {},
         {},
         {5, 1, 0},
         "#D2DC47A0",
         VD_CLUSTER_MODIFIED_HEADER},
        // Four bytes that no element explains, before one the backward scan finds.
        {"four unexplained bytes",
         way::body_alone,
         {},
         all,
         [](bytes &b, const std::vector<size_t> &at) {
             // Inserted ahead of the second element, at offset 804 after the four-byte field and
             // 800 bytes of the first. Read as a length field, the four bytes give 0x7F7F7F7F,
             // which runs past the body.
             b.insert(b.begin() + static_cast<ptrdiff_t>(at[1]), {0x7F, 0x7F, 0x7F, 0x7F});
         },
         {},
         {},
         all,
         {},
         {6, 0, 6},
         "",
         all_bits},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pool_setup pool;
        // Each row starts again from the same seed, so all rows work on the same six blocklets and
        // differ only in what the row says.
        std::mt19937_64 rng(59);
        std::vector<blocklet> source = six(rng);
        for (auto [i, count] : r.counts)
            source[i].count = count;
        std::vector<blocklet> header_set;
        for (uint32_t i : r.in_header)
            header_set.push_back(source[i]);
        std::vector<blocklet> body_set;
        for (uint32_t i : r.in_body)
            body_set.push_back(source[i]);
        // This cluster only supplies the stored form of the elements. The header under test comes
        // from a second cluster, which is what lets the two hold different blocklets.
        built for_body(pool, body_set);
        bytes content;
        std::vector<size_t> offsets;
        for (uint32_t i = 0; i < body_set.size(); ++i) {
            offsets.push_back(content.size());
            bytes e = for_body.element(i);
            content.insert(content.end(), e.begin(), e.end());
        }
        // Damage is done to the bare elements before any padding, so a row that inserts bytes
        // makes the body longer instead of pushing out its fill.
        r.damage(content, offsets);
        built cluster(pool, header_set);
        // Taken before anything is rebuilt, as the reference for the flags and counts that must
        // survive.
        std::vector<vd_cluster_blocklet_t> old = cluster.records();
        vd_test::statistics_record stats;
        vd_test::log_capture log;
        // Starts at 99 so that a count the call failed to write, even one expected to be zero,
        // would not pass the comparison below.
        vd_cluster_reconstruct_counts_t counts{99, 99, 99};
        zr_errstack_t *error = nullptr;
        // Takes away the body the cluster was built with and keeps the header, so the damaged body
        // can be attached in its place.
        vd_cluster_body_destroy(vd_cluster_release_body(cluster.c));
        if (r.how == way::verify || r.how == way::rebuild)
            // The body the header was written for, whatever its bytes became.
            content.resize(std::max<size_t>(content.size(), vd_cluster_get_body_length(cluster.c)),
                           0xFE);
        // For the complete rows the length stays that of the content, rounded up, so it does not
        // match what the old header describes.
        vd_cluster_body_t *body = body_of(content);
        if (r.how == way::verify || r.how == way::rebuild) {
            // Attaching without repair must succeed here because the body was brought to the
            // length the header expects. The damage inside it is left for the next call to find.
            ASSERT_ZR_OK(vd_cluster_complete(cluster.c, nullptr, nullptr, body, false, nullptr));
            error = vd_cluster_verify_and_reconstruct(cluster.c, log.log(), stats.s, nullptr,
                                                      &counts, false, r.how == way::rebuild);
        } else if (r.how == way::body_alone) {
            // This call reports no counts, so they are derived: with no old header nothing can be
            // missing, and each blocklet found is also an added one.
            error = vd_cluster_reconstruct_header(log.log(), NUMBER, body, cluster.c, stats.s);
            counts = {vd_cluster_get_blocklet_count(cluster.c), 0,
                      vd_cluster_get_blocklet_count(cluster.c)};
        } else {
            error = vd_cluster_complete(cluster.c, log.log(), stats.s, body, r.how == way::complete,
                                        &counts);
        }
        if (*r.line != 0) {
            vd_cluster_test::expect_damage(error, r.line);
        } else {
            EXPECT_ZR_OK(error);
        }
        // A refused body stays with the caller, which has to destroy it. In the other ways the
        // cluster has taken it over and frees it with itself.
        if (r.how == way::complete_without_repair) {
            EXPECT_FALSE(vd_cluster_is_complete(cluster.c));
            vd_cluster_body_destroy(body);
            continue;
        }
        // Whatever was lost, the result has to be a complete cluster marked as checked, with a
        // header that passes the full consistency check.
        ASSERT_TRUE(vd_cluster_is_complete(cluster.c));
        EXPECT_TRUE(vd_cluster_is_checked(cluster.c));
        vd_cluster_check(cluster.c, ZR_CHECK_FULL);
        EXPECT_EQ(counts.found, r.expected.found);
        EXPECT_EQ(counts.not_found, r.expected.not_found);
        EXPECT_EQ(counts.added, r.expected.added);
        if (r.modified != 0) {
            EXPECT_EQ(vd_cluster_get_modified_type(cluster.c), r.modified);
        }
        // Fetched after the reconstruction and not before, since that may replace the header these
        // blocklets belong to.
        const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster.c);
        EXPECT_EQ(vd_cluster_get_blocklet_count(cluster.c),
                  r.known.size() + r.added.size() + r.placeholders.size());
        // Looks a source blocklet up by its hash, because a rebuilt header may hold it at another
        // index. A negative result means it is absent.
        auto index_of = [&](uint32_t i) {
            return vd_cluster_find_blocklet(cluster.c, md5(source[i].data).data());
        };
        for (uint32_t i : r.known) {
            int64_t j = index_of(i);
            ASSERT_GE(j, 0) << i;
            // The snapshot is in header order, so the source index is first turned into its
            // position within in_header.
            vd_cluster_blocklet_t o =
                old[std::find(r.in_header.begin(), r.in_header.end(), i) - r.in_header.begin()];
            vd_cluster_blocklet_t n;
            vd_cluster_get_blocklet_record(cluster.c, static_cast<uint32_t>(j), &n);
            // A known blocklet keeps its old flags exactly; the reconstructed flag must not appear
            // on it.
            EXPECT_EQ(n.flags, o.flags) << i;
            EXPECT_EQ(vd_cluster_blocklets_get_stored_reference_count(t, static_cast<uint32_t>(j)),
                      o.reference_count)
                << i;
        }
        // Nothing in the body tells how often an added blocklet is referenced, so its count is set
        // to the tenure threshold and not to the one in the source list.
        for (uint32_t i : r.added) {
            int64_t j = index_of(i);
            ASSERT_GE(j, 0) << i;
            EXPECT_TRUE(vd_cluster_blocklets_test_flags(t, static_cast<uint32_t>(j),
                                                        VD_BLOCKLET_FLAG_RECONSTRUCTED));
            EXPECT_FALSE(vd_cluster_blocklets_is_placeholder(t, static_cast<uint32_t>(j)));
            EXPECT_EQ(vd_cluster_blocklets_get_stored_reference_count(t, static_cast<uint32_t>(j)),
                      tenure(pool));
        }
        for (uint32_t i : r.placeholders) {
            int64_t j = index_of(i);
            ASSERT_GE(j, 0) << i;
            EXPECT_TRUE(vd_cluster_blocklets_is_placeholder(t, static_cast<uint32_t>(j)));
            // After every element, where the data ends.
            EXPECT_GE(static_cast<size_t>(j), r.known.size() + r.added.size());
            EXPECT_EQ(vd_cluster_blocklets_get_offset(t, static_cast<uint32_t>(j)),
                      vd_cluster_get_data_end(cluster.c));
        }
        // The statistics count added blocklets only, by uncompressed size. The body alone with one
        // damaged length field adds 800, 700, 400, 3000 and 5000 bytes: 9900 in five blocklets,
        // the compressed one counted as 3000.
        int64_t bytes_added = 0;
        for (uint32_t i : r.added)
            bytes_added += static_cast<int64_t>(source[i].data.size());
        EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_TENURE_BLOCKLETS),
                  static_cast<int64_t>(r.added.size()));
        EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_TENURE_BYTES), bytes_added);
        // Holds every source blocklet, including those the cluster lacks; the reading check only
        // looks up the hashes it meets.
        std::map<bytes, bytes> by_hash;
        for (const blocklet &b : source)
            by_hash[md5(b.data)] = b.data;
        expect_readable(cluster.c, by_hash);
        // The rebuilt header is sound: verification finds only what is flagged missing.
        zr_errstack_t *again = vd_cluster_verify_body(cluster.c, nullptr, nullptr, true);
        if (r.placeholders.empty()) {
            EXPECT_ZR_OK(again);
        } else {
            vd_cluster_test::expect_damage(again, "#CE231AFE");
        }
    }
}

TEST(VdClusterReconstruct, AHeaderFromABodyAloneIsLogged) {
    pool_setup pool;
    std::mt19937_64 rng(3);
    built source(pool, six(rng));
    vd_cluster_body_t *body = nullptr;
    // The cluster takes over the body it is given, so it gets a copy and the source keeps its own
    // for the length comparison below.
    ASSERT_ZR_OK(vd_cluster_body_copy(vd_cluster_get_body(source.c), nullptr, "00000000", &body));
    // Created as number 1 so that finding 12 afterwards proves the number was set by the
    // reconstruction.
    vd_cluster_t *c = vd_cluster_create(1, false, pool.settings, pool.states);
    vd_test::log_capture log;
    ASSERT_ZR_OK(vd_cluster_reconstruct_header(log.log(), 12, body, c, nullptr));
    EXPECT_EQ(vd_cluster_get_number(c), 12u);
    EXPECT_EQ(vd_cluster_get_blocklet_count(c), 6u);
    EXPECT_EQ(vd_cluster_get_body_length(c), vd_cluster_get_body_length(source.c));
    EXPECT_EQ(log.at(4).back(),
              "Cluster header 12 was reconstructed. Cluster contains 6 blocklets.");
    // This is logged although the copied body is undamaged: it goes with rebuilding a header from
    // a body alone, not with a finding in the data.
    EXPECT_EQ(log.at(6).back(), "Cluster 12 contains corrupt data.");
    vd_cluster_destroy(c);
}

TEST(VdClusterReconstruct, APoolTypeFlagLeavesTheBodyAlone) {
    pool_setup pool({{VD_SETTING_POOL_TYPE, 1}});
    std::mt19937_64 rng(4);
    built cluster(pool, six(rng));
    // Offset 10 lies past the four-byte length field, so this flips a bit of the data itself,
    // which no longer matches its stored hash.
    cluster.body()[cluster.record(1).offset + 10] ^= 1;
    // With this pool type verification succeeds and marks the cluster as checked without noticing
    // the flipped bit, so nothing is counted as corrupt and the header stays unmodified.
    ASSERT_ZR_OK(vd_cluster_verify(cluster.c, nullptr, nullptr, true));
    EXPECT_TRUE(vd_cluster_is_checked(cluster.c));
    EXPECT_EQ(vd_cluster_get_corrupt_count(cluster.c), 0u);
    EXPECT_FALSE(vd_cluster_is_modified(cluster.c));
}

// A meta-data blocklet between two damaged length fields, with no old header: only the record
// magic inside it leads back to it.
TEST(VdClusterReconstruct, AMetaDataBlockletBehindDamage) {
    pool_setup pool;
    std::mt19937_64 rng(5);
    bytes meta = meta_data(rng, 3);
    // The meta-data sits between the two plain blocklets whose length fields are destroyed, so
    // neither neighbour leads to it. The compressed one at the end and the first one remain
    // readable.
    std::vector<blocklet> source = {{vd_cluster_test::random_bytes(rng, 300), 1, form::plain},
                                    {vd_cluster_test::random_bytes(rng, 400), 1, form::plain},
                                    {meta, 1, form::meta},
                                    {vd_cluster_test::random_bytes(rng, 500), 1, form::plain},
                                    {compressible(2000, 3), 1, form::lzjb}};
    built whole(pool, source);
    bytes content(whole.body(), whole.body() + whole.size());
    for (uint32_t i : {1u, 3u})
        vd_put_le32(content.data() + whole.record(i).offset, 0x7FFFFFF0);
    vd_cluster_t *c = vd_cluster_create(1, false, pool.settings, pool.states);
    // The body is created in the call and passes to the cluster, which frees it when destroyed.
    ASSERT_ZR_OK(vd_cluster_reconstruct_header(nullptr, NUMBER, body_of(content), c, nullptr));
    int64_t j = vd_cluster_find_blocklet(c, md5(meta).data());
    ASSERT_GE(j, 0);
    vd_cluster_blocklet_t r;
    vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(j), &r);
    // An exact comparison: the skipped-compression flag this blocklet was first added with is not
    // among the flags of its new record.
    EXPECT_EQ(r.flags, VD_BLOCKLET_FLAG_META_DATA | VD_BLOCKLET_FLAG_RECONSTRUCTED);
    // The second length has to be worked out again from the records themselves, leaving out the
    // repeated one.
    EXPECT_EQ(r.second_length, meta_length(meta));
    EXPECT_EQ(vd_cluster_get_blocklet_count(c), 3u); // with the first and the compressed one
    expect_readable(c, {{md5(meta), meta}});
    vd_cluster_destroy(c);
}

// Bodies of 1 to 200 plain, LZJB and meta-data blocklets, damaged by a random mix, rebuilt by
// each of the three ways in: whatever the damage, the rebuilt header keeps what the old one knew
// of every blocklet found, and every element it describes reads back.
TEST(VdClusterReconstruct, ARandomRunOverDamagedBodies) {
    pool_setup pool;
    const uint32_t threshold = tenure(pool);
    // The fixed seed makes each run repeatable. An extra draw anywhere in the loop shifts all that
    // follow, and so changes every later case.
    std::mt19937_64 rng(0x5959);
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        const uint32_t n = 1 + static_cast<uint32_t>(rng() % 200);
        std::vector<blocklet> source;
        for (uint32_t i = 0; i < n; ++i) {
            // Counts run from 0 to 3, so some blocklets are unreferenced and may vanish from the
            // header when their data is lost.
            uint32_t count = static_cast<uint32_t>(rng() % 4);
            size_t size = 16 + rng() % 1500;
            switch (rng() % 3) {
            case 0:
                source.push_back({vd_cluster_test::random_bytes(rng, size), count, form::plain});
                break;
            case 1:
                source.push_back({compressible(size, static_cast<uint8_t>(1 + 2 * (rng() % 100))),
                                  count, form::lzjb});
                break;
            default:
                source.push_back(
                    {meta_data(rng, 1 + static_cast<uint32_t>(rng() % 4)), count, form::meta});
            }
        }
        built cluster(pool, source);
        std::map<bytes, vd_cluster_blocklet_t> old;
        std::map<bytes, bytes> data_by_hash;
        for (uint32_t i = 0; i < n; ++i) {
            // Keyed by hash, because the elements may be swapped below and the header rebuilt in
            // another order.
            old[md5(source[i].data)] = cluster.record(i);
            data_by_hash[md5(source[i].data)] = source[i].data;
        }
        // The body again, its elements perhaps swapped, then damaged.
        std::vector<uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        // In half of the runs, on average, the length fields are left intact and the body is not
        // cut. Only then can the end of the loop demand that each untouched element is found
        // again.
        const bool spare_headers = rng() % 2 == 0;
        uint32_t damages = 1 + static_cast<uint32_t>(rng() % 3);
        std::vector<uint32_t> kinds;
        // Kind 0 flips bits, 1 writes zeros, 2 writes 0xFE, 3 swaps elements and 4 cuts the end.
        // Sparing the length fields leaves out kind 4.
        for (uint32_t d = 0; d < damages; ++d)
            kinds.push_back(static_cast<uint32_t>(rng() % (spare_headers ? 4 : 5)));
        // Swaps come first because they decide the order in which the body is put together; the
        // other kinds work on the finished bytes.
        for (uint32_t kind : kinds)
            if (kind == 3 && n > 1)
                std::swap(order[rng() % n], order[rng() % n]);
        bytes content;
        // Both are indexed by source blocklet, not by position in the body, so they stay right
        // when elements have been swapped.
        std::vector<size_t> start(n);
        std::vector<size_t> size(n);
        std::vector<bool> header_byte;
        for (uint32_t i : order) {
            start[i] = content.size();
            bytes e = cluster.element(i);
            size[i] = e.size();
            content.insert(content.end(), e.begin(), e.end());
        }
        // Marks the four length bytes at the start of each element, which are the bytes to avoid
        // when length fields are spared.
        header_byte.assign(content.size(), false);
        for (uint32_t i = 0; i < n; ++i)
            for (size_t b = 0; b < 4; ++b)
                header_byte[start[i] + b] = true;
        // The marks cover the elements only, not the fill added next, so this end has to be tested
        // before a mark is looked up.
        const size_t elements_end = content.size();
        content.resize(cluster.size(), 0xFE);
        std::vector<bool> touched(content.size(), false);
        // Draws a position at random and, when length fields are spared, draws again until it
        // falls outside one.
        auto pick = [&](size_t limit) {
            size_t p = rng() % limit;
            while (spare_headers && p < elements_end && header_byte[p])
                p = rng() % limit;
            return p;
        };
        for (uint32_t kind : kinds) {
            if (kind == 0) { // flipped bytes
                // The bound is drawn anew before each pass, so there is at least one flip and
                // never more than six.
                for (uint32_t k = 0; k < 1 + rng() % 6; ++k) {
                    size_t p = pick(content.size());
                    content[p] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    touched[p] = true;
                }
            } else if (kind == 1 || kind == 2) { // a zeroed or a 0xFE stretch
                size_t p = pick(content.size());
                size_t length = 1 + rng() % 300;
                for (size_t q = p; q < content.size() && q < p + length; ++q) {
                    // The stretch ends at the next length field instead of skipping it, so the
                    // damage stays in one piece.
                    if (spare_headers && q < elements_end && header_byte[q])
                        break;
                    content[q] = kind == 1 ? 0x00 : 0xFE;
                    touched[q] = true;
                }
            } else if (kind == 4) { // a cut end
                size_t cut = rng() % content.size();
                // The marks keep their full size when the content shrinks, so the check of each
                // element's range at the end stays within them.
                std::fill(touched.begin() + static_cast<ptrdiff_t>(cut), touched.end(), true);
                content.resize(cut);
            }
        }
        // In by one of the three ways.
        const int way = static_cast<int>(rng() % 3);
        // Ways 0 and 1 attach the body as the header's own, so it must reach the length recorded
        // there. Way 2 hands it over at whatever length the damage left.
        if (way != 2)
            content.resize(std::max<size_t>(content.size(), vd_cluster_get_body_length(cluster.c)),
                           0xFE);
        vd_cluster_body_destroy(vd_cluster_release_body(cluster.c));
        vd_cluster_body_t *body = body_of(content);
        // Every old blocklet is either found again or not. With 10 before, 8 found of which 1
        // added, and 3 not found, 7 + 3 gives 10. All zeros means that nothing was rebuilt.
        auto check_counts = [&](uint32_t before, const vd_cluster_reconstruct_counts_t &counts) {
            if (counts.found + counts.not_found + counts.added != 0) {
                EXPECT_EQ(counts.found - counts.added + counts.not_found, before);
            }
        };
        // Random damage may or may not be noticed, so no error is accepted as well; an error has
        // to carry code 6.
        auto expect_finding = [](zr_errstack_t *error) {
            if (error != nullptr) {
                EXPECT_EQ(zr_errstack_get_code(error), 6u) << zr_test::stack_lines(error);
                zr_errstack_destroy(error);
            }
        };
        vd_cluster_reconstruct_counts_t counts{};
        if (way == 2) {
            ASSERT_ZR_OK(vd_cluster_complete(cluster.c, nullptr, nullptr, body, true, &counts));
            check_counts(n, counts);
        } else {
            ASSERT_ZR_OK(vd_cluster_complete(cluster.c, nullptr, nullptr, body, false, nullptr));
        }
        // Read again here because attaching with repair may already have changed the number of
        // blocklets.
        uint32_t before = vd_cluster_get_blocklet_count(cluster.c);
        // Way 0 asks for a rebuild outright; the other two leave it to what verification finds.
        // The argument before it is drawn at random, since the checks below must hold either way.
        expect_finding(vd_cluster_verify_and_reconstruct(cluster.c, nullptr, nullptr, nullptr,
                                                         &counts, rng() % 2 == 0, way == 0));
        check_counts(before, counts);
        vd_cluster_check(cluster.c, ZR_CHECK_FULL);

        const vd_cluster_blocklets_t *t = vd_cluster_get_blocklets(cluster.c);
        for (uint32_t j = 0; j < vd_cluster_get_blocklet_count(cluster.c); ++j) {
            vd_cluster_blocklet_t r;
            vd_cluster_get_blocklet_record(cluster.c, j, &r);
            uint32_t count = vd_cluster_blocklets_get_stored_reference_count(t, j);
            auto known = old.find(bytes(r.hash.bytes, r.hash.bytes + 16));
            if (vd_cluster_blocklets_is_placeholder(t, j)) {
                // A placeholder can only come from an old record, and the assertion also protects
                // the lookups that use it next.
                ASSERT_NE(known, old.end()) << j;
                // Only referenced blocklets are kept without data, so a placeholder with a count
                // of zero would be wrong.
                EXPECT_NE(count, 0u);
                EXPECT_EQ(count, known->second.reference_count);
            } else if (known != old.end()) {
                EXPECT_EQ(count, known->second.reference_count) << j;
                // The corrupt flag is masked out of the old flags; a blocklet that was found again
                // must not carry it.
                EXPECT_EQ(r.flags, known->second.flags & ~VD_BLOCKLET_FLAG_CORRUPT) << j;
            } else {
                // A hash the old header never had belongs to data altered by the damage or to a
                // chance find, so it gets the threshold as its count and the reconstructed flag.
                EXPECT_EQ(count, threshold) << j;
                EXPECT_TRUE(r.flags & VD_BLOCKLET_FLAG_RECONSTRUCTED) << j;
            }
        }
        expect_readable(cluster.c, data_by_hash);
        for (uint32_t i = 0; i < n; ++i) {
            int64_t j = vd_cluster_find_blocklet(cluster.c, md5(source[i].data).data());
            // A referenced blocklet must stay in the header, as an element or as a placeholder. An
            // unreferenced one may be gone.
            if (source[i].count != 0) {
                EXPECT_GE(j, 0) << i;
            }
            // True when no byte of the element was hit, its length field included. A byte counts
            // as hit even if the damage wrote the value it already had.
            bool untouched =
                std::none_of(touched.begin() + static_cast<ptrdiff_t>(start[i]),
                             touched.begin() + static_cast<ptrdiff_t>(start[i] + size[i]),
                             [](bool b) { return b; });
            // With all length fields intact an untouched element has to come back with its data,
            // wherever a swap has put it.
            if (spare_headers && untouched) {
                ASSERT_GE(j, 0) << i;
                EXPECT_FALSE(vd_cluster_blocklets_is_placeholder(t, static_cast<uint32_t>(j))) << i;
            }
        }
    }
}

// A compressed element whose stream cannot be trusted is refused before anything is decompressed
// past what the body holds or the context's buffer takes; every such refusal is the same finding.
TEST(VdClusterReconstruct, CompressedElementsAreCheckedBeforeDecompressing) {
    // The small maximum lets a content of 1000 bytes exceed the largest blocklet, while the sound
    // one of 204 bytes fits.
    pool_setup pool({{VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 255}});
    // FF FF FF FF and an LZJB stream of the content.
    auto element = [](const bytes &content) {
        // Leaves 64 bytes beyond the content size as room for the stream, of which only the length
        // reported is copied.
        bytes stream(content.size() + 64);
        uint32_t length = 0;
        EXPECT_ZR_OK(compress_buffer(COMPRESS_LZ_JB, 2, content.data(),
                                     static_cast<uint32_t>(content.size()), stream.data(),
                                     static_cast<uint32_t>(stream.size()), &length));
        bytes e{0xFF, 0xFF, 0xFF, 0xFF};
        e.insert(e.end(), stream.begin(), stream.begin() + length);
        return e;
    };
    // The claimed length and the number of data bytes are given separately, so a row can make them
    // disagree: plain(250, 96) claims 250 bytes and holds 96.
    auto plain = [](uint32_t header, size_t data) {
        bytes content(4 + data, 0x41);
        vd_put_le32(content.data(), header);
        return content;
    };
    const bytes sound = element(plain(200, 200));
    struct row {
        const char *what;
        bytes body;
        const char *line; // "" when sound
    };
    // Ten bytes are missing from the end, so the stream announces more than the body still holds.
    bytes cut(sound.begin(), sound.end() - 10);
    bytes damaged_header(sound);
    // After the four marker bytes, index 6 is the third byte of the stream and lies within its
    // compress header.
    damaged_header[6] ^= 0x10;
    const std::vector<row> rows = {
        {"sound", sound, ""},
        {"a stream longer than the body", cut, "#447ACE23"},
        {"content longer than the largest blocklet", element(plain(996, 996)), "#447ACE23"},
        {"content that is no element", element(plain(250, 96)), "#447ACE23"},
        {"a damaged compress header", damaged_header, "#447ACE23"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The header starts with no blocklets, so whatever is counted as found comes from scanning
        // the body, which the last argument of the call below asks for.
        vd_cluster_t *c = vd_cluster_create(NUMBER, true, pool.settings, pool.states);
        ASSERT_ZR_OK(vd_cluster_body_set(vd_cluster_get_body(c), nullptr, "00000000", r.body.data(),
                                         static_cast<uint32_t>(r.body.size())));
        vd_cluster_reconstruct_counts_t counts{};
        zr_errstack_t *error =
            vd_cluster_verify_and_reconstruct(c, nullptr, nullptr, nullptr, &counts, false, true);
        if (*r.line == 0) {
            EXPECT_ZR_OK(error);
            EXPECT_EQ(counts.found, 1u);
            EXPECT_TRUE(vd_cluster_blocklets_test_flags(vd_cluster_get_blocklets(c), 0,
                                                        VD_BLOCKLET_FLAG_COMPRESSED));
        } else {
            vd_cluster_test::expect_damage(error, r.line);
            // A refused element leaves no record behind, and the empty header still has to pass
            // the full check.
            EXPECT_EQ(counts.found, 0u);
        }
        vd_cluster_check(c, ZR_CHECK_FULL);
        vd_cluster_destroy(c);
    }
}

// What a rebuilt header takes over from the one it replaces besides the blocklets: its tags,
// the records of blocklets compacted away, a count override and the writes still pending; and where
// the old header and the body disagree on an element's form, the body decides.
TEST(VdClusterReconstruct, WhatARebuiltHeaderKeeps) {
    pool_setup pool;
    std::mt19937_64 rng(6);
    const bytes x = compressible(4000, 3);
    const bytes y = vd_cluster_test::random_bytes(rng, 900);
    built body_source(pool, {{x, 2, form::lzjb}, {y, 1, form::plain}});
    // The old header has x plain and flagged as having skipped compression.
    built cluster(pool, {{x, 2, form::plain}, {y, 1, form::plain}});
    vd_cluster_header_t *h = vd_cluster_get_header(cluster.c);
    const bytes gone = md5(compressible(100, 9));
    // Records a blocklet that has no data in the body. A scan cannot bring it back, so it survives
    // only if it is carried over from the old header.
    vd_cluster_header_add_compacted(h, 100, 100, gone.data(), 0);
    vd_cluster_set_integrity_tag(cluster.c, 0x1234);
    vd_cluster_header_set_modified_tag(h, 5);
    vd_cluster_set_clean(cluster.c);
    // Set after marking the cluster clean, which would otherwise clear it. It stands for a write
    // still pending when the header is rebuilt.
    vd_cluster_set_modified(cluster.c, VD_CLUSTER_MODIFIED_SHRINK_ALLOCATION);
    vd_cluster_blocklets_set_reference_count_override(vd_cluster_get_blocklets(cluster.c), 0);
    ASSERT_ZR_OK(vd_cluster_body_set(vd_cluster_get_body(cluster.c), nullptr, "00000000",
                                     body_source.body(), body_source.size()));
    // The new body has another length because x is compressed in it, so the length recorded in the
    // header is brought into line first.
    vd_cluster_set_body_length(cluster.c, vd_cluster_get_body_length(body_source.c));
    vd_cluster_reconstruct_counts_t counts{};
    ASSERT_ZR_OK(vd_cluster_verify_and_reconstruct(cluster.c, nullptr, nullptr, nullptr, &counts,
                                                   false, true));
    EXPECT_EQ(counts.found, 2u);
    // Both blocklets are recognised by hash, although x now has a different stored form, so
    // neither counts as added.
    EXPECT_EQ(counts.added, 0u);
    EXPECT_EQ(vd_cluster_get_integrity_tag(cluster.c), 0x1234u);
    EXPECT_EQ(vd_cluster_get_modified_tag(cluster.c), 5u);
    EXPECT_TRUE(vd_cluster_get_modified_type(cluster.c) & VD_CLUSTER_MODIFIED_SHRINK_ALLOCATION);
    ASSERT_EQ(vd_cluster_get_compacted_count(cluster.c), 1u);
    vd_cluster_blocklet_t compacted;
    vd_cluster_get_compacted_record(cluster.c, 0, &compacted);
    EXPECT_EQ(bytes(compacted.hash.bytes, compacted.hash.bytes + 16), gone);
    int64_t i = vd_cluster_find_blocklet(cluster.c, md5(x).data());
    ASSERT_GE(i, 0);
    vd_cluster_blocklet_t r;
    vd_cluster_get_blocklet_record(cluster.c, static_cast<uint32_t>(i), &r);
    // The compressed flag has replaced the skipped-compression one. The reconstructed flag is
    // absent because the old header knew this blocklet.
    EXPECT_EQ(r.flags, VD_BLOCKLET_FLAG_COMPRESSED);
    // Readers still see the override; the stored count is the old one.
    EXPECT_EQ(r.reference_count, 0u);
    EXPECT_EQ(vd_cluster_blocklets_get_stored_reference_count(vd_cluster_get_blocklets(cluster.c),
                                                              static_cast<uint32_t>(i)),
              2u);
    // Verification against the body now succeeds, so the form recorded for x matches the bytes
    // that are there.
    ASSERT_ZR_OK(vd_cluster_verify(cluster.c, nullptr, nullptr, true));
    expect_readable(cluster.c, {{md5(x), x}, {md5(y), y}});
}

// A body longer than the pool's largest body: what lies beyond can hold no element of this
// pool and is not scanned.
TEST(VdClusterReconstruct, BytesPastTheLargestBodyAreLeftOut) {
    pool_setup pool({{VD_SETTING_CLUSTER_BODY_SIZE, 65536}, {VD_SETTING_COMPRESSION_FUNCTION, 0}});
    std::mt19937_64 rng(7);
    const bytes first = vd_cluster_test::random_bytes(rng, 100);
    const bytes last = vd_cluster_test::random_bytes(rng, 100);
    // Room for the largest body and one more element of 104 bytes: a four-byte length field and
    // 100 bytes of data.
    bytes content(65536 + 104, 0xFE);
    vd_put_le32(content.data(), 100);
    memcpy(content.data() + 4, first.data(), 100);
    // The second element starts exactly at 65536, the first offset beyond the limit. It is well
    // formed, so only its place can keep it out.
    vd_put_le32(content.data() + 65536, 100);
    memcpy(content.data() + 65540, last.data(), 100);
    vd_cluster_t *c = vd_cluster_create(1, false, pool.settings, pool.states);
    vd_cluster_body_t *body = nullptr;
    // Created at the exact size, because body_of would round 65640 up to 66048 and put fill behind
    // the last element.
    ASSERT_ZR_OK(vd_cluster_body_create_sized(nullptr, "00000000",
                                              static_cast<uint32_t>(content.size()), &body));
    memcpy(vd_cluster_body_get_buffer(body), content.data(), content.size());
    ASSERT_ZR_OK(vd_cluster_reconstruct_header(nullptr, 3, body, c, nullptr));
    EXPECT_EQ(vd_cluster_get_blocklet_count(c), 1u);
    EXPECT_GE(vd_cluster_find_blocklet(c, md5(first).data()), 0);
    // The length written to the header is also held to the pool's maximum, although the body
    // handed in is longer.
    EXPECT_LE(vd_cluster_get_body_length(c), vd_cluster_get_maximum_body_length(c));
    vd_cluster_check(c, ZR_CHECK_FULL);
    vd_cluster_destroy(c);
}

} // namespace
