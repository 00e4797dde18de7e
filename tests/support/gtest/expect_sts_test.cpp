// The STS expectations print the numbers with their texts.
#include "tests/support/gtest/expect_sts.h"

#include <gtest/gtest-spi.h>

// Checks both macros: equal numbers pass, and a mismatch reports each number with its text, also
// for 2070000, which has none. The gtest-spi macros catch the expected failure and match the given
// part of its message.
TEST(ExpectSts, AFailureNamesBothNumbersWithTheirTexts) {
    EXPECT_STS(STS_ERR_BUSY, STS_ERR_BUSY);
    EXPECT_NONFATAL_FAILURE(EXPECT_STS(STS_ERR_BUSY, STS_OK),
                            "answered 2060005 (object is busy, cannot be closed), expected "
                            "STS_OK, 0 (OK)");
    EXPECT_NONFATAL_FAILURE(EXPECT_STS(2070000, STS_ERR_NOT_SUPPORTED),
                            "2070000 (no STS number), expected STS_ERR_NOT_SUPPORTED, 2060016 "
                            "(operation not supported)");
    EXPECT_FATAL_FAILURE(ASSERT_STS(STS_OK, STS_ERR_NO_MORE), "2060013 (no more entries)");
}
