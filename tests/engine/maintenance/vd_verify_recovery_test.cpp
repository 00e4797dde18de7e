// The verify after a recovery: with intact journals it leaves BLOBs no journal held open, with
// a damaged master journal it walks every BLOB in fast mode, removing instances left without
// references and flagging damage; either way the pool ends clean. The pool's own open runs it
// after an unclean stop, also after a process killed in the middle of a store, and runs the
// cluster-table pass once StoreCompactClusters has changed.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_context.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_master_journal.h"
#include "engine/maintenance/vd_cluster_check.h"
#include "engine/maintenance/vd_cluster_iterator.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/maintenance/vd_verify_threads.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_parsed.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using korvane_test::component_pool;

// The verify threads' walk and check, as the pool runs them.
const vd_verify_cluster_ops_t POOL_OPS = {vd_cluster_iterator_next, vd_cluster_iterator_count,
                                          vd_verify_check_cluster, vd_wrapper_create_thread};

// A BLOB of one element naming this cluster and hash, filed as a store files it.
zr_errstack_t *store_entry(component_pool &p, const std::vector<uint8_t> &tag, uint32_t cluster,
                           const std::vector<uint8_t> &hash, uint32_t references) {
    return p.file_blob(tag, {{cluster, 0, hash, 3000, 3000, 0x02}}, 8, references);
}

// Instances of the tag, and how many are flagged "Possibly Corrupt".
std::pair<int, int> instances(component_pool &p, const std::vector<uint8_t> &tag) {
    int n = 0, flagged = 0;
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
        p.pool->blob_tree, tag.data(), VD_BLOB_LOCK_READ, VD_BLOB_TREE_FORWARD);
    for (;;) {
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_iterator_next(it, p.log, &blob));
        if (blob == nullptr)
            break;
        ++n;
        flagged += vd_blob_test_flag(blob, VD_BLOB_FLAG_POSSIBLY_CORRUPT) ? 1 : 0;
        vd_blob_destroy(blob);
    }
    vd_blob_tree_iterator_destroy(it);
    return {n, flagged};
}

} // namespace

TEST(VdVerifyRecovery, IntactOrDamagedJournals) {
    vd_verify_cluster_set_ops(&POOL_OPS);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged master journal" : "intact journals");
        korvane_test::TempDir dir{"verify_recovery"};
        vd_test::log_capture log;
        component_pool p(dir.path());
        p.log = log.log();
        ASSERT_ZR_OK(p.open());
        const std::vector<uint8_t> bytes(3000, 9);
        const auto sound = std::vector<uint8_t>(p.tag_width(), 1);
        const auto left = std::vector<uint8_t>(p.tag_width(), 2);
        const auto broken = std::vector<uint8_t>(p.tag_width(), 3);
        korvane_test::component_pool_stored stored;
        ASSERT_ZR_OK(p.store(sound, {bytes}, 0, &stored));
        const uint32_t cluster = stored.clusters[0];
        ASSERT_ZR_OK(store_entry(p, left, cluster, p.hash_of(bytes), 0));
        // A blocklet its cluster flags corrupt, as a failed read leaves it.
        const std::vector<uint8_t> other(4000, 5);
        ASSERT_ZR_OK(p.store(broken, {other}, 0, &stored));
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p.view(), log.log(), stored.clusters[0],
                                              VD_CLUSTER_CACHE_COMPLETE, &c));
        ASSERT_NE(c, nullptr);
        const int64_t at = vd_cluster_find_blocklet(c, p.hash_of(other).data());
        ASSERT_GE(at, 0);
        vd_cluster_set_blocklet_flags(c, static_cast<uint32_t>(at), VD_BLOCKLET_FLAG_CORRUPT, true);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
        ASSERT_ZR_OK(p.commit());
        vd_states_set(p.pool->states, VD_STATES_UNCLEAN_SHUTDOWN, 1);
        p.pool->master_journal->damaged = damaged;

        uint32_t corrupt = 7;
        ASSERT_ZR_OK(vd_verify_after_recovery(p.pool, log.log(), p.view(), p.pool->master_journal,
                                              nullptr, &corrupt));
        EXPECT_EQ(vd_states_get(p.pool->states, VD_STATES_UNCLEAN_SHUTDOWN), 0);
        EXPECT_FALSE(vd_master_journal_was_damaged(p.pool->master_journal));
        EXPECT_EQ(instances(p, sound), std::make_pair(1, 0));
        if (damaged) {
            EXPECT_EQ(corrupt, 1u);
            EXPECT_EQ(instances(p, left), std::make_pair(0, 0));
            EXPECT_EQ(instances(p, broken), std::make_pair(1, 1));
        } else {
            // No journal held them open: nothing to check.
            EXPECT_EQ(corrupt, 0u);
            EXPECT_EQ(instances(p, left), std::make_pair(1, 0));
            EXPECT_EQ(instances(p, broken), std::make_pair(1, 0));
        }
    }
    vd_verify_cluster_set_ops(nullptr);
}

