// The error-stack expectations print the stack's code and lines when they fail.
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest-spi.h>

namespace {

// Checks the error-stack expectation macros from both sides: matching results pass, and each
// mismatch is wrapped in EXPECT_NONFATAL_FAILURE, which passes only when the inner expectation
// fails exactly once with the quoted text.
zr_errstack_t *failing(uint32_t code) {
    return zr_errstack_create(code, "Disk is on fire.");
}

TEST(ZrTestSupport, ErrorStackExpectationsPrintTheStack) {
    EXPECT_ZR_OK(nullptr);
    EXPECT_ZR_CODE(failing(9), 9u);
    EXPECT_NONFATAL_FAILURE(EXPECT_ZR_OK(failing(11)), "failed with code 11: Disk is on fire.");
    EXPECT_NONFATAL_FAILURE(EXPECT_ZR_CODE(failing(11), 9u),
                            "failed with code 11 instead of 9: Disk is on fire.");
    EXPECT_NONFATAL_FAILURE(EXPECT_ZR_CODE(nullptr, 9u), "succeeded; expected code 9");
}

} // namespace
