// The page cache: identities, reuse, data ranges, transfers and their failures.
#include "transport/pcache.h"
#include "transport/transport_errors.h"

#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Holds two files and one cache for the tests. The files are opened in SetUp, but each test builds
// its cache through make, because the number of pages decides when reuse happens.
class PcacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        int rc = 1;
        f = file_io_open(dir.file("a").c_str(), &rc, O_RDWR | O_CREAT);
        g = file_io_open(dir.file("b").c_str(), &rc, O_RDWR | O_CREAT);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(g, nullptr);
    }
    void TearDown() override {
        // pc is still null if the test stopped before make succeeded. Otherwise the files are
        // released first, since that may write dirty pages through the still open handles, then
        // the cache is cleaned up, and the files are closed last.
        if (pc != nullptr) {
            pcache_release_file(pc, f);
            pcache_release_file(pc, g);
            EXPECT_EQ(pcache_cleanup(pc, 1), 0);
        }
        file_io_close(f);
        file_io_close(g);
    }
    void make(int pages, int aios) {
        // Starts at a nonzero value so that the check for 0 below proves pcache_init set it.
        int rc = 1;
        pc = pcache_init(pages, aios, &rc);
        ASSERT_NE(pc, nullptr);
        ASSERT_EQ(rc, 0);
    }
    // Takes a page for (file, offset), referenced, and lets go of its lock.
    pcache_entry_t *take(file_io_t *file, uint64_t off) {
        pcache_entry_t *p = pcache_read_page(pc, file, off);
        if (p != nullptr)
            p->lock.unlock();
        return p;
    }
    void release(pcache_entry_t *p) {
        // Takes the page lock again because take let go of it, and pcache_freepg is called with
        // the lock held throughout these tests.
        std::lock_guard<std::mutex> l(p->lock);
        pcache_freepg(pc, p);
    }

    korvane_test::TempDir dir;
    file_io_t *f = nullptr;
    file_io_t *g = nullptr;
    pcache_t *pc = nullptr;
};

TEST(Pcache, IsPrime) {
    struct {
        uint32_t n;
        // 16381 is the largest prime below 16384, and the next test expects it as the hash
        // multiplier. 16383 is odd but divisible by 3, so a test for even numbers alone would not
        // reject it.
        int prime;
    } cases[] = {{16384, 0}, {16381, 1}, {9, 0}, {1, 1}, {2, 0}, {3, 1}, {25, 0}, {16383, 0}};
    for (auto &c : cases)
        EXPECT_EQ(pcache_is_prime(c.n), c.prime) << c.n;
}

TEST_F(PcacheTest, InitCountsAndHashing) {
    make(4, 1);
    EXPECT_EQ(pc->free_cnt, 4u);
    EXPECT_EQ(pc->aio_free_cnt, 1);
    EXPECT_EQ(pc->page_cnt, 4u);
    EXPECT_EQ(pc->pg_sz, 262144u);
    EXPECT_EQ(pc->hash_multiplier, 16381u);
    // Each page's bytes start on a page boundary (the kernel's copies between a socket and a
    // buffer off a cache line run at half speed) and start zeroed.
    for (uint32_t i = 0; i < pc->page_cnt; ++i) {
        const uint8_t *data = pc->pages[i]->data;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 4096, 0u) << "page " << i;
        EXPECT_TRUE(data[0] == 0 && data[pc->pg_sz / 2] == 0 && data[pc->pg_sz - 1] == 0)
            << "page " << i;
    }
    // (((offset / pg_sz) + 1) ^ (file id * 256)) * 16381, low 14 bits.
    f->file_id = 3;
    // With file id 3 the value is 1 ^ 768 = 769, and 769 * 16381 leaves 14077 modulo 16384.
    EXPECT_EQ(pcache_hash(pc, f, 0), ((1u ^ 768u) * 16381u) % 16384u);
    // The 17 bytes inside the page drop out in the division: 5 + 1 = 6, 6 ^ 768 = 774, and the
    // result is 14062. Every offset within one page therefore hashes alike.
    EXPECT_EQ(pcache_hash(pc, f, 5 * 262144ull + 17), ((6u ^ 768u) * 16381u) % 16384u);
    f->file_id = 0xFFFF;
    // The offset is 2^42 - 1, which gives page number 2^24. The product no longer fits in 32 bits,
    // but wrapping leaves the low 14 bits intact because 16384 divides 2^32.
    uint64_t big = 0x3FFFFFFFFFFull;
    uint32_t page = uint32_t(big / 262144) + 1;
    EXPECT_EQ(pcache_hash(pc, f, big), ((page ^ (0xFFFFu * 256u)) * 16381u) % 16384u);
}