// A lock file left behind is an unclean stop: the open verifies and marks the pool clean, so the
// next open no longer warns of a verify still to come.
TEST(VdVerifyRecovery, ThePoolsOpenRunsIt) {
    ASSERT_ZR_OK(vd_library_initialise());
    vd_verify_cluster_set_ops(&POOL_OPS);
    {
        korvane_test::TempDir dir{"verify_recovery_open"};
        const std::string root = dir.path() + "/";
        vd_test::log_capture log;
        vd_settings_t *settings = vd_settings_create();
        korvane_test::set_small_pool_settings(settings);
        ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings, log.log()));
        vd_settings_destroy(settings);
        std::ofstream(root + "admin/file_lock.txt") << "1\n";
        for (int open = 0; open < 2; ++open) {
            SCOPED_TRACE(open);
            vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
            ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
            EXPECT_EQ(vd_states_get(vd_vollerand_get_states(pool), VD_STATES_UNCLEAN_SHUTDOWN), 0);
            EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
            vd_vollerand_destroy(pool);
        }
        bool still = false;
        for (const std::string &w : log.at(ZR_LOG_WARNING))
            still |= w.find("verify has not yet") != std::string::npos;
        EXPECT_FALSE(still);
        bool unclean = false;
        for (const std::string &w : log.at(ZR_LOG_WARNING))
            unclean |= w == "The Vollerand was uncleanly shut down.";
        EXPECT_TRUE(unclean);
    }
    vd_verify_cluster_set_ops(nullptr);
    vd_library_finalise();
}

namespace {

// A pool made on disk with the small settings, the engine library started around it.
struct disk_pool {
    korvane_test::TempDir dir;
    std::string root;
    vd_test::log_capture log;
    explicit disk_pool(const char *tag) : dir(tag), root(dir.path() + "/") {
        EXPECT_ZR_OK(vd_library_initialise());
        vd_settings_t *settings = vd_settings_create();
        korvane_test::set_small_pool_settings(settings);
        EXPECT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings, log.log()));
        vd_settings_destroy(settings);
    }
    ~disk_pool() { vd_library_finalise(); }
};

std::vector<std::vector<uint8_t>> seeded_blocklets(uint64_t seed, size_t count) {
    std::mt19937_64 rng{seed};
    return vd_delete_rig::blocklets(rng, count, 3000);
}

using vd_delete_rig::joined;

uint32_t code_of(zr_errstack_t *error) {
    const uint32_t code = error != nullptr ? zr_errstack_get_code(error) : 0;
    if (error != nullptr)
        zr_errstack_destroy(error);
    return code;
}

std::vector<uint8_t> tag_of(vd_vollerand_t *pool, uint8_t fill) {
    return std::vector<uint8_t>(vd_vollerand_get_blob_tag_length(pool), fill);
}

// One BLOB stored in a transaction of its own, committed by its destroy.
zr_errstack_t *store_blob(vd_vollerand_t *pool, const std::vector<uint8_t> &tag,
                          const std::vector<std::vector<uint8_t>> &blocklets, zr_log_t *log) {
    vd_transaction_t *t = nullptr;
    zr_errstack_t *error = vd_transaction_create(pool, log, &t);
    if (error != nullptr)
        return error;
    error = korvane_test::store_parsed_blob(t, tag, blocklets, log);
    return zr_errstack_keep_first(error, vd_transaction_destroy(t, log));
}

