// Monotonic time and the one long-wait sleep of the product; tests shorten long waits with
// KORVANE_TEST_TIME_SCALE, which this module alone reads.
#pragma once

#include <cstdint>

// CLOCK_MONOTONIC time: never jumps with the wall clock and does not wrap.
uint64_t korvane_clock_ns();
uint64_t korvane_clock_ms();

// The factor that long fixed waits are multiplied by: KORVANE_TEST_TIME_SCALE when it holds a
// number above 0 and at most 1 (read once, at the first call), otherwise 1.
double korvane_time_scale();

// How a KORVANE_TEST_TIME_SCALE text is read: a decimal number above 0 and at most 1, or 1 for
// anything else (unset, empty, not a number, 0, negative, above 1, trailing characters).
double korvane_parse_time_scale(const char *text);

// A duration of a long fixed wait in milliseconds after scaling; a non-zero wait stays at least
// 1 ms so that retry loops keep their order of events. Use it for deadlines that belong to such a
// wait (a retry loop bounded by a timeout), so that the sleeps and the bound shrink together.
uint64_t korvane_scaled_ms(uint64_t ms);

// The bound of one wait for a peer (a reply, a connect, a negotiation) after scaling: scaled
// as above, but never below the bound floor (nor above ms itself), so that a test shortening the
// bounds of a silent peer does not also fail a busy one on a loaded machine. The floor is
// KORVANE_TEST_BOUND_FLOOR_MS when it holds a decimal count of milliseconds (0 for none; read
// once), otherwise 5000; it matters only under a time scale.
uint64_t korvane_bound_floor_ms();
uint64_t korvane_scaled_bound_ms(uint64_t ms);

// Sleeps a long fixed wait (retry pauses of seconds): ms milliseconds times the time scale.
// Interrupted sleeps resume until the scaled time has passed.
void korvane_sleep_ms(uint64_t ms);
