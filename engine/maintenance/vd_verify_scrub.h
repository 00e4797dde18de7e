// Verify scrubbing: scheduled background verification of an open pool, one scrub type per bit
// of the ScrubTypes setting. One scheduling thread per type waits until its type is enabled and
// due, queues one fast verify job at low priority, waits for it and starts over. The last runs'
// start and finish times live in the persistent states, so a restart waits only what is left of
// the interval and an interrupted clusters scrub resumes where it stopped.
#pragma once

#include "utility/core/zr_condition.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct vd_verify_scrub_t;
struct vd_vollerand_t;
struct zr_log_t;

inline constexpr uint32_t VD_VERIFY_SCRUB_TYPES = 2;
inline constexpr uint64_t VD_VERIFY_SCRUB_MASK_ALL = 3;
inline constexpr uint32_t VD_VERIFY_SCRUB_CLUSTERS_FAST = 0;
inline constexpr uint32_t VD_VERIFY_SCRUB_BLOBS_FAST = 1;
inline constexpr int32_t VD_VERIFY_SCRUB_LOCK_RANK = 34;

// "ClustersFast", "BLOBsFast"; asserts "Invalid scrub type." above 1.
const char *vd_verify_scrub_type_name(uint32_t type);
bool vd_verify_scrub_types_valid(uint64_t mask);
// Code 9 "The verify scrub type is invalid." for an invalid mask.
zr_errstack_t *vd_verify_scrub_check_types_setting(uint64_t mask);
// "None" for 0, else the names of the set types joined by ","; asserts for an invalid mask.
zr_rope_t *vd_verify_scrub_types_text(uint64_t mask);
// "None" (any case) gives 0; otherwise type names (any case) separated by "," and white space.
zr_errstack_t *vd_verify_scrub_parse_types(const char *text, uint64_t *mask);

// Starts one scheduling thread per type; a type whose thread cannot start is logged and never
// runs, the scheduler is made all the same.
zr_errstack_t *vd_verify_scrub_create(vd_vollerand_t *pool, zr_log_t *log, vd_verify_scrub_t **out);
// Stops the threads (cancelling the jobs they queued) and frees everything. NULL is ignored.
void vd_verify_scrub_destroy(vd_verify_scrub_t *scheduler);
// Picks up ScrubTypes: a type disabled has its running job cancelled, one enabled is woken.
void vd_verify_scrub_settings_changed(vd_verify_scrub_t *scheduler, zr_log_t *log);

// Seconds to wait before a type's next run from its last start and finish times (packed local
// times; an invalid one is "never"), and whether a clusters run should resume: at once when no
// run finished or the last one did not, else what is left of the interval after the finish.
uint64_t vd_verify_scrub_time_to_wait(zr_datetime_t started, zr_datetime_t finished,
                                      zr_datetime_t now, uint64_t interval, bool *resume);

// The clock of the schedule; NULL restores the system's. Set it before creating a scheduler.
// wait is called with the scheduler's mutex held, UINT32_MAX milliseconds for no limit, and
// answers 1 when woken, 0 at the time-out.
struct vd_verify_scrub_clock_t {
    zr_datetime_t (*now)(void *data);
    int (*wait)(void *data, windows_condition_t *condition, uint32_t milliseconds);
    void *data;
};
void vd_verify_scrub_set_clock(const vd_verify_scrub_clock_t *clock);