// The BLOB's code and bytes, read in a transaction of its own.
uint32_t read_back(vd_vollerand_t *pool, const std::vector<uint8_t> &tag, zr_log_t *log,
                   std::vector<uint8_t> *bytes) {
    vd_transaction_t *t = nullptr;
    EXPECT_ZR_OK(vd_transaction_create(pool, log, &t));
    if (t == nullptr)
        return UINT32_MAX;
    vd_cluster_context_t *context =
        vd_cluster_context_create(vd_vollerand_get_settings(pool), vd_vollerand_get_states(pool));
    const uint32_t code = code_of(korvane_test::read_blob_through_view(
        pool, vd_transaction_get_cluster_view(t), context, tag, log, bytes));
    vd_cluster_context_destroy(context);
    EXPECT_ZR_OK(vd_transaction_destroy(t, log));
    return code;
}

// A child that opens the pool, stores one BLOB whole and then the blocklets of another, handing
// its clusters back so that they are written and held open by its journal, and waits there to
// be killed. Its pid once it is there, or -1 with its failure in *why.
pid_t store_in_child(const std::string &root, const std::vector<std::vector<uint8_t>> &whole,
                     const std::vector<std::vector<uint8_t>> &cut, std::string *why) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        vd_test::log_capture quiet;
        vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
        zr_errstack_t *error = vd_vollerand_open(pool, quiet.log());
        if (error == nullptr)
            error = store_blob(pool, tag_of(pool, 0xB0), whole, quiet.log());
        vd_transaction_t *t = nullptr;
        vd_store_parsed_t *store = nullptr;
        if (error == nullptr)
            error = vd_transaction_create(pool, quiet.log(), &t);
        const vd_store_parsed_options_t plain{0, 0, 0, 0, 0, 0, 1};
        if (error == nullptr)
            error = vd_store_parsed_create(t, &plain, quiet.log(), &store);
        for (size_t i = 0; error == nullptr && i < cut.size(); ++i) {
            const auto n = static_cast<uint32_t>(cut[i].size());
            std::vector<uint8_t> hash(16);
            unsigned int width = 0;
            EVP_Digest(cut[i].data(), cut[i].size(), hash.data(), &width, EVP_md5(), nullptr);
            vd_parsed_blocklet_t b{};
            vd_parsed_blocklet_initialise_valid(&b, const_cast<uint8_t *>(cut[i].data()), n, 0, n,
                                                n, 0, 0, 0, hash.data(), 16);
            error = vd_store_parsed_data(store, quiet.log(), &b);
        }
        if (error == nullptr)
            error = vd_store_parsed_flush(store, quiet.log());
        const std::string answer = error == nullptr ? "ready" : zr_test::stack_lines(error);
        (void)!write(fds[1], answer.data(), answer.size());
        close(fds[1]);
        for (;;)
            pause();
    }
    close(fds[1]);
    char buffer[1024];
    const ssize_t n = pid > 0 ? read(fds[0], buffer, sizeof buffer) : -1;
    close(fds[0]);
    const std::string answer = n > 0 ? std::string(buffer, size_t(n)) : "no answer";
    if (answer == "ready")
        return pid;
    *why = answer;
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

} // namespace

