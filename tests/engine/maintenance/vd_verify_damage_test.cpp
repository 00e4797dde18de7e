// Damage planted on disk in a small pool, one kind at a time, once with a copy of every blocklet
// and once without: the reopen or a Full verify finds it and mends what a copy or a rebuild can,
// every BLOB then reads back whole or is refused (codes 5 and 6), never as other bytes, a BLOB
// that lost a blocklet for good is flagged "Possibly Corrupt", every copy is kept (a copy no BLOB
// names is no orphan, also where a rebuilt header lost its flags), and a second verify finds
// nothing new. Each case runs in a child process, so that an assertion or a hang is that case's
// failure.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/maintenance/vd_verify.h"
#include "tests/engine/maintenance/damage_rig.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using vd_damage_rig::has;
using bytes = std::vector<uint8_t>;

constexpr uint32_t FULL = 0x7F;

// Where in the file the byte is flipped.
enum class at_t {
    offset,   // the row's offset
    blocklet, // 100 bytes into the body of BLOB 1's second blocklet
    hash,     // the first byte of that blocklet's MD5, where the file holds it
    key,      // the first byte of the eight bytes of its hash that a BLOB keeps
};

// What BLOB 1 keeps: everything; everything but the damaged blocklet unless it has a copy;
// nothing, its record being what was damaged.
enum class lost_t { nothing, blocklet_without_copy, blob };

struct row {
    const char *what;
    const char *file; // under the root; "" for the blocklet's cluster body
    at_t at;
    uint64_t offset;
    bool compressed;
    const char *finding; // logged by the reopen, a read or the verify; "" when none is
    lost_t lost;
    // The damage takes its sub-tree out of service until a repair job has run: a verify that
    // meets it fails, and is run again until it completes.
    bool settles = false;
};

struct pool_blobs {
    std::vector<bytes> one, two;
    // Each blocklet's copy, with copies: its cluster and its hash.
    std::vector<std::pair<uint32_t, bytes>> copies;
};

// The copies that are no longer flagged copy in their cluster, by position.
std::vector<size_t> copies_lost(korvane_test::component_pool &p, const pool_blobs &blobs) {
    std::vector<size_t> lost;
    for (size_t k = 0; k < blobs.copies.size(); ++k) {
        bool kept = false;
        for (const auto &r : korvane_test::cluster_records(p.view(), blobs.copies[k].first))
            kept |= (r.flags & VD_BLOCKLET_FLAG_COPY) != 0 &&
                    bytes(r.hash.bytes, r.hash.bytes + 16) == blobs.copies[k].second;
        if (!kept)
            lost.push_back(k);
    }
    return lost;
}

// A sub-tree the reopen found damaged is out of service (code 17) until its repair job has
// run: reads and verifies are tried again meanwhile, as a host would.
template <typename F> uint32_t retried(F call) {
    for (int attempt = 0;; ++attempt) {
        const uint32_t code = call();
        if (code != 17 || attempt == 3000)
            return code;
        usleep(10000);
    }
}

// How a BLOB reads: 0 whole, 1 refused with code 5 or 6, 2 other bytes or another failure.
int reads(korvane_test::component_pool &p, uint32_t n, const std::vector<bytes> &blocklets) {
    bytes back;
    const uint32_t code = retried([&] {
        zr_errstack_t *error = p.read(vd_delete_rig::tag_of(n, p.tag_width()), &back);
        const uint32_t c = error != nullptr ? zr_errstack_get_code(error) : 0;
        if (error != nullptr)
            zr_errstack_destroy(error);
        return c;
    });
    if (code == 0)
        return back == vd_delete_rig::joined(blocklets) ? 0 : 2;
    return code == 5 || code == 6 ? 1 : 2;
}

bool possibly_corrupt(korvane_test::component_pool &p, uint32_t n) {
    bool flagged = false;
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
        p.pool->blob_tree, vd_delete_rig::tag_of(n, p.tag_width()).data(), VD_BLOB_LOCK_READ,
        VD_BLOB_TREE_FORWARD);
    for (;;) {
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_iterator_next(it, p.log, &blob));
        if (blob == nullptr)
            break;
        flagged |= vd_blob_test_flag(blob, VD_BLOB_FLAG_POSSIBLY_CORRUPT);
        vd_blob_destroy(blob);
    }
    vd_blob_tree_iterator_destroy(it);
    return flagged;
}

