// Disk stashes against a model: seeded runs of allocations, frees, commits of user blocks and
// reopens. After every commit and reopen the free blocks, the blocks of the overflow chain and
// the live blocks on disk partition the data blocks, and the live blocks hold what was committed
// last; no allocation hands out a live block.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/storage/disk_stash_test_support.h"

#include <random>

namespace {

using namespace ds_test;
namespace ffs = korvane_test::fault_fs;

constexpr uint32_t B = 512, U = 84;

struct model_t {
    std::map<uint64_t, std::vector<uint8_t>> committed, live;
    std::set<uint64_t> fresh; // allocated since the last commit
    uint64_t counter = 0, version = 0;
};

void expect_partition(const std::string &name, const model_t &m) {
    on_disk_t d = read_on_disk(name);
    ASSERT_TRUE(d.ok);
    std::vector<int> seen(d.block_count, 0);
    auto mark = [&](uint64_t i, const char *what) {
        ASSERT_TRUE(i >= d.H && i < d.block_count) << what << " " << i;
        EXPECT_EQ(seen[i]++, 0) << what << " " << i << " twice";
    };
    for (uint64_t i : d.free)
        mark(i, "free");
    for (uint64_t i : d.chain)
        mark(i, "chain");
    for (const auto &[i, bytes] : m.committed)
        mark(i, "live");
    for (uint64_t i = d.H; i < d.block_count; ++i)
        EXPECT_EQ(seen[i], 1) << "block " << i << " is neither free nor live";
    EXPECT_EQ(zr_get_le64(reinterpret_cast<const uint8_t *>(d.user.data())), m.counter);
}

TEST(ZrDiskStashModel, SeededRunsKeepTheBlocksPartitionedAndTheLastCommit) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        korvane_test::TempDir dir;
        const std::string name = dir.file("s");
        ffs::layer fs(dir.path()); // syncs without the disk's wait
        std::vector<uint8_t> h = user_header(U, 0);
        zr_block_t header{h.data(), U};
        uint64_t size = 0;
        ASSERT_ZR_OK(zr_disk_stash_create(name.c_str(), &header, B, 10, 5, nullptr, &size));
        captured_log log;
        opened_t o;
        auto reopen = [&] {
            const uint32_t target = static_cast<uint32_t>(random() % 80);
            const uint32_t growth = static_cast<uint32_t>(1 + random() % 20);
            ASSERT_ZR_OK(open_stash(name, o, log.log(), 1, target, growth));
        };
        reopen();
        model_t m;
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE(step);
            const uint64_t pick = random() % 100;
            if (pick < 45) {
                // Batches larger than the free target now and then.
                const int n = random() % 4 == 0 ? 60 : 1 + static_cast<int>(random() % 3);
                for (int k = 0; k < n; ++k) {
                    uint64_t i = 0;
                    ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
                    ASSERT_EQ(m.live.count(i), 0u) << "allocated a live block " << i;
                    ASSERT_TRUE(m.fresh.insert(i).second) << "allocated twice " << i;
                    m.live[i] = {};
                }
            } else if (pick < 75 && !m.live.empty()) {
                const int n = random() % 4 == 0 ? 60 : 1;
                for (int k = 0; k < n && !m.live.empty(); ++k) {
                    auto it = m.live.begin();
                    std::advance(it, random() % m.live.size());
                    ASSERT_ZR_OK(zr_disk_stash_free_block(o.stash, it->first));
                    m.fresh.erase(it->first);
                    m.live.erase(it);
                }
            } else if (pick < 93) {
                // Every fresh block is written, and a few of the others again.
                std::map<uint64_t, std::vector<uint8_t>> blocks;
                ++m.version;
                for (uint64_t i : m.fresh)
                    blocks[i] = block_content(B, i, m.version);
                for (int k = 0; k < 3 && !m.live.empty(); ++k) {
                    auto it = m.live.begin();
                    std::advance(it, random() % m.live.size());
                    blocks[it->first] = block_content(B, it->first, m.version);
                }
                ASSERT_ZR_OK(commit(o.stash, ++m.counter, blocks));
                for (auto &[i, bytes] : blocks)
                    m.live[i] = bytes;
                m.fresh.clear();
                m.committed = m.live;
                expect_partition(name, m);
            } else {
                close_stash(o);
                reopen();
                EXPECT_EQ(counter_of(o.header), m.counter);
                m.live = m.committed;
                m.fresh.clear();
                expect_partition(name, m);
                for (const auto &[i, bytes] : m.committed)
                    ASSERT_EQ(read_block(o.stash, i), bytes) << i;
            }
            if (HasFatalFailure())
                break;
        }
        close_stash(o);
    }
}

} // namespace

namespace {

// A batch between two commits far larger than the free target: with the chain's first list not
// in memory, allocations grow the stash and frees start new overflow lists in front of the
// chain; nothing is read, nothing asserts, and the commit keeps the blocks partitioned.
TEST(ZrDiskStashModel, ABatchLargerThanTheFreeTargetNeitherReadsNorAsserts) {
    korvane_test::TempDir dir;
    const std::string name = dir.file("s");
    ffs::layer fs(dir.path());
    std::vector<uint8_t> h = user_header(U, 0);
    zr_block_t header{h.data(), U};
    uint64_t size = 0;
    ASSERT_ZR_OK(zr_disk_stash_create(name.c_str(), &header, B, 10, 0, nullptr, &size));
    captured_log log;
    opened_t o;
    model_t m;
    // A chain of several overflow lists.
    ASSERT_ZR_OK(open_stash(name, o, log.log(), 1, 1000, 40));
    std::vector<uint64_t> held(300);
    for (uint64_t &i : held)
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
    for (uint64_t i : held)
        ASSERT_ZR_OK(zr_disk_stash_free_block(o.stash, i));
    ASSERT_ZR_OK(commit(o.stash, ++m.counter, {}));
    close_stash(o);
    ASSERT_GE(read_on_disk(name).chain.size(), 4u);

    zr_test::assert_capture asserts;
    ASSERT_ZR_OK(open_stash(name, o, log.log(), 1, 0, 40));
    fs.reset_counts();
    std::vector<uint64_t> batch(400);
    for (uint64_t &i : batch) {
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
        ASSERT_TRUE(m.live.emplace(i, block_content(B, i, 1)).second) << i;
    }
    for (size_t k = 0; k < 300; ++k) {
        ASSERT_ZR_OK(zr_disk_stash_free_block(o.stash, batch[k]));
        m.live.erase(batch[k]);
    }
    EXPECT_EQ(fs.calls(ffs::kind::read), 0u);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    ASSERT_ZR_OK(commit(o.stash, ++m.counter, m.live));
    m.committed = m.live;
    expect_partition(name, m);
    close_stash(o);
    ASSERT_ZR_OK(open_stash(name, o, log.log(), 1, 1000));
    for (const auto &[i, bytes] : m.committed)
        ASSERT_EQ(read_block(o.stash, i), bytes) << i;
    close_stash(o);
}

} // namespace
