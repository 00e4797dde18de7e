// Operation statistics.
#include "engine/settings/vd_operation_statistics.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_string.h"

// Fills, checks, sums and parses a record of three byte counters that sits between two guard words
// and carries a valid flag. This function must run first, because the others test the guards
// before they use the counters. Setting overwrites the counters and adding sums into them, and
// both mark the record valid; accumulating goes through the add and reading goes through the set.
void vd_operation_statistics_initialise(vd_operation_statistics_t *stats) {
    stats->head_guard = VD_OPERATION_STATISTICS_HEAD;
    stats->valid = 0;
    stats->input_bytes = 0;
    stats->unique_bytes_before = 0;
    stats->unique_bytes_after = 0;
    stats->tail_guard = VD_OPERATION_STATISTICS_TAIL;
}

// The second argument is ignored, so the same tests run whatever strength is asked for.
void vd_operation_statistics_check(const vd_operation_statistics_t *stats, uint32_t) {
    if (stats == nullptr) {
        ZR_ASSERT_FAIL("Pointer is NULL.");
        // Keeps the guard tests below from reading through null if the assertion returns.
        return;
    }
    if (stats->head_guard != VD_OPERATION_STATISTICS_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (stats->tail_guard != VD_OPERATION_STATISTICS_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

void vd_operation_statistics_set(vd_operation_statistics_t *stats, uint64_t input,
                                 uint64_t unique_before, uint64_t unique_after) {
    vd_operation_statistics_check(stats, ZR_CHECK_GUARDS);
    stats->input_bytes = input;
    stats->unique_bytes_before = unique_before;
    stats->unique_bytes_after = unique_after;
    stats->valid = 1;
}

// Sums onto whatever the counters hold, even when valid is 0, so a total should start from an
// initialised record.
void vd_operation_statistics_add(vd_operation_statistics_t *stats, uint64_t input,
                                 uint64_t unique_before, uint64_t unique_after) {
    vd_operation_statistics_check(stats, ZR_CHECK_GUARDS);
    stats->input_bytes += input;
    stats->unique_bytes_before += unique_before;
    stats->unique_bytes_after += unique_after;
    stats->valid = 1;
}

void vd_operation_statistics_copy(vd_operation_statistics_t *destination,
                                  const vd_operation_statistics_t *source) {
    vd_operation_statistics_check(destination, ZR_CHECK_GUARDS);
    vd_operation_statistics_check(source, ZR_CHECK_GUARDS);
    // The flag is copied too, so an invalid source makes the destination invalid; the destination
    // keeps its own guards.
    destination->valid = source->valid;
    destination->input_bytes = source->input_bytes;
    destination->unique_bytes_before = source->unique_bytes_before;
    destination->unique_bytes_after = source->unique_bytes_after;
}

void vd_operation_statistics_accumulate(vd_operation_statistics_t *destination,
                                        const vd_operation_statistics_t *source) {
    vd_operation_statistics_check(source, ZR_CHECK_GUARDS);
    // An invalid source changes nothing, not even the destination's flag, so a mixed series totals
    // its valid records.
    if (source->valid != 0)
        vd_operation_statistics_add(destination, source->input_bytes, source->unique_bytes_before,
                                    source->unique_bytes_after);
}

void vd_operation_statistics_read(vd_operation_statistics_t *stats, zr_observe_t *observations) {
    vd_operation_statistics_check(stats, ZR_CHECK_GUARDS);
    // Cleared first, so each early return below leaves the record invalid.
    stats->valid = 0;
    zr_observation_t entry;
    zr_observe_get(observations, "Operation stats are valid", 0, &entry);
    if (!zr_string_equal(entry.value, "Yes", ZR_CASE_INSENSITIVE))
        return;
    static const char *const names[3] = {"Input bytes", "Unique bytes pre-compression",
                                         "Unique bytes post-compression"};
    // Parsed into locals, so a bad third number cannot leave the first two counters replaced.
    uint64_t values[3];
    for (int i = 0; i < 3; ++i) {
        zr_observe_get(observations, names[i], 0, &entry);
        if (zr_string_to_uint64(entry.value, &values[i]) != nullptr)
            return;
    }
    vd_operation_statistics_set(stats, values[0], values[1], values[2]);
}
