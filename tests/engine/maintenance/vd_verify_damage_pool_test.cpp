// Damage to the files only a pool opened from disk keeps between two runs: the index's disk cache
// of pending changes (a Hybrid index with IndexDiskCache) and the statistics file. One byte is
// flipped while the pool is closed, once with a copy of every blocklet of BLOB 1 and once
// without: the reopen or a Full verify finds it and mends it, every BLOB reads back whole before
// and after, every copy is kept, the index matches every stored blocklet again, the statistics
// are what the pool holds, and a second verify finds nothing new. Each case runs in a child
// process, so that an assertion or a hang is that case's failure.
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/maintenance/vd_verify.h"
#include "engine/maintenance/vd_verify_statistics.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/maintenance/damage_rig.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;
using vd_damage_rig::has;
using bytes = std::vector<uint8_t>;
using blocklet_list = std::vector<bytes>;

constexpr uint32_t FULL = 0x7F;

// Where the byte is flipped: at offset in the file, or at offset into the index disk cache's
// record of cycle 0 (the file's record size read from its header).
struct row {
    const char *what;
    const char *file;
    bool in_cycle_record;
    uint64_t offset;
    const char *finding; // logged at Warning by the reopen or the first verify
};

struct opened {
    vd_vollerand_t *pool = nullptr;
    vd_test::log_capture log;
    opened(const std::string &root, bool *ok) {
        pool = vd_vollerand_create(root.c_str());
        zr_errstack_t *error = vd_vollerand_open(pool, log.log());
        *ok = error == nullptr;
        EXPECT_ZR_OK(error);
    }
    ~opened() {
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
        vd_vollerand_destroy(pool);
    }
    bytes tag(uint8_t n) const { return bytes(vd_vollerand_get_blob_tag_length(pool), n); }
};

zr_errstack_t *store(opened &o, uint8_t tag, const blocklet_list &blocklets) {
    vd_transaction_t *t = nullptr;
    if (zr_errstack_t *error = vd_transaction_create(o.pool, o.log.log(), &t))
        return error;
    zr_errstack_t *error = korvane_test::store_parsed_blob(t, o.tag(tag), blocklets, o.log.log());
    return zr_errstack_keep_first(error, vd_transaction_destroy(t, o.log.log()));
}

// 0 whole, 1 refused with code 5 or 6, 2 other bytes or another failure.
int reads(opened &o, uint8_t tag, const blocklet_list &blocklets) {
    vd_transaction_t *t = nullptr;
    EXPECT_ZR_OK(vd_transaction_create(o.pool, o.log.log(), &t));
    if (t == nullptr)
        return 2;
    vd_cluster_context_t *context = vd_cluster_context_create(vd_vollerand_get_settings(o.pool),
                                                              vd_vollerand_get_states(o.pool));
    bytes back;
    zr_errstack_t *error = korvane_test::read_blob_through_view(
        o.pool, vd_transaction_get_cluster_view(t), context, o.tag(tag), o.log.log(), &back);
    const uint32_t code = error != nullptr ? zr_errstack_get_code(error) : 0;
    if (error != nullptr)
        zr_errstack_destroy(error);
    vd_cluster_context_destroy(context);
    EXPECT_ZR_OK(vd_transaction_destroy(t, o.log.log()));
    if (code == 0)
        return back == vd_delete_rig::joined(blocklets) ? 0 : 2;
    return code == 5 || code == 6 ? 1 : 2;
}

// A Full verify in a transaction of its own: its status, and what it logged at Warning and above.
std::vector<std::string> full_verify(opened &o, uint32_t *status) {
    o.log.clear();
    vd_transaction_t *t = nullptr;
    EXPECT_ZR_OK(vd_transaction_create(o.pool, o.log.log(), &t));
    *status = 9;
    if (t != nullptr) {
        EXPECT_ZR_OK(vd_verify_repository(t, o.log.log(), FULL, false, nullptr, status));
        EXPECT_ZR_OK(vd_transaction_destroy(t, o.log.log()));
    }
    std::vector<std::string> lines;
    for (const auto &m : o.log.all())
        if (m.level >= ZR_LOG_WARNING)
            lines.push_back(m.text);
    return lines;
}

