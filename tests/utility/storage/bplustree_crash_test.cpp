// B+ trees through crashes: seeded runs of changes stopped by a crash at a seeded point, in both
// flush modes and both recovery modes (every unsynced byte lost, or some sectors kept: a torn
// header region or a torn journal), and a crash at every step of renaming the files. The
// reopened tree verifies and holds a state the run had flushed or was committing.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/utility/storage/bplustree_test_support.h"

#include <algorithm>
#include <random>

namespace {

using namespace bpt_test;
namespace ffs = korvane_test::fault_fs;

constexpr uint32_t S = 256, K = 16, U = 8;

// One change picked by the random stream, applied to the tree and to the model (also when the
// tree fails it: the model then holds what the change was committing); answers the tree's
// error, or null. *deferred: an update left for a later flush.
zr_errstack_t *random_change(bplustree_t *tree, model_t &m, std::mt19937_64 &random, zr_log_t *log,
                             bool *deferred = nullptr) {
    if (deferred != nullptr)
        *deferred = false;
    const std::string key = key_of(random() % 80, K);
    const uint64_t pick = random() % 10;
    zr_block_t kb = block_of(key);
    if (pick < 5 || m.empty()) {
        const uint64_t value = random();
        const std::string u(U, static_cast<char>(value));
        zr_block_t ub = block_of(u);
        uint32_t inserted = 0, serial = 0;
        zr_errstack_t *error = bplustree_insert(tree, &kb, &ub, value, log, &inserted, &serial);
        m[{key, error == nullptr ? serial : next_serial(m, key)}] = {value, u};
        return error;
    }
    auto it = m.begin();
    std::advance(it, random() % m.size());
    kb = block_of(it->first.first);
    if (pick < 8) {
        uint64_t value = 0;
        zr_errstack_t *error = bplustree_delete(tree, &kb, it->first.second, log, &value);
        m.erase(it);
        return error;
    }
    const std::string u(U, static_cast<char>(random()));
    zr_block_t ub = block_of(u);
    const uint32_t defer = random() % 2;
    if (deferred != nullptr)
        *deferred = defer != 0;
    zr_errstack_t *error = bplustree_update(tree, &kb, it->first.second, &ub, defer, log);
    it->second.user = u;
    return error;
}

TEST(BplustreeCrash, ASeededRunCrashedAnywhereReopensToAFlushedOrCommittingState) {
    int crashes = 0;
    for (uint32_t mode : {BPLUSTREE_FLUSH_EVERY_CHANGE, BPLUSTREE_FLUSH_DEFERRED}) {
        for (ffs::crash_mode recovery :
             {ffs::crash_mode::drop_unsynced, ffs::crash_mode::keep_some_sectors}) {
            for (uint64_t seed = 1; seed <= 6; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed) +
                             (mode == BPLUSTREE_FLUSH_DEFERRED ? " deferred" : "") +
                             (recovery == ffs::crash_mode::keep_some_sectors ? " torn" : ""));
                std::mt19937_64 random(seed * 31 + mode + uint64_t(recovery));
                tree_files files(S, K, U);
                ffs::layer fs(files.dir.path());
                captured_log log;
                bplustree_t *tree = nullptr;
                ASSERT_ZR_OK(files.open(&tree, log.log(), 4, 8));
                bplustree_set_flush_mode(tree, mode);
                model_t m;
                // Warm up without a crash, so that the crash meets a tree of several levels.
                for (int i = 0; i < 150; ++i)
                    ASSERT_ZR_OK(random_change(tree, m, random, log.log()));
                ASSERT_ZR_OK(bplustree_flush(tree, log.log(), nullptr));
                // Every state since the last flush is one the disk may hold: deferred changes
                // may reach it through a flush the tree makes when its caches run short.
                std::vector<model_t> states{m};
                fs.crash_at(1 + random() % 600);
                zr_errstack_t *error = nullptr;
                for (int i = 0; i < 400 && error == nullptr; ++i) {
                    model_t next = m;
                    bool deferred = false;
                    error = random_change(tree, next, random, log.log(), &deferred);
                    if (error != nullptr) {
                        states.push_back(next); // the change whose commit was cut short
                        break;
                    }
                    m = next;
                    if (mode == BPLUSTREE_FLUSH_EVERY_CHANGE && !deferred)
                        states.clear();
                    if (random() % 20 == 0) {
                        error = bplustree_flush(tree, log.log(), nullptr);
                        if (error == nullptr)
                            states.clear();
                    }
                    states.push_back(m);
                }
                if (error == nullptr) { // the run ended first: a clean close cut short
                    error = bplustree_close(tree, log.log(), nullptr);
                    tree = nullptr;
                }
                drop(error);
                if (tree != nullptr)
                    drop(bplustree_close(tree, log.log(), nullptr));
                crashes += fs.crashed() ? 1 : 0;
                fs.recover(recovery, seed);

                ASSERT_ZR_OK(files.open(&tree, log.log(), 4, 8));
                uint64_t count = 0;
                ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
                const model_t got = walk(tree, log.log());
                EXPECT_NE(std::find(states.begin(), states.end(), got), states.end())
                    << got.size() << " elements; last state " << states.back().size();
                // The reopened tree takes changes again.
                model_t after = got;
                for (int i = 0; i < 30; ++i)
                    ASSERT_ZR_OK(random_change(tree, after, random, log.log()));
                ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
                EXPECT_TRUE(walk(tree, log.log()) == after);
                ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
            }
        }
    }
    EXPECT_GT(crashes, 12) << "most runs should meet their crash";
}

