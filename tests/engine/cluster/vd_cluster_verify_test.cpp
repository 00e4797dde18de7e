// Body verification: a sound body, and each kind of damage with what it answers, what it flags
// and the Warning it logs.
#include "engine/cluster/vd_cluster_verify.h"

#include "filters/compress/compress.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_md5.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using vd_cluster_test::compressible;
using vd_cluster_test::pool_setup;

// Blocklet 0 plain (incompressible), 1 compressed.
struct verify_fixture {
    pool_setup pool;
    vd_cluster_t *c;
    // Stores each blocklet under the MD5 of its plain data, because verification computes hashes
    // again and compares them. The random data stays plain and the other compresses, so both
    // element layouts are covered. The compressor is needed just for the adds and is destroyed
    // here.
    verify_fixture() {
        c = vd_cluster_create(5, true, pool.settings, pool.states);
        compress_t *compressor = compress_create(COMPRESS_LZ_JB, 2);
        std::mt19937_64 rng(8);
        for (const auto &d : {vd_cluster_test::random_bytes(rng, 2000), compressible(6000, 7)}) {
            uint8_t hash[16];
            sf_md5_buffer(d.data(), static_cast<uint32_t>(d.size()), hash);
            EXPECT_EQ(vd_cluster_add_blocklet(c, nullptr, compressor, d.data(),
                                              static_cast<uint32_t>(d.size()),
                                              static_cast<uint32_t>(d.size()), hash, 0, 1, nullptr),
                      1);
        }
        compress_destroy(compressor);
    }
    ~verify_fixture() { vd_cluster_destroy(c); }
    vd_cluster_blocklet_t record(uint32_t i) const {
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, i, &r);
        return r;
    }
    // Points at the element's 4-byte header inside the live body, so writing through it damages
    // the cluster directly. Index 100 of a plain element is byte 96 of its data.
    uint8_t *element(uint32_t i) {
        return vd_cluster_body_get_buffer(vd_cluster_get_body(c)) + record(i).offset;
    }
    // Flips one bit of the recorded hash and leaves the body alone, so nothing but a comparison of
    // hashes can notice it.
    void change_hash(uint32_t i) {
        vd_cluster_blocklet_t r = record(i);
        r.hash.bytes[9] ^= 4;
        vd_cluster_blocklets_write_record(vd_cluster_get_blocklets(c), i, &r);
    }
};

TEST(VdClusterVerify, SoundAndDamagedBodies) {
    struct row {
        const char *what;
        std::function<void(verify_fixture &)> damage;
        bool full;
        const char *line; // "" when sound
        int flagged;      // the blocklet flagged corrupt, or -1
    };
    // Damage to a blocklet's contents flags that blocklet, while a wrong element header or length
    // flags none. Flipping the lowest bit of blocklet 0's header turns its length from 2000 into
    // 2001, and zeroing the first byte of blocklet 1's breaks the FF FF FF FF marker.
    const std::vector<row> rows = {
        {"sound", [](verify_fixture &) {}, false, "", -1},
        {"sound, full", [](verify_fixture &) {}, true, "", -1},
        {"plain data", [](verify_fixture &f) { f.element(0)[100] ^= 1; }, false,
         " Internal reference #9B044AE3.", 0},
        {"plain element header", [](verify_fixture &f) { f.element(0)[0] ^= 1; }, false,
         "Corrupt cluster body element header.", -1},
        {"compressed element header", [](verify_fixture &f) { f.element(1)[0] = 0; }, false,
         "Corrupt cluster body element header.", -1},
        {"compressed stream", [](verify_fixture &f) { f.element(1)[60] ^= 1; }, false,
         "Compressed blocklet in cluster 5 is corrupt.", 1},
        {"compressed stream, full", [](verify_fixture &f) { f.element(1)[60] ^= 1; }, true,
         "Compressed blocklet in cluster 5 is corrupt.", 1},
        // Only a full verification hashes what a stream holds.
        {"compressed hash", [](verify_fixture &f) { f.change_hash(1); }, false, "", -1},
        {"compressed hash, full", [](verify_fixture &f) { f.change_hash(1); }, true,
         " Internal reference #A6934712.", 1},
        {"flagged before",
         [](verify_fixture &f) {
             // Body and hash are both sound here. The flag set earlier is enough to make the
             // verification fail.
             vd_cluster_set_blocklet_flags(f.c, 1, VD_BLOCKLET_FLAG_CORRUPT, true);
         },
         true, "Internal reference #CE231AFE.", 1},
        {"beyond the body length",
         [](verify_fixture &f) {
             // One byte less puts the end of the last element, blocklet 1, just past the body
             // length, with no stored byte changed.
             vd_cluster_set_body_length(f.c, vd_cluster_get_body_length(f.c) - 1);
         },
         false, "Internal reference #80A0DF2C.", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a new cluster, so damage and corrupt flags from one row cannot reach the
        // next.
        verify_fixture f;
        r.damage(f);
        vd_test::log_capture log;
        zr_errstack_t *error = vd_cluster_verify_body(f.c, log.log(), nullptr, r.full);
        // Looks at both blocklets, so flagging the undamaged one fails too. With -1 neither index
        // matches and both must be clear.
        for (uint32_t i = 0; i < 2; ++i)
            EXPECT_EQ((f.record(i).flags & VD_BLOCKLET_FLAG_CORRUPT) != 0,
                      static_cast<int>(i) == r.flagged)
                << i;
        if (*r.line == 0) {
            EXPECT_ZR_OK(error);
            // A sound body must also leave no warning in the log, not just return without an
            // error.
            EXPECT_TRUE(log.at(6).empty());
            continue;
        }
        vd_cluster_test::expect_damage(error, r.line);
        auto warnings = log.at(6);
        // Has to stop the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.back(), "Cluster 5 contains corrupt data.");
    }
}

} // namespace