// A Full verify: its code, status and what it logged at Warning and above, less the statistics
// it corrected. The component pool starts its statistics from nothing, and a verify whose repairs
// moved them leaves their correction to the next one.
struct verified {
    uint32_t code = 0, status = 0;
    std::vector<std::string> lines;
};

verified full_verify(korvane_test::component_pool &p, vd_test::log_capture &log,
                     bool settles = false) {
    verified v;
    for (int attempt = 0; attempt < (settles ? 3000 : 1); ++attempt) {
        if (attempt > 0)
            usleep(10000);
        v.code = retried([&] {
            log.clear();
            zr_errstack_t *error =
                vd_verify_repository(p.transaction, p.log, FULL, false, nullptr, &v.status);
            const uint32_t code = error != nullptr ? zr_errstack_get_code(error) : 0;
            if (error != nullptr)
                zr_errstack_destroy(error);
            for (const auto &m : log.all())
                if (m.level >= ZR_LOG_WARNING && m.text != "Verify failed.")
                    v.lines.push_back(m.text);
            return code;
        });
        if (v.code == 0)
            break;
    }
    return v;
}

// BLOB 1 of four blocklets, BLOB 2 of three, stored and the pool closed; then one byte of the
// row's file flipped.
void plant_and_damage(const std::string &root, const row &r, bool copies, pool_blobs *blobs) {
    std::mt19937_64 rng{5};
    blobs->one = vd_delete_rig::blocklets(rng, 4, 3000);
    blobs->two = vd_delete_rig::blocklets(rng, 3, 3000);
    if (r.compressed) // runs a compressor shortens
        for (bytes &b : blobs->one)
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = static_cast<uint8_t>((i / 7) % 5 + b[i] % 2);
    const uint32_t options = copies ? korvane_test::COMPONENT_POOL_COPY : 0;
    std::string body;
    uint64_t in_body = 0;
    bytes hash;
    {
        vd_test::log_capture log;
        korvane_test::component_pool p(root, {{VD_SETTING_COMPRESSION_FUNCTION, r.compressed}});
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        korvane_test::component_pool_stored stored, other;
        ASSERT_ZR_OK(
            p.store(vd_delete_rig::tag_of(1, p.tag_width()), blobs->one, options, &stored));
        ASSERT_ZR_OK(p.store(vd_delete_rig::tag_of(2, p.tag_width()), blobs->two, options, &other));
        if (copies) {
            for (size_t k = 0; k < blobs->one.size(); ++k)
                blobs->copies.emplace_back(stored.copies[k], p.hash_of(blobs->one[k]));
            for (size_t k = 0; k < blobs->two.size(); ++k)
                blobs->copies.emplace_back(other.copies[k], p.hash_of(blobs->two[k]));
            EXPECT_TRUE(copies_lost(p, *blobs).empty());
        }
        hash = p.hash_of(blobs->one[1]);
        for (const auto &record : korvane_test::cluster_records(p.view(), stored.clusters[1]))
            if (bytes(record.hash.bytes, record.hash.bytes + 16) == hash)
                in_body = record.offset + 100;
        ASSERT_NE(in_body, 0u);
        body = korvane_test::cluster_body_path(p.pool, stored.clusters[1]);
        ASSERT_ZR_OK(p.close());
    }
    const std::string path = *r.file != '\0' ? root + "/" + r.file : body;
    const std::string content = ffs::read_file(path);
    uint64_t offset = r.offset;
    if (r.at == at_t::blocklet)
        offset = in_body;
    if (r.at == at_t::hash || r.at == at_t::key) {
        const size_t width = r.at == at_t::hash ? 16 : 8;
        // The latest record of it: a log keeps the earlier ones behind.
        offset = content.rfind(std::string(hash.begin(), hash.begin() + long(width)));
    }
    ASSERT_LT(offset, content.size()) << path;
    ffs::flip_byte(path, offset, 0x5A);
}