// A crash at every step of a rename: the tree is found under one of the names, whole.
TEST(BplustreeCrash, ACrashWhileRenamingLeavesTheTreeUnderOneName) {
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("crash at change " + std::to_string(at));
        tree_files files(S, K, U);
        const std::string renamed = files.dir.file("renamed");
        captured_log log;
        bplustree_t *tree = nullptr;
        ASSERT_ZR_OK(files.open(&tree, log.log()));
        model_t m;
        std::mt19937_64 random(at);
        for (int i = 0; i < 40; ++i)
            ASSERT_ZR_OK(random_change(tree, m, random, log.log()));
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));

        ffs::layer fs(files.dir.path());
        fs.crash_at(at);
        drop(bplustree_rename_files(files.path.c_str(), renamed.c_str()));
        const bool crashed = fs.crashed();
        fs.recover();
        const bool moved = !bplustree_files_absent(renamed.c_str());
        ASSERT_TRUE(moved || !bplustree_files_absent(files.path.c_str()));
        ASSERT_ZR_OK(bplustree_open(&tree, nullptr, (moved ? renamed : files.path).c_str(), K, 3, 5,
                                    "test tree", log.log()));
        uint64_t count = 0;
        ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
        EXPECT_TRUE(walk(tree, log.log()) == m);
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
        if (!crashed)
            break;
    }
}

// A change that leaves no node modified (the delete of the last element empties the tree) is on
// disk when it returns, as every change is when each one is flushed.
TEST(BplustreeCrash, EmptyingTheTreeIsDurableWhenTheDeleteReturns) {
    tree_files files(S, K, U);
    captured_log log;
    ffs::layer fs(files.dir.path());
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    const std::string key = key_of(7, K), u(U, 'u');
    zr_block_t kb = block_of(key), ub = block_of(u);
    uint32_t inserted = 0, serial = 0;
    ASSERT_ZR_OK(bplustree_insert(tree, &kb, &ub, 99, log.log(), &inserted, &serial));
    uint64_t value = 0;
    ASSERT_ZR_OK(bplustree_delete(tree, &kb, serial, log.log(), &value));
    fs.crash_now();
    drop(bplustree_close(tree, log.log(), nullptr));
    fs.recover();
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    uint64_t count = 1;
    ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(walk(tree, log.log()).empty());
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
}

} // namespace
