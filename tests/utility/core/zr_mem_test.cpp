// The memory front end: budget accounting with the 16-byte header and the 64-bit budget, the
// hard state for sizes that do not fit, the out-of-memory protocol ending in the raise, and
// aligned blocks.
#include "utility/core/zr_mem.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A bank of its own under a budget of the test's choosing; restores both afterwards.
class ZrMem : public ::testing::Test {
protected:
    // The new bank is not made current here: a test that uses the plain calls, which work on the
    // current bank, has to set it itself.
    void SetUp() override {
        saved_budget = zr_mem_get_budget();
        saved_bank = zr_mem_get_bank();
        zr_mem_bank_initialise(&bank, "test");
    }
    // The saved bank becomes current again before the test's bank is finalised, so the front end
    // is not left pointing at a finalised bank.
    void TearDown() override {
        zr_mem_set_bank(saved_bank);
        zr_mem_set_budget(saved_budget);
        zr_mem_bank_finalise(&bank);
    }
    // Frees a block taken from the test bank (the front end takes it off the current bank).
    void release(void *block) {
        // The budget table allocates from the bank by name without making it current, so the free
        // has to switch banks and then switch back.
        zr_mem_bank_t *was = zr_mem_get_bank();
        zr_mem_set_bank(&bank);
        zr_mem_free(block);
        zr_mem_set_bank(was);
    }

    zr_mem_bank_t bank;
    uint64_t saved_budget = 0;
    zr_mem_bank_t *saved_bank = nullptr;
};

TEST_F(ZrMem, BudgetCountsTheHeaderAndComparesAll64Bits) {
    struct row {
        uint64_t budget;
        uint32_t n;
        bool granted;
        uint32_t state;
    };
    // With the header, 984 costs exactly 1000 and is granted, while 985 costs 1001. The sizes 992
    // and 1000 would pass if a smaller header or none were counted. A size of 0 still costs 16 and
    // gives a real block. 0xFFFFFFEF plus 16 is 0xFFFFFFFF, the last total that fits in 32 bits,
    // so it is only over budget; 0xFFFFFFF0 would wrap to 0.
    const row rows[] = {
        {1000, 984, true, ZR_MEM_STATE_GRANTED},
        {1000, 985, false, ZR_MEM_STATE_OVER_BUDGET},
        {1000, 992, false, ZR_MEM_STATE_OVER_BUDGET},
        {1000, 1000, false, ZR_MEM_STATE_OVER_BUDGET},
        {16, 0, true, ZR_MEM_STATE_GRANTED},
        // Only the low 32 bits of this budget are 1000: the whole budget counts.
        {0x100000000ull + 1000, 5000, true, ZR_MEM_STATE_GRANTED},
        // A size that cannot carry its header is refused hard, within the budget or not.
        {1000, 0xFFFFFFEF, false, ZR_MEM_STATE_OVER_BUDGET},
        {1000, 0xFFFFFFF0, false, ZR_MEM_STATE_REFUSED},
        {ZR_MEM_NO_BUDGET, 0xFFFFFFF0, false, ZR_MEM_STATE_REFUSED},
        {ZR_MEM_NO_BUDGET, 0xFFFFFFFF, false, ZR_MEM_STATE_REFUSED},
    };
    for (const row &r : rows) {
        zr_mem_set_budget(r.budget);
        void *block = zr_mem_bank_try_alloc(&bank, r.n);
        EXPECT_EQ(block != nullptr, r.granted) << r.budget << " " << r.n;
        EXPECT_EQ(zr_mem_bank_get_state(&bank), r.state) << r.budget << " " << r.n;
        // A refused request must leave nothing counted. The 64-bit constant keeps the sum from
        // wrapping at 32 bits.
        EXPECT_EQ(zr_mem_bank_get_allocated(&bank), r.granted ? r.n + 16ull : 0) << r.n;
        if (block != nullptr) {
            EXPECT_EQ(zr_mem_block_total(block), r.n + 16ull);
            release(block);
        }
        // The bank has to be empty after each row, because the next budget is compared with all
        // that the bank holds.
        EXPECT_TRUE(zr_mem_bank_is_empty(&bank));
    }
}

