// Dates and times. Leap years are every fourth year: 2000 is the only century year in range.
#include "utility/core/zr_datetime.h"

#include "utility/core/zr_assert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

namespace {

// Indexed by month 0 to 11, so the month must have been checked, or the date found valid, before
// the lookup.
const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct fields {
    uint32_t year, month, day, hour, minute, second;
};

// Only masks and shifts, with no check: a value of 0 gives 1970, month 0, day 0, and a damaged
// value can give month 15. Callers that index a table by month test zr_datetime_is_valid first.
fields split(zr_datetime_t value) {
    return {ZR_DATETIME_FIRST_YEAR + ((value >> 26) & 0x3F),
            (value >> 22) & 0xF,
            (value >> 17) & 0x1F,
            (value >> 12) & 0x1F,
            (value >> 6) & 0x3F,
            value & 0x3F};
}

// Months count from 0, so month 1 is February and the table's 28 is never reached. The month is
// not checked here; above 11 it would read past the table.
uint32_t month_length(uint32_t month, uint32_t year) {
    static const uint8_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 1)
        return year % 4 == 0 ? 29 : 28;
    return lengths[month];
}

// Negative fields are refused before the casts, which would turn them into large unsigned numbers.
// The upper limits are left to zr_datetime_pack: tm_year 133 is 2033 and packs, 134 comes back as
// ZR_DATETIME_INVALID.
zr_datetime_t pack_tm(const struct tm &t) {
    if (t.tm_year < 70 || t.tm_mon < 0 || t.tm_mday < 1 || t.tm_hour < 0 || t.tm_min < 0 ||
        t.tm_sec < 0)
        return ZR_DATETIME_INVALID;
    // A leap second is held as the 59th.
    uint32_t second = t.tm_sec > 59 ? 59 : static_cast<uint32_t>(t.tm_sec);
    return zr_datetime_pack(static_cast<uint32_t>(t.tm_year) + 1900,
                            static_cast<uint32_t>(t.tm_mon), static_cast<uint32_t>(t.tm_mday),
                            static_cast<uint32_t>(t.tm_hour), static_cast<uint32_t>(t.tm_min),
                            second);
}

// Rounds towards minus infinity, where C++ division rounds towards zero. For -1 and 60 the
// quotient is 0 with remainder -1 and the signs differ, so the result is -1: one unit is borrowed
// from the next larger field.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

// Each bad argument is reported, but only a bad month stops the call: a year out of range still
// gets the length that the four-year rule yields.
uint32_t zr_datetime_days_in_month(uint32_t month, uint32_t year) {
    if (month > 11)
        ZR_ASSERT_FAIL("Bad month.");
    if (year < ZR_DATETIME_FIRST_YEAR)
        ZR_ASSERT_FAIL("Year too small.");
    if (year > ZR_DATETIME_LAST_YEAR)
        ZR_ASSERT_FAIL("Year too big.");
    // Tested again so that the table is not read out of bounds when execution goes on after the
    // first report.
    if (month > 11) {
        ZR_ASSERT_FAIL("Bad month number.");
        return 0;
    }
    return month_length(month, year);
}

const char *zr_datetime_month_name(uint32_t month) {
    if (month > 11) {
        ZR_ASSERT_FAIL("Bad month number.");
        return "";
    }
    return month_names[month];
}

// Every field is checked before the shifts, so none can spill into its neighbour. 15 March 2000
// 12:30:45 has year offset 30 and month 2 and packs to 2023671725. With the year in the top bits
// and the seconds in the lowest, comparing two valid values as numbers compares them as local
// times.
zr_datetime_t zr_datetime_pack(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                               uint32_t minute, uint32_t second) {
    if (year < ZR_DATETIME_FIRST_YEAR || year > ZR_DATETIME_LAST_YEAR || month > 11)
        return ZR_DATETIME_INVALID;
    if (day < 1 || day > month_length(month, year) || hour > 23 || minute > 59 || second > 59)
        return ZR_DATETIME_INVALID;
    return ((year - ZR_DATETIME_FIRST_YEAR) << 26) | (month << 22) | (day << 17) | (hour << 12) |
           (minute << 6) | second;
}

// The value is not checked. The memset leaves tm_wday, tm_yday and tm_isdst at 0, so a caller that
// needs these must set or compute them itself.
void zr_datetime_unpack(zr_datetime_t value, struct tm *out) {
    fields f = split(value);
    memset(out, 0, sizeof *out);
    out->tm_sec = static_cast<int>(f.second);
    out->tm_min = static_cast<int>(f.minute);
    out->tm_hour = static_cast<int>(f.hour);
    out->tm_mday = static_cast<int>(f.day);
    out->tm_mon = static_cast<int>(f.month);
    out->tm_year = static_cast<int>(f.year) - 1900;
}

