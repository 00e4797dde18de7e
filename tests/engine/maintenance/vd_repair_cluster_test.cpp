// One cluster of a pool damaged on disk in each of the ways a body breaks; the cluster check
// finds it and repairs every referenced blocklet from the copies in other clusters, after which
// the cluster verifies and its BLOB reads back byte-exact. Without copies nothing is repaired:
// the blocklets stay flagged and are indexed again so that a later store can mend them.
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_repair_cluster.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using bytes = std::vector<uint8_t>;

// A file that can't be opened gives an empty vector, not an error; `flip` then stops at its size
// assertion.
bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file: `trunc` drops the old content first, so a shorter buffer leaves no old
// tail behind.
void write_file(const std::string &path, const bytes &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<vd_cluster_blocklet_t> records_of(korvane_test::component_pool &p, uint32_t number) {
    return korvane_test::cluster_records(p.view(), number);
}

// Blocklets flagged corrupt among the referenced ones.
uint32_t corrupt_count(korvane_test::component_pool &p, uint32_t number) {
    uint32_t n = 0;
    for (const auto &r : records_of(p, number))
        n += (r.reference_count != 0 && (r.flags & VD_BLOCKLET_FLAG_CORRUPT) != 0) ? 1 : 0;
    return n;
}

// Looks the hash up the way a verify does, asking for a match in cluster `number`. The cycle lock
// for this hash is taken before the search and released after it, since the search is handed that
// lock. `matched` starts at 0, so a search that finds nothing returns false.
bool indexed_to(korvane_test::component_pool &p, uint32_t number, const uint8_t *hash) {
    vd_index_t *index = vd_vollerand_get_index(p.pool);
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(index, nullptr, hash, &lock);
    uint32_t matched = 0;
    EXPECT_ZR_OK(vd_blocklet_matcher_find_for_verify(
        index, vd_vollerand_get_statistics(p.pool), p.view(), nullptr, number, hash,
        vd_vollerand_get_blocklet_hash_length(p.pool), &lock, &matched));
    vd_index_unlock_cycle(index, nullptr, &lock);
    return matched != 0;
}

// The first check and the one after the reopen both go through here, so they run with the same
// options and differ only in what is on disk. The caller owns the returned error.
zr_errstack_t *check(korvane_test::component_pool &p, uint32_t number, bool *incomplete) {
    return vd_verify_check_cluster(p.pool, p.view(), nullptr, false, false, true, p.context, number,
                                   true, incomplete, p.log);
}

using damage_t =
    std::function<void(const std::string &path, const std::vector<vd_cluster_blocklet_t> &)>;

// XOR with a non-zero mask changes the byte whatever its value, for example 0x61 becomes 0x3B. A
// failed assertion returns from this helper only: the file stays undamaged and the calling test
// runs on, already marked as failed.
void flip(const std::string &path, uint32_t at) {
    bytes b = read_file(path);
    ASSERT_LT(at, b.size());
    b[at] ^= 0x5A;
    write_file(path, b);
}

// Matches a substring of any captured message, so a short text such as "Repaired" finds both the
// "all" and the "some" line.
bool logged(const vd_test::log_capture &log, const std::string &text) {
    for (const auto &m : log.all())
        if (m.text.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(VdRepairCluster, EveryKindOfBodyDamageRepairedFromCopies) {
    // `damage` runs while the pool is closed. It gets the body's path and the records read before
    // the damage, so its offsets come from the sound cluster.
    struct row {
        const char *name;
        bool compressed;
        damage_t damage;
    };
    const row rows[] = {
        {"a flipped byte in a plain blocklet", false,
         [](const std::string &path, const std::vector<vd_cluster_blocklet_t> &r) {
             // Half the serialised length past the offset lands inside the blocklet, away from
             // both its ends.
             flip(path, r[1].offset + r[1].serialised_length / 2);
         }},
        {"a flipped byte in a compressed blocklet", true,
         [](const std::string &path, const std::vector<vd_cluster_blocklet_t> &r) {
             flip(path, r[1].offset + r[1].serialised_length / 2);
         }},
        {"an element length", false,
         [](const std::string &path, const std::vector<vd_cluster_blocklet_t> &r) {
             // One byte past the blocklet's start, so the hit is at the front of its serialised
             // form and not in the middle as in the rows above.
             flip(path, r[2].offset + 1);
         }},
        {"512 bytes zeroed", false,
         [](const std::string &path, const std::vector<vd_cluster_blocklet_t> &r) {
             bytes b = read_file(path);
             // The run starts 256 bytes before the end of blocklet 1 and goes on past it, so one
             // hole also damages what follows. With offset 1000 and length 4000, bytes 4744 to
             // 5255 are zeroed while the blocklet ends at 5000.
             const uint32_t at = r[1].offset + r[1].serialised_length - 256;
             ASSERT_LE(at + 512, b.size());
             std::memset(b.data() + at, 0, 512);
             write_file(path, b);
         }},
        {"the body cut short", false,
         [](const std::string &path, const std::vector<vd_cluster_blocklet_t> &r) {
             // The first 10 bytes of blocklet 2 remain: whatever lies before it is still whole,
             // and the rest of the file is gone.
             ASSERT_EQ(truncate(path.c_str(), r[2].offset + 10), 0);
         }},
        {"the body removed", false,
         [](const std::string &path, const std::vector<vd_cluster_blocklet_t> &) {
             ASSERT_EQ(unlink(path.c_str()), 0);
         }},
    };
    for (const row &r : rows) {
        // Each damage gets a new directory and pool for either case, so no repair can draw on an
        // earlier round.
        for (const bool copies : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (copies ? ", with copies" : ", without copies"));
            korvane_test::TempDir dir{"repair_cluster"};
            vd_test::log_capture log;
            korvane_test::component_pool p(
                dir.path(), {{VD_SETTING_COMPRESSION_FUNCTION, r.compressed ? 7 : 0}});
            p.log = log.log();
            ASSERT_ZR_OK(p.open());
            // The fixed seed is set anew each round, so all rows store the same blocklets.
            std::mt19937_64 rng{125};
            std::vector<bytes> blocklets;
            for (int i = 0; i < 5; ++i) {
                // Lengths run from 3000 to 5999. Each blocklet draws on four byte values of its
                // own: 97 to 100 for the first, 129 to 132 for the fifth. The ranges don't
                // overlap, so no two blocklets are equal.
                bytes b(3000 + rng() % 3000);
                for (auto &x : b) // compressible, and different for every blocklet
                    x = static_cast<uint8_t>((rng() % 4) + 'a' + 8 * i);
                blocklets.push_back(b);
            }
            bytes whole;
            for (const auto &b : blocklets)
                whole.insert(whole.end(), b.begin(), b.end());
            const bytes tag(p.tag_width(), 0x67);
            korvane_test::component_pool_stored s;
            ASSERT_ZR_OK(
                p.store(tag, blocklets, copies ? korvane_test::COMPONENT_POOL_COPY : 0, &s));
            const uint32_t a = s.clusters[0];
            const std::vector<vd_cluster_blocklet_t> before = records_of(p, a);
            // The damage functions index records 1 and 2, so the cluster must hold at least three.
            ASSERT_GE(before.size(), 3u);
            // Without this the compressed row could pass on a blocklet that was stored plain.
            if (r.compressed) {
                ASSERT_NE(before[1].flags & VD_BLOCKLET_FLAG_COMPRESSED, 0u);
            }
            const std::string path = korvane_test::cluster_body_path(p.pool, a);
            // Closing first means the damage is done to a finished file and the reopened pool has
            // to start from what is on disk.
            ASSERT_ZR_OK(p.close());
            r.damage(path, before);
            ASSERT_ZR_OK(p.open());

            bool incomplete = false;
            ASSERT_ZR_OK(check(p, a, &incomplete));
            // The check reports the cluster as incomplete exactly when there was nothing to repair
            // it from.
            EXPECT_EQ(incomplete, !copies);
            ASSERT_ZR_OK(p.commit());
            if (copies) {
                EXPECT_EQ(corrupt_count(p, a), 0u);
                EXPECT_TRUE(logged(log, "Repaired all referenced blocklets in cluster"));
            } else {
                // Flagged, and findable through the index so that a store can mend them.
                const auto after = records_of(p, a);
                EXPECT_NE(corrupt_count(p, a), 0u);
                for (const auto &b : after)
                    if ((b.flags & VD_BLOCKLET_FLAG_CORRUPT) != 0) {
                        EXPECT_EQ(b.flags & VD_BLOCKLET_FLAG_NOT_INDEXED, 0u);
                        EXPECT_TRUE(indexed_to(p, a, b.hash.bytes));
                    }
                // Preset to the opposite answer, so the comparison below passes only if the call
                // wrote its result.
                uint32_t result = VD_REPAIR_ALL;
                ASSERT_ZR_OK(vd_repair_cluster(p.pool, p.view(), a, &result, p.log));
                EXPECT_EQ(result, VD_REPAIR_NONE);
            }

            // What was repaired is on disk: after a reopen the cluster verifies clean and the
            // BLOB reads back whole.
            ASSERT_ZR_OK(p.close());
            ASSERT_ZR_OK(p.open());
            if (copies) {
                ASSERT_ZR_OK(check(p, a, &incomplete));
                EXPECT_FALSE(incomplete);
                EXPECT_EQ(corrupt_count(p, a), 0u);
                bytes back;
                ASSERT_ZR_OK(p.read(tag, &back));
                // Compared inside `EXPECT_TRUE` so that a mismatch doesn't print thousands of
                // bytes.
                EXPECT_TRUE(back == whole);
            } else {
                bytes back;
                zr_errstack_t *error = p.read(tag, &back);
                EXPECT_NE(error, nullptr);
                // `EXPECT_NE` doesn't end the test, so the pointer is tested again before use. The
                // error belongs to the test and is destroyed here.
                if (error != nullptr) {
                    EXPECT_EQ(zr_errstack_get_code(error), 6u);
                    zr_errstack_destroy(error);
                }
            }
            ASSERT_ZR_OK(p.close());
        }
    }
}

// Calls the repair directly, without a check before it. Blocklets 0 and 1 are flagged by hand
// while their bytes stay sound, so the result depends on flags, references and copies alone.
TEST(VdRepairCluster, WhatTheResultSays) {
    struct row {
        const char *name;
        bool unreferenced; // the flagged blocklets have no references
        bool second_copy;  // the second flagged blocklet has a sound copy elsewhere
        uint32_t result;
        const char *line;
    };
    // In the middle row blocklet 0 is mended and blocklet 1 is not, which gives `VD_REPAIR_SOME`.
    // In the first row copies exist, but nothing flagged is referenced, so nothing is repaired or
    // logged.
    const row rows[] = {
        {"flagged but unreferenced", true, true, VD_REPAIR_NONE, nullptr},
        {"one of two has a copy", false, false, VD_REPAIR_SOME,
         "Repaired some blocklets in cluster"},
        {"both have copies", false, true, VD_REPAIR_ALL, "Repaired all referenced blocklets"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::TempDir dir{"repair_result"};
        vd_test::log_capture log;
        korvane_test::component_pool p(dir.path());
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        // Lengths 4000 to 4003, filled with 'p' to 's': each blocklet differs from the others in
        // size and content.
        std::vector<bytes> blocklets;
        for (uint8_t i = 0; i < 4; ++i)
            blocklets.push_back(bytes(4000 + i, static_cast<uint8_t>('p' + i)));
        korvane_test::component_pool_stored s;
        ASSERT_ZR_OK(
            p.store(bytes(p.tag_width(), 9), blocklets, korvane_test::COMPONENT_POOL_COPY, &s));
        const uint32_t a = s.clusters[0];
        const auto records = records_of(p, a);
        ASSERT_GE(records.size(), 2u);
        // Flags only: the repair goes by them.
        vd_cluster_t *c = nullptr;
        // `c` may be used only between checkout and checkin; the same variable is used again below
        // for the other clusters.
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), nullptr, a, 0, &c));
        for (uint32_t i = 0; i < 2; ++i) {
            vd_cluster_set_blocklet_flags(c, i, VD_BLOCKLET_FLAG_CORRUPT, true);
            if (r.unreferenced)
                vd_cluster_set_blocklet_reference_count(c, nullptr, nullptr, i, 0, nullptr);
        }
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        if (!r.second_copy) {
            // The other cluster's blocklet of the same hash is no sound copy either.
            std::vector<uint32_t> others = s.clusters;
            others.insert(others.end(), s.copies.begin(), s.copies.end());
            // The list can name a cluster more than once, which does no harm because setting the
            // flag again changes nothing. Cluster `a` is skipped as it already has its flags.
            for (uint32_t other : others) {
                if (other == a || other == 0)
                    continue;
                ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), nullptr, other, 0, &c));
                // A negative position means this cluster doesn't hold the hash. Only blocklet 1 is
                // looked for, so blocklet 0 keeps its sound copy.
                const int64_t at = vd_cluster_find_blocklet(c, records[1].hash.bytes);
                if (at >= 0)
                    vd_cluster_set_blocklet_flags(c, uint32_t(at), VD_BLOCKLET_FLAG_CORRUPT, true);
                ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
            }
        }
        // Drops the messages from opening and storing, so the "Repaired" tests below see only what
        // the repair logs.
        log.clear();
        uint32_t result = 9;
        ASSERT_ZR_OK(vd_repair_cluster(p.pool, p.view(), a, &result, p.log));
        EXPECT_EQ(result, r.result);
        // Both result lines begin with this word, so a row without a line demands that neither was
        // logged.
        EXPECT_EQ(logged(log, "Repaired"), r.line != nullptr);
        if (r.line != nullptr) {
            EXPECT_TRUE(logged(log, r.line));
        }
        const auto after = records_of(p, a);
        EXPECT_EQ((after[0].flags & VD_BLOCKLET_FLAG_CORRUPT) != 0, r.unreferenced);
        // Blocklet 1 stays flagged in the first two rows, for lack of references or of a sound
        // copy, and is mended only in the third.
        EXPECT_EQ((after[1].flags & VD_BLOCKLET_FLAG_CORRUPT) != 0,
                  r.unreferenced || !r.second_copy);
        // A referenced blocklet that could not be mended must still be found through the index, as
        // in the test above without copies.
        if (!r.unreferenced && !r.second_copy) {
            EXPECT_TRUE(indexed_to(p, a, after[1].hash.bytes));
        }
        ASSERT_ZR_OK(p.close());
    }
}
