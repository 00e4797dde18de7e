// The read-ahead cache and the write-behind buffer against a recording fill and flush: which
// blocks reach the image, and what the caller gets back.
#include "lib/stspiKorvane/pgnvfst_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives a read cache and a write buffer, both with 16-byte blocks, through callbacks that log the
// calls they get. The read side copies from a 40-byte image and the write side collects flushed
// bytes, so a test can compare those calls with the caller's result. A callback finds its log
// through a heap cell passed as context, and the Image or Sink behind that cell must outlive the
// cache.
constexpr uint64_t SIZE = 16;

// An image of 40 bytes: byte i is 'a' + i % 26. Each fill is recorded as (offset, length).
struct Image {
    std::string bytes;
    std::vector<std::pair<uint64_t, uint64_t>> fills;
    sts_t fail = STS_OK;
    bool scribble_on_failure = false;
    Image() {
        for (int i = 0; i < 40; i++)
            bytes += char('a' + i % 26);
    }
};

// Reading past the image is a success with a short count: 16 bytes asked for at 36 give 4, and at
// 40 give 0.
sts_t fill(uint8_t *dest, uint64_t offset, uint64_t length, void *context, uint64_t *read) {
    Image *im = *static_cast<Image **>(context);
    im->fills.emplace_back(offset, length);
    *read = 0;
    if (im->fail != STS_OK) {
        if (im->scribble_on_failure)
            std::memset(dest, '#', length);
        return im->fail;
    }
    // The offset is tested first because the subtraction is unsigned: 40 - 41 would wrap to a huge
    // length.
    const uint64_t n = offset >= im->bytes.size() ? 0 : std::min(length, im->bytes.size() - offset);
    std::memcpy(dest, im->bytes.data() + offset, n);
    *read = n;
    return STS_OK;
}

void *cell(void *p) {
    void **c = static_cast<void **>(std::malloc(sizeof(void *)));
    *c = p;
    return c;
}

// count is what the checked read reports, which may be less than length while rc is still STS_OK.
struct ReadCase {
    const char *name;
    std::vector<std::pair<uint64_t, uint64_t>> reads; // the reads before the checked one
    uint64_t offset, length;
    sts_t rc;
    uint64_t count;
    std::vector<std::pair<uint64_t, uint64_t>> fills; // of the checked read
};

// A fill starts at the offset asked for, with no rounding to 16: after a read at 36, a read at 2
// fills 2 to 17. A read that runs out of block takes what is there and fills on: 10 bytes at 10
// are 6 from the block 0 to 15 and 4 from the fill at 16.
TEST(PgnReadAhead, ServesFromOneBlockAndRefillsBeyondIt) {
    const std::vector<ReadCase> cases = {
        {"a read of exactly the cache size goes through the cache",
         {},
         0,
         SIZE,
         STS_OK,
         SIZE,
         {{0, SIZE}}},
        {"a longer read bypasses it", {}, 3, SIZE + 1, STS_OK, SIZE + 1, {{3, SIZE + 1}}},
        {"a read inside the block needs no fill", {{0, 4}}, 4, 8, STS_OK, 8, {}},
        {"a read past the block returns its part, then refills at its end",
         {{0, 4}},
         10,
         10,
         STS_OK,
         10,
         {{16, SIZE}}},
        {"the image's end: a fill of 0 bytes stops the read",
         {},
         36,
         8,
         STS_OK,
         4,
         {{36, SIZE}, {40, SIZE}}},
        {"after the end, a read at or beyond it answers 0 at once",
         {{36, 8}},
         41,
         4,
         STS_OK,
         0,
         {}},
        {"a read before the block resets the end and fills again",
         {{36, 8}},
         2,
         4,
         STS_OK,
         4,
         {{2, SIZE}}},
        {"a zero-length read is refused", {}, 0, 0, STS_ERR_INVALID_ARG, 0, {}},
    };
    for (const auto &c : cases) {
        Image im;
        pgn_read_ahead_cache_t *cache = nullptr;
        ASSERT_EQ(read_ahead_cache_init(&cache, SIZE, fill, cell(&im)), STS_OK);
        std::vector<uint8_t> out(64);
        uint64_t n = 0;
        for (auto [o, l] : c.reads)
            ASSERT_EQ(read_ahead_cache_read(cache, out.data(), o, l, &n), STS_OK) << c.name;
        // Drops the fills of the preparing reads, so that an empty list below means the checked
        // read caused none.
        im.fills.clear();
        EXPECT_EQ(read_ahead_cache_read(cache, out.data(), c.offset, c.length, &n), c.rc) << c.name;
        EXPECT_EQ(n, c.count) << c.name;
        // substr throws for a start beyond the string, as with offset 41 in 40 bytes, so an empty
        // result is compared with an empty string.
        EXPECT_EQ(std::string(out.begin(), out.begin() + n),
                  n ? im.bytes.substr(c.offset, n) : std::string())
            << c.name;
        EXPECT_EQ(im.fills, c.fills) << c.name;
        EXPECT_EQ(read_ahead_cache_destroy(cache), STS_OK);
    }
}

