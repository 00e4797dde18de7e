// Progress of long operations and their cancel test.
#include "engine/settings/vd_progress.h"

#include "tests/engine/settings/vd_test_support.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_miscsys.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns the observations for one test. It is declared before the progress that reports into it, and
// the tests destroy the progress first, so the progress never outlives its target.
struct observations {
    zr_observe_t *o = nullptr;
    observations() { EXPECT_ZR_OK(zr_observe_create(&o)); }
    ~observations() { zr_observe_destroy(o); }
};

// The termination flags are process-wide: each case leaves them clear.
struct cancel_flags {
    cancel_flags(bool soft, bool hard) { zr_miscsys_set_cancel_for_test(soft, hard); }
    ~cancel_flags() { zr_miscsys_set_cancel_for_test(false, false); }
};

TEST(VdProgress, TheCancelTest) {
    // Each row combines the observation's text with the two termination flags; lines is the
    // expected error text.
    struct row {
        const char *what;
        const char *value; // "Cancel Transaction", or NULL for none
        bool soft, hard;
        const char *lines; // NULL: not cancelled
    };
    // Only the exact text "TRUE" cancels; case and trailing blanks count. In the hard termination
    // row both causes are present, and the error must name the termination.
    const row rows[] = {
        {"TRUE cancels", "TRUE", false, false, "Transaction has been canceled."},
        {"lower case does not", "true", false, false, nullptr},
        {"a trailing blank does not", "TRUE ", false, false, nullptr},
        {"absent does not", nullptr, false, false, nullptr},
        {"a hard termination wins", "TRUE", false, true,
         "Internal reference #E398BDE2. | Hard terminating, operation cancelled."},
        {"a soft termination", "FALSE", true, false,
         "Internal reference #92D222CC. | Soft terminating, operation cancelled."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        observations obs;
        if (r.value != nullptr)
            zr_observe_update(obs.o, "Cancel Transaction", r.value, 0);
        zr_progress_t *p = vd_progress_create(nullptr, "Verifying", 10, obs.o);
        vd_progress_start(p);
        zr_errstack_t *error = nullptr;
        {
            // The inner block limits the flags to this one call, so they are clear again before
            // the result is checked.
            cancel_flags flags(r.soft, r.hard);
            error = vd_progress_update_check_cancel(p, 1, nullptr);
        }
        if (r.lines == nullptr) {
            EXPECT_ZR_OK(error);
        } else {
            EXPECT_EQ(zr_test::stack_lines(error), r.lines);
            // All three causes share the code 10017, so callers can recognise a cancel without
            // reading the text.
            EXPECT_ZR_CODE(error, 10017u);
        }
        vd_progress_destroy(p);
    }
    // Without observations only a termination cancels.
    zr_progress_t *p = vd_progress_create(nullptr, "Compacting", 10, nullptr);
    // With neither log nor observations the update still works and reports no cancel; the same
    // call under a soft termination does.
    EXPECT_ZR_OK(vd_progress_update_check_cancel(p, 1, nullptr));
    {
        cancel_flags flags(true, false);
        EXPECT_ZR_CODE(vd_progress_update_check_cancel(p, 2, nullptr), 10017u);
    }
    vd_progress_destroy(p);
}

TEST(VdProgress, PercentagesUpToTheFinish) {
    vd_test::log_capture log;
    observations obs;
    // The total starts at 0, as for an operation whose size is not known yet, and is set further
    // down.
    zr_progress_t *p = vd_progress_create_format(log.log(), 0, obs.o, "Rebuilding %s", "index");
    vd_progress_start(p);
    // Makes a report due at once. Without it the update could pass without reporting and the
    // percentage would not be there to check.
    p->next_report = 0;
    vd_progress_update(p, 5); // a total of 0 is 0 percent
    zr_observation_t entry;
    EXPECT_ZR_OK(zr_observe_refresh(obs.o));
    zr_observe_get(obs.o, "Percent Complete", 0, &entry);
    EXPECT_STREQ(entry.value, "0");
    vd_progress_set_total(p, 100);
    // Reset again, because the first report moved the next one into the future.
    p->next_report = 0;
    // 500 of 100 would be 500 percent. The cap at 99 keeps 100 for a finished operation.
    vd_progress_update(p, 500); // beyond the total: 99 until the finish
    EXPECT_ZR_OK(zr_observe_refresh(obs.o));
    zr_observe_get(obs.o, "Percent Complete", 0, &entry);
    EXPECT_STREQ(entry.value, "99");
    vd_progress_finish(p, nullptr);
    EXPECT_ZR_OK(zr_observe_refresh(obs.o));
    zr_observe_get(obs.o, "Percent Complete", 0, &entry);
    EXPECT_STREQ(entry.value, "100");
    std::vector<std::string> notices = log.at(ZR_LOG_NOTICE);
    // One line each for the start, the 99 percent, the 100 percent and the completion. The update
    // with a total of 0 set the observation but logged no line.
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0], "Rebuilding index...");
    EXPECT_EQ(notices[1], "Rebuilding index (99% complete)");
    EXPECT_EQ(notices[2], "Rebuilding index (100% complete)");
    EXPECT_EQ(notices[3], "Rebuilding index completed after 0 seconds.");
    vd_progress_destroy(p);
    // Destroying the progress replaces the last percentage, so a reader of the observations does
    // not take an old 100 for a current one.
    zr_observe_get(obs.o, "Percent Complete", 0, &entry);
    EXPECT_STREQ(entry.value, "Unavailable");
}

TEST(VdProgress, AFailedOperationSaysSo) {
    vd_test::log_capture log;
    zr_progress_t *p = vd_progress_create(log.log(), "Verifying", 4, nullptr);
    vd_progress_start(p);
    // The error only tells finish that the operation failed; it stays with the test, which
    // destroys it afterwards.
    zr_errstack_t *error = zr_errstack_create(10017, "Transaction has been canceled.");
    vd_progress_finish(p, error);
    zr_errstack_destroy(error);
    std::vector<std::string> notices = log.at(ZR_LOG_NOTICE);
    // Only the start and the failure are logged: a failed finish must not claim 100 percent.
    ASSERT_EQ(notices.size(), 2u);
    // rfind with position 0 tests for a prefix, so more text may follow the sentence.
    EXPECT_EQ(notices[1].rfind("Verifying failed after 0 seconds.", 0), 0u) << notices[1];
    vd_progress_destroy(p);
}

} // namespace
