// Serialised cluster headers: the summary byte by byte, loading, the check's verdict on every
// damaged byte, and sound digests over tables a loaded cluster could not be held to.
#include "engine/cluster/vd_cluster_serialise.h"

#include "engine/settings/vd_bytes.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_quarantine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

using vd_cluster_test::compressible;
using vd_cluster_test::hash_of;
using vd_cluster_test::pool_setup;

// The digest comes straight from OpenSSL, so expected values built with it do not depend on the
// header writer under test.
std::vector<uint8_t> md5(const uint8_t *p, size_t n) {
    std::vector<uint8_t> d(16);
    unsigned int length = 0;
    EVP_Digest(p, n, d.data(), &length, EVP_md5(), nullptr);
    return d;
}

// A plain pool whose records are 16384 bytes.
struct plain_pool {
    // Compression function 0 stores blocklets plain, so a blocklet of length L takes L + 4 bytes
    // in the body and the lengths expected below can be worked out by hand.
    pool_setup pool{{VD_SETTING_COMPRESSION_FUNCTION, 0}};
    uint32_t size() const { return vd_cluster_record_size(pool.settings, pool.states); }
    // Answers the cluster number for an accepted record and 0 for a refused one. After a refusal,
    // part names the area that failed.
    uint32_t check(const std::vector<uint8_t> &record, const char **part) const {
        return vd_cluster_check_header_summary(pool.settings, pool.states, nullptr, record.data(),
                                               part);
    }
};

// A cluster with blocklets of the given lengths, keys 1, 2, ...
vd_cluster_t *cluster_with(const plain_pool &p, uint32_t number,
                           std::initializer_list<uint32_t> lengths) {
    // The caller owns the returned cluster and has to destroy it.
    vd_cluster_t *c = vd_cluster_create(number, true, p.pool.settings, p.pool.states);
    // Keys start at 1 and follow the order of adding, so the blocklet with key k sits at index k -
    // 1. The lookups in LoadingARecord rely on this.
    uint64_t key = 1;
    for (uint32_t length : lengths) {
        auto data = compressible(length, static_cast<uint8_t>(key));
        // A return of 1 means the blocklet was added. A failure is recorded but does not stop the
        // loop, so a later count or digest would differ as well.
        EXPECT_EQ(vd_cluster_add_blocklet(c, nullptr, nullptr, data.data(), length, length,
                                          hash_of(key).data(), 0, 1, nullptr),
                  1);
        ++key;
    }
    return c;
}

std::vector<uint8_t> record_of(const plain_pool &p, vd_cluster_t *c) {
    // The 0xAA fill makes a stray write into the first 64 bytes visible; zeros there could hide
    // one.
    std::vector<uint8_t> record(p.size(), 0xAA); // the prefix is not ours to write
    vd_cluster_serialise_header(c, record.data());
    return record;
}

// Seals a table written by hand under a summary: the digests hold, whatever the table says.
std::vector<uint8_t> sealed(const plain_pool &p, vd_cluster_blocklets_t *t, uint32_t number,
                            uint32_t n, uint32_t m, uint32_t body_length) {
    // Fields not set below stay 0, among them the integrity tag at 72 and the modified tag at 80.
    std::vector<uint8_t> record(p.size(), 0);
    // Offsets count from the start of the record: the summary begins at 64, so its body length, 24
    // bytes in, is at 88.
    vd_put_le32(&record[64], number);
    vd_put_le32(&record[68], n);
    vd_put_le32(&record[76], m);
    vd_put_le32(&record[88], body_length);
    // The digest covers the 88 bytes from 64 to 151 and is stored at 152 to 167, right before the
    // table at 168. It has to be taken after the four fields are written.
    auto d = md5(&record[64], 88);
    std::copy(d.begin(), d.end(), record.begin() + 152);
    // The table writes its own digests, so they hold even when n in the summary is not the table's
    // count.
    vd_cluster_blocklets_serialise(t, &record[168]);
    return record;
}

