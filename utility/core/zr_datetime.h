// Calendar time: the packed 32-bit local date and time of stored fields (years 1970 to 2033),
// 64-bit current time for everything that is not stored, and the monotonic clock.
#pragma once

#include <cstdint>
#include <ctime>

// Bits 0-5 second, 6-11 minute, 12-16 hour, 17-21 day 1-31, 22-25 month 0-11,
// 26-31 year - 1970. All bits set is the error value of the constructors.
using zr_datetime_t = uint32_t;
inline constexpr zr_datetime_t ZR_DATETIME_INVALID = 0xFFFFFFFF;
inline constexpr uint32_t ZR_DATETIME_FIRST_YEAR = 1970;
inline constexpr uint32_t ZR_DATETIME_LAST_YEAR = 2033;

// A packed time with the microseconds within the second (filled at millisecond resolution).
struct zr_dt_tv_t {
    zr_datetime_t dt;
    uint32_t microseconds;
};

uint32_t zr_datetime_days_in_month(uint32_t month, uint32_t year);
const char *zr_datetime_month_name(uint32_t month);
zr_datetime_t zr_datetime_pack(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                               uint32_t minute, uint32_t second);
void zr_datetime_unpack(zr_datetime_t value, struct tm *out);
bool zr_datetime_is_valid(zr_datetime_t value);

// The current local time packed; ZR_DATETIME_INVALID when it cannot be read or packed (after
// 2033). Callers that store the time use zr_datetime_now_checked.
zr_datetime_t zr_datetime_now();
zr_datetime_t zr_datetime_add(zr_datetime_t value, int32_t days, int32_t hours, int32_t minutes,
                              int32_t seconds);

// Buffers of at least 40 bytes.
char *zr_datetime_format_date(zr_datetime_t value, char *buffer);
char *zr_datetime_format_time(zr_datetime_t value, char *buffer);
char *zr_datetime_format(zr_datetime_t value, char *buffer);

void zr_dt_tv_now(zr_dt_tv_t *out);
char *zr_datetime_format_log(const zr_dt_tv_t *record, char *buffer);
long double zr_dt_tv_difference(const zr_dt_tv_t *first, const zr_dt_tv_t *second);

// Packing with an error in place of the error value, for times that are stored: NULL on
// success (out written), else the message "Time cannot be held in a packed date (years 1970
// to 2033)." or "System time cannot be read." (out untouched).
const char *zr_datetime_from_seconds(int64_t seconds, zr_datetime_t *out);
const char *zr_datetime_now_checked(zr_datetime_t *out);

// 64-bit current time for logs, seeds, progress and names: seconds since 1970 (UTC) and the
// microseconds within the second. Valid in every year.
struct zr_time_tv_t {
    int64_t seconds;
    uint32_t microseconds;
};
int64_t zr_time_now_seconds();
void zr_time_now_tv(zr_time_tv_t *out);
// The log time stamp "%04u%02u%02u %02u:%02u:%02u.%03u" in local time, into 40 bytes.
char *zr_time_format_log(const zr_time_tv_t *record, char *buffer);

// The monotonic clock (CLOCK_MONOTONIC): ticks per second, ticks, and both in microseconds
// and milliseconds (rounded to the nearest).
uint64_t zr_time_frequency();
uint64_t zr_time_counter();
uint64_t zr_time_microseconds();
uint64_t zr_time_milliseconds();
