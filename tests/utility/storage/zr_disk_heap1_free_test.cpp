// The disk heap's free space: the merging insertion, the choice of a run, growth, a full head
// list starting a new one, and released runs that wait for the next flush.
#include "tests/utility/storage/disk_heap_test_support.h"

#include "utility/core/zr_file_os.h"

#include <sys/stat.h>
#include <utility>

namespace {

using namespace dh_test;

constexpr uint32_t B = 84;

uint64_t block(uint64_t k) {
    return HEADER + k * B;
}

// The entries as (block number, blocks).
std::vector<std::pair<uint64_t, uint32_t>> runs(const zr_disk_heap1_free_list_t *list) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (uint32_t i = 0; i < zr_array_count(list->entries); ++i) {
        auto *r = static_cast<zr_disk_heap1_run_t *>(zr_array_get(list->entries, i));
        out.emplace_back((r->address - HEADER) / B, r->blocks);
    }
    return out;
}

void set_runs(zr_disk_heap1_free_list_t *list,
              const std::vector<std::pair<uint64_t, uint32_t>> &entries) {
    // The entries are put in directly, past the merging insertion, so the caller has to give them
    // in rising order and without overlap. Blocks that are left out belong to no list afterwards.
    zr_array_clear(list->entries);
    for (auto [k, n] : entries) {
        zr_disk_heap1_run_t r{block(k), n, 0};
        zr_array_append(list->entries, &r);
    }
}

using run_list = std::vector<std::pair<uint64_t, uint32_t>>;

TEST(ZrDiskHeap1Free, TheMergingInsertion) {
    struct row {
        const char *name;
        run_list before;
        uint64_t at;
        uint32_t blocks;
        uint32_t code; // 0: no error
        bool added;
        run_list after;
    };
    // A list of capacity 7 holds at most 6 entries.
    const row rows[] = {
        {"into an empty list", {}, 5, 2, 0, true, {{5, 2}}},
        {"beyond the last", {{1, 2}}, 4, 1, 0, true, {{1, 2}, {4, 1}}},
        {"in front of an entry", {{4, 2}}, 1, 1, 0, true, {{1, 1}, {4, 2}}},
        {"touching the next", {{4, 2}}, 2, 2, 0, true, {{2, 4}}},
        {"touching the previous", {{1, 2}}, 3, 2, 0, true, {{1, 4}}},
        {"touching both sides", {{1, 2}, {6, 2}}, 3, 3, 0, true, {{1, 7}}},
        {"overlapping the start of a run", {{4, 3}}, 3, 2, 121, false, {{4, 3}}},
        {"inside a run", {{4, 3}}, 5, 1, 121, false, {{4, 3}}},
        {"touching one, overlapping the next",
         {{1, 2}, {4, 2}},
         3,
         2,
         121,
         false,
         {{1, 2}, {4, 2}}},
        {"full: a new entry is refused",
         {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}},
         20,
         1,
         0,
         false,
         {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}}},
        {"full: a merge is taken",
         {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}},
         11,
         2,
         0,
         true,
         {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 3}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zr_disk_heap1_free_list_t *list = zr_disk_heap1_free_list_create(block(40), 2, B, 0);
        ASSERT_EQ(list->capacity, 7u);
        set_runs(list, r.before);
        // Starts as the opposite of what is expected, so the call has to set it, also when it
        // returns an error.
        bool added = !r.added;
        // A full list is not an error: the call returns none and reports the run as not added. A
        // run that touches an entry needs no new place, so block 11 still turns {10, 1} into {10,
        // 3}.
        zr_errstack_t *error = zr_disk_heap1_free_list_add(list, B, block(r.at), r.blocks, &added);
        if (r.code != 0) {
            EXPECT_TRUE(has_line(error, "Overlapping spans in disk heap free list."));
            EXPECT_ZR_CODE(error, r.code);
        } else {
            EXPECT_ZR_OK(error);
        }
        EXPECT_EQ(added, r.added);
        // After an error the list must be as it was. Blocks 3 and 4 touch the end of {1, 2} but
        // run into {4, 2}, so both neighbours have to be checked before either is changed.
        EXPECT_EQ(runs(list), r.after);
        zr_disk_heap1_free_list_destroy(list);
    }
}

