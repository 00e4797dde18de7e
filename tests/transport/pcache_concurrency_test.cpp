// The page cache under several threads: a waiter for a free page wakes when one is freed, and
// many threads taking and releasing pages keep the counts right.
#include "transport/pcache.h"

#include "tests/support/testsupport.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Both pages of a two-page cache are held, so a third read has to block inside pcache_read_page
// until one is given back.
TEST(PcacheConcurrency, WaiterForAFreePageWakesWhenOneIsFreed) {
    korvane_test::TempDir dir;
    int rc = 1;
    file_io_t *f = file_io_open(dir.file("a").c_str(), &rc, O_RDWR | O_CREAT);
    ASSERT_NE(f, nullptr);
    pcache_t *pc = pcache_init(2, 1, &rc);
    ASSERT_NE(pc, nullptr);
    pcache_entry_t *held[2];
    for (int i = 0; i < 2; ++i) {
        // Offsets 0 and 262144 are one page size apart, so the two reads take two different pages.
        held[i] = pcache_read_page(pc, f, uint64_t(i) * 262144);
        ASSERT_NE(held[i], nullptr);
        // pcache_read_page hands the entry back locked. Unlocking it keeps the reference, and the
        // reference is what keeps the page from being reused.
        held[i]->lock.unlock();
    }
    std::atomic<pcache_entry_t *> got{nullptr};
    std::thread waiter([&] {
        pcache_entry_t *p = pcache_read_page(pc, f, 10 * 262144ull);
        got = p;
        p->lock.unlock();
    });
    // Gives the waiter time to reach its wait; without the pause the free_waits check could run
    // before the thread had asked for a page.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), nullptr) << "no free page yet";
    EXPECT_GE(pc->stats.free_waits.load(), 1u);
    {
        std::lock_guard<std::mutex> l(held[1]->lock);
        pcache_freepg(pc, held[1]);
    }
    waiter.join();
    EXPECT_EQ(got.load(), held[1]);
    // held[1] is now the waiter's page, so it is released once through got and not again under its
    // old name.
    for (pcache_entry_t *p : {held[0], got.load()}) {
        std::lock_guard<std::mutex> l(p->lock);
        pcache_freepg(pc, p);
    }
    pcache_release_file(pc, f);
    EXPECT_EQ(pcache_cleanup(pc, 1), 0);
    file_io_close(f);
}

// Six threads, each with its own file, compete for four pages. A thread holds one page at a time,
// so a blocked reader can count on another thread's release.
TEST(PcacheConcurrency, ManyThreadsShareFewPages) {
    korvane_test::TempDir dir;
    int rc = 1;
    pcache_t *pc = pcache_init(4, 1, &rc);
    ASSERT_NE(pc, nullptr);
    constexpr int threads = 6;
    std::vector<file_io_t *> files;
    for (int t = 0; t < threads; ++t) {
        files.push_back(
            file_io_open(dir.file("f" + std::to_string(t)).c_str(), &rc, O_RDWR | O_CREAT));
        ASSERT_NE(files.back(), nullptr);
    }
    std::vector<std::thread> pool;
    std::atomic<int> bad{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Seven offsets in six files make 42 identities for four pages, which forces
                // constant reuse.
                uint64_t off = uint64_t(i % 7) * 262144;
                pcache_entry_t *p = pcache_read_page(pc, files[t], off);
                if (p->f != files[t] || p->offset != off)
                    ++bad;
                p->data[0] = uint8_t(t);
                pcache_add_data(p, 0, 1);
                if (p->data[0] != uint8_t(t))
                    ++bad;
                // The reference is dropped while the page lock is still held; the unlock comes
                // last.
                pcache_freepg(pc, p);
                p->lock.unlock();
            }
        });
    }
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(pc->free_cnt, 4u);
    for (file_io_t *f : files) {
        pcache_release_file(pc, f);
        file_io_close(f);
    }
    // Freed pages keep their identity, so this count reaches zero only after the files have been
    // released.
    EXPECT_EQ(pc->hashed_cnt, 0u);
    EXPECT_EQ(pcache_cleanup(pc, 1), 0);
}

} // namespace
