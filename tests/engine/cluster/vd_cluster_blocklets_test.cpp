// Cluster blocklet tables: widths and capacity, the table area byte by byte, a model run of
// every change, and digests that name the damaged part.
#include "engine/cluster/vd_cluster_blocklets.h"

#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_array.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <map>

namespace {

using vd_cluster_test::hash_of;
using vd_cluster_test::pool_setup;

// Takes the number from the settings parser, so the rows below hold whatever value the parser
// gives the name "sha1" and not a copied constant. The parse is an EXPECT, so a failure is
// recorded and the caller carries on.
int64_t sha1_setting() {
    uint32_t id = 0;
    int64_t value = 0;
    bool ignored = false;
    EXPECT_ZR_OK(vd_settings_parse_value("HashFunction", "sha1", &id, &value, &ignored));
    return value;
}

// Computes the digest through OpenSSL and not through the table code, so the expected bytes are
// worked out independently of what is tested.
std::vector<uint8_t> md5(const uint8_t *p, size_t n) {
    std::vector<uint8_t> d(16);
    unsigned int length = 0;
    EVP_Digest(p, n, d.data(), &length, EVP_md5(), nullptr);
    return d;
}

TEST(VdClusterBlocklets, WidthsCapacityAndHeaderSize) {
    const int64_t sha1 = sha1_setting();
    // w1 is compared with widths[1], w2 with both widths[2] and widths[3]. k is the capacity and r
    // the record size. An s of 0 means the serialised size is not checked for that row.
    struct row {
        int64_t maximum, compression, hash;
        uint32_t w1, w2, k, s, r;
    };
    // The record size is widths[1] + widths[2] + widths[3] + 4 bytes of flags + the hash, 16 bytes
    // for MD5 or 20 for SHA-1. At the edges, 255 and 0xFFFFFF, the first width is one byte more
    // than the other two. Only the compression setting moves the capacity here, from 535 to 1070.
    // For the second row, 535 * (4 + 26) + 2 * 16 + 168 = 16250 bytes, which fit in its 16384.
    const row rows[] = {
        {255, 0, 0, 2, 1, 535, 0, 2 + 1 + 1 + 4 + 16},
        {32768, 0, 0, 2, 2, 535, 16384, 2 + 2 + 2 + 4 + 16},
        {32768, 7, 0, 2, 2, 1070, 32768, 26},
        {32768, 0, sha1, 2, 2, 535, 18432, 30},
        {32768, 7, sha1, 2, 2, 1070, 36864, 30},
        {0xFFFFFF, 0, 0, 4, 3, 535, 0, 4 + 3 + 3 + 4 + 16},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(::testing::Message() << c.maximum << " " << c.compression << " " << c.hash);
        pool_setup pool({{VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, c.maximum},
                         {VD_SETTING_COMPRESSION_FUNCTION, c.compression},
                         {VD_SETTING_HASH_FUNCTION, c.hash}});
        vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(pool.settings, pool.states);
        EXPECT_EQ(t->widths[1], c.w1);
        EXPECT_EQ(t->widths[2], c.w2);
        EXPECT_EQ(t->widths[3], c.w2);
        EXPECT_EQ(t->record_size, c.r);
        EXPECT_EQ(vd_cluster_blocklets_get_capacity(t), c.k);
        if (c.s != 0) {
            EXPECT_EQ(vd_cluster_blocklets_serialised_size(pool.settings, pool.states), c.s);
        }
        vd_cluster_blocklets_destroy(t);
    }
}

// The capacity fixes the header size, so it must not depend on how a libm rounds: for every
// quotient the settings allow, a long-double evaluation gives the same capacity, and the value
// lies well away from an integer except for the quotients pinned by value.
TEST(VdClusterBlocklets, CapacityIsTheSameUnderAnyRounding) {
    // Quotient to expected capacity, for the values too close to an integer for the formula alone
    // to settle. They are compared with these constants instead.
    const std::map<uint64_t, uint32_t> pinned = {{529722, 530455}, {1532310, 1533559}};
    // ClusterBodySize at most 100 MiB, MeanBlockletLength at least 64.
    const uint64_t largest = (100ull << 20) / 64;
    // Counts the pinned quotients met by the loop. The final check against the size of the map
    // fails if an entry lies outside the tested range and so was never compared.
    uint64_t near = 0;
    // Starts at 1 because the logarithm of 0 is not finite. The last quotient is 104857600 / 64 =
    // 1638400.
    for (uint64_t q = 1; q <= largest; ++q) {
        // The unrounded capacity. For q = 512 it is about 534.6, and the truncation plus one below
        // makes that 535, the capacity seen in the rows of the test above.
        long double g =
            static_cast<long double>(q) +
            2.33L * std::pow(10.0L, 0.501L * std::log10(static_cast<long double>(q)) - 0.37L);
        long double distance = std::fabs(g - std::round(g));
        uint32_t k = vd_cluster_blocklets_capacity_of_quotient(q);
        if (auto p = pinned.find(q); p != pinned.end()) {
            ++near;
            ASSERT_EQ(k, p->second) << q;
            continue;
        }
        // The margin is what makes the result independent of rounding: doubles of this size are at
        // most about 2.3e-10 apart, so a last-digit difference between libraries cannot carry a
        // value across an integer 1e-6 away.
        ASSERT_GE(distance, 1e-6L) << "unpinned quotient near an integer: " << q;
        // The cast truncates, so the rule is floor plus one and not the nearest integer: 534.6 and
        // 534.1 both give 535.
        ASSERT_EQ(k, static_cast<uint32_t>(g) + 1) << q;
    }
    EXPECT_EQ(near, pinned.size());
}

// Table area of n = 2, m = 1 with MaximumBlockletLength 32768 and MD5 hashes, built here from
// the layout.
TEST(VdClusterBlocklets, TheTableAreaByteByByte) {
    pool_setup pool({{VD_SETTING_COMPRESSION_FUNCTION, 0}});
    vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(pool.settings, pool.states);
    auto h0 = hash_of(0x1111), h1 = hash_of(0x2222), h2 = hash_of(0x3333);
    // The arguments are reference count, length, second length, offset, serialised length, flags
    // and hash. The next blocklet's offset, 1004, is this one's serialised length, which the
    // read-back below depends on because the area holds no offsets.
    vd_cluster_blocklets_add(t, 3, 1000, 1000, 0, 1004, VD_BLOCKLET_FLAG_SKIPPED_DEDUPE, h0.data());
    vd_cluster_blocklets_add(t, 0, 0x1234, 0x1200, 1004, 0x0567, VD_BLOCKLET_FLAG_COMPRESSED,
                             h1.data());
    // The compressed flag is passed on purpose: the expected record further down has the compacted
    // and corrupt flags in its place, and a serialised length of 0.
    vd_cluster_blocklets_add_compacted(t, 77, 66, VD_BLOCKLET_FLAG_COMPRESSED, h2.data());

    // 16384 is the serialised size of these settings. The table area is 168 bytes less, so 16216
    // bytes, and what no record fills stays zero.
    const uint32_t size = 16384 - 168;
    std::vector<uint8_t> expected(size, 0);
    // Writes the low w bytes of v, least significant first, so 0x1234 in two bytes becomes 34 12
    // whatever the byte order of the host.
    auto put = [&](size_t at, uint64_t v, int w) {
        for (int b = 0; b < w; ++b)
            expected[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    put(0, 3, 4);
    put(4, 0, 4);
    // The reference part is one 4-byte count for each regular blocklet, here 8 bytes, followed at
    // once by its digest. Compacted records have no count, so the records start at 8 + 16 = 24.
    auto d = md5(expected.data(), 8);
    std::copy(d.begin(), d.end(), expected.begin() + 8);
    size_t r = 24;
    // Appends one 26-byte record at r and moves r on. The serialised length comes first, then the
    // two lengths, the flags at 6 and the hash at 10, so the argument order differs from that of
    // the add call.
    auto record = [&](uint32_t s, uint32_t l, uint32_t l2, uint32_t f,
                      const std::vector<uint8_t> &h) {
        put(r, s, 2);
        put(r + 2, l, 2);
        put(r + 4, l2, 2);
        put(r + 6, f, 4);
        std::copy(h.begin(), h.end(), expected.begin() + r + 10);
        r += 26;
    };
    record(1004, 1000, 1000, VD_BLOCKLET_FLAG_SKIPPED_DEDUPE, h0);
    record(0x0567, 0x1234, 0x1200, VD_BLOCKLET_FLAG_COMPRESSED, h1);
    // The compacted record follows directly after the regular ones, with no gap for unused
    // capacity.
    record(0, 77, 66, VD_BLOCKLET_FLAG_COMPACTED | VD_BLOCKLET_FLAG_CORRUPT, h2);
    // The main digest covers the zero padding too: the records end at 24 + 3 * 26 = 102, but the
    // hashed span runs on to 16200, where the digest itself begins.
    d = md5(expected.data() + 24, size - 16 - 24);
    std::copy(d.begin(), d.end(), expected.end() - 16);

    // A filler other than zero shows that serialising writes the whole area. A padding byte left
    // alone would still hold 0xCC and differ from the expected zero.
    std::vector<uint8_t> area(size, 0xCC);
    vd_cluster_blocklets_serialise(t, area.data());
    EXPECT_EQ(area, expected);
    const char *name = nullptr;
    // Only the regular count is needed to verify, since it alone fixes where the reference digest
    // lies. The main digest is at the end of the area whatever the compacted count.
    EXPECT_EQ(
        vd_cluster_blocklets_verify_serialised(area.data(), 2, pool.settings, pool.states, &name),
        1);

    // Read back: offsets from the serialised lengths, counts from the flags and counts.
    vd_cluster_blocklets_t *back = vd_cluster_blocklets_create(pool.settings, pool.states);
    // The area stores neither count, so the caller has to supply both: 2 regular and 1 compacted.
    vd_cluster_blocklets_deserialise(back, area.data(), 2, 1);
    EXPECT_EQ(vd_cluster_blocklets_get_offset(back, 1), 1004u);
    EXPECT_EQ(vd_cluster_blocklets_get_skipped_dedupe_count(back), 1u);
    EXPECT_EQ(vd_cluster_blocklets_get_unreferenced_count(back), 1u);
    EXPECT_EQ(vd_cluster_blocklets_get_unreferenced_length(back), 0x567u);
    vd_cluster_blocklet_t c;
    vd_cluster_blocklets_get_compacted_record(back, 0, &c);
    EXPECT_EQ(c.length, 77u);
    EXPECT_EQ(c.second_length, 66u);
    vd_cluster_blocklets_destroy(back);
    vd_cluster_blocklets_destroy(t);
}

// One byte changed anywhere in an area is found and named by the part it lies in.
TEST(VdClusterBlocklets, AFlippedByteNamesItsPart) {
    pool_setup pool({{VD_SETTING_COMPRESSION_FUNCTION, 0}});
    vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(pool.settings, pool.states);
    for (uint32_t i = 0; i < 2; ++i)
        vd_cluster_blocklets_add(t, i + 1, 100, 100, 104 * i, 104, 0, hash_of(i + 1).data());
    vd_cluster_blocklets_add_compacted(t, 5, 5, 0, hash_of(9).data());
    std::vector<uint8_t> area(16384 - 168);
    vd_cluster_blocklets_serialise(t, area.data());
    // Each byte is changed, checked and restored before the next, so exactly one byte is wrong at
    // a time. Digest bytes and padding are included.
    for (size_t at = 0; at < area.size(); ++at) {
        area[at] ^= 0x40;
        const char *name = nullptr;
        ASSERT_EQ(vd_cluster_blocklets_verify_serialised(area.data(), 2, pool.settings, pool.states,
                                                         &name),
                  0)
            << at;
        // The digest belongs to the part it protects: bytes 0 to 23, two counts and their digest,
        // are the reference part and all others the main part.
        ASSERT_STREQ(name, at < 4 * 2 + 16 ? "blocklet reference" : "blocklet main") << at;
        area[at] ^= 0x40;
    }
    // A count whose reference digest cannot lie inside the area.
    const char *name = nullptr;
    // Four bytes for each of 0x40000000 counts make 0x100000000, which wraps to 0 in 32 bits. The
    // size check has to hold for such a count as well.
    EXPECT_EQ(vd_cluster_blocklets_verify_serialised(area.data(), 0x40000000, pool.settings,
                                                     pool.states, &name),
              0);
    EXPECT_STREQ(name, "blocklet reference");
    vd_cluster_blocklets_destroy(t);
}

// The records a plain vector holds, for a seeded run of every change.
struct model_t {
    // Holds stored reference counts. The override is kept apart, because it changes what a read
    // returns but not what is stored.
    std::vector<vd_cluster_blocklet_t> regular;
    std::vector<vd_cluster_blocklet_t> compacted; // in the order added
    bool override_on = false;
    // Compared only while override_on is set. A step that turns the override off still writes a
    // value here, which is then ignored.
    uint32_t override_value = 0;
};

vd_cluster_blocklet_t make(uint32_t count, uint32_t length, uint32_t second, uint32_t offset,
                           uint32_t serialised, uint32_t flags, uint64_t key) {
    vd_cluster_blocklet_t r{};
    r.reference_count = count;
    r.length = length;
    r.second_length = second;
    r.offset = offset;
    r.serialised_length = serialised;
    r.flags = flags;
    auto h = hash_of(key);
    vd_blocklet_hash_initialise(&r.hash, h.data(), 16);
    return r;
}

// Rebuilds every total from the model's records and compares it with the counter kept by the
// table, so a change that updates a record but misses a counter shows at once. The ASSERT macros
// return only from this function, so the caller must wrap it to stop as well.
void expect_like(const vd_cluster_blocklets_t *t, const model_t &m, bool offsets) {
    ASSERT_EQ(vd_cluster_blocklets_get_count(t), m.regular.size());
    ASSERT_EQ(vd_cluster_blocklets_get_compacted_count(t), m.compacted.size());
    uint32_t corrupt = 0, skipped_c = 0, skipped_d = 0, unreferenced = 0, length = 0;
    // Only regular blocklets enter the totals. Compacted records carry the corrupt flag too, yet
    // must not raise the corrupt count.
    for (uint32_t i = 0; i < m.regular.size(); ++i) {
        const vd_cluster_blocklet_t &e = m.regular[i];
        corrupt += (e.flags & VD_BLOCKLET_FLAG_CORRUPT) ? 1 : 0;
        skipped_c += (e.flags & VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION) ? 1 : 0;
        skipped_d += (e.flags & VD_BLOCKLET_FLAG_SKIPPED_DEDUPE) ? 1 : 0;
        // Unreferenced follows the stored count even under an override: with an override of 1, a
        // blocklet stored with 0 still counts here.
        if (e.reference_count == 0) {
            ++unreferenced;
            length += e.serialised_length;
        }
        vd_cluster_blocklet_t got;
        vd_cluster_blocklets_get_record(t, i, &got);
        ASSERT_EQ(got.reference_count, m.override_on ? m.override_value : e.reference_count) << i;
        ASSERT_EQ(vd_cluster_blocklets_get_stored_reference_count(t, i), e.reference_count) << i;
        ASSERT_EQ(got.length, e.length);
        ASSERT_EQ(got.second_length, e.second_length);
        ASSERT_EQ(got.serialised_length, e.serialised_length);
        ASSERT_EQ(got.flags, e.flags);
        if (offsets) {
            ASSERT_EQ(got.offset, e.offset);
        }
        ASSERT_EQ(0, memcmp(got.hash.bytes, e.hash.bytes, 16));
    }
    for (uint32_t j = 0; j < m.compacted.size(); ++j) {
        vd_cluster_blocklet_t got;
        vd_cluster_blocklets_get_compacted_record(t, j, &got);
        ASSERT_EQ(got.length, m.compacted[j].length);
        ASSERT_EQ(got.flags, m.compacted[j].flags);
        ASSERT_EQ(0, memcmp(got.hash.bytes, m.compacted[j].hash.bytes, 16));
    }
    EXPECT_EQ(vd_cluster_blocklets_get_corrupt_count(t), corrupt);
    EXPECT_EQ(vd_cluster_blocklets_get_skipped_compression_count(t), skipped_c);
    EXPECT_EQ(vd_cluster_blocklets_get_skipped_dedupe_count(t), skipped_d);
    EXPECT_EQ(vd_cluster_blocklets_get_unreferenced_count(t), unreferenced);
    EXPECT_EQ(vd_cluster_blocklets_get_unreferenced_length(t), length);
}

TEST(VdClusterBlocklets, AModelRunOfEveryChange) {
    pool_setup pool({{VD_SETTING_COMPRESSION_FUNCTION, 0}});
    const uint32_t flag_pool[] = {0,
                                  VD_BLOCKLET_FLAG_CORRUPT,
                                  VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION,
                                  VD_BLOCKLET_FLAG_SKIPPED_DEDUPE,
                                  VD_BLOCKLET_FLAG_CORRUPT | VD_BLOCKLET_FLAG_SKIPPED_DEDUPE,
                                  VD_BLOCKLET_FLAG_COMPRESSED | VD_BLOCKLET_FLAG_NOT_INDEXED};
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        // The standard fixes the output of this engine, so a failing seed and step can be run
        // again with the same draws.
        std::mt19937_64 rng(seed);
        vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(pool.settings, pool.states);
        const uint32_t k = vd_cluster_blocklets_get_capacity(t);
        model_t m;
        uint64_t next_key = 1;
        // Offset for the next added blocklet, the sum of the serialised lengths given to the add
        // calls since the last round trip.
        uint32_t end = 0;
        for (int step = 0; step < 1500; ++step) {
            // Values 0 and 1 both add, which makes growth twice as likely as any other change. A
            // draw whose condition fails, such as an add to a full table, changes nothing, and the
            // comparison still runs.
            uint32_t what = rng() % 8;
            uint32_t n = static_cast<uint32_t>(m.regular.size());
            // Takes a remainder by n, so it may be called only when there is a regular blocklet.
            // The n > 0 conditions below ensure that.
            auto pick = [&] { return static_cast<uint32_t>(rng() % n); };
            uint32_t flags = flag_pool[rng() % 6];
            // Zero about one time in three, otherwise 1 to 5, so that blocklets often cross
            // between referenced and unreferenced.
            uint32_t count = rng() % 3 == 0 ? 0 : static_cast<uint32_t>(rng() % 5 + 1);
            uint32_t length = static_cast<uint32_t>(rng() % 32768);
            // Ranges from 1 to length + 4 and is never 0, even for a length of 0.
            uint32_t serialised = static_cast<uint32_t>(rng() % (length + 4)) + 1;
            if (what <= 1 && n < k) {
                auto r = make(count, length, length, end, serialised, flags, next_key++);
                vd_cluster_blocklets_add(t, count, length, length, end, serialised, flags,
                                         r.hash.bytes);
                // n is the count before this add. Both kinds share k slots, so when they are all
                // taken and n < k there must be a compacted record to drop. With k = 535, 533
                // regular and 2 compacted become 534 and 1.
                if (n + m.compacted.size() >= k)
                    m.compacted.pop_back(); // the latest gives up its slot
                m.regular.push_back(r);
                end += serialised;
            } else if (what == 2) {
                auto r = make(0, length, length / 2, 0, 0, flags, next_key++);
                vd_cluster_blocklets_add_compacted(t, length, length / 2, flags, r.hash.bytes);
                // With no free slot the table ignores the call, and the model has to do the same.
                if (n + m.compacted.size() < k) {
                    // The table rewrites the flags it is given: compacted and corrupt are set,
                    // compressed and skipped-compression cleared. Others stay, so compressed with
                    // not-indexed becomes not-indexed, compacted and corrupt.
                    r.flags = (flags | VD_BLOCKLET_FLAG_COMPACTED | VD_BLOCKLET_FLAG_CORRUPT) &
                              ~(VD_BLOCKLET_FLAG_COMPRESSED | VD_BLOCKLET_FLAG_SKIPPED_COMPRESSION);
                    m.compacted.push_back(r);
                }
            } else if (what == 3 && n > 0) {
                uint32_t i = pick();
                auto r = m.regular[i];
                r.reference_count = count;
                r.flags = flags;
                r.serialised_length = serialised;
                // The serialised length may change here, but the offsets of later blocklets do not
                // move. They are worked out anew only by the round trip below.
                vd_cluster_blocklets_set_record(t, i, &r);
                m.regular[i] = r;
            } else if (what == 4 && n > 0) {
                uint32_t i = pick();
                vd_cluster_blocklets_set_flags(t, i, flags);
                m.regular[i].flags = flags;
            } else if (what == 5 && n > 0) {
                uint32_t i = pick();
                vd_cluster_blocklets_set_reference_count(t, i, count);
                m.regular[i].reference_count = count;
            } else if (what == 6) {
                // The value is 0 or 1, so an override can make every blocklet read as unreferenced
                // or as referenced, against what is stored.
                bool on = rng() % 2 == 0;
                uint32_t value = static_cast<uint32_t>(rng() % 2);
                vd_cluster_blocklets_set_reference_count_override(
                    t, on ? value : VD_CLUSTER_BLOCKLETS_OVERRIDE_OFF);
                m.override_on = on;
                m.override_value = value;
            } else if (what == 7) {
                // Through the serialised form and back, into the same table (its override
                // stays as it was).
                std::vector<uint8_t> area(
                    vd_cluster_blocklets_serialised_size(pool.settings, pool.states) - 168);
                // This may run with an override on. The stored counts must be what is written, or
                // the comparison after the step would find them replaced by the override.
                vd_cluster_blocklets_serialise(t, area.data());
                const char *name = nullptr;
                ASSERT_EQ(vd_cluster_blocklets_verify_serialised(area.data(), n, pool.settings,
                                                                 pool.states, &name),
                          1);
                vd_cluster_blocklets_deserialise(t, area.data(), n,
                                                 static_cast<uint32_t>(m.compacted.size()));
                // Offsets are not in the area, so reading back makes them running sums of the
                // serialised lengths: lengths 100, 50 and 20 give offsets 0, 100 and 150, and the
                // next add goes to 170. Differences left by earlier record changes disappear here.
                uint32_t offset = 0;
                for (auto &r : m.regular) {
                    r.offset = offset;
                    offset += r.serialised_length;
                }
                end = offset;
            }
            ASSERT_NO_FATAL_FAILURE(expect_like(t, m, true)) << "step " << step;
        }
        vd_cluster_blocklets_destroy(t);
    }
}

TEST(VdClusterBlocklets, FullTablesAndTheOverride) {
    // Collects the assertions raised, so the test can go on after one and compare its text.
    zr_test::assert_capture asserts;
    pool_setup pool({{VD_SETTING_COMPRESSION_FUNCTION, 0}});
    vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(pool.settings, pool.states);
    const uint32_t k = vd_cluster_blocklets_get_capacity(t);
    // Stops two short of capacity, leaving exactly the slots that the next two compacted records
    // fill.
    for (uint32_t i = 0; i + 2 < k; ++i)
        vd_cluster_blocklets_add(t, 1, 10, 10, 14 * i, 14, 0, hash_of(i + 1).data());
    vd_cluster_blocklets_add_compacted(t, 1, 1, 0, hash_of(90001).data());
    vd_cluster_blocklets_add_compacted(t, 2, 2, 0, hash_of(90002).data());
    vd_cluster_blocklets_add_compacted(t, 3, 3, 0, hash_of(90003).data()); // full: nothing
    EXPECT_EQ(vd_cluster_blocklets_get_compacted_count(t), 2u);
    // A regular blocklet takes the latest compacted record's slot.
    vd_cluster_blocklets_add(t, 1, 10, 10, 0, 14, 0, hash_of(80000).data());
    ASSERT_EQ(vd_cluster_blocklets_get_compacted_count(t), 1u);
    vd_cluster_blocklet_t r;
    vd_cluster_blocklets_get_compacted_record(t, 0, &r);
    // Length 1 is the first compacted record, so it was the later one, of length 2, that was
    // displaced.
    EXPECT_EQ(r.length, 1u);
    vd_cluster_blocklets_add(t, 1, 10, 10, 0, 14, 0, hash_of(80001).data());
    EXPECT_EQ(vd_cluster_blocklets_get_compacted_count(t), 0u);
    EXPECT_EQ(asserts.count(), 0u);
    // All k slots now hold regular blocklets and no compacted record is left to give way, so this
    // add must assert.
    vd_cluster_blocklets_add(t, 1, 10, 10, 0, 14, 0, hash_of(80002).data());
    EXPECT_EQ(asserts.only(), "Blocklet array is full.");
    asserts.clear();

    // The largest 32-bit value is still a valid override. The parameter is wider than 32 bits, so
    // the next value up arrives whole and is refused instead of wrapping to 0.
    vd_cluster_blocklets_set_reference_count_override(t, 0xFFFFFFFF);
    EXPECT_EQ(asserts.count(), 0u);
    vd_cluster_blocklets_set_reference_count_override(t, 0x100000000ULL);
    EXPECT_EQ(asserts.only(), "Reference count override must be within the UINT32 range.");
    vd_cluster_blocklets_destroy(t);
}

// Deserialised under an override of 0, every blocklet reads unreferenced; clearing the
// override brings the stored counts back, and raising a stored 0 afterwards keeps the counts
// right (no assertion).
TEST(VdClusterBlocklets, AnOverrideDuringDeserialiseLeavesTheStoredCounts) {
    zr_test::assert_capture asserts;
    pool_setup pool({{VD_SETTING_COMPRESSION_FUNCTION, 0}});
    vd_cluster_blocklets_t *t = vd_cluster_blocklets_create(pool.settings, pool.states);
    vd_cluster_blocklets_add(t, 2, 10, 10, 0, 14, 0, hash_of(1).data());
    vd_cluster_blocklets_add(t, 0, 10, 10, 14, 14, 0, hash_of(2).data());
    // A serialised length of 0 takes no room, so the next blocklet also starts at 28.
    vd_cluster_blocklets_add(t, 5, 10, 10, 28, 0, VD_BLOCKLET_FLAG_CORRUPT, hash_of(3).data());
    vd_cluster_blocklets_add(t, 1, 10, 10, 28, 14, 0, hash_of(4).data());
    std::vector<uint8_t> area(vd_cluster_blocklets_serialised_size(pool.settings, pool.states) -
                              168);
    vd_cluster_blocklets_serialise(t, area.data());
    vd_cluster_blocklets_t *back = vd_cluster_blocklets_create(pool.settings, pool.states);
    // Set before the read, so that any counting done while deserialising runs under the override.
    vd_cluster_blocklets_set_reference_count_override(back, 0);
    vd_cluster_blocklets_deserialise(back, area.data(), 4, 0);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(vd_cluster_blocklets_get_reference_count(back, i), 0u);
    // A placeholder third blocklet gives blocklets 2 and 3 the same offset.
    EXPECT_EQ(vd_cluster_blocklets_get_offset(back, 2), 28u);
    EXPECT_EQ(vd_cluster_blocklets_get_offset(back, 3), 28u);
    EXPECT_TRUE(vd_cluster_blocklets_is_placeholder(back, 2));
    // One and not four: only the second blocklet has a stored count of 0, and the override does
    // not enter the total.
    EXPECT_EQ(vd_cluster_blocklets_get_unreferenced_count(back), 1u);
    vd_cluster_blocklets_set_reference_count_override(back, VD_CLUSTER_BLOCKLETS_OVERRIDE_OFF);
    EXPECT_EQ(vd_cluster_blocklets_get_reference_count(back, 0), 2u);
    // Going from 0 to 3 takes one blocklet and its 14 bytes off the unreferenced totals. Both
    // reach 0 only if deserialising counted the stored values; a start of four would leave three.
    vd_cluster_blocklets_set_reference_count(back, 1, 3);
    EXPECT_EQ(vd_cluster_blocklets_get_unreferenced_count(back), 0u);
    EXPECT_EQ(vd_cluster_blocklets_get_unreferenced_length(back), 0u);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    vd_cluster_blocklets_destroy(back);
    vd_cluster_blocklets_destroy(t);
}

// The zero test at every alignment of its start, for spans around its 64-byte lines and
// 256-byte steps: a byte set anywhere in the span is seen, and the set bytes just outside it
// are not read as part of it.
TEST(VdClusterBlocklets, TheZeroTestSeesEveryByteOfItsSpanAndNoOther) {
    // Room for the longest span plus up to 63 bytes of alignment and a start of up to 63, which
    // leaves at least 66 bytes after any span for the surrounding 0xFF.
    std::vector<uint8_t> buffer(4096 + 17 + 3 * 64);
    // Moves up to the next 64-byte boundary. An address 16 past one needs 48 more bytes, and the
    // outer remainder turns 64 into 0 when the buffer is already aligned.
    uint8_t *lined = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64;
    // Keeps the first failure and ends the inner loops, so one fault gives a single message and
    // not one for each byte and start.
    std::string wrong;
    // Lengths lie on and beside multiples of 64 and 256, where a block loop hands over to its
    // tail. A length of 0 must count as all zero.
    for (size_t n : {0,   1,   2,   63,  64,  65,  127, 128, 129,  191,      255,
                     256, 257, 319, 320, 383, 511, 512, 575, 1000, 4096 + 17}) {
        for (size_t start = 0; start < 64 && wrong.empty(); ++start) {
            // Everything outside the span is non-zero, so a test that reads before or after it
            // reports zeros as not zero.
            std::fill(buffer.begin(), buffer.end(), 0xFF);
            uint8_t *p = lined + start;
            std::fill(p, p + n, 0);
            const std::string where = std::to_string(n) + " bytes from " + std::to_string(start);
            if (!vd_cluster_blocklets_all_zero(p, n))
                wrong = "zeros taken as not zero: " + where;
            for (size_t i = 0; i < n && wrong.empty(); ++i) {
                // A single low bit in one byte, put back to 0 before the next, so no other byte
                // can account for the result.
                p[i] = 0x01;
                if (vd_cluster_blocklets_all_zero(p, n))
                    wrong = "byte " + std::to_string(i) + " missed: " + where;
                p[i] = 0;
            }
        }
    }
    EXPECT_EQ(wrong, "");
}

} // namespace