TEST(ZrDiskHeap1Free, AnExactFitWinsElseTheFirstOfTheLargest) {
    struct row {
        run_list entries;
        uint64_t granted_at;
        run_list after;
    };
    // Five blocks are wanted. In the first row {15, 5} fits exactly, wins over the longer runs and
    // disappears. In the second nothing fits exactly, {6, 8} comes before the equally long {21,
    // 8}, and its front is cut off, which leaves {11, 3}.
    const row rows[] = {
        {{{2, 3}, {6, 8}, {15, 5}, {21, 8}}, 15, {{2, 3}, {6, 8}, {21, 8}}},
        {{{2, 3}, {6, 8}, {15, 4}, {21, 8}}, 6, {{2, 3}, {11, 3}, {15, 4}, {21, 8}}},
    };
    for (const row &r : rows) {
        heap_files files;
        files.create(B, 40, 2);
        zr_disk_heap1_t *heap = files.open();
        ASSERT_NE(heap, nullptr);
        set_runs(heap->head, r.entries);
        uint64_t at = 0;
        uint32_t granted = 0;
        ASSERT_ZR_OK(zr_disk_heap1_allocate(heap, nullptr, 5, &at, &granted));
        EXPECT_EQ(at, block(r.granted_at));
        EXPECT_EQ(granted, 5u);
        EXPECT_EQ(runs(heap->head), r.after);
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    }
}

