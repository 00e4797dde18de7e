// Packed dates: their range and validity, calendar arithmetic with carries, text forms, and
// the 64-bit current time that goes on after 2033.
#include "utility/core/zr_datetime.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Exercises packed dates end to end: the tests build values with zr_datetime_pack, pass them
// through arithmetic, formatting and unpacking, and compare the results with literal dates or
// text. Months count from 0, so 11 is December, while days count from 1. A date that cannot be
// represented comes back as ZR_DATETIME_INVALID. Where a call is expected to raise an assertion,
// an assert_capture must be in place first; the call then returns and its message can be read. The
// fixture fixes the time zone before each test.
class ZrDatetime : public ::testing::Test {
protected:
    void SetUp() override {
        // The final 1 overwrites a TZ already in the environment, and tzset makes the C library
        // take it up. The setting lasts beyond the test.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(ZrDatetime, PackAcceptsOnlyRealTimesOfTheRange) {
    struct row {
        uint32_t year, month, day, hour, minute, second;
        bool valid;
    };
    // Rows pair each limit with its nearest neighbour: the last second of 2033 against the first
    // of 2034, the first of 1970 against the one before. Month 1 is February, so day 29 passes in
    // 2012 and in 2000 (divisible by 400) but not in 2013; {2011, 3, 31} is 31 April.
    const row rows[] = {
        {2033, 11, 31, 23, 59, 59, true}, {2034, 0, 1, 0, 0, 0, false},
        {1970, 0, 1, 0, 0, 0, true},      {1969, 11, 31, 23, 59, 59, false},
        {2012, 1, 29, 0, 0, 0, true},     {2013, 1, 29, 0, 0, 0, false},
        {2000, 1, 29, 0, 0, 0, true},     {2011, 3, 31, 0, 0, 0, false},
        {2011, 12, 1, 0, 0, 0, false},    {2011, 0, 0, 0, 0, 0, false},
        {2011, 0, 1, 24, 0, 0, false},    {2011, 0, 1, 0, 60, 0, false},
        {2011, 0, 1, 0, 0, 60, false},
    };
    for (const row &r : rows) {
        zr_datetime_t v = zr_datetime_pack(r.year, r.month, r.day, r.hour, r.minute, r.second);
        EXPECT_EQ(v != ZR_DATETIME_INVALID, r.valid) << r.year << "-" << r.month << "-" << r.day;
        // Only valid rows are unpacked, because a refused one has no fields to compare.
        if (r.valid) {
            EXPECT_TRUE(zr_datetime_is_valid(v));
            struct tm t;
            zr_datetime_unpack(v, &t);
            // struct tm counts years from 1900, while pack takes the full year; both count months
            // from 0.
            EXPECT_EQ(t.tm_year + 1900, static_cast<int>(r.year));
            EXPECT_EQ(t.tm_mon, static_cast<int>(r.month));
            EXPECT_EQ(t.tm_mday, static_cast<int>(r.day));
            EXPECT_EQ(t.tm_sec, static_cast<int>(r.second));
        }
    }
    EXPECT_FALSE(zr_datetime_is_valid(ZR_DATETIME_INVALID));
}

TEST_F(ZrDatetime, AddCarriesThroughTheCalendar) {
    struct row {
        zr_datetime_t from;
        int32_t days, hours, minutes, seconds;
        zr_datetime_t expected;
    };
    // Units may be negative and larger than their usual range. From 15 June 10:30, -34 hours gives
    // 14 June 00:30 and -90 minutes then gives 13 June 23:00. The 2000000000 days fit an int32_t,
    // but as seconds they are about 1.7e14, far beyond 32 bits, and must still give the invalid
    // value and not a wrapped date.
    const row rows[] = {
        {zr_datetime_pack(2012, 11, 31, 23, 59, 59), 0, 0, 0, 1,
         zr_datetime_pack(2013, 0, 1, 0, 0, 0)},
        {zr_datetime_pack(1970, 0, 1, 0, 0, 0), -1, 0, 0, 0, ZR_DATETIME_INVALID},
        {zr_datetime_pack(2013, 0, 1, 0, 0, 0), 0, 0, 0, -1,
         zr_datetime_pack(2012, 11, 31, 23, 59, 59)},
        {zr_datetime_pack(2012, 1, 28, 12, 0, 0), 0, 12, 0, 0,
         zr_datetime_pack(2012, 1, 29, 0, 0, 0)},
        {zr_datetime_pack(2011, 1, 28, 12, 0, 0), 1, 0, 0, 0,
         zr_datetime_pack(2011, 2, 1, 12, 0, 0)},
        {zr_datetime_pack(2011, 5, 15, 10, 30, 0), 0, -34, -90, 0,
         zr_datetime_pack(2011, 5, 13, 23, 0, 0)},
        {zr_datetime_pack(2033, 11, 31, 0, 0, 0), 0, 24, 0, 0, ZR_DATETIME_INVALID},
        {zr_datetime_pack(2000, 0, 1, 0, 0, 0), 2000000000, 0, 0, 0, ZR_DATETIME_INVALID},
    };
    for (const row &r : rows)
        EXPECT_EQ(zr_datetime_add(r.from, r.days, r.hours, r.minutes, r.seconds), r.expected);

    // An invalid starting date is misuse, so it raises an assertion besides giving the invalid
    // value.
    zr_test::assert_capture capture;
    EXPECT_EQ(zr_datetime_add(ZR_DATETIME_INVALID, 0, 0, 0, 0), ZR_DATETIME_INVALID);
    EXPECT_EQ(capture.only(), "Argument date is illegal.");
}

TEST_F(ZrDatetime, TextForms) {
    char buffer[40];
    zr_datetime_t v = zr_datetime_pack(2011, 2, 7, 9, 5, 3);
    EXPECT_STREQ(zr_datetime_format(v, buffer), "07-Mar-2011 09:05.03");
    EXPECT_STREQ(zr_datetime_format_date(v, buffer), "07-Mar-2011");
    EXPECT_STREQ(zr_datetime_format_time(v, buffer), "09:05.03");
    EXPECT_STREQ(zr_datetime_format(ZR_DATETIME_INVALID, buffer), "<non-date>");
    // 42999 microseconds print as .042: the log form truncates to milliseconds and does not round
    // up to .043.
    zr_dt_tv_t record{v, 42999};
    EXPECT_STREQ(zr_datetime_format_log(&record, buffer), "20110307 09:05:03.042");
    record.dt = ZR_DATETIME_INVALID;
    EXPECT_STREQ(zr_datetime_format_log(&record, buffer), "<non-date>");
    EXPECT_STREQ(zr_datetime_month_name(11), "Dec");

    // Unlike zr_datetime_format, the date-only form asserts on an invalid date, yet it still fills
    // the buffer with the placeholder.
    zr_test::assert_capture capture;
    zr_datetime_format_date(ZR_DATETIME_INVALID, buffer);
    EXPECT_EQ(capture.only(), "Illegal date.");
    EXPECT_STREQ(buffer, "<non-date>");
    capture.clear();
    zr_datetime_month_name(12);
    EXPECT_EQ(capture.only(), "Bad month number.");
}

TEST_F(ZrDatetime, DaysInMonthAndItsAssertions) {
    EXPECT_EQ(zr_datetime_days_in_month(1, 2012), 29u);
    EXPECT_EQ(zr_datetime_days_in_month(1, 2011), 28u);
    EXPECT_EQ(zr_datetime_days_in_month(8, 2011), 30u);
    zr_test::assert_capture capture;
    zr_datetime_days_in_month(0, 1969);
    EXPECT_EQ(capture.only(), "Year too small.");
    capture.clear();
    zr_datetime_days_in_month(0, 2034);
    EXPECT_EQ(capture.only(), "Year too big.");
    capture.clear();
    // One bad month raises two assertions in this order, and the answer is 0 days.
    EXPECT_EQ(zr_datetime_days_in_month(12, 2011), 0u);
    EXPECT_EQ(capture.message(0), "Bad month.");
    EXPECT_EQ(capture.message(1), "Bad month number.");
}

TEST_F(ZrDatetime, DifferenceCountsSecondsAndMicroseconds) {
    // From 28 February 23:59:59.5 to 1 March 00:00:00.25 lies the whole of 29 February, 86400
    // seconds, plus 0.5 and 0.25. The microseconds of a are smaller than those of b, so the
    // fraction has to borrow from the seconds.
    zr_dt_tv_t a{zr_datetime_pack(2012, 2, 1, 0, 0, 0), 250000};
    zr_dt_tv_t b{zr_datetime_pack(2012, 1, 28, 23, 59, 59), 500000};
    EXPECT_DOUBLE_EQ(static_cast<double>(zr_dt_tv_difference(&a, &b)), 86400.0 + 0.75);
    EXPECT_DOUBLE_EQ(static_cast<double>(zr_dt_tv_difference(&b, &a)), -86400.75);
}

TEST_F(ZrDatetime, TimesBeyond2033AreAnErrorNotTheErrorValue) {
    const int64_t year_2040 = 2208988800; // 2040-01-01 00:00:00 UTC
    // A recognisable value that shows a failed conversion leaves the output untouched.
    zr_datetime_t stored = 12345;
    EXPECT_STREQ(zr_datetime_from_seconds(year_2040, &stored),
                 "Time cannot be held in a packed date (years 1970 to 2033).");
    EXPECT_EQ(stored, 12345u);
    EXPECT_STREQ(zr_datetime_from_seconds(-1, &stored),
                 "Time cannot be held in a packed date (years 1970 to 2033).");
    EXPECT_EQ(zr_datetime_from_seconds(1299488703, &stored), nullptr); // 2011-03-07 09:05:03
    EXPECT_EQ(stored, zr_datetime_pack(2011, 2, 7, 9, 5, 3));
    // Success here requires the machine's clock to be within the years a packed date can hold.
    EXPECT_EQ(zr_datetime_now_checked(&stored), nullptr);
    EXPECT_EQ(stored, zr_datetime_now()); // equal unless a second boundary fell between

    // The 64-bit clock and its log stamp carry on in every year.
    char buffer[40];
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds; 7000 microseconds are 7 milliseconds.
    zr_time_tv_t later{year_2040 + 3723, 7000};
    EXPECT_STREQ(zr_time_format_log(&later, buffer), "20400101 01:02:03.007");
    EXPECT_GT(zr_time_now_seconds(), 1700000000);
}

TEST_F(ZrDatetime, MonotonicClockAdvances) {
    EXPECT_EQ(zr_time_frequency(), 1000000000u);
    uint64_t c1 = zr_time_counter();
    // Read between two counter values, the microseconds must lie between both once the nanosecond
    // ticks are divided by 1000.
    uint64_t us = zr_time_microseconds();
    uint64_t c2 = zr_time_counter();
    EXPECT_LE(c1, c2);
    EXPECT_GE(us, c1 / 1000);
    EXPECT_LE(us, c2 / 1000);
    uint64_t ms = zr_time_milliseconds();
    EXPECT_GE(ms + 1, us / 1000);
}

} // namespace