TEST(VdClusterSerialise, TheSummaryByteByByte) {
    plain_pool p;
    vd_cluster_t *c = cluster_with(p, 0x01020304, {100, 200});
    // Four different bytes in the number and in the tag show the byte order: 0xA1B2C3D4 must
    // appear as D4 C3 B2 A1.
    vd_cluster_set_integrity_tag(c, 0xA1B2C3D4);
    // Two increments give the 2 expected at byte 16 of the summary.
    vd_cluster_increment_modified_tag(c);
    vd_cluster_increment_modified_tag(c);
    auto record = record_of(p, c);
    std::vector<uint8_t> expected = {
        0x04, 0x03, 0x02, 0x01, 0x02, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0,
        0,    0x02, 0,    0,    0,    0, 0, 0, 0,    0x34, 0x01, 0,    0}; // body 104 + 204 = 308
    // The rest of the 88 bytes is expected to be zero, and must be filled in before the digest is
    // taken, since the digest covers it.
    expected.resize(88, 0);
    auto d = md5(expected.data(), 88);
    expected.insert(expected.end(), d.begin(), d.end());
    // The range 64 to 168 holds 104 bytes: the 88 of the summary and the 16 of its digest.
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 64, record.begin() + 168), expected);
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 64),
              std::vector<uint8_t>(64, 0xAA));
    // The table area is the table's own serialised form.
    std::vector<uint8_t> area(p.size() - 168);
    // Serialising the table alone into a buffer of the same length gives the expected bytes,
    // including whatever follows the last record.
    vd_cluster_blocklets_serialise(vd_cluster_get_blocklets(c), area.data());
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 168, record.end()), area);
    // Unchanged, it serialises to the same bytes again.
    EXPECT_EQ(record_of(p, c), record);
    vd_cluster_destroy(c);
}