// Follows one page through release, a second lookup and reuse by another file, checking the counts
// at each step.
TEST_F(PcacheTest, ReleasedPageKeepsItsIdentityUntilReused) {
    make(2, 1);
    pcache_entry_t *p = take(f, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->refs, 1u);
    EXPECT_EQ(pc->free_cnt, 1u);
    release(p);
    EXPECT_EQ(pc->free_cnt, 2u);

    // Lookup returns the entry locked but adds no reference: unlocking is all that is done here,
    // and both pages can still be taken for the other file below.
    pcache_entry_t *found = pcache_lookup(pc, f, 0, 0);
    EXPECT_EQ(found, p) << "a freed page is found again";
    found->lock.unlock();
    EXPECT_EQ(pcache_lookup(pc, g, 0, 0), nullptr) << "another file does not match";

    // Two more pages for the other file: the oldest freed pages go first, and the page of f
    // loses its identity.
    pcache_entry_t *q1 = take(g, 0);
    pcache_entry_t *q2 = take(g, 262144);
    ASSERT_NE(q1, nullptr);
    ASSERT_NE(q2, nullptr);
    // Both pages now belong to g, so the old identity is gone from the lookup and from the page
    // count of f.
    EXPECT_EQ(pcache_lookup(pc, f, 0, 0), nullptr);
    EXPECT_EQ(f->page_count, 0u);
    EXPECT_EQ(g->page_count, 2u);
    // With both pages referenced this call returns null instead of waiting as pcache_read_page
    // does.
    EXPECT_EQ(pcache_find_freepg(pc, true), nullptr) << "every page referenced";
    release(q1);
    release(q2);
}

TEST_F(PcacheTest, LookupMatchesUsedBytesOrWholePage) {
    make(2, 1);
    pcache_entry_t *p = pcache_read_page(pc, f, 262144);
    ASSERT_NE(p, nullptr);
    pcache_add_data(p, 0, 100);
    p->lock.unlock();
    // The page holds bytes 0 to 99, so offsets 262144 to 262243 match without a flag. Offset
    // 262244 lies in the page but past its data and needs PCACHE_WHOLE_PAGE. Offset 262143 belongs
    // to the page before.
    struct {
        uint64_t off;
        int flags;
        bool found;
    } cases[] = {{262144, 0, true},        {262144 + 99, 0, true},
                 {262144 + 100, 0, false}, {262144 + 100, PCACHE_WHOLE_PAGE, true},
                 {262143, 0, false},       {2 * 262144, PCACHE_WHOLE_PAGE, false}};
    for (auto &c : cases) {
        pcache_entry_t *q = pcache_lookup(pc, f, c.off, c.flags);
        EXPECT_EQ(q != nullptr, c.found) << c.off;
        if (q != nullptr)
            q->lock.unlock();
    }
    release(p);
}

TEST(PcacheData, RangesMergeOrReplace) {
    // vstart and usz are the start and the exclusive end of the valid bytes, so usz is not a
    // length. In the third case 50 to 110 meets 100 to 200 and the union is 50 to 200.
    struct {
        uint32_t vstart, usz, from, n, want_start, want_end;
    } cases[] = {
        {0, 0, 100, 50, 100, 150},      // empty page takes the range
        {0, 100, 100, 50, 0, 150},      // touching extends
        {100, 200, 50, 60, 50, 200},    // overlapping in front
        {0, 100, 200, 10, 200, 210},    // a gap replaces (the old bytes are not vouched for)
        {0, 262144, 10, 10, 0, 262144}, // inside
    };
    for (auto &c : cases) {
        // The range functions need only the entry itself, so no cache is set up.
        pcache_entry_t p;
        p.vstart = c.vstart;
        p.usz = c.usz;
        pcache_add_data(&p, c.from, c.n);
        EXPECT_EQ(p.vstart, c.want_start);
        EXPECT_EQ(p.usz.load(), c.want_end);
        EXPECT_TRUE(pcache_has_data(&p, c.from, c.n));
        // The end is exclusive: after a merge to 0..150, byte 150 is not held. For the full page
        // this asks for the byte just past it.
        EXPECT_FALSE(pcache_has_data(&p, p.usz.load(), 1));
    }
}

// A cache of one page makes the second read reuse the first one's entry, whose memory was filled
// for another file.
TEST_F(PcacheTest, ReusedPageHoldsNoData) {
    make(1, 1);
    pcache_entry_t *p = pcache_read_page(pc, f, 0);
    ASSERT_NE(p, nullptr);
    std::memset(p->data, 0xAB, 1000);
    pcache_add_data(p, 0, 1000);
    pcache_freepg(pc, p);
    p->lock.unlock();
    pcache_entry_t *q = pcache_read_page(pc, g, 0);
    // The check after this means something only if it is the same entry, hence the assertion.
    ASSERT_EQ(q, p);
    EXPECT_FALSE(pcache_has_data(q, 0, 1)) << "old bytes of another file are no data";
    pcache_freepg(pc, q);
    q->lock.unlock();
}