// The year needs no test, because six bits cover exactly 1970 to 2033. The month is tested before
// month_length uses it as an index. ZR_DATETIME_INVALID fails here, since its month bits read 15.
bool zr_datetime_is_valid(zr_datetime_t value) {
    fields f = split(value);
    if (f.month >= 12 || f.day < 1 || f.hour >= 24 || f.minute >= 60 || f.second >= 60)
        return false;
    return f.day <= month_length(f.month, f.year);
}

zr_datetime_t zr_datetime_now() {
    time_t now = time(nullptr);
    struct tm t;
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &t) == nullptr)
        return ZR_DATETIME_INVALID;
    return pack_tm(t);
}

// Carries run from seconds up to days, then the date walks by whole days. All arguments may be
// negative, and a result outside the packed years is ZR_DATETIME_INVALID.
zr_datetime_t zr_datetime_add(zr_datetime_t value, int32_t days, int32_t hours, int32_t minutes,
                              int32_t seconds) {
    if (!zr_datetime_is_valid(value)) {
        ZR_ASSERT_FAIL("Argument date is illegal.");
        return ZR_DATETIME_INVALID;
    }
    fields f = split(value);
    // 64-bit sums, so extreme 32-bit arguments cannot overflow. For 10:00:30 with -45 seconds, s
    // is -15 and borrows one minute, m becomes -1 and borrows one hour, and the result is
    // 09:59:45. Each carry must be added to the next field before the field itself is reduced.
    int64_t s = static_cast<int64_t>(f.second) + seconds;
    int64_t m = static_cast<int64_t>(f.minute) + minutes + floor_div(s, 60);
    s -= floor_div(s, 60) * 60;
    int64_t h = static_cast<int64_t>(f.hour) + hours + floor_div(m, 60);
    m -= floor_div(m, 60) * 60;
    int64_t day_count = static_cast<int64_t>(days) + floor_div(h, 24);
    h -= floor_div(h, 24) * 24;

    int64_t year = f.year, month = f.month, day = f.day;
    // Day by day; the walk ends as soon as it leaves the packed range, so it stays short.
    for (; day_count > 0; --day_count) {
        if (++day > month_length(static_cast<uint32_t>(month), static_cast<uint32_t>(year))) {
            day = 1;
            if (++month > 11) {
                month = 0;
                if (++year > ZR_DATETIME_LAST_YEAR)
                    return ZR_DATETIME_INVALID;
            }
        }
    }
    for (; day_count < 0; ++day_count) {
        // Going back past the first, the month and year change before the day is set, because the
        // day becomes the last one of the new month: 1 March 2001 less one day is 28 February.
        if (--day < 1) {
            if (--month < 0) {
                month = 11;
                if (--year < ZR_DATETIME_FIRST_YEAR)
                    return ZR_DATETIME_INVALID;
            }
            day = month_length(static_cast<uint32_t>(month), static_cast<uint32_t>(year));
        }
    }
    return zr_datetime_pack(static_cast<uint32_t>(year), static_cast<uint32_t>(month),
                            static_cast<uint32_t>(day), static_cast<uint32_t>(h),
                            static_cast<uint32_t>(m), static_cast<uint32_t>(s));
}

// Gives "15-Mar-2000". The caller's buffer is returned, so the call can stand directly as an
// argument.
char *zr_datetime_format_date(zr_datetime_t value, char *buffer) {
    if (!zr_datetime_is_valid(value)) {
        ZR_ASSERT_FAIL("Illegal date.");
        snprintf(buffer, 40, "<non-date>");
        return buffer;
    }
    fields f = split(value);
    snprintf(buffer, 40, "%02u-%s-%04u", f.day, month_names[f.month], f.year);
    return buffer;
}

// Minutes and seconds are parted by a full stop, as in "12:30.45".
char *zr_datetime_format_time(zr_datetime_t value, char *buffer) {
    if (!zr_datetime_is_valid(value)) {
        ZR_ASSERT_FAIL("Illegal date.");
        snprintf(buffer, 40, "<non-date>");
        return buffer;
    }
    fields f = split(value);
    snprintf(buffer, 40, "%02u:%02u.%02u", f.hour, f.minute, f.second);
    return buffer;
}

// Unlike the date-only and time-only forms, an invalid value is not reported here, only written as
// "<non-date>".
char *zr_datetime_format(zr_datetime_t value, char *buffer) {
    if (!zr_datetime_is_valid(value)) {
        snprintf(buffer, 40, "<non-date>");
        return buffer;
    }
    fields f = split(value);
    snprintf(buffer, 40, "%02u-%s-%04u %02u:%02u.%02u", f.day, month_names[f.month], f.year, f.hour,
             f.minute, f.second);
    return buffer;
}

void zr_dt_tv_now(zr_dt_tv_t *out) {
    if (out == nullptr) {
        ZR_ASSERT_FAIL("NULL input!");
        return;
    }
    // One clock reading supplies both parts, so the fraction belongs to the packed second.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t seconds = tv.tv_sec;
    out->dt = localtime_r(&seconds, &t) != nullptr ? pack_tm(t) : ZR_DATETIME_INVALID;
    // Cut to whole milliseconds: 123456 is stored as 123000.
    out->microseconds = static_cast<uint32_t>(tv.tv_usec / 1000) * 1000;
}