TEST_F(ZrMem, ResizeCountsTheOldBlockUntilTheNewOneIsGranted) {
    zr_mem_set_bank(&bank);
    // A budget of 300 has room for the new block of 216 alone, but not beside the old one of 116,
    // so the refusal below shows that both are counted.
    zr_mem_set_budget(300);
    void *block = zr_mem_try_alloc(100);
    ASSERT_NE(block, nullptr);
    memset(block, 0x5A, 100);
    void *before = block;
    EXPECT_EQ(zr_mem_try_realloc(&block, 200), 0); // 116 + 216 > 300
    EXPECT_EQ(block, before);
    EXPECT_EQ(zr_mem_bank_get_state(&bank), ZR_MEM_STATE_OVER_BUDGET);
    EXPECT_EQ(zr_mem_bank_get_allocated(&bank), 116u);

    // 116 + 216 is exactly 332, the smallest budget that lets this resize through.
    zr_mem_set_budget(332);
    ASSERT_EQ(zr_mem_try_realloc(&block, 200), 1);
    EXPECT_EQ(zr_mem_bank_get_allocated(&bank), 216u);
    // The peak keeps the moment when both blocks were counted, though the allocated total has
    // already dropped to the new block alone.
    EXPECT_EQ(zr_mem_bank_get_peak(&bank), 332u);
    EXPECT_EQ(static_cast<unsigned char *>(block)[99], 0x5A);
    EXPECT_EQ(zr_mem_try_realloc(&block, 200), 1); // same size: nothing changes
    // The hard refusal leaves the block valid as well, which is why it can still be freed below.
    EXPECT_EQ(zr_mem_try_realloc(&block, 0xFFFFFFF0), 0);
    EXPECT_EQ(zr_mem_bank_get_state(&bank), ZR_MEM_STATE_REFUSED);
    zr_mem_free(block);
    EXPECT_TRUE(zr_mem_bank_is_empty(&bank));

    void *fresh = nullptr; // a NULL block pointer is allocated
    ASSERT_EQ(zr_mem_try_realloc(&fresh, 10), 1);
    zr_mem_free(fresh);
    zr_mem_free(nullptr);
    EXPECT_TRUE(zr_mem_bank_is_empty(&bank));
}