// A store killed with its clusters open in its journal, the journal then left as it was or
// damaged: the reopen recovers, its verify checks what the journals held (or every BLOB) and
// marks the pool clean, every BLOB that was filed reads back whole, and a Full verify afterwards
// finds nothing to mend.
TEST(VdVerifyRecovery, AStoreKilledWithItsJournalsOpen) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "its journal then damaged" : "its journal intact");
        disk_pool d("verify_killed");
        vd_test::log_capture &log = d.log;
        const auto before = seeded_blocklets(71, 5), whole = seeded_blocklets(72, 4);
        auto cut = seeded_blocklets(73, 6);
        cut.push_back(before[2]); // a blocklet the cut store matched
        {
            vd_vollerand_t *pool = vd_vollerand_create(d.root.c_str());
            ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
            ASSERT_ZR_OK(store_blob(pool, tag_of(pool, 0xA0), before, log.log()));
            ASSERT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
            vd_vollerand_destroy(pool);
        }
        std::string why;
        const pid_t child = store_in_child(d.root, whole, cut, &why);
        ASSERT_GT(child, 0) << why;
        ASSERT_EQ(kill(child, SIGKILL), 0);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        if (damaged) {
            for (const auto &f : std::filesystem::directory_iterator(d.root + "journal"))
                korvane_test::fault_fs::flip_byte(f.path().string(), 40, 0x5A);
        }

        log.clear();
        vd_vollerand_t *pool = vd_vollerand_create(d.root.c_str());
        ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
        // An intact journal names what was open; a damaged one is put aside and every BLOB is
        // walked instead.
        const auto warned = log.at(ZR_LOG_WARNING);
        const std::string journal =
            damaged ? "journal/0000.dat\" is corrupt." : "Journal is not empty.";
        EXPECT_EQ(std::count_if(
                      warned.begin(), warned.end(),
                      [&](const std::string &w) { return w.find(journal) != std::string::npos; }),
                  1)
            << journal;
        EXPECT_EQ(
            std::count(warned.begin(), warned.end(), "The Vollerand was uncleanly shut down."), 1);
        EXPECT_TRUE(log.at(ZR_LOG_ERROR).empty()) << "the verify after the recovery finished";
        EXPECT_EQ(vd_states_get(vd_vollerand_get_states(pool), VD_STATES_UNCLEAN_SHUTDOWN), 0);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(read_back(pool, tag_of(pool, 0xA0), log.log(), &bytes), 0u);
        EXPECT_TRUE(bytes == joined(before));
        EXPECT_EQ(read_back(pool, tag_of(pool, 0xB0), log.log(), &bytes), 0u);
        EXPECT_TRUE(bytes == joined(whole));

        // The index's write cache went with the process: the first Full verify links the
        // blocklets filed since its last write again, and finds nothing else to mend.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            log.clear();
            vd_transaction_t *t = nullptr;
            ASSERT_ZR_OK(vd_transaction_create(pool, log.log(), &t));
            uint32_t status = 9;
            EXPECT_ZR_OK(vd_verify_repository(t, log.log(), 0x7F, false, nullptr, &status));
            EXPECT_EQ(status, 0u);
            EXPECT_ZR_OK(vd_transaction_destroy(t, log.log()));
            for (const auto &m : log.all()) {
                if (m.level < ZR_LOG_WARNING)
                    continue;
                EXPECT_TRUE(pass == 0 && m.text.rfind("Index missing links to cluster ", 0) == 0)
                    << m.text;
            }
        }
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
        vd_vollerand_destroy(pool);
    }
}

// StoreCompactClusters changed while the pool was closed: the next open puts the cluster table
// right once and the stored state follows the setting, so the open after does nothing of it.
TEST(VdVerifyRecovery, AChangedCompactionSettingVerifiesTheTableAtTheNextOpen) {
    disk_pool d("verify_reuse_table");
    const std::string &root = d.root;
    vd_test::log_capture &log = d.log;
    {
        const auto blocklets = seeded_blocklets(81, 6);
        const std::string NOTICE = "Cluster reuse table verify required due to settings change.";
        // Each open: whether it verifies the table, then the value set locally before its
        // close (-1: none), which the next open takes.
        struct step {
            bool verified;
            int64_t change;
        } steps[] = {{false, 0}, {true, -1}, {false, 1}, {true, -1}};
        for (size_t n = 0; n < std::size(steps); ++n) {
            const step &s = steps[n];
            SCOPED_TRACE(n);
            log.clear();
            vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
            ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
            const auto notices = log.at(ZR_LOG_NOTICE);
            EXPECT_EQ(std::count(notices.begin(), notices.end(), NOTICE), s.verified ? 1 : 0);
            EXPECT_TRUE(log.at(ZR_LOG_ERROR).empty());
            EXPECT_EQ(
                vd_states_get(vd_vollerand_get_states(pool), VD_STATES_STORE_COMPACT_CLUSTERS),
                vd_settings_get(vd_vollerand_get_settings(pool),
                                VD_SETTING_STORE_COMPACT_CLUSTERS));
            if (n == 0) {
                ASSERT_ZR_OK(store_blob(pool, tag_of(pool, 0xA0), blocklets, log.log()));
            }
            std::vector<uint8_t> bytes;
            EXPECT_EQ(read_back(pool, tag_of(pool, 0xA0), log.log(), &bytes), 0u);
            EXPECT_TRUE(bytes == joined(blocklets));
            if (s.change >= 0) {
                const vd_setting_pair_t pair{VD_SETTING_STORE_COMPACT_CLUSTERS, s.change};
                zr_array_t *pairs = zr_array_create(sizeof pair);
                zr_array_append(pairs, &pair);
                EXPECT_ZR_OK(vd_vollerand_update_settings_locally(pool, pairs, log.log()));
                zr_array_destroy(pairs);
            }
            ASSERT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
            vd_vollerand_destroy(pool);
        }
    }
}