TEST_F(PcacheTest, LoadsFromTheFileAndWritesBack) {
    make(2, 1);
    // 300000 bytes fill page 0 and the first 37856 bytes of page 1, so the load of page 1 ends
    // short of a full page.
    std::string text(300000, 'q');
    ASSERT_EQ(file_io_pwrite(f, text.data(), 0, text.size()), 0);
    pcache_entry_t *p = pcache_read_page(pc, f, 262144);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->usz.load(), 300000u - 262144u);
    EXPECT_EQ(p->data[0], 'q');
    p->data[0] = 'Z';
    pcache_mark_dirty(pc, p);
    EXPECT_EQ(pc->dirty_cnt, 1u);
    // The page lock is let go before pcache_writeback_page is called, while the reference from the
    // read is kept.
    p->lock.unlock();
    // The result is 1 when the page was written and 0 when it was clean; the failure test below
    // gets a negative value.
    EXPECT_EQ(pcache_writeback_page(PCACHE_SYNC, pc, p), 1);
    EXPECT_EQ(pc->dirty_cnt, 0u);
    EXPECT_EQ(pcache_writeback_page(PCACHE_SYNC, pc, p), 0) << "clean: nothing to do";
    char c = 0;
    ASSERT_EQ(file_io_pread(f, &c, 262144, 1), 0);
    EXPECT_EQ(c, 'Z');

    // A dirty page goes out when its file is released; the cache then forgets the file.
    p->lock.lock();
    p->data[1] = 'Y';
    pcache_mark_dirty(pc, p);
    pcache_freepg(pc, p);
    p->lock.unlock();
    EXPECT_EQ(pcache_release_file(pc, f), 1);
    EXPECT_EQ(f->page_count, 0u);
    EXPECT_EQ(pcache_lookup(pc, f, 262144, 0), nullptr);
    ASSERT_EQ(file_io_pread(f, &c, 262145, 1), 0);
    EXPECT_EQ(c, 'Y');
}

// Fails the way the system call does, with errno set and -1 returned, so that the error mapping
// under test sees a real errno value.
ssize_t full_disk(int, const void *, size_t, off_t) {
    errno = ENOSPC;
    return -1;
}
ssize_t broken_disk(int, const void *, size_t, off_t) {
    errno = EIO;
    return -1;
}

TEST_F(PcacheTest, FailedLocalWriteIsRecordedOnTheFile) {
    make(2, 1);
    struct {
        file_io_pwrite_fn fn;
        int want;
    } cases[] = {{full_disk, FILE_ERR_NOSPC}, {broken_disk, FILE_ERR_AIO}};
    for (auto &c : cases) {
        // Cleared for each case, so that the second one is not judged by the error the first one
        // left.
        f->recorded_error = 0;
        pcache_entry_t *p = pcache_read_page(pc, f, 0);
        ASSERT_NE(p, nullptr);
        pcache_add_data(p, 0, 10);
        pcache_mark_dirty(pc, p);
        pcache_freepg(pc, p);
        p->lock.unlock();
        // The replacement stays in place for this one write only. It is removed before the checks,
        // so the next case and TearDown use the real call again.
        file_io_set_pwrite_for_test(c.fn);
        int rc = pcache_writeback_page(PCACHE_SYNC, pc, p);
        file_io_set_pwrite_for_test(nullptr);
        EXPECT_LT(rc, 0);
        EXPECT_EQ(f->recorded_error.load(), c.want);
        EXPECT_TRUE(p->state.load() & PCACHE_ERROR);
        EXPECT_EQ(pc->dirty_cnt, 0u) << "a failed page is marked clean";
    }
}

// Releasing a file does not wait for users of its pages: the page loses its file at once but
// becomes free only with its last reference.
TEST_F(PcacheTest, ReferencedPageOfAReleasedFileReturnsWhenLetGo) {
    make(1, 1);
    pcache_entry_t *p = take(f, 0);
    ASSERT_NE(p, nullptr);
    // Returns 0 because the page is clean and nothing has to be written.
    EXPECT_EQ(pcache_release_file(pc, f), 0);
    EXPECT_EQ(pc->free_cnt, 0u) << "still referenced by its user";
    release(p);
    EXPECT_EQ(pc->free_cnt, 1u);
    EXPECT_EQ(pc->hashed_cnt, 0u);
    // With a single page in the cache, this read succeeds only because the let-go page is usable
    // again.
    pcache_entry_t *q = take(g, 0);
    EXPECT_EQ(q, p);
    release(q);
}

} // namespace