// The case, in this (child) process; its failures are the case's.
void run_case(const row &r, bool copies) {

    korvane_test::TempDir dir("verify_damage");
    pool_blobs blobs;
    plant_and_damage(dir.path(), r, copies, &blobs);
    if (::testing::Test::HasFatalFailure())
        return;
    vd_test::log_capture log;
    korvane_test::component_pool p(dir.path(), {{VD_SETTING_COMPRESSION_FUNCTION, r.compressed}});
    p.log = log.log();
    ASSERT_ZR_OK(p.open());
    EXPECT_LT(reads(p, 1, blobs.one), 2) << "read as other bytes before the verify";
    EXPECT_LT(reads(p, 2, blobs.two), 2) << "read as other bytes before the verify";
    std::vector<std::string> found;
    for (const auto &m : log.all())
        if (m.level >= ZR_LOG_WARNING)
            found.push_back(m.text);

    const bool corrupt = r.lost == lost_t::blocklet_without_copy && !copies;
    const bool gone = corrupt || r.lost == lost_t::blob;
    const verified first = full_verify(p, log, r.settles);
    found.insert(found.end(), first.lines.begin(), first.lines.end());
    EXPECT_EQ(first.code, 0u);
    EXPECT_EQ(first.status, corrupt ? 1u : 0u);
    if (*r.finding != '\0') {
        EXPECT_TRUE(has(found, r.finding)) << "the damage went unreported";
    }
    EXPECT_EQ(reads(p, 1, blobs.one), gone ? 1 : 0);
    EXPECT_EQ(reads(p, 2, blobs.two), 0);
    EXPECT_EQ(possibly_corrupt(p, 1), corrupt);
    // What protects the data is kept with it: no copy is lost or taken for an orphan.
    EXPECT_EQ(copies_lost(p, blobs), std::vector<size_t>{});

    const verified second = full_verify(p, log);
    EXPECT_EQ(second.code, 0u);
    EXPECT_EQ(second.status, first.status);
    for (const std::string &line : second.lines) {
        if (line.rfind("Statistic", 0) == 0 ||
            line.find("statistics were incorrect") != std::string::npos)
            continue;
        EXPECT_TRUE(has(first.lines, line)) << "new at the second verify: " << line;
    }
    EXPECT_EQ(reads(p, 1, blobs.one), gone ? 1 : 0);
    EXPECT_ZR_OK(p.close());
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "The reopen and the first verify (code %u, status %u) logged:\n",
                first.code, first.status);
        for (const std::string &line : found)
            fprintf(stderr, "  %s\n", line.c_str());
    }
}

} // namespace

// With a copy of every blocklet, and without.
class VdVerifyDamage : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Copies, VdVerifyDamage, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithCopies" : "Single"; });

TEST_P(VdVerifyDamage, EachKindIsFoundAndMendedOrRefusedNeverReadAsOtherBytes) {
    const bool copies = GetParam();
    const row rows[] = {
        {"a blocklet's bytes", "", at_t::blocklet, 0, false, "Cluster 1 contains corrupt data.",
         lost_t::blocklet_without_copy},
        {"a compressed blocklet's bytes", "", at_t::blocklet, 0, true,
         "Cluster 1 contains corrupt data.", lost_t::blocklet_without_copy},
        {"a header-log entry", "cluster_headers/0000.dat", at_t::hash, 0, false,
         "Cluster header 1 is corrupt, failed blocklet main checksum.", lost_t::nothing},
        {"the header index", "cluster_header_index.dat", at_t::offset, 70, false,
         "Complete cluster header log index rebuild finished.", lost_t::nothing},
        {"a cluster-table run", "cluster_table/corrupt.dat", at_t::offset, 0, false,
         "was damaged and has been reset to all set.", lost_t::nothing},
        {"an index cycle", "index/index_data.dat", at_t::offset, 700, false,
         "Cycle 0 body corrupt. Fixed.", lost_t::nothing},
        {"the index tree", "index/index_tree.dat", at_t::offset, 12, false,
         "Index tree checksum mismatch.", lost_t::nothing},
        {"a journal", "journal/0000.dat", at_t::offset, 40, false, "is corrupt.", lost_t::nothing},
        {"a BLOB sub-tree's index", "blobs/00000000/blob_index.dat", at_t::offset, 100, false,
         "index header corrupt. Attempting to apply journal.", lost_t::nothing},
        {"a BLOB sub-tree's data", "blobs/00000000/blob_data.dat", at_t::key, 0, false,
         "BLOB sub-tree 0x00000000 reported corruption.", lost_t::blob, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vd_damage_rig::in_child([&] { run_case(r, copies); });
    }
}