bytes md5_of(const bytes &data) {
    bytes hash(16);
    unsigned int width = 0;
    EVP_Digest(data.data(), data.size(), hash.data(), &width, EVP_md5(), nullptr);
    return hash;
}

// The copies of these blocklets: for each, the number of blocklets flagged copy that hold it.
std::vector<int> copies_of(opened &o, const blocklet_list &blocklets) {
    vd_transaction_t *t = nullptr;
    EXPECT_ZR_OK(vd_transaction_create(o.pool, o.log.log(), &t));
    std::vector<int> found(blocklets.size(), 0);
    if (t == nullptr)
        return found;
    std::vector<bytes> hashes;
    for (const bytes &b : blocklets)
        hashes.push_back(md5_of(b));
    // The small pool holds a handful of clusters.
    for (uint32_t number = 1; number <= 16; ++number)
        for (const auto &r :
             korvane_test::cluster_records(vd_transaction_get_cluster_view(t), number))
            for (size_t k = 0; k < hashes.size(); ++k)
                if ((r.flags & VD_BLOCKLET_FLAG_COPY) != 0 &&
                    bytes(r.hash.bytes, r.hash.bytes + 16) == hashes[k])
                    ++found[k];
    EXPECT_ZR_OK(vd_transaction_destroy(t, o.log.log()));
    return found;
}

// The statistics a verify recomputes, as the pool holds them now. The disk use leaves out the
// index disk cache: a pool keeps the file of its last save open until the next one, and a
// damaged one is gone at once.
std::vector<int64_t> verified_statistics(opened &o, const std::string &root) {
    std::vector<int64_t> values;
    const uint32_t *ids = vd_verify_statistics_ids();
    std::error_code ignored;
    const auto cache = std::filesystem::file_size(root + "index/index_cache.dat", ignored);
    for (uint32_t i = 0; i < VD_VERIFY_STATISTICS_COUNT; ++i) {
        values.push_back(vd_statistics_get(vd_vollerand_get_statistics(o.pool), ids[i]));
        if (ids[i] == VD_STAT_DISK && !ignored)
            values.back() -= static_cast<int64_t>(cache);
    }
    return values;
}

std::string statistic_name(uint32_t at) {
    char name[VD_STAT_NAME_SIZE] = "?";
    vd_statistics_get_name(vd_verify_statistics_ids()[at], name);
    return name;
}

