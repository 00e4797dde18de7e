// The memory package: reserve block, budget, the main handler's reclaim warnings and
// forwarding, and the final report that precedes the raise.
#include "utility/core/zr_usebanks.h"

#include "utility/core/zr_mem_huge.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives the memory package through refusals, reserve changes, misuse and its stop. The fixture
// starts it with a 65536-byte reserve and no budget, and stops it unless the test already did.
// Byte counts are checked against a figure read at the start of the test, with 16 bytes of header
// per block, so the reserve counts as 65552. The budget and the handler act on the zr_mem front
// end too, which is how a plain zr_mem_alloc comes to be refused.
class ZrUsebanks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(zr_usebanks_initialise(65536, ZR_MEM_NO_BUDGET)); }
    void TearDown() override {
        // Some tests stop the package themselves, and a second stop would raise an assertion
        // report with no capture alive.
        if (zr_usebanks_is_initialised())
            zr_usebanks_finalise();
    }
};

int reclaim_calls = 0;
// Answers 1 to the first two reclaim calls, so the request is tried again, and 0 to the third,
// which gives it up.
int32_t answers_one_twice(uint32_t code, zr_mem_bank_t *, uint32_t, uint64_t) {
    if (code == ZR_MEM_RECLAIM)
        return ++reclaim_calls <= 2 ? 1 : 0;
    return 0;
}

TEST_F(ZrUsebanks, RefusedRequestIsReportedThenRaised) {
    EXPECT_EQ(zr_mem_get_bank(), zr_mem_base_bank());
    uint64_t held = zr_usebanks_get_allocated();
    EXPECT_GE(held, 65536u + 16);
    zr_usebanks_set_handler(answers_one_twice);
    // Leaves room for 100 more bytes, far below the 4016 that the request needs.
    zr_usebanks_set_budget(held + 100);
    EXPECT_EQ(zr_usebanks_get_budget(), held + 100);

    zr_test::event_capture events;
    reclaim_calls = 0;
    EXPECT_THROW(zr_mem_alloc(4000), zr_raise_t);
    zr_usebanks_set_budget(ZR_MEM_NO_BUDGET);
    // Two retries and the final refusal.
    EXPECT_EQ(reclaim_calls, 3);

    std::vector<zr_test::event> all = events.all();
    // One warning for each of the three reclaim calls, then the final error.
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].level, ZR_EVENT_LEVEL_WARNING);
        EXPECT_EQ(all[i].source, "Vollerand");
        EXPECT_EQ(all[i].text,
                  "Memory handler reclaiming memory. Reason: soft. Requested: 4000 bytes.");
    }
    // rfind with position 0 can match only at the start, so this tests a prefix; the byte figures
    // after it vary.
    EXPECT_EQ(all[3].level, ZR_EVENT_LEVEL_ERROR);
    EXPECT_EQ(all[3].text.rfind("Out of memory.\nThe application ran into its self-imposed "
                                "memory limit.\nBytes allocated (malloc)  = ",
                                0),
              0u)
        << all[3].text;
    // The request with its header, 4000 + 16, whereas the warnings quote the caller's 4000.
    EXPECT_NE(all[3].text.find("Bytes in failed request   = 4016.\n"), std::string::npos);
    // The reserve was given up for the report.
    EXPECT_EQ(zr_usebanks_get_allocated(), held - 65536 - 16);
    // The state still tells of the refusal although the budget has been lifted since.
    EXPECT_EQ(zr_usebanks_get_state(), ZR_MEM_STATE_OVER_BUDGET);
    EXPECT_TRUE(zr_usebanks_reserve_allocate());
    EXPECT_EQ(zr_usebanks_get_allocated(), held);
}

