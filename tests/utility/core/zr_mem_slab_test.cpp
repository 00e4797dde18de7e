// Slabs, frame caches and the huge pool: first-fit runs, freeing rules, the walk, frame counts
// per slab, empty-slab removal, the huge pool on a platform without huge pages.
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mem_huge.h"
#include "utility/core/zr_mem_slab.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

TEST(ZrMemSlab, FirstFitRunsAndFreeingWholeRuns) {
    std::vector<uint8_t> area(10 * 64);
    zr_mem_slab_t *slab = zr_mem_slab_create(area.data(), 10 * 64 + 5, 64);
    EXPECT_EQ(zr_mem_slab_frame_count(slab), 10u);
    uint8_t *a = static_cast<uint8_t *>(zr_mem_slab_allocate(slab, 3));
    uint8_t *b = static_cast<uint8_t *>(zr_mem_slab_allocate(slab, 2));
    EXPECT_EQ(a, area.data());
    EXPECT_EQ(b, area.data() + 3 * 64);
    zr_mem_slab_free(slab, a);
    uint8_t *c = static_cast<uint8_t *>(zr_mem_slab_allocate(slab, 4));
    EXPECT_EQ(c, area.data() + 5 * 64); // frames 5 to 8, not frame 0
    EXPECT_EQ(zr_mem_slab_allocated_count(slab), 6u);
    EXPECT_EQ(zr_mem_slab_allocate(slab, 4), nullptr);
    uint8_t *d = static_cast<uint8_t *>(zr_mem_slab_allocate_bytes(slab, 129)); // 3 frames
    EXPECT_EQ(d, area.data());

    // The walk visits every frame of every run.
    std::vector<size_t> walked;
    for (void *p = zr_mem_slab_next_allocated(slab, nullptr); p != nullptr;
         p = zr_mem_slab_next_allocated(slab, p))
        walked.push_back((static_cast<uint8_t *>(p) - area.data()) / 64);
    EXPECT_EQ(walked, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    zr_test::assert_capture capture;
    zr_mem_slab_free(slab, area.data() + 64); // inside a run, never its start
    EXPECT_EQ(capture.only(), "Frame not found.");
    capture.clear();
    zr_mem_slab_free(slab, a); // frame 0 began a run before: its bits are set again by d
    zr_mem_slab_free(slab, a);
    EXPECT_EQ(capture.only(), "Frame not allocated.");
    capture.clear();
    zr_mem_slab_free(slab, area.data() + 10 * 64 + 5);
    EXPECT_EQ(capture.only().rfind("Invalid slab frame: ", 0), 0u);
    capture.clear();
    zr_mem_slab_destroy(slab, nullptr);
    EXPECT_EQ(capture.only(), "Destroying slab with 6 allocated frame(s).");
}

TEST(ZrMemSlab, DestroyHandsTheAreaBackAndCreationRules) {
    std::vector<uint8_t> area(256);
    zr_mem_slab_t *slab = zr_mem_slab_create(area.data(), 256, 100);
    zr_mem_slab_free(slab, zr_mem_slab_allocate(slab, 2));
    zr_block_t block = {};
    zr_mem_slab_destroy(slab, &block);
    EXPECT_EQ(zr_block_get_address(&block), area.data());
    EXPECT_EQ(zr_block_get_length(&block), 256u);

    zr_test::assert_capture capture;
    EXPECT_EQ(zr_mem_slab_create(area.data(), 256, 0), nullptr);
    EXPECT_EQ(capture.only(), "Frame size 0.");
    capture.clear();
    EXPECT_EQ(zr_mem_slab_create(area.data(), 99, 100), nullptr);
    EXPECT_EQ(capture.only(), "Frame count invalid.");
}

TEST(ZrMemCache, FramesPerSlabEmptySlabsAndMisuse) {
    zr_mem_cache_t *cache = zr_mem_cache_create(16);
    alignas(16) uint8_t first[100], second[64];
    zr_mem_cache_add_slab(cache, first, sizeof first);
    EXPECT_EQ(zr_mem_cache_frame_count(cache), 6u);
    std::vector<void *> frames;
    for (int i = 0; i < 6; ++i)
        frames.push_back(zr_mem_cache_allocate(cache));
    EXPECT_EQ(frames[0], first);
    EXPECT_EQ(frames[5], first + 80);
    EXPECT_EQ(zr_mem_cache_allocate(cache), nullptr);
    zr_mem_cache_add_slab(cache, second, sizeof second);
    EXPECT_EQ(zr_mem_cache_allocate(cache), second);
    EXPECT_EQ(zr_mem_cache_allocated_count(cache), 7u);
    EXPECT_EQ(zr_mem_cache_free_count(cache), 3u);
    EXPECT_EQ(zr_mem_cache_memory_size(cache), 164u);
    EXPECT_EQ(zr_mem_cache_remove_empty_slab(cache), nullptr); // both in use

    zr_mem_cache_free(cache, frames[2]);
    EXPECT_EQ(zr_mem_cache_allocate(cache), second + 16); // the current slab still has room
    zr_mem_cache_free(cache, second);
    zr_mem_cache_free(cache, second + 16);
    EXPECT_EQ(zr_mem_cache_remove_empty_slab(cache), second);
    EXPECT_EQ(zr_mem_cache_slab_count(cache), 1u);
    EXPECT_EQ(zr_mem_cache_allocate(cache), frames[2]); // the first slab with a free frame

    zr_test::assert_capture capture;
    zr_mem_cache_add_slab(cache, first, sizeof first);
    EXPECT_EQ(capture.only(), "Slab already added.");
    capture.clear();
    zr_mem_cache_free(cache, second);
    EXPECT_EQ(capture.only().rfind("Invalid slab frame: ", 0), 0u);
    capture.clear();
    zr_mem_cache_free(cache, frames[0]);
    zr_mem_cache_free(cache, frames[0]);
    EXPECT_EQ(capture.only(), "Frame not allocated.");
    capture.clear();
    zr_mem_cache_destroy(cache);
    EXPECT_EQ(capture.only(), "Destroying cache with 1 allocated slab(s).");
    capture.clear();
    EXPECT_EQ(zr_mem_cache_create(sizeof(void *) - 1), nullptr);
    EXPECT_EQ(capture.only(), "Frame size is too small.");
}

// A frame handed out is all its user's: whatever it writes, the first word included (even a
// link into the slab or the cache's own mark), the frame goes back; a second free of it and an
// address between frames are still refused.
TEST(ZrMemCache, FramesInUseMayBeOverwrittenWhole) {
    zr_mem_cache_t *cache = zr_mem_cache_create(24);
    alignas(16) uint8_t area[24 * 4];
    zr_mem_cache_add_slab(cache, area, sizeof area);
    std::vector<uint8_t *> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(static_cast<uint8_t *>(zr_mem_cache_allocate(cache)));
    memset(frames[0], 0xFF, 24);
    memset(frames[1], 0, 24);
    memcpy(frames[2], &frames[3], sizeof frames[3]); // looks like a free-list link
    uint8_t *mark = area - 1;
    memcpy(frames[3], &mark, sizeof mark);
    zr_test::assert_capture capture;
    for (uint8_t *frame : frames)
        zr_mem_cache_free(cache, frame);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(zr_mem_cache_allocated_count(cache), 0u);

    // Every frame comes out again exactly once.
    std::vector<uint8_t *> again;
    while (auto *frame = static_cast<uint8_t *>(zr_mem_cache_allocate(cache)))
        again.push_back(frame);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, frames);

    zr_mem_cache_free(cache, again[1]);
    zr_mem_cache_free(cache, again[1]);
    EXPECT_EQ(capture.only(), "Frame not allocated.");
    capture.clear();
    zr_mem_cache_free(cache, again[2] + 8);
    EXPECT_EQ(capture.only().rfind("Invalid slab frame: ", 0), 0u);
    capture.clear();
    for (uint8_t *frame : {again[0], again[2], again[3]})
        zr_mem_cache_free(cache, frame);
    EXPECT_EQ(zr_mem_cache_remove_empty_slab(cache), area);
    zr_mem_cache_destroy(cache);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(ZrHugePool, WithoutHugePagesBuffersComeFromAlignedMemory) {
    ASSERT_TRUE(zr_mem_huge_page_initialise());
    ASSERT_TRUE(zr_huge_pool_initialise());
    EXPECT_EQ(zr_huge_pool_allocate(10), nullptr); // size 0: disabled
    void *buffer = zr_huge_pool_allocate_buffer(10);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
    zr_huge_pool_free(buffer);
    void *tried = zr_huge_pool_try_allocate_buffer(5000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tried) % 4096, 0u);
    zr_huge_pool_free(tried);

    // A pool that cannot be backed disables itself; a request above its size warns once.
    zr_test::event_capture events;
    zr_errstack_t *e = zr_huge_pool_set_size(8192);
    if (e != nullptr)
        zr_errstack_destroy(e);
    EXPECT_EQ(zr_huge_pool_allocate(10000), nullptr);
    EXPECT_EQ(zr_huge_pool_allocate(10000), nullptr);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.all()[0].level, 3u);
    EXPECT_NE(events.all()[0].text.find("Current allocation: 8192B, Requested allocation: 10000B."),
              std::string::npos);
    EXPECT_EQ(zr_huge_pool_allocate(100), nullptr);
    EXPECT_TRUE(zr_huge_pool_finalise());
    EXPECT_TRUE(zr_huge_pool_finalise()); // nothing left
    zr_mem_huge_page_finalise();
}

} // namespace