TEST(VdClusterSerialise, LoadingARecord) {
    plain_pool p;
    struct row {
        const char *what;
        std::initializer_list<uint32_t> lengths;
        // When set, the body length in the record is overwritten with 0, and the load has to
        // derive it from the last blocklet.
        bool zero_body_length;
        uint32_t body_length;
    };
    // The lengths 100 and 892 take 104 + 896 = 1000 bytes. Read from the summary, that value is
    // kept as it is; derived from the last blocklet's end, it becomes 1024. Without blocklets the
    // derived length stays 0.
    const row rows[] = {
        {"as written", {100, 892}, false, 1000},
        {"body length 0, last blocklet ends at 1000", {100, 892}, true, 1024},
        {"empty", {}, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vd_cluster_t *c = cluster_with(p, 9, r.lengths);
        vd_cluster_set_integrity_tag(c, 77);
        vd_cluster_increment_modified_tag(c);
        auto record = record_of(p, c);
        if (r.zero_body_length) {
            // The body length lies inside the 88 digested bytes, so the digest must be renewed or
            // the check would refuse the record.
            vd_put_le32(&record[88], 0);
            auto d = md5(&record[64], 88);
            std::copy(d.begin(), d.end(), record.begin() + 152);
        }
        const char *part = nullptr;
        // The check comes before the load, which is given a record only once it has been accepted.
        ASSERT_EQ(p.check(record, &part), 9u);
        // Created under number 5, so the 9 expected below can only have come from the record.
        vd_cluster_t *loaded = vd_cluster_create(5, false, p.pool.settings, p.pool.states);
        vd_cluster_load_header(loaded, record.data());
        EXPECT_EQ(vd_cluster_get_number(loaded), 9u);
        EXPECT_EQ(vd_cluster_get_integrity_tag(loaded), 77u);
        EXPECT_EQ(vd_cluster_get_modified_tag(loaded), 1u);
        EXPECT_EQ(vd_cluster_get_body_length(loaded), r.body_length);
        EXPECT_EQ(vd_cluster_get_stored_body_length(loaded), r.body_length);
        // Loading must not leave the cluster marked as changed, although several of its fields
        // were just replaced.
        EXPECT_EQ(vd_cluster_get_modified_type(loaded), VD_CLUSTER_MODIFIED_CLEAN);
        EXPECT_EQ(vd_cluster_get_blocklet_count(loaded), r.lengths.size());
        // Key k is expected at index k - 1. For the empty row the loop body does not run.
        for (uint64_t key = 1; key <= r.lengths.size(); ++key)
            EXPECT_EQ(vd_cluster_find_blocklet(loaded, hash_of(key).data()),
                      static_cast<int64_t>(key - 1));
        // What was loaded writes the same table back.
        if (!r.zero_body_length) {
            // With a zeroed length the loaded cluster may hold 1024 where c holds 1000, so the two
            // are compared just for records left as written.
            EXPECT_EQ(record_of(p, loaded), record_of(p, c));
        }
        vd_cluster_destroy(loaded);
        vd_cluster_destroy(c);
    }
}

// Every byte from 64 to the end, flipped in turn, is found and named by where it lies.
TEST(VdClusterSerialise, AFlippedByteNamesItsPart) {
    plain_pool p;
    vd_cluster_t *c = cluster_with(p, 4, {100, 200, 300});
    auto record = record_of(p, c);
    // Three references of 4 bytes and their 16-byte digest follow the summary, so this area ends
    // at 168 + 12 + 16 = 196.
    const size_t references_end = 168 + 4 * 3 + 16;
    for (size_t at = 64; at < record.size(); ++at) {
        // One bit is flipped, and the same XOR below restores it, so no two bytes are damaged at
        // once.
        record[at] ^= 0x10;
        const char *part = nullptr;
        ASSERT_EQ(p.check(record, &part), 0u) << at;
        // A digest counts as part of the area it covers: 152 to 167 still name the summary, and
        // 180 to 195 the references. Everything from 196 on, unused bytes and closing digest
        // included, names the main part.
        const char *expected = at < 168              ? "header summary"
                               : at < references_end ? "blocklet reference"
                                                     : "blocklet main";
        ASSERT_STREQ(part, expected) << at;
        record[at] ^= 0x10;
    }
    // The restored record must pass again, which shows that the refusals came from the flips.
    const char *part = nullptr;
    EXPECT_EQ(p.check(record, &part), 4u);
    vd_cluster_destroy(c);
}

// Digests that hold over a table a load would assert on, or that a loaded cluster could not be
// used with: refused, never loaded.
TEST(VdClusterSerialise, SoundDigestsOverAnImpossibleTable) {
    plain_pool p;
    const uint32_t maximum = 32768;
    // Appends to the bare table, past the cluster's own add. A blocklet starts where the one
    // before it ends and takes length + 4 bytes: lengths 100 and 200 get offsets 0 and 104, and
    // the body ends at 308.
    auto add = [](vd_cluster_blocklets_t *t, uint64_t key, uint32_t length, uint32_t flags = 0) {
        uint32_t offset = 0;
        uint32_t n = vd_cluster_blocklets_get_count(t);
        if (n > 0)
            offset = vd_cluster_blocklets_get_offset(t, n - 1) +
                     vd_cluster_blocklets_get_serialised_length(t, n - 1);
        vd_cluster_blocklets_add(t, 1, length, length, offset, length + 4, flags,
                                 hash_of(key).data());
    };
    // Reads the record, replaces its flags and writes it back, so that the flags are all that
    // differs from a sound record.
    auto with_flags = [](vd_cluster_blocklets_t *t, uint32_t i, uint32_t flags) {
        vd_cluster_blocklet_t r;
        vd_cluster_blocklets_get_record(t, i, &r);
        r.flags = flags;
        vd_cluster_blocklets_write_record(t, i, &r);
    };
    struct row {
        const char *what;
        std::function<void(vd_cluster_blocklets_t *)> build;
        // A nonzero n_change makes the summary disagree with the table it stands over.
        uint32_t n_change, m; // n as the summary says it (0: the table's)
        uint32_t body_length;
        const char *part;
    };
    // The row for n + m has one blocklet and m = 535, a sum of 536 and so just one too many.
    const uint32_t capacity = 535;
    const std::vector<row> rows = {
        {"sound", [&](auto *t) { add(t, 1, 100), add(t, 2, 200); }, 0, 0, 308, nullptr},
        {"n + m above the capacity", [&](auto *t) { add(t, 1, 100); }, 0, capacity, 104,
         "header summary"},
        {"n far beyond the area", [&](auto *t) { add(t, 1, 100); }, 0x40000000, 0, 104,
         "header summary"},
        {"a key twice", [&](auto *t) { add(t, 1, 100), add(t, 1, 200); }, 0, 0, 308,
         "blocklet main"},
        {"a key twice, apart", [&](auto *t) { add(t, 2, 100), add(t, 3, 100), add(t, 2, 100); },
         0, 0, 312, "blocklet main"},
        {"a blocklet above the maximum length", [&](auto *t) { add(t, 1, maximum + 1); }, 0, 0,
         maximum + 5, "blocklet main"},
        {"a regular blocklet flagged compacted",
         [&](auto *t) { add(t, 1, 100), with_flags(t, 0, VD_BLOCKLET_FLAG_COMPACTED); }, 0, 0, 104,
         "blocklet main"},
        {"compressed and skipped compression",
         [&](auto *t) {
             add(t, 1, 100);
             // Either flag may be valid alone; it is the two together on one blocklet that must be
             // refused.
             with_flags(t, 0, VD_BLOCKLET_FLAG_COMPRESSED | VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION);
         },
         0, 0, 104, "blocklet main"},
        {"a body shorter than its blocklets", [&](auto *t) { add(t, 1, 100), add(t, 2, 200); }, 0,
         0, 307, "blocklet main"},
        {"blocklets past the largest body",
         [&](auto *t) {
             // 300 blocklets stay below the capacity of 535, so the count is not what fails. They
             // end at 300 * 32772 = 9831600, and the summary's body length of 0 leaves that end as
             // the sole length to go by.
             for (uint64_t k = 1; k <= 300; ++k)
                 add(t, k, maximum);
         },
         0, 0, 0, "blocklet main"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(p.pool.settings, p.pool.states);
        r.build(t);
        // For the row with 0x40000000, n times the 4 bytes of a reference is 2^32, which is 0 in
        // 32 bits. A bound computed at that width would let it pass.
        uint32_t n = r.n_change != 0 ? r.n_change : vd_cluster_blocklets_get_count(t);
        auto record = sealed(p, t, 12, n, r.m, r.body_length);
        const char *part = nullptr;
        uint32_t number = p.check(record, &part);
        // Just the sound row goes on to a load, because a refused table could trip an assertion
        // there.
        if (r.part == nullptr) {
            EXPECT_EQ(number, 12u);
            vd_cluster_t *loaded = vd_cluster_create(1, false, p.pool.settings, p.pool.states);
            vd_cluster_load_header(loaded, record.data());
            EXPECT_EQ(vd_cluster_get_blocklet_count(loaded), 2u);
            vd_cluster_destroy(loaded);
        } else {
            EXPECT_EQ(number, 0u);
            EXPECT_STREQ(part, r.part);
        }
        vd_cluster_blocklets_destroy(t);
    }
}

// A table whose bytes after the records are not zero, under digests that hold: the loaded
// cluster, changed or not, is written back under digests that hold for what it writes. The
// byte sits at the gap's first and last bytes, across the zero test's 256-byte steps and in
// its byte-wise rest.
TEST(VdClusterSerialise, BytesAfterTheRecordsAreNotCarriedIntoTheNextDigest) {
    plain_pool p;
    vd_cluster_t *c = cluster_with(p, 6, {100, 200});
    const auto clean = record_of(p, c);
    // Two references, their digest and two records come before the unused bytes, so the gap starts
    // at 192 plus two record sizes.
    const size_t gap = 168 + 4 * 2 + 16 + 2 * vd_cluster_get_blocklets(c)->record_size;
    // The closing digest takes the last 16 bytes, which makes size - 17 the last byte of the gap.
    const size_t last = clean.size() - 17;
    for (size_t at : {gap, gap + 255, gap + 256, gap + 511, last - 100, last}) {
        SCOPED_TRACE(at - gap);
        auto record = clean;
        record[at] = 0x33;
        // The closing digest covers the records and the gap, from 192 up to its own first byte. It
        // is renewed here so that the check accepts the stray byte.
        auto d = md5(&record[168 + 4 * 2 + 16], record.size() - 16 - (168 + 4 * 2 + 16));
        std::copy(d.begin(), d.end(), record.end() - 16);
        const char *part = nullptr;
        ASSERT_EQ(p.check(record, &part), 6u);
        vd_cluster_t *loaded = vd_cluster_create(1, false, p.pool.settings, p.pool.states);
        vd_cluster_load_header(loaded, record.data());
        auto again = record_of(p, loaded);
        EXPECT_EQ(p.check(again, &part), 6u) << part;
        // The stray 0x33 must be gone from the output: the bytes equal those of a cluster that was
        // never given it.
        EXPECT_EQ(again, clean); // the writer's own form
        vd_cluster_destroy(loaded);
    }
    vd_cluster_destroy(c);
}

std::vector<uint8_t> read_file(const std::string &name) {
    // A file that cannot be opened gives an empty vector, so a missing attachment shows up as a
    // mismatch in the caller.
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const std::string &name) {
    auto bytes = read_file(name);
    return std::string(bytes.begin(), bytes.end());
}

// The header with a zero prefix, then the finalised body; a refused header attaches no body.
TEST(VdClusterSerialise, QuarantinedHeaderAndBody) {
    plain_pool p;
    // A quota of 1 MiB has room for both attachments. One of 100 bytes cannot take even the
    // 16384-byte header.
    for (uint64_t quota : {1u << 20, 100u}) {
        SCOPED_TRACE(quota);
        korvane_test::TempDir root("cluster_quarantine");
        zr_quarantine_t *quarantine = nullptr;
        ASSERT_ZR_OK(zr_quarantine_create(root.path().c_str(), quota, &quarantine));
        zr_quarantine_event_t *event = nullptr;
        ASSERT_ZR_OK(zr_quarantine_event_create(quarantine, nullptr, nullptr, "bad", &event));
        const std::string dir = zr_file_path_string(&event->directory);
        vd_cluster_t *c = cluster_with(p, 21, {1000});
        auto record = record_of(p, c);
        // The quarantined header has zeros in its first 64 bytes, where record_of leaves 0xAA.
        std::fill(record.begin(), record.begin() + 64, 0);
        zr_errstack_t *error = vd_cluster_quarantine(c, event, nullptr, "Damaged");
        if (quota > 100) {
            ASSERT_ZR_OK(error);
            EXPECT_EQ(read_file(dir + "/00-attach.dat"), record);
            EXPECT_NE(read_text(dir + "/00-attach.txt").find("\"Damaged cluster header 21\""),
                      std::string::npos);
            auto body = read_file(dir + "/01-attach.dat");
            ASSERT_EQ(body.size(), 1024u); // finalised to the transfer size
            // The body opens with the blocklet's length as a little-endian 32-bit number, which
            // accounts for the 4 extra bytes. The 1004 bytes are then padded to 1024.
            EXPECT_EQ(vd_get_le32(body.data()), 1000u);
            EXPECT_NE(read_text(dir + "/01-attach.txt").find("\"Damaged cluster body 21\""),
                      std::string::npos);
        } else {
            ASSERT_NE(error, nullptr);
            const std::string text = zr_test::stack_lines(error);
            EXPECT_NE(text.find("Error attaching Damaged cluster header 21 to quarantine event."),
                      std::string::npos)
                << text;
            // The returned error stack belongs to the caller.
            zr_errstack_destroy(error);
            EXPECT_FALSE(std::ifstream(dir + "/01-attach.dat").good());
        }
        // The event is closed before the quarantine it was created from is destroyed.
        zr_quarantine_event_close(event, nullptr, nullptr);
        zr_quarantine_destroy(quarantine);
        vd_cluster_destroy(c);
    }
}

} // namespace