TEST(ZrDiskHeap1Free, AnEmptyHeadWithoutAnOlderListGrowsTheFileByOneGrowth) {
    heap_files files;
    files.create(B, 8, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    uint64_t at = 0;
    uint32_t granted = 0;
    // Two of the 8 blocks hold the head list, so these 6 are all the free space there is.
    ASSERT_ZR_OK(zr_disk_heap1_allocate(heap, nullptr, 6, &at, &granted));
    EXPECT_EQ(granted, 6u);
    ASSERT_EQ(zr_array_count(heap->head->entries), 0u);
    uint64_t before = files.bytes().size();
    ASSERT_ZR_OK(zr_disk_heap1_allocate(heap, nullptr, 1, &at, &granted));
    // One block is wanted, but the file grows by a whole growth of 8. The grant is block 8, where
    // the old file ended, and blocks 9 to 15 become the free run.
    EXPECT_EQ(files.bytes().size(), before + 8 * B);
    EXPECT_EQ(zr_disk_heap1_get_size(heap), before + 8 * B);
    EXPECT_EQ(at, before);
    EXPECT_EQ(runs(heap->head), (run_list{{9, 7}}));
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Free, AFullHeadStillMergesAndStartsANewListForANewEntry) {
    heap_files files;
    files.create(B, 40, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    set_runs(heap->head, {{2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 1}}); // capacity 7
    // Block 13 touches {12, 1}, so the full head can take it at the flush without a new entry.
    ASSERT_ZR_OK(zr_disk_heap1_release(heap, nullptr, block(13), 1));
    ASSERT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
    EXPECT_EQ(heap->free_list_spans, 1u);
    EXPECT_EQ(runs(heap->head), (run_list{{2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 2}}));

    // Block 20 touches nothing and finds the head full. The new head list needs two blocks of its
    // own, and {12, 2}, just made by the merge, is the exact fit.
    ASSERT_ZR_OK(zr_disk_heap1_release(heap, nullptr, block(20), 1));
    ASSERT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
    // The new head took the exact fit of its two blocks from the old one.
    EXPECT_EQ(heap->free_list_spans, 2u);
    EXPECT_EQ(heap->free_list_head, block(12));
    EXPECT_EQ(heap->head->next, block(0));
    EXPECT_EQ(runs(heap->head), (run_list{{20, 1}}));
    ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));

    heap = files.open();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(runs(heap->head), (run_list{{20, 1}}));
    zr_disk_heap1_free_list_t *older = nullptr;
    ASSERT_ZR_OK(zr_disk_heap1_free_list_read(heap, nullptr, block(0), &older));
    // {12, 2} is gone from the stored older list as well, so its blocks are not free and in use at
    // once.
    EXPECT_EQ(runs(older), (run_list{{2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}}));
    zr_disk_heap1_free_list_destroy(older);
    // This passes although set_runs left blocks such as 3 and 5 in no list; with these arguments
    // verify does not ask for them.
    EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
    // The chain is walked no further than its count: a longer one is corrupt.
    heap->free_list_spans = 1;
    zr_errstack_t *error = zr_disk_heap1_verify_free_lists(heap, nullptr);
    EXPECT_TRUE(has_line(error, "Free list found does not equal free_list counter"));
    EXPECT_ZR_CODE(error, 121);
    // The true count goes back before the close, so that the heap is not closed with the wrong
    // one.
    heap->free_list_spans = 2;
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Free, ANewFileOfTheDefaultGrowthHoldsItsHeadListAndOneFreeRun) {
    heap_files files;
    files.create(4096, 0, 100);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    // A growth of 0 in the create call stands for the default of 2560 blocks. The head list takes
    // 100 of them, which leaves the run of 2460.
    EXPECT_EQ(heap->growth_blocks, 2560u);
    EXPECT_EQ(zr_disk_heap1_get_size(heap), HEADER + 2560ull * 4096);
    EXPECT_EQ(heap->free_list_head, HEADER);
    EXPECT_EQ(heap->head->span_blocks, 100u);
    ASSERT_EQ(zr_array_count(heap->head->entries), 1u);
    auto *r = static_cast<zr_disk_heap1_run_t *>(zr_array_get(heap->head->entries, 0));
    EXPECT_EQ(r->address, HEADER + 100ull * 4096);
    EXPECT_EQ(r->blocks, 2460u);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Free, ReleasedBlocksAreReusedOnlyAfterTheNextFlush) {
    heap_files files;
    files.create(B, 40, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    uint64_t first = store(heap, "one");
    ASSERT_ZR_OK(zr_disk_heap1_delete(heap, nullptr, first));
    EXPECT_EQ(zr_array_count(heap->pending), 1u);
    uint64_t second = store(heap, "two");
    EXPECT_NE(second, first) << "the deleted list's blocks wait for the flush";
    ASSERT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
    EXPECT_EQ(zr_array_count(heap->pending), 0u);
    // After the flush the freed block is a run of one, an exact fit, and so wins over the long run
    // behind it.
    EXPECT_EQ(store(heap, "3"), first); // one block, as "one" was
    EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

// Growth reserves its space by the file system's allocation call where there is one and writes
// zeros where there is none: the heap's files are the same bytes either way (what a reopen or a
// recovery reads in grown blocks that no list has reached yet is zeros), and the space of a
// grown file is taken on disk, not left as a hole that a later write could find full.
TEST(ZrDiskHeap1Free, GrowthByAllocationLeavesTheSameFileAsWrittenZeros) {
    const std::vector<uint32_t> lengths = {9000, 300, 5000, 40, 12000, 2000};
    std::string files_made[2];
    for (int with_call = 0; with_call < 2; ++with_call) {
        SCOPED_TRACE(with_call != 0 ? "allocation call" : "zeros written");
        // A copy of the system's table, so that the allocation call can be taken out for one pass
        // without changing the original.
        zr_file_os_t table = *zr_file_os_posix();
        if (with_call == 0)
            table.fallocate = nullptr;
        // The installed table is local to this pass, so the earlier one has to be put back before
        // the pass ends, and after the heap has been closed.
        const zr_file_os_t *before = zr_file_os_install(&table);
        heap_files files;
        files.create(512, 16, 2);
        zr_disk_heap1_t *heap = files.open();
        ASSERT_NE(heap, nullptr);
        std::vector<std::pair<uint64_t, std::string>> lists;
        for (size_t i = 0; i < lengths.size(); ++i) {
            std::string data(lengths[i], '\0');
            for (size_t k = 0; k < data.size(); ++k)
                data[k] = static_cast<char>('a' + (k * 7 + i) % 26);
            lists.emplace_back(store(heap, data), data);
            if (i == 2) { // freed space taken again by the later lists
                // The second list has 300 bytes and fits in one block, which carries 512 - 80 =
                // 432 in a first span. The flush makes that block free, and the 40 bytes stored
                // next need one block too.
                ASSERT_ZR_OK(zr_disk_heap1_delete(heap, nullptr, lists[1].first));
                lists.erase(lists.begin() + 1);
                ASSERT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
            }
        }
        const uint64_t size = zr_disk_heap1_get_size(heap);
        EXPECT_GT(size, HEADER + 3 * 16 * 512) << "the stores grew the heap several times";
        ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
        zr_file_os_install(before);

        struct stat record {};
        ASSERT_EQ(stat(files.path().c_str(), &record), 0);
        EXPECT_EQ(uint64_t(record.st_size), size);
        // st_blocks counts units of 512 bytes that are really taken on disk. A file with holes
        // would have the full st_size and yet fail here.
        EXPECT_GE(uint64_t(record.st_blocks) * 512, size - HEADER);
        heap = files.open();
        ASSERT_NE(heap, nullptr);
        EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
        for (const auto &[address, data] : lists)
            EXPECT_EQ(read_list(heap, address), data);
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
        files_made[with_call] = files.bytes();
    }
    // Compared as a plain truth value, so that a failure does not print both files in full.
    EXPECT_TRUE(files_made[0] == files_made[1]);
}

} // namespace