TEST_F(ZrMem, BlocksAre16ByteAligned) {
    zr_mem_set_bank(&bank);
    std::vector<void *> blocks;
    // Steps of 7 pass through every remainder modulo 16, so sizes on and off the alignment are
    // both tried.
    for (uint32_t n = 0; n < 300; n += 7) {
        void *block = zr_mem_alloc(n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << n;
        // n * 3 + 1 differs from n for every n, so this is always a real resize and not the case
        // where the size stays the same.
        ASSERT_EQ(zr_mem_realloc(&block, n * 3 + 1), 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << n;
        // The blocks stay allocated until the loop ends, so later requests cannot simply be given
        // the same addresses again.
        blocks.push_back(block);
    }
    for (void *block : blocks)
        zr_mem_free(block);
    EXPECT_TRUE(zr_mem_bank_is_empty(&bank));
}

// Records what the handler was called with and scripts what it answers.
struct protocol_log {
    std::vector<uint32_t> codes;
    std::vector<uint64_t> requests;
    std::vector<int32_t> answers; // answers to the reclaim calls, in order; then 0
    void *cache = nullptr;        // freed by a reclaim call when set
};
// The handler's parameters have no place for test data, so it finds its log here. It does not
// check for null: a test must set this before any request that can reach the handler.
protocol_log *active_log = nullptr;

int32_t logging_handler(uint32_t code, zr_mem_bank_t *bank, uint32_t, uint64_t request) {
    active_log->codes.push_back(code);
    active_log->requests.push_back(request);
    if (code != ZR_MEM_RECLAIM)
        return 0;
    if (active_log->cache != nullptr) {
        // The free goes to the current bank, so the test must have made its own bank current.
        // Clearing the pointer afterwards keeps a second reclaim call from freeing the block
        // twice.
        zr_mem_free(active_log->cache);
        active_log->cache = nullptr;
        return 1;
    }
    // The code of this call is already in the list, so the first reclaim reads answer 0. The index
    // holds only while the list has nothing but reclaims, so a test clears the codes before a
    // second run.
    size_t reclaims = active_log->codes.size() - 1;
    return reclaims < active_log->answers.size() ? active_log->answers[reclaims] : 0;
}

TEST_F(ZrMem, ExhaustionAfterTheProtocolLeavesThroughTheRaise) {
    protocol_log log;
    // A non-zero answer makes the front end try again and, if that fails, ask again, even when
    // nothing was freed. Two such answers and a 0 give three reclaim calls, then the notice of
    // exhaustion, then the raise.
    log.answers = {1, 1, 0};
    active_log = &log;
    zr_mem_set_emergency_handler(&bank, logging_handler);
    zr_mem_set_bank(&bank);
    zr_mem_set_budget(100);
    try {
        zr_mem_alloc(200);
        FAIL() << "no raise";
    } catch (const zr_raise_t &raised) {
        EXPECT_EQ(raised.text(), zr_raise_out_of_memory_text);
        EXPECT_EQ(raised.code(), 10008u);
    }
    const std::vector<uint32_t> expected = {ZR_MEM_RECLAIM, ZR_MEM_RECLAIM, ZR_MEM_RECLAIM,
                                            ZR_MEM_EXHAUSTED};
    EXPECT_EQ(log.codes, expected);
    // The handler is told the size with its header: 200 + 16.
    EXPECT_EQ(log.requests.front(), 216u);
    EXPECT_TRUE(zr_mem_bank_is_empty(&bank));

    // The resize runs the same protocol and leaves the block as it was.
    zr_mem_set_budget(1000);
    void *block = zr_mem_alloc(10);
    void *before = block;
    log.codes.clear();
    log.answers = {0};
    EXPECT_THROW(zr_mem_realloc(&block, 2000), zr_raise_t);
    EXPECT_EQ(block, before);
    // One reclaim answered with 0 and one notice of exhaustion.
    EXPECT_EQ(log.codes.size(), 2u);
    zr_mem_free(block);
    active_log = nullptr;
}

TEST_F(ZrMem, ReclaimThatFreesMemoryLetsTheRequestThrough) {
    protocol_log log;
    active_log = &log;
    zr_mem_set_emergency_handler(&bank, logging_handler);
    zr_mem_set_bank(&bank);
    zr_mem_set_budget(600);
    // The cache counts 416 of the 600. The next request needs 316, which makes 732, so it passes
    // only once the handler has freed the cache. The single reclaim code shows that exhaustion was
    // not reached.
    log.cache = zr_mem_alloc(400);
    void *block = zr_mem_alloc(300);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(log.codes, std::vector<uint32_t>{ZR_MEM_RECLAIM});
    zr_mem_free(block);
    active_log = nullptr;
}

// A handler that allocates while reclaiming meets a refusal of its own: that request raises at
// once instead of entering the handler again, and the outer request goes on with its protocol.
TEST_F(ZrMem, HandlerThatAllocatesIsNotEnteredAgain) {
    // Static variables can be used without a capture, which lets the lambda serve as a plain
    // handler function. They outlive the test, so they are reset for a repeated run.
    static int reclaims, exhausted, inner_raises;
    reclaims = exhausted = inner_raises = 0;
    zr_mem_set_emergency_handler(&bank, [](uint32_t code, zr_mem_bank_t *, uint32_t, uint64_t) {
        if (code == ZR_MEM_EXHAUSTED) {
            ++exhausted;
            return 0;
        }
        ++reclaims;
        try {
            // 516 is over the budget of 100, so this raises; the catch keeps the raise from
            // leaving the handler and cutting off the outer request.
            zr_mem_free(zr_mem_alloc(500));
        } catch (const zr_raise_t &) {
            ++inner_raises;
        }
        return 0;
    });
    zr_mem_set_bank(&bank);
    zr_mem_set_budget(100);
    EXPECT_THROW(zr_mem_alloc(200), zr_raise_t);
    EXPECT_EQ(reclaims, 1);
    EXPECT_EQ(inner_raises, 1);
    EXPECT_EQ(exhausted, 1);
    EXPECT_TRUE(zr_mem_bank_is_empty(&bank));
}

TEST_F(ZrMem, BankWithoutHandlerRaisesAtOnceAndTakesOneHandlerOnly) {
    zr_mem_set_bank(&bank);
    // With a budget of 0 even one byte is refused, as it costs 17.
    zr_mem_set_budget(0);
    EXPECT_THROW(zr_mem_alloc_marked(1), zr_raise_t);
    EXPECT_EQ(zr_mem_try_alloc_marked(1), nullptr);
    zr_mem_set_budget(ZR_MEM_NO_BUDGET);

    zr_test::assert_capture capture;
    zr_mem_set_emergency_handler(&bank, logging_handler);
    zr_mem_set_emergency_handler(&bank,
                                 [](uint32_t, zr_mem_bank_t *, uint32_t, uint64_t) { return 0; });
    EXPECT_EQ(capture.only(), "Emergency function stack not supported!");
}

TEST_F(ZrMem, AlignedBlocksKeepAlignmentSizeAndContents) {
    zr_mem_set_bank(&bank);
    for (uint32_t shift = 1; shift <= 20; ++shift) {
        uint32_t alignment = 1u << shift;
        for (uint32_t n : {0u, 1u, 100u, 5000u}) {
            auto *block = static_cast<unsigned char *>(zr_mem_aligned_alloc(n, alignment));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
            EXPECT_EQ(zr_mem_aligned_size(block), n);
            for (uint32_t i = 0; i < n; ++i)
                block[i] = static_cast<unsigned char>(i * 7);
            // Both sizes are worked out from the first n, before the loop body changes it: 100
            // gives 3100 and then 50.
            for (uint32_t m : {n + 3000, n / 2}) {
                void *moved = block;
                zr_mem_aligned_realloc(&moved, m);
                block = static_cast<unsigned char *>(moved);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
                EXPECT_EQ(zr_mem_aligned_size(block), m);
                for (uint32_t i = 0; i < (m < n ? m : n); ++i)
                    ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7)) << alignment << " " << i;
                // From here on n is the number of leading bytes that still carry the pattern.
                // Growing adds bytes of unknown content, and shrinking cuts the pattern short.
                n = m < n ? m : n;
            }
            zr_mem_aligned_free(block);
        }
    }
    EXPECT_TRUE(zr_mem_bank_is_empty(&bank));
    EXPECT_EQ(zr_mem_aligned_request_size(77, 64), 77u);
}