TEST_F(ZrUsebanks, StateTextsAndReserveSize) {
    // No request was refused since the start, so there is no known limit to name.
    EXPECT_STREQ(zr_usebanks_state_text(),
                 "The application ran into an unknown memory limit. Internal reference #7D4703D9.");
    uint64_t held = zr_usebanks_get_allocated();
    EXPECT_TRUE(zr_usebanks_set_reserve_size(65536));
    // Asking for the present size leaves the total as it was.
    EXPECT_EQ(zr_usebanks_get_allocated(), held);
    EXPECT_TRUE(zr_usebanks_set_reserve_size(0)); // a block of only its header
    EXPECT_EQ(zr_usebanks_get_allocated(), held - 65536);
    zr_usebanks_reserve_release();
    // Releasing the empty reserve gives back its last 16 bytes as well.
    EXPECT_EQ(zr_usebanks_get_allocated(), held - 65536 - 16);

    zr_test::assert_capture capture;
    EXPECT_TRUE(zr_usebanks_reserve_allocate());
    // The second call finds the block in place: it reports that, yet still answers true.
    EXPECT_TRUE(zr_usebanks_reserve_allocate());
    EXPECT_EQ(capture.only(), "Reserve block is present.");
    capture.clear();
    // Changes the limit in the front end alone, so the package's own figure no longer agrees when
    // it is next read.
    zr_mem_set_budget(1);
    zr_usebanks_get_budget();
    EXPECT_EQ(capture.only(), "Memory limit mismatch between usebanks and mem_thin.");
    // Lifts the 1-byte limit again before TearDown stops the package.
    zr_usebanks_set_budget(ZR_MEM_NO_BUDGET);
}

TEST_F(ZrUsebanks, MisuseOfTheStartedOrStoppedPackage) {
    zr_test::assert_capture capture;
    EXPECT_FALSE(zr_usebanks_initialise(0, 1));
    EXPECT_EQ(capture.only(), "This package is already initialised.");
    zr_usebanks_finalise();
    struct row {
        void (*call)();
        const char *message;
    };
    // The calls word their complaint differently, so each row carries its own text. The package is
    // stopped for all of them.
    const row rows[] = {
        {[] { zr_usebanks_get_allocated(); }, "Usebanks package is not initialized."},
        {[] { zr_usebanks_set_budget(5); }, "Usebanks package is not initialized."},
        {[] { zr_usebanks_set_reserve_size(5); }, "Usebanks package is not initialised."},
        {[] { zr_usebanks_reserve_allocate(); }, "Not init."},
        {[] { zr_usebanks_finalise(); }, "Usebanks package is not initialized."},
    };
    for (const row &r : rows) {
        capture.clear();
        r.call();
        EXPECT_EQ(capture.only(), r.message);
    }
    capture.clear();
    // The handler has no case for 12345, and it can be called while the package is stopped.
    zr_usebanks_memory_handler(12345, zr_mem_base_bank(), 1, 17);
    EXPECT_EQ(capture.only(), "Switch defaulted.");
}

TEST_F(ZrUsebanks, LeakIsReportedAtTheStop) {
    void *leak = zr_mem_alloc(100);
    zr_usebanks_reserve_release();
    zr_test::event_capture events;
    zr_usebanks_finalise();
    // Has to be read before the free below, which lowers the figure.
    uint64_t held = zr_mem_bank_get_allocated(zr_mem_base_bank()); // what the report saw
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.all()[0].text, "\nA memory leak was detected just before termination.\nThe "
                                    "memory bank still contains " +
                                        std::to_string(held) + " block(s).");
    zr_mem_free(leak); // the front end still works after the stop
}

} // namespace

namespace {

TEST_F(ZrUsebanks, HugePagesAreNotOfferedOnThisPlatform) {
    zr_test::assert_capture capture;
    // A size of 4096 is refused quietly; only the size 0 below is reported as misuse.
    EXPECT_EQ(zr_mem_huge_page_reserve(4096), nullptr);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(zr_mem_huge_page_reserve(0), nullptr);
    EXPECT_EQ(capture.only(), "Can't allocate 0 bytes.");
    EXPECT_EQ(zr_mem_huge_page_set_limit(0), nullptr); // nothing is in use
    // Sizes come back unchanged, with no rounding up to a page.
    EXPECT_EQ(zr_mem_huge_page_request_size(77), 77u);
    EXPECT_FALSE(mb_hp_leak_dump());
    zr_usebanks_finalise(); // stops the module with the package
    // Drops the zero-byte report, so only() sees just the one made after the stop.
    capture.clear();
    EXPECT_EQ(zr_mem_huge_page_reserve(8), nullptr);
    EXPECT_EQ(capture.only(), "Not initialised.");
}

} // namespace