char *zr_datetime_format_log(const zr_dt_tv_t *record, char *buffer) {
    if (record == nullptr || !zr_datetime_is_valid(record->dt)) {
        snprintf(buffer, 40, "<non-date>");
        return buffer;
    }
    fields f = split(record->dt);
    // The stored month counts from 0, hence the + 1. The remainder keeps the last part to three
    // digits whatever the record holds: 123000 gives "123".
    snprintf(buffer, 40, "%04u%02u%02u %02u:%02u:%02u.%03u", f.year, f.month + 1, f.day, f.hour,
             f.minute, f.second, record->microseconds / 1000 % 1000);
    return buffer;
}

// Seconds from second to first, positive when first is the later one. Each failure returns 0,
// which looks the same as two equal times.
long double zr_dt_tv_difference(const zr_dt_tv_t *first, const zr_dt_tv_t *second) {
    if (first == nullptr) {
        ZR_ASSERT_FAIL("p_dt_tv1 is NULL!");
        return 0;
    }
    if (second == nullptr) {
        ZR_ASSERT_FAIL("p_dt_tv2 is NULL!");
        return 0;
    }
    if (!zr_datetime_is_valid(first->dt)) {
        ZR_ASSERT_FAIL("dt1 is illegal.");
        return 0;
    }
    if (!zr_datetime_is_valid(second->dt)) {
        ZR_ASSERT_FAIL("dt2 is illegal.");
        return 0;
    }
    struct tm t1, t2;
    zr_datetime_unpack(first->dt, &t1);
    zr_datetime_unpack(second->dt, &t2);
    // The packed value does not say whether daylight saving applied; -1 makes mktime work it out
    // for each date, where the 0 left by unpacking would claim standard time.
    t1.tm_isdst = -1;
    t2.tm_isdst = -1;
    time_t s1 = mktime(&t1);
    if (s1 == static_cast<time_t>(-1)) {
        ZR_ASSERT_FAIL("tm1 didn't convert properly.");
        return 0;
    }
    time_t s2 = mktime(&t2);
    if (s2 == static_cast<time_t>(-1)) {
        ZR_ASSERT_FAIL("tm2 didn't convert properly.");
        return 0;
    }
    long double a = static_cast<long double>(s1) + first->microseconds / 1e6L;
    long double b = static_cast<long double>(s2) + second->microseconds / 1e6L;
    return a - b;
}

// The result goes to out only after packing succeeded, so a failure leaves the caller's old value
// in place.
const char *zr_datetime_from_seconds(int64_t seconds, zr_datetime_t *out) {
    time_t value = static_cast<time_t>(seconds);
    struct tm t;
    if (localtime_r(&value, &t) == nullptr)
        return "Time cannot be held in a packed date (years 1970 to 2033).";
    zr_datetime_t packed = pack_tm(t);
    if (packed == ZR_DATETIME_INVALID)
        return "Time cannot be held in a packed date (years 1970 to 2033).";
    *out = packed;
    return nullptr;
}

const char *zr_datetime_now_checked(zr_datetime_t *out) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1))
        return "System time cannot be read.";
    return zr_datetime_from_seconds(now, out);
}

int64_t zr_time_now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

void zr_time_now_tv(zr_time_tv_t *out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out->seconds = ts.tv_sec;
    out->microseconds = static_cast<uint32_t>(ts.tv_nsec / 1000);
}

char *zr_time_format_log(const zr_time_tv_t *record, char *buffer) {
    time_t seconds = static_cast<time_t>(record->seconds);
    struct tm t;
    if (localtime_r(&seconds, &t) == nullptr) {
        snprintf(buffer, 40, "<non-date>");
        return buffer;
    }
    snprintf(buffer, 40, "%04lld%02d%02d %02d:%02d:%02d.%03u",
             static_cast<long long>(t.tm_year) + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
             t.tm_sec, record->microseconds / 1000 % 1000);
    return buffer;
}

// The counter is built in nanoseconds, so the frequency is a constant; the resolution is queried
// only to report a clock that cannot be used.
uint64_t zr_time_frequency() {
    struct timespec resolution;
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0)
        ZR_ASSERT_FAIL("QueryPerformanceFrequency failed: %s.", strerror(errno));
    return 1000000000u;
}

uint64_t zr_time_counter() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        ZR_ASSERT_FAIL("QueryPerformanceCounter failed: %s.", strerror(errno));
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t zr_time_microseconds() {
    // The static is initialised once, even when several threads arrive together.
    static const uint64_t frequency = zr_time_frequency();
    uint64_t counter = zr_time_counter();
    // Whole seconds and the remainder apart, so that no precision is lost after long uptimes.
    return counter / frequency * 1000000u + counter % frequency * 1000000u / frequency;
}

// Adding 500 before the division rounds to the nearest: 1499 gives 1 and 1500 gives 2.
uint64_t zr_time_milliseconds() {
    return (zr_time_microseconds() + 500) / 1000;
}
