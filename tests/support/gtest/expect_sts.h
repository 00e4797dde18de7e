// GoogleTest expectations of STS numbers that print the numbers with their texts on failure.
#pragma once

#include "lib/stspiKorvane/sts.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane_test {

// "2060016 (operation not supported)"; "2070000 (no STS number)" for one outside the range.
inline std::string sts_describe(sts_t sts) {
    const char *text = sts_text(sts);
    return std::to_string(sts) + " (" + (text ? text : "no STS number") + ")";
}

inline ::testing::AssertionResult sts_format(const char *got_text, const char *want_text, sts_t got,
                                             sts_t want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << got_text << " answered " << sts_describe(got) << ", expected " << want_text << ", "
           << sts_describe(want);
}

} // namespace korvane_test

// EXPECT_STS(call, STS_ERR_BUSY): the call answers that STS number; a failure names both with
// their texts.
#define EXPECT_STS(expr, want) EXPECT_PRED_FORMAT2(::korvane_test::sts_format, expr, want)
#define ASSERT_STS(expr, want) ASSERT_PRED_FORMAT2(::korvane_test::sts_format, expr, want)