// The case, in this (child) process; its failures are the case's.
void run_case(const row &r, bool copies) {
    ASSERT_ZR_OK(vd_library_initialise());
    korvane_test::TempDir dir("verify_damage_pool");
    const std::string root = dir.path() + "/";
    {
        vd_test::log_capture log;
        vd_settings_t *settings = vd_settings_create();
        korvane_test::set_small_pool_settings(settings);
        vd_settings_set(settings, VD_SETTING_INDEX_DISK_CACHE, 1);
        if (copies) { // a blocklet's second reference makes its copy
            vd_settings_set(settings, VD_SETTING_INDEX_MAX_SIZE, 0);
            vd_settings_set(settings, VD_SETTING_DUPLICATE_THRESHOLD, 2);
        }
        ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings, log.log()));
        vd_settings_destroy(settings);
    }
    std::mt19937_64 rng{69};
    const blocklet_list one = vd_delete_rig::blocklets(rng, 4, 3000);
    const blocklet_list two = vd_delete_rig::blocklets(rng, 3, 3000);
    std::vector<int64_t> statistics;
    std::vector<int> kept;
    {
        bool ok = false;
        opened o(root, &ok);
        ASSERT_TRUE(ok);
        ASSERT_ZR_OK(store(o, 1, one));
        ASSERT_ZR_OK(store(o, 2, two));
        if (copies) {
            ASSERT_ZR_OK(store(o, 3, one));
        }
        kept = copies_of(o, one);
        EXPECT_EQ(kept, std::vector<int>(one.size(), copies ? 1 : 0));
    }
    {
        // What a verify makes of the statistics of the sound pool, on a twin of it: a verify
        // writes the index's pending changes into its cycles, and would leave no disk cache.
        korvane_test::TempDir twin_dir("verify_damage_twin");
        const std::string twin = twin_dir.path() + "/";
        std::filesystem::copy(root, twin,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        bool ok = false;
        opened o(twin, &ok);
        ASSERT_TRUE(ok);
        uint32_t status = 9;
        EXPECT_EQ(full_verify(o, &status), std::vector<std::string>{});
        EXPECT_EQ(status, 0u);
        statistics = verified_statistics(o, twin);
    }
    const std::string path = root + r.file;
    const std::string content = ffs::read_file(path);
    ASSERT_GE(content.size(), 16u) << path << ": the close left nothing to damage";
    uint64_t offset = r.offset;
    if (r.in_cycle_record)
        offset += vd_get_le32(reinterpret_cast<const uint8_t *>(content.data()) + 8);
    ASSERT_LT(offset, content.size()) << path;
    ffs::flip_byte(path, offset, 0x5A);

    bool ok = false;
    opened o(root, &ok);
    ASSERT_TRUE(ok);
    std::vector<std::string> found;
    for (const auto &m : o.log.all())
        if (m.level >= ZR_LOG_WARNING)
            found.push_back(m.text);
    // Nothing of what the file held is a BLOB's data: every BLOB reads whole from the start.
    EXPECT_EQ(reads(o, 1, one), 0) << "before the verify";
    EXPECT_EQ(reads(o, 2, two), 0) << "before the verify";

    uint32_t status = 9;
    const std::vector<std::string> first = full_verify(o, &status);
    found.insert(found.end(), first.begin(), first.end());
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(has(found, r.finding)) << "the damage went unreported";
    EXPECT_EQ(reads(o, 1, one), 0);
    EXPECT_EQ(reads(o, 2, two), 0);
    EXPECT_EQ(copies_of(o, one), kept) << "a copy was lost";
    const std::vector<int64_t> now = verified_statistics(o, root);
    std::vector<std::string> wrong;
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i] != statistics[i])
            wrong.push_back(statistic_name(uint32_t(i)) + " " + std::to_string(now[i]) +
                            ", a sound pool's verify makes it " + std::to_string(statistics[i]));
    EXPECT_EQ(wrong, std::vector<std::string>{});

    const std::vector<std::string> second = full_verify(o, &status);
    EXPECT_EQ(status, 0u);
    for (const std::string &line : second)
        EXPECT_TRUE(has(first, line)) << "new at the second verify: " << line;

    // The index knows every stored blocklet again: storing BLOB 1 once more adds no data.
    const int64_t data =
        vd_statistics_get(vd_vollerand_get_statistics(o.pool), VD_STAT_DATA_BLOCKLETS);
    EXPECT_ZR_OK(store(o, 4, one));
    EXPECT_EQ(vd_statistics_get(vd_vollerand_get_statistics(o.pool), VD_STAT_DATA_BLOCKLETS), data)
        << "a blocklet the index lost was stored again";
    EXPECT_EQ(reads(o, 4, one), 0);
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "The reopen and the first verify (status %u) logged:\n", status);
        for (const std::string &line : found)
            fprintf(stderr, "  %s\n", line.c_str());
        for (const std::string &line : wrong)
            fprintf(stderr, "Statistic %s\n", line.c_str());
    }
}

} // namespace

// With a copy of every blocklet of BLOB 1, and without.
class VdVerifyDamageOnDisk : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Copies, VdVerifyDamageOnDisk, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithCopies" : "Single"; });

TEST_P(VdVerifyDamageOnDisk, EachKindIsFoundAndMendedNothingHeldIsLost) {
    const bool copies = GetParam();
    const row rows[] = {
        {"the index disk cache's header", "index/index_cache.dat", false, 20,
         "The index disk cache is corrupt. Fixed."},
        {"a cycle record's counts", "index/index_cache.dat", true, 4,
         "Index disk cache cycle 0 is corrupt."},
        {"a pending entry's key", "index/index_cache.dat", true, 44 + 2, "Index missing links"},
        {"a pending entry's cluster", "index/index_cache.dat", true, 44 + 8, "Index missing links"},
        {"a counter of the statistics file", "admin/statistics.dat", false, 4 + 8 * 3,
         "Statistics file checksum mismatch. Resetting statistics..."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        vd_damage_rig::in_child([&] { run_case(r, copies); });
    }
}