TEST_F(ZrMem, AlignedMisuseAndRefusal) {
    zr_mem_set_bank(&bank);
    zr_test::assert_capture capture;
    // Besides values that are not powers of two, 1 is refused, and so is 2 to the 21st, one step
    // above the largest alignment used in the test before.
    for (uint32_t alignment : {0u, 1u, 3u, 48u, 1u << 21}) {
        capture.clear();
        EXPECT_EQ(zr_mem_aligned_try_alloc(8, alignment), nullptr);
        EXPECT_EQ(capture.only(), "Invalid alignment.") << alignment;
    }
    capture.clear();
    void *plain = zr_mem_alloc(64);
    memset(plain, 0, 64);
    // The pointer lies inside a live, zeroed block, so the bytes around it are known. The refused
    // free must leave that block intact, since it is freed properly next.
    void *inside = static_cast<char *>(plain) + 32;
    zr_mem_aligned_free(inside);
    EXPECT_EQ(capture.only(), "Not an aligned memory block.");
    zr_mem_free(plain);

    zr_mem_set_budget(200);
    EXPECT_EQ(zr_mem_aligned_try_alloc_marked(100, 128), nullptr); // 100 + 128 + 16 + 16
    void *block = zr_mem_aligned_try_alloc(40, 64);
    ASSERT_NE(block, nullptr);
    void *before = block;
    // The new size alone, 150 + 64 + 32 = 246, is over the budget of 200, while the first block
    // took 136.
    EXPECT_EQ(zr_mem_aligned_try_realloc(&block, 150), 0);
    EXPECT_EQ(block, before);
    EXPECT_EQ(zr_mem_aligned_size(block), 40u);
    EXPECT_THROW(zr_mem_aligned_alloc_marked(1000, 16), zr_raise_t);
    zr_mem_aligned_free(block);
    EXPECT_TRUE(zr_mem_bank_is_empty(&bank));
}

} // namespace
