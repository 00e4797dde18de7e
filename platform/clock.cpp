// Monotonic time and the scaled sleep for long fixed waits.
#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

// Reads monotonic time and shortens long waits by a factor taken from the environment. A sleep or
// a peer bound passes through korvane_scaled_ms, and a bound is then lifted to a floor. Factor and
// floor are each read once and kept for the process, so later changes to the environment have no
// effect.
uint64_t korvane_clock_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t korvane_clock_ms() {
    return korvane_clock_ns() / 1000000ull;
}

double korvane_parse_time_scale(const char *text) {
    if (!text || !*text)
        return 1.0;
    char *end = nullptr;
    // strtod sets errno only on failure, so a stale value would reject a good number.
    errno = 0;
    double v = std::strtod(text, &end);
    // NaN passes both range comparisons, so isfinite has to catch it.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0.0 || v > 1.0)
        return 1.0;
    return v;
}

double korvane_time_scale() {
    static const double scale = korvane_parse_time_scale(std::getenv("KORVANE_TEST_TIME_SCALE"));
    return scale;
}

uint64_t korvane_scaled_ms(uint64_t ms) {
    double scale = korvane_time_scale();
    // Returning early also keeps large values exact, as a double holds only 53 bits.
    if (ms == 0 || scale >= 1.0)
        return ms;
    // Rounds up: 1500 ms at 0.001 is 1.5 and becomes 2.
    double v = std::ceil(static_cast<double>(ms) * scale);
    return v < 1.0 ? 1 : static_cast<uint64_t>(v);
}

uint64_t korvane_bound_floor_ms() {
    static const uint64_t floor = [] {
        const char *text = std::getenv("KORVANE_TEST_BOUND_FLOOR_MS");
        // strtoull would accept a sign or leading blanks and turn "-1" into a huge count.
        if (text == nullptr || *text < '0' || *text > '9')
            return uint64_t(5000);
        errno = 0;
        char *end = nullptr;
        const unsigned long long v = std::strtoull(text, &end, 10);
        return errno != 0 || *end != '\0' ? uint64_t(5000) : uint64_t(v);
    }();
    return floor;
}

uint64_t korvane_scaled_bound_ms(uint64_t ms) {
    // At scale 0.01 and floor 5000, 60000 gives max(600, 5000) = 5000, and 2000 stays 2000.
    return std::max(korvane_scaled_ms(ms), std::min(ms, korvane_bound_floor_ms()));
}

void korvane_sleep_ms(uint64_t ms) {
    // Callers pass the unscaled time; a value already scaled would shrink twice.
    ms = korvane_scaled_ms(ms);
    if (ms == 0)
        return;
    // A wait of decades is as good as forever and keeps the deadline inside time_t.
    constexpr uint64_t longest = 1ull << 40;
    if (ms > longest)
        ms = longest;
    // An absolute deadline makes a sleep interrupted by a signal resume for the rest only.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The sum can exceed one second, which tv_nsec must not: 700 ms on the clock plus 1500 ms
    // gives 1200000000 ns, so two seconds are carried and 200000000 ns remain.
    uint64_t ns = static_cast<uint64_t>(deadline.tv_nsec) + (ms % 1000ull) * 1000000ull;
    deadline.tv_sec += static_cast<time_t>(ms / 1000ull + ns / 1000000000ull);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000ull);
    // clock_nanosleep returns its error instead of setting errno; errors other than EINTR end the
    // wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