// The first read leaves bytes 0 to 15 in the block. The failing fill for offset 20 may write '#'
// over that memory, so a cache that still took its old block for valid could answer the read at 4
// with '#'.
TEST(PgnReadAhead, AFailedFillKeepsNothingItMayHaveOverwritten) {
    Image im;
    pgn_read_ahead_cache_t *cache = nullptr;
    ASSERT_EQ(read_ahead_cache_init(&cache, SIZE, fill, cell(&im)), STS_OK);
    std::vector<uint8_t> out(SIZE);
    uint64_t n = 0;
    ASSERT_EQ(read_ahead_cache_read(cache, out.data(), 0, 4, &n), STS_OK);
    im.fail = STS_ERR_SOCKET;
    im.scribble_on_failure = true;
    EXPECT_EQ(read_ahead_cache_read(cache, out.data(), 20, 4, &n), STS_ERR_SOCKET);
    im.fail = STS_OK;
    im.fills.clear();
    ASSERT_EQ(read_ahead_cache_read(cache, out.data(), 4, 8, &n), STS_OK);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 8), im.bytes.substr(4, 8));
    EXPECT_EQ(im.fills.size(), 1u) << "the block is read again, not served from the scribble";
    EXPECT_EQ(read_ahead_cache_destroy(cache), STS_OK);
    EXPECT_EQ(read_ahead_cache_read(nullptr, out.data(), 0, 1, &n), STS_ERR_INVALID_ARG);
    EXPECT_EQ(read_ahead_cache_destroy(nullptr), STS_ERR_INVALID_ARG);
    EXPECT_EQ(read_ahead_cache_init(&cache, 0, fill, cell(&im)), STS_ERR_INVALID_ARG);
    // The handle still held the destroyed cache's address, so this shows that the refused init
    // cleared it.
    EXPECT_EQ(cache, nullptr);
}

struct Sink {
    std::vector<std::pair<uint64_t, std::string>> flushes;
    sts_t fail = STS_OK;
};

// A failed flush records nothing, so flushes lists just the bytes that were accepted.
sts_t flush(const uint8_t *source, uint64_t offset, uint64_t length, void *context) {
    Sink *s = *static_cast<Sink **>(context);
    if (s->fail != STS_OK)
        return s->fail;
    s->flushes.emplace_back(offset, std::string(reinterpret_cast<const char *>(source), length));
    return STS_OK;
}

TEST(PgnWriteBehind, PassesContiguousWritesOnInBlocksOfItsSize) {
    struct W {
        uint64_t offset;
        std::string data;
    };
    struct Case {
        const char *name;
        std::vector<W> writes;
        std::vector<std::pair<uint64_t, std::string>> flushes;
        uint64_t left; // bytes still buffered
    };
    const std::string A(SIZE, 'A'), B12(12, 'B'), C8(8, 'C');
    const std::vector<Case> cases = {
        {"exactly the size into an empty buffer is flushed at once", {{0, A}}, {{0, A}}, 0},
        {"12 buffered and 8 more: one full block out, 4 kept",
         {{0, B12}, {12, C8}},
         {{0, B12 + C8.substr(0, 4)}},
         4},
        {"a write at a new offset first sends the buffered bytes at their own offset",
         {{0, "abc"}, {100, "xyz"}},
         {{0, "abc"}},
         3},
        {"a write larger than the buffer flushes, then goes straight through",
         {{0, "abc"}, {3, A + "!"}},
         {{0, "abc"}, {3, A + "!"}},
         0},
    };
    for (const auto &c : cases) {
        Sink sink;
        pgn_write_behind_cache_t *cache = nullptr;
        ASSERT_EQ(write_behind_cache_init(&cache, SIZE, flush, cell(&sink)), STS_OK);
        for (const auto &w : c.writes)
            ASSERT_EQ(write_behind_cache_write(cache,
                                               reinterpret_cast<const uint8_t *>(w.data.data()),
                                               w.offset, w.data.size()),
                      STS_OK)
                << c.name;
        // Compared before destroy, so nothing sent at teardown can be counted.
        EXPECT_EQ(sink.flushes, c.flushes) << c.name;
        EXPECT_EQ(cache->fill, c.left) << c.name;
        EXPECT_EQ(write_behind_cache_destroy(cache), STS_OK);
    }
}

// The 10 bytes for offset 50 must survive two failures: the direct flush, and the write at 0,
// which does not continue at 60 and so needs the buffer emptied first. That write's 3 bytes are
// not kept, as the later flush holds the original 10 alone.
TEST(PgnWriteBehind, AFailedFlushKeepsTheBytesForTheNextOne) {
    Sink sink;
    pgn_write_behind_cache_t *cache = nullptr;
    ASSERT_EQ(write_behind_cache_init(&cache, SIZE, flush, cell(&sink)), STS_OK);
    const uint8_t data[] = "0123456789";
    ASSERT_EQ(write_behind_cache_write(cache, data, 50, 10), STS_OK);
    sink.fail = STS_ERR_NO_SPACE;
    EXPECT_EQ(write_behind_cache_flush(cache), STS_ERR_NO_SPACE);
    EXPECT_EQ(write_behind_cache_write(cache, data, 0, 3), STS_ERR_NO_SPACE)
        << "a write elsewhere must send the buffered bytes first";
    sink.fail = STS_OK;
    EXPECT_EQ(write_behind_cache_flush(cache), STS_OK);
    ASSERT_EQ(sink.flushes.size(), 1u);
    EXPECT_EQ(sink.flushes[0], std::make_pair(uint64_t(50), std::string("0123456789")));
    EXPECT_EQ(write_behind_cache_flush(cache), STS_OK) << "nothing left: no flush";
    EXPECT_EQ(sink.flushes.size(), 1u);
    // The buffer is empty here, so 17 bytes are refused for exceeding the block size itself, not
    // for lack of room left.
    EXPECT_EQ(write_behind_cache_append(cache, data, SIZE + 1), STS_ERR_INVALID_ARG);
    EXPECT_EQ(write_behind_cache_append(cache, nullptr, 1), STS_ERR_INVALID_ARG);
    EXPECT_EQ(write_behind_cache_destroy(cache), STS_OK);
    EXPECT_EQ(write_behind_cache_flush(nullptr), STS_ERR_INVALID_ARG);
}

} // namespace
